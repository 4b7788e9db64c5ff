/* Activations, float and int8 (TFLite reference arithmetic; int8 softmax in gemmlowp fixed point). */
#include <math.h>
#include <string.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "ai_internal.h"

/* ------------------------------------------------------------------ float */

static const ai_float* float_params(const ai_array* params, ai_size need) {
    if (!params || !params->data || params->size < need || (params->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT)
        return NULL;
    return (const ai_float*)params->data;
}

void nl_func_relu_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                            const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = float_params(params, 1);
    ai_size i;
    (void)fmt_in; (void)fmt_out;
    if (p && params->size >= 3) {
        /* The generic relu (threshold t, slope a, upper bound m, none when negative): x from t
         * up to m, a * (x - t) below t; TFLite's leaky relu is t = 0. */
        const ai_float t = p[0], a = p[1], m = p[2];
        for (i = 0; i < size; ++i) {
            ai_float v = x[i] >= t ? x[i] : a * (x[i] - t);
            if (m >= 0.0f && v > m) v = m;
            o[i] = v;
        }
        return;
    }
    /* Plain and capped (relu6) loops apart, four lanes at a time where SSE is there: maxps(x, 0)
     * is x > 0 ? x : 0 and minps(cap, v) is v > cap ? cap : v, lane by lane, so the bits are the
     * scalar loop's (NaN and signed zeros included). Each block is read before it is written: the
     * output may lie over the input. */
    i = 0;
    if (!p) {
#if defined(__SSE__)
        const __m128 zero = _mm_setzero_ps();
        for (; i + 4 <= size; i += 4) _mm_storeu_ps(o + i, _mm_max_ps(_mm_loadu_ps(x + i), zero));
#endif
        for (; i < size; ++i) o[i] = x[i] > 0.0f ? x[i] : 0.0f;
        return;
    }
    {
        const ai_float cap = p[0];
#if defined(__SSE__)
        const __m128 zero = _mm_setzero_ps(), capv = _mm_set1_ps(cap);
        for (; i + 4 <= size; i += 4)
            _mm_storeu_ps(o + i, _mm_min_ps(capv, _mm_max_ps(_mm_loadu_ps(x + i), zero)));
#endif
        for (; i < size; ++i) {
            ai_float v = x[i] > 0.0f ? x[i] : 0.0f;
            if (v > cap) v = cap;
            o[i] = v;
        }
    }
}

void nl_func_clip_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                            const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = float_params(params, 2);
    const ai_float lo = p ? p[0] : -HUGE_VALF, hi = p ? p[1] : HUGE_VALF;
    ai_size i;
    (void)fmt_in; (void)fmt_out;
    i = 0;
#if defined(__SSE__)
    {
        /* maxps(x, lo) and minps(v, hi) are RT_MAX and RT_MIN lane by lane: the same bits. */
        const __m128 lov = _mm_set1_ps(lo), hiv = _mm_set1_ps(hi);
        for (; i + 4 <= size; i += 4)
            _mm_storeu_ps(o + i, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(x + i), lov), hiv));
    }
#endif
    for (; i < size; ++i) o[i] = RT_MIN(RT_MAX(x[i], lo), hi);
}

void nl_func_sigmoid_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                               const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_size i;
    (void)params; (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) o[i] = ai_sigmoidf(x[i]);
}

void nl_func_tanh_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                            const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_size i;
    (void)params; (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) o[i] = ai_tanhf(x[i]);
}

/* exp(beta (x - max)) / sum, TFLite's order: the difference first, then beta. Beta 1 keeps its
 * own loop (no multiply); any other beta, 0 included, multiplies each difference. */
static void softmax_f32(ai_float* out, const ai_float* in, ai_size outer, ai_size inner, ai_size axis_elem,
                        ai_float beta) {
    ai_size o, i, c;
    for (o = 0; o < outer; ++o) {
        for (i = 0; i < inner; ++i) {
            const ai_float* x = in + o * axis_elem * inner + i;
            ai_float* y = out + o * axis_elem * inner + i;
            ai_float mx = x[0], sum = 0.0f;
            for (c = 1; c < axis_elem; ++c) mx = RT_MAX(mx, x[c * inner]);
            if (beta == 1.0f) {
                for (c = 0; c < axis_elem; ++c) {
                    const ai_float e = ai_expf(x[c * inner] - mx);
                    y[c * inner] = e;
                    sum += e;
                }
            } else {
                for (c = 0; c < axis_elem; ++c) {
                    const ai_float e = ai_expf((x[c * inner] - mx) * beta);
                    y[c * inner] = e;
                    sum += e;
                }
            }
            for (c = 0; c < axis_elem; ++c) y[c * inner] = y[c * inner] / sum;
        }
    }
}

/* x - max - log(sum(exp(x - max))), ONNX Runtime's order: no exponential of a row is divided
 * and taken the log of, so a row too wide or too spread for float's exp to hold every term
 * keeps its finite values where log(softmax) gives -inf. */
static void log_softmax_f32(ai_float* out, const ai_float* in, ai_size outer, ai_size inner, ai_size axis_elem) {
    ai_size o, i, c;
    for (o = 0; o < outer; ++o) {
        for (i = 0; i < inner; ++i) {
            const ai_float* x = in + o * axis_elem * inner + i;
            ai_float* y = out + o * axis_elem * inner + i;
            ai_float mx = x[0], sum = 0.0f, log_sum;
            for (c = 1; c < axis_elem; ++c) mx = RT_MAX(mx, x[c * inner]);
            for (c = 0; c < axis_elem; ++c) sum += ai_expf(x[c * inner] - mx);
            log_sum = ai_logf(sum);
            for (c = 0; c < axis_elem; ++c) y[c * inner] = x[c * inner] - mx - log_sum;
        }
    }
}

