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
    const ai_i16* r;
    ai_u32 n, n1, n2, on, b, y, x, k, ih, iw, ic, oh, ow, oc, outer, part, e_outer, e_part, f;
    ai_size es, row_bytes;
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data || !l->repeats || !l->repeats->data ||
        (l->repeats->size != 5 && l->repeats->size != 6)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    r = (const ai_i16*)l->repeats->data;
    es = rt_elem_size(in);
    n = rt_dim1(in->n);
    ih = rt_dim1(in->h);
    iw = rt_dim1(in->w);
    ic = rt_dim1(in->ch);
    oh = rt_dim1(out->h);
    ow = rt_dim1(out->w);
    oc = rt_dim1(out->ch);
    on = rt_dim1(out->n);
    outer = rt_dim1(l->n_outer);
    e_outer = rt_dim1(l->e_outer);
    /* Five counts: no third axis of n (f of 1); a sixth below 1 is refused below. */
    f = l->repeats->size == 5 ? 1 : r[5] >= 1 ? (ai_u32)r[5] : 0;
    n1 = r[3] >= 1 ? (ai_u32)r[3] * n : 0;
    n2 = r[4] >= 1 ? (ai_u32)r[4] * n1 : 0;
    if (rt_elem_size(out) != es || r[3] < 1 || r[4] < 1 || f < 1 || f * n2 != on || n % outer != 0 ||
        n1 % e_outer != 0 || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) || r[0] < 1 ||
        r[1] < 1 || r[2] < 1 || (ai_u32)r[0] * ih != oh || (ai_u32)r[1] * iw != ow || (ai_u32)r[2] * ic != oc) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    row_bytes = (ai_size)ic * es;
    /* n as (n_outer, part): each outer step's part repeated r[3] times, giving n1 samples; those
     * as (e_outer, e_part): each part repeated r[4] times, giving n2; those repeated f times. */
    part = n / outer;
    e_part = n1 / e_outer;
    for (b = 0; b < on; ++b)
        for (y = 0; y < oh; ++y)
            for (x = 0; x < ow; ++x) {
                const ai_size b2 = (ai_size)b % n2;
                const ai_size b1 = (b2 / (n2 / e_outer)) * e_part + b2 % (n2 / e_outer) % e_part;
                const ai_size sample = (b1 / (n1 / outer)) * part + b1 % (n1 / outer) % part;
                const ai_u8* src = (const ai_u8*)in->data + ((sample * ih + y % ih) * iw + x % iw) * row_bytes;
                ai_u8* dst = (ai_u8*)out->data + (((ai_size)b * oh + y) * ow + x) * (ai_size)oc * es;
                /* The channel run, repeated along the channel axis. */
                for (k = 0; k < (ai_u32)r[2]; ++k) memcpy(dst + (ai_size)k * row_bytes, src, row_bytes);
            }
}
