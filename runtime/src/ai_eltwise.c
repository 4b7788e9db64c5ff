/* Element-wise add, subtract and multiply with broadcasting (TFLite reference arithmetic). */
#include <math.h>

#include "ai_dsp.h"

ai_float ai_sum_f32(ai_float a, ai_float b) { return a + b; }
ai_float ai_sub_f32(ai_float a, ai_float b) { return a - b; }
ai_float ai_mul_f32(ai_float a, ai_float b) { return a * b; }
/* The scalar slot of an int8 squared-difference layer (its buffer form does the work). */
ai_float ai_squared_diff_f32(ai_float a, ai_float b) { return (a - b) * (a - b); }

RT_F32_BUFFER_FN(ai_sum_buffer_f32, ai_sum_f32)
RT_F32_BUFFER_FN(ai_sub_buffer_f32, ai_sub_f32)
RT_F32_BUFFER_FN(ai_mul_buffer_f32, ai_mul_f32)

/* Add and squared difference share TFLite's rescaling: both inputs to twice the larger scale after a left
 * shift; the output undoes that shift once (add) or twice (the squared difference multiplies two such terms). */
static void prepare_rescaled(ai_eltwise_params* p, ai_float s1, ai_i32 z1, ai_float s2, ai_i32 z2, ai_float so,
                             ai_i32 zo, int left_shift, int power) {
    const double twice_max = 2.0 * (double)(s1 > s2 ? s1 : s2);
    const double out_real = (power == 2 ? twice_max * twice_max : twice_max) /
                            ((double)(1 << (power * left_shift)) * (double)so);
    p->left_shift = left_shift;
    p->in1_offset = -z1;
    p->in2_offset = -z2;
    p->out_offset = zo;
    ai_quantize_multiplier((double)s1 / twice_max, &p->in1_multiplier, &p->in1_shift);
    ai_quantize_multiplier((double)s2 / twice_max, &p->in2_multiplier, &p->in2_shift);
    ai_quantize_multiplier(out_real, &p->out_multiplier, &p->out_shift);
    p->act_min = -128;
    p->act_max = 127;
}

void ai_eltwise_prepare_add(ai_eltwise_params* p, ai_float s1, ai_i32 z1, ai_float s2, ai_i32 z2, ai_float so,
                            ai_i32 zo) {
    prepare_rescaled(p, s1, z1, s2, z2, so, zo, 20, 1);
}

/* The framework's subtract forms its three quotients in single precision, then widens them (its add
 * divides in double): one code apart on some scales. */
static void prepare_sub(ai_eltwise_params* p, ai_float s1, ai_i32 z1, ai_float s2, ai_i32 z2, ai_float so, ai_i32 zo,
                        int left_shift) {
    const ai_float twice_max = 2.0f * (s1 > s2 ? s1 : s2);
    p->left_shift = left_shift;
    p->in1_offset = -z1;
    p->in2_offset = -z2;
    p->out_offset = zo;
    ai_quantize_multiplier((double)(s1 / twice_max), &p->in1_multiplier, &p->in1_shift);
    ai_quantize_multiplier((double)(s2 / twice_max), &p->in2_multiplier, &p->in2_shift);
    ai_quantize_multiplier((double)(twice_max / ((ai_float)(1 << left_shift) * so)), &p->out_multiplier, &p->out_shift);
    p->act_min = -128;
    p->act_max = 127;
}

void ai_eltwise_prepare_mul(ai_eltwise_params* p, ai_float s1, ai_i32 z1, ai_float s2, ai_i32 z2, ai_float so,
                            ai_i32 zo) {
    p->left_shift = 0;
    p->in1_offset = -z1;
    p->in2_offset = -z2;
    p->out_offset = zo;
    p->in1_multiplier = p->in2_multiplier = 0;
    p->in1_shift = p->in2_shift = 0;
    ai_quantize_multiplier((double)s1 * (double)s2 / (double)so, &p->out_multiplier, &p->out_shift);
    p->act_min = -128;
    p->act_max = 127;
}

void ai_eltwise_prepare_squared_diff(ai_eltwise_params* p, ai_float s1, ai_i32 z1, ai_float s2, ai_i32 z2,
                                     ai_float so, ai_i32 zo) {
    prepare_rescaled(p, s1, z1, s2, z2, so, zo, 7, 2);
}

void ai_eltwise_prepare_compare(ai_eltwise_params* p, ai_float s1, ai_i32 z1, ai_float s2, ai_i32 z2) {
    p->left_shift = 8;
    p->in1_offset = -z1;
    p->in2_offset = -z2;
    ai_quantize_multiplier((double)s1, &p->in1_multiplier, &p->in1_shift);
    ai_quantize_multiplier((double)s2, &p->in2_multiplier, &p->in2_shift);
    p->out_offset = p->out_multiplier = p->out_shift = 0;
    p->act_min = 0;
    p->act_max = 1;
}

static ai_i8 clamp_s8(ai_i32 v, const ai_eltwise_params* p) {
    v = RT_MAX(v, p->act_min);
    v = RT_MIN(v, p->act_max);
    return (ai_i8)v;
}

#if defined(RT_DSP)
/* The rescaling of one term when every record takes the one-step form (dsp_rescale's first
 * branch), its constants in locals: the loop then keeps no record in memory. */
#define RT_ADD_RESCALE(v, m, kp, kn, rs) ((ai_i32)((((v) < 0 ? (kn) : (kp)) + (ai_i64)(v) * (m)) >> 32) >> (rs))

