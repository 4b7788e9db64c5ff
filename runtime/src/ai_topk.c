/* Top-k along one axis of an (n, h, w, ch) tensor: out[0] holds the k largest (largest = 1) or
 * smallest (largest = 0) elements of every line along the axis, best first, out[1] their
 * positions on the axis as int32. Equal elements keep their input order, the lower index first.
 * Float32, int8 and uint8 elements; the integer forms compare and copy the codes, as the
 * framework's kernel does (the values output holds input codes whatever it declares). */
#include <string.h>

#include "ai_internal.h"

static ai_float element(const void* base, ai_u32 format, ai_size at) {
    switch (format) {
        case LISIDUL_FORMAT_S8: return (ai_float)((const ai_i8*)base)[at];
        case LISIDUL_FORMAT_U8: return (ai_float)((const ai_u8*)base)[at];
        default: return ((const ai_float*)base)[at];
    }
}

/* Whether a beats b for the selection (a strict order: equal values never beat each other). */
static int beats(ai_float a, ai_float b, ai_bool largest) { return largest ? a > b : a < b; }

void forward_topK(ai_layer* layer) {
    const ai_layer_topK* l = (const ai_layer_topK*)layer;
    const ai_tensor *in, *vals, *idx, *kt;
    ai_u32 format;
    ai_size size, stride, osize, ostride, k, es, outer, inner, o, i, j;
    if (!layer || !rt_layer_ok(layer, 1, 2, 1) || !layer->weights[0] || !layer->weights[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    vals = layer->out[0];
    idx = layer->out[1];
    kt = layer->weights[0];
    format = in->format & LISIDUL_FORMAT_MASK;
    if ((format != LISIDUL_FORMAT_FLOAT && format != LISIDUL_FORMAT_S8 && format != LISIDUL_FORMAT_U8) ||
        (vals->format & LISIDUL_FORMAT_MASK) != format || (idx->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32 ||
        (kt->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32 || !in->data || !vals->data || !idx->data ||
        ((in->flags | vals->flags | idx->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        !rt_axis_geometry(in, l->axis, &size, &stride) || !rt_axis_geometry(vals, l->axis, &osize, &ostride) ||
        rt_count(vals) != rt_count(idx) || vals->n != idx->n || vals->h != idx->h || vals->w != idx->w ||
        vals->ch != idx->ch) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    k = (ai_size)((const ai_i32*)kt->data)[0];
    /* The output holds k on the axis and the input's sizes on every other axis. */
    if (((const ai_i32*)kt->data)[0] < 1 || k > size || osize != k || rt_count(in) / size * k != rt_count(vals)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    es = rt_elem_size(in);
    inner = stride;
    outer = rt_count(in) / (size * stride);
    for (o = 0; o < outer; ++o) {
        for (i = 0; i < inner; ++i) {
            const ai_size src = o * size * stride + i;
            const ai_size dst = o * k * ostride + i;
            ai_u8* vout = (ai_u8*)vals->data;
            ai_i32* iout = (ai_i32*)idx->data;
            ai_size filled = 0;
            /* Insertion into the sorted selection: an element goes before the first it beats,
             * so an equal one stays behind those of lower index. */
            for (j = 0; j < size; ++j) {
                const ai_float v = element(in->data, format, src + j * stride);
                ai_size p = filled;
                while (p > 0 && beats(v, element(vout, format, dst + (p - 1) * ostride), l->largest)) --p;
                if (p >= k) continue;
                {
                    ai_size q = filled < k ? filled : k - 1;
                    for (; q > p; --q) {
                        memcpy(vout + (dst + q * ostride) * es, vout + (dst + (q - 1) * ostride) * es, es);
                        iout[dst + q * ostride] = iout[dst + (q - 1) * ostride];
                    }
                }
                memcpy(vout + (dst + p * ostride) * es, (const ai_u8*)in->data + (src + j * stride) * es, es);
                iout[dst + p * ostride] = (ai_i32)j;
                if (filled < k) ++filled;
            }
        }
    }
}
