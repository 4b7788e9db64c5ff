// The layer normalisation in an ONNX export of operator set 13, which has no LayerNormalization:
// its computation node by node (mean, differences, variance, root, quotient, scale, bias), the
// scale and bias initialisers in the exported axis order; a layer giving its statistics names the
// mean and the reciprocal of the root as outputs of their own.
#include <fmt/format.h>

#include <algorithm>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/normalization/layer_normalization.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

OnnxTensorNode LayerNormalization::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors,
                                                        std::int64_t index, const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const bool statistics = gives_statistics();
    if (statistics && (outs.size() != 3 || !outs[1] || !outs[2]))
        throw IndexError(fmt::format("{} gives its statistics but has not three output shapes", get_name()));
    const AIShape& shape = *outs.front();
    const ShapeMap& map = shape.get_shape_map();
    const std::vector<AIShapeMap> axes = normalised_axes();
    // The positions of the normalised axes in the exported shape (any, in its order).
    std::vector<std::int64_t> positions;
    for (std::size_t i = 0; i < map.size(); ++i)
        if (std::find(axes.begin(), axes.end(), map[i]) != axes.end()) positions.push_back(static_cast<std::int64_t>(i));
    if (positions.empty() || positions.size() != axes.size())
        throw NotImplementedError(fmt::format("ONNX export of LayerNormalization {}: its output {} lacks some of the "
                                              "normalised axes",
                                              get_name(), shape.str()));
    if (!has_params() || get_params().size() != 2)
        throw ValueError(fmt::format("ONNX export of LayerNormalization {}: no scale and bias", get_name()));
    const std::string base = fmt::format("LayerNormalization_{}", index);
    OnnxTensorNode out;
    const char* const names[] = {"scale", "bias"};
    for (std::size_t k = 0; k < 2; ++k) {
        const AIShapePtr& ws = get_weight_shapes(Implementation::DL).at(names[k]);
        const NdArrayPtr& stored = get_params()[k]->at("values").as_array();
        if (!ws || !stored) throw ValueError(fmt::format("ONNX export of {}: no {}", get_name(), names[k]));
        const ShapeMap& held = ws->get_shape_map();
        // From the held (h, w, ch) order to the exported one.
        // Of the exported rank: the normalised sizes, 1 along the other axes (broadcast).
        std::vector<int> perm;
        NdShape dims(map.size(), 1);
        for (std::int64_t p : positions) {
            const AIShapeMap a = map[static_cast<std::size_t>(p)];
            const auto at = std::find(held.begin(), held.end(), a);
            dims[static_cast<std::size_t>(p)] = shape.get_values()[static_cast<std::size_t>(p)];
            if (at == held.end()) continue;  // an axis of size one the held form leaves out
            perm.push_back(static_cast<int>(at - held.begin()));
        }
        const NdArray ordered = stored->reshape(NdShape(ws->get_values().begin(), ws->get_values().end())).transpose(perm);
        out.initializers.push_back(onnx_float_tensor(base + "_" + names[k], ordered.reshape(dims)));
    }
    out.initializers.push_back(onnx_float_tensor(
        base + "_eps", NdArray::full({1}, static_cast<float>(get_attribute("epsilon").as_double()), DType::Float32)));
    const std::string x = tensors.front();
    auto node = [&](const std::string& op, const std::vector<std::string>& in, const std::string& suffix) {
        out.nodes.push_back(onnx_node(op, in, {base + suffix}, base + suffix));
        return base + suffix;
    };
    // With the statistics the mean and the inverse deviation are outputs of their own (shaped as
    // the input with the normalised axes of size 1, as ReduceMean keeps them).
    const std::string mean = statistics ? base + "_out_1" : base + "_mean";
    out.nodes.push_back(onnx_node("ReduceMean", {x}, {mean}, base + "_mean"));
    add_onnx_attribute(out.nodes.back(), "axes", positions);
    add_onnx_attribute(out.nodes.back(), "keepdims", std::int64_t{1});
    const std::string d = node("Sub", {x, mean}, "_diff");
    const std::string d2 = node("Mul", {d, d}, "_sq");
    const std::string var = node("ReduceMean", {d2}, "_var");
    add_onnx_attribute(out.nodes.back(), "axes", positions);
    add_onnx_attribute(out.nodes.back(), "keepdims", std::int64_t{1});
    const std::string ve = node("Add", {var, base + "_eps"}, "_var_eps");
    const std::string sd = node("Sqrt", {ve}, "_std");
    const std::string n = node("Div", {d, sd}, "_norm");
    const std::string s = node("Mul", {n, base + "_scale"}, "_scaled");
    out.nodes.push_back(onnx_node("Add", {s, base + "_bias"}, {base + "_out_0"}, base));
    tensors = {x};
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), shape.get_values()));
    if (statistics) {
        out.nodes.push_back(onnx_node("Reciprocal", {sd}, {base + "_out_2"}, base + "_inv_std"));
        out.outputs.push_back(make_tensor_value_info(mean, onnx_export_type(*this, "out_1"), outs[1]->get_values()));
        out.outputs.push_back(
            make_tensor_value_info(base + "_out_2", onnx_export_type(*this, "out_2"), outs[2]->get_values()));
    }
    return out;
}

}  // namespace corvane
