/* Transpose: the output is the input with its h, w and ch axes permuted.
 *
 * out_mapping holds, for each output axis in the order (ch_in, ch, w, h, d, e), the axis code of
 * the input axis it reads. Tensors are (n, h, w, ch) channel last, so only ch, w and h can be
 * permuted; the batch stays in place. Elements are moved as bytes: one kernel serves every
 * element format. */
#include <string.h>

#include "ai_internal.h"

static ai_u32 dim_of(const ai_tensor* t, ai_i32 code) {
    ai_u32 v;
    switch (code) {
        case AI_AXIS_CHANNEL: v = t->ch; break;
        case AI_AXIS_WIDTH: v = t->w; break;
        default: v = t->h; break;
    }
    return v ? v : 1;
}

void forward_transpose(ai_layer* layer) {
    const ai_layer_transpose* l = (const ai_layer_transpose*)layer;
    const ai_tensor *in, *out;
    ai_i32 m[4]; /* m[code] for the codes ch (1), w (2), h (3) */
    ai_u32 n, oh, ow, och, ih, iw, ich, b, y, x, c;
    ai_size es;
    int k, seen = 0;
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    /* The mapping must permute ch, w and h among themselves and leave the other axes alone. */
    if (l->out_mapping.size != 6 || l->out_mapping.data[0] != AI_AXIS_CHANNEL_IN || l->out_mapping.data[4] != 4 ||
        l->out_mapping.data[5] != 5 || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    m[0] = 0;
    for (k = 1; k <= 3; ++k) {
        m[k] = l->out_mapping.data[k];
        if (m[k] < 1 || m[k] > 3 || (seen & (1 << m[k]))) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        seen |= 1 << m[k];
    }
    n = in->n ? in->n : 1;
    ih = dim_of(in, AI_AXIS_HEIGHT);
    iw = dim_of(in, AI_AXIS_WIDTH);
    ich = dim_of(in, AI_AXIS_CHANNEL);
    oh = dim_of(out, AI_AXIS_HEIGHT);
    ow = dim_of(out, AI_AXIS_WIDTH);
    och = dim_of(out, AI_AXIS_CHANNEL);
    es = rt_elem_size(out);
    if ((out->n ? out->n : 1) != n || rt_elem_size(in) != es || och != dim_of(in, m[AI_AXIS_CHANNEL]) ||
        ow != dim_of(in, m[AI_AXIS_WIDTH]) || oh != dim_of(in, m[AI_AXIS_HEIGHT])) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < n; ++b)
        for (y = 0; y < oh; ++y)
            for (x = 0; x < ow; ++x)
                for (c = 0; c < och; ++c) {
                    /* Input coordinate per axis code: the output coordinate of the axis reading it. */
                    ai_u32 at[4];
                    ai_size src, dst;
                    at[m[AI_AXIS_CHANNEL]] = c;
                    at[m[AI_AXIS_WIDTH]] = x;
                    at[m[AI_AXIS_HEIGHT]] = y;
                    src = (((ai_size)b * ih + at[AI_AXIS_HEIGHT]) * iw + at[AI_AXIS_WIDTH]) * ich + at[AI_AXIS_CHANNEL];
                    dst = (((ai_size)b * oh + y) * ow + x) * och + c;
                    memcpy((ai_u8*)out->data + dst * es, (const ai_u8*)in->data + src * es, es);
                }
}
