/* Shared internals of the kernels: the portable convolution bodies and tensor helpers. */
#ifndef AI_INTERNAL_H
#define AI_INTERNAL_H

#include "ai_kernels.h"
#include "ai_math.h"

#include <float.h>
#include <math.h>
#include <string.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Cores with the DSP extension (Cortex-M4, M7, M33, M55): dual 16-bit multiply-accumulate (SMLAD)
 * over pairs sign-extended by SXTB16, chosen by the compiler's target; CORVANE_RT_PORTABLE keeps
 * the portable bodies (to compare the two on the same core). Integer sums do not depend on their
 * order, so the codes equal the portable bodies'. */
#if defined(__ARM_FEATURE_DSP) && !defined(CORVANE_RT_PORTABLE)
#include <arm_acle.h>
#define RT_DSP 1
/* Four int8 values of p as the pairs (p0, p2) and (p1, p3), sign-extended to 16 bits. */
static inline void rt_s8x4_pairs(const ai_i8* p, ai_i32* even, ai_i32* odd) {
    ai_u32 v;
    memcpy(&v, p, sizeof v);
    *even = __sxtb16((ai_i32)v);
    *odd = __sxtb16((ai_i32)((v >> 8) | (v << 24)));
}
/* Four int16 values of p as the pairs (p0, p2) and (p1, p3). */
static inline void rt_s16x4_pairs(const ai_i16* p, ai_i32* even, ai_i32* odd) {
    ai_u32 lo, hi;
    memcpy(&lo, p, sizeof lo);
    memcpy(&hi, p + 2, sizeof hi);
    *even = (ai_i32)((lo & 0xffffu) | (hi << 16));
    *odd = (ai_i32)((lo >> 16) | (hi & 0xffff0000u));
}
/* The same pairs of four inputs, each plus `off` (|x + off| <= 255 fits a 16-bit lane). */
static inline void rt_s8x4_pairs_plus(const ai_i8* p, ai_i32 off, ai_i32* even, ai_i32* odd) {
    const ai_i32 o = (ai_i32)(((ai_u32)off & 0xffffu) | ((ai_u32)off << 16));
    rt_s8x4_pairs(p, even, odd);
    *even = __sadd16(*even, o);
    *odd = __sadd16(*odd, o);
}
#endif

#define RT_MIN(a, b) ((a) < (b) ? (a) : (b))
#define RT_MAX(a, b) ((a) > (b) ? (a) : (b))

/* rintf(y) clamped to [lo_q, hi_q] (integers of magnitude below 2^22), NaN to 0, in two float
 * additions instead of a call: clamping first changes nothing, as rounding keeps the order and
 * the integers; in that range adding and taking back 1.5 * 2^23 rounds to the nearest integer,
 * ties to even, under the default rounding mode. Where floats are evaluated wider (FLT_EVAL_METHOD
 * other than 0) the addition would not round in float, and -ffast-math may fold it away: rintf
 * then. */
static inline ai_float rt_rint_within(ai_float y, ai_float lo_q, ai_float hi_q) {
    if (y != y) return 0.0f;
    if (y < lo_q) y = lo_q;
    if (y > hi_q) y = hi_q;
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0 && !defined(__FAST_MATH__)
    {
        const ai_float magic = 12582912.0f;
        return (y + magic) - magic;
    }
#else
    return rintf(y);
#endif
}

/* The buffer form of a float element-wise operation `fn_(a, b)`: n elements of out from a and b,
 * each operand stepping by its own stride (0 broadcasts it). */
#define RT_F32_BUFFER_FN(name_, fn_)                                                                 \
    void name_(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,       \
               ai_size b_step, const ai_eltwise_params* p) {                                         \
        ai_float* o = (ai_float*)out;                                                                \
        const ai_float* x = (const ai_float*)a;                                                      \
        const ai_float* y = (const ai_float*)b;                                                      \
        ai_size i;                                                                                   \
        (void)p;                                                                                     \
        for (i = 0; i < n; ++i) o[i] = fn_(x[i * a_step], y[i * b_step]);                            \
    }


