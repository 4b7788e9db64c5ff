// Side of a layer port that a tensor, a shape or a format belongs to.
//
// Directions are seen from the tensor: INPUT faces the layer that writes it, OUTPUT the layers
// that read it, WEIGHT the parameter tensors of a layer. Members take the flag values 1, 2, 4
// and their text form is the member name.
#pragma once

#include "core/ai_enum.hpp"

namespace corvane {

#define CORVANE_DIRECTION_MEMBERS(X) X(INPUT) X(OUTPUT) X(WEIGHT)
CORVANE_AI_ENUM(Direction, CORVANE_DIRECTION_MEMBERS);

}  // namespace corvane