static ai_array lite_params(const ai_handle params, ai_size n) {
    ai_array a;
    a.format = LISIDUL_FORMAT_FLOAT;
    a.size = params ? n : 0;
    a.data = params;
    return a;
}

void forward_lite_nl_relu_if32of32(ai_handle out, const ai_handle in, const ai_i32 size, const ai_handle params) {
    nl_func_relu_array_f32(out, in, size > 0 ? (ai_size)size : 0, NULL, NULL, NULL);
    (void)params;
}

void forward_lite_nl_clip_if32of32(ai_handle out, const ai_handle in, const ai_i32 size, const ai_handle params) {
    const ai_array p = lite_params(params, 2);
    nl_func_clip_array_f32(out, in, size > 0 ? (ai_size)size : 0, params ? &p : NULL, NULL, NULL);
}

void forward_lite_nl_sigmoid_if32of32(ai_handle out, const ai_handle in, const ai_i32 size,
                                      const ai_handle params) {
    (void)params;
    nl_func_sigmoid_array_f32(out, in, size > 0 ? (ai_size)size : 0, NULL, NULL, NULL);
}

void forward_lite_nl_tanh_if32of32(ai_handle out, const ai_handle in, const ai_i32 size, const ai_handle params) {
    (void)params;
    nl_func_tanh_array_f32(out, in, size > 0 ? (ai_size)size : 0, NULL, NULL, NULL);
}

void forward_lite_nl_softmax_if32of32(ai_handle out, const ai_handle in, const ai_i32 size, const ai_size inner_loop,
                                      const ai_size axis_elem) {
    const ai_size inner = inner_loop ? inner_loop : 1;
    if (size <= 0 || axis_elem == 0) return;
    softmax_f32((ai_float*)out, (const ai_float*)in, (ai_size)size / (inner * axis_elem), inner, axis_elem, 1.0f);
}

void forward_lite_nl_softmax_beta_if32of32(ai_handle out, const ai_handle in, const ai_i32 size,
                                           const ai_size inner_loop, const ai_size axis_elem, const ai_float beta) {
    const ai_size inner = inner_loop ? inner_loop : 1;
    if (size <= 0 || axis_elem == 0) return;
    softmax_f32((ai_float*)out, (const ai_float*)in, (ai_size)size / (inner * axis_elem), inner, axis_elem, beta);
}

void forward_lite_nl_log_softmax_if32of32(ai_handle out, const ai_handle in, const ai_i32 size,
                                          const ai_size inner_loop, const ai_size axis_elem) {
    const ai_size inner = inner_loop ? inner_loop : 1;
    if (size <= 0 || axis_elem == 0) return;
    log_softmax_f32((ai_float*)out, (const ai_float*)in, (ai_size)size / (inner * axis_elem), inner, axis_elem);
}

/* ------------------------------------------------------------------ int8 softmax */

#define FP_MAX (2147483647)
#define FP_MIN (-2147483647 - 1)

static ai_i32 fp_mul(ai_i32 a, ai_i32 b) { return ai_saturating_rounding_doubling_high_mul(a, b); }

static ai_i32 fp_sat_shift(ai_i32 x, int exponent) {
    /* SaturatingRoundingMultiplyByPOT */
    if (exponent > 0) {
        const ai_i32 threshold = (ai_i32)((1u << (31 - exponent)) - 1u);
        if (x > threshold) return FP_MAX;
        if (x < -threshold) return FP_MIN;
        return (ai_i32)((ai_u32)x << exponent);
    }
    if (exponent < 0) return ai_rounding_divide_by_pot(x, -exponent);
    return x;
}

/* exp(x) for x in [-1/4, 0), Q0.31 in and out. */
static ai_i32 exp_on_interval(ai_i32 a) {
    const ai_i32 constant_term = 1895147668;
    const ai_i32 constant_1_over_3 = 715827883;
    const ai_i32 x = a + (1 << 28);
    const ai_i32 x2 = fp_mul(x, x);
    const ai_i32 x3 = fp_mul(x2, x);
    const ai_i32 x4 = fp_mul(x2, x2);
    const ai_i32 x4_over_4 = fp_sat_shift(x4, -2);
    const ai_i32 poly = fp_sat_shift(fp_mul(x4_over_4 + x3, constant_1_over_3) + x2, -1);
    return constant_term + fp_mul(constant_term, x + poly);
}

/* exp(a) for a <= 0 given with 5 integer bits; result Q0.31. */
static ai_i32 exp_on_negative_values(ai_i32 a) {
    const int frac = 26;
    const ai_i32 one_quarter = 1 << (frac - 2);
    const ai_i32 mask = one_quarter - 1;
    const ai_i32 a_mod_quarter_minus_one_quarter = (a & mask) - one_quarter;
    ai_i32 result = exp_on_interval(fp_sat_shift(a_mod_quarter_minus_one_quarter, 5));
    const ai_i32 remainder = a_mod_quarter_minus_one_quarter - a;
    static const ai_i32 multipliers[7] = {1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};
    int k;
    for (k = 0; k < 7; ++k) {
        const int exponent = k - 2;
        if (remainder & (1 << (frac + exponent))) result = fp_mul(result, multipliers[k]);
    }
    if (a == 0) result = FP_MAX;
    return result;
}

/* Two's complement sum and difference (no signed overflow): the framework's fixed-point adds wrap,
 * which a divisor at its zero point reaches (its reciprocal's argument leaves [0, 1)). */
static ai_i32 wrap_add(ai_i32 a, ai_i32 b) { return (ai_i32)((ai_u32)a + (ai_u32)b); }
static ai_i32 wrap_sub(ai_i32 a, ai_i32 b) { return (ai_i32)((ai_u32)a - (ai_u32)b); }