/* One convolution, float or int8, plain, grouped or depthwise. */
typedef struct {
    const void* in;
    void* out;
    const void* w;
    const void* bias;
    int batches;
    int in_w, in_h, in_ch;
    int out_w, out_h, out_ch;
    int fw, fh;
    int sx, sy;
    int px, py;
    int dx, dy;
    int groups;         /* plain and grouped convolutions */
    int depthwise;      /* filter (h, w, out_ch), out_ch = in_ch * multiplier */
    int in_ch_first, out_ch_first;
    /* int8 only */
    ai_i32 in_offset, out_offset;
    /* Added to each weight code: minus the weights' zero point (0 for symmetric weights). */
    ai_i32 w_offset;
    /* Non-zero: the sum is requantised in float, as ONNX Runtime's quantised convolutions are
     * (times in_scale * w_scale / out_scale in float32, rounded half to even), in place of the
     * fixed-point multiplier. The portable and the shape-specialised layer-form bodies do it; the
     * lite entry points never set it. */
    int float_requant;
    ai_float in_scale, out_scale;
    const ai_float* w_scales;
    int n_w_scales;
    ai_i32 act_min, act_max;
    /* float only */
    ai_float f_min, f_max;
    /* Working buffer the caller lends (NULL: none); the int8 bodies use it when it is large
     * enough and leave it undefined. */
    void* scratch;
    ai_size scratch_size;
    /* int8: a zero point per output channel, subtracted in place of w_offset (NULL: none): the
     * portable body and rt_conv_s8_asym_fast only (rt_conv_s8 does not read it). Last, so that
     * the other fields keep their offsets (and the bodies reading them their short loads). */
    const ai_i8* w_zero_points;
    /* With float_requant: NULL, or each output channel's bias in real numbers (float32, read
     * bytewise: it may sit unaligned in the weights), added to the sum's real value before the
     * output scale divides it, as ONNX Runtime adds a float bias; `bias` is then NULL. */
    const void* real_bias;  /* after w_zero_points: also kept off the early offsets */
    /* NULL, or each output channel's multiplier and shift formed beforehand (the generated code's
     * tables, rt_quantize_multiplier_ratio's pairs of the scales): the bodies then read no scale. */
    const ai_i32* rq_mult;
    const ai_i8* rq_shift;
} rt_conv;

/* Merged activation and pool of a convolution. */
typedef struct {
    ai_nl_array_func nl_func;
    const ai_array* nl_params;
    const ai_tensor* nl_fmt;
    int pool_kind; /* 0: none, 1: max, 2: average */
    int pool_w, pool_h, pool_sx, pool_sy, pool_px, pool_py;
    int pooled_w, pooled_h;
    /* Lite float convolutions call a lite activation (out, in, size, params) instead. */
    ai_lite_nl_func lite_nl;
    ai_handle lite_nl_params;
} rt_conv_post;

/* rt_conv_s8 takes a shape-specialised body when rt_conv_s8_fast_ok holds, else the portable one;
 * both give the same bytes (the portable body stays as their reference). */
void rt_conv_s8(const rt_conv* c, const rt_conv_post* post);
void rt_conv_s8_portable(const rt_conv* c, const rt_conv_post* post);
int rt_conv_s8_fast_ok(const rt_conv* c, const rt_conv_post* post);
void rt_conv_s8_fast(const rt_conv* c, const rt_conv_post* post);
/* Weights with a zero point (w_offset or w_zero_points): a faster body than the portable one, of
 * the same bytes, where rt_conv_s8_asym_ok holds (channel last, no merged pool). */
int rt_conv_s8_asym_ok(const rt_conv* c, const rt_conv_post* post);
void rt_conv_s8_asym_fast(const rt_conv* c, const rt_conv_post* post);
/* rt_conv_s8(c, NULL), each linking one kind's bodies only: for a plain convolution of a
 * channel-last input, one group, no dilation (its output channel last or first), and for a
 * channel-last depthwise one (any dilation). Both kinds are always rt_conv_s8_fast_ok, so these
 * need no portable fallback. */
void rt_conv_s8_regular(const rt_conv* c);
void rt_conv_s8_depthwise(const rt_conv* c);
void rt_conv_f32(const rt_conv* c, const rt_conv_post* post);
void rt_conv_f32_portable(const rt_conv* c, const rt_conv_post* post);
void rt_conv_f32_fast(const rt_conv* c, const rt_conv_post* post);
/* The geometries the fast bodies serve (int8 and float alike). */
int rt_conv_fast_geometry(const rt_conv* c, const rt_conv_post* post);

/* One int8 fully connected layer over `rows` input rows. */
typedef struct {
    const ai_i8* x;
    const ai_i8* w;   /* (n_out, n_in) */
    const ai_i32* bias;
    ai_i8* y;
    ai_size rows, n_in, n_out;
    ai_i32 in_off, w_off, out_off; /* offsets added to the stored values (minus the zero points) */
    ai_i32 act_min, act_max;       /* output code range */
    ai_float in_scale, out_scale;
    const ai_float* w_scales;
    int n_w_scales;
    int per_channel; /* multipliers as convolutions form them; else the scale product rounded to float */
    int grouped;     /* weights in the per-tensor grouped layout (ai_dense.c) */
    const void* q1;  /* NULL, or the rt_rq of a layer with one multiplier, formed beforehand */
    /* Non-zero: each sum times in_scale * w_scale / out_scale in float32, rounded half to even
     * (ONNX Runtime's requantisation), in place of the fixed-point multiplier. Only the portable
     * body does it. */
    int float_requant;
} rt_dense;