/* One input term's rescaling as (k + (v << l) m) >> 32 >> rs. A record of the one-step form
 * as it stands; one without right shift (the larger scale's, m = 2^30 exactly) rounds as
 * floor((v m + 2^30) / 2^31), which is floor((2v m + 2^31) / 2^32): one more left shift. */
typedef struct {
    ai_i32 m;
    int l, rs;
    ai_i64 kp, kn;
} rt_add_term;

#if defined(__GNUC__)
#define RT_ELT_INLINE static inline __attribute__((always_inline))
#else
#define RT_ELT_INLINE static inline
#endif

static int add_term(const dsp_rq* q, int ls, rt_add_term* t) {
    t->m = q->rq.m;
    if (q->rs >= 0) {
        t->l = q->rq.left + ls;
        t->rs = q->rs;
        t->kp = q->kp;
        t->kn = q->kn;
        return t->l < 32;
    }
    if (q->rq.right != 0) return 0;
    t->l = q->rq.left + ls + 1;
    t->rs = 0;
    t->kp = t->kn = (ai_i64)1 << 31;
    /* |off + x| < 2^8: the doubled term must still fit 32 bits, as the original one does. */
    return t->l <= 23;
}

/* Whole int8 range, unit steps, each of the three rescalings in one step. The outputs here are not
   restrict: the planner may lay an output in place over an input. */
RT_ELT_INLINE void add_sub_s8_one_step(ai_i8* o, const ai_i8* x, const ai_i8* y, ai_size n, const rt_add_term* t1,
                                const rt_add_term* t2, const dsp_rq* qo, ai_i32 off1, ai_i32 off2, ai_i32 zo,
                                const int subtract) {
    const ai_i32 m1 = t1->m, m2 = t2->m, mo = qo->rq.m;
    const int l1 = t1->l, l2 = t2->l, lo = qo->rq.left;
    const int r1 = t1->rs, r2 = t2->rs, ro = qo->rs;
    const ai_i64 kp1 = t1->kp, kn1 = t1->kn, kp2 = t2->kp, kn2 = t2->kn, kpo = qo->kp, kno = qo->kn;
    ai_size i;
    for (i = 0; i < n; ++i) {
        const ai_i32 v1 = (ai_i32)((ai_u32)(off1 + x[i]) << l1);
        const ai_i32 v2 = (ai_i32)((ai_u32)(off2 + y[i]) << l2);
        const ai_i32 s1 = RT_ADD_RESCALE(v1, m1, kp1, kn1, r1);
        const ai_i32 s2 = RT_ADD_RESCALE(v2, m2, kp2, kn2, r2);
        const ai_i32 t = (ai_i32)((ai_u32)(subtract ? s1 - s2 : s1 + s2) << lo);
        o[i] = (ai_i8)__ssat(RT_ADD_RESCALE(t, mo, kpo, kno, ro) + zo, 8);
    }
}
#undef RT_ADD_RESCALE

/* An add whose larger input scale's term is exact (its multiplier 2^30, no right shift: then the
 * term is (off + x) << (l - 2), no rounding) and whose other term and output take the one-step
 * form with kn = kp - 2^31: the add of TFLite's int8 models (left shift 20, so the shifts 19
 * and 20 as constants). Each rescaling then costs one
 * multiply-accumulate with the constants in registers, the output's zero point folded where
 * its shift allows (dsp_fold_zero). The same codes as add_sub_s8_one_step. */
static int add_exact_ok(const rt_add_term* t) {
    return t->m == (ai_i32)(1 << 30) && t->rs == 0 && t->kp == ((ai_i64)1 << 31) && t->kn == t->kp && t->l == 21;
}
static int add_general_ok(const rt_add_term* t) {
    return t->l == 20 && t->rs >= 0 && t->kn == t->kp - ((ai_i64)1 << 31);
}

/* The loop with the zero point folded or added. */
RT_ELT_INLINE void add_s8_exact_loop(ai_i8* o, const ai_i8* xe, const ai_i8* xg, ai_size n, ai_i32 ce,
                                     ai_i32 cg, ai_i32 mg, int rg, ai_i64 kg, ai_i32 mo, int ro, ai_i64 ko, ai_i32 za) {
    ai_size i;
    for (i = 0; i < n; ++i) {
        const ai_i32 s1 = ce + (ai_i32)((ai_u32)(ai_i32)xe[i] << 19);
        const ai_i32 v2 = cg + (ai_i32)((ai_u32)(ai_i32)xg[i] << 20);
        const ai_i64 y2 = kg + (ai_i64)v2 * mg - (ai_i64)((ai_u64)((ai_u32)v2 & 0x80000000u));
        const ai_i32 t = s1 + ((ai_i32)(y2 >> 32) >> rg);
        const ai_i64 y = ko + (ai_i64)t * mo - (ai_i64)((ai_u64)((ai_u32)t & 0x80000000u));
        o[i] = (ai_i8)__ssat(((ai_i32)(y >> 32) >> ro) + za, 8);
    }
}

