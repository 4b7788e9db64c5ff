// The passes of a run that merges several models into one network: the merge description read
// from the --conf file, the model list taken from the -m files, the merge of the imported
// networks, and the outputs' concatenation step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/objects/ai_format.hpp"
#include "passes/ai_pass.hpp"
#include "utilities/dtype.hpp"

namespace corvane {

// The quantisation an ONNX model states at its edges: per graph input (initialisers left out),
// the format of the codes its DequantizeLinear consumers read (every consumer one, with constant
// scalar scale and zero point, all alike); per graph output, that of the QuantizeLinear that
// gives it. A float32 edge has the float32 format; none where the model tells no format.
struct OnnxEdgeFormats {
    std::vector<std::optional<AIFormat>> inputs, outputs;
};
OnnxEdgeFormats onnx_edge_formats(const std::filesystem::path& model);

// Reads a merge description file and checks it against schemas/merge.schema.json. ValParamError
// naming the file and the reason when it cannot be read, is no JSON or breaks the schema.
nlohmann::ordered_json load_merge_description(const std::filesystem::path& file);

// Takes the -m files of a merged run as the models of the merge, in order; refuses kinds that a
// merge cannot take yet. Runs with generate.merge or generate.ood.
class ModelAndParamIdentifier final : public AIPass {
public:
    ModelAndParamIdentifier() : AIPass(AIPassType::MODEL_AND_PARAM_IDENTIFIER) {}

protected:
    bool _is_singleton() const override { return true; }
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Reads the "merge" section of the --conf file into the merge information (inputs, outputs,
// connections) after checking that every record names one of the models. Runs with
// generate.merge.
class JsonMergeInterpreter final : public AIPass {
public:
    JsonMergeInterpreter() : AIPass(AIPassType::JSON_MERGE_INTERPRETER) {}

protected:
    bool _is_singleton() const override { return true; }
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Joins the imported networks of the merge information into the run's network: kept inputs in
// the description's order, shared inputs fed once, connections between models, kept outputs in
// the description's order, unique layer names; records shapes, graphs, element types and the
// edges it added.
class Merge final : public AIPass {
public:
    Merge() : AIPass(AIPassType::MERGE) {}

    // The element type a framework's type name stands for ("tensor(uint8)", "float32", "INT8",
    // ...); none for a name that is not one.
    static std::optional<DType> _convert_to_numpy_dtype(std::string_view tensor_type);

protected:
    bool _is_singleton() const override { return true; }
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// The merged network keeps every output as its own buffer, in the description's order: the
// concatenation into one output is not asked by any option here, so the pass logs why it does
// nothing. Runs in a merged run.
class ConcatenateOutputs final : public AIPass {
public:
    ConcatenateOutputs() : AIPass(AIPassType::CONCATENATE_OUTPUTS) {}

protected:
    bool _is_singleton() const override { return true; }
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
