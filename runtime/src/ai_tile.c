/* Tile: the output holds the input repeated along h, w and ch, and the whole of n (the samples of
 * a model batch held as an outer axis) repeated by the fourth count, then by the fifth and, when
 * given, a sixth (n_outer and e_outer: parts of n repeated each on its own, two or three axes
 * counted into n; the sixth repeats the whole).
 *
 * Tensors are (n, h, w, ch) channel last; output sample b is input sample b modulo the input's n. Element j of an output axis
 * is element j modulo the input size of that axis. Elements are moved as bytes: one kernel
 * serves every element format of 1, 2 or 4 bytes. A description whose counts do not give the
 * output's sizes is refused (status BAD_PARAMS) before any byte is written. */
#include <string.h>

#include "ai_internal.h"

void forward_tile(ai_layer* layer) {
    const ai_layer_tile* l = (const ai_layer_tile*)layer;
    const ai_tensor *in, *out;
    /* The counts h, w, ch, d, e and f (1 when only five are given); the sizes of n before and
     * after each of d, e and f, and the parts of it each repeats on its own (n_outer, e_outer, the
     * whole). */
    ai_u32 rep[6], size[4], outers[3], b, y, x, k, ih, iw, ic, oh, ow, oc;
    ai_size es, row_bytes;
    ai_u8* dst;
    if (!rt_layer_ok(layer, 1, 1, 0) || layer->in[0]->data == layer->out[0]->data || !l->repeats ||
        !l->repeats->data || (l->repeats->size != 5 && l->repeats->size != 6)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(in);
    ih = rt_dim1(in->h);
    iw = rt_dim1(in->w);
    ic = rt_dim1(in->ch);
    oh = rt_dim1(out->h);
    ow = rt_dim1(out->w);
    oc = rt_dim1(out->ch);
    outers[0] = rt_dim1(l->n_outer);
    outers[1] = rt_dim1(l->e_outer);
    outers[2] = 1;
    size[0] = rt_dim1(in->n);
    for (k = 0; k < 6; ++k) {
        const ai_i32 v = k < l->repeats->size ? ((const ai_i16*)l->repeats->data)[k] : 1;
        if (v < 1) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        rep[k] = (ai_u32)v;
    }
    for (k = 0; k < 3; ++k) {
        if (size[k] % outers[k] != 0) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        size[k + 1] = size[k] * rep[3 + k];
    }
    if (rt_elem_size(out) != es || size[3] != rt_dim1(out->n) || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        rep[0] * ih != oh || rep[1] * iw != ow || rep[2] * ic != oc) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    row_bytes = (ai_size)ic * es;
    dst = (ai_u8*)out->data;
    for (b = 0; b < size[3]; ++b) {
        /* The input sample of output sample b, back through f, e and d: n before a count, read as
         * (outer, part), gives each outer step's part repeated, so index i of an outer step's
         * repeats is its part's i modulo the part. */
        ai_size sample = b;
        for (k = 3; k-- > 0;) {
            const ai_size part = size[k] / outers[k];
            sample = sample / (rep[3 + k] * part) * part + sample % part;
        }
        for (y = 0; y < oh; ++y)
            for (x = 0; x < ow; ++x) {
                const ai_u8* src = (const ai_u8*)in->data + ((sample * ih + y % ih) * iw + x % iw) * row_bytes;
                /* The channel run, repeated along the channel axis: the output is written in order. */
                for (k = 0; k < rep[2]; ++k, dst += row_bytes) memcpy(dst, src, row_bytes);
            }
    }
}
