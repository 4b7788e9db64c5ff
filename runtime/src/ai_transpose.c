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

/* What both kernels ask of the layer: one input and one output, both with data and apart (the
 * permutation cannot run in place), channel last, and a mapping of six slots whose slots 0, 4 and
 * 5 name their own axes (only the ch, w and h slots permute). Sets the bad-parameters status and
 * answers 0 otherwise. Inline: a call of its own costs each run of the kernels instructions. */
static inline int transpose_io_ok(ai_layer* layer) {
    const ai_layer_transpose* l = (const ai_layer_transpose*)layer;
    RT_MOVE_LAYER_GUARD(layer, 0);
    if (l->out_mapping.size != 6 || l->out_mapping.data[0] != AI_AXIS_CHANNEL_IN || l->out_mapping.data[4] != 4 ||
        l->out_mapping.data[5] != 5 || ((layer->in[0]->flags | layer->out[0]->flags) & QVAI_FLAG_CHANNEL_FIRST)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    return 1;
}

void forward_transpose(ai_layer* layer) {
    const ai_layer_transpose* l = (const ai_layer_transpose*)layer;
    const ai_tensor *in, *out;
    ai_i32 m[4]; /* m[code] for the codes ch (1), w (2), h (3) */
    ai_u32 n, oh, ow, och, ih, iw, ich, b, y, x, c;
    ai_size es;
    int k, seen = 0;
    if (!transpose_io_ok(layer)) return;
    in = layer->in[0];
    out = layer->out[0];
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
    /* The input step of each output axis: that of the input axis it reads. The output is written
     * in order; bytes one copy each, not a memcpy call each. */
    {
        ai_size istride[4], sy, sx, sc, src_b;
        const ai_u8* from = (const ai_u8*)in->data;
        ai_u8* to = (ai_u8*)out->data;
        istride[0] = 0;
        istride[AI_AXIS_CHANNEL] = 1;
        istride[AI_AXIS_WIDTH] = ich;
        istride[AI_AXIS_HEIGHT] = (ai_size)iw * ich;
        sc = istride[m[AI_AXIS_CHANNEL]];
        sx = istride[m[AI_AXIS_WIDTH]];
        sy = istride[m[AI_AXIS_HEIGHT]];
        for (b = 0; b < n; ++b) {
            src_b = (ai_size)b * ih * iw * ich;
            for (y = 0; y < oh; ++y)
                for (x = 0; x < ow; ++x) {
                    const ai_size src = src_b + y * sy + x * sx;
                    if (es == 1)
                        for (c = 0; c < och; ++c) to[c] = from[src + c * sc];
                    else
                        for (c = 0; c < och; ++c) memcpy(to + (ai_size)c * es, from + (src + c * sc) * es, es);
                    to += (ai_size)och * es;
                }
        }
    }
}

/* The same permutation with the batch among the permuted axes: out_mapping's ch, w and h slots may
 * also name AI_AXIS_BATCH, and the output's n then reads the one input axis of (n, h, w, ch) that no
 * slot names. Kept apart from forward_transpose so that the forms without a moving batch run the
 * very loop they ran before; the two share only their checks (transpose_io_ok). */
void forward_transpose_batch(ai_layer* layer) {
    const ai_layer_transpose* l = (const ai_layer_transpose*)layer;
    const ai_tensor *in, *out;
    /* codes[k]: the input axis read by output axis k of (n, h, w, ch); 0 n, 1 h, 2 w, 3 ch */
    int codes[4], used = 0, k;
    ai_u32 idim[4], odim[4], b, y, x, c;
    ai_size istride[4], sb, sy, sx, sc, dst = 0;
    ai_size es;
    if (!transpose_io_ok(layer)) return;
    in = layer->in[0];
    out = layer->out[0];
    /* out_mapping slots 3 (h), 2 (w), 1 (ch) name output axes 1, 2, 3 of (n, h, w, ch). */
    for (k = 1; k <= 3; ++k) {
        int at;
        switch (l->out_mapping.data[4 - k]) {
            case AI_AXIS_BATCH: at = 0; break;
            case AI_AXIS_HEIGHT: at = 1; break;
            case AI_AXIS_WIDTH: at = 2; break;
            case AI_AXIS_CHANNEL: at = 3; break;
            default: at = -1; break;
        }
        if (at < 0 || (used & (1 << at))) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        used |= 1 << at;
        codes[k] = at;
    }
    k = 0;
    while (used & (1 << k)) ++k;
    codes[0] = k;
    idim[0] = in->n ? in->n : 1;
    idim[1] = in->h ? in->h : 1;
    idim[2] = in->w ? in->w : 1;
    idim[3] = in->ch ? in->ch : 1;
    odim[0] = out->n ? out->n : 1;
    odim[1] = out->h ? out->h : 1;
    odim[2] = out->w ? out->w : 1;
    odim[3] = out->ch ? out->ch : 1;
    istride[3] = 1;
    istride[2] = idim[3];
    istride[1] = (ai_size)idim[2] * idim[3];
    istride[0] = (ai_size)idim[1] * idim[2] * idim[3];
    es = rt_elem_size(out);
    if (rt_elem_size(in) != es) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = 0; k < 4; ++k)
        if (odim[k] != idim[codes[k]]) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    sb = istride[codes[0]];
    sy = istride[codes[1]];
    sx = istride[codes[2]];
    sc = istride[codes[3]];
    for (b = 0; b < odim[0]; ++b)
        for (y = 0; y < odim[1]; ++y)
            for (x = 0; x < odim[2]; ++x) {
                ai_size src = b * sb + y * sy + x * sx;
                if (es == 1) {
                    const ai_u8* from = (const ai_u8*)in->data + src;
                    ai_u8* to = (ai_u8*)out->data + dst;
                    for (c = 0; c < odim[3]; ++c) to[c] = from[(ai_size)c * sc];
                } else {
                    for (c = 0; c < odim[3]; ++c)
                        memcpy((ai_u8*)out->data + (dst + c) * es, (const ai_u8*)in->data + (src + (ai_size)c * sc) * es,
                               es);
                }
                dst += odim[3];
            }
}

