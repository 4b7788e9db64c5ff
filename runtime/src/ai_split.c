/* Split: the input's consecutive parts along one axis, one per output, copied element by element
 * whatever their format (every output has the input's). */
#include <string.h>

#include "ai_internal.h"

/* The slices of the axis output `out` takes, once for each of the `outer` runs: its own axis
 * geometry when it has the input's stride there, else one slice when it holds exactly one (the
 * part of an unpack, whose axes are named without the dropped one); 0 when it is no part. */
static ai_size split_part(const ai_tensor* out, ai_i32 axis, ai_size stride, ai_size outer, ai_size n_outer) {
    ai_size part, part_stride;
    if (rt_axis_geometry(out, axis, &part, &part_stride) && part_stride == stride && part % n_outer == 0 &&
        rt_count(out) == outer * (part / n_outer) * stride)
        return part / n_outer;
    return rt_count(out) == outer * stride ? 1 : 0;
}

void forward_split(ai_layer* layer) {
    const ai_layer_split* l = (const ai_layer_split*)layer;
    const ai_tensor* in;
    ai_size size, stride, es, outer, total = 0, offset = 0, o;
    ai_u16 k;
    if (!layer || !layer->in || layer->n_in < 1 || !layer->in[0] || !layer->in[0]->data || !layer->out ||
        layer->n_out < 1) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    es = rt_elem_size(in);
    if (!rt_axis_geometry(in, l->axis, &size, &stride) || (in->flags & QVAI_FLAG_CHANNEL_FIRST)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (l->n_outer) {
        if (l->axis != AI_AXIS_BATCH || size % l->n_outer != 0) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        size /= l->n_outer;
    }
    outer = rt_count(in) / (size * stride);
    /* Every part: the input's format and sizes but on the axis; together the whole axis. A part of
     * one slice (an unpack's output, the axis dropped) may name its axes otherwise: only its size
     * counts, the bytes are the same. */
    for (k = 0; k < layer->n_out; ++k) {
        const ai_tensor* out = layer->out[k];
        ai_size part;
        if (!out || !out->data || (out->format & LISIDUL_FORMAT_MASK) != (in->format & LISIDUL_FORMAT_MASK) || (out->flags & QVAI_FLAG_CHANNEL_FIRST)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        part = split_part(out, l->axis, stride, outer, rt_dim1(l->n_outer));
        if (!part) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        total += part;
    }
    if (total != size) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = 0; k < layer->n_out; ++k) {
        const ai_tensor* out = layer->out[k];
        const ai_size part = split_part(out, l->axis, stride, outer, rt_dim1(l->n_outer)); /* checked above */
        for (o = 0; o < outer; ++o)
            memcpy((ai_u8*)out->data + o * part * stride * es,
                   (const ai_u8*)in->data + (o * size + offset) * stride * es, part * stride * es);
        offset += part;
    }
}
