/* Requantisation arithmetic (TFLite's reference formulas) and the library's own float functions. */
#include "ai_internal.h"

#include <math.h>

#define AI_I32_MIN (-2147483647 - 1)
#define AI_I32_MAX (2147483647)

double ai_round(double x) {
    /* Half away from zero, as std::round. */
    return round(x);
}

ai_float ai_roundf(ai_float x) {
    return roundf(x);
}

/* Read straight from the double's bits, in integers (on a core without a double-precision unit
 * frexp, round and the double multiply are some 2.5 KB of library code): the fraction of frexp
 * times 2^31 is the 53-bit significand over 2^22, rounded half away from zero; a negative
 * multiplier is the positive one's negation. Zero and subnormal doubles (far below 2^-31) give
 * 0, and so do infinities and NaNs, which have no multiplier. */
void ai_quantize_multiplier(double real_multiplier, ai_i32* quantized_multiplier, ai_i32* shift) {
    ai_u64 bits;
    int biased;
    ai_i64 q;
    memcpy(&bits, &real_multiplier, sizeof bits);
    biased = (int)((bits >> 52) & 0x7FFu);
    if (biased == 0 || biased == 0x7FF) {
        *quantized_multiplier = 0;
        *shift = 0;
        return;
    }
    q = (ai_i64)((((bits & 0xFFFFFFFFFFFFFull) | 0x10000000000000ull) + (1ull << 21)) >> 22);
    rt_quantize_multiplier_store((bits >> 63) != 0u ? -q : q, biased - 1022, quantized_multiplier, shift);
}

void ai_quantize_multiplier_greater_than_one(double real_multiplier, ai_i32* quantized_multiplier,
                                             ai_i32* left_shift) {
    ai_quantize_multiplier(real_multiplier, quantized_multiplier, left_shift);
    if (*left_shift < 0) {
        *quantized_multiplier = 0;
        *left_shift = 0;
    }
}

ai_i32 ai_saturating_rounding_doubling_high_mul(ai_i32 a, ai_i32 b) {
    ai_i64 ab;
    ai_i64 nudge;
    if (a == b && a == AI_I32_MIN) return AI_I32_MAX;
    ab = (ai_i64)a * (ai_i64)b;
    nudge = ab >= 0 ? ((ai_i64)1 << 30) : (1 - ((ai_i64)1 << 30));
    return (ai_i32)((ab + nudge) / ((ai_i64)1 << 31));
}

ai_i32 ai_rounding_divide_by_pot(ai_i32 x, ai_i32 exponent) {
    const ai_i32 mask = (ai_i32)((((ai_u32)1) << exponent) - 1u);
    const ai_i32 remainder = x & mask;
    const ai_i32 threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

#ifndef CORVANE_RT_SINGLE_ROUNDING
static ai_i32 shift_left_wrapping(ai_i32 x, ai_i32 left_shift) {
    return (ai_i32)(ai_u32)((ai_u32)x << left_shift);
}
#endif

ai_i32 ai_multiply_by_quantized_multiplier(ai_i32 x, ai_i32 quantized_multiplier, ai_i32 shift) {
#ifdef CORVANE_RT_SINGLE_ROUNDING
    const ai_i64 total_shift = 31 - shift;
    const ai_i64 round = (ai_i64)1 << (total_shift - 1);
    ai_i64 result = (ai_i64)x * (ai_i64)quantized_multiplier + round;
    result = result >> total_shift;
    return (ai_i32)result;
#else
    const ai_i32 left_shift = shift > 0 ? shift : 0;
    const ai_i32 right_shift = shift > 0 ? 0 : -shift;
    return ai_rounding_divide_by_pot(
        ai_saturating_rounding_doubling_high_mul(shift_left_wrapping(x, left_shift), quantized_multiplier),
        right_shift);
#endif
}

ai_i32 ai_multiply_by_quantized_multiplier_greater_than_one(ai_i32 x, ai_i32 quantized_multiplier,
                                                            ai_i32 left_shift) {
#ifdef CORVANE_RT_SINGLE_ROUNDING
    return ai_multiply_by_quantized_multiplier(x, quantized_multiplier, left_shift);
#else
    return ai_saturating_rounding_doubling_high_mul(shift_left_wrapping(x, left_shift), quantized_multiplier);
#endif
}

void ai_softmax_params(double beta, double input_scale, ai_i32* multiplier, ai_i32* left_shift,
                       ai_i32* diff_min) {
    const int input_bits = 5;
#ifdef CORVANE_RT_SINGLE_ROUNDING
    const double max_real = 1073741823.0;
#else
    const double max_real = 2147483647.0;
#endif
    double real = beta * input_scale * (double)((ai_i64)1 << (31 - input_bits));
    double radius;
    if (real > max_real) real = max_real;
    ai_quantize_multiplier_greater_than_one(real, multiplier, left_shift);
    radius = 1.0 * (double)((1 << input_bits) - 1) * (double)((ai_i64)1 << (31 - input_bits)) /
             (double)((ai_i64)1 << *left_shift);
    *diff_min = -(ai_i32)floor(radius);
}

/* ------------------------------------------------------------------ float functions */

typedef union {
    ai_float f;
    ai_u32 u;
} ai_float_bits;

static ai_float pow2i(int k) {
    ai_float_bits b;
    b.u = (ai_u32)(k + 127) << 23;
    return b.f;
}

ai_float ai_expf(ai_float x) {
    ai_float kf, r, p;
    int k;
    if (x != x) return x;
    if (x > 88.72283935546875f) return (ai_float)HUGE_VAL;
    if (x < -103.972084045410f) return 0.0f;
    /* x = k ln2 + r with |r| <= ln2 / 2; ln2 split so that k * hi is exact. */
    kf = ai_roundf(x * 1.44269504088896341f);
    k = (int)kf;
    r = x - kf * 0.693145751953125f;
    r = r - kf * 1.428606765330187045e-06f;
    p = 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    if (k > 127) return p * pow2i(127) * pow2i(k - 127);
    if (k < -126) return p * pow2i(-126) * pow2i(k + 126);
    return p * pow2i(k);
}

static ai_float ai_expm1f(ai_float y) {
    if (y > -0.35f && y < 0.35f) {
        ai_float p = 1.0f / 40320.0f;
        p = p * y + 1.0f / 5040.0f;
        p = p * y + 1.0f / 720.0f;
        p = p * y + 1.0f / 120.0f;
        p = p * y + 1.0f / 24.0f;
        p = p * y + 1.0f / 6.0f;
        p = p * y + 0.5f;
        p = p * y + 1.0f;
        return p * y;
    }
    return ai_expf(y) - 1.0f;
}

ai_float ai_tanhf(ai_float x) {
    ai_float ax = x < 0.0f ? -x : x;
    ai_float em1, t;
    if (x != x) return x;
    if (ax > 9.01091334f) return x < 0.0f ? -1.0f : 1.0f;
    if (ax < 0.0004f) return x;
    em1 = ai_expm1f(2.0f * ax);
    t = em1 / (em1 + 2.0f);
    return x < 0.0f ? -t : t;
}

ai_float ai_sigmoidf(ai_float x) {
    /* TFLite's cut-offs: above, the result rounds to one; below, 1 + e^-x is e^-x. */
    if (x > 16.619047164916992188f) return 1.0f;
    if (x < -9.0f) return ai_expf(x);
    return 1.0f / (1.0f + ai_expf(-x));
}
