// The reshape in an ONNX export: one Reshape node whose target is an int64 initialiser, the
// layer's output sizes as the export lays them out.
#include <cstring>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

OnnxTensorNode Reshape::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                             const std::vector<AILayerPtr>&, bool, bool channel_last) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    // A reshape of the model reads its data in the model's (channel-last) order; in a part
    // exported channel first the same sizes would take other elements. The layout layers the
    // export itself inserts are made for the exported order.
    const auto& original = get_original_layer_type();
    if (!channel_last && original && !original->empty())
        throw NotImplementedError(fmt::format("ONNX export of Reshape {} in a part exported channel first", get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const std::vector<std::int64_t> sizes = outs.front()->get_values();
    const std::string base = fmt::format("{}_{}", std::get<2>(has_onnx_corresponding_layer()), index);

    OnnxTensorNode out;
    onnx::TensorProto target;
    target.set_name(base + "_shape");
    target.set_data_type(onnx::TensorProto::INT64);
    target.add_dims(static_cast<std::int64_t>(sizes.size()));
    for (std::int64_t s : sizes) target.add_int64_data(s);
    out.initializers.push_back(std::move(target));
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, sizes));
    // The data only: a target given as a second tensor is the initialiser now.
    tensors.resize(1);
    tensors.push_back(base + "_shape");
    out.nodes.push_back(onnx_node("Reshape", tensors, {base + "_out_0"}, base));
    return out;
}

}  // namespace corvane
