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
    RT_MOVE_LAYER_GUARD(layer, );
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

/* SpaceToBatch and BatchToSpace: the spatial tensor (batch, h, w, ch) and the blocked tensor
 * (block_h * block_w * batch, bh, bw, ch), the blocked element at ((i * block_w + j) * batch + b,
 * y, x, c) being the spatial one at (b, y * block_h + i - before_h, x * block_w + j - before_w, c).
 * Space to batch pads the places outside the spatial tensor (0, or the output's zero point for
 * 8-bit codes); batch to space crops them. The batch is the layer's own: a network of one sample
 * holds a model's batch as a data axis that the tensors' n does not count. A description whose
 * sizes do not fit is refused (status BAD_PARAMS) before any byte is written. */
static void space_batch_move(ai_layer* layer, int to_batch) {
    const ai_layer_space_to_batch* l = (const ai_layer_space_to_batch*)layer;
    const ai_tensor *in, *out, *sp, *bl;
    ai_u32 nb, bh, bw, sh, sw, oh, ow, c, b, i, j, y, x;
    ai_size es, sp_count, bl_count;
    ai_u8 fill = 0;
    RT_MOVE_LAYER_GUARD(layer, );
    in = layer->in[0];
    out = layer->out[0];
    sp = to_batch ? in : out;
    bl = to_batch ? out : in;
    es = rt_elem_size(in);
    nb = l->batch;
    bh = l->block_h;
    bw = l->block_w;
    sh = rt_dim1(sp->h);
    sw = rt_dim1(sp->w);
    oh = rt_dim1(bl->h);
    ow = rt_dim1(bl->w);
    c = rt_dim1(sp->ch);
    sp_count = (ai_size)nb * sh * sw * c;
    bl_count = (ai_size)nb * bh * bw * oh * ow * c;
    if (nb < 1 || bh < 1 || bw < 1 || rt_elem_size(out) != es || rt_dim1(bl->ch) != c ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) || sp->byte_size != sp_count * es ||
        bl->byte_size != bl_count * es ||
        /* The block grid covers the spatial tensor after the leading pads or crops. */
        (ai_size)oh * bh < (ai_size)sh + l->before_h || (ai_size)ow * bw < (ai_size)sw + l->before_w) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (to_batch && es == 1 && out->intq.size >= 1 && out->intq.zeropoint) fill = (ai_u8)out->intq.zeropoint[0];
    for (i = 0; i < bh; ++i)
        for (j = 0; j < bw; ++j)
            for (b = 0; b < nb; ++b)
                for (y = 0; y < oh; ++y)
                    for (x = 0; x < ow; ++x) {
                        const ai_size bl_at = (((((ai_size)i * bw + j) * nb + b) * oh + y) * ow + x) * c;
                        const ai_i64 sy = (ai_i64)y * bh + i - l->before_h, sx = (ai_i64)x * bw + j - l->before_w;
                        ai_u8* bp = (ai_u8*)bl->data + bl_at * es;
                        if (sy < 0 || sx < 0 || sy >= (ai_i64)sh || sx >= (ai_i64)sw) {
                            if (to_batch) memset(bp, fill, (ai_size)c * es);
                        } else {
                            ai_u8* spp = (ai_u8*)sp->data + ((((ai_size)b * sh + (ai_size)sy) * sw + (ai_size)sx) * c) * es;
                            if (to_batch) memcpy(bp, spp, (ai_size)c * es);
                            else memcpy(spp, bp, (ai_size)c * es);
                        }
                    }
}

void forward_space_to_batch(ai_layer* layer) { space_batch_move(layer, 1); }

void forward_batch_to_space(ai_layer* layer) { space_batch_move(layer, 0); }
