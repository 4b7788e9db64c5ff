/*
 * Recognises codebook-compressed weights by the look-up table they carry and sizes that table. The
 * outer test asks only for a non-empty array, the one in `cou` for an exact entry count.
 */
#include "utilities/compression_utilities.hpp"

#include "utilities/nd_array.hpp"

namespace corvane {

bool is_compr_lut(const Value& lut) { return lut.is_array() && lut.as_array() && lut.as_array()->size() > 0; }

namespace cou {

bool is_compr_lut(const Value& lut) {
    // Stays -1 for other kinds of value, which then fail the final size test.
    std::int64_t n = -1;
    if (lut.is_array()) {
        const NdArrayPtr& a = lut.as_array();
        if (!a || a->dtype() == DType::Bool) return false;
        n = a->size();
    } else if (lut.is_list()) {
        for (const Value& v : lut.as_list())
            if (!(v.is_int() || v.is_double())) return false;
        n = static_cast<std::int64_t>(lut.as_list().size());
    }
    return n == 16 || n == 256;
}

bool is_compr_param(const Value& record) {
    if (!record.is_map()) return false;
    const ValueMap& m = record.as_map();
    auto it = m.find("lut");
    return it != m.end() && cou::is_compr_lut(it->second);
}

// 4 bits give 16 * 4 = 64 bytes; widths outside 1..16 give 0.
std::int64_t codebook_table_bytes(std::int64_t bits) {
    return bits > 0 && bits <= 16 ? (std::int64_t{1} << bits) * 4 : 0;
}

}  // namespace cou
}  // namespace corvane
