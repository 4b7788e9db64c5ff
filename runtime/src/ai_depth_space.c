/* DepthToSpace and SpaceToDepth: blocks of block x block spatial elements moved into the channel
 * axis and back.
 *
 * Tensors are (n, h, w, ch) channel last. For depth to space an output element (y, x, c) with
 * y = yi * block + i and x = xi * block + j comes from input (yi, xi, k) where k is
 * (i * block + j) * out_ch + c in mode 0 and c * block * block + i * block + j in mode 1; space
 * to depth is the inverse of mode 0. Elements are moved as bytes: one kernel serves every element
 * format of 1, 2 or 4 bytes, quantized codes are copied unchanged. A description whose sizes do
 * not fit is refused (status BAD_PARAMS) before any byte is written. */
#include <string.h>

#include "ai_internal.h"

/* Moves between the deep tensor `deep` (n, h, w, ch * block^2) and the wide tensor `wide`
 * (n, h * block, w * block, ch); `to_space` picks the direction. */
static void depth_space_move(ai_layer* layer, int to_space) {
    const ai_layer_depth_to_space* l = (const ai_layer_depth_to_space*)layer;
    const ai_tensor *in, *out, *deep, *wide;
    ai_u32 n, h, w, c, bs, b, y, x, i, j, k;
    ai_size es;
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    deep = to_space ? in : out;
    wide = to_space ? out : in;
    es = rt_elem_size(in);
    bs = l->block;
    n = rt_dim1(deep->n);
    h = rt_dim1(deep->h);
    w = rt_dim1(deep->w);
    c = rt_dim1(wide->ch);
    if (bs < 1 || l->mode > 1 || (!to_space && l->mode != 0) || rt_elem_size(out) != es ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) || rt_dim1(wide->n) != n || rt_dim1(wide->h) != h * bs ||
        rt_dim1(wide->w) != w * bs || rt_dim1(deep->ch) != c * bs * bs) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < n; ++b)
        for (y = 0; y < h; ++y)
            for (x = 0; x < w; ++x)
                for (i = 0; i < bs; ++i)
                    for (j = 0; j < bs; ++j) {
                        const ai_size wide_at = ((((ai_size)b * h + y) * bs + i) * w * bs + (ai_size)x * bs + j) * c;
                        const ai_size deep_at = (((ai_size)b * h + y) * w + x) * (ai_size)c * bs * bs;
                        ai_u8* wp = (ai_u8*)wide->data + wide_at * es;
                        ai_u8* dp = (ai_u8*)deep->data + deep_at * es;
                        if (l->mode == 0) {
                            /* The block's channels are one contiguous run. */
                            ai_u8* run = dp + ((ai_size)i * bs + j) * c * es;
                            if (to_space) memcpy(wp, run, (ai_size)c * es);
                            else memcpy(run, wp, (ai_size)c * es);
                        } else {
                            for (k = 0; k < c; ++k)
                                memcpy(wp + (ai_size)k * es, dp + ((ai_size)k * bs * bs + (ai_size)i * bs + j) * es, es);
                        }
                    }
}

void forward_depth_to_space(ai_layer* layer) { depth_space_move(layer, 1); }

void forward_space_to_depth(ai_layer* layer) { depth_space_move(layer, 0); }
