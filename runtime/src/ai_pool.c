/* Max and average pools (TFLite reference arithmetic, average rounded half away from zero). */
#include <math.h>

#include "ai_internal.h"
#include "ai_pool_layer.h"

/* The array steps of a pool handed to the lite pooled convolutions: the first array is copied,
 * each later one combined into the result element by element. */
#define RT_POOL_SUM(a_, b_) ((a_) + (b_))
#define RT_POOL_ARRAY(name_, out_type_, in_type_, combine_)                                             \
    void name_(ai_handle out, ai_handle_const in, ai_size size, ai_bool first) {                        \
        out_type_* o = (out_type_*)out;                                                                 \
        const in_type_* x = (const in_type_*)in;                                                        \
        ai_size i;                                                                                      \
        for (i = 0; i < size; ++i) o[i] = first ? (out_type_)x[i] : combine_(o[i], (out_type_)x[i]);    \
    }
RT_POOL_ARRAY(pool_func_mp_array_f32, ai_float, ai_float, RT_MAX)
RT_POOL_ARRAY(pool_func_ap_array_f32, ai_float, ai_float, RT_POOL_SUM)
RT_POOL_ARRAY(pool_func_mp_array_integer_INT8, ai_i8, ai_i8, RT_MAX)
/* The average's sums are kept in 32 bits. */
RT_POOL_ARRAY(pool_func_ap_array_integer_INT8, ai_i32, ai_i8, RT_POOL_SUM)

/* The input positions [lo, hi) a window of `size` starting at `origin` covers on an axis of
 * `extent`: the part of it inside the input, empty when none is. */
static void pool_span(int origin, int size, int extent, int* lo, int* hi) {
    *lo = origin < 0 ? 0 : origin;
    *hi = origin + size < extent ? origin + size : extent;
    if (*hi < *lo) *hi = *lo;
}

/* kind 1: max, 2: average. */
static void pool_f32(const rt_pool* p, const ai_float* in, ai_float* out, int kind) {
    int b, oy, ox, c, iy, ix, y0, y1, x0, x1;
    for (b = 0; b < p->n; ++b)
        for (oy = 0; oy < p->out_h; ++oy)
            for (ox = 0; ox < p->out_w; ++ox) {
                pool_span(oy * p->sy - p->py, p->ph, p->in_h, &y0, &y1);
                pool_span(ox * p->sx - p->px, p->pw, p->in_w, &x0, &x1);
                for (c = 0; c < p->ch; ++c) {
                    ai_float acc = kind == 1 ? -HUGE_VALF : 0.0f;
                    int count = (y1 - y0) * (x1 - x0);
                    for (iy = y0; iy < y1; ++iy)
                        for (ix = x0; ix < x1; ++ix) {
                            const ai_float v = in[((b * p->in_h + iy) * p->in_w + ix) * p->ch + c];
                            if (kind == 1) acc = RT_MAX(acc, v);
                            else acc += v;
                        }
                    if (kind == 2) {
                        if (p->count_include_pad) count = pool_padded_taps(p, oy, ox);
                        acc = count > 0 ? acc / (ai_float)count : 0.0f;
                    }
                    out[((b * p->out_h + oy) * p->out_w + ox) * p->ch + c] = acc;
                }
            }
}

/* TFLite MEAN's integer arithmetic for a window of n elements: the input-over-output scale as a
 * fixed-point multiplier with 1/n folded into it, applied to the sum less n zero points. */
typedef struct {
    ai_i32 multiplier, shift, in_zp, out_zp;
} rt_mean;

static void mean_params(rt_mean* m, const ai_tensor* in, const ai_tensor* out, ai_i64 n) {
    ai_i32 shift = 0;
    ai_i64 k = n;
    /* The ratio of the scales as its double quotient would give it, without double arithmetic. */
    rt_quantize_multiplier_ratio(rt_scale(in, 0), 1.0f, rt_scale(out, 0), &m->multiplier, &m->shift);
    while (k > 1) {
        k >>= 1;
        ++shift; /* floor(log2(n)) */
    }
    /* At most 32 (no overflow) and no further than a shift of -31. */
    shift = RT_MIN(shift, 32);
    shift = RT_MIN(shift, 31 + m->shift);
    m->multiplier = (ai_i32)((((ai_i64)m->multiplier) << shift) / n);
    m->shift -= shift;
    m->in_zp = rt_zero(in);
    m->out_zp = rt_zero(out);
}

static ai_i8 mean_code(const rt_mean* m, ai_i32 sum, ai_i32 n) {
    const ai_i32 v = ai_multiply_by_quantized_multiplier(sum - m->in_zp * n, m->multiplier, m->shift) + m->out_zp;
    return (ai_i8)RT_MIN(RT_MAX(v, -128), 127);
}

/* kind 1: max, 2: average (AVERAGE_POOL_2D), 3: average with MEAN's arithmetic (mean set). The
 * cores with the DSP extension take pool_s8_dsp instead. */
#if !defined(RT_DSP)
static void pool_s8(const rt_pool* p, const ai_i8* in, ai_i8* out, int kind, const rt_mean* mean) {
    int b, oy, ox, c, iy, ix, y0, y1, x0, x1;
    for (b = 0; b < p->n; ++b)
        for (oy = 0; oy < p->out_h; ++oy)
            for (ox = 0; ox < p->out_w; ++ox) {
                pool_span(oy * p->sy - p->py, p->ph, p->in_h, &y0, &y1);
                pool_span(ox * p->sx - p->px, p->pw, p->in_w, &x0, &x1);
                for (c = 0; c < p->ch; ++c) {
                    ai_i32 acc = kind == 1 ? -128 : 0;
                    int count = (y1 - y0) * (x1 - x0);
                    for (iy = y0; iy < y1; ++iy)
                        for (ix = x0; ix < x1; ++ix) {
                            const ai_i32 v = in[((b * p->in_h + iy) * p->in_w + ix) * p->ch + c];
                            if (kind == 1) acc = RT_MAX(acc, v);
                            else acc += v;
                        }
                    if (kind == 3) {
                        out[((b * p->out_h + oy) * p->out_w + ox) * p->ch + c] = mean_code(mean, acc, count);
                        continue;
                    }
                    if (kind == 2) {
                        if (p->count_include_pad) count = pool_padded_taps(p, oy, ox);
                        if (count > 0) acc = acc > 0 ? (acc + count / 2) / count : (acc - count / 2) / count;
                        acc = RT_MIN(RT_MAX(acc, -128), 127);
                    }
                    out[((b * p->out_h + oy) * p->out_w + ox) * p->ch + c] = (ai_i8)acc;
                }
            }
}

#endif

#if defined(RT_DSP)
#include "ai_dsp.h"

/* Byte-wise signed maximum (minimum) of two words: SSUB8 sets a lane's GE flag when a >= b, SEL
 * takes a's lane there and b's elsewhere. One block, so nothing runs between the two. */
static inline ai_u32 dsp_max8(ai_u32 a, ai_u32 b) {
    ai_u32 r;
    __asm__("ssub8 %0, %1, %2\n\tsel %0, %1, %2" : "=&r"(r) : "r"(a), "r"(b) : "cc");
    return r;
}
static inline ai_u32 dsp_min8(ai_u32 a, ai_u32 b) {
    ai_u32 r;
    __asm__("ssub8 %0, %1, %2\n\tsel %0, %2, %1" : "=&r"(r) : "r"(a), "r"(b) : "cc");
    return r;
}

