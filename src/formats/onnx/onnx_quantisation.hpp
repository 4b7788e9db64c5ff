// The quantisation that ONNX operators state as inputs (a scale and a zero point, per tensor or
// per axis), read into a format and checked as ONNX Runtime checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "irs/objects/ai_format.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// The uniform quantised format of the codes `scale` and `zero_point` describe. `zero_point`
// null: an absent zero point, 0 of `codes` (uint8 when that is empty too, as QuantizeLinear
// defaults). `axis_size`: the size of the quantised axis when known; a scale of more than one
// value must have that many. `what` names the node for the errors. ValueError for a scale that
// is not positive and finite, a zero point outside its type, a zero point whose length or type
// does not match, a scale of rank above 1 or of the wrong length; NotImplementedError for codes
// other than int8, uint8, int16, uint16 and int32.
AIFormat onnx_quantised_format(const NdArray& scale, const NdArray* zero_point, std::optional<DType> codes,
                               std::optional<std::int64_t> axis_size, const std::string& what);

}  // namespace corvane
