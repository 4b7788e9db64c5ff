// Conversions and casts in an ONNX export. The export computes in real values, so a
// quantisation, dequantisation or requantisation changes nothing there and writes no node.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

OnnxTensorNode Conversion::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t,
                                                const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    OnnxTensorNode out;
    out.passes_on.push_back(tensors.front());
    return out;
}

OnnxTensorNode Cast::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                          const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    for (const char* key : {"in_0", "out_0"}) {
        const AIFormatPtr& f = get_format(key);
        if (f && f->is_quantized_integer(AIBitSizes::any()))
            throw NotImplementedError(fmt::format("ONNX export of Cast {}: its quantised {} side (the export holds real "
                                                  "values, not codes)",
                                                  get_name(), std::string(key) == "in_0" ? "input" : "output"));
    }
    const std::int32_t to = onnx_export_type(*this);
    const std::string base = fmt::format("Cast_{}", index);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    OnnxTensorNode out;
    std::vector<std::string> from = tensors;
    if (rounds_to_float16(*this) || rounds_to_bfloat16(*this)) {
        // The export's tensor stays float32 as the code's does: the rounding is a Cast to float16,
        // then the Cast below back to float.
        // (outputs holds the layer's output ports only: the inner tensor goes without a record.)
        const bool brain = rounds_to_bfloat16(*this);
        const std::string half = base + (brain ? "_bfloat16" : "_float16");
        onnx::NodeProto node = onnx_node("Cast", tensors, {half}, half);
        add_onnx_attribute(node, "to",
                           static_cast<std::int64_t>(brain ? onnx::TensorProto::BFLOAT16 : onnx::TensorProto::FLOAT16));
        out.nodes.push_back(std::move(node));
        from = {half};
    }
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", to, outs.front()->get_values()));
    onnx::NodeProto node = onnx_node("Cast", from, {base + "_out_0"}, base);
    add_onnx_attribute(node, "to", static_cast<std::int64_t>(to));
    out.nodes.push_back(std::move(node));
    return out;
}

}  // namespace corvane
