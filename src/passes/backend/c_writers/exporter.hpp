// Base of the exporter passes (model written out in another form): the network's graph and the
// validation archives that go with an exported model.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIGraph;

class Exporter : public AIPass {
public:
    static constexpr const char* kDescription = "Base class for exporter passes";

    // Writes "<model stem>_OE_<version>.npz" into `output_dir`: the code-side and model-side
    // input and output arrays of `input_files`' one archive (c_inputs_k, m_inputs_k, c_outputs_k,
    // m_outputs_k) and, with `validate_full`, the intermediate arrays named after the exported
    // layers of `tflite_onnx_layer_association` (model array name -> [layer name, ...]). With
    // option "export-onnx.qmn", also "_qmn.npz", "_qmn_nn.npz" and "_qmn_16.npz": the model-side
    // arrays in Qm.n fixed point (negative values allowed; not allowed; at least 16 bits).
    // The archive's name takes only the stem of `model_name`, so it always lands in `output_dir`.
    void _generate_npz(const std::vector<std::string>& input_files, const std::string& model_name,
                       const std::string& exporter_version, const std::string& output_dir, int qmn_max_bit_size,
                       const nlohmann::ordered_json& tflite_onnx_layer_association, bool validate_full);

protected:
    explicit Exporter(AIPassType kind) : AIPass(kind) {}
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;

    std::shared_ptr<AIGraph> _graph;
};

}  // namespace corvane
