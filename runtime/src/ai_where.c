/* Element-wise choice: out = cond ? x : y. Each input is read through its element strides along
 * the output's (n, h, w, ch) axes (0 where it broadcasts; n split into the axes it holds when an
 * input broadcasts along part of them), so an input of lower rank or other axes needs no copy.
 * The condition is one byte an element, non-zero for true; x, y and the output share one format,
 * whose elements are copied as they are. */
#include <string.h>

#include "ai_internal.h"

/* The most axes n is split into (ONNX's rank limit). */
#define WHERE_MAX_N_AXES 6
#define WHERE_MAX_DIMS (WHERE_MAX_N_AXES + 3)

/* The largest element an input is read at must lie inside it. */
static int reach_ok(const ai_tensor* t, const ai_i32* s, const ai_u32* dims, int count, ai_size elem) {
    ai_size last = 0;
    int k;
    for (k = 0; k < count; ++k) {
        if (s[k] < 0) return 0;
        last += (ai_size)(dims[k] - 1) * (ai_size)s[k];
    }
    return (last + 1) * elem <= t->byte_size;
}

/* strides, in one of three forms, read into `axes` sizes of n's axes (outer first) and per input
 * `axes` + 3 strides (n's axes, h, w, ch; s[i * WHERE_MAX_DIMS + k]):
 * - 12 values: per input its n, h, w and ch strides (n one axis);
 * - 16: the elements of n's inner run, then per input its outer and inner n strides, h, w, ch;
 * - 4 K + 10 (K of 1 to WHERE_MAX_N_AXES): K, the K sizes n's axes have, then per input its
 *   stride along each of them, h, w and ch.
 * The sizes' product must be n. */
static int where_strides(const ai_array* a, ai_u32 n, ai_u32 dims[WHERE_MAX_DIMS], ai_i32 s[3 * WHERE_MAX_DIMS],
                         int* axes) {
    const ai_i32* v = (const ai_i32*)a->data;
    ai_u32 product = 1;
    int i, k;
    if (a->size == 12) {
        *axes = 1;
        dims[0] = n;
        for (i = 0; i < 3; ++i)
            for (k = 0; k < 4; ++k) s[i * WHERE_MAX_DIMS + k] = v[i * 4 + k];
        return 1;
    }
    if (a->size == 16) {
        if (v[0] < 1 || n % (ai_u32)v[0] != 0) return 0;
        *axes = 2;
        dims[0] = n / (ai_u32)v[0];
        dims[1] = (ai_u32)v[0];
        for (i = 0; i < 3; ++i)
            for (k = 0; k < 5; ++k) s[i * WHERE_MAX_DIMS + k] = v[1 + i * 5 + k];
        return 1;
    }
    if (a->size < 14 || v[0] < 1 || v[0] > WHERE_MAX_N_AXES || a->size != (ai_size)(4 * v[0] + 10)) return 0;
    *axes = v[0];
    for (k = 0; k < *axes; ++k) {
        if (v[1 + k] < 1) return 0;
        dims[k] = (ai_u32)v[1 + k];
        product *= dims[k];
    }
    if (product != n) return 0;
    for (i = 0; i < 3; ++i)
        for (k = 0; k < *axes + 3; ++k) s[i * WHERE_MAX_DIMS + k] = v[1 + *axes + i * (*axes + 3) + k];
    return 1;
}

void forward_where(ai_layer* layer) {
    const ai_layer_where* l = (const ai_layer_where*)layer;
    const ai_tensor *cond, *x, *y, *out;
    ai_i32 s[3 * WHERE_MAX_DIMS];
    ai_u32 dims[WHERE_MAX_DIMS], at[WHERE_MAX_N_AXES];
    ai_size elem, total = 1, done, from[3];
    ai_u32 r, c, k;
    int axes = 0, i, a;
    ai_u8* dst;
    const ai_u8* cd;
    if (!layer || !rt_layer_ok(layer, 3, 1, 0) || !l->strides || !l->strides->data ||
        !where_strides(l->strides, rt_dim1(layer->out[0]->n), dims, s, &axes)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    cond = layer->in[0];
    x = layer->in[1];
    y = layer->in[2];
    out = layer->out[0];
    elem = rt_elem_size(out);
    dims[axes] = rt_dim1(out->h);
    dims[axes + 1] = rt_dim1(out->w);
    dims[axes + 2] = rt_dim1(out->ch);
    for (a = 0; a < axes + 3; ++a) total *= dims[a];
    if (!cond->data || !x->data || !y->data || !out->data || rt_elem_size(cond) != 1 ||
        (x->format & LISIDUL_FORMAT_MASK) != (out->format & LISIDUL_FORMAT_MASK) ||
        (y->format & LISIDUL_FORMAT_MASK) != (out->format & LISIDUL_FORMAT_MASK) ||
        (out->flags & QVAI_FLAG_CHANNEL_FIRST) || !reach_ok(cond, s, dims, axes + 3, 1) ||
        !reach_ok(x, s + WHERE_MAX_DIMS, dims, axes + 3, elem) ||
        !reach_ok(y, s + 2 * WHERE_MAX_DIMS, dims, axes + 3, elem) || total * elem > out->byte_size) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    dst = (ai_u8*)out->data;
    cd = (const ai_u8*)cond->data;
    for (a = 0; a < axes; ++a) at[a] = 0;
    for (done = 0; done < total; done += (ai_size)dims[axes] * dims[axes + 1] * dims[axes + 2]) {
        /* Each input's offset at this index of n's axes. */
        for (i = 0; i < 3; ++i) {
            from[i] = 0;
            for (a = 0; a < axes; ++a) from[i] += (ai_size)at[a] * (ai_size)s[i * WHERE_MAX_DIMS + a];
        }
        for (r = 0; r < dims[axes]; ++r)
            for (c = 0; c < dims[axes + 1]; ++c)
                for (k = 0; k < dims[axes + 2]; ++k) {
                    const ai_i32* q = s + axes;
                    const int take_x =
                        cd[from[0] + (ai_size)r * q[0] + (ai_size)c * q[1] + (ai_size)k * q[2]] != 0;
                    const int which = take_x ? 1 : 2;
                    q = s + which * WHERE_MAX_DIMS + axes;
                    memcpy(dst,
                           (const ai_u8*)(take_x ? x : y)->data +
                               (from[which] + (ai_size)r * q[0] + (ai_size)c * q[1] + (ai_size)k * q[2]) * elem,
                           elem);
                    dst += elem;
                }
        /* The next index of n's axes, the innermost fastest. */
        for (a = axes - 1; a >= 0; --a) {
            if (++at[a] < dims[a]) break;
            at[a] = 0;
        }
    }
}
