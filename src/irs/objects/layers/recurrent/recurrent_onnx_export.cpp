#include "irs/objects/layers/recurrent/recurrent_onnx_export.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::string onnx_recurrent_activation(const std::string& name, const std::string& what) {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"sigmoid", "Sigmoid"}, {"tanh", "Tanh"},         {"relu", "Relu"},         {"hard_sigmoid", "HardSigmoid"},
        {"elu", "Elu"},         {"softsign", "Softsign"}, {"softplus", "Softplus"}, {"leakyrelu", "LeakyRelu"},
        {"thresholdedrelu", "ThresholdedRelu"}, {"affine", "Affine"}, {"scaledtanh", "ScaledTanh"}};
    for (const auto& [ir, o] : table)
        if (ir == name) return o;
    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: the activation {}", what, name));
}

void write_recurrent_onnx_output(OnnxTensorNode& out, std::vector<std::string>& node_outputs,
                                 std::vector<onnx::NodeProto>& after, const std::string& name, bool sequence,
                                 std::vector<std::int64_t> dims, const AIShapePtr& held, bool channel_first,
                                 bool batch_first) {
    // Both directions' sequence is held with a batch of one in front of the operator's axes, as
    // its readers are written: the operator's output is reshaped to it.
    const bool widened = held && held->size() == dims.size() + 1;
    // In a channel-first graph the readers take the output in the export's view of its axes (the
    // channel moved ahead of the others): the operator's bytes, which the channel-last axes name,
    // are reshaped to those and transposed to that view.
    const bool viewed = channel_first && held;
    const std::string produced = widened || viewed ? name + "_operator" : name;
    node_outputs.push_back(batch_first ? produced + "_time_first" : produced);
    if (batch_first) {
        after.push_back(onnx_node("Transpose", {node_outputs.back()}, {produced}, produced + "_batch_first"));
        add_onnx_attribute(after.back(), "perm",
                           sequence ? std::vector<std::int64_t>{2, 0, 1, 3} : std::vector<std::int64_t>{1, 0, 2});
    }
    if (viewed) {
        const AIShape named = held->to_onnx_channel_last();
        const std::vector<std::int64_t> perm = exported_axis_order(named, *held);
        const std::string shaped = perm.empty() ? name : name + "_channel_last";
        out.initializers.push_back(
            onnx_int64_tensor(name + "_shape", named.get_values(), {static_cast<std::int64_t>(named.size())}));
        after.push_back(onnx_node("Reshape", {produced, name + "_shape"}, {shaped}, name + "_reshape"));
        if (!perm.empty()) {
            after.push_back(onnx_node("Transpose", {shaped}, {name}, name + "_view"));
            add_onnx_attribute(after.back(), "perm", perm);
        }
        dims = held->get_values();
    } else if (widened) {
        dims = held->get_values();
        out.initializers.push_back(onnx_int64_tensor(name + "_shape", dims, {static_cast<std::int64_t>(dims.size())}));
        after.push_back(onnx_node("Reshape", {produced, name + "_shape"}, {name}, name + "_reshape"));
    }
    out.outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, dims));
}

}  // namespace corvane