static void add_s8_exact_term(ai_i8* o, const ai_i8* xe, const ai_i8* xg, ai_size n, const rt_add_term* tg,
                              const dsp_rq* qo, ai_i32 offe, ai_i32 offg, ai_i32 zo) {
    const int rg = tg->rs, ro = qo->rs;
    /* (off + x) << l as (off << l) + (x << l): the same 32-bit value. */
    const ai_i32 ce = (ai_i32)((ai_u32)offe << 19), cg = (ai_i32)((ai_u32)offg << 20), mg = tg->m, mo = qo->rq.m;
    if (ro <= 22)
        add_s8_exact_loop(o, xe, xg, n, ce, cg, mg, rg, tg->kp, mo, ro, qo->kp + (ai_i64)zo * ((ai_i64)1 << (32 + ro)), 0);
    else add_s8_exact_loop(o, xe, xg, n, ce, cg, mg, rg, tg->kp, mo, ro, qo->kp, zo);
}
#endif

static void add_sub_s8(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                       ai_size b_step, const ai_eltwise_params* p, int subtract) {
    ai_i8* o = (ai_i8*)out;
    const ai_i8* x = (const ai_i8*)a;
    const ai_i8* y = (const ai_i8*)b;
    ai_size i;
#if defined(RT_DSP)
    /* The three rescalings each in one multiply-accumulate (the multipliers are not negative:
     * the same codes as ai_multiply_by_quantized_multiplier). */
    if (p->in1_multiplier >= 0 && p->in2_multiplier >= 0 && p->out_multiplier >= 0 && p->left_shift >= 0 &&
        p->left_shift < 31) {
        dsp_rq q1, q2, qo;
        const ai_i32 off1 = p->in1_offset, off2 = p->in2_offset, zo = p->out_offset;
        const ai_i32 lo = p->act_min, hi = p->act_max;
        const int ls = p->left_shift;
        dsp_rq_set(&q1, rt_rq_make(p->in1_multiplier, p->in1_shift));
        dsp_rq_set(&q2, rt_rq_make(p->in2_multiplier, p->in2_shift));
        dsp_rq_set(&qo, rt_rq_make(p->out_multiplier, p->out_shift));
        rt_add_term t1, t2;
        if (add_term(&q1, ls, &t1) && add_term(&q2, ls, &t2) && qo.rs >= 0 && a_step == 1 && b_step == 1 &&
            lo == -128 && hi == 127) {
            /* Addition commutes: the exact term either side. */
            if (!subtract && qo.rq.left == 0 && add_exact_ok(&t1) && add_general_ok(&t2))
                add_s8_exact_term(o, x, y, n, &t2, &qo, off1, off2, zo);
            else if (!subtract && qo.rq.left == 0 && add_exact_ok(&t2) && add_general_ok(&t1))
                add_s8_exact_term(o, y, x, n, &t1, &qo, off2, off1, zo);
            else if (subtract) add_sub_s8_one_step(o, x, y, n, &t1, &t2, &qo, off1, off2, zo, 1);
            else add_sub_s8_one_step(o, x, y, n, &t1, &t2, &qo, off1, off2, zo, 0);
            return;
        }
        for (i = 0; i < n; ++i) {
            const ai_i32 s1 = dsp_rescale((ai_i32)((ai_u32)(off1 + x[i * a_step]) << ls), &q1);
            const ai_i32 s2 = dsp_rescale((ai_i32)((ai_u32)(off2 + y[i * b_step]) << ls), &q2);
            ai_i32 v = dsp_rescale(subtract ? s1 - s2 : s1 + s2, &qo) + zo;
            v = RT_MAX(v, lo);
            o[i] = (ai_i8)RT_MIN(v, hi);
        }
        return;
    }
#endif
    for (i = 0; i < n; ++i) {
        const ai_i32 s1 = rt_eltwise_in1(p, x[i * a_step]);
        const ai_i32 s2 = rt_eltwise_in2(p, y[i * b_step]);
        const ai_i32 raw = subtract ? s1 - s2 : s1 + s2;
        o[i] = clamp_s8(ai_multiply_by_quantized_multiplier(raw, p->out_multiplier, p->out_shift) + p->out_offset, p);
    }
}

void ai_sum_buffer_INT8(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                        ai_size b_step, const ai_eltwise_params* p) {
    add_sub_s8(out, a, b, n, a_step, b_step, p, 0);
}

void ai_sub_buffer_INT8(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                        ai_size b_step, const ai_eltwise_params* p) {
    add_sub_s8(out, a, b, n, a_step, b_step, p, 1);
}

/* int16 add and subtract: the int8 rescaling with a left shift of 15 (65535 << 15 still fits the 32-bit
 * sum), the full int16 code range. */
static void add_sub_s16(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                        ai_size b_step, const ai_eltwise_params* p, int subtract) {
    ai_i16* o = (ai_i16*)out;
    const ai_i16* x = (const ai_i16*)a;
    const ai_i16* y = (const ai_i16*)b;
    ai_size i;
    for (i = 0; i < n; ++i) {
        const ai_i32 s1 = rt_eltwise_in1(p, x[i * a_step]);
        const ai_i32 s2 = rt_eltwise_in2(p, y[i * b_step]);
        const ai_i32 raw = subtract ? s1 - s2 : s1 + s2;
        ai_i32 v = ai_multiply_by_quantized_multiplier(raw, p->out_multiplier, p->out_shift) + p->out_offset;
        v = RT_MAX(v, p->act_min);
        v = RT_MIN(v, p->act_max);
        o[i] = (ai_i16)v;
    }
}

void ai_sum_buffer_INT16(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                         ai_size b_step, const ai_eltwise_params* p) {
    add_sub_s16(out, a, b, n, a_step, b_step, p, 0);
}

void ai_sub_buffer_INT16(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                         ai_size b_step, const ai_eltwise_params* p) {
    add_sub_s16(out, a, b, n, a_step, b_step, p, 1);
}

