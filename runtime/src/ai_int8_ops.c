/* int8 kernels of TFLite Micro's reference arithmetic: element-wise maximum and minimum (on the
 * codes: the framework requires one quantisation for inputs and output), requantisation from one
 * int8 quantisation to another (reference_ops::Requantize) and prelu
 * (reference_ops::BroadcastPrelu4DSlow with its two multipliers). */
#include "ai_internal.h"

#define RT_S8_PICK_FN(name_, pick_)                                                                    \
    void name_(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,        \
               ai_size b_step, const ai_eltwise_params* p) {                                           \
        ai_i8* o = (ai_i8*)out;                                                                      \
        const ai_i8* x = (const ai_i8*)a;                                                            \
        const ai_i8* y = (const ai_i8*)b;                                                            \
        ai_size i;                                                                                   \
        (void)p;                                                                                     \
        for (i = 0; i < n; ++i) {                                                                    \
            const ai_i8 u = x[i * a_step], v = y[i * b_step];                                        \
            o[i] = pick_;                                                                            \
        }                                                                                            \
    }
RT_S8_PICK_FN(ai_max_buffer_INT8, u > v ? u : v)
RT_S8_PICK_FN(ai_min_buffer_INT8, u < v ? u : v)
#undef RT_S8_PICK_FN

void forward_requantize(ai_layer* layer) {
    const ai_tensor *in, *out;
    const ai_i8* x;
    ai_i8* y;
    ai_i32 mult, shift, zi, zo;
    ai_size i, n;
    if (!rt_layer_ok(layer, 1, 1, 0) || layer->in[0]->intq.size == 0 || layer->out[0]->intq.size == 0 ||
        rt_scale(layer->out[0], 0) <= 0.0f) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    x = (const ai_i8*)in->data;
    y = (ai_i8*)out->data;
    zi = rt_zero(in);
    zo = rt_zero(out);
    ai_quantize_multiplier((double)rt_scale(in, 0) / (double)rt_scale(out, 0), &mult, &shift);
    n = rt_count(in);
    for (i = 0; i < n; ++i) {
        const ai_i32 v = ai_multiply_by_quantized_multiplier((ai_i32)x[i] - zi, mult, shift) + zo;
        y[i] = (ai_i8)RT_MIN(RT_MAX(v, -128), 127);
    }
}

static ai_u32 dim1(ai_u32 v) { return v ? v : 1; }
static int fits(ai_u32 part, ai_u32 whole) { return dim1(part) == dim1(whole) || dim1(part) == 1; }

/* The slope tensor (weights[0], int8 with its own quantisation) broadcasts over (n, h, w, ch). */
void forward_prelu_integer(ai_layer* layer) {
    const ai_tensor *in, *s, *out;
    const ai_i8 *x, *a;
    ai_i8* o;
    ai_i32 m1, s1, m2, s2, zi, za, zo;
    ai_u32 n, y, w, c;
    if (!rt_layer_ok(layer, 1, 1, 1) || layer->in[0]->intq.size == 0 || layer->out[0]->intq.size == 0 ||
        layer->weights[0]->intq.size == 0 || rt_scale(layer->out[0], 0) <= 0.0f) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    s = layer->weights[0];
    out = layer->out[0];
    if (!fits(s->n, in->n) || !fits(s->h, in->h) || !fits(s->w, in->w) || !fits(s->ch, in->ch) ||
        (s->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S8) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    zi = rt_zero(in);
    za = rt_zero(s);
    zo = rt_zero(out);
    ai_quantize_multiplier((double)rt_scale(in, 0) / (double)rt_scale(out, 0), &m1, &s1);
    ai_quantize_multiplier((double)rt_scale(in, 0) * (double)rt_scale(s, 0) / (double)rt_scale(out, 0), &m2, &s2);
    x = (const ai_i8*)in->data;
    a = (const ai_i8*)s->data;
    o = (ai_i8*)out->data;
    for (n = 0; n < dim1(in->n); ++n)
        for (y = 0; y < dim1(in->h); ++y)
            for (w = 0; w < dim1(in->w); ++w)
                for (c = 0; c < dim1(in->ch); ++c) {
                    const ai_size at = (((ai_size)n * dim1(in->h) + y) * dim1(in->w) + w) * dim1(in->ch) + c;
                    const ai_size sa =
                        (((ai_size)(dim1(s->n) == 1 ? 0 : n) * dim1(s->h) + (dim1(s->h) == 1 ? 0 : y)) * dim1(s->w) +
                         (dim1(s->w) == 1 ? 0 : w)) * dim1(s->ch) + (dim1(s->ch) == 1 ? 0 : c);
                    const ai_i32 v = (ai_i32)x[at] - zi;
                    const ai_i32 r = v >= 0 ? ai_multiply_by_quantized_multiplier(v, m1, s1)
                                            : ai_multiply_by_quantized_multiplier(v * ((ai_i32)a[sa] - za), m2, s2);
                    o[at] = (ai_i8)RT_MIN(RT_MAX(r + zo, -128), 127);
                }
}
