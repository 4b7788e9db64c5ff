/* Pad layers: constant padding and the mirror modes (reflect, symmetric, edge).
 *
 * Both read the tensors as ten axes, outermost first: n as (n_outer, middle, n_mid, second, n_mid2,
 * third, n_inner), 0 reading as 1, then h, w and ch. The pad of n is a pad of the middle (an axis
 * counted into n beside others), by n_before; without n_outer and n_inner the middle is the whole
 * of n. With n_second set, the second axis is padded too (n_second_before, n_second_after); with
 * n_third set as well, the third. One walk over the ten serves every form, so that the rare ones
 * cost the common one no code. */
#include <string.h>

#include "ai_internal.h"

#define PAD_AXES 10

/* The input and output sizes of the ten axes and the pad before each. */
typedef struct {
    ai_u32 in[PAD_AXES], out[PAD_AXES], before[PAD_AXES];
} pad_axes;

/* Reads the description's axes; 0 when they do not fit the tensors (a pad below 0 reads as one
 * larger than any axis). */
static int pad_read_axes(const ai_layer_pad* l, const ai_tensor* in, const ai_tensor* out, pad_axes* p) {
    const ai_u32 pads = l->pads.size;
    ai_u32 rest = 1, rest_out = 1, k;
    if ((!l->n_second && (l->n_mid > 1 || l->n_second_before || l->n_second_after)) ||
        (!l->n_third && (l->n_mid2 > 1 || l->n_third_before || l->n_third_after)) || (l->n_third && !l->n_second))
        return 0;
    for (k = 0; k < PAD_AXES; ++k) p->before[k] = 0;
    p->in[0] = rt_dim1(l->n_outer);
    p->in[1] = 1; /* the middle: what n leaves, below */
    p->in[2] = rt_dim1(l->n_mid);
    p->in[3] = rt_dim1(l->n_second);
    p->in[4] = rt_dim1(l->n_mid2);
    p->in[5] = rt_dim1(l->n_third);
    p->in[6] = rt_dim1(l->n_inner);
    for (k = 0; k < 7; ++k) p->out[k] = p->in[k];
    p->before[1] = l->n_before;
    p->before[3] = l->n_second_before;
    p->out[3] += (ai_u32)l->n_second_before + l->n_second_after;
    p->before[5] = l->n_third_before;
    p->out[5] += (ai_u32)l->n_third_before + l->n_third_after;
    for (k = 0; k < 7; ++k) {
        rest *= p->in[k];
        rest_out *= p->out[k];
    }
    if (rt_dim1(in->n) % rest != 0 || rt_dim1(out->n) % rest_out != 0) return 0;
    p->in[1] = rt_dim1(in->n) / rest;
    p->out[1] = rt_dim1(out->n) / rest_out;
    p->in[7] = rt_dim1(in->h);
    p->in[8] = rt_dim1(in->w);
    p->in[9] = rt_dim1(in->ch);
    p->out[7] = rt_dim1(out->h);
    p->out[8] = rt_dim1(out->w);
    p->out[9] = rt_dim1(out->ch);
    /* h before, w before (h after, w after follow from the output), and with six values ch before. */
    p->before[7] = pads >= 2 ? (ai_u32)l->pads.data[0] : 0;
    p->before[8] = pads >= 2 ? (ai_u32)l->pads.data[1] : 0;
    p->before[9] = pads >= 6 ? (ai_u32)l->pads.data[4] : 0;
    for (k = 0; k < PAD_AXES; ++k)
        if (p->before[k] > p->out[k] || p->in[k] > p->out[k] - p->before[k]) return 0;
    return 1;
}