/* int16 multiply (zero points 0: the product of two codes fits 32 bits) and squared difference
 * (each input to twice the larger scale without a left shift, as the framework's int16 kernel). */
void ai_mul_buffer_INT16(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                         ai_size b_step, const ai_eltwise_params* p) {
    ai_i16* o = (ai_i16*)out;
    const ai_i16* x = (const ai_i16*)a;
    const ai_i16* y = (const ai_i16*)b;
    ai_size i;
    for (i = 0; i < n; ++i) {
        const ai_i32 v = (p->in1_offset + x[i * a_step]) * (p->in2_offset + y[i * b_step]);
        ai_i32 r = p->out_offset + ai_multiply_by_quantized_multiplier(v, p->out_multiplier, p->out_shift);
        r = RT_MAX(r, p->act_min);
        o[i] = (ai_i16)RT_MIN(r, p->act_max);
    }
}

void ai_squared_diff_buffer_INT16(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                                  ai_size b_step, const ai_eltwise_params* p) {
    ai_i16* o = (ai_i16*)out;
    const ai_i16* x = (const ai_i16*)a;
    const ai_i16* y = (const ai_i16*)b;
    ai_size i;
    for (i = 0; i < n; ++i) {
        const ai_i32 d = rt_eltwise_in1(p, x[i * a_step]) - rt_eltwise_in2(p, y[i * b_step]);
        ai_i32 r = ai_multiply_by_quantized_multiplier(d * d, p->out_multiplier, p->out_shift) + p->out_offset;
        r = RT_MAX(r, p->act_min);
        o[i] = (ai_i16)RT_MIN(r, p->act_max);
    }
}

void ai_squared_diff_buffer_INT8(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                                 ai_size b_step, const ai_eltwise_params* p) {
    ai_i8* o = (ai_i8*)out;
    const ai_i8* x = (const ai_i8*)a;
    const ai_i8* y = (const ai_i8*)b;
    ai_size i;
    for (i = 0; i < n; ++i) {
        const ai_i32 d = rt_eltwise_in1(p, x[i * a_step]) - rt_eltwise_in2(p, y[i * b_step]);
        o[i] = clamp_s8(ai_multiply_by_quantized_multiplier(d * d, p->out_multiplier, p->out_shift) + p->out_offset, p);
    }
}

void ai_mul_buffer_INT8(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                        ai_size b_step, const ai_eltwise_params* p) {
    ai_i8* o = (ai_i8*)out;
    const ai_i8* x = (const ai_i8*)a;
    const ai_i8* y = (const ai_i8*)b;
    ai_size i;
    for (i = 0; i < n; ++i) {
        const ai_i32 v = (p->in1_offset + x[i * a_step]) * (p->in2_offset + y[i * b_step]);
        o[i] = clamp_s8(p->out_offset + ai_multiply_by_quantized_multiplier(v, p->out_multiplier, p->out_shift), p);
    }
}

/* The framework's int8 divide: one output multiplier for s1 / (s2 * so), that quotient formed in
 * single precision and only then widened (the multiply forms its ratio in double). */
static void prepare_div(ai_eltwise_params* p, ai_float s1, ai_i32 z1, ai_float s2, ai_i32 z2, ai_float so, ai_i32 zo) {
    p->left_shift = 0;
    p->in1_offset = -z1;
    p->in2_offset = -z2;
    p->out_offset = zo;
    p->in1_multiplier = p->in2_multiplier = 0;
    p->in1_shift = p->in2_shift = 0;
    ai_quantize_multiplier((double)(s1 / (s2 * so)), &p->out_multiplier, &p->out_shift);
    p->act_min = -128;
    p->act_max = 127;
}

/* One quotient as the framework forms it: a positive divisor (both signs flipped), its reciprocal
 * in Q0.31 and the bits it has over one, the dividend shifted up by its headroom, then the output
 * multiplier and one rounding shift. A divisor at its zero point takes the reciprocal the
 * framework's arithmetic gives for 0 (that of 0.5), without the shift by 32 C leaves undefined.
 * Where the rounding shift passes 31 bits (small dividends and multipliers) the framework's shift
 * is undefined too and differs between cores; the quotient is below 2^31 there, so it rounds to 0. */
static ai_i32 div_s8_quotient(ai_i32 x1, ai_i32 x2, const ai_eltwise_params* p) {
    int lz, recip_shift, headroom, exponent;
    ai_i32 inv, q;
    if (x2 < 0) {
        x1 = -x1;
        x2 = -x2;
    }
    lz = rt_leading_zeros((ai_u32)x2);
    recip_shift = 31 - lz;
    inv = rt_one_over_one_plus_x((ai_i32)((lz < 32 ? (ai_u32)x2 << lz : 0u) - (1u << 31)));
    headroom = rt_leading_zeros((ai_u32)(x1 < 0 ? ~x1 : x1)) - 1;
    q = ai_saturating_rounding_doubling_high_mul((ai_i32)((ai_u32)x1 << headroom), inv);
    q = ai_saturating_rounding_doubling_high_mul(q, p->out_multiplier);
    exponent = recip_shift + headroom - p->out_shift;
    if (exponent > 31) return 0;
    if (exponent >= 0) return ai_rounding_divide_by_pot(q, exponent);
    {
        /* A multiplier past 2^22 (no real model): the quotient shifted up, saturating. */
        const int ls = -exponent > 31 ? 31 : -exponent;
        const ai_i32 lim = (ai_i32)(0x7FFFFFFFu >> ls);
        if (q > lim) return 2147483647;
        if (q < -lim) return -2147483647 - 1;
        return (ai_i32)((ai_u32)q << ls);
    }
}

