/* Reverse: the output holds the input with the order of one axis (h, w or ch) reversed.
 *
 * Tensors are (n, h, w, ch) channel last, input and output of one shape. Elements are moved as
 * bytes: one kernel serves every element format of 1, 2 or 4 bytes. A description that does not
 * fit is refused (status BAD_PARAMS) before any byte is written. */
#include <string.h>

#include "ai_internal.h"

void forward_reverse(ai_layer* layer) {
    const ai_layer_reverse* l = (const ai_layer_reverse*)layer;
    const ai_tensor *in, *out;
    ai_u32 n, h, w, ch, b, y, x, c;
    ai_size es;
    RT_MOVE_LAYER_GUARD(layer, );
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(in);
    n = rt_dim1(in->n);
    h = rt_dim1(in->h);
    w = rt_dim1(in->w);
    ch = rt_dim1(in->ch);
    if ((l->axis != AI_AXIS_HEIGHT && l->axis != AI_AXIS_WIDTH && l->axis != AI_AXIS_CHANNEL) || rt_elem_size(out) != es || rt_dim1(out->n) != n || rt_dim1(out->h) != h ||
        rt_dim1(out->w) != w || rt_dim1(out->ch) != ch || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < n; ++b)
        for (y = 0; y < h; ++y)
            for (x = 0; x < w; ++x) {
                const ai_u32 sy = l->axis == AI_AXIS_HEIGHT ? h - 1 - y : y;
                const ai_u32 sx = l->axis == AI_AXIS_WIDTH ? w - 1 - x : x;
                const ai_u8* src = (const ai_u8*)in->data + (((ai_size)b * h + sy) * w + sx) * (ai_size)ch * es;
                ai_u8* dst = (ai_u8*)out->data + (((ai_size)b * h + y) * w + x) * (ai_size)ch * es;
                if (l->axis != AI_AXIS_CHANNEL) {
                    memcpy(dst, src, (ai_size)ch * es);
                    continue;
                }
                for (c = 0; c < ch; ++c) memcpy(dst + (ai_size)c * es, src + (ai_size)(ch - 1 - c) * es, es);
            }
}

/* ReverseSequence: the flat data walked in the model's order as (batch, time, inner) or (time,
 * batch, inner). Every length is checked before the first byte is written: a length that comes
 * from a network input and lies outside [0, time steps] leaves the output untouched and the
 * network reports the layer's error. */
void forward_reverse_sequence(ai_layer* layer) {
    const ai_layer_reverse_sequence* l = (const ai_layer_reverse_sequence*)layer;
    const ai_tensor *in, *lens, *out;
    const ai_i32* dims;
    ai_size es, rank, batch, steps, inner = 1, total, j, b, t;
    if (!rt_layer_ok(layer, 2, 1, 0) || !layer->in[0]->data || !layer->in[1]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data || !l->dims || !l->dims->data || l->dims->size < 2 ||
        !((l->batch_axis == 0 && l->time_axis == 1) || (l->batch_axis == 1 && l->time_axis == 0))) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    lens = layer->in[1];
    out = layer->out[0];
    es = rt_elem_size(in);
    dims = (const ai_i32*)l->dims->data;
    rank = l->dims->size;
    for (j = 0; j < rank; ++j) {
        if (dims[j] < 1) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        if (j >= 2) inner *= (ai_size)dims[j];
    }
    batch = (ai_size)dims[l->batch_axis];
    steps = (ai_size)dims[l->time_axis];
    total = batch * steps * inner;
    if (rt_elem_size(out) != es || rt_index_count(lens) != batch || in->byte_size < total * es ||
        out->byte_size != total * es) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < batch; ++b) {
        const ai_i64 n = rt_index_at(lens, b);
        if (n < 0 || n > (ai_i64)steps) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    for (b = 0; b < batch; ++b) {
        const ai_size n = (ai_size)rt_index_at(lens, b);
        for (t = 0; t < steps; ++t) {
            const ai_size from = t < n ? n - 1 - t : t;
            const ai_size dst = l->batch_axis == 0 ? b * steps + t : t * batch + b;
            const ai_size src = l->batch_axis == 0 ? b * steps + from : from * batch + b;
            memcpy((ai_u8*)out->data + dst * inner * es, (const ai_u8*)in->data + src * inner * es, inner * es);
        }
    }
}