/* The permutation of up to six axes that in_dims and perm spell in memory order: the output is
 * walked in its own order, an odometer over its axes keeping the input offset. Both tensors hold
 * the product of in_dims elements; out_mapping is not read. */
void forward_transpose_nd(ai_layer* layer) {
    const ai_layer_transpose* l = (const ai_layer_transpose*)layer;
    const ai_tensor *in, *out;
    ai_u32 rank, k, odim[AI_SHAPE_MAX_DIMS], at[AI_SHAPE_MAX_DIMS];
    ai_size istride[AI_SHAPE_MAX_DIMS], ostride[AI_SHAPE_MAX_DIMS], count = 1, src = 0, dst, es;
    int seen = 0;
    RT_MOVE_LAYER_GUARD(layer, );
    in = layer->in[0];
    out = layer->out[0];
    rank = l->in_dims.size;
    es = rt_elem_size(out);
    if (rank < 1 || rank > AI_SHAPE_MAX_DIMS || l->perm.size != rank || rt_elem_size(in) != es ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = rank; k-- > 0;) {
        const ai_i32 d = l->in_dims.data[k];
        if (d < 1) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        istride[k] = count;
        count *= (ai_size)d;
    }
    for (k = 0; k < rank; ++k) {
        const ai_i32 p = l->perm.data[k];
        if (p < 0 || (ai_u32)p >= rank || (seen & (1 << p))) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        seen |= 1 << p;
        odim[k] = (ai_u32)l->in_dims.data[p];
        ostride[k] = istride[p];
        at[k] = 0;
    }
    {
        const ai_size in_elems = (ai_size)(in->n ? in->n : 1) * (in->h ? in->h : 1) * (in->w ? in->w : 1) *
                                 (in->ch ? in->ch : 1);
        const ai_size out_elems = (ai_size)(out->n ? out->n : 1) * (out->h ? out->h : 1) * (out->w ? out->w : 1) *
                                  (out->ch ? out->ch : 1);
        if (in_elems != count || out_elems != count) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    for (dst = 0; dst < count; ++dst) {
        memcpy((ai_u8*)out->data + dst * es, (const ai_u8*)in->data + src * es, es);
        /* The next output element: the innermost axis steps, a full one carries outwards. */
        for (k = rank; k-- > 0;) {
            src += ostride[k];
            if (++at[k] < odim[k]) break;
            src -= ostride[k] * odim[k];
            at[k] = 0;
        }
    }
}
