/* Slice: the output is a window of the input along h, w, ch and n, with a step per axis.
 *
 * Tensors are (n, h, w, ch) channel last; n (several samples held as one outer axis) is cut like
 * the others when listed, else taken whole; with n_outer or n_inner set, the cut is of the middle
 * of n's three parts, the outer and inner ones taken whole. With n_second set, n holds two axes to
 * cut (axis 3 the outer one, axis 4 the inner), between and around them parts taken whole; with n_third
 * set too, a third inside the second (axis 5), n_mid2 samples between them. Elements are moved as bytes,
 * one run of channels at a time when the channels are taken with step 1: one kernel serves every
 * element format of 1, 2 or 4 bytes. A description whose bounds do not fit the tensors is refused
 * (status BAD_PARAMS) before any byte is written.
 *
 * The output may be the input's own buffer when every step is positive: each element then lands at
 * an offset at or below the one it is read from, and the walk writes in increasing order, so a
 * forward copy (memmove where a run overlaps its source) reads every element before it is
 * overwritten. A backward step in place is refused.
 *
 * One walk serves every form: the tensors are read as ten axes, outermost first (n_outer, axis 3,
 * n_mid, axis 4, n_mid2, axis 5, n_inner, h, w, ch), those not cut of step 1 and their whole size,
 * so that the rare forms cost the common one no code. */
#include <string.h>

#include "ai_internal.h"

#define SLICE_AXES 10

/* Where each of the description's axis numbers 0..5 stands among the ten. */
static const ai_u8 slice_place[6] = {7, 8, 9, 1, 3, 5};

/* The number of elements start, start + step, ... before end (step not 0). */
static ai_i32 slice_count(ai_i32 s, ai_i32 e, ai_i32 step) {
    if (step > 0) return e > s ? (e - s + step - 1) / step : 0;
    return s > e ? (s - e + (-step) - 1) / (-step) : 0;
}

void forward_slice(ai_layer* layer) {
    const ai_layer_slice* l = (const ai_layer_slice*)layer;
    const ai_tensor *in, *out;
    ai_u32 in_dim[SLICE_AXES], out_dim[SLICE_AXES], idx[SLICE_AXES];
    ai_i32 first[SLICE_AXES], step[SLICE_AXES];
    ai_size row[SLICE_AXES];
    ai_u32 rest = 1, whole = 1, c;
    ai_size es, k, count;
    ai_u8* dst;
    int seen = 0, j;
    if (!rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(in);
    count = l->axes ? l->axes->size : 0;
    if (rt_elem_size(out) != es || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        (count && (!l->axes->data || !l->starts || !l->ends || !l->starts->data || !l->ends->data ||
                   l->starts->size != count || l->ends->size != count)) ||
        (l->steps && (!l->steps->data || l->steps->size != count)) || (!l->n_second && l->n_mid > 1) ||
        (!l->n_third && l->n_mid2 > 1) || (l->n_third && !l->n_second)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in_dim[0] = rt_dim1(l->n_outer);
    in_dim[1] = 1; /* axis 3: what n leaves, below */
    in_dim[2] = rt_dim1(l->n_mid);
    in_dim[3] = rt_dim1(l->n_second);
    in_dim[4] = rt_dim1(l->n_mid2);
    in_dim[5] = rt_dim1(l->n_third);
    in_dim[6] = rt_dim1(l->n_inner);
    for (k = 0; k < 7; ++k) rest *= in_dim[k];
    if (rt_dim1(in->n) % rest != 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in_dim[1] = rt_dim1(in->n) / rest;
    in_dim[7] = rt_dim1(in->h);
    in_dim[8] = rt_dim1(in->w);
    in_dim[9] = rt_dim1(in->ch);
    for (k = 0; k < SLICE_AXES; ++k) {
        out_dim[k] = in_dim[k];
        first[k] = 0;
        step[k] = 1;
    }
    for (k = 0; k < count; ++k) {
        const ai_u8 a = ((const ai_u8*)l->axes->data)[k];
        const ai_i32 s = ((const ai_i16*)l->starts->data)[k];
        const ai_i32 st = l->steps ? ((const ai_i16*)l->steps->data)[k] : 1;
        ai_i32 taken, last;
        ai_u32 size;
        /* Axes 4 and 5 exist only with the second and third axes of n described. */
        if (a > 5 || (seen & (1 << a)) || st == 0 || (a == 4 && !l->n_second) || (a == 5 && !l->n_third) ||
            (st < 0 && in->data == out->data)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        size = in_dim[slice_place[a]];
        taken = slice_count(s, ((const ai_i16*)l->ends->data)[k], st);
        last = s + (taken - 1) * st;
        /* Every element read lies inside the axis: the first and the last one do. */
        if (taken <= 0 || s < 0 || (ai_u32)s >= size || last < 0 || (ai_u32)last >= size) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        seen |= 1 << a;
        out_dim[slice_place[a]] = (ai_u32)taken;
        first[slice_place[a]] = s;
        step[slice_place[a]] = st;
    }
    /* The output must have the window's sizes: an axis left whole the input's. */
    for (k = 0; k < 7; ++k) whole *= out_dim[k];
    if (whole != rt_dim1(out->n) || out_dim[7] != rt_dim1(out->h) || out_dim[8] != rt_dim1(out->w) ||
        out_dim[9] != rt_dim1(out->ch)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* Walk the output's rows in order; row[j + 1] is the input row of the indices down to axis j,
     * taken again from the outermost axis that moved. */
    dst = (ai_u8*)out->data;
    row[0] = 0;
    for (k = 0; k < SLICE_AXES; ++k) idx[k] = 0;
    j = 0;
    for (;;) {
        const ai_u8* src;
        for (; j < SLICE_AXES - 1; ++j)
            row[j + 1] = row[j] * in_dim[j] + (ai_size)(first[j] + (ai_i32)idx[j] * step[j]);
        src = (const ai_u8*)in->data + (row[SLICE_AXES - 1] * in_dim[9] + (ai_size)first[9]) * es;
        if (step[9] == 1) {
            memmove(dst, src, (ai_size)out_dim[9] * es);
        } else {
            for (c = 0; c < out_dim[9]; ++c)
                memmove(dst + (ai_size)c * es, src + (ai_i32)c * step[9] * (ai_i32)es, es);
        }
        dst += (ai_size)out_dim[9] * es;
        for (j = SLICE_AXES - 2; j >= 0; --j) {
            if (++idx[j] < out_dim[j]) break;
            idx[j] = 0;
        }
        if (j < 0) return;
    }
}
