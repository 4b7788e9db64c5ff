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

/* The tanh's own e^y - 1: a Taylor series near 0, e^y - 1 beyond. */
static ai_float tanh_expm1f(ai_float y) {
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
    em1 = tanh_expm1f(2.0f * ax);
    t = em1 / (em1 + 2.0f);
    return x < 0.0f ? -t : t;
}

ai_float ai_sigmoidf(ai_float x) {
    /* TFLite's cut-offs: above, the result rounds to one; below, 1 + e^-x is e^-x. */
    if (x > 16.619047164916992188f) return 1.0f;
    if (x < -9.0f) return ai_expf(x);
    return 1.0f / (1.0f + ai_expf(-x));
}

/* ------------------------------------------------------------------ log, log1p, expm1, erf, pow, sin, cos
 * In float and integer arithmetic only (no C library call whose last bits differ between the
 * host's and a board's library), each within about one ulp of the exact value over the whole
 * float range, the special values as C99 gives them. */

/* The one NaN of an invalid argument: the same bits on every target (an invalid operation's own
 * NaN is negative on x86 and positive on Arm). */
static ai_float nan_f(void) {
    ai_float_bits b;
    b.u = 0x7FC00000u;
    return b.f;
}

static const ai_float ln2_hi = 0.693145751953125f;
static const ai_float ln2_lo = 1.428606765330187045e-06f;

/* log(1 + f) for 1 + f in [sqrt(2)/2, sqrt(2)), plus k ln 2 and a small correction c:
 * log(1 + f) = 2 atanh(s) with s = f / (2 + f), written as f - f^2/2 + s (f^2/2 + R(s^2)) so that
 * the large terms are exact and the rounding falls on the small ones. */
static ai_float log_reduced(ai_float f, int k, ai_float c) {
    const ai_float s = f / (2.0f + f);
    const ai_float z = s * s;
    const ai_float hfsq = 0.5f * f * f;
    const ai_float dk = (ai_float)k;
    ai_float r = 0.233313679695129395f;
    r = r * z + 0.285507798194885254f;
    r = r * z + 0.400001227855682373f;
    r = r * z + 0.666666686534881592f;
    r = r * z;
    return dk * ln2_hi + (f - (hfsq - (s * (hfsq + r) + (dk * ln2_lo + c))));
}

/* Splits a positive normal float into 2^k m with m in [sqrt(2)/2, sqrt(2)); returns m - 1 (exact). */
static ai_float split_sqrt2(ai_u32 u, int* k) {
    ai_float_bits m;
    ai_u32 frac = u & 0x7FFFFFu;
    *k += (int)(u >> 23) - 127;
    if (frac >= 0x3504F3u) { /* mantissa of sqrt(2) */
        m.u = frac | 0x3F000000u;
        *k += 1;
    } else {
        m.u = frac | 0x3F800000u;
    }
    return m.f - 1.0f;
}

ai_float ai_logf(ai_float x) {
    ai_float_bits b;
    int k = 0;
    ai_float f;
    if (x != x) return x;
    if (!(x > 0.0f)) return x == 0.0f ? -(ai_float)HUGE_VAL : nan_f();
    if (x > 3.40282346638528859812e+38f) return x;
    b.f = x;
    if (b.u < 0x00800000u) { /* subnormal: scale into the normal range */
        b.f = x * 33554432.0f;
        k = -25;
    }
    f = split_sqrt2(b.u, &k);
    return log_reduced(f, k, 0.0f);
}

/* log1p(x) + d for a small correction d (the log of an argument known as a pair x + e,
 * d = e / (1 + x)); d = 0 is log1p itself. */
static ai_float log1p_plus(ai_float x, ai_float d) {
    ai_float_bits b;
    ai_float u, f, c;
    int k = 0;
    if (x != x) return x;
    if (!(x > -1.0f)) return x == -1.0f ? -(ai_float)HUGE_VAL : nan_f();
    if (x > 3.40282346638528859812e+38f) return x;
    if (x > -0.29289321881f && x < 0.41421356237f) { /* 1 + x already in the reduced range */
        if (d == 0.0f && x > -5.9604644775390625e-08f && x < 5.9604644775390625e-08f) return x;
        return log_reduced(x, 0, d);
    }
    u = 1.0f + x;
    b.f = u;
    f = split_sqrt2(b.u, &k);
    /* 1 + x = u + (error of the sum); log(u + e) = log(u) + e / u. Exact below 2^24. */
    if (k >= 25) c = 0.0f;
    else c = (x >= 1.0f ? 1.0f - (u - x) : x - (u - 1.0f)) / u;
    return log_reduced(f, k, c + d);
}

ai_float ai_log1pf(ai_float x) { return log1p_plus(x, 0.0f); }