void ai_div_buffer_INT8(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,
                        ai_size b_step, const ai_eltwise_params* p) {
    ai_i8* o = (ai_i8*)out;
    const ai_i8* x = (const ai_i8*)a;
    const ai_i8* y = (const ai_i8*)b;
    ai_size i;
    for (i = 0; i < n; ++i) {
        const ai_i32 q = div_s8_quotient(p->in1_offset + x[i * a_step], p->in2_offset + y[i * b_step], p);
        /* A saturated quotient clamps before the offset could wrap it. */
        o[i] = clamp_s8((q > 255 ? 255 : q < -255 ? -255 : q) + p->out_offset, p);
    }
}

static ai_u32 dim(ai_u32 v) { return v ? v : 1; }

/* Broadcast over (n, h, w, ch): each input dimension equals the output's or is 1. */
static void run_eltwise(ai_layer* layer, ai_eltwise_buffer_func op, const ai_eltwise_params* p, ai_size elem,
                        ai_size out_elem) {
    const ai_tensor *a, *b, *o;
    ai_u32 n, y, x;
    ai_u32 on, oh, ow, oc;
    if (!op || !rt_layer_ok(layer, 2, 1, 0)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    a = layer->in[0];
    b = layer->in[1];
    o = layer->out[0];
    on = dim(o->n); oh = dim(o->h); ow = dim(o->w); oc = dim(o->ch);
#define RT_BCAST_OK(t_) ((dim(t_->n) == on || dim(t_->n) == 1) && (dim(t_->h) == oh || dim(t_->h) == 1) && \
                         (dim(t_->w) == ow || dim(t_->w) == 1) && (dim(t_->ch) == oc || dim(t_->ch) == 1))
    if (!RT_BCAST_OK(a) || !RT_BCAST_OK(b)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
#undef RT_BCAST_OK
#define RT_SAME_DIMS(t_) (dim(t_->n) == on && dim(t_->h) == oh && dim(t_->w) == ow && dim(t_->ch) == oc)
    if (RT_SAME_DIMS(a) && RT_SAME_DIMS(b)) {
        /* No broadcast: one run over the whole tensor instead of one call a pixel. */
        op(o->data, a->data, b->data, (ai_size)on * oh * ow * oc, 1, 1, p);
        return;
    }
#undef RT_SAME_DIMS
    for (n = 0; n < on; ++n) {
        for (y = 0; y < oh; ++y) {
            for (x = 0; x < ow; ++x) {
#define RT_OFFSET(t_) (((((dim(t_->n) == 1 ? 0 : n) * dim(t_->h) + (dim(t_->h) == 1 ? 0 : y)) * dim(t_->w) + \
                         (dim(t_->w) == 1 ? 0 : x)) * dim(t_->ch)) * elem)
                const ai_u8* pa = (const ai_u8*)a->data + RT_OFFSET(a);
                const ai_u8* pb = (const ai_u8*)b->data + RT_OFFSET(b);
                ai_u8* po = (ai_u8*)o->data + (((n * oh + y) * ow + x) * oc) * out_elem;
#undef RT_OFFSET
                op(po, pa, pb, oc, dim(a->ch) == 1 ? 0 : 1, dim(b->ch) == 1 ? 0 : 1, p);
            }
        }
    }
}

/* Bytes of one element of a float, boolean or plain integer tensor. */
static ai_size elem_bytes(const ai_tensor* t) {
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_BOOL:
        case LISIDUL_FORMAT_S8:
        case LISIDUL_FORMAT_U8: return 1;
        case LISIDUL_FORMAT_S16:
        case LISIDUL_FORMAT_U16: return 2;
        case LISIDUL_FORMAT_S64:
        case LISIDUL_FORMAT_U64: return 8;
        default: return 4;
    }
}

/* Inputs and output may differ in element type (a comparison reads floats and writes booleans). */
void forward_eltwise(ai_layer* layer) {
    const ai_layer_eltwise* l = (const ai_layer_eltwise*)layer;
    if (!rt_layer_ok(layer, 2, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (elem_bytes(layer->in[0]) != elem_bytes(layer->in[1])) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    run_eltwise(layer, l->buffer_operation, NULL, elem_bytes(layer->in[0]), elem_bytes(layer->out[0]));
}

void forward_eltwise_integer_INT8(ai_layer* layer) {
    const ai_layer_eltwise* l = (const ai_layer_eltwise*)layer;
    ai_eltwise_params p;
    const ai_tensor *a, *b, *o;
    if (!rt_layer_ok(layer, 2, 1, 0)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    a = layer->in[0];
    b = layer->in[1];
    o = layer->out[0];
    if ((o->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_BOOL)
        ai_eltwise_prepare_compare(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b));
    else if (l->buffer_operation == ai_mul_buffer_INT8)
        ai_eltwise_prepare_mul(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b), rt_scale(o, 0), rt_zero(o));
    else if (l->buffer_operation == ai_squared_diff_buffer_INT8)
        ai_eltwise_prepare_squared_diff(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b), rt_scale(o, 0),
                                        rt_zero(o));
    else if (l->buffer_operation == ai_sub_buffer_INT8)
        prepare_sub(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b), rt_scale(o, 0), rt_zero(o), 20);
    else if (l->buffer_operation == ai_div_buffer_INT8)
        prepare_div(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b), rt_scale(o, 0), rt_zero(o));
    else
        ai_eltwise_prepare_add(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b), rt_scale(o, 0), rt_zero(o));
    run_eltwise(layer, l->buffer_operation, &p, sizeof(ai_i8), sizeof(ai_i8));
}

