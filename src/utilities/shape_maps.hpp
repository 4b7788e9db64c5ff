// Moving shape maps to and from the time axis.
//
// Sequence layers carry a time axis T in their shape maps. These routines rebuild a map from
// three facts only: its length, whether it holds BATCH, and whether its last axis is CH. The
// spatial axes are always written H, W, D, E in that order (at most four), so an existing T or
// a spatial axis out of order is relabelled by position, not kept.
#pragma once

#include "irs/objects/ai_shape.hpp"

namespace corvane {

// The general rebuild: BATCH (if present anywhere), CH (if channel-first), T (unless
// `skip_time_dim`), the first k of H, W, D, E, then CH (if channel-last), where
// k = length - 1 - [BATCH present] - [remap_with_time and not skip_time_dim], kept within 0..4.
// IndexError for an empty map.
ShapeMap _update_shape_map(const ShapeMap& shape_map, bool skip_time_dim = false,
                           bool remap_with_time = false);

// T takes the place of one spatial axis (axis count kept for ordinary maps).
ShapeMap remap_shape_map_with_time_dim(const ShapeMap& shape_map);
// T is inserted (one axis more).
ShapeMap add_time_dim_shape_map(const ShapeMap& shape_map);
// No T; the former time axis becomes a spatial axis (axis count kept).
ShapeMap remap_shape_map_without_time_dim(const ShapeMap& shape_map);

// The shape without its time axis (sizes of the other axes in their order); the very same
// object when the shape has no T.
AIShapePtr remove_time_dim_from_shape(const AIShapePtr& shape);
AIShape remove_time_dim_from_shape(const AIShape& shape);

}  // namespace corvane
