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
    const bool rank_kept = outs.front()->size() == ins.front()->size();
    auto other_rank = [&] {
        return NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of Slice {}: its input {} and output {} "
                                               "have {} and {} axes",
                                               get_name(), ins.front()->str(), outs.front()->str(), ins.front()->size(),
                                               outs.front()->size()));
    };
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
    const std::string base = fmt::format("Slice_{}", index);
    if (rank_kept)
        return onnx_slice_node(base, tensors, {s, e, a, st}, false, onnx_export_type(*this), outs.front()->get_values());
    // A Slice node keeps its input's rank. An output without axes the slice leaves of one (a slice
    // of a batch above one held as samples behind the batch of one, which the output no longer
    // holds) is the node's result reshaped: the axes it keeps stand in the same order, of the
    // same sizes. Any other output has no such node.
    ShapeValues sliced = ins.front()->get_values();
    for (std::size_t k = 0; k < a.size(); ++k)
        sliced[static_cast<std::size_t>(a[k])] = onnx_slice_length(sliced[static_cast<std::size_t>(a[k])], s[k], e[k], st[k]);
    const ShapeMap& out_map = outs.front()->get_shape_map();
    ShapeMap kept;
    ShapeValues kept_sizes;
    for (std::size_t k = 0; k < in_map.size(); ++k) {
        if (std::find(out_map.begin(), out_map.end(), in_map[k]) != out_map.end()) {
            kept.push_back(in_map[k]);
            kept_sizes.push_back(sliced[k]);
        } else if (sliced[k] != 1) {
            throw other_rank();
        }
    }
    if (kept != out_map || kept_sizes != outs.front()->get_values()) throw other_rank();
    OnnxTensorNode out = onnx_slice_node(base, tensors, {s, e, a, st}, false, onnx_export_type(*this), sliced);
    out.nodes.back().set_output(0, base + "_sliced");
    add_onnx_reshape_to(out, base + "_sliced", base + "_out_0", outs.front()->get_values());
    out.outputs.front() = make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values());
    return out;
}

std::int64_t onnx_slice_length(std::int64_t dim, std::int64_t start, std::int64_t end, std::int64_t step) {
    if (step == 0) throw ValueError("a slice of step 0");
    auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); };
    if (start < 0) start += dim;
    if (end < 0) end += dim;
    if (step > 0) {
        start = clamp(start, 0, dim);
        end = clamp(end, 0, dim);
        return end > start ? (end - start + step - 1) / step : 0;
    }
    start = clamp(start, 0, dim - 1);
    end = clamp(end, -1, dim - 1);
    return start > end ? (start - end - step - 1) / -step : 0;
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
