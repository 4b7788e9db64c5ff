// Activation reference functions: an activation evaluated in floating point on an array, with
// the parameters the layer carries as attributes. Each function takes (pops) the attributes it
// reads from the layer, so evaluating an activation consumes them. The 8-bit look-up tables of
// the activation layers are built from these, except where the reference framework computes
// the activation in integer arithmetic (sigmoid, tanh): there the table holds the framework's
// own integer results, so that the generated model agrees with it bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utilities/nd_array.hpp"

namespace corvane {

class AILayer;
class AIFormat;

using NlReferenceFunction = std::function<NdArray(const NdArray&, AILayer&)>;

// The 38 activation names with their reference functions, in table order.
const std::vector<std::pair<std::string, NlReferenceFunction>>& nl_reference_functions();

// Pops "nonlinearity" and applies its reference function; NotImplementedError
// "Implementation for '{}' not available." for a name without one.
NdArray _nonlinearity(const NdArray& val, AILayer& layer);
// Softmax (or its logarithm) along "axis" (default the last); AssertionError for an axis
// outside 0..ndim-1 (negative axes are not normalised).
NdArray _softmax(const NdArray& val, AILayer& layer, bool is_log = false);
NlReferenceFunction _from_function(std::function<NdArray(const NdArray&)> fun);

NdArray _clip(const NdArray& val, AILayer& layer);
NdArray _selu(const NdArray& val, AILayer& layer);
NdArray _hard_sigmoid(const NdArray& val, AILayer& layer);
NdArray _hard_swish(const NdArray& val, AILayer& layer);
NdArray _relu(const NdArray& val, AILayer& layer);
NdArray _gelu(const NdArray& val, AILayer& layer);
NdArray _arcsin(const NdArray& val, AILayer& layer);
NdArray _arccos(const NdArray& val, AILayer& layer);
NdArray _arccosh(const NdArray& val, AILayer& layer);
NdArray _arctanh(const NdArray& val, AILayer& layer);
NdArray _log(const NdArray& val, AILayer& layer);
NdArray _softplus(const NdArray& val, AILayer& layer);
NdArray _sqrt(const NdArray& val, AILayer& layer);
NdArray _rsqrt(const NdArray& val, AILayer& layer);
NdArray _reciprocal(const NdArray& val, AILayer& layer);

// The 256 output codes the reference framework's int8 kernel gives for the input codes -128
// to 127, for activations it computes in integer arithmetic ("sigmoid", "tanh", "hard_swish", "abs", and
// "relu" with `leaky_alpha`: the leaky relu's two multipliers); none when
// the framework computes the activation otherwise or the formats are not the ones its integer
// kernel takes (signed 8-bit in and out, output scale 1/256 and zero point -128 for sigmoid,
// 1/128 and 0 for tanh).
std::optional<std::vector<std::int64_t>> framework_integer_lut(const std::string& nonlinearity,
                                                               const AIFormat& in_format,
                                                               const AIFormat& out_format,
                                                               std::optional<double> leaky_alpha = std::nullopt);

// The int8 codes of the framework's own RELU, RELU6 and RELU_N1_TO_1 operators (`tflite_operator`)
// for signed 8-bit per-tensor formats: RELU and RELU_N1_TO_1 requantise with one fixed-point
// multiplier (the scales' float quotient) and clamp to the output codes of their bounds; RELU6
// clamps the input codes to the input's codes of 0 and 6 and writes them as they are, whatever the
// output's quantisation. None for other operators or formats.
std::optional<std::vector<std::int64_t>> framework_relu_lut(const std::string& tflite_operator,
                                                            const AIFormat& in_format, const AIFormat& out_format);

// RSQRT's int8 codes as the framework's integer kernel computes them (signed 8-bit per-tensor
// formats only); codes below the input's zero point, where the framework stops, take `below_zero`'s.
std::optional<std::vector<double>> framework_rsqrt_lut(const AIFormat& in_format, const AIFormat& out_format,
                                                       const std::vector<double>& below_zero);

}  // namespace corvane