/* The maximum (take_min: minimum) of four channels over a window of rows [y0, y1) and columns
 * [x0, x1), channel last: one word a pixel. */
static inline ai_u32 dsp_window_extreme(const ai_i8* base, int in_w, int ch, int y0, int y1, int x0, int x1,
                                        int take_min) {
    ai_u32 m = take_min ? 0x7f7f7f7fu : 0x80808080u;
    int iy, ix;
    for (iy = y0; iy < y1; ++iy) {
        const ai_i8* ip = base + ((ai_size)iy * in_w + x0) * ch;
        for (ix = x0; ix < x1; ++ix, ip += ch) m = take_min ? dsp_min8(m, dsp_ld32(ip)) : dsp_max8(m, dsp_ld32(ip));
    }
    return m;
}

/* The sums of four channels over a window: two words of 16-bit lanes (channels 0, 2 and 1, 3)
 * gather SXTAB16's sums, at most 256 terms (|sum| <= 2^15) before they go into 32 bits. */
static inline void dsp_window_sums(const ai_i8* base, int in_w, int ch, int y0, int y1, int x0, int x1,
                                   ai_i32 s[4]) {
    ai_i32 ae = 0, ao = 0;
    int iy, ix, n = 0;
    s[0] = s[1] = s[2] = s[3] = 0;
    for (iy = y0; iy < y1; ++iy) {
        const ai_i8* ip = base + ((ai_size)iy * in_w + x0) * ch;
        for (ix = x0; ix < x1; ++ix, ip += ch) {
            const ai_u32 v = dsp_ld32(ip);
            ae = __sxtab16(ae, (ai_i32)v);
            ao = dsp_sxtab16_ror8(ao, v);
            if (++n == 256) {
                s[0] += (ai_i16)ae;
                s[2] += ae >> 16;
                s[1] += (ai_i16)ao;
                s[3] += ao >> 16;
                ae = ao = 0;
                n = 0;
            }
        }
    }
    s[0] += (ai_i16)ae;
    s[2] += ae >> 16;
    s[1] += (ai_i16)ao;
    s[3] += ao >> 16;
}

/* pool_s8 four channels a step; the channels left (fewer than four) as pool_s8 takes them. */
static void pool_s8_dsp(const rt_pool* p, const ai_i8* in, ai_i8* out, int kind, const rt_mean* mean) {
    const int ch = p->ch;
    int b, oy, ox, c, k, iy, ix, y0, y1, x0, x1;
    for (b = 0; b < p->n; ++b) {
        const ai_i8* base = in + (ai_size)b * p->in_h * p->in_w * ch;
        for (oy = 0; oy < p->out_h; ++oy)
            for (ox = 0; ox < p->out_w; ++ox) {
                ai_i8* o = out + (((ai_size)b * p->out_h + oy) * p->out_w + ox) * ch;
                const int window = pool_padded_taps(p, oy, ox);
                int count;
                pool_span(oy * p->sy - p->py, p->ph, p->in_h, &y0, &y1);
                pool_span(ox * p->sx - p->px, p->pw, p->in_w, &x0, &x1);
                count = (y1 - y0) * (x1 - x0);
                for (c = 0; c + 4 <= ch; c += 4) {
                    ai_i32 s[4];
                    if (kind == 1) {
                        dsp_st32(o + c, dsp_window_extreme(base + c, p->in_w, ch, y0, y1, x0, x1, 0));
                        continue;
                    }
                    dsp_window_sums(base + c, p->in_w, ch, y0, y1, x0, x1, s);
                    for (k = 0; k < 4; ++k) {
                        ai_i32 acc = s[k];
                        if (kind == 3) {
                            o[c + k] = mean_code(mean, acc, count);
                            continue;
                        }
                        {
                            const int n = p->count_include_pad ? window : count;
                            if (n > 0) acc = acc > 0 ? (acc + n / 2) / n : (acc - n / 2) / n;
                        }
                        o[c + k] = (ai_i8)RT_MIN(RT_MAX(acc, -128), 127);
                    }
                }
                for (; c < ch; ++c) {
                    ai_i32 acc = kind == 1 ? -128 : 0;
                    for (iy = y0; iy < y1; ++iy)
                        for (ix = x0; ix < x1; ++ix) {
                            const ai_i32 v = base[((ai_size)iy * p->in_w + ix) * ch + c];
                            if (kind == 1) acc = RT_MAX(acc, v);
                            else acc += v;
                        }
                    if (kind == 3) {
                        o[c] = mean_code(mean, acc, count);
                        continue;
                    }
                    if (kind == 2) {
                        const int n = p->count_include_pad ? window : count;
                        if (n > 0) acc = acc > 0 ? (acc + n / 2) / n : (acc - n / 2) / n;
                        acc = RT_MIN(RT_MAX(acc, -128), 127);
                    }
                    o[c] = (ai_i8)acc;
                }
            }
    }
}
#define RT_POOL_S8 pool_s8_dsp
#else
#define RT_POOL_S8 pool_s8
#endif

#define RT_POOL_LAYER(name_, body_, type_, kind_)                                        \
    void name_(ai_layer* layer) {                                                       \
        rt_pool p;                                                                      \
        if (!pool_from_layer(&p, layer)) {                                              \
            if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;                      \
            return;                                                                     \
        }                                                                               \
        body_(&p, (const type_*)layer->in[0]->data, (type_*)layer->out[0]->data, kind_); \
    }
RT_POOL_LAYER(forward_mp, pool_f32, ai_float, 1)
RT_POOL_LAYER(forward_ap, pool_f32, ai_float, 2)
static void pool_s8_max(const rt_pool* p, const ai_i8* in, ai_i8* out, int kind) { RT_POOL_S8(p, in, out, kind, NULL); }
RT_POOL_LAYER(forward_mp_integer_INT8, pool_s8_max, ai_i8, 1)
RT_POOL_LAYER(forward_ap_integer_INT8, pool_s8_max, ai_i8, 2)

/* A global average pool made from a MEAN: TFLite's MEAN codes. Every window lies inside the
 * input (no padding), so its element count is the window's size. */
void forward_ap_mean_integer_INT8(ai_layer* layer) {
    rt_pool p;
    rt_mean m;
    if (!pool_from_layer(&p, layer) || layer->in[0]->intq.size == 0 || layer->out[0]->intq.size == 0 || p.px != 0 ||
        p.py != 0 || p.pw > p.in_w || p.ph > p.in_h || rt_scale(layer->out[0], 0) <= 0.0f) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    mean_params(&m, layer->in[0], layer->out[0], (ai_i64)p.pw * p.ph);
    RT_POOL_S8(&p, (const ai_i8*)layer->in[0]->data, (ai_i8*)layer->out[0]->data, 3, &m);
}

/* int16 averages, TFLite Micro's: AVERAGE_POOL_2D averages the codes over the window's elements
 * inside the input, rounding half away from zero, whatever the output's scale (kind 2); MEAN takes
 * the int8 arithmetic above to the int16 range (kind 3). */