void forward_eltwise_integer_INT16(ai_layer* layer) {
    const ai_layer_eltwise* l = (const ai_layer_eltwise*)layer;
    ai_eltwise_params p;
    const ai_tensor *a, *b, *o;
    if (!rt_layer_ok(layer, 2, 1, 0) ||
        (l->buffer_operation != ai_sum_buffer_INT16 && l->buffer_operation != ai_sub_buffer_INT16 &&
         l->buffer_operation != ai_mul_buffer_INT16 && l->buffer_operation != ai_squared_diff_buffer_INT16)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    a = layer->in[0];
    b = layer->in[1];
    o = layer->out[0];
    /* The product and the squared difference hold in 32 bits only with zero points 0. */
    if ((l->buffer_operation == ai_mul_buffer_INT16 || l->buffer_operation == ai_squared_diff_buffer_INT16) &&
        (rt_zero(a) != 0 || rt_zero(b) != 0 || rt_zero(o) != 0)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (l->buffer_operation == ai_mul_buffer_INT16)
        ai_eltwise_prepare_mul(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b), rt_scale(o, 0), rt_zero(o));
    else if (l->buffer_operation == ai_squared_diff_buffer_INT16)
        prepare_rescaled(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b), rt_scale(o, 0), rt_zero(o), 0, 2);
    else if (l->buffer_operation == ai_sub_buffer_INT16)
        prepare_sub(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b), rt_scale(o, 0), rt_zero(o), 15);
    else
        prepare_rescaled(&p, rt_scale(a, 0), rt_zero(a), rt_scale(b, 0), rt_zero(b), rt_scale(o, 0), rt_zero(o), 15,
                         1);
    p.act_min = -32768;
    p.act_max = 32767;
    run_eltwise(layer, l->buffer_operation, &p, sizeof(ai_i16), sizeof(ai_i16));
}

/* uint8 codes of zero point z are int8 codes c - 128 of zero point z - 128: the same differences to the
 * zero point, hence TFLite's uint8 arithmetic exactly. Each uint8 buffer function shifts a chunk of its
 * operands, runs the int8 one with parameters of shifted zero points and shifts the result back. */
#define RT_U8_CHUNK 64
#define RT_U8_VIA_S8_FN(name_, s8_)                                                                    \
    void name_(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,        \
               ai_size b_step, const ai_eltwise_params* p) {                                           \
        ai_u8* o = (ai_u8*)out;                                                                      \
        const ai_u8* x = (const ai_u8*)a;                                                            \
        const ai_u8* y = (const ai_u8*)b;                                                            \
        ai_i8 sx[RT_U8_CHUNK], sy[RT_U8_CHUNK], so[RT_U8_CHUNK];                                     \
        ai_size i, k, m;                                                                             \
        for (i = 0; i < n; i += m) {                                                                 \
            m = n - i < RT_U8_CHUNK ? n - i : RT_U8_CHUNK;                                           \
            for (k = 0; k < m; ++k) {                                                                \
                sx[k] = (ai_i8)((ai_i32)x[(i + k) * a_step] - 128);                                  \
                sy[k] = (ai_i8)((ai_i32)y[(i + k) * b_step] - 128);                                  \
            }                                                                                        \
            s8_(so, sx, sy, m, 1, 1, p);                                                             \
            for (k = 0; k < m; ++k) o[i + k] = (ai_u8)((ai_i32)so[k] + 128);                          \
        }                                                                                            \
    }
RT_U8_VIA_S8_FN(ai_sum_buffer_UINT8, ai_sum_buffer_INT8)
RT_U8_VIA_S8_FN(ai_sub_buffer_UINT8, ai_sub_buffer_INT8)
RT_U8_VIA_S8_FN(ai_mul_buffer_UINT8, ai_mul_buffer_INT8)
RT_U8_VIA_S8_FN(ai_max_buffer_UINT8, ai_max_buffer_INT8)
RT_U8_VIA_S8_FN(ai_min_buffer_UINT8, ai_min_buffer_INT8)
RT_U8_VIA_S8_FN(ai_squared_diff_buffer_UINT8, ai_squared_diff_buffer_INT8)
RT_U8_VIA_S8_FN(ai_div_buffer_UINT8, ai_div_buffer_INT8)
#undef RT_U8_VIA_S8_FN
#undef RT_U8_CHUNK

/* A uint8 tensor's zero point less 128 (its byte is stored in the signed zero-point array). */
static ai_i32 u8_zero_as_s8(const ai_tensor* t) {
    if (t->intq.size && t->intq.zeropoint && !(t->format & AI_FMT_FLAG_ZERO16))
        return (ai_i32)(ai_u8)t->intq.zeropoint[0] - 128;
    return rt_zero(t) - 128;
}

/* The int8 kernel's parameters for the uint8 buffer functions above (zero points less 128); any other
 * buffer function, or a tensor not of uint8 codes, is refused. */
