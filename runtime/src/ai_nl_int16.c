/* int16 activations on the codes, in the framework's integer arithmetic (16x8 models): a relu and a
 * clip requantised to the output's scale and clamped, a RELU6 clamped, an ABS, a logistic and a tanh
 * interpolating the logistic table, an RSQRT. */
#include "ai_internal.h"
#include "ai_sigmoid16.h"


static int s16_io(const ai_layer* layer) {
    return (layer->in[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S16 &&
           (layer->out[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S16;
}

/* The table's input for code x: the framework's 32-bit product and rounding shift. A multiplier
 * past 16 bits (a coarse input scale; its shift is then 0) may carry the product past 32 bits,
 * where the framework's overflows: it is held to them, which the table saturates anyway. */
static ai_i32 table_input(ai_i16 x, const ai_i32* p) {
    const ai_i64 v = (ai_i64)x * p[0] + (p[1] > 0 ? (ai_i64)1 << (p[1] - 1) : 0);
    const ai_i64 lim = 2147483647;
    const ai_i64 h = v > lim ? lim : v < -lim ? -lim : v;
    /* floor(h / 2^s), as the framework's arithmetic right shift, in 64 bits: near the 32-bit ends
     * the negative branch's addend would itself overflow 32 bits. */
    return (ai_i32)(h >= 0 ? h >> p[1] : -((-h + ((ai_i64)1 << p[1]) - 1) >> p[1]));
}

/* The codes less the input's zero point, requantised by the scales' float quotient (32-bit
 * arithmetic), plus the output's zero point, held to the codes of the bounds `bounds` reads from
 * nl_params. */
static void requantise_clamped_s16(ai_layer* layer, ai_nl_array_func bounds) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    const ai_i16* x;
    ai_i16* o;
    ai_i32 zi, zo, m, s, lo, hi;
    ai_float si, so;
    ai_size i, n;
    if (!rt_layer_ok(layer, 1, 1, 0) || !s16_io(layer) ||
        !rt_nl_integer_clamp_s16(bounds, l->nl_params, layer->out[0], &lo, &hi)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    si = rt_scale(layer->in[0], 0);
    so = rt_scale(layer->out[0], 0);
    if (!(si > 0.0f) || !(so > 0.0f)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    zi = rt_zero(layer->in[0]);
    zo = rt_zero(layer->out[0]);
    ai_quantize_multiplier((double)(si / so), &m, &s);
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        ai_i32 r = zo + ai_multiply_by_quantized_multiplier((ai_i32)x[i] - zi, m, s);
        r = RT_MAX(r, lo);
        o[i] = (ai_i16)RT_MIN(r, hi);
    }
}

/* relu (nl_params: none, or its ceiling): requantised and held to the bounds' codes. */
void forward_relu_integer_INT16(ai_layer* layer) { requantise_clamped_s16(layer, nl_func_relu_array_integer); }


/* The framework's RELU6: the input's codes held between its zero point and its code of 6 (the
 * output's scale not read). */
void forward_relu6_integer_INT16(ai_layer* layer) {
    const ai_i16* x;
    ai_i16* o;
    ai_float si, q;
    ai_i32 zi, six;
    ai_size i, n;
    if (!rt_layer_ok(layer, 1, 1, 0) || !s16_io(layer) || !(rt_scale(layer->in[0], 0) > 0.0f)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    si = rt_scale(layer->in[0], 0);
    zi = rt_zero(layer->in[0]);
    q = ai_roundf(6.0f / si);
    six = q > 65536.0f ? 32767 : RT_MIN(zi + (ai_i32)q, 32767);
    six = RT_MAX(six, zi);
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        const ai_i32 v = RT_MAX((ai_i32)x[i], zi);
        o[i] = (ai_i16)RT_MIN(v, six);
    }
}

/* nl_params: int32 multiplier and right shift taking the input codes to the table's step (3/4 of
 * Q3.12 for the logistic, half of it for tanh), as the compiler computed them from the input scale;
 * the output is Q0.15. */
static const ai_i32* table_params(ai_layer* layer) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    const ai_array* p = l->nl_params;
    const ai_i32* v;
    if (!rt_layer_ok(layer, 1, 1, 0) || !s16_io(layer) || !p || !p->data || p->size < 2 ||
        (p->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return NULL;
    }
    v = (const ai_i32*)p->data;
    if (v[0] <= 0 || v[1] < 0 || v[1] > 31) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return NULL;
    }
    return v;
}

void forward_sigmoid_integer_INT16(ai_layer* layer) {
    const ai_i32* p = table_params(layer);
    const ai_i16* x;
    ai_i16* o;
    ai_size i, n;
    if (!p) return;
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        o[i] = rt_logistic16_at(table_input(x[i], p));
    }
}

void forward_tanh_integer_INT16(ai_layer* layer) {
    const ai_i32* p = table_params(layer);
    const ai_i16* x;
    ai_i16* o;
    ai_size i, n;
    if (!p) return;
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        /* tanh(x) = 2 sigmoid(2x) - 1: the table read at twice the logistic's step. */
        o[i] = rt_tanh16_at(table_input(x[i], p));
    }
}

/* One int16 input and output of positive scales: their scales and zero points. */
static int s16_unary_quant(ai_layer* layer, ai_float* si, ai_float* so, ai_i32* zi, ai_i32* zo) {
    if (!rt_layer_ok(layer, 1, 1, 0) || !s16_io(layer)) return 0;
    *si = rt_scale(layer->in[0], 0);
    *so = rt_scale(layer->out[0], 0);
    *zi = rt_zero(layer->in[0]);
    *zo = rt_zero(layer->out[0]);
    return *si > 0.0f && *so > 0.0f;
}

/* The framework's int16 ABS (zero points 0): the code's magnitude in 32 bits, requantised by the
 * scales' quotient when the two float scales differ, held to the int16 range (|-32768| to 32767).
 * The quotient is the framework's: divided in single precision, then widened (a quotient divided
 * in double lands on other multipliers now and then, a step off at ties). */
void forward_abs_integer_INT16(ai_layer* layer) {
    const ai_i16* x;
    ai_i16* o;
    ai_float si, so;
    ai_i32 zi, zo, m = 0, s = 0;
    ai_size i, n;
    if (!s16_unary_quant(layer, &si, &so, &zi, &zo) || zi != 0 || zo != 0) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (si != so) ai_quantize_multiplier((double)(ai_float)(si / so), &m, &s);
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        const ai_i32 v = x[i] < 0 ? -(ai_i32)x[i] : (ai_i32)x[i];
        const ai_i32 r = si != so ? ai_multiply_by_quantized_multiplier(v, m, s) : v;
        o[i] = (ai_i16)RT_MIN(RT_MAX(r, -32768), 32767);
    }
}