ai_float ai_expm1f(ai_float x) {
    ai_float r, hi, lo, c, e, q, sm;
    int k;
    if (x != x) return x;
    if (x > 88.72283935546875f) return (ai_float)HUGE_VAL;
    if (x < -17.3286781311f) return -1.0f;
    if (x > -2.98023223876953125e-08f && x < 2.98023223876953125e-08f) return x;
    if (x > -0.34657359028f && x < 0.34657359028f) {
        k = 0;
        r = x;
        c = 0.0f;
    } else {
        const ai_float kf = ai_roundf(x * 1.44269504088896341f);
        k = (int)kf;
        hi = x - kf * ln2_hi;
        lo = kf * ln2_lo;
        r = hi - lo;
        c = (hi - r) - lo;
    }
    /* expm1(r) = r + r^2/2 + r^3 Q(r) on |r| <= ln2 / 2. */
    q = 2.48595806624507532e-05f;
    q = q * r + 1.98909838218241930e-04f;
    q = q * r + 1.38888543006032705e-03f;
    q = q * r + 8.33331048488616943e-03f;
    q = q * r + 4.16666679084300995e-02f;
    q = q * r + 1.66666671633720398e-01f;
    sm = 0.5f * r * r + r * r * r * q;
    if (k == 0) return r + sm;
    sm = sm + (c + c * (r + sm));
    if (k < 24) {
        /* 2^k (1 + e) - 1 = 2^k ((1 - 2^-k) + e), 1 - 2^-k exact; its sum with r is split into
         * the rounded value and its exact error so that only the last addition rounds. */
        const ai_float t = 1.0f - pow2i(-k);
        const ai_float th = t + r;
        const ai_float tl = r - (th - t);
        return (th + (tl + sm)) * pow2i(k);
    }
    e = r + sm;
    if (k < 127) return ((e - pow2i(-k)) + 1.0f) * pow2i(k);
    return (e + 1.0f) * pow2i(127) * pow2i(k - 127);
}

ai_float ai_erff(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float p, t;
    if (x != x) return x;
    if (ax < 0.875f) {
        /* x + x P(x^2): the leading x exact. */
        const ai_float z = x * x;
        p = 8.69466748554259539e-05f;
        p = p * z - 8.21555964648723602e-04f;
        p = p * z + 5.20713441073894501e-03f;
        p = p * z - 2.68617402762174606e-02f;
        p = p * z + 1.12837359309196472e-01f;
        p = p * z - 3.76126348972320557e-01f;
        p = p * z + 1.28379166126251221e-01f;
        return x + x * p;
    }
    if (ax >= 3.92f) return x < 0.0f ? -1.0f : 1.0f;
    /* 1 - erfc(|x|), erfc a polynomial about the middle of each piece. */
    if (ax < 1.5f) {
        t = ax - 1.1875f;
        p = 5.79930841922760010e-03f;
        p = p * t - 6.63420464843511581e-03f;
        p = p * t - 1.90560091286897659e-02f;
        p = p * t + 5.47964312136173248e-02f;
        p = p * t - 9.79633629322052002e-03f;
        p = p * t - 1.67130976915359497e-01f;
        p = p * t + 3.27088743448257446e-01f;
        p = p * t - 2.75443166494369507e-01f;
        p = p * t + 9.30782780051231384e-02f;
    } else if (ax < 2.25f) {
        t = ax - 1.875f;
        p = -1.29629077855497599e-03f;
        p = p * t + 4.80901543051004410e-03f;
        p = p * t - 4.12158016115427017e-03f;
        p = p * t - 1.14498296752572060e-02f;
        p = p * t + 4.22607026994228363e-02f;
        p = p * t - 6.74415975809097290e-02f;
        p = p * t + 6.28984123468399048e-02f;
        p = p * t - 3.35458219051361084e-02f;
        p = p * t + 8.00994224846363068e-03f;
    } else if (ax < 3.0f) {
        t = ax - 2.625f;
        p = -6.31933507975190878e-04f;
        p = p * t + 2.23304168321192265e-03f;
        p = p * t - 4.22306358814239502e-03f;
        p = p * t + 5.41562354192137718e-03f;
        p = p * t - 4.89022349938750267e-03f;
        p = p * t + 3.01313307136297226e-03f;
        p = p * t - 1.14787730854004622e-03f;
        p = p * t + 2.05375908990390599e-04f;
    } else {
        t = ax - 3.46f;
        p = -7.82874776632525027e-05f;
        p = p * t + 1.13216992758680135e-04f;
        p = p * t - 1.01554287539329380e-04f;
        p = p * t + 8.37962579680606723e-05f;
        p = p * t - 5.46257833775598556e-05f;
        p = p * t + 2.47790812863968313e-05f;
        p = p * t - 7.13150484443758614e-06f;
        p = p * t + 9.91538740890973713e-07f;
    }
    p = 1.0f - p;
    return x < 0.0f ? -p : p;
}

/* ---- pow: 2^(y log2 x) with log2 x and the product carried as pairs of floats (a float's own
 * precision there would cost up to 2^-24 * 150 of the result's exponent). Coefficients fitted for
 * this library (least squares on Chebyshev nodes, rounded to float); tables from exact values. */