void rt_dense_s8(const rt_dense* d);
void rt_dense_s8_portable(const rt_dense* d);
void rt_dense_s8_fast(const rt_dense* d);

/* The record of the lite int8 dense kernels (forward_lite_dense_is8os8ws8 and its _rq form):
 * their arguments, per-tensor grouped weights of zero point 0, the full int8 range. */
static inline void rt_dense_s8_lite(rt_dense* d, ai_i8* out, const ai_i8* in, const ai_i8* weights, const ai_i32* bias,
                                    ai_i8 in_zp, ai_i8 out_zp, ai_u16 n_channel_in, ai_u16 n_channel_out,
                                    ai_u32 n_elements, ai_float in_scale, ai_float out_scale, const ai_float* w_scales,
                                    const void* q1) {
    d->x = in;
    d->w = weights;
    d->bias = bias;
    d->y = out;
    d->rows = n_elements ? n_elements : 1;
    d->n_in = n_channel_in;
    d->n_out = n_channel_out;
    d->in_off = -(ai_i32)in_zp;
    d->w_off = 0;
    d->out_off = (ai_i32)out_zp;
    d->act_min = -128;
    d->act_max = 127;
    d->in_scale = in_scale;
    d->out_scale = out_scale;
    d->w_scales = w_scales;
    d->n_w_scales = 1;
    d->per_channel = 0;
    d->grouped = 1;
    d->q1 = q1;
    d->float_requant = 0;
}

/* One float fully connected layer; weights and bias may sit unaligned in a byte blob. */
typedef struct {
    const ai_float* x;
    const void* w; /* (n_out, n_in) floats */
    const void* bias;
    ai_float* y;
    ai_size rows, n_in, n_out;
    int relu;          /* 0: none; 1: relu; 2: relu capped at relu_cap (as nl_func_relu_array_f32) */
    ai_float relu_cap;
} rt_dense_f32;

void rt_dense_f32_portable(const rt_dense_f32* d);
void rt_dense_f32_fast(const rt_dense_f32* d);

/* Leading zero bits of a 32-bit word (32 for 0): the headroom of the fixed-point kernels. */
static inline int rt_leading_zeros(ai_u32 x) {
    int n = 0;
    if (x == 0) return 32;
    while (!(x & 0x80000000u)) {
        x <<= 1;
        ++n;
    }
    return n;
}

/* 1 / (1 + x) for x in [0, 1), Q0.31 in and out (the softmax and int8 divide reciprocals). */
ai_i32 rt_one_over_one_plus_x(ai_i32 a);

/* 1 / sqrt(input) of an integer input as a Q31 multiplier and a left shift (0 and 1 give the
 * largest multiplier and shift 0). */
void rt_inv_sqrt_multiplier(ai_i32 input, ai_i32* mult, int* shift);

/* The softmax axis as (outer, inner, count) over an (n, h, w, ch) tensor (the float and the int16
 * softmax kernels). */
static inline int rt_softmax_geometry(const ai_tensor* t, ai_u32 axis, ai_size* outer, ai_size* inner, ai_size* count) {
    const ai_size n = t->n ? t->n : 1, h = t->h ? t->h : 1, w = t->w ? t->w : 1, ch = t->ch ? t->ch : 1;
    switch (axis) {
        case AI_AXIS_CHANNEL: *outer = n * h * w; *inner = 1; *count = ch; return 1;
        case AI_AXIS_WIDTH: *outer = n * h; *inner = ch; *count = w; return 1;
        case AI_AXIS_HEIGHT: *outer = n; *inner = w * ch; *count = h; return 1;
        case AI_AXIS_BATCH: *outer = 1; *inner = h * w * ch; *count = n; return 1;
        default: return 0;
    }
}

/* Bytes of one element for the kernels that move elements as bytes (slice, transpose, pad, concat):
 * 4, 2 or 8 by the format, 1 for the byte formats. */
/* A recurrent layer's per-step mask (Keras masking): element `at` of a float or s32 tensor; a
 * step runs where it is nonzero. At a masked step the state stays and the output is the one of
 * the last step run (zero before any). */
