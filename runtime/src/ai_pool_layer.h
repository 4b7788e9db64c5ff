/* The window of a pool layer as its kernels read it (ai_pool.c, ai_pool_dilated.c). */
#ifndef AI_POOL_LAYER_H
#define AI_POOL_LAYER_H

#include "ai_internal.h"

typedef struct {
    int n, in_w, in_h, ch, out_w, out_h;
    int pw, ph, sx, sy, px, py;
    int px1, py1; /* the pads after, width and height */
    int count_include_pad;
} rt_pool;

/* The pads after of a record that gives none: no window of the layer reaches past them. */
#define RT_POOL_NO_END_PAD (1 << 20)

static int pool_from_layer(rt_pool* p, ai_layer* layer) {
    const ai_layer_pool* l = (const ai_layer_pool*)layer;
    const ai_tensor *in, *out;
    if (!rt_layer_ok(layer, 1, 1, 0)) return 0;
    in = layer->in[0];
    out = layer->out[0];
    p->n = in->n ? (int)in->n : 1;
    p->in_w = (int)in->w;
    p->in_h = (int)in->h;
    p->ch = (int)in->ch;
    p->out_w = (int)out->w;
    p->out_h = (int)out->h;
    p->pw = l->pool_size.w ? (int)l->pool_size.w : 1;
    p->ph = l->pool_size.h ? (int)l->pool_size.h : 1;
    p->sx = l->pool_stride.w ? (int)l->pool_stride.w : 1;
    p->sy = l->pool_stride.h ? (int)l->pool_stride.h : 1;
    p->py = l->pool_pad.size >= 2 ? l->pool_pad.data[0] : 0;
    p->px = l->pool_pad.size >= 2 ? l->pool_pad.data[1] : 0;
    p->py1 = l->pool_pad.size >= 4 ? l->pool_pad.data[2] : RT_POOL_NO_END_PAD;
    p->px1 = l->pool_pad.size >= 4 ? l->pool_pad.data[3] : RT_POOL_NO_END_PAD;
    p->count_include_pad = l->count_include_pad != 0;
    return out->ch == in->ch;
}

/* An average's divisor with count_include_pad: the taps of the window of output (oy, ox) inside the
 * padded input, from the pads before to the end of the pads after. A ceil-mode window can reach past
 * the pads after; those taps count for nothing (ONNX Runtime's and torch's divisor). */
static inline int pool_padded_taps(const rt_pool* p, int oy, int ox) {
    int h = p->in_h + p->py1 - (oy * p->sy - p->py), w = p->in_w + p->px1 - (ox * p->sx - p->px);
    h = RT_MIN(h, p->ph);
    w = RT_MIN(w, p->pw);
    return RT_MAX(h, 0) * RT_MAX(w, 0);
}

#endif
