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
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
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
