/* Layer, Lp and local response normalisation over (n, h, w, ch) channel-last tensors.
 *
 * Layer normalisation takes its mean and variance in two passes from the differences to the
 * group's first value, so a mean large beside the spread keeps the spread. The int8 L2 form is the
 * integer arithmetic of TFLite's reference kernel (an inverse square root by Newton-Raphson in
 * fixed point), so that its codes equal the framework's. */
#include <math.h>

#include "ai_internal.h"
#include "ai_math.h"

static int float_tensor(const ai_tensor* t) {
    return t && t->data && (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT &&
           !(t->flags & QVAI_FLAG_CHANNEL_FIRST);
}

/* ---------------------------------------------------------------- layer normalisation */

/* Whether a scale or bias tensor holds the input's size along every normalised axis and 1 along
 * the others. */
static int fits_group(const ai_tensor* s, const ai_tensor* in, ai_i32 axes) {
    return float_tensor(s) && rt_dim1(s->n) == 1 && rt_dim1(s->h) == ((axes & 1) ? rt_dim1(in->h) : 1u) &&
           rt_dim1(s->w) == ((axes & 2) ? rt_dim1(in->w) : 1u) && rt_dim1(s->ch) == ((axes & 4) ? rt_dim1(in->ch) : 1u);
}

/* Whether a statistics output (mean or inverse deviation) holds one value per group: the input's
 * sizes with the normalised axes of size 1. */
static int fits_groups(const ai_tensor* s, const ai_tensor* in, ai_i32 axes) {
    return float_tensor(s) && rt_dim1(s->n) == rt_dim1(in->n) && rt_dim1(s->h) == ((axes & 1) ? 1u : rt_dim1(in->h)) &&
           rt_dim1(s->w) == ((axes & 2) ? 1u : rt_dim1(in->w)) && rt_dim1(s->ch) == ((axes & 4) ? 1u : rt_dim1(in->ch));
}

void forward_layerNormalization(ai_layer* layer) {
    const ai_layer_layerNormalization* l = (const ai_layer_layerNormalization*)layer;
    const ai_tensor *in, *out, *scale, *bias;
    const ai_float* x;
    ai_float *y, *mean = 0, *inv = 0;
    ai_u32 N, b, H, W, C, gh, gw, gc, oh, ow, oc, ih, iw, ic;
    if (!layer || !rt_layer_ok(layer, 1, 1, 2) ||
        (layer->n_out != 1 && !rt_layer_ok(layer, 1, 3, 2))) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    scale = layer->weights[0];
    bias = layer->weights[1];
    if (!float_tensor(in) || !float_tensor(out) || rt_dim1(out->n) != rt_dim1(in->n) ||
        rt_dim1(out->h) != rt_dim1(in->h) || rt_dim1(out->w) != rt_dim1(in->w) ||
        rt_dim1(out->ch) != rt_dim1(in->ch) || l->axes <= 0 || l->axes > 7 ||
        !fits_group(scale, in, l->axes) || !fits_group(bias, in, l->axes) || !(l->eps >= 0.0f) ||
        (layer->n_out != 1 &&
         (!fits_groups(layer->out[1], in, l->axes) || !fits_groups(layer->out[2], in, l->axes)))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    H = rt_dim1(in->h);
    W = rt_dim1(in->w);
    C = rt_dim1(in->ch);
    gh = (l->axes & 1) ? H : 1u; /* the group's extent along each axis */
    gw = (l->axes & 2) ? W : 1u;
    gc = (l->axes & 4) ? C : 1u;
    N = rt_dim1(in->n);
    /* Each of the n samples (a model batch held as an outer axis) is normalised on its own. */
    for (b = 0; b < N; ++b) {
        x = (const ai_float*)in->data + (ai_size)b * H * W * C;
        y = (ai_float*)out->data + (ai_size)b * H * W * C;
        if (layer->n_out != 1) {
            mean = (ai_float*)layer->out[1]->data + (ai_size)b * (H / gh) * (W / gw) * (C / gc);
            inv = (ai_float*)layer->out[2]->data + (ai_size)b * (H / gh) * (W / gw) * (C / gc);
        }
        for (oh = 0; oh < H / gh; ++oh)
            for (ow = 0; ow < W / gw; ++ow)
                for (oc = 0; oc < C / gc; ++oc) {
                    /* The group's first element; the others are (ih, iw, ic) away along the
                     * normalised axes. */
                    const ai_size base = ((ai_size)oh * W + ow) * C + oc;
                    const ai_float x0 = x[base];
                    const ai_float count = (ai_float)((ai_size)gh * gw * gc);
                    ai_float shift = 0.0f, var = 0.0f, k;
                    for (ih = 0; ih < gh; ++ih)
                        for (iw = 0; iw < gw; ++iw)
                            for (ic = 0; ic < gc; ++ic)
                                shift += x[base + ((ai_size)ih * W + iw) * C + ic] - x0;
                    shift /= count;
                    for (ih = 0; ih < gh; ++ih)
                        for (iw = 0; iw < gw; ++iw)
                            for (ic = 0; ic < gc; ++ic) {
                                const ai_float d =
                                    (x[base + ((ai_size)ih * W + iw) * C + ic] - x0) - shift;
                                var += d * d;
                            }
                    var /= count;
                    k = 1.0f / sqrtf(var + l->eps);
                    if (mean) { /* one value per group, in the groups' (h, w, ch) order */
                        const ai_size g = ((ai_size)oh * (W / gw) + ow) * (C / gc) + oc;
                        mean[g] = x0 + shift;
                        inv[g] = k;
                    }
                    for (ih = 0; ih < gh; ++ih)
                        for (iw = 0; iw < gw; ++iw)
                            for (ic = 0; ic < gc; ++ic) {
                                const ai_size at = base + ((ai_size)ih * W + iw) * C + ic;
                                const ai_size p = ((ai_size)ih * gw + iw) * gc + ic;
                                y[at] =
                                    ((x[at] - x0) - shift) * k * ((const ai_float*)scale->data)[p] +
                                    ((const ai_float*)bias->data)[p];
                            }
                }
    }
}

/* ---------------------------------------------------------------- Lp normalisation */

/* gemmlowp's saturating multiply by 2^exponent. */
static ai_i32 mul_pot(ai_i32 x, int exponent) {
    if (exponent < 0) return ai_rounding_divide_by_pot(x, -exponent);
    if (exponent == 0) return x;
    {
        const ai_i32 threshold = (ai_i32)((1u << (31 - exponent)) - 1u);
        if (x > threshold) return 2147483647;
        if (x < -threshold) return -2147483647 - 1;
        return (ai_i32)((ai_u32)x << exponent);
    }
}

/* 1 / sqrt(input) as a multiplier and a left shift (TFLite's GetInvSqrtQuantizedMultiplierExp
 * with a reversed shift); the int16 RSQRT takes it too. */
void rt_inv_sqrt_multiplier(ai_i32 input, ai_i32* mult, int* shift) {
    int s = 11, pairs, i;
    ai_i32 half_input, xr;
    if (input <= 1) { /* 0 counts as 1, as the framework does */
        *mult = 2147483647;
        *shift = 0;
        return;
    }
    while (input >= (1 << 29)) {
        input /= 4;
        ++s;
    }
    pairs = (rt_leading_zeros((ai_u32)input) - 1) / 2 - 1;
    s -= pairs;
    input = (ai_i32)((ai_u32)input << (2 * pairs));
    /* Fixed point with 3 integer bits: products of two such carry 6, of three 9. */
    half_input = ai_rounding_divide_by_pot(input >> 1, 1);
    xr = 1 << 28; /* one */
    for (i = 0; i < 5; ++i) {
        const ai_i32 x2 = ai_saturating_rounding_doubling_high_mul(xr, xr);
        const ai_i32 x3 = mul_pot(ai_saturating_rounding_doubling_high_mul(x2, xr), 6);
        const ai_i32 a = ai_saturating_rounding_doubling_high_mul((1 << 28) + (1 << 27), xr);
        const ai_i32 b = ai_saturating_rounding_doubling_high_mul(half_input, x3);
        xr = mul_pot((ai_i32)((ai_u32)a - (ai_u32)b), 3);
    }
    xr = ai_saturating_rounding_doubling_high_mul(xr, 1518500250); /* times sqrt(2) / 2 */
    if (s < 0) {
        xr = (ai_i32)((ai_u32)xr << -s);
        s = 0;
    }
    *mult = xr;
    *shift = -s;
}

static void lp_float(const ai_float* x, ai_float* y, ai_size size, ai_size stride, ai_i32 p, ai_float eps) {
    ai_float norm = 0.0f;
    ai_size j;
    for (j = 0; j < size; ++j) {
        const ai_float v = x[j * stride];
        norm += p == 1 ? fabsf(v) : v * v;
    }
    if (p == 2) norm = sqrtf(norm);
    if (norm < eps) norm = eps;
    for (j = 0; j < size; ++j) y[j * stride] = norm > 0.0f ? x[j * stride] / norm : 0.0f;
}

static void l2_int8(const ai_i8* x, ai_i8* y, ai_size size, ai_size stride, ai_i32 zero) {
    ai_i32 acc = 0, mult;
    int shift;
    ai_size j;
    for (j = 0; j < size; ++j) {
        const ai_i32 v = (ai_i32)x[j * stride] - zero;
        acc += v * v;
    }
    rt_inv_sqrt_multiplier(acc, &mult, &shift);
    for (j = 0; j < size; ++j) {
        /* The output's scale 1/128 folds into the shift. */
        ai_i32 q = ai_multiply_by_quantized_multiplier((ai_i32)x[j * stride] - zero, mult, shift + 7);
        if (q > 127) q = 127;
        if (q < -128) q = -128;
        y[j * stride] = (ai_i8)q;
    }
}

void forward_lpNormalization(ai_layer* layer) {
    const ai_layer_lpNormalization* l = (const ai_layer_lpNormalization*)layer;
    const ai_tensor *in, *out;
    ai_u32 fin, fout;
    ai_size size, stride, outer, o, i;
    int is_int8;
    if (!layer || !rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    fin = in->format & LISIDUL_FORMAT_MASK;
    fout = out->format & LISIDUL_FORMAT_MASK;
    is_int8 = fin == LISIDUL_FORMAT_S8 && fout == LISIDUL_FORMAT_S8;
    if (!in->data || !out->data || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        !(is_int8 || (fin == LISIDUL_FORMAT_FLOAT && fout == LISIDUL_FORMAT_FLOAT)) || rt_count(in) != rt_count(out) ||
        !rt_axis_geometry(in, l->axis, &size, &stride) || (l->p != 1 && l->p != 2) || (is_int8 && l->p != 2) ||
        (is_int8 && (rt_zero(out) != 0 || rt_scale(out, 0) != 1.0f / 128.0f)) || !(l->eps >= 0.0f)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    outer = rt_count(in) / (size * stride);
    for (o = 0; o < outer; ++o)
        for (i = 0; i < stride; ++i) {
            const ai_size at = o * size * stride + i;
            if (is_int8)
                l2_int8((const ai_i8*)in->data + at, (ai_i8*)out->data + at, size, stride, rt_zero(in));
            else
                lp_float((const ai_float*)in->data + at, (ai_float*)out->data + at, size, stride, l->p, l->eps);
        }
}

/* ---------------------------------------------------------------- local response normalisation */

void forward_lrn(ai_layer* layer) {
    const ai_layer_lrn* l = (const ai_layer_lrn*)layer;
    const ai_tensor *in, *out;
    const ai_float* x;
    ai_float* y;
    ai_size C, rows, r;
    ai_i32 c, k;
    if (!layer || !rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    if (!float_tensor(in) || !float_tensor(out) || rt_count(in) != rt_count(out) ||
        rt_dim1(in->ch) != rt_dim1(out->ch) || l->before < 0 || l->after < 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* In place would overwrite channels the next windows still read. */
    if (in->data == out->data) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    C = rt_dim1(in->ch);
    rows = rt_count(in) / C;
    x = (const ai_float*)in->data;
    y = (ai_float*)out->data;
    for (r = 0; r < rows; ++r, x += C, y += C)
        for (c = 0; c < (ai_i32)C; ++c) {
            const ai_i32 lo = c - l->before < 0 ? 0 : c - l->before;
            const ai_i32 hi = c + l->after >= (ai_i32)C ? (ai_i32)C - 1 : c + l->after;
            ai_float sum = 0.0f;
            for (k = lo; k <= hi; ++k) sum += x[k] * x[k];
            y[c] = x[c] / ai_powf(l->bias + l->alpha * sum, l->beta);
        }
}
