// Axes a TFLite import named by a tensor's rank, taken by position where the tensor the layer
// reads names its axes otherwise.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "irs/objects/ai_shape.hpp"

namespace corvane {

// Set by the TFLite import on a layer whose axes it named by position, until the layer's first
// shapes (the model's own, of the rank the import named them by) have placed them.
inline constexpr const char* kAxesByPosition = "tflite_axes_by_position";

// A TFLite operator's axis is a position: the import names it as a shape of the tensor's rank is
// named (batch first, channels last). A producer that drops or moves axes (a reduction without
// keepdims, an unpack) can leave its output other names for the same positions; then `axes` are
// renamed to the names `in` holds at their positions. On the layer's first shapes (`first`) that
// holds even where `in` has every name elsewhere (an unpack along the batch leaves (H, W, CH) where
// the rank names (BATCH, H, CH)); later, once the batch-of-one rewrite has named the axes anew,
// only where one is missing from `in`. Nothing (nullopt) when nothing is renamed, or when an axis
// has no position in `in`.
inline std::optional<std::vector<AIShapeMap>> positional_axes(const std::vector<AIShapeMap>& axes, const AIShape& in,
                                                              bool first = false) {
    if (!first && std::all_of(axes.begin(), axes.end(), [&](AIShapeMap a) { return in.has_axis(a); }))
        return std::nullopt;
    const ShapeMap by_rank = AIShape::build_shape_map(in.size(), true, true);
    std::vector<AIShapeMap> out;
    for (AIShapeMap a : axes) {
        const auto at = std::find(by_rank.begin(), by_rank.end(), a);
        if (at == by_rank.end()) return std::nullopt;
        out.push_back(in.get_shape_map()[static_cast<std::size_t>(at - by_rank.begin())]);
    }
    if (out == axes) return std::nullopt;
    return out;
}

}  // namespace corvane