/* log2(1 + i/32), i = 0..32: high and low parts. */
static const ai_float pow_log2_tab[33][2] = {
    {0.000000000e+00f, 0.000000000e+00f},
    {4.439412057e-02f, -1.215544110e-09f},
    {8.746284246e-02f, -1.214107592e-09f},
    {1.292830110e-01f, 5.985341112e-09f},
    {1.699250042e-01f, -2.801538335e-09f},
    {2.094533592e-01f, 6.382695705e-09f},
    {2.479275167e-01f, -3.255251846e-09f},
    {2.854022086e-01f, 1.029558305e-08f},
    {3.219280839e-01f, 1.099072566e-08f},
    {3.575519919e-01f, 1.267853911e-08f},
    {3.923174143e-01f, 8.495008252e-09f},
    {4.262647629e-01f, -8.176320065e-09f},
    {4.594316185e-01f, 1.852251130e-10f},
    {4.918530881e-01f, 8.189187106e-09f},
    {5.235619545e-01f, 1.558721818e-09f},
    {5.545888543e-01f, -2.635259344e-09f},
    {5.849624872e-01f, 1.350039192e-08f},
    {6.147098541e-01f, -1.001076821e-08f},
    {6.438561678e-01f, 2.198145133e-08f},
    {6.724253297e-01f, 1.228628399e-08f},
    {7.004396915e-01f, 2.659751352e-08f},
    {7.279204726e-01f, -1.805871896e-08f},
    {7.548875213e-01f, -1.910346903e-08f},
    {7.813597322e-01f, -1.862637156e-08f},
    {8.073549271e-01f, -5.005384107e-09f},
    {8.328900337e-01f, -1.955718254e-08f},
    {8.579809666e-01f, 2.855957959e-08f},
    {8.826430440e-01f, 5.366937561e-09f},
    {9.068905711e-01f, 2.449111669e-08f},
    {9.307373166e-01f, 2.095445772e-08f},
    {9.541963339e-01f, -2.349831796e-08f},
    {9.772799015e-01f, 2.199539928e-08f},
    {1.000000000e+00f, 0.000000000e+00f}
};
/* 2^(j/32), j = 0..31: high and low parts. */
static const ai_float pow_exp2_tab[32][2] = {
    {1.000000000e+00f, 0.000000000e+00f},
    {1.021897197e+00f, -4.811559862e-08f},
    {1.044273734e+00f, 4.833470157e-08f},
    {1.067140460e+00f, -5.933751979e-08f},
    {1.090507746e+00f, -1.307753994e-08f},
    {1.114386797e+00f, -5.435540018e-08f},
    {1.138788581e+00f, 5.386222313e-08f},
    {1.163724899e+00f, -4.051441493e-08f},
    {1.189207077e+00f, 3.797635273e-08f},
    {1.215247393e+00f, -3.267394888e-08f},
    {1.241857767e+00f, 4.496838102e-08f},
    {1.269050956e+00f, 1.419333318e-09f},
    {1.296839595e+00f, -4.018999533e-08f},
    {1.325236678e+00f, -3.496373324e-08f},
    {1.354255557e+00f, -1.012334927e-08f},
    {1.383909941e+00f, -5.875577358e-08f},
    {1.414213538e+00f, 2.420323497e-08f},
    {1.445180774e+00f, 3.324199938e-08f},
    {1.476826191e+00f, -4.500898854e-08f},
    {1.509164453e+00f, -2.495937323e-08f},
    {1.542210817e+00f, 8.070904833e-09f},
    {1.575980902e+00f, -5.661025426e-08f},
    {1.610490322e+00f, 9.836217174e-09f},
    {1.645755529e+00f, -5.124972091e-08f},
    {1.681792855e+00f, -2.475532668e-08f},
    {1.718619347e+00f, -4.849617596e-08f},
    {1.756252170e+00f, -9.235770371e-09f},
    {1.794709086e+00f, -1.141504491e-08f},
    {1.834008098e+00f, -1.123927795e-08f},
    {1.874167681e+00f, -4.663005626e-08f},
    {1.915206552e+00f, 9.845328108e-09f},
    {1.957144141e+00f, -1.702180441e-08f}
};

/* a + b = *hi + *lo exactly. */
static void two_sum(ai_float a, ai_float b, ai_float* hi, ai_float* lo) {
    const ai_float s = a + b;
    const ai_float bb = s - a;
    *lo = (a - (s - bb)) + (b - bb);
    *hi = s;
}

/* a * b = *hi + *lo exactly (Dekker's product; |a|, |b| well below 2^100). */
static void two_prod(ai_float a, ai_float b, ai_float* hi, ai_float* lo) {
    const ai_float ta = 4097.0f * a;
    const ai_float tb = 4097.0f * b;
    const ai_float ah = ta - (ta - a);
    const ai_float al = a - ah;
    const ai_float bh = tb - (tb - b);
    const ai_float bl = b - bh;
    const ai_float p = a * b;
    *lo = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
    *hi = p;
}

/* log2(x) = *hi + *lo for a positive finite x: x = 2^k m, m in [1, 2), c = 1 + i/32 the nearest
 * table point, log2(m / c) = (2 / ln 2) atanh(s) with s = (m - c) / (m + c), |s| <= 1/128. */
static void log2_ff(ai_float x, ai_float* hi, ai_float* lo) {
    const ai_float k_hi = 2.885390043e+00f, k_lo = 3.851926067e-08f; /* 2 / ln 2 */
    ai_float_bits b;
    ai_u32 frac;
    int k = 0, i;
    ai_float m, c, num, d_hi, d_lo, s_hi, s_lo, p, pe, z, a, ae, rest, t, te, h, he, l;
    b.f = x;
    if (b.u < 0x00800000u) {
        b.f = x * 33554432.0f;
        k = -25;
    }
    k += (int)(b.u >> 23) - 127;
    frac = b.u & 0x7FFFFFu;
    i = (int)((frac + 0x20000u) >> 18);
    b.u = frac | 0x3F800000u;
    m = b.f;
    c = 1.0f + (ai_float)i * 0.03125f;
    num = m - c;
    two_sum(m, c, &d_hi, &d_lo);
    s_hi = num / d_hi;
    two_prod(s_hi, d_hi, &p, &pe);
    s_lo = (((num - p) - pe) - s_hi * d_lo) / d_hi;
    z = s_hi * s_hi;
    two_prod(s_hi, k_hi, &a, &ae);
    rest = ae + (s_lo * k_hi + s_hi * k_lo) + s_hi * z * (9.617967010e-01f + z * 5.770780444e-01f);
    two_sum((ai_float)k, pow_log2_tab[i][0], &t, &te);
    two_sum(t, a, &h, &he);
    l = he + (te + (pow_log2_tab[i][1] + rest));
    *hi = h + l;
    *lo = l - (*hi - h);
}

