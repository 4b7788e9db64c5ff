// The integer requantisation of the framework's 8-bit kernels (TFLite's QuantizeMultiplier,
// SaturatingRoundingDoublingHighMul, RoundingDivideByPOT and MultiplyByQuantizedMultiplier),
// for the compile-time tables and constants that must equal what the kernels compute.
#pragma once

#include <cmath>
#include <cstdint>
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