void forward_pad(ai_layer* layer) {
    const ai_layer_pad* l = (const ai_layer_pad*)layer;
    const ai_tensor *in, *out;
    ai_size es, k, row[PAD_AXES];
    ai_u32 idx[PAD_AXES];
    const ai_u8* src;
    ai_u8 fill[8];
    pad_axes p;
    int j;
    if (!rt_layer_ok(layer, 1, 1, 0) || !pad_read_axes(l, layer->in[0], layer->out[0], &p)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(out);
    if ((out->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT) {
        memcpy(fill, &l->value, sizeof(ai_float));
    } else if (es == 1) {
        fill[0] = (ai_u8)(ai_i8)l->int_value;
    } else if (es == 2) {
        const ai_i16 v = (ai_i16)l->int_value;
        memcpy(fill, &v, 2);
    } else {
        memcpy(fill, &l->int_value, 4);
    }
    for (k = 0; k < rt_count(out); ++k) memcpy((ai_u8*)out->data + k * es, fill, es);
    /* Each input row in order goes to its output row; row[j + 1] is the output row of the indices
     * down to axis j, taken again from the outermost axis that moved. */
    src = (const ai_u8*)in->data;
    row[0] = 0;
    for (k = 0; k < PAD_AXES; ++k) idx[k] = 0;
    j = 0;
    for (;;) {
        for (; j < PAD_AXES - 1; ++j) row[j + 1] = row[j] * p.out[j] + idx[j] + p.before[j];
        memcpy((ai_u8*)out->data + (row[PAD_AXES - 1] * p.out[9] + p.before[9]) * es, src, (ai_size)p.in[9] * es);
        src += (ai_size)p.in[9] * es;
        for (j = PAD_AXES - 2; j >= 0; --j) {
            if (++idx[j] < p.in[j]) break;
            idx[j] = 0;
        }
        if (j < 0) return;
    }
}

/* The input index that output index `o` of an axis copies, `before` elements preceding the
 * input's `n` (a pad the mode can mirror: checked before). The edge mode repeats the edge
 * element however wide the pad. */
static ai_u32 mirror_index(ai_u32 o, ai_u32 before, ai_u32 n, ai_u32 mode) {
    const ai_u32 reflect = mode == AI_PAD_REFLECT;
    if (o < before) return mode == AI_PAD_EDGE ? 0 : before - o - 1 + reflect;
    o -= before;
    if (o < n) return o;
    return mode == AI_PAD_EDGE ? n - 1 : 2 * n - 1 - o - reflect;
}

void forward_pad_mirror(ai_layer* layer) {
    const ai_layer_pad* l = (const ai_layer_pad*)layer;
    const ai_tensor *in, *out;
    ai_size es, k, row[PAD_AXES];
    ai_u32 idx[PAD_AXES], c;
    ai_u8* dst;
    pad_axes p;
    int j;
    if (!rt_layer_ok(layer, 1, 1, 0) ||
        (l->mode != AI_PAD_REFLECT && l->mode != AI_PAD_SYMMETRIC && l->mode != AI_PAD_EDGE) ||
        !pad_read_axes(l, layer->in[0], layer->out[0], &p) || rt_elem_size(layer->in[0]) != rt_elem_size(layer->out[0]) ||
        layer->in[0]->data == layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* A pad wider than the mode mirrors (reflect: the input less its edge element, symmetric: the
     * input) is refused before a byte is written. */
    for (k = 0; k < PAD_AXES; ++k) {
        const ai_u32 most = l->mode == AI_PAD_REFLECT ? p.in[k] - 1 : l->mode == AI_PAD_SYMMETRIC ? p.in[k] : 0xFFFFFFFFu;
        if (p.before[k] > most || p.out[k] - p.in[k] - p.before[k] > most) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(out);
    /* Each output row in order copies its input row; row[j + 1] is the input row of the indices
     * down to axis j, taken again from the outermost axis that moved. */
    dst = (ai_u8*)out->data;
    row[0] = 0;
    for (k = 0; k < PAD_AXES; ++k) idx[k] = 0;
    j = 0;
    for (;;) {
        const ai_u8* src;
        for (; j < PAD_AXES - 1; ++j)
            row[j + 1] = row[j] * p.in[j] + mirror_index(idx[j], p.before[j], p.in[j], l->mode);
        src = (const ai_u8*)in->data + row[PAD_AXES - 1] * p.in[9] * es;
        for (c = 0; c < p.out[9]; ++c) memcpy(dst + (ai_size)c * es, src + mirror_index(c, p.before[9], p.in[9], l->mode) * es, es);
        dst += (ai_size)p.out[9] * es;
        for (j = PAD_AXES - 2; j >= 0; --j) {
            if (++idx[j] < p.out[j]) break;
            idx[j] = 0;
        }
        if (j < 0) return;
    }
}