/* 2^(p_hi + p_lo) for |p_hi| <= 152: 2^e 2^(j/32) 2^r with |r| <= 1/64. */
static ai_float exp2_ff(ai_float p_hi, ai_float p_lo) {
    const ai_float nf = ai_roundf(p_hi * 32.0f);
    const int n = (int)nf;
    const int j = (int)((ai_u32)n & 31u);
    const int e = (n - j) / 32;
    const ai_float r = (p_hi - nf * 0.03125f) + p_lo;
    ai_float q, v;
    q = 9.618128650e-03f;
    q = q * r + 5.550410971e-02f;
    q = q * r + 2.402265072e-01f;
    q = q * r + 6.931471825e-01f;
    v = pow_exp2_tab[j][0] + (pow_exp2_tab[j][0] * (r * q) + pow_exp2_tab[j][1]);
    if (e > 127) return v * pow2i(127) * pow2i(e - 127);
    if (e < -126) return v * pow2i(e + 64) * pow2i(-64);
    return v * pow2i(e);
}

/* 0 for y not an integer, 1 for an odd one, 2 for an even one (y finite). */
static int pow_integer_kind(ai_float y) {
    ai_float_bits b;
    int ex;
    b.f = y;
    ex = (int)((b.u >> 23) & 0xFFu) - 127;
    if (ex >= 24) return 2;
    if (ex < 0) return (b.u & 0x7FFFFFFFu) == 0u ? 2 : 0; /* 0 is even */
    if ((b.u & (0x7FFFFFu >> ex)) != 0u) return 0;
    if (ex == 0) return 1; /* y = +-1 */
    return ((b.u >> (23 - ex)) & 1u) != 0u ? 1 : 2;
}

ai_float ai_powf(ai_float x, ai_float y) {
    const ai_float inf = (ai_float)HUGE_VAL;
    ai_float ax, ay, l_hi, l_lo, p_hi, p_lo, r;
    int kind, negate;
    if (y == 0.0f || x == 1.0f) return 1.0f;
    if (x != x || y != y) return x + y;
    /* Exact forms of the common exponents. */
    if (y == 1.0f) return x;
    if (y == 2.0f) return x * x;
    if (y == -1.0f) return 1.0f / x;
    ax = x < 0.0f ? -x : x;
    ay = y < 0.0f ? -y : y;
    if (ay > 3.40282346638528859812e+38f) { /* y infinite */
        if (ax == 1.0f) return 1.0f;
        return (ax < 1.0f) == (y < 0.0f) ? inf : 0.0f;
    }
    if (y == 0.5f && x > 0.0f && ax <= 3.40282346638528859812e+38f) return sqrtf(x);
    kind = pow_integer_kind(y);
    {
        ai_float_bits bx;
        bx.f = x;
        negate = (bx.u >> 31) != 0u && kind == 1; /* -0 too */
    }
    if (x == 0.0f || ax > 3.40282346638528859812e+38f) {
        /* 0 and infinity: 0^y is 0 for y > 0, 1 / 0^-y otherwise; inf^y the reverse. */
        r = (x == 0.0f) == (y > 0.0f) ? 0.0f : inf;
        return negate ? -r : r;
    }
    if (x < 0.0f && kind == 0) return nan_f();
    if (ax == 1.0f) return negate ? -1.0f : 1.0f;
    if (ay >= 2147483648.0f) { /* |y log2 x| above 150 for every x other than 1 */
        r = (ax < 1.0f) == (y < 0.0f) ? inf : 0.0f;
        return r;
    }
    log2_ff(ax, &l_hi, &l_lo);
    two_prod(y, l_hi, &p_hi, &p_lo);
    p_lo = p_lo + y * l_lo;
    r = p_hi + p_lo;
    p_lo = p_lo - (r - p_hi);
    p_hi = r;
    if (p_hi > 129.0f) r = inf;
    else if (p_hi < -152.0f) r = 0.0f;
    else r = exp2_ff(p_hi, p_lo);
    return negate ? -r : r;
}

/* ---- sin and cos: the argument reduced by pi/2 in integers (2/pi to 256 bits, so that every
 * float, however large, keeps 60 bits of its remainder), then one polynomial each on [-pi/4, pi/4]. */

/* 2/pi in 32-bit words, a zero word in front. */
static const ai_u32 trig_two_over_pi[10] = {0u, 0xA2F9836Eu, 0x4E441529u, 0xFC2757D1u, 0xF534DDC0u, 0xDB629599u, 0x3C439041u, 0xFE5163ABu, 0xDEBBC561u, 0xB7246E3Au};

static int leading_zeros64(ai_u64 v) {
    int n = 0;
    while (!(v & 0x8000000000000000ull)) {
        v <<= 1;
        ++n;
    }
    return n;
}

