// The integer requantisation of the framework's 8-bit kernels (TFLite's QuantizeMultiplier,
// SaturatingRoundingDoublingHighMul, RoundingDivideByPOT and MultiplyByQuantizedMultiplier),
// for the compile-time tables and constants that must equal what the kernels compute.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace corvane::fixed_point {

// A Q31 multiplier and a shift, rounded half away from zero; (0, 0) for 0 and for values too
// small to hold.
inline std::pair<std::int32_t, int> quantize_multiplier(double real) {
    if (real == 0.0) return {0, 0};
    int shift = 0;
    const double q = std::frexp(real, &shift);
    auto fixed = static_cast<std::int64_t>(std::round(q * static_cast<double>(1LL << 31)));
    if (fixed == (1LL << 31)) {
        fixed /= 2;
        ++shift;
    }
    if (shift < -31) return {0, 0};
    return {static_cast<std::int32_t>(fixed), shift};
}

// The run-time library's pair for three float scales (rt_quantize_multiplier_ratio, and the
// portable kernels' ai_quantize_multiplier of (double)a * (double)b / (double)c): the double
// quotient's significand rounded half up to 31 bits; (0, 0) for a zero, subnormal, infinite or
// NaN quotient and below 2^-32; a negative quotient's magnitude negated (no carry at -2^31). The
// shift is the double-rounding one (a single-rounding library caps it at 30 itself).
inline std::pair<std::int32_t, int> quantize_multiplier_ratio(float a, float b, float c) {
    const double real = static_cast<double>(a) * static_cast<double>(b) / static_cast<double>(c);
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof real);
    std::memcpy(&bits, &real, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FFu);
    if (biased == 0 || biased == 0x7FF) return {0, 0};
    std::int64_t q = static_cast<std::int64_t>((((bits & 0xFFFFFFFFFFFFFull) | 0x10000000000000ull) + (1ull << 21)) >> 22);
    if (bits >> 63) q = -q;
    int exponent = biased - 1022;
    if (q == (1LL << 31)) {
        q /= 2;
        ++exponent;
    }
    if (exponent < -31) return {0, 0};
    return {static_cast<std::int32_t>(q), exponent};
}

inline std::int32_t high_mul(std::int32_t a, std::int32_t b) {
    constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
    if (a == lo && b == lo) return std::numeric_limits<std::int32_t>::max();
    const std::int64_t ab = static_cast<std::int64_t>(a) * b;
    const std::int64_t nudge = ab >= 0 ? (1LL << 30) : (1 - (1LL << 30));
    return static_cast<std::int32_t>((ab + nudge) / (1LL << 31));
}

inline std::int32_t rounding_divide_by_pot(std::int32_t x, int exponent) {
    if (exponent == 0) return x;
    const std::int32_t mask = static_cast<std::int32_t>((1LL << exponent) - 1);
    const std::int32_t remainder = x & mask;
    const std::int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

inline std::int32_t multiply_by_quantized_multiplier(std::int32_t x, std::int32_t multiplier, int shift) {
    const int left = shift > 0 ? shift : 0;
    const int right = shift > 0 ? 0 : -shift;
    const std::int32_t shifted = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << left);
    return rounding_divide_by_pot(high_mul(shifted, multiplier), right);
}

}  // namespace corvane::fixed_point
