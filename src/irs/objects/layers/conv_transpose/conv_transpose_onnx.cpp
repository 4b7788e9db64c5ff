// The ONNX export of a transposed convolution: one float ConvTranspose node (quantised weights
// and bias dequantised), its filter in ONNX's layout (input channels, output channels per group,
// kH, kW); a channel-last layer reads and writes its tensors through Transpose nodes, since the
// ONNX operator is channel first.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "irs/objects/layers/conv_transpose/conv_transpose.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

OnnxTensorNode ConvTranspose::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                   const std::vector<AILayerPtr>&, bool, bool channel_last) {
    const std::string base = fmt::format("ConvTranspose_{}", index);
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of ConvTranspose {}: no input tensor", get_name()));
    const WeightShapes& ws = get_weight_shapes(Implementation::DL);
    if (!ws.contains("weights") || !ws.at("weights")) throw KeyError("weights");
    const ShapeMap& map = ws.at("weights")->get_shape_map();
    auto position = [&](AIShapeMap a) -> int {
        for (std::size_t i = 0; i < map.size(); ++i)
            if (map[i] == a) return int(i);
        throw NotImplementedError(fmt::format("ONNX export of ConvTranspose {}: its weight axes {} have no {}", get_name(),
                                              ws.at("weights")->str(), ai_enum_name(a)));
    };
    const int ch = position(AIShapeMap::CH), ch_in = position(AIShapeMap::CH_IN), h = position(AIShapeMap::H),
              w = position(AIShapeMap::W);
    if (map.size() != 4 || (ch != 0 && ch != 3))
        throw NotImplementedError(fmt::format("ONNX export of ConvTranspose {}: weight axes {}", get_name(), ws.at("weights")->str()));
    // Per-channel scales run along the output channels: dequantise with those first (or last).
    const NdArray weights = dequantized_param_values(*this, 0, *get_format("weights"), ch == 3)
                                .transpose({ch_in, ch, h, w});
    OnnxTensorNode out;
    out.initializers.push_back(onnx_float_tensor(base + "_weights", weights));
    const bool bias = get_params().size() > 1;
    if (bias) out.initializers.push_back(onnx_float_tensor(base + "_bias", dequantized_param_values(*this, 1, *get_format("bias"), false)));

    const auto signed4 = signed_pad();
    std::vector<std::int64_t> pads(4), output_padding(2, 0);
    for (std::size_t i = 0; i < 4; ++i) {
        pads[i] = std::max<std::int64_t>(signed4[i], 0);
        if (i >= 2) output_padding[i - 2] = std::max<std::int64_t>(-signed4[i], 0);
        if (i < 2 && signed4[i] < 0)
            throw NotImplementedError(fmt::format("ONNX export of ConvTranspose {}: a negative begin pad", get_name()));
    }
    // ONNX takes an output padding only below the stride (or the dilation): a larger requested
    // output (its extra rows hold the bias alone) has no ConvTranspose node that runs.
    {
        const std::vector<std::int64_t> strides = conv_values::ints(get_attribute("stride"));
        const std::vector<std::int64_t> dilations = conv_values::dilation_factors(get_attribute("dilation"));
        for (std::size_t i = 0; i < 2; ++i) {
            const std::int64_t s = i < strides.size() ? strides[i] : 1, d = i < dilations.size() ? dilations[i] : 1;
            if (output_padding[i] >= std::max(s, d))
                throw NotImplementedError(fmt::format(
                    "ONNX export of ConvTranspose {}: an output padding of {} on axis {} is not below its stride {} "
                    "(an output larger than the windows reach)", get_name(), output_padding[i], i == 0 ? "H" : "W", s));
        }
    }
    const std::string x = channel_last ? base + "_in_nchw" : tensors[0];
    const std::string y = channel_last ? base + "_nchw" : base + "_out_0";
    if (channel_last) {
        onnx::NodeProto t = onnx_node("Transpose", {tensors[0]}, {x}, base + "_to_nchw");
        add_onnx_attribute(t, "perm", std::vector<std::int64_t>{0, 3, 1, 2});
        out.nodes.push_back(std::move(t));
    }
    // Only the data input: the output shape's values are in the pads already.
    std::vector<std::string> inputs{x};
    tensors.resize(1);
    for (const onnx::TensorProto& t : out.initializers) {
        inputs.push_back(t.name());
        tensors.push_back(t.name());
    }
    onnx::NodeProto node = onnx_node("ConvTranspose", inputs, {y}, base);
    add_onnx_attribute(node, "dilations", conv_values::dilation_factors(get_attribute("dilation")));
    add_onnx_attribute(node, "group", get_attribute("groups", Value(1)).as_int());
    add_onnx_attribute(node, "strides", conv_values::ints(get_attribute("stride")));
    add_onnx_attribute(node, "pads", pads);
    add_onnx_attribute(node, "kernel_shape", conv_values::ints(get_attribute("filter_size")));
    if (output_padding[0] != 0 || output_padding[1] != 0) add_onnx_attribute(node, "output_padding", output_padding);
    out.nodes.push_back(std::move(node));
    if (channel_last) {
        onnx::NodeProto t = onnx_node("Transpose", {y}, {base + "_out_0"}, base + "_to_nhwc");
        add_onnx_attribute(t, "perm", std::vector<std::int64_t>{0, 2, 3, 1});
        out.nodes.push_back(std::move(t));
    }
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs[0]) throw IndexError(fmt::format("ConvTranspose {} has no output shape", get_name()));
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, outs[0]->get_values()));
    return out;
}

}  // namespace corvane