/* |x| = q pi/2 + *r_hi + *r_lo with |r| <= pi/4 (about); q modulo 4 returned. |x| > pi/4, finite. */
static int trig_reduce(ai_float ax, ai_float* r_hi, ai_float* r_lo) {
    ai_float_bits b;
    ai_u32 m, c0, c1, c2, w0, w1, w2;
    ai_u64 p, frac, mag;
    int e, bitpos, wi, sh, q, lz;
    ai_float f_hi, f_lo, h, l;
    b.f = ax;
    m = (b.u & 0x7FFFFFu) | 0x800000u;
    e = (int)(b.u >> 23) - 150; /* ax = m 2^e */
    /* Bits of 2/pi from index e - 1 on (index 1 the first after the point): the earlier ones
     * give multiples of 4. The table's bit 0 is index -31. */
    bitpos = e - 1 + 31;
    wi = bitpos / 32;
    sh = bitpos % 32;
    if (sh == 0) {
        c2 = trig_two_over_pi[wi];
        c1 = trig_two_over_pi[wi + 1];
        c0 = trig_two_over_pi[wi + 2];
    } else {
        c2 = (trig_two_over_pi[wi] << sh) | (trig_two_over_pi[wi + 1] >> (32 - sh));
        c1 = (trig_two_over_pi[wi + 1] << sh) | (trig_two_over_pi[wi + 2] >> (32 - sh));
        c0 = (trig_two_over_pi[wi + 2] << sh) | (trig_two_over_pi[wi + 3] >> (32 - sh));
    }
    /* The low 96 bits of m * (c2 c1 c0): two bits of quadrant, then the fraction. */
    p = (ai_u64)m * c0;
    w0 = (ai_u32)p;
    p = (ai_u64)m * c1 + (p >> 32);
    w1 = (ai_u32)p;
    p = (ai_u64)m * c2 + (p >> 32);
    w2 = (ai_u32)p;
    q = (int)(w2 >> 30);
    frac = ((ai_u64)(w2 & 0x3FFFFFFFu) << 34) | ((ai_u64)w1 << 2) | (ai_u64)(w0 >> 30);
    if (frac & 0x8000000000000000ull) { /* nearer the next quadrant */
        q = (q + 1) & 3;
        mag = ~frac + 1u;
        f_hi = -1.0f;
    } else {
        mag = frac;
        f_hi = 1.0f;
    }
    if (mag == 0u) {
        *r_hi = 0.0f;
        *r_lo = 0.0f;
        return q;
    }
    lz = leading_zeros64(mag);
    mag <<= lz;
    /* mag 2^-64 as two floats of 24 bits each, times pi/2 as a pair. */
    l = f_hi * (ai_float)(ai_u32)((mag >> 16) & 0xFFFFFFu) * pow2i(-48 - lz);
    f_hi = f_hi * (ai_float)(ai_u32)(mag >> 40) * pow2i(-24 - lz);
    f_lo = l;
    two_prod(f_hi, 1.570796371e+00f, &h, &l);
    l = l + (f_hi * -4.371138829e-08f + f_lo * 1.570796371e+00f);
    *r_hi = h + l;
    *r_lo = l - (*r_hi - h);
    return q;
}

static ai_float trig_sin(ai_float r, ai_float rl) {
    const ai_float z = r * r;
    ai_float s = -2.48056544194241722e-08f;
    s = s * z + 2.75559909823641647e-06f;
    s = s * z - 1.98412672034464777e-04f;
    s = s * z + 8.33333376795053482e-03f;
    s = s * z - 1.66666671633720398e-01f;
    return r + (r * z * s + rl * (1.0f - 0.5f * z));
}

static ai_float trig_cos(ai_float r, ai_float rl) {
    const ai_float z = r * r;
    const ai_float hz = 0.5f * z;
    const ai_float w = 1.0f - hz;
    ai_float c = 2.07006123353892237e-09f;
    c = c * z - 2.75563706964021549e-07f;
    c = c * z + 2.48015858232975006e-05f;
    c = c * z - 1.38888892251998186e-03f;
    c = c * z + 4.16666679084300995e-02f;
    /* 1 - z/2 rounded, its error put back with the small terms. */
    return w + (((1.0f - w) - hz) + (z * z * c - r * rl));
}

static ai_float trig(ai_float x, int cosine) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float r, rl, v;
    int q;
    if (x != x) return x;
    if (ax > 3.40282346638528859812e+38f) return nan_f();
    if (ax < 2.44140625e-04f) return cosine ? 1.0f : x; /* 2^-12 */
    if (ax <= 0.785398163f) {
        q = 0;
        r = ax;
        rl = 0.0f;
    } else {
        q = trig_reduce(ax, &r, &rl);
    }
    q = (q + cosine) & 3; /* cos x = sin(x + pi/2) */
    v = (q & 1) ? trig_cos(r, rl) : trig_sin(r, rl);
    if (q & 2) v = -v;
    return (!cosine && x < 0.0f) ? -v : v;
}

ai_float ai_sinf(ai_float x) { return trig(x, 0); }
ai_float ai_cosf(ai_float x) { return trig(x, 1); }

/* ------------------------------------------------------------------ tan, atan, asin, acos, atan2,
 * sinh, cosh, asinh, acosh, atanh: built on the functions above, each within about one or two ulp,
 * the special values as C99 gives them. */

static const ai_float pio2_hi = 1.570796371e+00f, pio2_lo = -4.371138829e-08f;
static const ai_float pi_hi = 3.141592741e+00f, pi_lo = -8.742277657e-08f;

/* tan on the reduced argument r + rl (|r| <= pi/4): sin over cos (or -cos over sin in an odd
 * quadrant), each as an unrounded pair, the quotient corrected by its exact residual. */
