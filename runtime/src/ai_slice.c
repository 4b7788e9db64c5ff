/* Slice: the output is a window of the input along h, w, ch and n, with a step per axis.
 *
 * Tensors are (n, h, w, ch) channel last; n (several samples held as one outer axis) is cut like
 * the others when listed, else taken whole; with n_outer or n_inner set, the cut is of the middle
 * of n's three parts, the outer and inner ones taken whole. With n_second set, n holds two axes to
 * cut (axis 3 the outer one, axis 4 the inner), between and around them parts taken whole; with n_third
 * set too, a third inside the second (axis 5), n_mid2 samples between them. Elements are moved as bytes,
 * one run of channels at a time when the channels are taken with step 1: one kernel serves every
 * element format of 1, 2 or 4 bytes. A description whose bounds do not fit the tensors is refused
 * (status BAD_PARAMS) before any byte is written. */
#include <string.h>

#include "ai_internal.h"

/* The number of elements start, start + step, ... before end (step not 0). */
static ai_i32 slice_count(ai_i32 s, ai_i32 e, ai_i32 step) {
    if (step > 0) return e > s ? (e - s + step - 1) / step : 0;
    return s > e ? (s - e + (-step) - 1) / (-step) : 0;
}

void forward_slice(ai_layer* layer) {
    const ai_layer_slice* l = (const ai_layer_slice*)layer;
    const ai_tensor *in, *out;
    ai_u32 in_dim[6], out_dim[6];
    ai_i32 first[6], step[6];
    ai_u32 y, x, c, outer, inner, mid, mid2, rest_in, rest_out;
    ai_size es, to, total;
    ai_size k, count;
    int seen = 0;
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(in);
    in_dim[0] = rt_dim1(in->h);
    in_dim[1] = rt_dim1(in->w);
    in_dim[2] = rt_dim1(in->ch);
    out_dim[0] = rt_dim1(out->h);
    out_dim[1] = rt_dim1(out->w);
    out_dim[2] = rt_dim1(out->ch);
    outer = rt_dim1(l->n_outer);
    inner = rt_dim1(l->n_inner);
    mid = rt_dim1(l->n_mid);
    mid2 = rt_dim1(l->n_mid2);
    in_dim[4] = out_dim[4] = rt_dim1(l->n_second);
    in_dim[5] = out_dim[5] = rt_dim1(l->n_third);
    count = l->axes ? l->axes->size : 0;
    if (rt_elem_size(out) != es || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        (count && (!l->axes->data || !l->starts || !l->ends || !l->starts->data || !l->ends->data ||
                   l->starts->size != count || l->ends->size != count)) ||
        (l->steps && (!l->steps->data || l->steps->size != count)) || (!l->n_second && l->n_mid > 1) ||
        (!l->n_third && l->n_mid2 > 1) || (l->n_third && !l->n_second)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* The output sizes of the second and third axes of n come from their cuts: n's other parts
     * follow from them. */
    for (k = 0; k < count; ++k) {
        const ai_u8 a = ((const ai_u8*)l->axes->data)[k];
        if (a == 4 || a == 5) {
            const ai_i32 st = l->steps ? ((const ai_i16*)l->steps->data)[k] : 1;
            if ((a == 4 ? !l->n_second : !l->n_third) || st == 0) {
                layer->status = AI_LAYER_STATUS_BAD_PARAMS;
                return;
            }
            out_dim[a] = (ai_u32)slice_count(((const ai_i16*)l->starts->data)[k], ((const ai_i16*)l->ends->data)[k], st);
        }
    }
    rest_in = outer * mid * in_dim[4] * mid2 * in_dim[5] * inner;
    rest_out = outer * mid * out_dim[4] * mid2 * out_dim[5] * inner;
    if (rest_out == 0 || rt_dim1(in->n) % rest_in != 0 || rt_dim1(out->n) % rest_out != 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in_dim[3] = rt_dim1(in->n) / rest_in;
    out_dim[3] = rt_dim1(out->n) / rest_out;
    for (k = 0; k < 6; ++k) {
        first[k] = 0;
        step[k] = 1;
    }
    for (k = 0; k < count; ++k) {
        const ai_u8 a = ((const ai_u8*)l->axes->data)[k];
        const ai_i32 s = ((const ai_i16*)l->starts->data)[k];
        const ai_i32 e = ((const ai_i16*)l->ends->data)[k];
        const ai_i32 st = l->steps ? ((const ai_i16*)l->steps->data)[k] : 1;
        ai_i32 taken, last;
        if (a > 5 || (seen & (1 << a)) || st == 0) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        taken = slice_count(s, e, st);
        last = s + (taken - 1) * st;
        /* Every element read lies inside the axis: the first and the last one do. */
        if (taken <= 0 || (ai_u32)taken != out_dim[a] || s < 0 || (ai_u32)s >= in_dim[a] || last < 0 ||
            (ai_u32)last >= in_dim[a]) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        seen |= 1 << a;
        first[a] = s;
        step[a] = st;
    }
    /* An axis left whole must have the same size on both sides. */
    for (k = 0; k < 6; ++k)
        if (!(seen & (1 << k)) && in_dim[k] != out_dim[k]) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    total = (ai_size)rt_dim1(out->n);
    /* Each output sample `to` of n: the part outside the first cut (o), the first cut's step (a),
     * the part between the first two cuts (m), the second cut's step (b), the part between the
     * second and third cuts (m2), the third cut's step (t), the part inside (i). */
    for (to = 0; to < total; ++to)
        for (y = 0; y < out_dim[0]; ++y)
            for (x = 0; x < out_dim[1]; ++x) {
                const ai_size i = to % inner, t = to / inner % out_dim[5];
                const ai_size m2 = to / ((ai_size)inner * out_dim[5]) % mid2;
                const ai_size b = to / ((ai_size)inner * out_dim[5] * mid2) % out_dim[4];
                const ai_size m = to / ((ai_size)inner * out_dim[5] * mid2 * out_dim[4]) % mid;
                const ai_size a = to / ((ai_size)inner * out_dim[5] * mid2 * out_dim[4] * mid) % out_dim[3];
                const ai_size o = to / ((ai_size)inner * out_dim[5] * mid2 * out_dim[4] * mid * out_dim[3]);
                const ai_size sample =
                    (((((o * in_dim[3] + (ai_size)(first[3] + (ai_i32)a * step[3])) * mid + m) * in_dim[4] +
                       (ai_size)(first[4] + (ai_i32)b * step[4])) *
                          mid2 +
                      m2) *
                         in_dim[5] +
                     (ai_size)(first[5] + (ai_i32)t * step[5])) *
                        inner +
                    i;
                const ai_size row = (sample * in_dim[0] + (ai_size)(first[0] + (ai_i32)y * step[0])) * in_dim[1] +
                                    (ai_size)(first[1] + (ai_i32)x * step[1]);
                const ai_size dst = ((to * out_dim[0] + y) * out_dim[1] + x) * out_dim[2];
                if (step[2] == 1) {
                    memcpy((ai_u8*)out->data + dst * es, (const ai_u8*)in->data + (row * in_dim[2] + (ai_size)first[2]) * es,
                           (ai_size)out_dim[2] * es);
                    continue;
                }
                for (c = 0; c < out_dim[2]; ++c) {
                    const ai_size src = row * in_dim[2] + (ai_size)(first[2] + (ai_i32)c * step[2]);
                    memcpy((ai_u8*)out->data + (dst + c) * es, (const ai_u8*)in->data + src * es, es);
                }
            }
}
