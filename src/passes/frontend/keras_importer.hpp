// The importer pass of Keras models (.h5/.hdf5 of Keras 2 or 3, .keras of Keras 3): each layer
// of the model configuration becomes the layers its layer class describes, a TFOpLambda of a
// fixed table of functions an element-wise or activation layer, each constant operand a
// Placeholder; a Dropout gives no layer (its readers take its input). Layer classes that no
// class imports are listed in one NotImplementedError before any layer is built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "passes/frontend/importer.hpp"

namespace corvane {

class AILayerFactory;
struct KerasFile;

class KerasImporter : public Importer {
public:
    // The standard layer factory.
    KerasImporter();
    // Another factory (tests use one whose class claims every layer class); not owned.
    explicit KerasImporter(const AILayerFactory* factory);
    ~KerasImporter() override;

    // Reads a model file: ValueError "<file> does not contain a valid Keras model: <reason>" for
    // a file that is no sound Keras model.
    static std::shared_ptr<const KerasFile> _load_keras_model(const std::string& filename);

    // Imports a loaded model into `graph`.
    void parse_model(const KerasFile& model, AIGraph& graph);

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    // In a merge: when a merged model or the first input file is a Keras file (.h5, .hdf5,
    // .keras) or a Keras model is held in memory; otherwise when the run's model type is "keras".
    bool _has_to_be_executed() override;
    void _parse(const std::vector<std::string>& input_files, AIGraph& graph) override;
    // A Keras model held in memory: a std::shared_ptr<const KerasFile>.
    void _parse(const MergeModelObject& model, AIGraph& graph) override;

private:
    struct State;
    const AILayerFactory* factory_;
    std::unique_ptr<State> state_;
};

}  // namespace corvane