/* 1 / (1 + x) for x in [0, 1), Q0.31 in and out. */
ai_i32 rt_one_over_one_plus_x(ai_i32 a) {
    const ai_i64 sum = (ai_i64)a + (ai_i64)FP_MAX;
    const ai_i32 half_denominator = (ai_i32)((sum + (sum >= 0 ? 1 : -1)) / 2);
    const ai_i32 constant_48_over_17 = 1515870810;
    const ai_i32 constant_neg_32_over_17 = -1010580540;
    const ai_i32 f2_one = 1 << 29;
    ai_i32 x = wrap_add(constant_48_over_17, fp_mul(half_denominator, constant_neg_32_over_17));
    int i;
    for (i = 0; i < 3; ++i) {
        const ai_i32 half_denominator_times_x = fp_mul(half_denominator, x);
        const ai_i32 one_minus = wrap_sub(f2_one, half_denominator_times_x);
        x = wrap_add(x, fp_sat_shift(fp_mul(x, one_minus), 2));
    }
    return fp_sat_shift(x, 1);
}

/* The exponentials of one call, kept by the difference to the row's maximum (entry d holds
 * exp(-d)): e is the caller's scratch of n entries (none: every exponential is computed where it is
 * read). They depend on the difference only, so one table serves all rows: with more elements than
 * entries it is marked empty (-1) once and filled as the rows first meet a difference; otherwise
 * each row writes the entries it meets before reading them, which spares the marking. */
typedef struct {
    ai_i32* e;
    ai_size n;
    int kept; /* entries written by earlier rows stay good (the table was marked empty) */
    ai_i32 multiplier, left_shift, diff_min;
} sm_exps;

static void sm_exps_init(sm_exps* t, ai_i32* scratch, ai_size scratch_entries, ai_size elements, ai_i32 multiplier,
                         ai_i32 left_shift, ai_i32 diff_min) {
    /* The compiler sizes the scratch for the differences above diff_min, 256 at most. */
    const ai_size reach = diff_min < -255 ? 256 : diff_min < 0 ? (ai_size)-diff_min : 0;
    t->e = scratch;
    t->n = scratch ? RT_MIN(reach, scratch_entries) : 0;
    t->kept = elements > t->n;
    t->multiplier = multiplier;
    t->left_shift = left_shift;
    t->diff_min = diff_min;
    if (t->kept && t->n) memset(t->e, 0xff, t->n * sizeof(ai_i32));
}

static ai_i32 sm_exp(const sm_exps* t, ai_i32 d) {
    return exp_on_negative_values(ai_multiply_by_quantized_multiplier_greater_than_one(-d, t->multiplier, t->left_shift));
}

/* One row's sum of exponentials (Q12.19) over the differences to its maximum, and its reciprocal:
 * the scale (Q0.31) and the bits the sum has over one. Every entry of the table below its size
 * that the row reaches is written here, for the row's output to read. */
static ai_i32 softmax_s8_row_scale(const ai_i8* x, ai_size inner, ai_size axis_elem, ai_i32 mx, sm_exps* t,
                                   int* num_bits_over_unit) {
    const int accumulation_bits = 12;
    ai_i32 sum = 0;
    int headroom;
    ai_size c;
    for (c = 0; c < axis_elem; ++c) {
        const ai_i32 d = mx - (ai_i32)x[c * inner];
        ai_i32 e;
        if ((ai_size)d < t->n) {
            if (!t->kept || (e = t->e[d]) < 0) e = t->e[d] = sm_exp(t, d);
        } else if (-d >= t->diff_min) {
            e = sm_exp(t, d);
        } else {
            continue;
        }
        sum += fp_sat_shift(e, -accumulation_bits);
    }
    headroom = rt_leading_zeros((ai_u32)sum);
    *num_bits_over_unit = accumulation_bits - headroom;
    return rt_one_over_one_plus_x((ai_i32)(((ai_u32)sum << headroom) - (1u << 31)));
}

/* Both int8 kernels, to 8 and to 16 bits (output scale 2^-bits, zero point -2^(bits-1)), one body
 * written out for each output type so that neither tests the type per element. A row's shift
 * past 31 bits (a sum of 512 or more, int8 out: C does not define the shift) rounds every quotient
 * of a non-negative 32-bit value to 0: a scale of 0 gives those zeros at a shift C defines. To 16 bits the sum of
 * at most 4095 terms has one bit of headroom at least and reaches one (the maximum's term), so the
 * shift lies in [15, 26]; that output must not lie over the input (twice its size, it would
 * overwrite inputs the second pass still reads). */
#define RT_SOFTMAX_S8(name_, out_t_, bits_)                                                                         \
    static void name_(out_t_* out, const ai_i8* in, ai_size outer, ai_size inner, ai_size axis_elem, sm_exps* t) { \
        const ai_i32 lowest = -(1 << ((bits_) - 1)), highest = (1 << ((bits_) - 1)) - 1;                           \
        ai_size o, i, c;                                                                                            \
        for (o = 0; o < outer; ++o) {                                                                               \
            for (i = 0; i < inner; ++i) {                                                                           \
                const ai_i8* x = in + o * axis_elem * inner + i;                                                    \
                out_t_* y = out + o * axis_elem * inner + i;                                                        \
                ai_i32 mx = -128, scale;                                                                            \
                int num_bits_over_unit, out_shift;                                                                  \
                for (c = 0; c < axis_elem; ++c) mx = RT_MAX(mx, (ai_i32)x[c * inner]);                              \
                scale = softmax_s8_row_scale(x, inner, axis_elem, mx, t, &num_bits_over_unit);                      \
                out_shift = num_bits_over_unit + 31 - (bits_);                                                      \
                if (out_shift > 31) {                                                                               \
                    scale = 0;                                                                                      \
                    out_shift = 31;                                                                                 \
                }                                                                                                   \
                for (c = 0; c < axis_elem; ++c) {                                                                   \
                    const ai_i32 d = mx - (ai_i32)x[c * inner];                                                     \
                    ai_i32 e, v;                                                                                    \
                    if ((ai_size)d < t->n) {                                                                        \
                        e = t->e[d];                                                                                \
                    } else if (-d >= t->diff_min) {                                                                 \
                        e = sm_exp(t, d);                                                                           \
                    } else {                                                                                        \
                        y[c * inner] = (out_t_)lowest;                                                              \
                        continue;                                                                                   \
                    }                                                                                               \
                    v = ai_rounding_divide_by_pot(fp_mul(scale, e), out_shift) + lowest;                            \
                    y[c * inner] = (out_t_)RT_MIN(RT_MAX(v, lowest), highest);                                     \
                }                                                                                                   \
            }                                                                                                       \
        }                                                                                                           \
    }