static ai_float tan_reduced(ai_float r, ai_float rl, int odd) {
    const ai_float z = r * r;
    const ai_float hz = 0.5f * z;
    const ai_float w = 1.0f - hz;
    ai_float s, c, s_hi, s_lo, c_hi, c_lo, n_hi, n_lo, d_hi, d_lo, t, p, pe;
    s = -2.48056544194241722e-08f;
    s = s * z + 2.75559909823641647e-06f;
    s = s * z - 1.98412672034464777e-04f;
    s = s * z + 8.33333376795053482e-03f;
    s = s * z - 1.66666671633720398e-01f;
    s_hi = r;
    s_lo = r * z * s + rl * (1.0f - hz);
    c = 2.07006123353892237e-09f;
    c = c * z - 2.75563706964021549e-07f;
    c = c * z + 2.48015858232975006e-05f;
    c = c * z - 1.38888892251998186e-03f;
    c = c * z + 4.16666679084300995e-02f;
    c_hi = w;
    c_lo = ((1.0f - w) - hz) + (z * z * c - r * rl);
    if (odd) {
        n_hi = -c_hi, n_lo = -c_lo, d_hi = s_hi, d_lo = s_lo;
    } else {
        n_hi = s_hi, n_lo = s_lo, d_hi = c_hi, d_lo = c_lo;
    }
    /* Renormalise the divisor so that its high part carries the rounded value. */
    t = d_hi + d_lo;
    d_lo = d_lo - (t - d_hi);
    d_hi = t;
    t = (n_hi + n_lo) / d_hi;
    two_prod(t, d_hi, &p, &pe);
    return t + ((((n_hi - p) - pe) + n_lo) - t * d_lo) / d_hi;
}

ai_float ai_tanf(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float r, rl, v;
    int q;
    if (x != x) return x;
    if (ax > 3.40282346638528859812e+38f) return nan_f();
    if (ax < 2.44140625e-04f) return x; /* 2^-12: tan x = x (1 + x^2/3) rounds to x */
    if (ax <= 0.785398163f) {
        q = 0;
        r = ax;
        rl = 0.0f;
    } else {
        q = trig_reduce(ax, &r, &rl);
    }
    v = tan_reduced(r, rl, q & 1);
    return x < 0.0f ? -v : v;
}

/* atan(t) - t = t z P(z) with z = t^2, |t| <= 7/16. */
static ai_float atan_poly(ai_float t, ai_float z) {
    ai_float p = 4.819621518e-02f;
    p = p * z - 8.530836552e-02f;
    p = p * z + 1.105800942e-01f;
    p = p * z - 1.428338438e-01f;
    p = p * z + 1.999996156e-01f;
    p = p * z - 3.333333433e-01f;
    return t * z * p;
}

/* atan(|x|) = atan(c) + atan(t) with c one of 0, 1/2, 1, 3/2, inf and |t| <= 7/16. */
static const ai_float atan_tab[4][2] = {{4.636476040e-01f, 5.012158688e-09f},
                                        {7.853981853e-01f, -2.185569414e-08f},
                                        {9.827937484e-01f, -2.513142405e-08f},
                                        {1.570796371e+00f, -4.371138829e-08f}};

ai_float ai_atanf(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float t, v;
    int i;
    if (x != x) return x;
    if (ax >= 67108864.0f) return x < 0.0f ? -(pio2_hi + pio2_lo) : pio2_hi + pio2_lo; /* 2^26 */
    if (ax < 0.4375f) {
        if (ax < 2.44140625e-04f) return x;
        v = x + atan_poly(x, x * x);
        return v;
    }
    if (ax < 0.6875f) {
        i = 0;
        t = (2.0f * ax - 1.0f) / (2.0f + ax);
    } else if (ax < 1.1875f) {
        i = 1;
        t = (ax - 1.0f) / (ax + 1.0f);
    } else if (ax < 2.4375f) {
        i = 2;
        t = (ax - 1.5f) / (1.0f + 1.5f * ax);
    } else {
        i = 3;
        t = -1.0f / ax;
    }
    v = atan_tab[i][0] + ((atan_tab[i][1] + atan_poly(t, t * t)) + t);
    return x < 0.0f ? -v : v;
}

/* asin(s) - s = s z P(z), z = s^2 <= 1/4. */
static ai_float asin_poly(ai_float s, ai_float z) {
    ai_float p = 3.368483111e-02f;
    p = p * z + 1.715300046e-02f;
    p = p * z + 3.109983914e-02f;
    p = p * z + 4.459947348e-02f;
    p = p * z + 7.500094175e-02f;
    p = p * z + 1.666666567e-01f;
    return s * z * p;
}

/* asin(sqrt(z)) for z = (1 - |x|) / 2 in [0, 1/4], as a pair: sqrt's rounding error put back
 * (exact residual of s^2) and carried in *lo. */
static ai_float asin_of_sqrt(ai_float z, ai_float* lo) {
    const ai_float s = sqrtf(z);
    ai_float p, pe;
    two_prod(s, s, &p, &pe);
    *lo = (s > 0.0f ? ((z - p) - pe) / (2.0f * s) : 0.0f) + asin_poly(s, z);
    return s;
}

ai_float ai_asinf(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float s, lo, v;
    if (x != x) return x;
    if (ax > 1.0f) return nan_f();
    if (ax < 0.5f) {
        if (ax < 2.44140625e-04f) return x;
        return x + asin_poly(x, x * x);
    }
    /* asin |x| = pi/2 - 2 asin(sqrt((1 - |x|) / 2)); 1 - |x| and the halving are exact. */
    s = asin_of_sqrt(0.5f * (1.0f - ax), &lo);
    v = pio2_hi - (2.0f * s - (pio2_lo - 2.0f * lo));
    return x < 0.0f ? -v : v;
}

