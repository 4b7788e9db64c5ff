/* Element functions of the float activations, shared by the legacy layers and the lite kernels
 * so that both interfaces give the same bits (TFLite reference semantics). */
#ifndef AI_NL_ELEM_H
#define AI_NL_ELEM_H

#include <math.h>

#include "ai_internal.h"

static inline ai_float rt_f_abs(ai_float x) { return x < 0.0f ? -x : x; }
static inline ai_float rt_f_neg(ai_float x) { return -x; }
static inline ai_float rt_f_square(ai_float x) { return x * x; }
static inline ai_float rt_f_sqrt(ai_float x) { return sqrtf(x); }
static inline ai_float rt_f_rsqrt(ai_float x) { return 1.0f / sqrtf(x); }
static inline ai_float rt_f_exp(ai_float x) { return ai_expf(x); }
static inline ai_float rt_f_log(ai_float x) { return ai_logf(x); }
static inline ai_float rt_f_sin(ai_float x) { return ai_sinf(x); }
static inline ai_float rt_f_cos(ai_float x) { return ai_cosf(x); }
static inline ai_float rt_f_floor(ai_float x) { return floorf(x); }
static inline ai_float rt_f_ceil(ai_float x) { return ceilf(x); }
/* TFLite's RoundToNearest: halves go to the even neighbour. */
static inline ai_float rt_f_round(ai_float x) {
    const ai_float lo = floorf(x);
    const ai_float diff = x - lo;
    if (diff < 0.5f || (diff == 0.5f && fmodf(lo, 2.0f) == 0.0f)) return lo;
    return lo + 1.0f;
}
static inline ai_float rt_f_hard_swish(ai_float x) {
    const ai_float r = RT_MIN(6.0f, RT_MAX(0.0f, x + 3.0f));
    return x * r / 6.0f;
}
static inline ai_float rt_f_sign(ai_float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
/* ELU with slope alpha below zero (TFLite: alpha 1, expm1). */
static inline ai_float rt_f_elu(ai_float x, ai_float alpha) { return x < 0.0f ? alpha * ai_expm1f(x) : x; }
/* The generic relu as the legacy layer runs it: threshold t, slope a below t, upper bound m (none
 * when negative). TFLite's leaky relu is t = 0, m = -1. */
static inline ai_float rt_f_relu_generic(ai_float x, ai_float t, ai_float a, ai_float m) {
    ai_float v = x >= t ? x : a * (x - t);
    if (m >= 0.0f && v > m) v = m;
    return v;
}
static inline ai_float rt_f_erf(ai_float x) { return ai_erff(x); }
/* TFLite GELU: 0.5 x (1 + erf(x / sqrt 2)), or with approximate the tanh form. */
static inline ai_float rt_f_gelu(ai_float x, int approximate) {
    if (approximate) {
        const ai_float c = 0.7978845608028654f; /* sqrt(2 / pi) */
        return 0.5f * x * (1.0f + ai_tanhf_acc(c * (x + 0.044715f * x * x * x)));
    }
    return 0.5f * x * (1.0f + ai_erff(x * 0.7071067811865476f));
}
static inline ai_float rt_f_acos(ai_float x) { return ai_acosf(x); }
static inline ai_float rt_f_acosh(ai_float x) { return ai_acoshf(x); }
static inline ai_float rt_f_asin(ai_float x) { return ai_asinf(x); }
static inline ai_float rt_f_asinh(ai_float x) { return ai_asinhf(x); }
static inline ai_float rt_f_atan(ai_float x) { return ai_atanf(x); }
static inline ai_float rt_f_atanh(ai_float x) { return ai_atanhf(x); }
static inline ai_float rt_f_cosh(ai_float x) { return ai_coshf(x); }
static inline ai_float rt_f_sinh(ai_float x) { return ai_sinhf(x); }
static inline ai_float rt_f_tan(ai_float x) { return ai_tanf(x); }
static inline ai_float rt_f_reciprocal(ai_float x) { return 1.0f / x; }
/* max(x, 0) + log1p(exp(-|x|)): exp(x) overflows float above about 88, where the result is x. */
static inline ai_float rt_f_soft_plus(ai_float x) {
    const ai_float ax = x < 0.0f ? -x : x;
    return (x > 0.0f ? x : 0.0f) + ai_log1pf(ai_expf(-ax));
}
static inline ai_float rt_f_soft_sign(ai_float x) { return x / (1.0f + (x < 0.0f ? -x : x)); }
static inline ai_float rt_f_swish(ai_float x) { return x * ai_sigmoidf(x); }
static inline ai_float rt_f_mish(ai_float x) { return x * ai_tanhf_acc(rt_f_soft_plus(x)); }
static inline ai_float rt_f_sigmoid(ai_float x) { return ai_sigmoidf(x); }
static inline ai_float rt_f_hard_sigmoid(ai_float x, ai_float alpha, ai_float beta) {
    return RT_MAX(0.0f, RT_MIN(1.0f, alpha * x + beta));
}
static inline ai_float rt_f_relu_thresholded(ai_float x, ai_float t) { return x > t ? x : 0.0f; }
static inline ai_float rt_f_prelu(ai_float x, ai_float slope) { return x >= 0.0f ? x : x * slope; }

#endif /* AI_NL_ELEM_H */