static void pool_s16_average(const rt_pool* p, const ai_i16* in, ai_i16* out, int kind, const rt_mean* mean) {
    int b, oy, ox, c, iy, ix, y0, y1, x0, x1;
    for (b = 0; b < p->n; ++b)
        for (oy = 0; oy < p->out_h; ++oy)
            for (ox = 0; ox < p->out_w; ++ox) {
                pool_span(oy * p->sy - p->py, p->ph, p->in_h, &y0, &y1);
                pool_span(ox * p->sx - p->px, p->pw, p->in_w, &x0, &x1);
                for (c = 0; c < p->ch; ++c) {
                    ai_i32 acc = 0, v;
                    const int count = (y1 - y0) * (x1 - x0);
                    const int n = p->count_include_pad ? pool_padded_taps(p, oy, ox) : count;
                    for (iy = y0; iy < y1; ++iy)
                        for (ix = x0; ix < x1; ++ix) acc += in[((b * p->in_h + iy) * p->in_w + ix) * p->ch + c];
                    if (kind == 3)
                        v = ai_multiply_by_quantized_multiplier(acc - mean->in_zp * count, mean->multiplier, mean->shift) +
                            mean->out_zp;
                    else
                        v = n > 0 ? (acc > 0 ? (acc + n / 2) / n : (acc - n / 2) / n) : 0;
                    out[((b * p->out_h + oy) * p->out_w + ox) * p->ch + c] = (ai_i16)RT_MIN(RT_MAX(v, -32768), 32767);
                }
            }
}