RT_SOFTMAX_S8(softmax_s8, ai_i8, 8)
RT_SOFTMAX_S8(softmax_s8_s16, ai_i16, 16)
#undef RT_SOFTMAX_S8

void forward_lite_nl_softmax_is8os8(ai_i8* out, const ai_i8* in, const ai_u32 size, const ai_size inner_loop,
                                    const ai_size axis_elem, const ai_i32 multiplier, const ai_i32 left_shift,
                                    const ai_i32 diff_min, ai_i32* scratch) {
    const ai_size inner = inner_loop ? inner_loop : 1;
    sm_exps t;
    if (size == 0 || axis_elem == 0) return;
    /* The scratch, when given, is the compiler's: one entry per difference above diff_min, 256 at most. */
    sm_exps_init(&t, scratch, 256, size, multiplier, left_shift, diff_min);
    softmax_s8(out, in, size / (inner * axis_elem), inner, axis_elem, &t);
}

/* ------------------------------------------------------------------ int8 log-softmax */

static ai_i32 fp_add_wrap(ai_i32 a, ai_i32 b) { return (ai_i32)((ai_u32)a + (ai_u32)b); }
static ai_i32 fp_sub_wrap(ai_i32 a, ai_i32 b) { return (ai_i32)((ai_u32)a - (ai_u32)b); }
static ai_i32 fp_clamp64(ai_i64 v) { return (ai_i32)(v > FP_MAX ? FP_MAX : v < FP_MIN ? FP_MIN : v); }

/* (a + b) / 2 rounded away from zero, in 64 bits. */
static ai_i32 fp_rounding_half_sum(ai_i32 a, ai_i32 b) {
    const ai_i64 sum = (ai_i64)a + (ai_i64)b;
    return (ai_i32)((sum + (sum >= 0 ? 1 : -1)) / 2);
}

/* log(x) for x >= 1 given with 12 integer bits (Q12.19), result with 5 (Q5.26): the exponent of x
 * from its leading zeros, the mantissa through a rational approximation around sqrt(sqrt(1/2)),
 * summed with one bit of headroom. */
static ai_i32 log_q12_to_q5(ai_i32 x) {
    const int input_bits = 12, output_bits = 5, accum_bits = 6;
    const ai_i32 log_2 = 1488522236, sqrt_sqrt_half = 1805811301, sqrt_half = 1518500250;
    const ai_i32 alpha_n = 117049297, alpha_d = 127690142, alpha_i = 1057819769, alpha_f = 638450708;
    const ai_i32 shifted_quarter = fp_sat_shift(536870912, -accum_bits);
    const int a_headroom_plus_1 = rt_leading_zeros((ai_u32)x);
    const ai_i32 r_a = fp_sat_shift(fp_mul(fp_sat_shift(x, a_headroom_plus_1 - 1), sqrt_half), 1);
    const ai_i32 a_adj = fp_clamp64((ai_i64)fp_sat_shift(input_bits - a_headroom_plus_1, 31 - accum_bits) +
                                    shifted_quarter);
    const int b_headroom = rt_leading_zeros((ai_u32)fp_mul(x, sqrt_half)) - 1;
    const ai_i32 r_b = fp_sat_shift(x, b_headroom);
    const ai_i32 b_adj = fp_clamp64((ai_i64)fp_sat_shift(input_bits - b_headroom, 31 - accum_bits) -
                                    shifted_quarter);
    const ai_i32 r = RT_MIN(r_a, r_b);
    const ai_i32 adj = RT_MAX(a_adj, b_adj);
    const ai_i32 p = fp_rounding_half_sum(r, sqrt_sqrt_half);
    const ai_i32 q0 = fp_sub_wrap(r, sqrt_sqrt_half);
    const ai_i32 q = fp_add_wrap(q0, q0);
    const ai_i32 sq = fp_mul(q, q);
    const ai_i32 num = fp_add_wrap(fp_mul(q, r), fp_mul(fp_mul(q, sq), alpha_n));
    const ai_i32 denom_minus_one =
        fp_add_wrap(fp_mul(p, fp_add_wrap(fp_add_wrap(alpha_i, q), fp_mul(alpha_d, sq))), fp_mul(alpha_f, q));
    const ai_i32 recip = rt_one_over_one_plus_x(denom_minus_one);
    const ai_i32 total = fp_add_wrap(fp_mul(adj, log_2), fp_mul(fp_sat_shift(num, -accum_bits), recip));
    return fp_sat_shift(total, accum_bits - output_bits);
}

/* TFLite's integer log-softmax: differences to the row's maximum scaled to Q5.26, their exponentials
 * summed in Q12.19, the log of the sum subtracted; output scale 16/256, zero point 127. */