/* A clip (nl_params: its two real bounds) on int16 codes: requantised by the scales' quotient as
 * the relu is, then held to the bounds' codes on the output's scale (the framework's fused
 * RELU_N1_TO_1 of an operator on one scale). */
void forward_clip_integer_INT16(ai_layer* layer) { requantise_clamped_s16(layer, nl_func_clip_array_integer); }

/* The framework's int16 RSQRT: of each code less the input's zero point v > 0, 2^20 / sqrt(v) by
 * the integer inverse square root, then scaled by 1 / (sqrt(input scale) * output scale) and 2^-20
 * (the multiplier from the float square root and product of the float scales), plus the output's zero point, held to
 * the int16 range. v = 0 gives 32767 as the framework's does; the framework stops on v < 0, which
 * gives 32767 here too. */
void forward_rsqrt_integer_INT16(ai_layer* layer) {
    const ai_i16* x;
    ai_i16* o;
    ai_float si, so;
    ai_i32 zi, zo, m = 0, s = 0;
    ai_size i, n;
    if (!s16_unary_quant(layer, &si, &so, &zi, &zo)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    ai_quantize_multiplier(1.0 / (double)(sqrtf(si) * so), &m, &s);
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        const ai_i32 v = (ai_i32)x[i] - zi;
        ai_i32 im, r;
        int is;
        if (v <= 0) {
            o[i] = 32767;
            continue;
        }
        rt_inv_sqrt_multiplier(v, &im, &is);
        r = ai_multiply_by_quantized_multiplier(ai_multiply_by_quantized_multiplier(1, im, is + 20), m, s - 20) + zo;
        o[i] = (ai_i16)RT_MIN(RT_MAX(r, -32768), 32767);
    }
}
