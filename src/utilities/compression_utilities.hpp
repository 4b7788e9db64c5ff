// Recognising codebook-compressed parameter records: a look-up table of 16 or 256 centroids
// (4- or 8-bit indices) stored under "lut" next to the indices under "values".
#pragma once

#include "irs/objects/value.hpp"

namespace corvane::cou {

// True when `lut` is a numeric array (or a list of numbers) of 16 or 256 entries; false for none
// and for anything else.
bool is_compr_lut(const Value& lut);
// True when the parameter record (a map) carries a recognised look-up table under "lut".
bool is_compr_param(const Value& record);

}  // namespace corvane::cou
