/* Element-wise choice: out = cond ? x : y. Each input is read through its element strides along
 * the output's (n, h, w, ch) axes (0 where it broadcasts; n in two runs when an input broadcasts
 * along part of the axes n holds), so an input of lower rank or other axes needs no copy. The
 * condition is one byte an element, non-zero for true; x, y and the output share one format,
 * whose elements are copied as they are. */
#include <string.h>

#include "ai_internal.h"

/* The largest element an input is read at must lie inside it. */
static int reach_ok(const ai_tensor* t, const ai_i32* s, const ai_u32 dims[5], ai_size elem) {
    ai_size last = 0;
    int k;
    for (k = 0; k < 5; ++k) {
        if (s[k] < 0) return 0;
        last += (ai_size)(dims[k] - 1) * (ai_size)s[k];
    }
    return (last + 1) * elem <= t->byte_size;
}

/* strides: 12 values (per input: n, h, w, ch), or 16 when an input broadcasts along part of the
 * axes n holds: the elements of n's inner run, then per input its outer and inner n strides, h,
 * w and ch. Both read into five strides an input over (outer n, inner n, h, w, ch). */
static int where_strides(const ai_array* a, ai_u32 n, ai_i32 s[15], ai_u32* inner) {
    const ai_i32* v = (const ai_i32*)a->data;
    int i, k;
    if (a->size == 12) {
        *inner = 1;
        for (i = 0; i < 3; ++i) {
            s[i * 5] = v[i * 4];
            s[i * 5 + 1] = 0;
            for (k = 0; k < 3; ++k) s[i * 5 + 2 + k] = v[i * 4 + 1 + k];
        }
        return 1;
    }
    if (a->size != 16 || v[0] < 1 || n % (ai_u32)v[0] != 0) return 0;
    *inner = (ai_u32)v[0];
    for (i = 0; i < 15; ++i) s[i] = v[1 + i];
    return 1;
}

void forward_where(ai_layer* layer) {
    const ai_layer_where* l = (const ai_layer_where*)layer;
    const ai_tensor *cond, *x, *y, *out;
    ai_i32 s[15];
    ai_size elem;
    ai_u32 dims[5], n, m, r, c, k, inner;
    ai_u8* dst;
    if (!layer || !rt_layer_ok(layer, 3, 1, 0) || !l->strides || !l->strides->data ||
        !where_strides(l->strides, rt_dim1(layer->out[0]->n), s, &inner)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    cond = layer->in[0];
    x = layer->in[1];
    y = layer->in[2];
    out = layer->out[0];
    elem = rt_elem_size(out);
    dims[0] = rt_dim1(out->n) / inner;
    dims[1] = inner;
    dims[2] = rt_dim1(out->h);
    dims[3] = rt_dim1(out->w);
    dims[4] = rt_dim1(out->ch);
    if (!cond->data || !x->data || !y->data || !out->data || rt_elem_size(cond) != 1 ||
        (x->format & LISIDUL_FORMAT_MASK) != (out->format & LISIDUL_FORMAT_MASK) ||
        (y->format & LISIDUL_FORMAT_MASK) != (out->format & LISIDUL_FORMAT_MASK) ||
        (out->flags & QVAI_FLAG_CHANNEL_FIRST) || !reach_ok(cond, s, dims, 1) || !reach_ok(x, s + 5, dims, elem) ||
        !reach_ok(y, s + 10, dims, elem) ||
        (ai_size)dims[0] * dims[1] * dims[2] * dims[3] * dims[4] * elem > out->byte_size) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    dst = (ai_u8*)out->data;
    for (n = 0; n < dims[0]; ++n)
        for (m = 0; m < dims[1]; ++m)
            for (r = 0; r < dims[2]; ++r)
                for (c = 0; c < dims[3]; ++c)
                    for (k = 0; k < dims[4]; ++k) {
                        const ai_size at_c = (ai_size)n * s[0] + (ai_size)m * s[1] + (ai_size)r * s[2] +
                                             (ai_size)c * s[3] + (ai_size)k * s[4];
                        const int take_x = ((const ai_u8*)cond->data)[at_c] != 0;
                        const ai_i32* q = take_x ? s + 5 : s + 10;
                        const ai_size at = (ai_size)n * q[0] + (ai_size)m * q[1] + (ai_size)r * q[2] +
                                           (ai_size)c * q[3] + (ai_size)k * q[4];
                        memcpy(dst, (const ai_u8*)(take_x ? x : y)->data + at * elem, elem);
                        dst += elem;
                    }
}
