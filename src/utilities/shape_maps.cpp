/*
 * Rebuilds shape maps and strips the time axis from shapes. The three map variants differ only in
 * the flags they pass to one rebuild, while the removal overloads filter the existing axes and
 * leave their order alone.
 */
#include "utilities/shape_maps.hpp"

#include <algorithm>

#include "core/exceptions.hpp"

namespace corvane {

ShapeMap _update_shape_map(const ShapeMap& shape_map, bool skip_time_dim, bool remap_with_time) {
    if (shape_map.empty()) throw IndexError("tuple index out of range");
    ShapeMap out;
    // One place is set aside for CH whether or not the map holds it. For BATCH, CH, H, W this
    // gives 3, then 2 after BATCH, so H and W; with remap_with_time it drops to 1, giving BATCH,
    // CH, T, H.
    long space_dims = static_cast<long>(shape_map.size()) - 1;
    const bool channel_last = shape_map.back() == AIShapeMap::CH;
    if (std::find(shape_map.begin(), shape_map.end(), AIShapeMap::BATCH) != shape_map.end()) {
        out.push_back(AIShapeMap::BATCH);
        --space_dims;
    }
    if (!channel_last) out.push_back(AIShapeMap::CH);
    if (!skip_time_dim) {
        out.push_back(AIShapeMap::T);
        if (remap_with_time) --space_dims;
    }
    static constexpr AIShapeMap kSpace[] = {AIShapeMap::H, AIShapeMap::W, AIShapeMap::D, AIShapeMap::E};
    // The count is signed because it can fall below zero: a map of BATCH alone gives -1 and no
    // spatial axis is written.
    for (long i = 0; i < 4 && i < space_dims; ++i) out.push_back(kSpace[i]);
    if (channel_last) out.push_back(AIShapeMap::CH);
    return out;
}

ShapeMap remap_shape_map_with_time_dim(const ShapeMap& shape_map) {
    return _update_shape_map(shape_map, false, true);
}

ShapeMap add_time_dim_shape_map(const ShapeMap& shape_map) { return _update_shape_map(shape_map, false, false); }

ShapeMap remap_shape_map_without_time_dim(const ShapeMap& shape_map) {
    return _update_shape_map(shape_map, true, false);
}

AIShape remove_time_dim_from_shape(const AIShape& shape) {
    const ShapeMap& map = shape.get_shape_map();
    ShapeMap kept;
    for (AIShapeMap axis : map)
        if (axis != AIShapeMap::T) kept.push_back(axis);
    if (kept.size() == map.size()) return shape;
    return AIShape(shape.get_values(kept), kept);
}

AIShapePtr remove_time_dim_from_shape(const AIShapePtr& shape) {
    if (!shape->has_axis(AIShapeMap::T)) return shape;
    return std::make_shared<AIShape>(remove_time_dim_from_shape(*shape));
}

}  // namespace corvane
