/* CumSum: the running sums of an (n, h, w, ch) tensor along one axis, in float32 (summed in
 * float32 in the order of the axis, as the reference runtimes do) or in 32- or 64-bit integers
 * (summed unsigned, so an overflow wraps instead of being undefined). Each element is read before
 * its sum is written, so the output may be the input's buffer. A description that does not fit is
 * refused (status BAD_PARAMS) before any value is written. */
#include "ai_internal.h"

void forward_cumsum(ai_layer* layer) {
    const ai_layer_cumsum* l = (const ai_layer_cumsum*)layer;
    const ai_tensor *in, *out;
    ai_u32 format;
    ai_size size, stride, outer, o, i, s;
    if (!layer || !rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    format = in->format & LISIDUL_FORMAT_MASK;
    if ((format != LISIDUL_FORMAT_FLOAT && format != LISIDUL_FORMAT_S32 && format != LISIDUL_FORMAT_S64) ||
        (out->format & LISIDUL_FORMAT_MASK) != format || !in->data || !out->data ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        !rt_axis_lines(in, l->axis, l->n_outer, l->n_inner, &size, &stride) || rt_count(in) != rt_count(out)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    outer = rt_count(in) / (size * stride);
    for (o = 0; o < outer; ++o) {
        for (i = 0; i < stride; ++i) {
            const ai_size first = o * size * stride + i;
            ai_float accf = 0.0f;
            ai_u32 acc32 = 0u;
            ai_u64 acc64 = 0u;
            for (s = 0; s < size; ++s) {
                const ai_size at = first + (l->reverse ? size - 1u - s : s) * stride;
                if (format == LISIDUL_FORMAT_FLOAT) {
                    const ai_float v = ((const ai_float*)in->data)[at];
                    ((ai_float*)out->data)[at] = l->exclusive ? accf : accf + v;
                    accf += v;
                } else if (format == LISIDUL_FORMAT_S32) {
                    const ai_u32 v = (ai_u32)((const ai_i32*)in->data)[at];
                    ((ai_i32*)out->data)[at] = (ai_i32)(l->exclusive ? acc32 : acc32 + v);
                    acc32 += v;
                } else {
                    const ai_u64 v = (ai_u64)((const ai_i64*)in->data)[at];
                    ((ai_i64*)out->data)[at] = (ai_i64)(l->exclusive ? acc64 : acc64 + v);
                    acc64 += v;
                }
            }
        }
    }
}
