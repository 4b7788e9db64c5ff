/* Helpers of the int8 bodies for the cores with the DSP extension (RT_DSP): word loads, the odd
 * bytes sign-extended in one instruction, and the requantisation in one multiply-accumulate. */
#ifndef AI_DSP_H
#define AI_DSP_H

#include "ai_internal.h"

#if defined(RT_DSP)
/* A channel's requantisation in one 64-bit multiply-accumulate. rt_rq_apply rounds twice: h =
 * floor((x*m + 2^30) / 2^31), then (h + 2^(r-1) - (h < 0)) >> r. As floor(floor(a / b) + c) / d)
 * = floor((a + c*b) / (b*d)) for integers, that is (x*m + k) >> (31 + r) with k = 2^30 + 2^(30+r)
 * - 2^31 (h < 0), and h < 0 exactly when x < 0 for the multipliers 0 and [2^30, 2^31) that
 * rt_quantize_multiplier gives (x = -1, m = 2^30 gives 0 either way). For r > 0 the shift
 * is the high word's, by r - 1. Other channels (r = 0, or another m) take rt_rq_apply's steps
 * with the mask formed beforehand: (h >> r) + ((h & mask) > (mask >> 1) + (h < 0)). */
typedef struct {
    ai_i32 rs;      /* r - 1, or -1: the two-step form; just before rq.m: the hand loops read both in one LDRD */
    rt_rq rq;
    ai_u32 mask;
    ai_i64 kp, kn;  /* k for x >= 0 and x < 0 */
} dsp_rq;

static inline void dsp_rq_set(dsp_rq* d, rt_rq rq) {
    const ai_i32 r = rq.right, m = rq.m;
    d->rq = rq;
    d->mask = r > 0 ? (((ai_u32)1) << r) - 1u : 0u;
    d->rs = -1;
    d->kp = d->kn = 0;
#ifndef CORVANE_RT_SINGLE_ROUNDING
    if (r > 0 && r <= 31 && (m == 0 || m >= (ai_i32)(1 << 30))) {
        d->rs = r - 1;
        d->kp = ((ai_i64)1 << 30) + ((ai_i64)1 << (30 + r));
        d->kn = d->kp - ((ai_i64)1 << 31);
    }
#else
    (void)m;
#endif
}

static inline ai_i32 dsp_rescale(ai_i32 acc, const dsp_rq* d) {
#ifdef CORVANE_RT_SINGLE_ROUNDING
    return rt_rq_apply(acc, d->rq);
#else
    const ai_i32 xs = (ai_i32)((ai_u32)acc << d->rq.left);
    if (d->rs >= 0) {
        const ai_i64 y = (xs < 0 ? d->kn : d->kp) + (ai_i64)xs * (ai_i64)d->rq.m;
        return (ai_i32)(y >> 32) >> d->rs;
    } else {
        const ai_i64 ab = (ai_i64)xs * (ai_i64)d->rq.m;
        const ai_i32 h = (ai_i32)((ai_u64)(ab + ((ai_i64)1 << 30)) >> 31);
        const ai_u32 thr = (d->mask >> 1) + ((ai_u32)h >> 31);
        return (h >> d->rq.right) + (((ai_u32)h & d->mask) > thr ? 1 : 0);
    }
#endif
}

/* (y >> 32 >> rs) + zo is (y + zo 2^(32 + rs)) >> 32 >> rs: the zero point in the constants
 * (|zo| 2^(32 + 22) and the rest stay far from 2^63). */
static inline void dsp_fold_zero(dsp_rq* d, int n, ai_i32 zo) {
    int k;
    for (k = 0; k < n; ++k) {
        const ai_i64 z = (ai_i64)zo * ((ai_i64)1 << (32 + d[k].rs));
        d[k].kp += z;
        d[k].kn += z;
    }
}

/* The one-step form's folded rounding constant 2^30 + z2 2^(31 + rs), z2 = 2 zo + 1 (zo an int8
 * zero point, or one up to 255) and rs = r - 1 in [0, 22]: z2 2^rs fits a word, so the constant's
 * words are formed without a 64-bit shift (a dozen instructions a channel on the M cores). */
static inline ai_i64 dsp_fold_kp(ai_i32 z2, ai_i32 rs) {
    const ai_i32 v = (ai_i32)((ai_u32)z2 << rs);
    return (ai_i64)(((ai_u64)(ai_u32)(v >> 1) << 32) | (0x40000000u | ((ai_u32)v << 31)));
}

/* The int8 output of a record dsp_fold_zero has folded (one-step form, no left shift). */
static inline ai_i8 dsp_requant_folded(ai_i32 acc, const dsp_rq* d) {
    const ai_i64 y = (acc < 0 ? d->kn : d->kp) + (ai_i64)acc * (ai_i64)d->rq.m;
    return (ai_i8)__ssat((ai_i32)(y >> 32) >> d->rs, 8);
}

static inline ai_u32 dsp_ld32(const void* p) {
    ai_u32 v;
    memcpy(&v, p, sizeof v);
    return v;
}
static inline void dsp_st32(void* p, ai_u32 v) { memcpy(p, &v, sizeof v); }
/* SXTB16 and SXTAB16 of the word rotated by 8 (the odd bytes), in one instruction each: the
 * compiler does not fold the rotation into them by itself. */
static inline ai_i32 dsp_sxtb16_ror8(ai_u32 v) {
    ai_i32 r;
    __asm__("sxtb16 %0, %1, ror #8" : "=r"(r) : "r"(v));
    return r;
}
static inline ai_i32 dsp_sxtab16_ror8(ai_i32 a, ai_u32 v) {
    ai_i32 r;
    __asm__("sxtab16 %0, %1, %2, ror #8" : "=r"(r) : "r"(a), "r"(v));
    return r;
}

#endif

#endif