ai_float ai_acosf(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float s, lo;
    if (x != x) return x;
    if (ax > 1.0f) return nan_f();
    if (ax < 0.5f) return pio2_hi - (x - (pio2_lo - asin_poly(x, x * x)));
    if (x > 0.0f) { /* acos x = 2 asin(sqrt((1 - x) / 2)) */
        s = asin_of_sqrt(0.5f * (1.0f - x), &lo);
        return 2.0f * s + 2.0f * lo;
    }
    /* acos x = pi - 2 asin(sqrt((1 + x) / 2)) */
    s = asin_of_sqrt(0.5f * (1.0f + x), &lo);
    return pi_hi - (2.0f * s - (pi_lo - 2.0f * lo));
}

ai_float ai_atan2f(ai_float y, ai_float x) {
    ai_float_bits bx, by;
    ai_float ax, ay, v;
    int x_neg, y_neg;
    if (x != x || y != y) return x + y;
    bx.f = x;
    by.f = y;
    x_neg = (bx.u >> 31) != 0u;
    y_neg = (by.u >> 31) != 0u;
    ax = x_neg ? -x : x;
    ay = y_neg ? -y : y;
    if (y == 0.0f) {
        v = x_neg ? pi_hi + pi_lo : 0.0f; /* -0 counts as negative */
    } else if (x == 0.0f) {
        v = pio2_hi + pio2_lo;
    } else if (ax > 3.40282346638528859812e+38f) {
        if (ay > 3.40282346638528859812e+38f) v = x_neg ? 2.356194496e+00f : 7.853981853e-01f; /* 3pi/4, pi/4 */
        else v = x_neg ? pi_hi + pi_lo : 0.0f;
    } else if (ay > 3.40282346638528859812e+38f) {
        v = pio2_hi + pio2_lo;
    } else {
        /* atan(ay / ax), corrected by the quotient's rounding error where that can be had
         * exactly: atan(t + e) = atan t + e / (1 + t^2). */
        const ai_float t = ay / ax;
        ai_float a = ai_atanf(t), sx = ax, sy = ay;
        /* The residual is formed on both scaled by the same power of two, far from overflow
         * and from the subnormals, where the two-product is exact. */
        if (sx > 1.152921504606846976e+18f) { /* 2^60 */
            sx = sx * 5.42101086242752217e-20f; /* 2^-64 */
            sy = sy * 5.42101086242752217e-20f;
        } else if (sx < 8.67361737988403547e-19f) { /* 2^-60 */
            sx = sx * 1.8446744073709551616e+19f;
            sy = sy * 1.8446744073709551616e+19f;
        }
        if (t < 1.0e30f && t > 1.0e-30f && sx < 1.0e30f && sx > 1.0e-30f && sy < 1.0e30f && sy > 1.0e-30f) {
            ai_float p, pe;
            two_prod(t, sx, &p, &pe);
            a = a + (((sy - p) - pe) / sx) / (1.0f + t * t);
        }
        v = x_neg ? pi_hi - (a - pi_lo) : a;
    }
    return y_neg ? -v : v;
}

ai_float ai_sinhf(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float v, z, p, t;
    if (x != x) return x;
    if (ax < 1.0f) {
        if (ax < 2.44140625e-04f) return x;
        /* The Taylor series, exact to float below 1. */
        z = x * x;
        p = 1.0f / 39916800.0f;
        p = p * z + 1.0f / 362880.0f;
        p = p * z + 1.0f / 5040.0f;
        p = p * z + 1.0f / 120.0f;
        p = p * z + 1.0f / 6.0f;
        return x + x * z * p;
    }
    if (ax < 9.0f) {
        t = ai_expm1f(ax);
        v = 0.5f * (t + t / (t + 1.0f));
    } else if (ax < 89.5f) {
        /* e^|x| / 2 = e^(|x| - ln2_hi) e^-ln2_lo; |x| - ln2_hi is exact from 8 up. */
        t = ai_expm1f(ax - ln2_hi);
        v = t > 3.40282346638528859812e+38f ? t : t + (1.0f - t * ln2_lo);
    } else {
        v = (ai_float)HUGE_VAL;
    }
    return x < 0.0f ? -v : v;
}

ai_float ai_coshf(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float z, p, t;
    if (x != x) return x;
    if (ax < 1.0f) {
        if (ax < 2.44140625e-04f) return 1.0f;
        z = x * x;
        p = 1.0f / 479001600.0f;
        p = p * z + 1.0f / 3628800.0f;
        p = p * z + 1.0f / 40320.0f;
        p = p * z + 1.0f / 720.0f;
        p = p * z + 1.0f / 24.0f;
        p = p * z + 0.5f;
        return 1.0f + z * p;
    }
    if (ax < 9.0f) {
        t = ai_expm1f(ax) + 1.0f;
        return 0.5f * t + 0.5f / t;
    }
    if (ax < 89.5f) {
        t = ai_expm1f(ax - ln2_hi);
        return t > 3.40282346638528859812e+38f ? t : t + (1.0f - t * ln2_lo);
    }
    return (ai_float)HUGE_VAL;
}

