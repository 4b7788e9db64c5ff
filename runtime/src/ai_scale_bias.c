/* Per-channel scale and bias: out = in * scale + bias over the channels of an (n, h, w, ch) tensor.
 *
 * The float form multiplies and then adds through the element-wise row functions, so each step
 * rounds on its own as a multiplication followed by an addition does. The int8 form is TFLite's
 * integer MUL into the intermediate quantisation (scaled_scale, scaled_zero) followed by its
 * integer ADD into the output's: the same codes as the two operators it stands for. */
#include "ai_internal.h"

/* The channel operand: one value per channel of `in`, or one value for all; NULL otherwise. */
static const ai_tensor* channel_operand(const ai_layer* layer, ai_u16 index, const ai_tensor* in, ai_u32 format) {
    const ai_tensor* t;
    if (index >= layer->n_weights || !layer->weights || !layer->weights[index]) return NULL;
    t = layer->weights[index];
    if (!t->data || (t->format & LISIDUL_FORMAT_MASK) != format) return NULL;
    if (rt_dim1(t->n) != 1 || rt_dim1(t->h) != 1 || rt_dim1(t->w) != 1) return NULL;
    if (rt_dim1(t->ch) != 1 && rt_dim1(t->ch) != rt_dim1(in->ch)) return NULL;
    return t;
}

/* The scale and bias tensors the flags name, in weight order; 0 when the layer is malformed. */
static int scale_bias_operands(ai_layer* layer, ai_u32 format, const ai_tensor** scale, const ai_tensor** bias) {
    const ai_layer_scale_bias* l = (const ai_layer_scale_bias*)layer;
    const ai_u16 wanted = (ai_u16)((l->has_scale ? 1 : 0) + (l->has_bias ? 1 : 0));
    ai_u16 k = 0;
    if (!rt_layer_ok(layer, 1, 1, wanted) || layer->n_weights != wanted) return 0;
    if (rt_count(layer->in[0]) != rt_count(layer->out[0]) || rt_dim1(layer->in[0]->ch) != rt_dim1(layer->out[0]->ch))
        return 0;
    *scale = *bias = NULL;
    if (l->has_scale && !(*scale = channel_operand(layer, k++, layer->in[0], format))) return 0;
    if (l->has_bias && !(*bias = channel_operand(layer, k++, layer->in[0], format))) return 0;
    return 1;
}

void forward_scale_bias(ai_layer* layer) {
    const ai_tensor *scale, *bias, *in;
    const ai_u8* x;
    ai_u8* o;
    ai_size rows, r, ch;
    if (!layer || !scale_bias_operands(layer, LISIDUL_FORMAT_FLOAT, &scale, &bias) ||
        (layer->in[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (layer->out[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    ch = rt_dim1(in->ch);
    rows = rt_count(in) / ch;
    x = (const ai_u8*)in->data;
    o = (ai_u8*)layer->out[0]->data;
    for (r = 0; r < rows; ++r) {
        const ai_u8* src = x + r * ch * sizeof(ai_float);
        ai_u8* dst = o + r * ch * sizeof(ai_float);
        if (scale) {
            ai_mul_buffer_f32(dst, src, scale->data, ch, 1, rt_dim1(scale->ch) == 1 ? 0 : 1, NULL);
            src = dst;
        }
        if (bias) {
            ai_sum_buffer_f32(dst, src, bias->data, ch, 1, rt_dim1(bias->ch) == 1 ? 0 : 1, NULL);
            src = dst;
        }
        if (src != dst) memmove(dst, src, ch * sizeof(ai_float));
    }
}

void forward_scale_bias_integer(ai_layer* layer) {
    const ai_layer_scale_bias* l = (const ai_layer_scale_bias*)layer;
    const ai_tensor *scale, *bias, *in, *out;
    ai_eltwise_params mul, add;
    ai_size rows, r, ch;
    if (!layer || !scale_bias_operands(layer, LISIDUL_FORMAT_S8, &scale, &bias) || !scale || !bias ||
        (layer->in[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S8 ||
        (layer->out[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S8 || layer->in[0]->intq.size == 0 ||
        layer->out[0]->intq.size == 0 || scale->intq.size == 0 || bias->intq.size == 0 || !(l->scaled_scale > 0.0f) ||
        rt_scale(layer->out[0], 0) <= 0.0f) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    ai_eltwise_prepare_mul(&mul, rt_scale(in, 0), rt_zero(in), rt_scale(scale, 0), rt_zero(scale), l->scaled_scale,
                           l->scaled_zero);
    ai_eltwise_prepare_add(&add, l->scaled_scale, l->scaled_zero, rt_scale(bias, 0), rt_zero(bias), rt_scale(out, 0),
                           rt_zero(out));
    ch = rt_dim1(in->ch);
    rows = rt_count(in) / ch;
    for (r = 0; r < rows; ++r) {
        const ai_i8* src = (const ai_i8*)in->data + r * ch;
        ai_i8* dst = (ai_i8*)out->data + r * ch;
        /* Element i is read before it is written: the output may share the input's buffer. */
        ai_mul_buffer_INT8(dst, src, scale->data, ch, 1, rt_dim1(scale->ch) == 1 ? 0 : 1, &mul);
        ai_sum_buffer_INT8(dst, dst, bias->data, ch, 1, rt_dim1(bias->ch) == 1 ? 0 : 1, &add);
    }
}
