// The integer arithmetic of the framework's reference kernels, written out for the exact
// reference engine: the 32-bit doubling high multiply, the rounding power-of-two division, the
// multiplier encoding of a real scale, and the Q-format helpers that its softmax uses.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::tflite_exact::arith {

inline constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Two's-complement wrap of a 64-bit value to 32 bits (the framework's int32 arithmetic wraps).
inline std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// round(a * b / 2^31), halves away from zero, saturating the one overflowing case.
inline std::int32_t high_mul(std::int32_t a, std::int32_t b) {
    if (a == kI32Min && b == kI32Min) return kI32Max;
    const std::int64_t ab = std::int64_t(a) * std::int64_t(b);
    const std::int64_t nudge = ab >= 0 ? (std::int64_t(1) << 30) : (1 - (std::int64_t(1) << 30));
    return static_cast<std::int32_t>((ab + nudge) / (std::int64_t(1) << 31));
}

// x / 2^e rounded to nearest, halves away from zero (e in [0, 31]).
inline std::int32_t div_pot(std::int32_t x, int e) {
    if (e <= 0) return x;
    const std::int32_t mask = std::int32_t((std::int64_t(1) << e) - 1);
    const std::int32_t rem = x & mask;
    const std::int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> e) + (rem > threshold ? 1 : 0);
}

// x * multiplier * 2^shift as the framework's 32-bit requantisation: an exact left shift,
// the doubling high multiply, then a rounding right shift (two roundings).
inline std::int32_t scale32(std::int32_t x, std::int32_t multiplier, int shift) {
    const int left = shift > 0 ? shift : 0;
    const int right = shift > 0 ? 0 : -shift;
    return div_pot(high_mul(wrap32(std::int64_t(x) * (std::int64_t(1) << left)), multiplier), right);
}

// The 64-bit accumulator form (16x8 kernels): the multiplier is first rounded to 16 bits, then
// one rounding shift.
inline std::int32_t scale64(std::int64_t x, std::int32_t multiplier, int shift) {
    const std::int64_t reduced = multiplier < 0x7FFF0000 ? ((std::int64_t(multiplier) + (1 << 15)) >> 16) : 0x7FFF;
    const int total = 15 - shift;
    const std::int64_t round = std::int64_t(1) << (total - 1);
    const std::int64_t r = (x * reduced + round) >> total;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, kI32Min, kI32Max));
}

// A real multiplier as a Q31 significand in [2^30, 2^31) and a power-of-two exponent; the
// significand rounds halves away from zero.
inline void encode(double real, std::int32_t& multiplier, int& shift) {
    if (real == 0.0) {
        multiplier = 0;
        shift = 0;
        return;
    }
    const double q = std::frexp(real, &shift);
    std::int64_t fixed = static_cast<std::int64_t>(std::round(q * double(std::int64_t(1) << 31)));
    if (fixed == (std::int64_t(1) << 31)) {
        fixed /= 2;
        ++shift;
    }
    if (shift < -31) {
        shift = 0;
        fixed = 0;
    }
    multiplier = static_cast<std::int32_t>(fixed);
}

// ---- Q-format numbers with I integer bits in an int32 (raw values) ----

inline std::int32_t q_one(int integer_bits) {
    return integer_bits == 0 ? kI32Max : std::int32_t(std::int64_t(1) << (31 - integer_bits));
}
inline std::int32_t q_add(std::int32_t a, std::int32_t b) { return wrap32(std::int64_t(a) + b); }
inline std::int32_t q_sub(std::int32_t a, std::int32_t b) { return wrap32(std::int64_t(a) - b); }

// x * 2^e with saturation for e > 0, rounding for e < 0.
inline std::int32_t mul_pot_sat(std::int32_t x, int e) {
    if (e == 0) return x;
    if (e < 0) return div_pot(x, -e);
    const std::int32_t threshold = std::int32_t((std::int64_t(1) << (31 - e)) - 1);
    if (x > threshold) return kI32Max;
    if (x < -threshold) return kI32Min;
    return wrap32(std::int64_t(x) * (std::int64_t(1) << e));
}

// A raw value of `from` integer bits read with `to` integer bits.
inline std::int32_t q_rescale(std::int32_t x, int from, int to) { return mul_pot_sat(x, from - to); }

// exp(a) for a in [-1/4, 0), Q0 in and out.
inline std::int32_t exp_quarter(std::int32_t a) {
    const std::int32_t constant_term = 1895147668;   // exp(-1/8)
    const std::int32_t one_third = 715827883;        // 1/3
    const std::int32_t x = q_add(a, std::int32_t(1) << 28);
    const std::int32_t x2 = high_mul(x, x);
    const std::int32_t x3 = high_mul(x2, x);
    const std::int32_t x4 = high_mul(x2, x2);
    const std::int32_t x4_4 = mul_pot_sat(x4, -2);
    const std::int32_t poly = mul_pot_sat(q_add(high_mul(q_add(x4_4, x3), one_third), x2), -1);
    return q_add(constant_term, high_mul(constant_term, q_add(x, poly)));
}