static inline int rt_step_kept(const ai_tensor* m, ai_size at) {
    if ((m->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT) return ((const ai_float*)m->data)[at] != 0.0f;
    return ((const ai_i32*)m->data)[at] != 0;
}

static inline ai_size rt_elem_size(const ai_tensor* t) {
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_FLOAT:
        case LISIDUL_FORMAT_S32:
        case LISIDUL_FORMAT_U32: return 4;
        case LISIDUL_FORMAT_S16:
        case LISIDUL_FORMAT_U16: return 2;
        case LISIDUL_FORMAT_S64:
        case LISIDUL_FORMAT_U64: return 8;
        default: return 1;
    }
}

/* Index tensors of the indexed reads and writes (gathers, scatters): the number of indices an
 * s32 or s64 tensor holds (0 for any other format), the i-th of them, and its place on an axis of
 * `size` elements (negatives from the end when allowed; -1 when outside). */
static inline ai_size rt_index_count(const ai_tensor* t) {
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_S32: return t->byte_size / 4;
        case LISIDUL_FORMAT_S64: return t->byte_size / 8;
        default: return 0;
    }
}
/* The element walk of GatherElements and ScatterElements: over `rank` axes of data sizes dims and
 * index sizes idims, each axis's element stride in the data, the data's and the indices' element
 * counts (total, count); false where a size is below one or an index axis off `axis` passes the
 * data's (there an index coordinate must lie in the data too). */
static inline ai_bool rt_elements_walk(const ai_i32* dims, const ai_i32* idims, ai_size rank, ai_i32 axis,
                                       ai_size* stride, ai_size* total, ai_size* count) {
    ai_size j;
    *total = 1;
    *count = 1;
    for (j = rank; j-- > 0;) {
        if (dims[j] < 1 || idims[j] < 1 || ((ai_i32)j != axis && idims[j] > dims[j])) return AI_FALSE;
        stride[j] = *total;
        *total *= (ai_size)dims[j];
        *count *= (ai_size)idims[j];
    }
    return AI_TRUE;
}
static inline ai_i64 rt_index_at(const ai_tensor* t, ai_size i) {
    if ((t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S64) return ((const ai_i64*)t->data)[i];
    return ((const ai_i32*)t->data)[i];
}
static inline ai_i64 rt_index_place(ai_i64 i, ai_i64 size, ai_i32 from_end) {
    if (i < 0 && from_end) i += size;
    return (i < 0 || i >= size) ? -1 : i;
}

/* One float LSTM gate row k before its activation, one step: bias (bias + k, plus bias2 + k when
 * given) + W·x + R·h, summed in that order. */
static inline ai_float rt_lstm_gate_row(const ai_float* w, const ai_float* r, const ai_float* bias,
                                        const ai_float* bias2, const ai_float* x, const ai_float* h, ai_size features,
                                        ai_size units, ai_size k) {
    const ai_float* wk = w + k * features;
    const ai_float* rk = r + k * units;
    ai_float acc = bias ? (bias2 ? bias[k] + bias2[k] : bias[k]) : 0.0f;
    ai_size j;
    for (j = 0; j < features; ++j) acc += wk[j] * x[j];
    for (j = 0; j < units; ++j) acc += rk[j] * h[j];
    return acc;
}

/* The products of four consecutive rows of n columns with v, added to the four sums in acc in
 * column order. */
#if defined(__SSE__)
static inline __m128 rt_rows4_dot(__m128 acc, const ai_float* m, ai_size n, const ai_float* v) {
    const ai_float *m0 = m, *m1 = m + n, *m2 = m + 2 * n, *m3 = m + 3 * n;
    ai_size j;
    /* Per block of four columns the four rows' products, transposed so that lane i holds row i's
     * product with column t: each lane adds them in column order. */
    for (j = 0; j + 4 <= n; j += 4) {
        const __m128 vv = _mm_loadu_ps(v + j);
        __m128 p0 = _mm_mul_ps(_mm_loadu_ps(m0 + j), vv);
        __m128 p1 = _mm_mul_ps(_mm_loadu_ps(m1 + j), vv);
        __m128 p2 = _mm_mul_ps(_mm_loadu_ps(m2 + j), vv);
        __m128 p3 = _mm_mul_ps(_mm_loadu_ps(m3 + j), vv);
        _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
        acc = _mm_add_ps(acc, p0);
        acc = _mm_add_ps(acc, p1);
        acc = _mm_add_ps(acc, p2);
        acc = _mm_add_ps(acc, p3);
    }
    for (; j < n; ++j) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set_ps(m3[j], m2[j], m1[j], m0[j]), _mm_set1_ps(v[j])));
    return acc;
}
#else
static inline void rt_rows4_dot(ai_float* acc, const ai_float* m, ai_size n, const ai_float* v) {
    const ai_float *m0 = m, *m1 = m + n, *m2 = m + 2 * n, *m3 = m + 3 * n;
    ai_float a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
    ai_size j;
    /* One load of v[j] for the four rows. */
    for (j = 0; j < n; ++j) {
        const ai_float vj = v[j];
        a0 += m0[j] * vj;
        a1 += m1[j] * vj;
        a2 += m2[j] * vj;
        a3 += m3[j] * vj;
    }
    acc[0] = a0;
    acc[1] = a1;
    acc[2] = a2;
    acc[3] = a3;
}
#endif

