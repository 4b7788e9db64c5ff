/* Max pool with the positions of its maxima over an (n, h, w, ch) float tensor: out[0] the maxima,
 * out[1] each one's position in the input flattened as (n, c, h, w), or (n, c, w, h) with
 * storage_order 1 (the frameworks' index, which does not depend on this tensor's layout). A window
 * is scanned row by row and a later element wins only when strictly larger, so equal maxima give
 * the first and a NaN never takes the place. A window with no number in it gives -inf and
 * position -1; output sizes that no window placement gives are refused (BAD_PARAMS)
 * before any byte is written. */
#include <math.h>

#include "ai_internal.h"

void forward_maxpool_indices(ai_layer* layer) {
    const ai_layer_maxpool_indices* l = (const ai_layer_maxpool_indices*)layer;
    const ai_tensor *in, *vals, *idx;
    ai_u32 n, ih, iw, ch, oh, ow, b, oy, ox, c;
    ai_i32 fy, fx;
    if (!layer || !rt_layer_ok(layer, 1, 2, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    vals = layer->out[0];
    idx = layer->out[1];
    n = rt_dim1(in->n);
    ih = rt_dim1(in->h);
    iw = rt_dim1(in->w);
    ch = rt_dim1(in->ch);
    oh = rt_dim1(vals->h);
    ow = rt_dim1(vals->w);
    if ((in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (vals->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (idx->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32 || !in->data || !vals->data || !idx->data ||
        ((in->flags | vals->flags | idx->flags) & QVAI_FLAG_CHANNEL_FIRST) || rt_dim1(vals->n) != n ||
        rt_dim1(vals->ch) != ch || rt_dim1(idx->n) != n || rt_dim1(idx->h) != oh || rt_dim1(idx->w) != ow ||
        rt_dim1(idx->ch) != ch || l->size_h < 1 || l->size_w < 1 || l->stride_h < 1 || l->stride_w < 1 ||
        l->dilation_h < 1 || l->dilation_w < 1 || l->pad_h < 0 || l->pad_w < 0 ||
        (ai_i32)(oh - 1) * l->stride_h - l->pad_h >= (ai_i32)ih ||
        (ai_i32)(ow - 1) * l->stride_w - l->pad_w >= (ai_i32)iw) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < n; ++b)
        for (oy = 0; oy < oh; ++oy)
            for (ox = 0; ox < ow; ++ox)
                for (c = 0; c < ch; ++c) {
                    const ai_float* x = (const ai_float*)in->data;
                    ai_float best = -HUGE_VALF;
                    ai_i32 at = -1;
                    ai_size o;
                    for (fy = 0; fy < l->size_h; ++fy) {
                        const ai_i32 iy = (ai_i32)oy * l->stride_h - l->pad_h + fy * l->dilation_h;
                        if (iy < 0 || iy >= (ai_i32)ih) continue;
                        for (fx = 0; fx < l->size_w; ++fx) {
                            const ai_i32 ix = (ai_i32)ox * l->stride_w - l->pad_w + fx * l->dilation_w;
                            ai_float v;
                            if (ix < 0 || ix >= (ai_i32)iw) continue;
                            v = x[(((ai_size)b * ih + (ai_size)iy) * iw + (ai_size)ix) * ch + c];
                            /* A NaN compares false: it never takes the place. */
                            if ((at < 0 && v == v) || v > best) {
                                const ai_size plane = ((ai_size)b * ch + c) * ih * iw;
                                best = v;
                                at = (ai_i32)(plane + (l->storage_order ? (ai_size)ix * ih + (ai_size)iy
                                                                         : (ai_size)iy * iw + (ai_size)ix));
                            }
                        }
                    }
                    o = (((ai_size)b * oh + oy) * ow + ox) * ch + c;
                    ((ai_float*)vals->data)[o] = best;
                    ((ai_i32*)idx->data)[o] = at;
                }
}
