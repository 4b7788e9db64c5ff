// The softmax cross-entropy loss in an ONNX export: one SoftmaxCrossEntropyLoss node. ONNX wants
// (rows, classes) scores and int64 (rows) labels where the layer's may carry batch axes and int32
// labels: Reshapes and a Cast bring them there, and Reshapes give the outputs the layer's shapes.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/training/training_ops.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

OnnxTensorNode SoftmaxCrossEntropyLoss::get_onnx_tensor_node(AIGraph*,
                                                             std::vector<std::string>& tensors,
                                                             std::int64_t index,
                                                             const std::vector<AILayerPtr>&, bool,
                                                             bool) {
    if (tensors.size() < 2)
        throw AssertionError(
            fmt::format("ONNX export of {}: no scores and labels tensors", get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.size() != 2 || !outs[0] || !outs[1])
        throw IndexError(fmt::format("{} has not two output shapes", get_name()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.empty() || !ins[0]) throw IndexError(fmt::format("{} has no scores shape", get_name()));
    std::int64_t count = 1;
    for (std::int64_t v : ins[0]->get_values()) count *= v;
    const std::int64_t classes = ins[0]->get_value(AIShapeMap::CH, ins[0]->get_values().back());
    const std::int64_t rows = classes > 0 ? count / classes : 0;
    const std::string base = fmt::format("SoftmaxCrossEntropyLoss_{}", index);
    OnnxTensorNode out;
    // The node reads (rows, classes) scores and (rows) int64 labels whatever batch axes the
    // exported part gave them; its outputs take the layer's shapes again.
    auto reshape = [&](const std::string& from, const std::string& to,
                       const std::vector<std::int64_t>& dims) {
        out.initializers.push_back(onnx_int64_tensor(to + "_shape", dims));
        out.nodes.push_back(onnx_node("Reshape", {from, to + "_shape"}, {to}, to));
    };
    const std::string scores = base + "_scores", labels = base + "_labels";
    reshape(tensors[0], scores, {rows, classes});
    out.nodes.push_back(
        onnx_node("Cast", {tensors[1]}, {base + "_labels_int64"}, base + "_labels_cast"));
    add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::INT64));
    reshape(base + "_labels_int64", labels, {rows});
    std::vector<std::string> inputs = {scores, labels};
    if (has_params() && !get_params().empty()) {
        const NdArrayPtr& w = get_params()[0]->at("values").as_array();
        out.initializers.push_back(onnx_float_tensor(base + "_weights", w->astype(DType::Float32)));
        inputs.push_back(base + "_weights");
    }
    tensors = {tensors[0], tensors[1]};
    if (inputs.size() > 2) tensors.push_back(inputs[2]);
    const std::string loss = base + "_out_0", log_prob = base + "_out_1";
    out.nodes.push_back(
        onnx_node("SoftmaxCrossEntropyLoss", inputs, {base + "_loss", base + "_log_prob"}, base));
    add_onnx_attribute(out.nodes.back(), "reduction", reduction());
    if (const auto ignored = ignore_index())
        add_onnx_attribute(out.nodes.back(), "ignore_index", *ignored);
    reshape(base + "_loss", loss, outs[0]->get_values());
    reshape(base + "_log_prob", log_prob, outs[1]->get_values());
    out.outputs.push_back(
        make_tensor_value_info(loss, onnx_export_type(*this, "out_0"), outs[0]->get_values()));
    out.outputs.push_back(
        make_tensor_value_info(log_prob, onnx_export_type(*this, "out_1"), outs[1]->get_values()));
    return out;
}

}  // namespace corvane
