// The slice in an ONNX export: one Slice node; its starts, ends, axes and steps are int32
// initialisers, the axes the positions of the sliced axes in the exported layout.
#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::tuple<bool, bool, std::string> Slice::has_onnx_corresponding_layer() const { return {true, false, "Slice"}; }

OnnxTensorNode Slice::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                           const std::vector<AILayerPtr>&, bool, bool) {
    const auto [ins, outs] = onnx_export_shapes(*this, tensors);
    const auto starts = slice_axis_map(get_attribute("starts", Value()));
    const auto ends = slice_axis_map(get_attribute("ends", Value()));
    const Value strides_value = get_attribute("strides", Value());
    const auto strides = strides_value.is_none() ? std::vector<std::pair<AIShapeMap, std::int64_t>>{}
                                                 : slice_axis_map(strides_value);
    const ShapeMap in_map = ins.front()->get_shape_map();
    // A Slice node keeps its input's rank: an output of another rank (a slice of a batch above
    // one held as samples behind the batch of one, which the output no longer holds) has no node.
    if (outs.front()->size() != ins.front()->size())
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of Slice {}: its input {} and output {} "
                                              "have {} and {} axes",
                                              get_name(), ins.front()->str(), outs.front()->str(), ins.front()->size(),
                                              outs.front()->size()));
    std::vector<std::int64_t> s, e, a, st;
    for (const auto& [axis, start] : starts) {
        const auto p = std::find(in_map.begin(), in_map.end(), axis);
        if (p == in_map.end())
            throw NotImplementedError(fmt::format("ONNX export of Slice {}: its input {} has no {} axis", get_name(),
                                                  ins.front()->str(), to_string(axis)));
        const auto end = std::find_if(ends.begin(), ends.end(), [&](const auto& x) { return x.first == axis; });
        if (end == ends.end())
            throw ValueError(fmt::format("ONNX export of Slice {}: no end for axis {}", get_name(), to_string(axis)));
        const auto step = std::find_if(strides.begin(), strides.end(), [&](const auto& x) { return x.first == axis; });
        const std::int64_t stride = step == strides.end() ? 1 : step->second;
        std::int64_t stop = end->second;
        // A backward slice that runs to the first element ends before it: ONNX reads -1 as the last.
        if (stride < 0 && stop < 0) stop = INT32_MIN;
        s.push_back(start);
        e.push_back(stop);
        a.push_back(p - in_map.begin());
        st.push_back(stride);
    }
    return onnx_slice_node(fmt::format("Slice_{}", index), tensors, {s, e, a, st}, false, onnx_export_type(*this),
                           outs.front()->get_values());
}

OnnxTensorNode onnx_slice_node(const std::string& base, std::vector<std::string>& tensors,
                               const OnnxSliceBounds& bounds, bool wide, std::int32_t out_type,
                               const ShapeValues& out_dims) {
    OnnxTensorNode out;
    const auto n = static_cast<std::int64_t>(bounds.axes.size());
    auto ints = [&](const std::string& name, const std::vector<std::int64_t>& values) {
        return wide ? onnx_int64_tensor(name, values, {n}) : onnx_int32_tensor(name, values, {n});
    };
    out.initializers.push_back(ints(base + "_starts", bounds.starts));
    out.initializers.push_back(ints(base + "_ends", bounds.ends));
    out.initializers.push_back(ints(base + "_axes", bounds.axes));
    out.initializers.push_back(ints(base + "_steps", bounds.steps));
    // The data alone: absorbed bounds inputs are no tensors of the export.
    tensors.resize(1);
    for (const onnx::TensorProto& t : out.initializers) tensors.push_back(t.name());
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", out_type, out_dims));
    out.nodes.push_back(onnx_node("Slice", tensors, {base + "_out_0"}, base));
    return out;
}

}  // namespace corvane