/* Four consecutive float LSTM gate rows k to k + 3 at once: each one's sum formed as
 * rt_lstm_gate_row forms it (the same operations in the same order: the same bits), the inputs
 * loaded once for the four. */
static inline void rt_lstm_gate_rows4(ai_float* out, const ai_float* w, const ai_float* r, const ai_float* bias,
                                      const ai_float* bias2, const ai_float* x, const ai_float* h, ai_size features,
                                      ai_size units, ai_size k) {
    ai_float b[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int i;
    if (bias)
        for (i = 0; i < 4; ++i) b[i] = bias2 ? bias[k + i] + bias2[k + i] : bias[k + i];
#if defined(__SSE__)
    {
        __m128 acc = _mm_loadu_ps(b);
        acc = rt_rows4_dot(acc, w + k * features, features, x);
        acc = rt_rows4_dot(acc, r + k * units, units, h);
        _mm_storeu_ps(out, acc);
    }
#else
    rt_rows4_dot(b, w + k * features, features, x);
    rt_rows4_dot(b, r + k * units, units, h);
    for (i = 0; i < 4; ++i) out[i] = b[i];
#endif
}

/* The float LSTM gates before their activations, one step: each of the 4 * units gate rows. */
static inline void rt_lstm_gate_sums(ai_float* gates, const ai_float* w, const ai_float* r, const ai_float* bias,
                                     const ai_float* bias2, const ai_float* x, const ai_float* h, ai_size features,
                                     ai_size units) {
    ai_size k;
    for (k = 0; k + 4 <= 4 * units; k += 4) rt_lstm_gate_rows4(gates + k, w, r, bias, bias2, x, h, features, units, k);
}

/* The logistic function, computed on -|v| so that expf never overflows. */
static inline ai_float rt_logistic(ai_float v) {
    const ai_float e = 1.0f / (1.0f + ai_expf_acc(-fabsf(v)));
    return v < 0 ? 1.0f - e : e;
}

/* A support vector machine's kernel (kernel_type an AI_SVC_KERNEL_*) of row x with support
 * vector sv, n features each. */
static inline ai_float rt_svm_kernel(ai_i32 kernel_type, ai_float gamma, ai_float coef0, ai_float degree,
                                     const ai_float* x, const ai_float* sv, ai_size n) {
    ai_size f;
    ai_float s = 0.0f, t;
    if (kernel_type == AI_SVC_KERNEL_RBF) {
        for (f = 0; f < n; ++f) {
            const ai_float d = x[f] - sv[f];
            s += d * d;
        }
        return ai_expf_acc(-gamma * s);
    }
    for (f = 0; f < n; ++f) s += x[f] * sv[f];
    if (kernel_type == AI_SVC_KERNEL_LINEAR) return s;
    t = gamma * s + coef0;
    if (kernel_type == AI_SVC_KERNEL_SIGMOID) return ai_tanhf_acc(t);
    if (degree == 2.0f) return t * t;
    if (degree == 3.0f) return t * t * t;
    return ai_powf(t, degree);
}

/* A tensor axis of size 0 counts as 1. */
static inline ai_u32 rt_dim1(ai_u32 v) { return v ? v : 1; }

/* Size and element stride (in elements, channel-last) of the axis whose code is given, for the
 * kernels that work along one axis (split, top-k); 0 for a code the tensor lacks. */
static inline int rt_axis_geometry(const ai_tensor* t, ai_i32 code, ai_size* size, ai_size* stride) {
    const ai_size ch = rt_dim1(t->ch), w = rt_dim1(t->w), h = rt_dim1(t->h), n = rt_dim1(t->n);
    switch (code) {
        case AI_AXIS_CHANNEL: *size = ch; *stride = 1; return 1;
        case AI_AXIS_WIDTH: *size = w; *stride = ch; return 1;
        case AI_AXIS_HEIGHT: *size = h; *stride = w * ch; return 1;
        case AI_AXIS_BATCH: *size = n; *stride = h * w * ch; return 1;
        default: return 0;
    }
}

/* The lines along the axis of code `code` of `t`: `size` elements `stride` apart. With n_outer or
 * n_inner set (AI_AXIS_BATCH only, 0 reading as 1) n is read as (n_outer, the axis, n_inner), the
 * lines along its middle. 0 when the axis or the parts of n do not fit the tensor. */
static inline int rt_axis_lines(const ai_tensor* t, ai_i32 code, ai_u32 n_outer, ai_u32 n_inner, ai_size* size,
                                ai_size* stride) {
    const ai_size parts = (ai_size)rt_dim1(n_outer) * rt_dim1(n_inner);
    if (!rt_axis_geometry(t, code, size, stride) || ((n_outer || n_inner) && (code != AI_AXIS_BATCH || *size % parts != 0)))
        return 0;
    *size /= parts;
    *stride *= rt_dim1(n_inner);
    return 1;
}

/* Whether an operand's axis broadcasts over the input's: the same size, or 1. */
static inline int rt_fits(ai_u32 part, ai_u32 whole) { return rt_dim1(part) == rt_dim1(whole) || rt_dim1(part) == 1; }
/* Whether every (n, h, w, ch) axis of `s` broadcasts over `in`'s. */
static inline int rt_broadcasts(const ai_tensor* s, const ai_tensor* in) {
    return rt_fits(s->n, in->n) && rt_fits(s->h, in->h) && rt_fits(s->w, in->w) && rt_fits(s->ch, in->ch);
}
/* The element of a broadcast operand `s` that meets the input's element (n, y, w, c). */
static inline ai_size rt_broadcast_at(const ai_tensor* s, ai_u32 n, ai_u32 y, ai_u32 w, ai_u32 c) {
    return (((ai_size)(rt_dim1(s->n) == 1 ? 0 : n) * rt_dim1(s->h) + (rt_dim1(s->h) == 1 ? 0 : y)) * rt_dim1(s->w) +
            (rt_dim1(s->w) == 1 ? 0 : w)) * rt_dim1(s->ch) + (rt_dim1(s->ch) == 1 ? 0 : c);
}

/* One operand of a two-input integer operation brought to the common scale, as TFLite prepares an add:
 * (offset + code) << left_shift, then that operand's multiplier. Add, subtract, squared difference and the
 * comparisons all start from it. */
static inline ai_i32 rt_eltwise_in1(const ai_eltwise_params* p, ai_i32 code) {
    return ai_multiply_by_quantized_multiplier((p->in1_offset + code) * (1 << p->left_shift), p->in1_multiplier,
                                               p->in1_shift);
}
static inline ai_i32 rt_eltwise_in2(const ai_eltwise_params* p, ai_i32 code) {
    return ai_multiply_by_quantized_multiplier((p->in2_offset + code) * (1 << p->left_shift), p->in2_multiplier,
                                               p->in2_shift);
}

/* The last steps of a multiplier q * 2^exponent (q in [2^30, 2^31], rounded): a q of 2^31 carries
 * into the exponent, a multiplier below 2^-31 flushes to zero (all its bits would be shifted out)
 * and, with single rounding, one of 2^31 or more saturates. */
static inline void rt_quantize_multiplier_store(ai_i64 q, int exponent, ai_i32* mult, ai_i32* shift) {
    if (q == ((ai_i64)1 << 31)) {
        q /= 2;
        ++exponent;
    }
    if (exponent < -31) {
        exponent = 0;
        q = 0;
    }
#ifdef CORVANE_RT_SINGLE_ROUNDING
    if (exponent > 30) {
        exponent = 30;
        q = ((ai_i64)1 << 31) - 1;
    }
#endif
    *mult = (ai_i32)q;
    *shift = (ai_i32)exponent;
}

/* ai_quantize_multiplier inlined for positive normal doubles (the same pair); other inputs call it. */
static inline void rt_quantize_multiplier(double real, ai_i32* mult, ai_i32* shift) {
    ai_u64 bits;
    int biased;
    ai_i64 q;
    int exponent;
    memcpy(&bits, &real, sizeof bits);
    biased = (int)((bits >> 52) & 0x7FFu);
    if ((bits >> 63) != 0u || biased == 0 || biased == 0x7FF) {
        ai_quantize_multiplier(real, mult, shift);
        return;
    }
    /* frexp's fraction times 2^31 is the 53-bit significand over 2^22; round half up (positive). */
    q = (ai_i64)((((bits & 0xFFFFFFFFFFFFFull) | 0x10000000000000ull) + (1ull << 21)) >> 22);
    exponent = biased - 1022;
    rt_quantize_multiplier_store(q, exponent, mult, shift);
}

/* rt_quantize_multiplier((double)a * (double)b / (double)c, ...), the same pair, in integer
 * arithmetic (ai_conv_fast.c). */
void rt_quantize_multiplier_ratio(ai_float a, ai_float b, ai_float c, ai_i32* mult, ai_i32* shift);

/* Channel oc's pair of a convolution's table (rq_mult set). A single-rounding build caps the
 * shift as rt_quantize_multiplier_store does there: the tables hold the double-rounding pairs. */
static inline void rt_conv_table_rq(const rt_conv* c, int oc, ai_i32* mult, ai_i32* shift) {
    *mult = c->rq_mult[oc];
    *shift = c->rq_shift[oc];
#ifdef CORVANE_RT_SINGLE_ROUNDING
    if (*shift > 30) {
        *shift = 30;
        *mult = 2147483647;
    }
#endif
}

/* ai_multiply_by_quantized_multiplier, inlined into the fast bodies (same arithmetic). */
static inline ai_i32 rt_mbqm(ai_i32 x, ai_i32 m, ai_i32 shift) {
#ifdef CORVANE_RT_SINGLE_ROUNDING
    const ai_i64 total_shift = 31 - shift;
    return (ai_i32)(((ai_i64)x * (ai_i64)m + ((ai_i64)1 << (total_shift - 1))) >> total_shift);
#else
    const ai_i32 left = shift > 0 ? shift : 0;
    const ai_i32 right = shift > 0 ? 0 : -shift;
    const ai_i32 xs = (ai_i32)(ai_u32)((ai_u32)x << left);
    ai_i32 high, mask, rem, threshold;
    if (xs == m && xs == (-2147483647 - 1)) {
        high = 2147483647;
    } else {
        const ai_i64 ab = (ai_i64)xs * (ai_i64)m;
        const ai_i64 nudge = ab >= 0 ? ((ai_i64)1 << 30) : (1 - ((ai_i64)1 << 30));
        high = (ai_i32)((ab + nudge) / ((ai_i64)1 << 31));
    }
    mask = (ai_i32)((((ai_u32)1) << right) - 1u);
    rem = high & mask;
    threshold = (mask >> 1) + (high < 0 ? 1 : 0);
    return (high >> right) + (rem > threshold ? 1 : 0);
#endif
}

/* Filling a convolution from a layer description; returns 0 on a malformed layer. */
int rt_conv_from_layer(rt_conv* c, rt_conv_post* post, ai_layer* layer, int is_int8, int depthwise, int pooled);

/* When f is the int8 relu or clip applied in place over one tensor's codes (format `fmt` in and
 * out, so no requantisation), sets the [lo, hi] code range it clamps to and returns 1. */
int rt_nl_integer_clamp(ai_nl_array_func f, const ai_array* params, const ai_tensor* fmt, ai_i32* lo, ai_i32* hi);
/* The same for int16 codes (the 16x8 kernels' clamp): a relu (its ceiling as a float parameter, or
 * none) or a clip of float bounds; 0 for anything else, or for bounds that leave no code. */
int rt_nl_integer_clamp_s16(ai_nl_array_func f, const ai_array* params, const ai_tensor* fmt, ai_i32* lo, ai_i32* hi);

/* Tensor access. */
ai_float rt_scale(const ai_tensor* t, ai_u32 i);
ai_i32 rt_zero(const ai_tensor* t);
/* Zero point i of a tensor whose record holds 16-bit ones (AI_FMT_FLAG_ZERO16); the first when
 * the tensor has one. */
ai_i32 rt_zero16(const ai_tensor* t, ai_u32 i);
ai_size rt_count(const ai_tensor* t);

/* Whether a stateful recurrent layer also given its initial states (a Keras 2 one) starts from
 * its kept state `own` (n floats, scratch[1]) rather than from the given ones: once any value of
 * its kept state is nonzero, as tf.keras decides it at each call. Stacked cells decide it once for
 * the stack, from all the cells' kept states before any runs: the first (stack 1) counts its own
 * and the others' (its scratch tensors after its state) and keeps the choice in the float after
 * its own; a later one (stack 2) reads it there (the first's state, its scratch tensor after its
 * own). -1 where a tensor the stack needs is missing. */
static inline int rt_states_kept(const ai_layer* layer, ai_u32 stack, ai_float* own, ai_size n) {
    ai_size k, i;
    int any = 0;
    if (stack == 2u) {
        const ai_tensor* first = layer->n_scratch > 2 ? layer->scratch[2] : NULL;
        if (!first || !first->data || rt_count(first) == 0) return -1;
        return ((const ai_float*)first->data)[rt_count(first) - 1] != 0.0f;
    }
    if (stack == 1u && (layer->n_scratch < 3 || rt_count(layer->scratch[1]) <= n)) return -1;
    for (k = 0; k < n && !any; ++k) any = own[k] != 0.0f;
    for (i = 2; stack == 1u && i < layer->n_scratch; ++i) {
        const ai_tensor* t = layer->scratch[i];
        if (!t || !t->data) return -1;
        for (k = 0; k < rt_count(t) && !any; ++k) any = ((const ai_float*)t->data)[k] != 0.0f;
    }
    if (stack == 1u) own[n] = any ? 1.0f : 0.0f;
    return any;
}
/* Elements of a tensor that is moved whole: its byte size tells them where it counts more than
 * its four axes (a tensor of higher rank keeps its further axes out of the record), else the
 * product of its axes. */
ai_size rt_flat_count(const ai_tensor* t);
int rt_layer_ok(ai_layer* layer, int n_in, int n_out, int n_weights);
/* The guard of a layer that moves its one input's elements into its one output: both with data
 * and apart (the move cannot run in place); otherwise the bad-parameters status and a return of
 * `ret` (empty in a void function). A macro: an inline function changes what the compiler
 * makes of the kernels around it, their size on the device with it. */
#define RT_MOVE_LAYER_GUARD(layer, ret)                                                            \
    do {                                                                                           \
        if (!rt_layer_ok((layer), 1, 1, 0) || !(layer)->in[0]->data || !(layer)->out[0]->data ||  \
            (layer)->in[0]->data == (layer)->out[0]->data) {                                       \
            if (layer) (layer)->status = AI_LAYER_STATUS_BAD_PARAMS;                               \
            return ret;                                                                            \
        }                                                                                          \
    } while (0)

/* Conversions between float and the packed {-1, +1} format (ai_binary.c), reached through
 * forward_quantize and forward_dequantize. */
void rt_quantize_binary(ai_layer* layer);
void rt_dequantize_binary(ai_layer* layer);

/* A requantisation with its shifts and rounding terms formed once per channel. Applied, it equals
 * rt_mbqm(x, m, shift) for every x when m >= 0 (all multipliers rt_quantize_multiplier gives):
 * - the saturating case of the doubling high multiply (both operands INT32_MIN) cannot occur;
 * - its nudge-then-truncate division by 2^31 is floor((ab + 2^30) / 2^31) for either sign of ab;
 * - the rounding right shift is (high + half - (high < 0 when shifting)) >> right, in 64 bits. */
typedef struct {
    ai_i32 m;
    ai_i32 left, right;
    ai_i32 half, neg; /* neg: 1 when right > 0 */
} rt_rq;

static inline rt_rq rt_rq_make(ai_i32 m, ai_i32 shift) {
    rt_rq q;
    q.m = m;
#ifdef CORVANE_RT_SINGLE_ROUNDING
    q.left = 0;
    q.right = 31 - shift; /* total shift */
    q.half = 0;
    q.neg = 0;
#else
    q.left = shift > 0 ? shift : 0;
    q.right = shift > 0 ? 0 : -shift;
    q.half = q.right > 0 ? (ai_i32)(((ai_u32)1) << (q.right - 1)) : 0;
    q.neg = q.right > 0 ? 1 : 0;
#endif
    return q;
}

static inline ai_i32 rt_rq_apply(ai_i32 x, rt_rq q) {
#ifdef CORVANE_RT_SINGLE_ROUNDING
    return (ai_i32)(((ai_i64)x * (ai_i64)q.m + ((ai_i64)1 << (q.right - 1))) >> q.right);
#else
    const ai_i64 ab = (ai_i64)(ai_i32)(ai_u32)((ai_u32)x << q.left) * (ai_i64)q.m;
    const ai_i32 high = (ai_i32)((ab + ((ai_i64)1 << 30)) >> 31);
    return (ai_i32)(((ai_i64)high + q.half - (high < 0 ? q.neg : 0)) >> q.right);
#endif
}

/* The int16 softmax's tables (ai_softmax_lut.c): exp over [-10, 0] and 1 / (1 + x) over [0, 1]
 * in Q0.15, 512 steps and the end value. */
#define RT_SOFTMAX_S16_LUT_SIZE 513
extern const ai_i16 rt_softmax_s16_exp_lut[RT_SOFTMAX_S16_LUT_SIZE];
extern const ai_i16 rt_softmax_s16_one_over_one_plus_x_lut[RT_SOFTMAX_S16_LUT_SIZE];

#ifdef __cplusplus
}
#endif

#endif
