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

// QuantizeLinear of known values `x`: saturate(round(x / scale) + zero_point), the division in
// float32 and ties rounded to even, per tensor or along `axis` (negative: from the end) when the
// scale has more than one value; codes of the zero point's type (uint8 without one). ValueError
// for an input that is not real numbers, a NaN, an axis outside the input, a scale whose length
// is not that axis' or not the zero point's, a scale that is not a positive finite number; NotImplementedError for other code types.
NdArray onnx_quantise(const NdArray& x, const NdArray& scale, const NdArray* zero_point, std::int64_t axis,
                      const std::string& what);

}  // namespace corvane