// exp(a) for a <= 0 held with `integer_bits` integer bits; Q0 result.
inline std::int32_t exp_negative(std::int32_t a, int integer_bits) {
    const int frac = 31 - integer_bits;
    const std::int32_t quarter = std::int32_t(1) << (frac - 2);
    const std::int32_t mask = quarter - 1;
    const std::int32_t mod_minus_quarter = q_sub(a & mask, quarter);
    std::int32_t result = exp_quarter(q_rescale(mod_minus_quarter, integer_bits, 0));
    const std::int32_t remainder = q_sub(mod_minus_quarter, a);
    struct Step {
        int exponent;
        std::int32_t multiplier;  // exp(-2^exponent) in Q0
    };
    static constexpr Step steps[] = {{-2, 1672461947}, {-1, 1302514674}, {0, 790015084}, {1, 290630308},
                                     {2, 39332535},    {3, 720401},      {4, 242}};
    for (const Step& s : steps) {
        if (integer_bits <= s.exponent) continue;
        const int bit = frac + s.exponent;
        if (remainder & std::int32_t(std::uint32_t(1) << bit)) result = high_mul(result, s.multiplier);
    }
    if (integer_bits > 5) {
        const std::int32_t clamp = -(std::int32_t(1) << (36 - integer_bits));
        if (a < clamp) result = 0;
    }
    if (a == 0) result = q_one(0);
    return result;
}

// 1 / (1 + x) for x in [0, 1), Q0 in and out (Newton-Raphson, three steps).
inline std::int32_t reciprocal_one_plus(std::int32_t a) {
    const std::int64_t sum = std::int64_t(a) + q_one(0);
    const std::int32_t half_denominator = static_cast<std::int32_t>((sum + (sum >= 0 ? 1 : -1)) / 2);
    const std::int32_t c48_17 = 1515870810;    // 48/17 in Q2
    const std::int32_t cm32_17 = -1010580540;  // -32/17 in Q2
    std::int32_t x = q_add(c48_17, high_mul(half_denominator, cm32_17));
    for (int i = 0; i < 3; ++i) {
        const std::int32_t hx = high_mul(half_denominator, x);      // Q2
        const std::int32_t one_minus = q_sub(q_one(2), hx);         // Q2
        x = q_add(x, q_rescale(high_mul(x, one_minus), 4, 2));      // Q4 -> Q2
    }
    // x / 2: the same raw value read with one integer bit.
    return q_rescale(x, 1, 0);
}

// (1 - x) / (1 + x) for x in [0, 1), Q0 in and out (the same Newton-Raphson steps).
inline std::int32_t one_minus_over_one_plus(std::int32_t a) {
    const std::int64_t sum = std::int64_t(a) + q_one(0);
    const std::int32_t half_denominator = static_cast<std::int32_t>((sum + (sum >= 0 ? 1 : -1)) / 2);
    std::int32_t x = q_add(1515870810, high_mul(half_denominator, -1010580540));
    for (int i = 0; i < 3; ++i) {
        const std::int32_t one_minus = q_sub(q_one(2), high_mul(half_denominator, x));
        x = q_add(x, q_rescale(high_mul(x, one_minus), 4, 2));
    }
    return q_rescale(q_sub(x, q_one(2)), 2, 0);
}

// logistic(a) for a Q(integer_bits) a; Q0 result.
inline std::int32_t logistic(std::int32_t a, int integer_bits) {
    if (a == 0) return std::int32_t(1) << 30;
    const std::int32_t magnitude = a > 0 ? a : wrap32(-std::int64_t(a));
    const std::int32_t positive = reciprocal_one_plus(exp_negative(wrap32(-std::int64_t(magnitude)), integer_bits));
    return a > 0 ? positive : q_sub(q_one(0), positive);
}

// tanh(a) for a Q(integer_bits) a; Q0 result.
inline std::int32_t tanh(std::int32_t a, int integer_bits) {
    if (a == 0) return 0;
    const std::int32_t magnitude = a < 0 ? wrap32(-std::int64_t(a)) : a;
    // exp(-2|a|): the same raw value read with one more integer bit.
    const std::int32_t t = one_minus_over_one_plus(exp_negative(wrap32(-std::int64_t(magnitude)), integer_bits + 1));
    return a < 0 ? wrap32(-std::int64_t(t)) : t;
}

// 1 / x for a positive Q(integer_bits) x, as a Q0 value and the count of bits above one.
inline std::int32_t reciprocal(std::int32_t x, int integer_bits, int& bits_over_unit) {
    const int headroom_plus_one = std::countl_zero(static_cast<std::uint32_t>(x));
    bits_over_unit = integer_bits - headroom_plus_one;
    const std::int32_t shifted_minus_one =
        static_cast<std::int32_t>((static_cast<std::uint32_t>(x) << headroom_plus_one) - (std::uint32_t(1) << 31));
    return reciprocal_one_plus(shifted_minus_one);
}

}  // namespace corvane::tflite_exact::arith
