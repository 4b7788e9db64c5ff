#include "utilities/compression_utilities.hpp"

#include "utilities/nd_array.hpp"

namespace corvane {

bool is_compr_lut(const Value& lut) { return lut.is_array() && lut.as_array() && lut.as_array()->size() > 0; }

}  // namespace corvane