static void log_softmax_s8(ai_i8* out, const ai_i8* in, ai_size outer, ai_size inner, ai_size axis_elem,
                           const ai_i32* p) {
    const ai_i32 multiplier = p[0], left_shift = p[1], reverse_multiplier = p[2], reverse_shift = p[3];
    const ai_i32 diff_min = p[4];
    ai_size o, i, c;
    for (o = 0; o < outer; ++o) {
        for (i = 0; i < inner; ++i) {
            const ai_i8* x = in + o * axis_elem * inner + i;
            ai_i8* y = out + o * axis_elem * inner + i;
            ai_i32 mx = -128, sum = 0, log_sum, adjusted_diff_min;
            for (c = 0; c < axis_elem; ++c) mx = RT_MAX(mx, (ai_i32)x[c * inner]);
            for (c = 0; c < axis_elem; ++c) {
                const ai_i32 diff = (ai_i32)x[c * inner] - mx;
                if (diff >= diff_min) {
                    const ai_i32 scaled = ai_multiply_by_quantized_multiplier(diff, multiplier, left_shift);
                    sum = fp_add_wrap(sum, fp_sat_shift(exp_on_negative_values(scaled), -12));
                }
            }
            log_sum = log_q12_to_q5(sum);
            /* The smallest difference whose result is above the lowest Q5.26 value. */
            adjusted_diff_min = RT_MAX(diff_min - 1, ai_multiply_by_quantized_multiplier(fp_add_wrap(log_sum, FP_MIN),
                                                                                         reverse_multiplier,
                                                                                         reverse_shift));
            for (c = 0; c < axis_elem; ++c) {
                const ai_i32 diff = (ai_i32)x[c * inner] - mx;
                if (diff > adjusted_diff_min) {
                    const ai_i32 scaled = ai_multiply_by_quantized_multiplier(diff, multiplier, left_shift);
                    const ai_i32 v = ai_rounding_divide_by_pot(fp_sub_wrap(scaled, log_sum), 31 - 5 - 4) + 127;
                    y[c * inner] = (ai_i8)RT_MIN(RT_MAX(v, -128), 127);
                } else {
                    y[c * inner] = -128;
                }
            }
        }
    }
}

void forward_lite_nl_log_softmax_is8os8(ai_i8* out, const ai_i8* in, const ai_u32 size, const ai_size inner_loop,
                                        const ai_size axis_elem, const ai_i32 multiplier, const ai_i32 left_shift,
                                        const ai_i32 reverse_multiplier, const ai_i32 reverse_shift,
                                        const ai_i32 diff_min) {
    const ai_size inner = inner_loop ? inner_loop : 1;
    ai_i32 p[5];
    if (size == 0 || axis_elem == 0) return;
    p[0] = multiplier;
    p[1] = left_shift;
    p[2] = reverse_multiplier;
    p[3] = reverse_shift;
    p[4] = diff_min;
    log_softmax_s8(out, in, size / (inner * axis_elem), inner, axis_elem, p);
}

/* ------------------------------------------------------------------ int8 element-wise */

/* The output range of a requantising clamp: [lo, hi] in output codes. */
static void clamp_range_s8(const ai_tensor* fo, ai_float lo_real, ai_float hi_real, int has_lo, int has_hi,
                           ai_i32 zo, ai_i32* lo, ai_i32* hi) {
    const ai_float so = fo ? rt_scale(fo, 0) : 1.0f;
    *lo = -128;
    *hi = 127;
    /* A zero bound (relu) is the zero point itself: no rounding call for it. */
    if (has_lo) *lo = RT_MAX(*lo, zo + (lo_real == 0.0f && so > 0.0f ? 0 : (ai_i32)ai_roundf(lo_real / so)));
    if (has_hi) *hi = RT_MIN(*hi, zo + (hi_real == 0.0f && so > 0.0f ? 0 : (ai_i32)ai_roundf(hi_real / so)));
}

/* The bounds of an integer clip stored as int8 codes of the output format (the generator quantises
 * them with the output's scale and zero point); NULL for any other parameter array. */
