// The instance normalisation in an ONNX export: one InstanceNormalization node, its scale and
// bias float initialisers. ONNX's operator reads the channels on axis 1: where the export lays the
// layer out with its channels elsewhere, Transposes move them there and back.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/instance_norm/instance_normalization.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

OnnxTensorNode InstanceNormalization::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors,
                                                           std::int64_t index, const std::vector<AILayerPtr>&, bool,
                                                           bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const AIShape& shape = *outs.front();
    const ShapeMap map = shape.get_shape_map();
    const auto ch = shape.index_of(AIShapeMap::CH);
    if (!ch || map.size() < 3 || map.front() != AIShapeMap::BATCH || *ch == 0)
        throw NotImplementedError(fmt::format("ONNX export of InstanceNormalization {}: its output {} is not a batch, "
                                              "channels and at least one more axis",
                                              get_name(), shape.str()));
    if (!has_params() || get_params().size() != 2)
        throw ValueError(fmt::format("ONNX export of InstanceNormalization {}: no scale and bias", get_name()));
    const std::int64_t channels = shape.get_value(AIShapeMap::CH);
    const std::string base = fmt::format("InstanceNormalization_{}", index);
    OnnxTensorNode out;
    const char* const names[] = {"_scale", "_bias"};
    for (std::size_t k = 0; k < 2; ++k) {
        const NdArrayPtr& stored = get_params()[k]->at("values").as_array();
        if (!stored || stored->size() != channels)
            throw ValueError(fmt::format("ONNX export of InstanceNormalization {}: {} values of its {} for {} channels",
                                         get_name(), stored ? stored->size() : 0, names[k] + 1, channels));
        out.initializers.push_back(onnx_float_tensor(base + names[k], stored->astype(DType::Float32).reshape({channels})));
    }
    const std::string out_name = base + "_out_0";
    const std::int32_t type = onnx_export_type(*this);
    // The channel-first order of the layer's axes, and the permutation that leads there.
    std::vector<std::int64_t> to_first{0, static_cast<std::int64_t>(*ch)};
    for (std::int64_t k = 1; k < static_cast<std::int64_t>(map.size()); ++k)
        if (k != static_cast<std::int64_t>(*ch)) to_first.push_back(k);
    const bool moved = *ch != 1;
    std::string data = tensors.front();
    if (moved) {
        out.nodes.push_back(onnx_node("Transpose", {data}, {base + "_ch_first"}, base + "_to_ch_first"));
        add_onnx_attribute(out.nodes.back(), "perm", to_first);
        data = base + "_ch_first";
    }
    const std::string normed = moved ? base + "_normed" : out_name;
    out.nodes.push_back(onnx_node("InstanceNormalization", {data, base + "_scale", base + "_bias"}, {normed}, base));
    add_onnx_attribute(out.nodes.back(), "epsilon", static_cast<float>(get_attribute("epsilon").as_double()));
    if (moved) {
        std::vector<std::int64_t> back(to_first.size());
        for (std::size_t k = 0; k < to_first.size(); ++k) back[static_cast<std::size_t>(to_first[k])] = static_cast<std::int64_t>(k);
        out.nodes.push_back(onnx_node("Transpose", {normed}, {out_name}, base + "_to_layout"));
        add_onnx_attribute(out.nodes.back(), "perm", back);
    }
    tensors = {tensors.front(), base + "_scale", base + "_bias"};
    out.outputs.push_back(make_tensor_value_info(out_name, type, shape.get_values()));
    return out;
}

}  // namespace corvane
