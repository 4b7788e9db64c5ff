/*
 * Chooses scales and zero points from value ranges, converts arrays to integer codes and back, and
 * derives numeric ranges from data or from JSON format descriptions. Quantising runs from
 * quantize_values or q_quantize_weight into int_format_quantize, which splits per-channel data
 * along the first axis and hands each piece to _map_to_fixed_point for rounding, overflow counting
 * and clipping. A code c stands for (c - zero) * scale, so both directions must use the same
 * format. The functions keep no state between calls, and bad input is reported by exceptions named
 * after Python's.
 */
#include "utilities/quantization.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "utilities/py_format.hpp"

namespace corvane::quantization {

namespace {

// Python's round(): nearest integer, ties to even (the default FE_TONEAREST mode).
double round_half_even(double v) { return std::nearbyint(v); }

// Emptiness is tested before the reduction, so an empty array gives this ValueError, worded as
// numpy words it. The parameter search and find_c_values_range both pass that error on to their
// callers.
double min_of(const NdArray& a) {
    if (a.size() == 0) throw ValueError("zero-size array to reduction operation minimum which has no identity");
    return np::min(a).item();
}
double max_of(const NdArray& a) {
    if (a.size() == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    return np::max(a).item();
}

// Order is kept, so entry i still belongs to scale i of the same format.
std::vector<double> zeros_as_doubles(const std::vector<AIZeroPoint>& zeros) {
    std::vector<double> out;
    out.reserve(zeros.size());
    for (const auto& z : zeros) out.push_back(z.value());
    return out;
}

// Must run before the scale is inverted, since a zero scale has no finite inverse. The zero point
// has to be finite as well, because NaN elements fall back on its rounded value and that value is
// then cast to an integer.
void check_scale(double scale, double zero) {
    if (!std::isfinite(scale) || scale == 0.0)
        throw ValueError(fmt::format("Quantization scale must be a finite non-zero number, not {}",
                                     py::float_repr(scale)));
    if (!std::isfinite(zero))
        throw ValueError(
            fmt::format("Quantization zero point must be finite, not {}", py::float_repr(zero)));
}

// Slice `i` of the first axis without that axis.
NdArray first_axis_slice(const NdArray& values, std::int64_t i) {
    // Taking one index leaves an axis of length 1, which squeeze drops: slice 2 of a (4, 3, 3)
    // array has shape (3, 3). Stacking the slices along axis 0 later puts the axis back.
    return values.take({i}, 0).squeeze(0);
}

// Signed or unsigned code range of a C width, saturated to int64.
std::pair<std::int64_t, std::int64_t> code_range(const AIFormat& fmt) {
    // An 8-bit width gives -128..127 when signed and 0..255 when unsigned. The widest cases are
    // answered from numeric_limits because shifting a 64-bit one that far would overflow, so an
    // unsigned 64-bit format stops at the int64 maximum.
    const int b = fmt.get_c_bit_size();
    if (fmt.get_format_type() == AIFormatType::SIGNED) {
        if (b >= 64) return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
        return {-(std::int64_t{1} << (b - 1)), (std::int64_t{1} << (b - 1)) - 1};
    }
    if (b >= 63) return {0, std::numeric_limits<std::int64_t>::max()};
    return {0, (std::int64_t{1} << b) - 1};
}

}  // namespace

// --- parameter search ---

std::pair<double, double> _symmetrize_range(double vmin, double vmax) {
    // The larger magnitude wins on both sides, so (-1, 3) becomes (-3, 3) and the result is
    // centred on zero.
    const double m = std::fabs(vmin) >= std::fabs(vmax) ? std::fabs(vmin) : std::fabs(vmax);
    return {-m, m};
}

QFormatBits q_format_find_bits(const NdArray& values, int bits, bool symmetric) {
    const double vmin = min_of(values);
    const double vmax = max_of(values);
    double abs_max = _symmetrize_range(vmin, vmax).second;
    // All-zero data has no logarithm to take; using 1.0 gives zero integer bits instead of
    // converting minus infinity to int.
    if (abs_max == 0.0) abs_max = 1.0;
    // A symmetric range reserves the sign bit even when no value is negative.
    const int sign_bit = (symmetric || vmin < 0) ? 1 : 0;
    const int int_bits = static_cast<int>(std::ceil(std::log2(abs_max)));
    return {vmin, vmax, bits, bits - int_bits - sign_bit, sign_bit};
}

// Each array gets its own split, in input order; an empty list gives an empty result, while an
// empty array inside it throws.
std::vector<QFormatBits> q_format_find_bits(const std::vector<NdArray>& values, int bits,
                                            bool symmetric) {
    std::vector<QFormatBits> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(q_format_find_bits(v, bits, symmetric));
    return out;
}

// Derives one scale and zero point for the whole array. For values in -1..3 at 8 bits the scale is
// 4 / 256 = 0.015625. Signed, the range's midpoint 1 moves to code 0, giving zero point -64;
// unsigned, the minimum moves to code 0, giving 64. A symmetric search uses -3..3 instead, with
// scale 0.0234375 and zero point 0.
AIFormat int_format_find_params(const NdArray& values, int bits, bool is_signed, bool symmetric) {
    // A symmetric range reaches below zero, so it is only accepted together with a signed type.
    ai_assert(!symmetric || is_signed);
    const AIFormatType type = is_signed ? AIFormatType::SIGNED : AIFormatType::UNSIGNED;
    // A lone element becomes the scale itself with zero point 0, so a positive value such as 0.3
    // is held by code 1 whatever the width.
    if (values.size() == 1) {
        return AIFormat(type, bits, {values.get(0)}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    }
    const double vmin = min_of(values);
    const double vmax = max_of(values);
    double eff_min = vmin;
    double eff_max = vmax;
    // A constant array has no width to divide into steps, so the range is stretched to include 0:
    // several copies of 5.0 give 0..5. If all values are 0 the range stays empty and the scale
    // falls back to 1 below.
    if (std::fabs(vmax - vmin) < static_cast<double>(std::numeric_limits<float>::epsilon())) {
        eff_min = std::min(vmin, 0.0);
        eff_max = std::max(vmax, 0.0);
    }
    if (symmetric) std::tie(eff_min, eff_max) = _symmetrize_range(eff_min, eff_max);
    double scale = (eff_max - eff_min) / std::ldexp(1.0, bits);
    if (scale == 0.0) scale = 1.0;
    const double float_zero = is_signed ? -(eff_min + eff_max) / 2.0 : -eff_min;
    // Truncation goes toward zero, not to the nearest integer, so a quotient of 63.9 gives 63. The
    // symmetric case skips the division and is exactly 0.
    const std::int64_t zero = symmetric ? 0 : static_cast<std::int64_t>(std::trunc(float_zero / scale));
    const bool zero_in_range = (symmetric && zero == 0) ||
                               (is_signed && static_cast<double>(zero) >= -std::ldexp(1.0, bits - 1)) ||
                               (!is_signed && zero >= 0);
    // Reached when the data lies too far above zero for the type: 2..6 at 8 bits unsigned gives a
    // zero point of -128, which an unsigned format cannot hold.
    if (!zero_in_range) throw ValueError(fmt::format("Zero {} must be in integer range.", zero));
    return AIFormat(type, bits, {scale}, {AIZeroPoint(zero)}, AIQuantizerType::UNIFORM);
}

// Ranges are searched separately for each array, and one array that is refused ends the whole call
// with its exception.
std::vector<AIFormat> int_format_find_params(const std::vector<NdArray>& values, int bits,
                                             bool is_signed, bool symmetric) {
    std::vector<AIFormat> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(int_format_find_params(v, bits, is_signed, symmetric));
    return out;
}

// --- quantising ---

QuantizeResult _map_to_fixed_point(const NdArray& values, const RangeRecord& fmt, bool fake,
                                   Logger* logger) {
    // Validation comes first because everything below depends on the inverse scale and on a zero
    // point that can be rounded.
    check_scale(fmt.scale, fmt.zero);
    const double inv_scale = 1.0 / fmt.scale;
    const bool narrow = values.dtype() == DType::Float32 || values.dtype() == DType::Float16;
    const float inv_scale_f = static_cast<float>(inv_scale);
    const std::int64_t n = values.size();

    NdArray codes(DType::Int32, values.shape());
    auto out = codes.view<std::int32_t>();
    std::int64_t overflows = 0;
    double distance = 0.0;
    constexpr double kInt32Min = -2147483648.0;
    constexpr double kInt32Max = 2147483647.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = values.get(i);
        // numpy keeps a float32 array's product in float32 before the float64 zero point joins.
        const double product =
            narrow ? static_cast<double>(static_cast<float>(v) * inv_scale_f) : v * inv_scale;
        // The zero point is added before rounding, and ties go to the even code. With scale 0.5
        // and zero point 3, the value 0.75 gives 1.5 + 3 = 4.5 and becomes 4, while 1.25 gives 5.5
        // and becomes 6.
        double rounded = round_half_even(product + fmt.zero);
        if (std::isnan(rounded)) {
            // Not a number has no code: it takes the zero point's and counts as an overflow.
            rounded = round_half_even(fmt.zero);
            ++overflows;
        } else if (rounded < static_cast<double>(fmt.min_value) || rounded > static_cast<double>(fmt.max_value)) {
            // Counted on the rounded value before any saturation, so the total tells how many
            // elements fell outside the format, not how far. A signed 8-bit code of 128 counts
            // once and ends as 127.
            ++overflows;
        }
        // Codes beyond int32 saturate rather than wrap, so clipping below still lands on the range.
        const double code = std::clamp(rounded, kInt32Min, kInt32Max);
        distance += std::fabs(code + fmt.zero - v * fmt.scale);
        out[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(code);
    }
    if (n > 0 && distance / static_cast<double>(n) < 0.01) {
        ir_debug(logger, fmt::format("Tensor of shape {} appears to be quantized", shape_str(values.shape())));
    }
    // The format's range is cut to what int32 storage can hold, so the limits of a wider format
    // also convert back without overflow. Clipping runs as a second pass over the stored codes.
    const double lo = std::max(static_cast<double>(fmt.min_value), kInt32Min);
    const double hi = std::min(static_cast<double>(fmt.max_value), kInt32Max);
    for (auto& c : out) c = static_cast<std::int32_t>(std::clamp(static_cast<double>(c), lo, hi));

    QuantizeResult result;
    result.scales = {fmt.scale};
    result.overflows = overflows;
    // With `fake` set, the field named codes holds float32 values instead: the clipped codes
    // mapped back, which shows the rounding and clipping loss in the original units.
    result.codes = fake ? dequantize(codes, fmt.scale, fmt.zero) : std::move(codes);
    return result;
}

QuantizeResult int_format_quantize(const NdArray& values, const AIFormat& fmt, bool fake,
                                   Logger* logger) {
    const std::vector<double> scales = fmt.get_scale(std::vector<double>{});
    const std::vector<double> zeros = zeros_as_doubles(fmt.get_zero(std::vector<AIZeroPoint>{}));
    const std::size_t n = scales.size();
    // Scales and zero points are paired by index from here on, so their counts have to agree.
    ai_assert(zeros.size() == n);
    if (n == 0) throw ValueError(fmt::format("Format {} holds no scale to quantize with", fmt.str()));
    const auto [min_value, max_value] = code_range(fmt);

    // The range limits are captured through initialisers because C++17 lambdas cannot capture
    // structured bindings directly.
    auto quantize_one = [&, min_value = min_value, max_value = max_value](
                            const NdArray& v, double scale, double zero) {
        const bool negative = scale < 0;
        if (negative) scale = -scale;
        QuantizeResult r = _map_to_fixed_point(v, {min_value, max_value, scale, zero}, fake, logger);
        if (negative) r.codes = np::negative(r.codes);
        r.scales = {scale};
        return r;
    };

    // A single scale covers the whole array whatever its shape, scalars included. Several scales
    // need a first axis of exactly that length, and the dimension count is tested first so that a
    // scalar is never asked for its first axis.
    if (n == 1) return quantize_one(values, scales[0], zeros[0]);
    if (values.ndim() == 0 || static_cast<std::int64_t>(n) != values.dim(0)) {
        throw ValueError(fmt::format("Wrong number of per channel parameters {} for shape {}", n,
                                     shape_str(values.shape())));
    }
    // Overflows are summed over the channels, while scales keep one entry per channel in axis
    // order, matching the stacked slices.
    QuantizeResult total;
    std::vector<NdArray> slices;
    slices.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        QuantizeResult r = quantize_one(first_axis_slice(values, static_cast<std::int64_t>(i)),
                                        scales[i], zeros[i]);
        total.scales.push_back(r.scales.front());
        total.overflows += r.overflows;
        slices.push_back(std::move(r.codes));
    }
    total.codes = np::stack(slices, 0);
    return total;
}

// Formats that are not quantised integers pass the array through untouched. The overflow count is
// dropped here; q_quantize_weight is the variant that logs it.
NdArray quantize_values(const NdArray& values, const AIFormat& fmt, Logger* logger) {
    if (fmt.is_quantized_integer(AIBitSizes::any()))
        return int_format_quantize(values, fmt, false, logger).codes;
    return values;
}

NdArray q_quantize_weight(Logger* logger, const NdArray& weights, const AIFormat& fmt,
                          const std::string& tensor_name) {
    const std::string numpy_format = fmt.get_numpy_format();
    // Weights already stored in the format's element type are returned as they are, which keeps
    // existing codes from being scaled a second time.
    if (dtype_name(weights.dtype()) == numpy_format) return weights;
    std::int64_t err = 0;
    NdArray val = weights;
    // Only 8, 16 and 32-bit integer formats are scaled. For any other format the values merely
    // change element type at the end.
    if (fmt.is_quantized_integer(8) || fmt.is_quantized_integer(32) || fmt.is_quantized_integer(16)) {
        QuantizeResult r = int_format_quantize(weights, fmt, false, logger);
        err = r.overflows;
        val = std::move(r.codes);
    }
    if (err != 0 && !tensor_name.empty())
        ir_debug(logger, fmt::format("Overflows in quantizing parameter {}", tensor_name));
    const auto dtype = dtype_from_name(numpy_format);
    if (!dtype) throw NotImplementedError(fmt::format("No element type named {}", numpy_format));
    // _map_to_fixed_point delivers int32 codes, so this step narrows them to the storage type,
    // such as int8, after clipping has already fitted them to the width.
    return val.astype(*dtype);
}

// --- dequantising ---

NdArray dequantize(const NdArray& values, double scale, double zero) {
    // Python numbers join a float32 array in float32 arithmetic.
    NdArray out = values.astype(DType::Float32);
    auto v = out.view<float>();
    const float s = static_cast<float>(scale);
    const float z = static_cast<float>(zero);
    // The zero point is in code units, so it is subtracted before scaling: code 130 with zero
    // point 128 and scale 0.5 gives 1.0.
    for (auto& x : v) x = (x - z) * s;
    return out;
}

NdArray dequantize(const NdArray& values, const std::vector<double>& scale,
                   const std::vector<double>& zero) {
    const NdArray f = values.astype(DType::Float32);
    // Both parameter arrays have a single axis, which numpy-style broadcasting pairs with the last
    // axis of the values. For scales along the first axis use _int_dequantize_vector or
    // dequantize_param.
    const NdArray z = NdArray::from_values(zero, {-1}, DType::Float64);
    const NdArray s = NdArray::from_values(scale, {-1}, DType::Float64);
    return np::multiply(np::subtract(f, z), s).astype(DType::Float32);
}

// Scales and zero points are checked separately: each list may hold one entry, shared by all
// slices, or one per slice of the first axis. Four scales with a single zero point are therefore
// accepted. The result is float32.
NdArray _int_dequantize_vector(const NdArray& values, const std::vector<double>& scales,
                               const std::vector<double>& zeros) {
    if (scales.empty() || zeros.empty())
        throw ValueError("Dequantization needs at least one scale and one zero point");
    if (values.ndim() == 0) {
        if (scales.size() != 1 || zeros.size() != 1)
            throw ValueError(fmt::format("Wrong number of per channel parameters {} for shape {}",
                                         scales.size(), shape_str(values.shape())));
        return dequantize(values, scales[0], zeros[0]);
    }
    const std::int64_t dim0 = values.dim(0);
    for (std::size_t count : {scales.size(), zeros.size()}) {
        if (count != 1 && static_cast<std::int64_t>(count) != dim0)
            throw ValueError(fmt::format("Wrong number of per channel parameters {} for shape {}",
                                         count, shape_str(values.shape())));
    }
    // With no slices there would be nothing to stack, so the empty shape is returned directly. The
    // count check above has already run and still applies to empty data.
    if (dim0 == 0) return NdArray(DType::Float32, values.shape());
    std::vector<NdArray> slices;
    slices.reserve(static_cast<std::size_t>(dim0));
    for (std::int64_t i = 0; i < dim0; ++i) {
        const double s = scales[scales.size() == 1 ? 0 : static_cast<std::size_t>(i)];
        const double z = zeros[zeros.size() == 1 ? 0 : static_cast<std::size_t>(i)];
        slices.push_back(dequantize(first_axis_slice(values, i), s, z));
    }
    return np::stack(slices, 0);
}

NdArray dequantize_values(const NdArray& values, const AIFormat& fmt) {
    if (!fmt.is_quantized_integer(AIBitSizes::any())) return values;
    // Float32 and float64 arrays are taken to hold real values already, even under an integer
    // format. This test precedes the DoReFa one, so such arrays do not raise for that quantizer.
    if (values.dtype() == DType::Float32 || values.dtype() == DType::Float64) return values;
    if (fmt.get_quantizer_type() == AIQuantizerType::DOREFA)
        throw NotImplementedError("Fallback on float of DoReFa weights is not supported");
    return _int_dequantize_vector(values, fmt.get_scale(std::vector<double>{}),
                                  zeros_as_doubles(fmt.get_zero(std::vector<AIZeroPoint>{})));
}

NdArray dequantize_param(const NdArray& values, const AIFormat& source_format) {
    if (values.dtype() == DType::Float32) return values;
    const std::vector<double> scales = source_format.get_scale(std::vector<double>{});
    const std::vector<double> zeros =
        zeros_as_doubles(source_format.get_zero(std::vector<AIZeroPoint>{}));
    const auto n = static_cast<std::int64_t>(scales.size());
    if (n == 0) throw ValueError(fmt::format("Format {} holds no scale to dequantize with", source_format.str()));
    if (static_cast<std::int64_t>(zeros.size()) != n)
        throw ValueError(fmt::format("Scale and zero point size must match: {} != {}", n, zeros.size()));
    // One scale per slice of the first axis: broadcast along an axis of another size (size 1
    // above all) the product would grow the parameter, (1, 4, 3, 3) becoming (4, 4, 3, 3).
    if (n > 1 && (values.ndim() == 0 || values.dim(0) != n))
        throw ValueError(fmt::format("{} per-channel scales for a parameter of shape {}: its first axis must have "
                                     "one element per scale",
                                     n, shape_str(values.shape())));
    // The parameters get shape (n, 1, 1, ...) with as many axes as the values, so each scale
    // covers one slice of the first axis: four scales for a (4, 3, 3, 3) parameter become (4, 1,
    // 1, 1).
    NdShape shape{n};
    for (int d = 1; d < values.ndim(); ++d) shape.push_back(1);
    const NdArray z = NdArray::from_values(zeros, shape, DType::Float64);
    const NdArray s = NdArray::from_values(scales, shape, DType::Float64);
    return np::multiply(np::subtract(values.astype(DType::Float32), z), s).astype(DType::Float32);
}

// Each byte yields two signed values, low half first. Byte 0x8F has low half 15, read as -1, and
// high half 8, read as -8, so the output is -1, -8. The result always has an even length; a caller
// with an odd number of elements must drop the last one.
NdArray unpack_int4_to_int8(const NdArray& packed_array) {
    if (packed_array.ndim() > 1)
        throw ValueError(fmt::format("Packed 4-bit data must be one-dimensional, not of shape {}",
                                     shape_str(packed_array.shape())));
    std::vector<std::int8_t> out;
    out.reserve(static_cast<std::size_t>(packed_array.size()) * 2);
    for (std::int64_t i = 0; i < packed_array.size(); ++i) {
        // The cast to an unsigned byte makes signed and unsigned storage behave alike: -1 and 255
        // both split into two halves of 15.
        const auto b = static_cast<std::uint8_t>(packed_array.get_int(i));
        int low = b & 15;
        int high = (b >> 4) & 15;
        if (low >= 8) low -= 16;
        if (high >= 8) high -= 16;
        out.push_back(static_cast<std::int8_t>(low));
        out.push_back(static_cast<std::int8_t>(high));
    }
    return NdArray::from_values(out, {-1}, DType::Int8);
}

// --- value ranges ---

std::string bit_size(double vrange, bool is_signed) {
    // Picks the narrowest width whose power of two exceeds the magnitude. Unsigned 255 fits ai_u8
    // and 256 needs ai_u16. A signed magnitude is doubled to pay for the sign bit, so 100 is
    // tested as 200 and gives ai_i8, while 200 is tested as 400 and gives ai_i16.
    const char* prefix = is_signed ? "ai_i" : "ai_u";
    if (is_signed) vrange *= 2;
    int chosen = 0;
    for (int w : {64, 32, 16, 8}) {
        // Widths are tried from wide to narrow and a later match overwrites an earlier one, so the
        // order of the list matters.
        if (vrange < std::ldexp(1.0, w)) chosen = w;
    }
    if (chosen == 0) throw IndexError("list index out of range");
    return fmt::format("{}{}", prefix, chosen);
}

// Gives one C type and one overall range for a set of arrays. Float arrays holding only whole
// numbers still get an integer type: values from -3 to 100 give ai_i8. An empty set falls back to
// ai_float with -1..1, but an empty array within the set throws.
CValuesRange find_c_values_range(const std::vector<NdArray>& values) {
    if (values.empty()) return {"ai_float", -1.0, 1.0};
    double vmin = static_cast<double>(std::numeric_limits<float>::max());
    double vmax = -static_cast<double>(std::numeric_limits<float>::max());
    // One value that is not a whole number (or not finite) anywhere makes the set need floats.
    bool out_float = false;
    for (const auto& val : values) {
        const double lo = min_of(val);
        const double hi = max_of(val);
        if (lo < vmin) vmin = lo;
        if (hi > vmax) vmax = hi;
        if (!out_float && dtype_is_float(val.dtype())) {
            for (std::int64_t i = 0; i < val.size() && !out_float; ++i) {
                const double x = val.get(i);
                // Infinity equals its own truncation, so it needs the separate finiteness test to
                // avoid passing as a whole number.
                out_float = !std::isfinite(x) || x != std::trunc(x);
            }
        }
    }
    std::string c_type = "ai_float";
    if (!out_float) c_type = bit_size(std::max(vmax, -vmin), vmin < 0);
    return {c_type, vmin, vmax};
}

namespace {

// The reference points into the caller's JSON, as do the pointers unpack_pair makes from it, so
// they last only as long as that document. A value that is not an object is reported like a
// missing key.
const nlohmann::ordered_json& entry(const nlohmann::ordered_json& d, const char* key) {
    if (!d.is_object() || !d.contains(key)) throw KeyError(fmt::format("'{}'", key));
    return d.at(key);
}

// The two entries of a "params" pair.
std::pair<const nlohmann::ordered_json*, const nlohmann::ordered_json*> unpack_pair(
    const nlohmann::ordered_json& params) {
    if (!params.is_array()) throw TypeError("cannot unpack non-iterable params");
    if (params.size() > 2) throw ValueError("too many values to unpack (expected 2)");
    if (params.size() < 2)
        throw ValueError(fmt::format("not enough values to unpack (expected 2, got {})", params.size()));
    return {&params[0], &params[1]};
}

// Accepts a bare number or a list; from a list only the first entry is used, so per-channel
// parameters are represented by their first channel.
double first_number(const nlohmann::ordered_json& seq) {
    if (seq.is_array() && seq.empty()) throw IndexError("list index out of range");
    const nlohmann::ordered_json& first = seq.is_array() ? seq[0] : seq;
    if (!first.is_number()) throw TypeError("scale and zero point entries must be numbers");
    return first.get<double>();
}

// S32 is accepted for both signs and reports zero point 0 whatever the second entry says, though
// "params" must still be a pair. U8 is accepted only for unsigned use and S8 only for signed use.
AsymRange asym_range(const nlohmann::ordered_json& format_dict, bool is_signed) {
    const std::string type = entry(format_dict, "type").get<std::string>();
    AsymRange r;
    if (type == "S32") {
        auto [scales, zeros] = unpack_pair(entry(format_dict, "params"));
        (void)zeros;
        r.scale = first_number(*scales);
        r.zero_point = 0.0;
        r.vmin = -2147483648LL;
        r.vmax = 2147483647LL;
    } else if ((!is_signed && type == "U8") || (is_signed && type == "S8")) {
        auto [scales, zeros] = unpack_pair(entry(format_dict, "params"));
        r.scale = first_number(*scales);
        r.zero_point = first_number(*zeros);
        r.vmin = is_signed ? -128 : 0;
        r.vmax = is_signed ? 127 : 255;
    } else {
        throw ValueError(fmt::format("Datatype format {} not supported in {} asymmetric quantization",
                                     type, is_signed ? "signed" : "unsigned"));
    }
    return r;
}

}  // namespace

// The sign bit is not part of the two counts: 0 integer and 7 fractional bits give a scale of 128
// and the range -128..127. Either count may be negative as long as the sum is not, so -2 and 9
// give the same range with scale 512.
QRange q_format_to_range(const nlohmann::ordered_json& format_dict) {
    auto [ib, fb] = unpack_pair(entry(format_dict, "params"));
    const auto int_bits = ib->get<std::int64_t>();
    const auto frac_bits = fb->get<std::int64_t>();
    const std::int64_t total = int_bits + frac_bits;
    // A negative sum cannot be used as a shift, and 62 is the largest shift of a signed 64-bit one
    // that does not overflow.
    if (total < 0 || total > 62)
        throw ValueError(fmt::format("Fixed-point format Q{}.{} has no 64-bit integer range",
                                     int_bits, frac_bits));
    const std::int64_t vmax = std::int64_t{1} << total;
    return {std::ldexp(1.0, static_cast<int>(frac_bits)), -vmax, vmax - 1};
}

AsymRange format_to_range_ua(const nlohmann::ordered_json& format_dict) {
    return asym_range(format_dict, false);
}

AsymRange format_to_range_sa(const nlohmann::ordered_json& format_dict) {
    return asym_range(format_dict, true);
}

}  // namespace corvane::quantization
