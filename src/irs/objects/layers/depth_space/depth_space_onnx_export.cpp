// DepthToSpace and SpaceToDepth in an ONNX export: one node of the same name. ONNX reads the
// channels at position 1 and height and width after it: a layer whose exported layout is
// (batch, height, width, channels) runs between two Transposes, one whose model batch above one
// is a data axis has its samples put back on the batch; another layout stops by name.
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layer/onnx_samples_export.hpp"
#include "irs/objects/layers/depth_space/depth_space.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::tuple<bool, bool, std::string> DepthSpaceLayer::has_onnx_corresponding_layer() const {
    return {true, false, get_type()};
}

namespace {

// A model batch above one held as a data axis (D, E or T) behind a batch of one: the samples go
// back on the batch axis for the node, channels first, and return to the exported order after.
// None for another layout.
std::optional<OnnxTensorNode> samples_on_batch_node(const DepthSpaceLayer& layer, std::vector<std::string>& tensors,
                                                    std::int64_t index, const AIShape& in, const AIShape& result) {
    const std::optional<SamplesBehindBatch> samples = samples_around_node(in, result);
    if (!samples) return std::nullopt;
    const std::string base = fmt::format("{}_{}", layer.get_type(), index);
    OnnxTensorNode out;
    tensors.resize(1);
    const std::string t = put_samples_on_batch(out, base, tensors.front(), in, *samples);
    out.nodes.push_back(onnx_node(layer.get_type(), {t}, {base + "_moved"}, base + "_moved"));
    add_onnx_attribute(out.nodes.back(), "blocksize", layer.block_size());
    if (layer.get_type() == "DepthToSpace") add_onnx_attribute(out.nodes.back(), "mode", std::string(layer.mode() ? "CRD" : "DCR"));
    take_samples_off_batch(out, base, base + "_moved", result, *samples, base + "_out", base + "_out");
    out.outputs.push_back(make_tensor_value_info(base + "_out", onnx_export_type(layer), result.get_values()));
    return out;
}

}  // namespace

OnnxTensorNode DepthSpaceLayer::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                     const std::vector<AILayerPtr>&, bool, bool) {
    const auto [ins, outs] = onnx_export_shapes(*this, tensors);
    const AIShape& in = *ins.front();
    // Held channel last (TFLite's layout, or a part the export keeps so): the node runs between
    // transposes to (batch, channels, height, width) and back.
    const bool last = in.get_shape_map() == ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    if (!last && in.get_shape_map() != ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W})
        if (std::optional<OnnxTensorNode> samples = samples_on_batch_node(*this, tensors, index, in, *outs.front()))
            return std::move(*samples);
    if (!last && in.get_shape_map() != ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W})
        throw NotImplementedError(fmt::format("ONNX export of {} {}: its input {} is not laid out (batch, channels, "
                                              "height, width) nor (batch, height, width, channels)",
                                              get_type(), get_name(), in.str()));
    const std::string base = fmt::format("{}_{}", get_type(), index);
    OnnxTensorNode out;
    out.outputs.push_back(make_tensor_value_info(base + "_out", onnx_export_type(*this), outs.front()->get_values()));
    tensors.resize(1);
    if (last) {
        out.nodes.push_back(onnx_node("Transpose", tensors, {base + "_chfirst_in"}, base + "_chfirst"));
        add_onnx_attribute(out.nodes.back(), "perm", std::vector<std::int64_t>{0, 3, 1, 2});
        tensors = {base + "_chfirst_in"};
    }
    const std::string made = last ? base + "_chfirst_out" : base + "_out";
    out.nodes.push_back(onnx_node(get_type(), tensors, {made}, base));
    add_onnx_attribute(out.nodes.back(), "blocksize", block_size());
    if (get_type() == "DepthToSpace") add_onnx_attribute(out.nodes.back(), "mode", std::string(mode() ? "CRD" : "DCR"));
    if (last) {
        out.nodes.push_back(onnx_node("Transpose", {made}, {base + "_out"}, base + "_chlast"));
        add_onnx_attribute(out.nodes.back(), "perm", std::vector<std::int64_t>{0, 2, 3, 1});
    }
    return out;
}

}  // namespace corvane
