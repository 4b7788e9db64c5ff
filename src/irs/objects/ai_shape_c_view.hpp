// The sizes of a shape in the generated code's four-dimensional view of a tensor. Kept out of
// ai_shape.hpp, which nearly every file includes.
#pragma once

#include "irs/objects/ai_shape.hpp"

namespace corvane {

// (n, h, w, ch) as the network's tensor records carry them: a weight shape (one with CH_IN)
// reads (CH, H, W, CH_IN); an activation shape, and any shape when `is_activation_shape`,
// reads (BATCH, H, W, CH). Missing axes count 1, so a shape and its code view
// (to_c_channel_last) give the same sizes. ValueError when an axis the view has no place for
// (D, E, T; BATCH of a weight; CH_IN of an activation) holds more than one element, as its size
// would be lost.
ShapeValues get_c_shape_values(const AIShape& shape, bool is_activation_shape = false);

}  // namespace corvane
