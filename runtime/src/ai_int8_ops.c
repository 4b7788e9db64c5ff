/* int8 kernels of TFLite Micro's reference arithmetic: element-wise maximum and minimum (on the
 * codes: the framework requires one quantisation for inputs and output) and prelu
 * (reference_ops::BroadcastPrelu4DSlow with its two multipliers). The requantisation is with the
 * other conversions (ai_conversion.c). */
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

/* Comparisons of int8 operands of their own quantisations (boolean output, one byte an element),
 * as TFLite Micro compares: each side less its zero point, shifted left by 8 and multiplied by its
 * own scale's multiplier (ai_eltwise_prepare_compare). The scalar forms fill the layer's scalar
 * slot only. */
#define RT_S8_CMP_FN(name_, op_)                                                                     \
    ai_float name_##_s8(ai_float a, ai_float b) { return (a op_ b) ? 1.0f : 0.0f; }                  \
    void name_##_buffer_s8(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step, \
                           ai_size b_step, const ai_eltwise_params* p) {                             \
        ai_u8* o = (ai_u8*)out;                                                                      \
        const ai_i8* x = (const ai_i8*)a;                                                            \
        const ai_i8* y = (const ai_i8*)b;                                                            \
        ai_size i;                                                                                   \
        for (i = 0; i < n; ++i) {                                                                    \
            o[i] = (ai_u8)(rt_eltwise_in1(p, x[i * a_step]) op_ rt_eltwise_in2(p, y[i * b_step]));          \
        }                                                                                            \
    }
RT_S8_CMP_FN(ai_equal, ==)
RT_S8_CMP_FN(ai_not_equal, !=)
RT_S8_CMP_FN(ai_greater, >)
RT_S8_CMP_FN(ai_greater_or_equal, >=)
RT_S8_CMP_FN(ai_less, <)
RT_S8_CMP_FN(ai_less_or_equal, <=)
#undef RT_S8_CMP_FN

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
    if (!rt_broadcasts(s, in) ||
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
    for (n = 0; n < rt_dim1(in->n); ++n)
        for (y = 0; y < rt_dim1(in->h); ++y)
            for (w = 0; w < rt_dim1(in->w); ++w)
                for (c = 0; c < rt_dim1(in->ch); ++c) {
                    const ai_size at = (((ai_size)n * rt_dim1(in->h) + y) * rt_dim1(in->w) + w) * rt_dim1(in->ch) + c;
                    const ai_size sa = rt_broadcast_at(s, n, y, w, c);
                    const ai_i32 v = (ai_i32)x[at] - zi;
                    const ai_i32 r = v >= 0 ? ai_multiply_by_quantized_multiplier(v, m1, s1)
                                            : ai_multiply_by_quantized_multiplier(v * ((ai_i32)a[sa] - za), m2, s2);
                    o[at] = (ai_i8)RT_MIN(RT_MAX(r + zo, -128), 127);
                }
}
