// The softmax cross-entropy loss in an ONNX export: one SoftmaxCrossEntropyLoss node. ONNX wants
// int64 labels where the layer's are int32 (or float): a Cast brings them there; a reduced loss
// is a scalar in ONNX and one value on the layer, so a Reshape gives it the layer's shape.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/training/training_ops.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

OnnxTensorNode SoftmaxCrossEntropyLoss::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors,
                                                             std::int64_t index, const std::vector<AILayerPtr>&, bool,
                                                             bool) {
    if (tensors.size() < 2)
        throw AssertionError(fmt::format("ONNX export of {}: no scores and labels tensors", get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.size() != 2 || !outs[0] || !outs[1])
        throw IndexError(fmt::format("{} has not two output shapes", get_name()));
    const std::string base = fmt::format("SoftmaxCrossEntropyLoss_{}", index);
    OnnxTensorNode out;
    std::vector<std::string> inputs = {tensors[0], base + "_labels_int64"};
    out.nodes.push_back(onnx_node("Cast", {tensors[1]}, {inputs[1]}, base + "_labels_cast"));
    add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::INT64));
    if (has_params() && !get_params().empty()) {
        const NdArrayPtr& w = get_params()[0]->at("values").as_array();
        out.initializers.push_back(onnx_float_tensor(base + "_weights", w->astype(DType::Float32)));
        inputs.push_back(base + "_weights");
    }
    tensors = {tensors[0], tensors[1]};
    if (inputs.size() > 2) tensors.push_back(inputs[2]);
    const bool reduced = reduction() != "none";
    const std::string loss = base + "_out_0", log_prob = base + "_out_1";
    const std::string raw = reduced ? base + "_loss_scalar" : loss;
    out.nodes.push_back(onnx_node("SoftmaxCrossEntropyLoss", inputs, {raw, log_prob}, base));
    add_onnx_attribute(out.nodes.back(), "reduction", reduction());
    if (const auto ignored = ignore_index()) add_onnx_attribute(out.nodes.back(), "ignore_index", *ignored);
    if (reduced) {
        out.initializers.push_back(onnx_int64_tensor(base + "_loss_shape", {1}));
        out.nodes.push_back(onnx_node("Reshape", {raw, base + "_loss_shape"}, {loss}, base + "_loss_reshape"));
    }
    out.outputs.push_back(make_tensor_value_info(loss, onnx_export_type(*this, "out_0"), outs[0]->get_values()));
    out.outputs.push_back(make_tensor_value_info(log_prob, onnx_export_type(*this, "out_1"), outs[1]->get_values()));
    return out;
}

}  // namespace corvane