static const ai_i8* s8_code_params(const ai_array* params, ai_size need) {
    if (!params || !params->data || params->size < need || (params->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S8)
        return NULL;
    return (const ai_i8*)params->data;
}

/* The same bounds stored as uint8 codes (a clip of an unsigned tensor); 0 for any other array. */
static int u8_code_params(const ai_array* params, ai_size need, ai_i32* lo, ai_i32* hi) {
    const ai_u8* c;
    if (!params || !params->data || params->size < need || (params->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_U8)
        return 0;
    c = (const ai_u8*)params->data;
    *lo = (ai_i32)c[0];
    *hi = (ai_i32)c[1];
    return 1;
}

static int nl_is_u8(const ai_tensor* t) { return t && (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8; }

/* The zero point of an 8-bit tensor, read with the tensor's own sign. */
static ai_i32 nl_zero8(const ai_tensor* t) {
    if (!t || t->intq.size == 0 || !t->intq.zeropoint) return 0;
    return nl_is_u8(t) ? (ai_i32)(ai_u8)t->intq.zeropoint[0] : (ai_i32)t->intq.zeropoint[0];
}

/* Requantised and clamped to output codes [lo, hi] where either side is uint8: each side read and
 * written with its own sign, the bounds held to the output's code range. */
static void requant_clamp_codes_8(ai_handle out, ai_handle_const in, ai_size size, const ai_tensor* fi,
                                  const ai_tensor* fo, ai_i32 lo, ai_i32 hi) {
    const int in_u8 = nl_is_u8(fi), out_u8 = nl_is_u8(fo);
    const ai_float so = fo ? rt_scale(fo, 0) : 1.0f;
    const ai_float si = fi ? rt_scale(fi, 0) : so;
    const ai_i32 zi = nl_zero8(fi), zo = fo ? nl_zero8(fo) : zi;
    ai_i32 mult, shift;
    ai_size i;
    lo = RT_MAX(lo, out_u8 ? 0 : -128);
    hi = RT_MIN(hi, out_u8 ? 255 : 127);
    ai_quantize_multiplier((double)si / (double)so, &mult, &shift);
    for (i = 0; i < size; ++i) {
        const ai_i32 x = in_u8 ? (ai_i32)((const ai_u8*)in)[i] : (ai_i32)((const ai_i8*)in)[i];
        ai_i32 v = (mult == (1 << 30) && shift == 1) ? zo + (x - zi)
                                                     : zo + ai_multiply_by_quantized_multiplier(x - zi, mult, shift);
        v = RT_MAX(v, lo);
        v = RT_MIN(v, hi);
        if (out_u8)
            ((ai_u8*)out)[i] = (ai_u8)v;
        else
            ((ai_i8*)out)[i] = (ai_i8)v;
    }
}

/* Requantised from the input to the output format, then clamped to output codes [lo, hi]. */
static void requant_clamp_codes_s8(ai_i8* o, const ai_i8* x, ai_size size, const ai_tensor* fi, const ai_tensor* fo,
                                   ai_i32 lo, ai_i32 hi) {
    const ai_float so = fo ? rt_scale(fo, 0) : 1.0f;
    const ai_float si = fi ? rt_scale(fi, 0) : so;
    const ai_i32 zi = fi ? rt_zero(fi) : 0, zo = fo ? rt_zero(fo) : zi;
    ai_i32 mult, shift;
    ai_size i;
    ai_quantize_multiplier((double)si / (double)so, &mult, &shift);
    if (mult == (1 << 30) && shift == 1) {
        /* A multiplier of exactly one requantises every code to itself: a plain clamp. */
        for (i = 0; i < size; ++i) {
            ai_i32 v = zo + ((ai_i32)x[i] - zi);
            v = RT_MAX(v, lo);
            v = RT_MIN(v, hi);
            o[i] = (ai_i8)v;
        }
        return;
    }
    for (i = 0; i < size; ++i) {
        ai_i32 v = zo + ai_multiply_by_quantized_multiplier((ai_i32)x[i] - zi, mult, shift);
        v = RT_MAX(v, lo);
        v = RT_MIN(v, hi);
        o[i] = (ai_i8)v;
    }
}

static void requant_clamp_s8(ai_i8* o, const ai_i8* x, ai_size size, const ai_tensor* fi, const ai_tensor* fo,
                             ai_float lo_real, ai_float hi_real, int has_lo, int has_hi) {
    const ai_i32 zo = fo ? rt_zero(fo) : (fi ? rt_zero(fi) : 0);
    ai_i32 lo, hi;
    clamp_range_s8(fo, lo_real, hi_real, has_lo, has_hi, zo, &lo, &hi);
    requant_clamp_codes_s8(o, x, size, fi, fo, lo, hi);
}

int rt_nl_integer_clamp(ai_nl_array_func f, const ai_array* params, const ai_tensor* fmt, ai_i32* lo, ai_i32* hi) {
    const ai_i32 z = fmt ? rt_zero(fmt) : 0;
    if (f == nl_func_relu_array_integer) {
        const ai_float* p = float_params(params, 1);
        if (!p && (!fmt || rt_scale(fmt, 0) > 0.0f)) {
            /* The plain relu: from the zero point up (clamp_range_s8's answer, without its set-up). */
            *lo = RT_MAX(z, -128);
            *hi = 127;
            return 1;
        }
        clamp_range_s8(fmt, 0.0f, p ? p[0] : 0.0f, 1, p != NULL, z, lo, hi);
        return 1;
    }
    if (f == nl_func_clip_array_integer) {
        const ai_i8* codes = s8_code_params(params, 2);
        const ai_float* p = float_params(params, 2);
        if (codes) {
            *lo = RT_MAX((ai_i32)codes[0], -128);
            *hi = RT_MIN((ai_i32)codes[1], 127);
            return 1;
        }
        if (u8_code_params(params, 2, lo, hi)) {
            *lo = RT_MAX(*lo, nl_is_u8(fmt) ? 0 : -128);
            *hi = RT_MIN(*hi, nl_is_u8(fmt) ? 255 : 127);
            return 1;
        }
        clamp_range_s8(fmt, p ? p[0] : 0.0f, p ? p[1] : 0.0f, p != NULL, p != NULL, z, lo, hi);
        return 1;
    }
    return 0;
}

/* A real bound as an int16 code of the output, TFLite's way: zero point plus the float quotient
 * rounded half away from zero, held to the int16 range. */
static ai_i32 bound_s16(ai_float real, const ai_tensor* fmt, ai_i32 z) {
    const ai_float so = fmt ? rt_scale(fmt, 0) : 1.0f;
    ai_float q;
    if (real == 0.0f) return z;
    q = ai_roundf(real / so);
    if (!(q > -65536.0f)) return -32768; /* also NaN: no bound past the range */
    if (q > 65536.0f) return 32767;
    return RT_MAX(RT_MIN(z + (ai_i32)q, 32767), -32768);
}

int rt_nl_integer_clamp_s16(ai_nl_array_func f, const ai_array* params, const ai_tensor* fmt, ai_i32* lo, ai_i32* hi) {
    const ai_i32 z = fmt ? rt_zero(fmt) : 0;
    if (fmt && !(rt_scale(fmt, 0) > 0.0f)) return 0;
    if (f == nl_func_relu_array_integer) {
        const ai_float* p = float_params(params, 1);
        if (params && params->size > 0 && !p) return 0;
        *lo = RT_MAX(z, -32768);
        *hi = p ? bound_s16(p[0], fmt, z) : 32767;
        return *lo <= *hi;
    }
    if (f == nl_func_clip_array_integer) {
        const ai_float* p = float_params(params, 2);
        if (!p) return 0;
        *lo = bound_s16(p[0], fmt, z);
        *hi = bound_s16(p[1], fmt, z);
        return *lo <= *hi;
    }
    return 0;
}

void nl_func_relu_array_integer(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    const ai_float* p = float_params(params, 1);
    if (nl_is_u8(fmt_in) || nl_is_u8(fmt_out)) {
        /* Unsigned data: the lower bound is the output's zero point (or the code the generator
         * stored), read unsigned; an int8 reading of a zero point above 127 clamped at the wrong code. */
        const ai_float so = fmt_out ? rt_scale(fmt_out, 0) : 1.0f;
        const ai_i32 zo = fmt_out ? nl_zero8(fmt_out) : nl_zero8(fmt_in);
        const int u8_codes = params && params->data && params->size >= 1 &&
                             (params->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8;
        const ai_i32 lo = u8_codes ? (ai_i32)((const ai_u8*)params->data)[0] : zo;
        const ai_i32 hi = u8_codes && params->size >= 2 ? (ai_i32)((const ai_u8*)params->data)[1]
                          : p && so > 0.0f                ? zo + (ai_i32)ai_roundf(p[0] / so)
                                                          : 511;
        requant_clamp_codes_8(out, in, size, fmt_in, fmt_out, lo, hi);
        return;
    }
    requant_clamp_s8((ai_i8*)out, (const ai_i8*)in, size, fmt_in, fmt_out, 0.0f, p ? p[0] : 0.0f, 1, p != NULL);
}

void nl_func_clip_array_integer(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    const ai_i8* codes = s8_code_params(params, 2);
    const ai_float* p = float_params(params, 2);
    ai_i32 lo, hi;
    if (nl_is_u8(fmt_in) || nl_is_u8(fmt_out)) {
        /* Unsigned data: bounds as codes of either sign, or real bounds quantised with the output. */
        const ai_float so = fmt_out ? rt_scale(fmt_out, 0) : 1.0f;
        const ai_i32 zo = fmt_out ? nl_zero8(fmt_out) : nl_zero8(fmt_in);
        if (codes) {
            lo = codes[0];
            hi = codes[1];
        } else if (!u8_code_params(params, 2, &lo, &hi)) {
            lo = p ? zo + (ai_i32)ai_roundf(p[0] / so) : -256;
            hi = p ? zo + (ai_i32)ai_roundf(p[1] / so) : 511;
        }
        requant_clamp_codes_8(out, in, size, fmt_in, fmt_out, lo, hi);
        return;
    }
    if (codes) {
        requant_clamp_codes_s8((ai_i8*)out, (const ai_i8*)in, size, fmt_in, fmt_out, codes[0], codes[1]);
        return;
    }
    requant_clamp_s8((ai_i8*)out, (const ai_i8*)in, size, fmt_in, fmt_out, p ? p[0] : 0.0f, p ? p[1] : 0.0f,
                     p != NULL, p != NULL);
}

void nl_func_array_integer(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                           const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    /* A 256-entry table of output values indexed by input + 128; by the code itself for uint8 input,
     * whose table the generator writes in code order. */
    ai_i8* o = (ai_i8*)out;
    const ai_i8* x = (const ai_i8*)in;
    const ai_i8* lut;
    ai_size i;
    (void)fmt_out;
    if (!params || !params->data || params->size < 256) return;
    lut = (const ai_i8*)params->data;
    if (nl_is_u8(fmt_in)) {
        const ai_u8* xu = (const ai_u8*)in;
        for (i = 0; i < size; ++i) o[i] = lut[xu[i]];
        return;
    }
    for (i = 0; i < size; ++i) o[i] = lut[(ai_i32)x[i] + 128];
}

/* ------------------------------------------------------------------ layer form */

static int nl_layer_ok(ai_layer* layer) {
    if (!rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    return 1;
}

#define RT_NL_LAYER(name_, func_)                                                                       \
    void name_(ai_layer* layer) {                                                                       \
        const ai_layer_nl* l = (const ai_layer_nl*)layer;                                               \
        if (!nl_layer_ok(layer)) return;                                                                \
        func_(layer->out[0]->data, layer->in[0]->data, rt_count(layer->in[0]), l->nl_params, layer->in[0], \
              layer->out[0]);                                                                           \
    }
RT_NL_LAYER(forward_relu, nl_func_relu_array_f32)
RT_NL_LAYER(forward_clip, nl_func_clip_array_f32)
RT_NL_LAYER(forward_sigmoid, nl_func_sigmoid_array_f32)
RT_NL_LAYER(forward_tanh, nl_func_tanh_array_f32)
RT_NL_LAYER(forward_relu_integer, nl_func_relu_array_integer)
RT_NL_LAYER(forward_clip_integer, nl_func_clip_array_integer)

void forward_nl_integer(ai_layer* layer) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    if (!nl_layer_ok(layer)) return;
    if (!l->nl_params || !l->nl_params->data || l->nl_params->size < 256) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    nl_func_array_integer(layer->out[0]->data, layer->in[0]->data, rt_count(layer->in[0]), l->nl_params,
                          layer->in[0], layer->out[0]);
}

/* int16 leaky relu (params: threshold 0, slope, no bound), as the framework computes it: one multiplier for
 * the codes at or above the zero point and one for those below, each from float products of the scales,
 * applied with the 32-bit requantisation. Any other threshold or bound is refused. */
void forward_relu_generic_integer_INT16(ai_layer* layer) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    const ai_float* p;
    const ai_i16* x;
    ai_i16* o;
    ai_float si, so;
    ai_i32 zi, zo, m_id, s_id, m_alpha, s_alpha;
    ai_size i, n;
    if (!nl_layer_ok(layer)) return;
    p = float_params(l->nl_params, 3);
    if (!p || p[0] != 0.0f || p[2] >= 0.0f || (layer->in[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S16 ||
        (layer->out[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S16) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    si = rt_scale(layer->in[0], 0);
    so = rt_scale(layer->out[0], 0);
    zi = rt_zero(layer->in[0]);
    zo = rt_zero(layer->out[0]);
    ai_quantize_multiplier((double)(si * p[1] / so), &m_alpha, &s_alpha);
    ai_quantize_multiplier((double)(si / so), &m_id, &s_id);
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        const ai_i32 v = (ai_i32)x[i] - zi;
        ai_i32 r = zo + (v >= 0 ? ai_multiply_by_quantized_multiplier(v, m_id, s_id)
                                : ai_multiply_by_quantized_multiplier(v, m_alpha, s_alpha));
        r = RT_MAX(r, -32768);
        r = RT_MIN(r, 32767);
        o[i] = (ai_i16)r;
    }
}

/* The layer's exponential table: its first scratch tensor, in whole int32 entries (none given: the
 * kernel computes each exponential where it reads it). */
static ai_i32* sm_layer_scratch(const ai_layer* layer, ai_size* entries) {
    const ai_tensor* s = layer->n_scratch > 0 && layer->scratch ? layer->scratch[0] : NULL;
    if (!s || !s->data) {
        *entries = 0;
        return NULL;
    }
    *entries = s->byte_size / (ai_size)sizeof(ai_i32);
    return (ai_i32*)s->data;
}

/* A float softmax-like layer's rows along its axis; 0 (the layer's status set) when it has none. */
static int float_rows(ai_layer* layer, ai_size* outer, ai_size* inner, ai_size* count) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    if (!nl_layer_ok(layer)) return 0;
    if (!rt_softmax_geometry(layer->in[0], l->axis ? l->axis : AI_AXIS_CHANNEL, outer, inner, count)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    return 1;
}

void forward_sm(ai_layer* layer) {
    ai_size outer, inner, count;
    if (!float_rows(layer, &outer, &inner, &count)) return;
    {
        /* nl_params, when given, holds beta (the model's other than 1). */
        const ai_float* beta = float_params(((const ai_layer_nl*)layer)->nl_params, 1);
        softmax_f32((ai_float*)layer->out[0]->data, (const ai_float*)layer->in[0]->data, outer, inner, count,
                    beta ? beta[0] : 1.0f);
    }
}

void forward_log_sm(ai_layer* layer) {
    ai_size outer, inner, count;
    if (!float_rows(layer, &outer, &inner, &count)) return;
    log_softmax_f32((ai_float*)layer->out[0]->data, (const ai_float*)layer->in[0]->data, outer, inner, count);
}

void forward_sm_integer(ai_layer* layer) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    ai_size outer, inner, count;
    ai_i32 mult, shift, diff_min;
    const ai_array* p;
    if (!nl_layer_ok(layer)) return;
    if (!rt_softmax_geometry(layer->in[0], l->axis ? l->axis : AI_AXIS_CHANNEL, &outer, &inner, &count)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    p = l->nl_params;
    if (p && p->data && p->size >= 3 && (p->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S32) {
        /* The compiler's integer parameters: multiplier, left shift, diff_min. */
        const ai_i32* v = (const ai_i32*)p->data;
        mult = v[0];
        shift = v[1];
        diff_min = v[2];
    } else {
        const ai_float* beta = float_params(p, 1);
        ai_softmax_params(beta ? (double)beta[0] : 1.0, (double)rt_scale(layer->in[0], 0), &mult, &shift, &diff_min);
    }
    {
        ai_size entries;
        ai_i32* scratch = sm_layer_scratch(layer, &entries);
        sm_exps t;
        sm_exps_init(&t, scratch, entries, outer * inner * count, mult, shift, diff_min);
        softmax_s8((ai_i8*)layer->out[0]->data, (const ai_i8*)layer->in[0]->data, outer, inner, count, &t);
    }
}

void forward_sm_s8_s16(ai_layer* layer) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    const ai_array* p;
    ai_size outer, inner, count;
    if (!nl_layer_ok(layer)) return;
    /* No fallback: the three parameters come from the compiler (multiplier, left shift, diff_min). */
    p = l->nl_params;
    if (!p || !p->data || p->size < 3 || (p->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32 ||
        (layer->in[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S8 ||
        (layer->out[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S16 ||
        !rt_softmax_geometry(layer->in[0], l->axis ? l->axis : AI_AXIS_CHANNEL, &outer, &inner, &count)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    {
        const ai_i32* v = (const ai_i32*)p->data;
        ai_size entries;
        ai_i32* scratch = sm_layer_scratch(layer, &entries);
        sm_exps t;
        sm_exps_init(&t, scratch, entries, outer * inner * count, v[0], v[1], v[2]);
        softmax_s8_s16((ai_i16*)layer->out[0]->data, (const ai_i8*)layer->in[0]->data, outer, inner, count, &t);
    }
}

void forward_log_sm_integer(ai_layer* layer) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    const ai_array* p;
    ai_size outer, inner, count;
    if (!nl_layer_ok(layer)) return;
    p = l->nl_params;
    /* No fallback: the five parameters come from the compiler (multiplier, left shift, reverse
     * multiplier, reverse shift, diff_min). */
    if (!p || !p->data || p->size < 5 || (p->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32 ||
        !rt_softmax_geometry(layer->in[0], l->axis ? l->axis : AI_AXIS_CHANNEL, &outer, &inner, &count)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    log_softmax_s8((ai_i8*)layer->out[0]->data, (const ai_i8*)layer->in[0]->data, outer, inner, count,
                   (const ai_i32*)p->data);
}
