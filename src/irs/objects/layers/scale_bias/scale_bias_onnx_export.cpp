// The scale-and-bias layer in an ONNX export: Mul by the scale, then Add of the bias, both laid
// along the position its axis has in the exported layout (size 1 on every other axis). The
// export is float: the int8 form's intermediate rounding is not written.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/scale_bias/scale_bias.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::tuple<bool, bool, std::string> ScaleBias::has_onnx_corresponding_layer() const {
    return {true, false, "ScaleBias"};
}

OnnxTensorNode ScaleBias::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                               const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const ShapeMap out_map = outs.front()->get_shape_map();
    const auto p = std::find(out_map.begin(), out_map.end(), axis());
    if (p == out_map.end())
        throw NotImplementedError(fmt::format("ONNX export of ScaleBias {}: its output {} has no {} axis", get_name(),
                                              outs.front()->str(), to_string(axis())));
    const std::int64_t channels = outs.front()->get_values()[static_cast<std::size_t>(p - out_map.begin())];
    const std::string base = fmt::format("ScaleBias_{}", index);
    // One value per channel (or one for all), along the axis.
    auto laid_out = [&](std::size_t record, const char* key) {
        NdArray v = dequantized_param_values(*this, record, *get_format(key), false);
        if (v.size() != channels && v.size() != 1)
            throw ValueError(fmt::format("ONNX export of ScaleBias {}: {} {} values for {} channels", get_name(), v.size(),
                                         key, channels));
        NdShape dims(out_map.size(), 1);
        dims[static_cast<std::size_t>(p - out_map.begin())] = v.size();
        return v.reshape(dims);
    };
    OnnxTensorNode out;
    std::string data = tensors.front();
    std::size_t record = 0;
    const std::string out_name = base + "_out_0";
    if (use_scale()) {
        out.initializers.push_back(onnx_float_tensor(base + "_scale", laid_out(record++, "scale")));
        const std::string product = use_bias() ? base + "_scaled" : out_name;
        out.nodes.push_back(onnx_node("Mul", {data, base + "_scale"}, {product}, base + "_mul"));
        data = product;
    }
    if (use_bias()) {
        out.initializers.push_back(onnx_float_tensor(base + "_bias", laid_out(record, "bias")));
        out.nodes.push_back(onnx_node("Add", {data, base + "_bias"}, {out_name}, base + "_add"));
    }
    if (out.nodes.empty()) out.nodes.push_back(onnx_node("Identity", {data}, {out_name}, base));
    tensors = {tensors.front()};
    for (const onnx::TensorProto& t : out.initializers) tensors.push_back(t.name());
    out.outputs.push_back(make_tensor_value_info(out_name, onnx::TensorProto::FLOAT, outs.front()->get_values()));
    return out;
}

}  // namespace corvane
