// DepthToSpace and SpaceToDepth in an ONNX export: one node of the same name. ONNX reads the
// channels at position 1 and height and width after it, so only a layer whose exported layout is
// (batch, channels, height, width) is written; another stops by name.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/depth_space/depth_space.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::tuple<bool, bool, std::string> DepthSpaceLayer::has_onnx_corresponding_layer() const {
    return {true, false, get_type()};
}

OnnxTensorNode DepthSpaceLayer::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                     const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins.front() || outs.empty() || !outs.front())
        throw IndexError(fmt::format("{} has no input or output shape", get_name()));
    const AIShape& in = *ins.front();
    if (in.get_shape_map() != ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W})
        throw NotImplementedError(fmt::format("ONNX export of {} {}: its input {} is not laid out (batch, channels, "
                                              "height, width)",
                                              get_type(), get_name(), in.str()));
    const std::string base = fmt::format("{}_{}", get_type(), index);
    OnnxTensorNode out;
    out.outputs.push_back(make_tensor_value_info(base + "_out", onnx_export_type(*this), outs.front()->get_values()));
    tensors.resize(1);
    out.nodes.push_back(onnx_node(get_type(), tensors, {base + "_out"}, base));
    add_onnx_attribute(out.nodes.back(), "blocksize", block_size());
    if (get_type() == "DepthToSpace") add_onnx_attribute(out.nodes.back(), "mode", std::string(mode() ? "CRD" : "DCR"));
    return out;
}

}  // namespace corvane
