// Helpers of the weight compression that other modules ask about compressed weights.
#pragma once

#include "irs/objects/value.hpp"

namespace corvane {

// A usable look-up table of compressed weights: a numeric array holding at least one entry.
bool is_compr_lut(const Value& lut);

}  // namespace corvane
