// Axes a TFLite import named by a tensor's rank, taken by position where the tensor the layer
// reads names its axes otherwise.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "irs/objects/ai_shape.hpp"

namespace corvane {

// A TFLite operator's axis is a position: the import names it as a shape of the tensor's rank is
// named (batch first, channels last). A producer that drops or moves axes (a reduction without
// keepdims, an unpack) can leave its output other names for the same positions; then `axes` are
// renamed to the names `in` holds at their positions. Nothing (nullopt) when `in` holds every
// one of them already, or when one has no position in `in`.
inline std::optional<std::vector<AIShapeMap>> positional_axes(const std::vector<AIShapeMap>& axes, const AIShape& in) {
    if (std::all_of(axes.begin(), axes.end(), [&](AIShapeMap a) { return in.has_axis(a); })) return std::nullopt;
    const ShapeMap by_rank = AIShape::build_shape_map(in.size(), true, true);
    std::vector<AIShapeMap> out;
    for (AIShapeMap a : axes) {
        const auto at = std::find(by_rank.begin(), by_rank.end(), a);
        if (at == by_rank.end()) return std::nullopt;
        out.push_back(in.get_shape_map()[static_cast<std::size_t>(at - by_rank.begin())]);
    }
    return out;
}

}  // namespace corvane
