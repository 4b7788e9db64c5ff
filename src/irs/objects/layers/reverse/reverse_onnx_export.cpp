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
#include "irs/objects/layers/slice/slice.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::tuple<bool, bool, std::string> Reverse::has_onnx_corresponding_layer() const { return {true, false, "Slice"}; }

OnnxTensorNode Reverse::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                             const std::vector<AILayerPtr>&, bool, bool) {
    const auto [ins, outs] = onnx_export_shapes(*this, tensors);
    const AIShapeMap axis = value_axis(get_attribute("axis"));
    const auto pos = ins.front()->index_of(axis);
    if (!pos)
        throw NotImplementedError(fmt::format("ONNX export of Reverse {}: its input {} has no {} axis", get_name(),
                                              ins.front()->str(), to_string(axis)));
    // Any end below -size stops before element 0 when walking backwards.
    return onnx_slice_node(fmt::format("Reverse_{}", index), tensors,
                           {{-1}, {std::numeric_limits<std::int64_t>::min()}, {static_cast<std::int64_t>(*pos)}, {-1}}, true,
                           onnx_export_type(*this), outs.front()->get_values());
}

}  // namespace corvane
