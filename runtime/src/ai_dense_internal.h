/* What the portable and the fast dense bodies share (ai_dense.c, ai_dense_fast.c): the
 * requantisation of the outputs, the readers of the float operands, the multipliers and the
 * grouped weight layout. */
#ifndef AI_DENSE_INTERNAL_H
#define AI_DENSE_INTERNAL_H

#include <math.h>

#include "ai_dsp.h"

/* The requantisation of the dense bodies by the multiplier q: in one multiply-accumulate on the
 * DSP cores (dq formed from q at the top of the body), the same codes. */
#if defined(RT_DSP)
/* With the whole int8 range and a one-step rescaling, the output zero point is folded into the
 * rounding constants once a call (dsp_fold_zero): then every output is one SMLAL, a shift and
 * an SSAT. */
#define DENSE_DQ                                                                                   \
    dsp_rq dq;                                                                                     \
    int dfold;                                                                                     \
    dsp_rq_set(&dq, q);                                                                            \
    dfold = lo == -128 && hi == 127 && dq.rs >= 0 && dq.rs <= 22 && dq.rq.left == 0;               \
    if (dfold) dsp_fold_zero(&dq, 1, zo)
/* The whole int8 range (no folded activation) is one SSAT. */
#define DENSE_CLAMP(v) (lo == -128 && hi == 127 ? (ai_i8)__ssat((v), 8) : (ai_i8)RT_MIN(RT_MAX((v), lo), hi))
#define DENSE_RESCALE(acc) dsp_rescale((acc), &dq)
#define DENSE_OUT(acc) (dfold ? dsp_requant_folded((acc), &dq) : DENSE_CLAMP(DENSE_RESCALE(acc) + zo))
#else
#define DENSE_DQ (void)0
#define DENSE_CLAMP(v) ((ai_i8)RT_MIN(RT_MAX((v), lo), hi))
#define DENSE_RESCALE(acc) rt_rq_apply((acc), q)
#define DENSE_OUT(acc) DENSE_CLAMP(DENSE_RESCALE(acc) + zo)
#endif

static inline ai_float ldf(const void* p, ai_size i) {
    ai_float v;
    memcpy(&v, (const ai_u8*)p + i * sizeof(ai_float), sizeof v);
    return v;
}

static inline ai_float relu_f32(const rt_dense_f32* d, ai_float v) {
    if (!d->relu) return v;
    v = v > 0.0f ? v : 0.0f;
    if (d->relu == 2 && v > d->relu_cap) v = d->relu_cap;
    return v;
}

static inline ai_i8 clamp_s8(const rt_dense* d, ai_i32 v) {
    v = RT_MAX(v, d->act_min);
    v = RT_MIN(v, d->act_max);
    return (ai_i8)v;
}

static inline double dense_real_multiplier(const rt_dense* d, ai_size o) {
    if (d->per_channel)
        return (double)d->in_scale * (double)d->w_scales[d->n_w_scales > 1 ? o : 0] / (double)d->out_scale;
    return (double)(ai_float)(d->in_scale * d->w_scales[0]) / (double)d->out_scale;
}

/* rt_quantize_multiplier(dense_real_multiplier(d, o)) without the double division. */
static inline void dense_multiplier(const rt_dense* d, ai_size o, ai_i32* m, ai_i32* s) {
    if (d->per_channel)
        rt_quantize_multiplier_ratio(d->in_scale, d->w_scales[d->n_w_scales > 1 ? o : 0], d->out_scale, m, s);
    else
        rt_quantize_multiplier_ratio(d->in_scale * d->w_scales[0], 1.0f, d->out_scale, m, s);
}

/* ONNX Runtime's multiplier of output o (rt_dense.float_requant): each step in float32, the scale
 * product first. */
static inline ai_float dense_float_multiplier(const rt_dense* d, ai_size o) {
    const ai_float prod = d->in_scale * d->w_scales[d->per_channel && d->n_w_scales > 1 ? o : 0];
    return prod / d->out_scale;
}

/* The sum requantised in float, rounded half to even, saturated in float (a product beyond the
 * integers has no cast): the code before the zero point, within -512..512. The int8 and uint8,
 * portable and fast bodies share it, so they give the same codes. */
static inline ai_i32 dense_float_code(ai_i32 acc, ai_float mult) {
    ai_float q = rintf((ai_float)acc * mult);
    if (q < -512.0f) q = -512.0f;
    if (q > 512.0f) q = 512.0f;
    return (ai_i32)q;
}

/* dense_float_code plus the zero point, in the output range. */
static inline ai_i8 dense_float_out(const rt_dense* d, ai_i32 acc, ai_float mult) {
    return clamp_s8(d, dense_float_code(acc, mult) + d->out_off);
}

/* The generator lays the weights of a per-tensor int8 layer (forward_dense_integer_SSSA and the
 * lite is8os8ws8 kernel) out by groups of DENSE_GROUP output channels: per group, blocks of four
 * inputs (four values of each channel of the group in turn), then the inputs left over channel by
 * channel; the rows after the last whole group stay row-major. One pass over the inputs serves
 * the whole group. */
#ifndef CORVANE_RT_DENSE_GROUP
#define CORVANE_RT_DENSE_GROUP 6
#endif
#define DENSE_GROUP CORVANE_RT_DENSE_GROUP

#endif
