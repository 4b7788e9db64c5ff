// The reverse in an ONNX export: ONNX has no operator of its own for it, so one Slice node that
// walks the axis backwards (start -1, end before the first element, step -1) on the position of
// the reversed axis in the exported layout.
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/reverse/reverse.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::tuple<bool, bool, std::string> Reverse::has_onnx_corresponding_layer() const { return {true, false, "Slice"}; }

OnnxTensorNode Reverse::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                             const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins.front() || outs.empty() || !outs.front())
        throw IndexError(fmt::format("{} has no input or output shape", get_name()));
    const AIShapeMap axis = value_axis(get_attribute("axis"));
    const auto pos = ins.front()->index_of(axis);
    if (!pos)
        throw NotImplementedError(fmt::format("ONNX export of Reverse {}: its input {} has no {} axis", get_name(),
                                              ins.front()->str(), to_string(axis)));
    const std::string base = fmt::format("Reverse_{}", index);
    OnnxTensorNode out;
    out.initializers.push_back(onnx_int64_tensor(base + "_starts", {-1}));
    // Any end below -size stops before element 0 when walking backwards.
    out.initializers.push_back(onnx_int64_tensor(base + "_ends", {std::numeric_limits<std::int64_t>::min()}));
    out.initializers.push_back(onnx_int64_tensor(base + "_axes", {static_cast<std::int64_t>(*pos)}));
    out.initializers.push_back(onnx_int64_tensor(base + "_steps", {-1}));
    // The data alone: the absorbed axis input is no tensor of the export.
    tensors.resize(1);
    for (const onnx::TensorProto& t : out.initializers) tensors.push_back(t.name());
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values()));
    out.nodes.push_back(onnx_node("Slice", tensors, {base + "_out_0"}, base));
    return out;
}

}  // namespace corvane