void forward_eltwise_integer_UINT8(ai_layer* layer) {
    const ai_layer_eltwise* l = (const ai_layer_eltwise*)layer;
    ai_eltwise_params p;
    const ai_tensor *a, *b, *o;
    ai_eltwise_buffer_func f;
    ai_i32 za, zb, zo;
    if (!rt_layer_ok(layer, 2, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    f = l->buffer_operation;
    a = layer->in[0];
    b = layer->in[1];
    o = layer->out[0];
    if ((a->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_U8 || (b->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_U8 ||
        (o->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_U8) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    za = u8_zero_as_s8(a);
    zb = u8_zero_as_s8(b);
    zo = u8_zero_as_s8(o);
    if (f == ai_mul_buffer_UINT8)
        ai_eltwise_prepare_mul(&p, rt_scale(a, 0), za, rt_scale(b, 0), zb, rt_scale(o, 0), zo);
    else if (f == ai_squared_diff_buffer_UINT8)
        ai_eltwise_prepare_squared_diff(&p, rt_scale(a, 0), za, rt_scale(b, 0), zb, rt_scale(o, 0), zo);
    else if (f == ai_sub_buffer_UINT8)
        prepare_sub(&p, rt_scale(a, 0), za, rt_scale(b, 0), zb, rt_scale(o, 0), zo, 20);
    else if (f == ai_div_buffer_UINT8)
        prepare_div(&p, rt_scale(a, 0), za, rt_scale(b, 0), zb, rt_scale(o, 0), zo);
    else if (f == ai_sum_buffer_UINT8 || f == ai_max_buffer_UINT8 || f == ai_min_buffer_UINT8)
        ai_eltwise_prepare_add(&p, rt_scale(a, 0), za, rt_scale(b, 0), zb, rt_scale(o, 0), zo);
    else {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    run_eltwise(layer, f, &p, sizeof(ai_u8), sizeof(ai_u8));
}

/* ---------------------------------------------------------------- run-time quantisation */

/* One value of a single-value parameter tensor: a float scale or an 8-bit zero point. */
static ai_float qlinear_scale_of(const ai_tensor* t, int* ok) {
    if ((t->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || rt_count(t) != 1) {
        *ok = 0;
        return 0.0f;
    }
    return ((const ai_float*)t->data)[0];
}

static ai_i32 qlinear_zero_of(const ai_tensor* t, ai_u32 codes_format, int* ok) {
    if ((t->format & LISIDUL_FORMAT_MASK) != codes_format || rt_count(t) != 1) {
        *ok = 0;
        return 0;
    }
    return codes_format == LISIDUL_FORMAT_S8 ? (ai_i32)((const ai_i8*)t->data)[0] : (ai_i32)((const ai_u8*)t->data)[0];
}

static ai_i32 qlinear_code_at(const ai_tensor* t, ai_size i) {
    const ai_u32 f = t->format & LISIDUL_FORMAT_MASK;
    if (f == LISIDUL_FORMAT_S16) return (ai_i32)((const ai_i16*)t->data)[i];
    return f == LISIDUL_FORMAT_S8 ? (ai_i32)((const ai_i8*)t->data)[i] : (ai_i32)((const ai_u8*)t->data)[i];
}

/* Each code dequantised in float, the operation (the layer's float function) in float and its
 * result quantised again: divided by the output scale, rounded half to even, the zero point added
 * and saturated to the codes' range. With `zero_first` the zero point is added before the
 * rounding (a tie then goes to the even code, not to the even step). The operands broadcast over
 * (n, h, w, ch). */
static void dequantised_run(const ai_layer_eltwise* l, const ai_tensor* a, const ai_tensor* b, const ai_tensor* o,
                            ai_u32 codes, ai_float sa, ai_i32 za, ai_float sb, ai_i32 zb, ai_float so, ai_i32 zo,
                            int zero_first) {
    const ai_u32 on = dim(o->n), oh = dim(o->h), ow = dim(o->w), oc = dim(o->ch);
    const ai_i32 lo = codes == LISIDUL_FORMAT_S16 ? -32768 : codes == LISIDUL_FORMAT_S8 ? -128 : 0;
    const ai_i32 hi = codes == LISIDUL_FORMAT_S16 ? 32767 : codes == LISIDUL_FORMAT_S8 ? 127 : 255;
    /* Twice the codes' span: beyond it every quotient saturates, whatever the zero point. */
    const ai_float bound = 2.0f * (ai_float)(hi - lo + 1);
    ai_u32 n, y, x, c;
    for (n = 0; n < on; ++n)
        for (y = 0; y < oh; ++y)
            for (x = 0; x < ow; ++x)
                for (c = 0; c < oc; ++c) {
#define RT_QL_AT(t_) ((((ai_size)(dim(t_->n) == 1 ? 0 : n) * dim(t_->h) + (dim(t_->h) == 1 ? 0 : y)) * dim(t_->w) + \
                       (dim(t_->w) == 1 ? 0 : x)) * dim(t_->ch) + (dim(t_->ch) == 1 ? 0 : c))
                    const ai_float va = sa * (ai_float)(qlinear_code_at(a, RT_QL_AT(a)) - za);
                    const ai_float vb = sb * (ai_float)(qlinear_code_at(b, RT_QL_AT(b)) - zb);
#undef RT_QL_AT
                    const ai_float r = l->operation(va, vb) / so;
                    ai_float q = zero_first ? rintf(r + (ai_float)zo) : rintf(r);
                    ai_i32 v;
                    const ai_size at = (((ai_size)n * oh + y) * ow + x) * oc + c;
                    /* Saturated in float first: a quotient beyond the integers (or NaN) has no cast. */
                    if (q != q) q = 0.0f;
                    if (q < -bound) q = -bound;
                    if (q > bound) q = bound;
                    v = (ai_i32)q + (zero_first ? 0 : zo);
                    v = RT_MAX(v, lo);
                    v = RT_MIN(v, hi);
                    if (codes == LISIDUL_FORMAT_S16)
                        ((ai_i16*)o->data)[at] = (ai_i16)v;
                    else if (codes == LISIDUL_FORMAT_S8)
                        ((ai_i8*)o->data)[at] = (ai_i8)v;
                    else
                        ((ai_u8*)o->data)[at] = (ai_u8)v;
                }
}

static int broadcasts_to(const ai_tensor* t, const ai_tensor* o) {
    return (dim(t->n) == dim(o->n) || dim(t->n) == 1) && (dim(t->h) == dim(o->h) || dim(t->h) == 1) &&
           (dim(t->w) == dim(o->w) || dim(t->w) == 1) && (dim(t->ch) == dim(o->ch) || dim(t->ch) == 1);
}

/* Inputs: codes a, scale a, zero point a, codes b, scale b, zero point b, scale out, zero
 * point out; the parameters are tensors the network reads at run time (graph inputs), each
 * one value. The zero point is added before the rounding, as ONNX Runtime's QLinearAdd and
 * QLinearMul add it. */
void forward_eltwise_qlinear(ai_layer* layer) {
    const ai_layer_eltwise* l = (const ai_layer_eltwise*)layer;
    const ai_tensor *a, *b, *o;
    ai_u32 codes;
    ai_float sa, sb, so;
    ai_i32 za, zb, zo;
    int ok = 1;
    if (!rt_layer_ok(layer, 8, 1, 0) || !l->operation) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    a = layer->in[0];
    b = layer->in[3];
    o = layer->out[0];
    codes = a->format & LISIDUL_FORMAT_MASK;
    if ((codes != LISIDUL_FORMAT_S8 && codes != LISIDUL_FORMAT_U8) || (b->format & LISIDUL_FORMAT_MASK) != codes ||
        (o->format & LISIDUL_FORMAT_MASK) != codes) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    sa = qlinear_scale_of(layer->in[1], &ok);
    za = qlinear_zero_of(layer->in[2], codes, &ok);
    sb = qlinear_scale_of(layer->in[4], &ok);
    zb = qlinear_zero_of(layer->in[5], codes, &ok);
    so = qlinear_scale_of(layer->in[6], &ok);
    zo = qlinear_zero_of(layer->in[7], codes, &ok);
    if (!ok || !broadcasts_to(a, o) || !broadcasts_to(b, o)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    dequantised_run(l, a, b, o, codes, sa, za, sb, zb, so, zo, 1);
}

/* Two 8-bit or int16 operands of one code type and one scale each (their tensors' formats),
 * computed in float as an ONNX model's quantised operators are, where the fixed-point rescaling of
 * forward_eltwise_integer_INT8 and _INT16 rounds exact ties upwards. */
/* The zero point of an 8-bit tensor: an unsigned tensor's byte read as unsigned. */
static ai_i32 zero_of_codes(const ai_tensor* t, ai_u32 codes) {
    if (codes == LISIDUL_FORMAT_U8 && t->intq.size && t->intq.zeropoint && !(t->format & AI_FMT_FLAG_ZERO16))
        return (ai_i32)(ai_u8)t->intq.zeropoint[0];
    return rt_zero(t);
}

static void integer_float(ai_layer* layer, int zero_first) {
    const ai_layer_eltwise* l = (const ai_layer_eltwise*)layer;
    const ai_tensor *a, *b, *o;
    ai_u32 codes;
    if (!rt_layer_ok(layer, 2, 1, 0) || !l->operation) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    a = layer->in[0];
    b = layer->in[1];
    o = layer->out[0];
    codes = a->format & LISIDUL_FORMAT_MASK;
    if ((codes != LISIDUL_FORMAT_S8 && codes != LISIDUL_FORMAT_U8 && codes != LISIDUL_FORMAT_S16) ||
        (b->format & LISIDUL_FORMAT_MASK) != codes || (o->format & LISIDUL_FORMAT_MASK) != codes ||
        !broadcasts_to(a, o) || !broadcasts_to(b, o)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    dequantised_run(l, a, b, o, codes, rt_scale(a, 0), zero_of_codes(a, codes), rt_scale(b, 0), zero_of_codes(b, codes),
                    rt_scale(o, 0), zero_of_codes(o, codes), zero_first);
}

/* DequantizeLinear, the operation, QuantizeLinear: the quotient rounded, then the zero point added. */
void forward_eltwise_integer_float(ai_layer* layer) { integer_float(layer, 0); }

/* QLinearAdd or QLinearMul with constant parameters: the zero point added before the rounding. */
void forward_eltwise_integer_float_qlinear(ai_layer* layer) { integer_float(layer, 1); }

/* A merged activation: the layer's generated buffer function over its one input, the input
 * given as both operands (the function leaves the second unused). Output and input may share
 * a buffer: each element is read before it is written. */
void forward_nl_custom(ai_layer* layer) {
    const ai_layer_eltwise* l = (const ai_layer_eltwise*)layer;
    const ai_tensor *a, *o;
    if (!rt_layer_ok(layer, 1, 1, 0) || !l->buffer_operation) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    a = layer->in[0];
    o = layer->out[0];
    if ((a->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (o->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || rt_count(a) != rt_count(o)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    l->buffer_operation(o->data, a->data, a->data, rt_count(o), 1, 1, NULL);
}
