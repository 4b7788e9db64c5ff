// Quantisation maths shared by the layers, the passes and the validation runners: searching the
// parameters of fixed-point and uniform integer formats, quantising float values into integer
// codes, mapping codes back to floats, and choosing C element types for value ranges.
//
// Convention: a uniform integer format maps x to q = round_half_even(x / scale + zero), clipped to
// the code range of its C width, and q back to (q - zero) * scale as float32. Scales and zero
// points hold one entry for the whole tensor or one per slice along the first axis.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/objects/ai_format.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
class Logger;
}

namespace corvane::quantization {

// Activation kinds whose C kernels work on the whole channel vector at once.
inline constexpr std::array<std::string_view, 4> MULTI_NL = {"softmax", "hardmax", "log_softmax",
                                                             "prelu"};

// --- parameter search ---

// (-m, m) with m the larger magnitude of the two.
std::pair<double, double> _symmetrize_range(double vmin, double vmax);

// Fixed-point (Q) format covering some values: total bits, fractional bits, sign bits.
struct QFormatBits {
    double vmin = 0.0;
    double vmax = 0.0;
    int total_bits = 0;
    int frac_bits = 0;
    int sign_bits = 0;
    bool operator==(const QFormatBits&) const = default;
};
// ValueError for an array without elements.
QFormatBits q_format_find_bits(const NdArray& values, int bits = 8, bool symmetric = true);
// One result per array, in order.
std::vector<QFormatBits> q_format_find_bits(const std::vector<NdArray>& values, int bits = 8,
                                            bool symmetric = true);

// Scale and zero point of a uniform integer format for the values: one scale and zero point for
// the whole array. AssertionError when `symmetric` is asked without `is_signed`; ValueError
// "Zero {} must be in integer range." when the zero point falls below the code range.
AIFormat int_format_find_params(const NdArray& values, int bits = 8, bool is_signed = false,
                                bool symmetric = false);
std::vector<AIFormat> int_format_find_params(const std::vector<NdArray>& values, int bits = 8,
                                             bool is_signed = false, bool symmetric = false);

// --- quantising ---

// Code range and parameters of one quantisation step.
struct RangeRecord {
    std::int64_t min_value = 0;
    std::int64_t max_value = 0;
    double scale = 1.0;
    double zero = 0.0;
};

// Result of quantising: the scales used (one, or one per slice), the number of codes that lay
// outside the code range before clipping, and the clipped codes (int32, the values' shape; float32
// values when `fake` was asked).
struct QuantizeResult {
    std::vector<double> scales;
    std::int64_t overflows = 0;
    NdArray codes;
    double scale() const { return scales.empty() ? 0.0 : scales.front(); }
};

// One set of parameters over the whole array. ValueError for a zero or non-finite scale.
QuantizeResult _map_to_fixed_point(const NdArray& values, const RangeRecord& fmt, bool fake,
                                   Logger* logger);
// Quantises with the format's scales and zero points: one set for the whole array, or one per
// slice along the first axis (ValueError "Wrong number of per channel parameters {} for shape {}"
// when their count is neither 1 nor the first axis). A negative scale is used as its magnitude
// and negates the clipped codes.
QuantizeResult int_format_quantize(const NdArray& values, const AIFormat& fmt, bool fake,
                                   Logger* logger);
// The clipped int32 codes for a quantised integer format; the values unchanged otherwise.
NdArray quantize_values(const NdArray& values, const AIFormat& fmt, Logger* logger);
// The weights in the format's element type; 8-, 32- and 16-bit quantised formats quantise first.
// Weights already of that element type come back unchanged.
NdArray q_quantize_weight(Logger* logger, const NdArray& weights, const AIFormat& fmt,
                          const std::string& tensor_name = "");

// --- dequantising ---

// (values - zero) * scale as float32.
NdArray dequantize(const NdArray& values, double scale, double zero = 0.0);
// Sequences of scales and zero points combine with the last axis of the values (numpy
// broadcasting: length 1 or that axis' size).
NdArray dequantize(const NdArray& values, const std::vector<double>& scale,
                   const std::vector<double>& zero);
// Slice i along the first axis with scale i and zero point i. A single scale and zero point
// apply to every slice; any other count than 1 or the first axis' size is a ValueError, as when
// quantising.
NdArray _int_dequantize_vector(const NdArray& values, const std::vector<double>& scales,
                               const std::vector<double>& zeros);
// Float32 values for the codes of a quantised integer format; float arrays and other formats
// come back unchanged. NotImplementedError for DoReFa formats.
NdArray dequantize_values(const NdArray& values, const AIFormat& fmt);
// A parameter's values dequantised slice by slice along the first axis (float32 values come back
// unchanged).
NdArray dequantize_param(const NdArray& values, const AIFormat& source_format);
// Two signed 4-bit values per byte, low nibble first, as int8.
NdArray unpack_int4_to_int8(const NdArray& packed_array);

// --- value ranges ---

// "ai_u8" ... "ai_u64" / "ai_i8" ... "ai_i64": the smallest C integer type for a magnitude.
// IndexError when no width holds it.
std::string bit_size(double vrange, bool is_signed = false);

struct CValuesRange {
    std::string c_type;
    double vmin = -1.0;
    double vmax = 1.0;
};
// The C element type for a set of value arrays and their joint range; "ai_float" with (-1, 1)
// for no arrays, "ai_float" with the data's range as soon as one value is not integral.
CValuesRange find_c_values_range(const std::vector<NdArray>& values);

struct QRange {
    double scale = 1.0;
    std::int64_t vmin = 0;
    std::int64_t vmax = 0;
};
// {"params": [integer bits, fractional bits]}: (2^frac, -2^(i+f), 2^(i+f) - 1).
QRange q_format_to_range(const nlohmann::ordered_json& format_dict);

struct AsymRange {
    double scale = 1.0;
    double zero_point = 0.0;
    std::int64_t vmin = 0;
    std::int64_t vmax = 0;
};
// {"type": "U8" | "S32", "params": [scales, zeros]}; ValueError for other types.
AsymRange format_to_range_ua(const nlohmann::ordered_json& format_dict);
// {"type": "S8" | "S32", "params": [scales, zeros]}; ValueError for other types.
AsymRange format_to_range_sa(const nlohmann::ordered_json& format_dict);

}  // namespace corvane::quantization
