// Recognising codebook-compressed weights: a look-up table of centroids stored under "lut" next to
// the indices under "values".
#pragma once

#include <cstdint>

#include "core/value.hpp"

namespace corvane {

// A usable look-up table of compressed weights: a numeric array holding at least one entry (the
// codebook, or its rendered bytes).
bool is_compr_lut(const Value& lut);

namespace cou {

// The codebook of a compressed parameter record: a numeric array (or a list of numbers) of 16 or
// 256 entries (4- or 8-bit indices); false for none and for anything else.
bool is_compr_lut(const Value& lut);
// True when the parameter record (a map) carries such a codebook under "lut".
bool is_compr_param(const Value& record);
// The bytes of the table of a codebook whose indices have `bits` bits: 2^bits float32 values.
// The weight rendering holds every table to it; the weight pools then record where each table
// starts, and the run-time library's dense kernel finds it that far before the indices.
std::int64_t codebook_table_bytes(std::int64_t bits);

}  // namespace cou
}  // namespace corvane