/* asinh(x) - x = x z P(z), z = x^2 <= 1/4; atanh likewise. */
ai_float ai_asinhf(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float v, z, p;
    if (x != x) return x;
    if (ax > 3.40282346638528859812e+38f) return x;
    if (ax < 0.5f) {
        if (ax < 2.44140625e-04f) return x;
        z = x * x;
        p = -7.158908993e-03f;
        p = p * z + 1.532638259e-02f;
        p = p * z - 2.204987220e-02f;
        p = p * z + 3.035479039e-02f;
        p = p * z - 4.464174807e-02f;
        p = p * z + 7.499998063e-02f;
        p = p * z - 1.666666716e-01f;
        return x + x * z * p;
    }
    if (ax >= 268435456.0f) { /* 2^28: log(2 |x|) */
        v = ai_logf(ax) + 6.931471825e-01f;
    } else if (ax > 2.0f) {
        v = ai_logf(2.0f * ax + 1.0f / (sqrtf(ax * ax + 1.0f) + ax));
    } else {
        /* log1p(|x| + x^2 / (1 + sqrt(1 + x^2))), the sum kept as a pair. */
        ai_float u, ul;
        z = ax * ax;
        two_sum(ax, z / (1.0f + sqrtf(1.0f + z)), &u, &ul);
        v = log1p_plus(u, ul / (1.0f + u));
    }
    return x < 0.0f ? -v : v;
}

ai_float ai_acoshf(ai_float x) {
    ai_float t;
    if (x != x) return x;
    if (x < 1.0f) return nan_f();
    if (x > 3.40282346638528859812e+38f) return x;
    if (x >= 268435456.0f) return ai_logf(x) + 6.931471825e-01f;
    if (x > 2.0f) return ai_logf(2.0f * x - 1.0f / (x + sqrtf(x * x - 1.0f)));
    /* log1p(t + sqrt(2t + t^2)), t = x - 1 exact on [1, 2]; near 1 the result is about the
     * square root, so 2t + t^2, its root and the sum are each kept as pairs. */
    {
        ai_float tt, tte, w, we, sq, p, pe, sl, u, ul;
        t = x - 1.0f;
        two_prod(t, t, &tt, &tte);
        two_sum(2.0f * t, tt, &w, &we);
        we = we + tte;
        sq = sqrtf(w);
        if (sq == 0.0f) return 0.0f;
        two_prod(sq, sq, &p, &pe);
        sl = (((w - p) - pe) + we) / (2.0f * sq);
        two_sum(t, sq, &u, &ul);
        ul = ul + sl;
        return log1p_plus(u, ul / (1.0f + u));
    }
}

ai_float ai_atanhf(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float v, z, p;
    if (x != x) return x;
    if (ax > 1.0f) return nan_f();
    if (ax == 1.0f) return x < 0.0f ? -(ai_float)HUGE_VAL : (ai_float)HUGE_VAL;
    if (ax < 0.5f) {
        if (ax < 2.44140625e-04f) return x;
        z = x * x;
        p = 1.560943872e-01f;
        p = p * z + 4.106302559e-02f;
        p = p * z + 9.747850895e-02f;
        p = p * z + 1.105135456e-01f;
        p = p * z + 1.428825557e-01f;
        p = p * z + 1.999996006e-01f;
        p = p * z + 3.333333433e-01f;
        return x + x * z * p;
    }
    /* atanh |x| = log1p(2 |x| / (1 - |x|)) / 2; 1 - |x| exact. */
    v = 0.5f * ai_log1pf((2.0f * ax) / (1.0f - ax));
    return x < 0.0f ? -v : v;
}

/* ------------------------------------------------------------------ exp and tanh within about an ulp
 * ai_expf and ai_tanhf above keep their bits: the softmax, sigmoid and tanh kernels give them and
 * validated models rely on them. These two are for the kernels that called the C library. */

ai_float ai_expf_acc(ai_float x) {
    const ai_float l2e_hi = 1.442695022e+00f, l2e_lo = 1.925962991e-08f; /* 1 / ln 2 */
    ai_float p, pe;
    if (x != x) return x;
    /* Beyond these, the result is inf / 0 (e^x past FLT_MAX, or below half the least subnormal);
     * between them exp2_ff's scaling overflows or underflows on its own, rounding once. */
    if (x > 88.8f) return (ai_float)HUGE_VAL;
    if (x < -104.0f) return 0.0f;
    /* x / ln 2 as an unrounded pair, then 2^(that) from the table of 2^(j/32). */
    two_prod(x, l2e_hi, &p, &pe);
    return exp2_ff(p, pe + x * l2e_lo);
}

ai_float ai_tanhf_acc(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    ai_float v, z, p, t;
    if (x != x) return x;
    if (ax < 0.55f) {
        /* x^3 / 3 is below a third of an ulp of x here; -0 is kept. */
        if (ax < 2.44140625e-04f) return x;
        /* tanh(x) - x = x z P(z), z = x^2 <= 0.3025: the rounding falls on the small term, where
         * e^2x - 1 over e^2x + 1 would carry expm1's error and two more roundings. */
        z = x * x;
        p = -6.264368072e-03f;
        p = p * z + 2.106413618e-02f;
        p = p * z - 5.385029688e-02f;
        p = p * z + 1.333256513e-01f;
        p = p * z - 3.333331645e-01f;
        return x + x * z * p;
    }
    if (ax > 9.1f) {
        v = 1.0f; /* 1 - tanh below a quarter of an ulp of 1 */
    } else {
        /* 1 - 2 / (e^2|x| + 1), the sum, the quotient and the difference each kept with their exact
         * error, so that only the last addition rounds and expm1's error comes in scaled by 1/4. */
        ai_float s, se, q, ph, pl, h, l;
        t = ai_expm1f(2.0f * ax);
        two_sum(t, 2.0f, &s, &se);
        q = 2.0f / s;
        two_prod(q, s, &ph, &pl);
        two_sum(1.0f, -q, &h, &l);
        v = h + (l - (((2.0f - ph) - pl) - q * se) / s);
    }
    return x < 0.0f ? -v : v;
}
