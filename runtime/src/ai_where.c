/* Element-wise choice: out = cond ? x : y. Each input is read through its element strides along
 * the output's (n, h, w, ch) axes (strides: 4 per input, 0 where it broadcasts), so an input of
 * lower rank or other axes needs no copy. The condition is one byte an element, non-zero for
 * true; x, y and the output share one format, whose elements are copied as they are. */
#include <string.h>

#include "ai_internal.h"

/* The largest element an input is read at must lie inside it. */
static int reach_ok(const ai_tensor* t, const ai_i32* s, const ai_u32 dims[4], ai_size elem) {
    ai_size last = 0;
    int k;
    for (k = 0; k < 4; ++k) {
        if (s[k] < 0) return 0;
        last += (ai_size)(dims[k] - 1) * (ai_size)s[k];
    }
    return (last + 1) * elem <= t->byte_size;
}

void forward_where(ai_layer* layer) {
    const ai_layer_where* l = (const ai_layer_where*)layer;
    const ai_tensor *cond, *x, *y, *out;
    const ai_i32* s;
    ai_size elem;
    ai_u32 dims[4], n, r, c, k;
    ai_u8* dst;
    if (!layer || !rt_layer_ok(layer, 3, 1, 0) || !l->strides || !l->strides->data || l->strides->size != 12) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    cond = layer->in[0];
    x = layer->in[1];
    y = layer->in[2];
    out = layer->out[0];
    s = (const ai_i32*)l->strides->data;
    elem = rt_elem_size(out);
    dims[0] = rt_dim1(out->n);
    dims[1] = rt_dim1(out->h);
    dims[2] = rt_dim1(out->w);
    dims[3] = rt_dim1(out->ch);
    if (!cond->data || !x->data || !y->data || !out->data || rt_elem_size(cond) != 1 ||
        (x->format & LISIDUL_FORMAT_MASK) != (out->format & LISIDUL_FORMAT_MASK) ||
        (y->format & LISIDUL_FORMAT_MASK) != (out->format & LISIDUL_FORMAT_MASK) ||
        (out->flags & QVAI_FLAG_CHANNEL_FIRST) || !reach_ok(cond, s, dims, 1) || !reach_ok(x, s + 4, dims, elem) ||
        !reach_ok(y, s + 8, dims, elem) || (ai_size)dims[0] * dims[1] * dims[2] * dims[3] * elem > out->byte_size) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    dst = (ai_u8*)out->data;
    for (n = 0; n < dims[0]; ++n)
        for (r = 0; r < dims[1]; ++r)
            for (c = 0; c < dims[2]; ++c)
                for (k = 0; k < dims[3]; ++k) {
                    const ai_size at_c = (ai_size)n * s[0] + (ai_size)r * s[1] + (ai_size)c * s[2] + (ai_size)k * s[3];
                    const int take_x = ((const ai_u8*)cond->data)[at_c] != 0;
                    const ai_i32* q = take_x ? s + 4 : s + 8;
                    const ai_size at = (ai_size)n * q[0] + (ai_size)r * q[1] + (ai_size)c * q[2] + (ai_size)k * q[3];
                    memcpy(dst, (const ai_u8*)(take_x ? x : y)->data + at * elem, elem);
                    dst += elem;
                }
}
