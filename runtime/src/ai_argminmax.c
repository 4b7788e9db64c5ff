/* Arg max / arg min along one axis of an (n, h, w, ch) tensor: for every line along the axis the
 * position of its largest (smallest) element, as int32, in the order of the other axes. Ties give
 * the first position, or the last one with select_last. A NaN compares false with everything, as in
 * the TFLite and ONNX Runtime kernels: it never takes the place, and a line that starts with one
 * answers 0 (numpy's argmax would answer the first NaN instead). Float32,
 * int8 and uint8 inputs; the integer forms compare the codes, which order as the real values. */
#include "ai_internal.h"

static ai_float element(const void* base, ai_u32 format, ai_size at) {
    switch (format) {
        case LISIDUL_FORMAT_S8: return (ai_float)((const ai_i8*)base)[at];
        case LISIDUL_FORMAT_U8: return (ai_float)((const ai_u8*)base)[at];
        default: return ((const ai_float*)base)[at];
    }
}

void forward_argminmax(ai_layer* layer) {
    const ai_layer_argminmax* l = (const ai_layer_argminmax*)layer;
    const ai_tensor *in, *out;
    ai_u32 format;
    ai_size size, stride, outer, o, i, j;
    if (!layer || !rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    format = in->format & LISIDUL_FORMAT_MASK;
    if ((format != LISIDUL_FORMAT_FLOAT && format != LISIDUL_FORMAT_S8 && format != LISIDUL_FORMAT_U8) ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32 || !in->data || !out->data ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        !rt_axis_lines(in, l->axis, l->n_outer, l->n_inner, &size, &stride)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (rt_count(in) / size != rt_count(out)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    outer = rt_count(in) / (size * stride);
    for (o = 0; o < outer; ++o) {
        for (i = 0; i < stride; ++i) {
            const ai_size src = o * size * stride + i;
            ai_float best = element(in->data, format, src);
            ai_size at = 0;
            for (j = 1; j < size; ++j) {
                const ai_float v = element(in->data, format, src + j * stride);
                const int take = l->select_last ? (l->is_min ? v <= best : v >= best) : (l->is_min ? v < best : v > best);
                if (take) {
                    best = v;
                    at = j;
                }
            }
            ((ai_i32*)out->data)[o * stride + i] = (ai_i32)at;
        }
    }
}
