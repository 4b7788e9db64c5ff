// The importer pass of ONNX models: each node of the model's graph becomes the layers its layer
// class describes, each graph input (an input that is no initialiser) an Input layer and each
// constant a node reads (an initialiser or a Constant node's value) a Placeholder. Symbolic
// input dimensions take the sizes of "generate.input_shapes" (1 when not given). Operator
// types whose class cannot import them yet are listed in one NotImplementedError.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "passes/frontend/importer.hpp"

namespace corvane {

class AILayerFactory;
class Context;
class OnnxModel;

class OnnxImporter : public Importer {
public:
    // The standard layer factory.
    OnnxImporter();
    // Another factory (tests use one whose class claims every operator); not owned.
    explicit OnnxImporter(const AILayerFactory* factory);
    ~OnnxImporter() override;

    // Reads and checks a model file (OnnxModel::load), the file named in every message.
    static std::shared_ptr<OnnxModel> _load_onnx_model(const std::string& filename);

    // Imports a loaded model into `graph`; the model's symbolic input sizes are fixed first.
    void parse_model(OnnxModel& model, AIGraph& graph);

    // Rewrites `model` as parse_model does before it walks the nodes: node i of its graph is then
    // the node the import gives the id i (the id the generated layers carry).
    static void rewrite_as_imported(OnnxModel& model, const Context* context);

    // Fixes the model's symbolic input sizes, folds its shape arithmetic and inlines the Ifs whose
    // condition that makes known, as the import does first: the model's tensors then have the sizes
    // the generated layers were built for.
    static void fix_sizes_as_imported(OnnxModel& model, const Context* context);

    // The sizes of each graph input that is no initialiser, by name, as the import fixes them:
    // the user's --fix-parametric-shapes, else 1 for a symbolic size (-1 where none is known).
    static std::map<std::string, std::vector<std::int64_t>> fixed_input_sizes(const std::string& filename,
                                                                             const Context* context);

protected:
    // In a merge: when a merged model or the first input file ends with ".onnx", or a model
    // held in memory is a ModelProto; otherwise when the run's model type is "onnx".
    bool _has_to_be_executed() override;
    void _parse(const std::vector<std::string>& input_files, AIGraph& graph) override;
    // An ONNX model held in memory: an onnx::ModelProto or a std::shared_ptr<OnnxModel>.
    void _parse(const MergeModelObject& model, AIGraph& graph) override;

private:
    const AILayerFactory* factory_;
};

}  // namespace corvane