void forward_ap_integer_INT16(ai_layer* layer) {
    rt_pool p;
    if (!pool_from_layer(&p, layer)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    pool_s16_average(&p, (const ai_i16*)layer->in[0]->data, (ai_i16*)layer->out[0]->data, 2, NULL);
}

void forward_ap_mean_integer_INT16(ai_layer* layer) {
    rt_pool p;
    rt_mean m;
    if (!pool_from_layer(&p, layer) || layer->in[0]->intq.size == 0 || layer->out[0]->intq.size == 0 || p.px != 0 ||
        p.py != 0 || p.pw > p.in_w || p.ph > p.in_h || rt_scale(layer->out[0], 0) <= 0.0f) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    mean_params(&m, layer->in[0], layer->out[0], (ai_i64)p.pw * p.ph);
    pool_s16_average(&p, (const ai_i16*)layer->in[0]->data, (ai_i16*)layer->out[0]->data, 3, &m);
}

/* Max pools of uint8 and int16 codes (TFLite's reference arithmetic: the window's largest code,
 * rescaled only where the output's scale or zero point differs from the input's, then clamped to
 * the type's range). A window wholly in the padding holds the type's smallest code. n runs over the
 * batch; the lite kernels pass 1. */
#define RT_MAXPOOL_WIDE(name_, type_, lo_, hi_, start_, pick_)                                                   \
    static void name_(const type_* in, type_* out, int n, int in_w, int in_h, int ch, int pw, int ph, int px,    \
                      int py, int sx, int sy, int out_w, int out_h, ai_float ratio, ai_i32 in_zp, ai_i32 out_zp) { \
        const int identity = ratio == 1.0f && in_zp == out_zp;                                                   \
        int b, oy, ox, c, iy, ix, y0, y1, x0, x1;                                                                \
        sx = sx ? sx : 1;                                                                                        \
        sy = sy ? sy : 1;                                                                                        \
        for (b = 0; b < n; ++b) {                                                                                \
            const type_* src = in + (ai_size)b * in_h * in_w * ch;                                               \
            type_* dst = out + (ai_size)b * out_h * out_w * ch;                                                  \
            for (oy = 0; oy < out_h; ++oy)                                                                       \
                for (ox = 0; ox < out_w; ++ox) {                                                                 \
                    pool_span(oy * sy - py, ph, in_h, &y0, &y1);                                                 \
                    pool_span(ox * sx - px, pw, in_w, &x0, &x1);                                                 \
                    for (c = 0; c < ch; ++c) {                                                                   \
                        ai_i32 acc = (start_);                                                                   \
                        for (iy = y0; iy < y1; ++iy)                                                             \
                            for (ix = x0; ix < x1; ++ix) {                                                       \
                                const ai_i32 v = src[(iy * in_w + ix) * ch + c];                                 \
                                acc = pick_(acc, v);                                                             \
                            }                                                                                    \
                        if (!identity) acc = (ai_i32)ai_roundf((ai_float)(acc - in_zp) * ratio) + out_zp;        \
                        dst[(oy * out_w + ox) * ch + c] = (type_)RT_MIN(RT_MAX(acc, (lo_)), (hi_));              \
                    }                                                                                            \
                }                                                                                                \
        }                                                                                                        \
    }
RT_MAXPOOL_WIDE(maxpool_u8, ai_u8, 0, 255, 0, RT_MAX)
RT_MAXPOOL_WIDE(maxpool_s16, ai_i16, -32768, 32767, -32768, RT_MAX)
/* A negative input scale reverses the order of the codes: the largest value is the smallest code
 * (a window wholly in the padding then holds the largest code, as the int8 kernel's). */
RT_MAXPOOL_WIDE(minpool_u8, ai_u8, 0, 255, 255, RT_MIN)
#undef RT_MAXPOOL_WIDE

/* A uint8 tensor's zero point: its byte is stored in the signed zero-point array. */
static ai_i32 zero_u8(const ai_tensor* t) {
    if (t->intq.size && t->intq.zeropoint && !(t->format & AI_FMT_FLAG_ZERO16)) return (ai_i32)(ai_u8)t->intq.zeropoint[0];
    return rt_zero(t);
}

/* The legacy layers: the input's scale over the output's, which the lite call is handed. With
 * `signed_scales` a negative scale is taken too (its sign is the caller's to read); 0 never. */
static int pool_wide_layer(ai_layer* layer, rt_pool* p, ai_float* ratio, int signed_scales) {
    ai_float out_scale, in_scale;
    if (!pool_from_layer(p, layer) || layer->in[0]->intq.size == 0 || layer->out[0]->intq.size == 0 ||
        (out_scale = rt_scale(layer->out[0], 0)) == 0.0f || (in_scale = rt_scale(layer->in[0], 0)) == 0.0f ||
        (!signed_scales && (out_scale < 0.0f || in_scale < 0.0f))) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    *ratio = rt_scale(layer->in[0], 0) / out_scale;
    return 1;
}

void forward_mp_integer_UINT8(ai_layer* layer) {
    rt_pool p;
    ai_float ratio;
    if (!pool_wide_layer(layer, &p, &ratio, 1)) return;
    /* A negative input scale: the largest value is the smallest code (the lite scaleneg kernel's). */
    (rt_scale(layer->in[0], 0) < 0.0f ? minpool_u8 : maxpool_u8)(
        (const ai_u8*)layer->in[0]->data, (ai_u8*)layer->out[0]->data, p.n, p.in_w, p.in_h, p.ch, p.pw, p.ph, p.px,
        p.py, p.sx, p.sy, p.out_w, p.out_h, ratio, zero_u8(layer->in[0]), zero_u8(layer->out[0]));
}

/* The uint8 average keeps the input's quantisation, as TFLite's uint8 kernel: the sum of the codes in
 * the window over their count, rounded half up (the sums are never negative), clamped to 0..255. */
void forward_ap_integer_UINT8(ai_layer* layer) {
    rt_pool p;
    ai_float ratio;
    const ai_u8* in;
    ai_u8* out;
    int b, oy, ox, c, iy, ix, y0, y1, x0, x1;
    if (!pool_wide_layer(layer, &p, &ratio, 0)) return;
    in = (const ai_u8*)layer->in[0]->data;
    out = (ai_u8*)layer->out[0]->data;
    for (b = 0; b < p.n; ++b)
        for (oy = 0; oy < p.out_h; ++oy)
            for (ox = 0; ox < p.out_w; ++ox) {
                pool_span(oy * p.sy - p.py, p.ph, p.in_h, &y0, &y1);
                pool_span(ox * p.sx - p.px, p.pw, p.in_w, &x0, &x1);
                for (c = 0; c < p.ch; ++c) {
                    const ai_i32 n = p.count_include_pad ? pool_padded_taps(&p, oy, ox) : (y1 - y0) * (x1 - x0);
                    ai_i32 acc = 0;
                    for (iy = y0; iy < y1; ++iy)
                        for (ix = x0; ix < x1; ++ix) acc += in[((b * p.in_h + iy) * p.in_w + ix) * p.ch + c];
                    if (n > 0) acc = (acc + n / 2) / n;
                    out[((b * p.out_h + oy) * p.out_w + ox) * p.ch + c] = (ai_u8)RT_MIN(acc, 255);
                }
            }
}

/* ONNX's quantised average (DequantizeLinear, AveragePool, QuantizeLinear; QLinearAveragePool):
 * the mean of the window's real values on the output's scale, rounded half to even, plus the
 * output's zero point, saturated. On one scale the quotient of the code sum is exact in integers;
 * across scales the float steps ONNX Runtime takes (real sum, over the count, over the scale). */
static ai_i32 ap_half_even_code(ai_i32 sum, ai_i32 n, int same_scale, ai_float in_scale, ai_float out_scale) {
    ai_i32 q, r;
    if (n <= 0) return 0;
    if (!same_scale) return (ai_i32)rintf((ai_float)sum * in_scale / (ai_float)n / out_scale);
    q = sum / n;
    r = sum - q * n;
    if (r < 0) { /* floor division: 0 <= r < n */
        q -= 1;
        r += n;
    }
    if (2 * r > n || (2 * r == n && (q & 1))) q += 1;
    return q;
}

/* What the half-even pools of int8 or uint8 codes read before their windows: the pool, both
 * tensors, their scales and zero points by signedness, the code range. 0 (the layer marked) for
 * a layer without both quantisations or with a scale that is not positive. */
typedef struct {
    rt_pool p;
    const ai_tensor *in, *out;
    ai_float in_scale, out_scale;
    ai_i32 in_zp, out_zp, lo, hi;
    int is_signed;
} rt_half_even_pool;

static inline int half_even_pool_setup(rt_half_even_pool* h, ai_layer* layer, int is_signed) {
    /* Filled through a local: the record stays in registers, not in memory that the byte stores
     * of the output might alias. */
    rt_pool p;
    if (!pool_from_layer(&p, layer) || layer->in[0]->intq.size == 0 || layer->out[0]->intq.size == 0 ||
        (h->out_scale = rt_scale(layer->out[0], 0)) <= 0.0f || (h->in_scale = rt_scale(layer->in[0], 0)) <= 0.0f) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    h->p = p;
    h->in = layer->in[0];
    h->out = layer->out[0];
    h->is_signed = is_signed;
    h->in_zp = is_signed ? rt_zero(h->in) : zero_u8(h->in);
    h->out_zp = is_signed ? rt_zero(h->out) : zero_u8(h->out);
    h->lo = is_signed ? -128 : 0;
    h->hi = is_signed ? 127 : 255;
    return 1;
}

static inline ai_i32 half_even_pool_load(const rt_half_even_pool* h, ai_size i) {
    return h->is_signed ? (ai_i32)((const ai_i8*)h->in->data)[i] : (ai_i32)((const ai_u8*)h->in->data)[i];
}

/* v saturated to the code range and stored at o. */
static inline void half_even_pool_store(const rt_half_even_pool* h, ai_size o, ai_i32 v) {
    v = RT_MIN(RT_MAX(v, h->lo), h->hi);
    if (h->is_signed) ((ai_i8*)h->out->data)[o] = (ai_i8)v;
    else ((ai_u8*)h->out->data)[o] = (ai_u8)v;
}

static void ap_half_even(ai_layer* layer, int is_signed) {
    rt_half_even_pool h;
    int same_scale, b, oy, ox, c, iy, ix, y0, y1, x0, x1;
    if (!half_even_pool_setup(&h, layer, is_signed)) return;
    same_scale = h.in_scale == h.out_scale;
    for (b = 0; b < h.p.n; ++b)
        for (oy = 0; oy < h.p.out_h; ++oy)
            for (ox = 0; ox < h.p.out_w; ++ox) {
                pool_span(oy * h.p.sy - h.p.py, h.p.ph, h.p.in_h, &y0, &y1);
                pool_span(ox * h.p.sx - h.p.px, h.p.pw, h.p.in_w, &x0, &x1);
                for (c = 0; c < h.p.ch; ++c) {
                    const ai_i32 n = h.p.count_include_pad ? pool_padded_taps(&h.p, oy, ox) : (y1 - y0) * (x1 - x0);
                    const ai_size o = (((ai_size)b * h.p.out_h + oy) * h.p.out_w + ox) * h.p.ch + c;
                    ai_i32 sum = 0;
                    for (iy = y0; iy < y1; ++iy)
                        for (ix = x0; ix < x1; ++ix)
                            sum += half_even_pool_load(&h, (((ai_size)b * h.p.in_h + iy) * h.p.in_w + ix) * h.p.ch + c) -
                                   h.in_zp;
                    half_even_pool_store(&h, o,
                                         ap_half_even_code(sum, n, same_scale, h.in_scale, h.out_scale) + h.out_zp);
                }
            }
}

void forward_ap_integer_half_even_INT8(ai_layer* layer) { ap_half_even(layer, 1); }
void forward_ap_integer_half_even_UINT8(ai_layer* layer) { ap_half_even(layer, 0); }

/* ONNX Runtime's ReduceMean on dequantised codes (DequantizeLinear, ReduceMean, QuantizeLinear):
 * each code's real value (code - zero) * scale in float, their float sum in the order ONNX
 * Runtime adds them, over the count, over the output's scale, rounded half to even. On exact ties
 * the float sum's last bit picks the code, so the order is part of the result:
 * ONNX_MEAN_ROWS: the mean of a row of the model's trailing axes, which ONNX Runtime sums as a
 *   vectorised sum of 4 lanes with two packet accumulators from the row's first 16-byte-aligned
 *   element (the rows lie one after another from an aligned start), the lanes added as
 *   (0 + 2) + (1 + 3), the elements before and after the packets then one by one;
 * ONNX_MEAN_SEQUENTIAL: one by one, the window's rows outer; ONNX_MEAN_SEQUENTIAL_COLUMNS: one by
 *   one, its columns outer (the model's order of the reduced axes when they lie the other way);
 * ONNX_MEAN_BLOCKS, ONNX_MEAN_BLOCKS_COLUMNS: a run of reduced axes between kept ones, which ONNX
 *   Runtime sums as a product of a row of ones by the run's rows (its one-row matrix kernel): in
 *   the model's order (the window's rows, or its columns, outer), four elements at a time as
 *   ((v0 + v1) + v2) + v3, each block added to the total as block + total, then a pair left as
 *   (v0 + v1) + total, then one left as v0 + total;
 * ONNX_MEAN_RKR: reduced, kept and reduced groups of the model's axes, the codes in the model's
 *   order (the window's rows the first group, its columns the last, one channel): each window row
 *   summed as a row of ONNX_MEAN_ROWS from its own place in the input, the rows' sums added to a
 *   zero total one after another;
 * ONNX_MEAN_RKR_CHANNELS: the same groups with the codes channel last where the model's are
 *   channel first, the channels ending the first group: each window row holds the last group's
 *   rows of every channel interleaved (mean_channels of them), each summed from the alignment of
 *   its place in the model's order, the rows added in the model's order (window rows outer). */
enum { ONNX_MEAN_ROWS, ONNX_MEAN_SEQUENTIAL, ONNX_MEAN_SEQUENTIAL_COLUMNS, ONNX_MEAN_BLOCKS, ONNX_MEAN_BLOCKS_COLUMNS,
       ONNX_MEAN_RKR, ONNX_MEAN_RKR_CHANNELS };

/* acc plus the real values (code - zero) * scale of a window column of `rows` codes `stride`
 * bytes apart, top down, one by one as ONNX Runtime adds them. An int8 code is its byte with the
 * top bit flipped (flip 0x80) less 128, which in_zp_flipped (the zero point plus flip) takes in. */
static inline ai_float onnx_column_sum(ai_float acc, const ai_u8* at, ai_size stride, int rows, ai_u32 flip,
                                       ai_i32 in_zp_flipped, ai_float in_scale) {
    for (; rows > 0; --rows, at += stride) acc += (ai_float)((ai_i32)(*at ^ flip) - in_zp_flipped) * in_scale;
    return acc;
}

typedef struct {
    const rt_half_even_pool* h;
    ai_size base; /* the window's first element in the codes, (b, y0, x0, c) */
    int ww;       /* the window's width */
    int wh;       /* the window's height */
} rt_mean_window;

/* The real value of the window's element k (k = row * width + column). */
static inline ai_float mean_window_value(const rt_mean_window* w, int k) {
    ai_size i;
    if (w->ww == w->h->p.in_w) {
        /* A window of whole rows (a global mean): its elements lie k channels apart, no division. */
        i = w->base + (ai_size)k * w->h->p.ch;
    } else {
        const int dy = k / w->ww, dx = k - dy * w->ww;
        i = w->base + ((ai_size)dy * w->h->p.in_w + (ai_size)dx) * w->h->p.ch;
    }
    return (ai_float)(half_even_pool_load(w->h, i) - w->h->in_zp) * w->h->in_scale;
}

/* The real value of the window's element k counted with its columns outer (k = column * height + row). */
static inline ai_float mean_window_value_columns(const rt_mean_window* w, int k) {
    const int dx = k / w->wh, dy = k - dx * w->wh;
    return (ai_float)(half_even_pool_load(w->h, w->base + ((ai_size)dy * w->h->p.in_w + (ai_size)dx) * w->h->p.ch) -
                      w->h->in_zp) *
           w->h->in_scale;
}

/* The window's sum in ONNX_MEAN_BLOCKS order. The first block lands on a zero total: the same sum. */
static ai_float mean_blocks_sum(const rt_mean_window* w, int n, int columns_outer) {
    ai_float total = 0.0f, v[4];
    int k = 0, j;
    for (; k + 4 <= n; k += 4) {
        for (j = 0; j < 4; ++j) v[j] = columns_outer ? mean_window_value_columns(w, k + j) : mean_window_value(w, k + j);
        total = (((v[0] + v[1]) + v[2]) + v[3]) + total;
    }
    if (n - k >= 2) {
        for (j = 0; j < 2; ++j) v[j] = columns_outer ? mean_window_value_columns(w, k + j) : mean_window_value(w, k + j);
        total = (v[0] + v[1]) + total;
        k += 2;
    }
    if (k < n) total = (columns_outer ? mean_window_value_columns(w, k) : mean_window_value(w, k)) + total;
    return total;
}

/* The sum of the window's elements [first, first + n) in ONNX_MEAN_ROWS order; first_aligned: how
 * many of them lie before a 16-byte boundary of the input. */
static ai_float mean_rows_sum(const rt_mean_window* w, int first, int n, int first_aligned) {
    ai_float p0[4], p1[4], res;
    int a0 = first_aligned < n ? first_aligned : n, j, k, end, end2, aligned;
    aligned = ((n - a0) / 4) * 4;
    if (aligned == 0) {
        res = mean_window_value(w, first + 0);
        for (k = 1; k < n; ++k) res += mean_window_value(w, first + k);
        return res;
    }
    end = a0 + aligned;
    end2 = a0 + ((n - a0) / 8) * 8;
    for (j = 0; j < 4; ++j) p0[j] = mean_window_value(w, first + a0 + j);
    if (aligned > 4) {
        for (j = 0; j < 4; ++j) p1[j] = mean_window_value(w, first + a0 + 4 + j);
        for (k = a0 + 8; k < end2; k += 8)
            for (j = 0; j < 4; ++j) {
                p0[j] += mean_window_value(w, first + k + j);
                p1[j] += mean_window_value(w, first + k + 4 + j);
            }
        for (j = 0; j < 4; ++j) p0[j] += p1[j];
        if (end > end2)
            for (j = 0; j < 4; ++j) p0[j] += mean_window_value(w, first + end2 + j);
    }
    {
        const ai_float lo = p0[0] + p0[2], hi = p0[1] + p0[3];
        res = lo + hi;
    }
    for (k = 0; k < a0; ++k) res += mean_window_value(w, first + k);
    for (k = end; k < n; ++k) res += mean_window_value(w, first + k);
    return res;
}

/* The real value of the n codes at, at + step, ... summed in ONNX_MEAN_ROWS order (the sum
 * mean_rows_sum gives for a row lying whole); first_aligned: how many lie before a 16-byte
 * boundary of the model's input. */
static ai_float mean_strided_row_sum(const rt_half_even_pool* h, ai_size at, ai_size step, int n, int first_aligned) {
#define RT_MEAN_AT(k_) ((ai_float)(half_even_pool_load(h, at + (ai_size)(k_) * step) - h->in_zp) * h->in_scale)
    ai_float p0[4], p1[4], res;
    int a0 = first_aligned < n ? first_aligned : n, j, k, end, end2, aligned;
    aligned = ((n - a0) / 4) * 4;
    if (aligned == 0) {
        res = RT_MEAN_AT(0);
        for (k = 1; k < n; ++k) res += RT_MEAN_AT(k);
        return res;
    }
    end = a0 + aligned;
    end2 = a0 + ((n - a0) / 8) * 8;
    for (j = 0; j < 4; ++j) p0[j] = RT_MEAN_AT(a0 + j);
    if (aligned > 4) {
        for (j = 0; j < 4; ++j) p1[j] = RT_MEAN_AT(a0 + 4 + j);
        for (k = a0 + 8; k < end2; k += 8)
            for (j = 0; j < 4; ++j) {
                p0[j] += RT_MEAN_AT(k + j);
                p1[j] += RT_MEAN_AT(k + 4 + j);
            }
        for (j = 0; j < 4; ++j) p0[j] += p1[j];
        if (end > end2)
            for (j = 0; j < 4; ++j) p0[j] += RT_MEAN_AT(end2 + j);
    }
    {
        const ai_float lo = p0[0] + p0[2], hi = p0[1] + p0[3];
        res = lo + hi;
    }
    for (k = 0; k < a0; ++k) res += RT_MEAN_AT(k);
    for (k = end; k < n; ++k) res += RT_MEAN_AT(k);
    return res;
#undef RT_MEAN_AT
}

static void onnx_mean(ai_layer* layer, int is_signed, int order) {
    rt_half_even_pool h;
    int b, oy, ox, c, k, channels = 1;
    if (!half_even_pool_setup(&h, layer, is_signed)) return;
    if (order == ONNX_MEAN_RKR_CHANNELS) {
        /* Every window interleaves whole rows of each channel, one channel of the view. */
        channels = (int)((const ai_layer_pool*)layer)->mean_channels;
        if (channels < 1 || h.p.ch != 1 || h.p.pw % channels != 0 || h.p.px != 0 || h.p.py != 0 ||
            h.p.sx != h.p.pw || h.p.sy != h.p.ph) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    for (b = 0; b < h.p.n; ++b)
        for (oy = 0; oy < h.p.out_h; ++oy)
            for (ox = 0; ox < h.p.out_w; ++ox) {
                int y0, y1, x0, x1;
                pool_span(oy * h.p.sy - h.p.py, h.p.ph, h.p.in_h, &y0, &y1);
                pool_span(ox * h.p.sx - h.p.px, h.p.pw, h.p.in_w, &x0, &x1);
                for (c = 0; c < h.p.ch; ++c) {
                    const int wh = y1 - y0, ww = x1 - x0, n = wh * ww;
                    const ai_size o = (((ai_size)b * h.p.out_h + oy) * h.p.out_w + ox) * h.p.ch + c;
                    rt_mean_window w;
                    ai_float sum = 0.0f;
                    if (n <= 0) {
                        half_even_pool_store(&h, o, h.out_zp);
                        continue;
                    }
                    w.h = &h;
                    w.base = (((ai_size)b * h.p.in_h + y0) * h.p.in_w + x0) * h.p.ch + c;
                    w.ww = ww;
                    w.wh = wh;
                    if (order == ONNX_MEAN_BLOCKS || order == ONNX_MEAN_BLOCKS_COLUMNS) {
                        sum = mean_blocks_sum(&w, n, order == ONNX_MEAN_BLOCKS_COLUMNS);
                    } else if (order == ONNX_MEAN_ROWS) {
                        /* The row's place in the model's (batch, channels, rows, columns) order. */
                        const ai_size row = (((ai_size)b * h.p.ch + c) * h.p.out_h + oy) * h.p.out_w + ox;
                        sum = mean_rows_sum(&w, 0, n, (int)((4 - (row * (ai_size)n) % 4) % 4));
                    } else if (order == ONNX_MEAN_RKR) {
                        /* Window row dy starts at element base + dy * width of the input. */
                        int dy;
                        for (dy = 0; dy < wh; ++dy) {
                            const ai_size at = w.base + (ai_size)dy * h.p.in_w * h.p.ch;
                            sum += mean_rows_sum(&w, dy * ww, ww, (int)((4 - at % 4) % 4));
                        }
                    } else if (order == ONNX_MEAN_RKR_CHANNELS) {
                        /* Model row (dy, k): channel k's elements of window row dy, `channels`
                         * codes apart; its place in the model's order, (((b * wh + dy) *
                         * channels + k) * kept + j) * row, gives its alignment. */
                        const int row = ww / channels;
                        const ai_size kept = (ai_size)h.p.out_h * (ai_size)h.p.out_w;
                        const ai_size j = (ai_size)oy * (ai_size)h.p.out_w + (ai_size)ox;
                        int dy;
                        for (dy = 0; dy < wh; ++dy)
                            for (k = 0; k < channels; ++k) {
                                const ai_size place =
                                    ((((ai_size)b * (ai_size)wh + (ai_size)dy) * (ai_size)channels + (ai_size)k) * kept + j) *
                                    (ai_size)row;
                                sum += mean_strided_row_sum(&h, w.base + (ai_size)dy * h.p.in_w + (ai_size)k,
                                                            (ai_size)channels, row, (int)((4 - place % 4) % 4));
                            }
                    } else if (order == ONNX_MEAN_SEQUENTIAL) {
                        for (k = 0; k < n; ++k) sum += mean_window_value(&w, k);
                    } else {
                        const ai_u32 flip = is_signed ? 0x80u : 0u;
                        const ai_u8* from = (const ai_u8*)h.in->data + w.base;
                        int dx;
                        for (dx = 0; dx < ww; ++dx)
                            sum = onnx_column_sum(sum, from + (ai_size)dx * h.p.ch, (ai_size)h.p.in_w * h.p.ch, wh, flip,
                                                  h.in_zp + (ai_i32)flip, h.in_scale);
                    }
                    /* The quotient clamped to the codes less the zero point: the sum is a code. */
                    half_even_pool_store(&h, o,
                                         (ai_i32)rt_rint_within(sum / (ai_float)n / h.out_scale, (ai_float)(h.lo - h.out_zp),
                                                                (ai_float)(h.hi - h.out_zp)) +
                                             h.out_zp);
                }
            }
}

void forward_ap_onnx_mean_rows_INT8(ai_layer* layer) { onnx_mean(layer, 1, ONNX_MEAN_ROWS); }
void forward_ap_onnx_mean_rows_UINT8(ai_layer* layer) { onnx_mean(layer, 0, ONNX_MEAN_ROWS); }
void forward_ap_onnx_mean_sequential_INT8(ai_layer* layer) { onnx_mean(layer, 1, ONNX_MEAN_SEQUENTIAL); }
void forward_ap_onnx_mean_sequential_UINT8(ai_layer* layer) { onnx_mean(layer, 0, ONNX_MEAN_SEQUENTIAL); }
void forward_ap_onnx_mean_columns_INT8(ai_layer* layer) { onnx_mean(layer, 1, ONNX_MEAN_SEQUENTIAL_COLUMNS); }
void forward_ap_onnx_mean_columns_UINT8(ai_layer* layer) { onnx_mean(layer, 0, ONNX_MEAN_SEQUENTIAL_COLUMNS); }
void forward_ap_onnx_mean_blocks_INT8(ai_layer* layer) { onnx_mean(layer, 1, ONNX_MEAN_BLOCKS); }
void forward_ap_onnx_mean_blocks_UINT8(ai_layer* layer) { onnx_mean(layer, 0, ONNX_MEAN_BLOCKS); }
void forward_ap_onnx_mean_blocks_columns_INT8(ai_layer* layer) { onnx_mean(layer, 1, ONNX_MEAN_BLOCKS_COLUMNS); }
void forward_ap_onnx_mean_blocks_columns_UINT8(ai_layer* layer) { onnx_mean(layer, 0, ONNX_MEAN_BLOCKS_COLUMNS); }
void forward_ap_onnx_mean_rkr_INT8(ai_layer* layer) { onnx_mean(layer, 1, ONNX_MEAN_RKR); }
void forward_ap_onnx_mean_rkr_UINT8(ai_layer* layer) { onnx_mean(layer, 0, ONNX_MEAN_RKR); }
void forward_ap_onnx_mean_rkr_channels_INT8(ai_layer* layer) { onnx_mean(layer, 1, ONNX_MEAN_RKR_CHANNELS); }
void forward_ap_onnx_mean_rkr_channels_UINT8(ai_layer* layer) { onnx_mean(layer, 0, ONNX_MEAN_RKR_CHANNELS); }
/* ONNX Runtime's AveragePool on dequantised codes (DequantizeLinear, AveragePool,
 * QuantizeLinear): each code's real value (code - zero) * scale in float, each column of the
 * window summed down on its own and the column sums added left to right, over the count (the
 * window's, the padding included where count_include_pad says so), over the output's scale,
 * rounded half to even. At a tie of the exact mean the float sum's last bit picks the code. */
static void onnx_pool(ai_layer* layer, int is_signed) {
    rt_half_even_pool h;
    int b, oy, ox, c, dx;
    if (!half_even_pool_setup(&h, layer, is_signed)) return;
    {
        /* Locals, not the record: the byte stores of the output may alias it. */
        const rt_pool p = h.p;
        const ai_u8* in = (const ai_u8*)h.in->data;
        ai_u8* out = (ai_u8*)h.out->data;
        const ai_size row = (ai_size)p.in_w * p.ch;
        /* A code less its zero point, from its byte: an int8 code is its byte with the top bit
         * flipped, less 128. */
        const ai_u32 flip = is_signed ? 0x80u : 0u;
        const ai_i32 in_zp = h.in_zp + (ai_i32)flip, out_zp = h.out_zp;
        const ai_float in_scale = h.in_scale, out_scale = h.out_scale;
        const ai_float lo_q = (ai_float)(h.lo - out_zp), hi_q = (ai_float)(h.hi - out_zp);
        for (b = 0; b < p.n; ++b)
            for (oy = 0; oy < p.out_h; ++oy)
                for (ox = 0; ox < p.out_w; ++ox) {
                    int y0, y1, x0, x1, n;
                    ai_u8* to = out + (((ai_size)b * p.out_h + oy) * p.out_w + ox) * p.ch;
                    const ai_u8* from;
                    ai_float count;
                    pool_span(oy * p.sy - p.py, p.ph, p.in_h, &y0, &y1);
                    pool_span(ox * p.sx - p.px, p.pw, p.in_w, &x0, &x1);
                    n = (y1 - y0) * (x1 - x0);
                    if (n <= 0) {
                        for (c = 0; c < p.ch; ++c) to[c] = (ai_u8)out_zp;
                        continue;
                    }
                    count = (ai_float)(p.count_include_pad ? pool_padded_taps(&p, oy, ox) : n);
                    from = in + (((ai_size)b * p.in_h + y0) * p.in_w + x0) * p.ch;
                    for (c = 0; c < p.ch; ++c) {
                        ai_float sum = 0.0f;
                        for (dx = 0; dx < x1 - x0; ++dx)
                            sum += onnx_column_sum(0.0f, from + (ai_size)dx * p.ch + (ai_size)c, row, y1 - y0, flip,
                                                   in_zp, in_scale);
                        /* The quotient clamped to the codes less the zero point: the sum is a code
                         * (its byte the same for int8 and uint8). */
                        to[c] = (ai_u8)((ai_i32)rt_rint_within(sum / count / out_scale, lo_q, hi_q) + out_zp);
                    }
                }
    }
}

void forward_ap_onnx_pool_INT8(ai_layer* layer) { onnx_pool(layer, 1); }
void forward_ap_onnx_pool_UINT8(ai_layer* layer) { onnx_pool(layer, 0); }

/* ONNX's quantised max pool across two quantisations (DequantizeLinear, MaxPool, QuantizeLinear):
 * the window's largest code dequantised in float, (code - zero) * scale, divided by the output's
 * scale, rounded half to even, plus the output's zero point, saturated. The steps are ONNX
 * Runtime's, in its order: a ratio of the scales taken first rounds differently off powers of two.
 * A window wholly in the padding holds the type's smallest code. */
static void mp_half_even(ai_layer* layer, int is_signed) {
    rt_half_even_pool h;
    int identity, b, oy, ox, c, iy, ix, y0, y1, x0, x1;
    if (!half_even_pool_setup(&h, layer, is_signed)) return;
    identity = h.in_scale == h.out_scale && h.in_zp == h.out_zp;
    for (b = 0; b < h.p.n; ++b)
        for (oy = 0; oy < h.p.out_h; ++oy)
            for (ox = 0; ox < h.p.out_w; ++ox) {
                pool_span(oy * h.p.sy - h.p.py, h.p.ph, h.p.in_h, &y0, &y1);
                pool_span(ox * h.p.sx - h.p.px, h.p.pw, h.p.in_w, &x0, &x1);
                for (c = 0; c < h.p.ch; ++c) {
                    const ai_size o = (((ai_size)b * h.p.out_h + oy) * h.p.out_w + ox) * h.p.ch + c;
                    ai_i32 v = h.lo;
                    for (iy = y0; iy < y1; ++iy)
                        for (ix = x0; ix < x1; ++ix) {
                            const ai_i32 x =
                                half_even_pool_load(&h, (((ai_size)b * h.p.in_h + iy) * h.p.in_w + ix) * h.p.ch + c);
                            v = RT_MAX(v, x);
                        }
                    if (!identity) {
                        const ai_float real = (ai_float)(v - h.in_zp) * h.in_scale;
                        v = (ai_i32)rintf(real / h.out_scale) + h.out_zp;
                    }
                    half_even_pool_store(&h, o, v);
                }
            }
}

void forward_mp_integer_half_even_INT8(ai_layer* layer) { mp_half_even(layer, 1); }
void forward_mp_integer_half_even_UINT8(ai_layer* layer) { mp_half_even(layer, 0); }

void forward_mp_integer_INT16(ai_layer* layer) {
    rt_pool p;
    ai_float ratio;
    if (!pool_wide_layer(layer, &p, &ratio, 0)) return;
    maxpool_s16((const ai_i16*)layer->in[0]->data, (ai_i16*)layer->out[0]->data, p.n, p.in_w, p.in_h, p.ch, p.pw,
                p.ph, p.px, p.py, p.sx, p.sy, p.out_w, p.out_h, ratio, rt_zero(layer->in[0]), rt_zero(layer->out[0]));
}

/* TFLite's int16 max pool across two scales at most 1e-6 apart: the window's largest code as it
 * stands (the framework copies the codes; a ratio near one would move codes near the range's ends). */
void forward_mp_integer_codes_INT16(ai_layer* layer) {
    rt_pool p;
    ai_float ratio;
    if (!pool_wide_layer(layer, &p, &ratio, 0)) return;
    maxpool_s16((const ai_i16*)layer->in[0]->data, (ai_i16*)layer->out[0]->data, p.n, p.in_w, p.in_h, p.ch, p.pw,
                p.ph, p.px, p.py, p.sx, p.sy, p.out_w, p.out_h, 1.0f, rt_zero(layer->in[0]), rt_zero(layer->in[0]));
}

/* TFLite's uint8 max pool across two quantisations: the window's largest code as it stands (the
 * framework asserts one quantisation in debug builds only and copies the codes). */
void forward_mp_integer_codes_UINT8(ai_layer* layer) {
    rt_pool p;
    ai_float ratio;
    if (!pool_wide_layer(layer, &p, &ratio, 0)) return;
    maxpool_u8((const ai_u8*)layer->in[0]->data, (ai_u8*)layer->out[0]->data, p.n, p.in_w, p.in_h, p.ch, p.pw, p.ph,
               p.px, p.py, p.sx, p.sy, p.out_w, p.out_h, 1.0f, 0, 0);
}

void forward_lite_maxpool_iu8ou8_scalepos(const ai_u8* in, ai_u8* out, ai_u16 width_in, ai_u16 height_in,
                                          ai_u16 n_ch, ai_u16 pool_width, ai_u16 pool_height, ai_u16 pad_x,
                                          ai_u16 pad_y, ai_u16 stride_x, ai_u16 stride_y, ai_u16 width_out,
                                          ai_u16 height_out, ai_float scale_ratio, ai_u8 in_zp, ai_u8 out_zp) {
    maxpool_u8(in, out, 1, width_in, height_in, n_ch, pool_width, pool_height, pad_x, pad_y, stride_x, stride_y,
               width_out, height_out, scale_ratio, in_zp, out_zp);
}

void forward_lite_maxpool_iu8ou8_scaleneg(const ai_u8* in, ai_u8* out, ai_u16 width_in, ai_u16 height_in,
                                          ai_u16 n_ch, ai_u16 pool_width, ai_u16 pool_height, ai_u16 pad_x,
                                          ai_u16 pad_y, ai_u16 stride_x, ai_u16 stride_y, ai_u16 width_out,
                                          ai_u16 height_out, ai_float scale_ratio, ai_u8 in_zp, ai_u8 out_zp) {
    minpool_u8(in, out, 1, width_in, height_in, n_ch, pool_width, pool_height, pad_x, pad_y, stride_x, stride_y,
               width_out, height_out, scale_ratio, in_zp, out_zp);
}

void forward_lite_maxpool_is16os16_scalepos(const ai_i16* in, ai_i16* out, ai_u16 width_in, ai_u16 height_in,
                                            ai_u16 n_ch, ai_u16 pool_width, ai_u16 pool_height, ai_u16 pad_x,
                                            ai_u16 pad_y, ai_u16 stride_x, ai_u16 stride_y, ai_u16 width_out,
                                            ai_u16 height_out, ai_float scale_ratio, ai_i16 in_zp, ai_i16 out_zp) {
    maxpool_s16(in, out, 1, width_in, height_in, n_ch, pool_width, pool_height, pad_x, pad_y, stride_x, stride_y,
                width_out, height_out, scale_ratio, in_zp, out_zp);
}

static void lite_maxpool(const ai_i8* in, ai_i8* out, int in_w, int in_h, int ch, int pw, int ph, int px, int py,
                         int sx, int sy, int out_w, int out_h, ai_float ratio, ai_i32 in_zp, ai_i32 out_zp,
                         int take_min) {
    const int identity = ratio == 1.0f && in_zp == out_zp;
    int oy, ox, c, iy, ix, y0, y1, x0, x1;
    sx = sx ? sx : 1;
    sy = sy ? sy : 1;
    for (oy = 0; oy < out_h; ++oy)
        for (ox = 0; ox < out_w; ++ox) {
            pool_span(oy * sy - py, ph, in_h, &y0, &y1);
            pool_span(ox * sx - px, pw, in_w, &x0, &x1);
            c = 0;
#if defined(RT_DSP)
            for (; c + 4 <= ch; c += 4) {
                ai_i8* o = out + (oy * out_w + ox) * ch + c;
                /* An empty window holds the start value, as the scalar loop's. */
                const ai_u32 m = dsp_window_extreme(in + c, in_w, ch, y0, y1, x0, x1, take_min);
                int k;
                if (identity) {
                    dsp_st32(o, m);
                    continue;
                }
                for (k = 0; k < 4; ++k) {
                    const ai_i32 acc = (ai_i32)ai_roundf((ai_float)((ai_i32)(ai_i8)(m >> (8 * k)) - in_zp) * ratio) + out_zp;
                    o[k] = (ai_i8)RT_MIN(RT_MAX(acc, -128), 127);
                }
            }
#endif
            for (; c < ch; ++c) {
                ai_i32 acc = take_min ? 127 : -128;
                for (iy = y0; iy < y1; ++iy)
                    for (ix = x0; ix < x1; ++ix) {
                        const ai_i32 v = in[(iy * in_w + ix) * ch + c];
                        acc = take_min ? RT_MIN(acc, v) : RT_MAX(acc, v);
                    }
                if (!identity) acc = (ai_i32)ai_roundf((ai_float)(acc - in_zp) * ratio) + out_zp;
                out[(oy * out_w + ox) * ch + c] = (ai_i8)RT_MIN(RT_MAX(acc, -128), 127);
            }
        }
}

void forward_lite_maxpool_is8os8_scalepos(const ai_i8* in, ai_i8* out, ai_u16 width_in, ai_u16 height_in,
                                          ai_u16 n_ch, ai_u16 pool_width, ai_u16 pool_height, ai_u16 pad_x,
                                          ai_u16 pad_y, ai_u16 stride_x, ai_u16 stride_y, ai_u16 width_out,
                                          ai_u16 height_out, ai_float scale_ratio, ai_i8 in_zp, ai_i8 out_zp) {
    lite_maxpool(in, out, width_in, height_in, n_ch, pool_width, pool_height, pad_x, pad_y, stride_x, stride_y,
                 width_out, height_out, scale_ratio, in_zp, out_zp, 0);
}

void forward_lite_maxpool_is8os8_scaleneg(const ai_i8* in, ai_i8* out, ai_u16 width_in, ai_u16 height_in,
                                          ai_u16 n_ch, ai_u16 pool_width, ai_u16 pool_height, ai_u16 pad_x,
                                          ai_u16 pad_y, ai_u16 stride_x, ai_u16 stride_y, ai_u16 width_out,
                                          ai_u16 height_out, ai_float scale_ratio, ai_i8 in_zp, ai_i8 out_zp) {
    /* A negative input scale reverses the order of the stored values: the maximum is their minimum. */
    lite_maxpool(in, out, width_in, height_in, n_ch, pool_width, pool_height, pad_x, pad_y, stride_x, stride_y,
                 width_out, height_out, scale_ratio, in_zp, out_zp, 1);
}
