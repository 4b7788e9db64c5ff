/* Pad layers: constant padding and the mirror modes (reflect, symmetric, edge). */
#include <string.h>

#include "ai_internal.h"

static ai_u32 d(ai_u32 v) { return v ? v : 1; }

/* n read as (n_outer, middle, n_inner), 0 reading as 1: the pad of n is a pad of the middle (an
 * axis counted into n beside others); without them the middle is the whole of n. With n_second
 * set, the inner part holds (n_mid, a second padded axis, n_inner); with n_third set too, the
 * part inside the second holds (n_mid2, a third padded axis, n_inner). */
typedef struct {
    ai_size outer, mid, mid2, inner;
    ai_u32 in_mid, out_mid;
    ai_u32 in_second, out_second, second_before;
    ai_u32 in_third, out_third, third_before;
} pad_parts;

static int pad_n_parts(const ai_layer_pad* l, const ai_tensor* in, const ai_tensor* out, pad_parts* p) {
    ai_u32 around, around_out;
    p->outer = d(l->n_outer);
    p->inner = d(l->n_inner);
    p->mid = d(l->n_mid);
    p->mid2 = d(l->n_mid2);
    p->in_second = d(l->n_second);
    p->second_before = l->n_second ? l->n_second_before : 0;
    p->out_second = p->in_second + p->second_before + (l->n_second ? l->n_second_after : 0);
    p->in_third = d(l->n_third);
    p->third_before = l->n_third ? l->n_third_before : 0;
    p->out_third = p->in_third + p->third_before + (l->n_third ? l->n_third_after : 0);
    if ((!l->n_second && (l->n_mid > 1 || l->n_second_before || l->n_second_after)) ||
        (!l->n_third && (l->n_mid2 > 1 || l->n_third_before || l->n_third_after)) || (l->n_third && !l->n_second) ||
        p->out_second < p->in_second || p->out_third < p->in_third)
        return 0;
    around = (ai_u32)(p->outer * p->mid * p->mid2 * p->inner) * p->in_second * p->in_third;
    around_out = (ai_u32)(p->outer * p->mid * p->mid2 * p->inner) * p->out_second * p->out_third;
    if (d(in->n) % around != 0 || d(out->n) % around_out != 0) return 0;
    p->in_mid = d(in->n) / around;
    p->out_mid = d(out->n) / around_out;
    return 1;
}

/* The output sample of input sample `b`, `first` samples of the middle padded before it. */
static ai_size pad_out_sample(const pad_parts* p, ai_size b, ai_size first) {
    const ai_size i = b % p->inner, t = b / p->inner % p->in_third;
    const ai_size m2 = b / (p->inner * p->in_third) % p->mid2;
    const ai_size s = b / (p->inner * p->in_third * p->mid2) % p->in_second;
    const ai_size md = b / (p->inner * p->in_third * p->mid2 * p->in_second) % p->mid;
    const ai_size m = b / (p->inner * p->in_third * p->mid2 * p->in_second * p->mid) % p->in_mid;
    const ai_size o = b / (p->inner * p->in_third * p->mid2 * p->in_second * p->mid * p->in_mid);
    return (((((o * p->out_mid + m + first) * p->mid + md) * p->out_second + s + p->second_before) * p->mid2 + m2) *
                p->out_third +
            t + p->third_before) *
               p->inner +
           i;
}

void forward_pad(ai_layer* layer) {
    const ai_layer_pad* l = (const ai_layer_pad*)layer;
    const ai_tensor *in, *out;
    ai_size es, b, y, x, k;
    ai_i32 top, left, front, first;
    ai_u8 fill[8];
    pad_parts parts;
    if (!rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(out);
    top = l->pads.size >= 2 ? l->pads.data[0] : 0;
    left = l->pads.size >= 2 ? l->pads.data[1] : 0;
    /* A six-value pad also pads the channels: data[4] before, data[5] after. */
    front = l->pads.size >= 6 ? l->pads.data[4] : 0;
    first = (ai_i32)l->n_before;
    if (!pad_n_parts(l, in, out, &parts) || top < 0 || left < 0 || front < 0 || first < 0 ||
        parts.in_mid + (ai_u32)first > parts.out_mid || d(in->ch) + (ai_u32)front > d(out->ch) ||
        d(in->h) + (ai_u32)top > d(out->h) || d(in->w) + (ai_u32)left > d(out->w)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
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
    for (b = 0; b < d(in->n); ++b)
        for (y = 0; y < d(in->h); ++y)
            for (x = 0; x < d(in->w); ++x) {
                const ai_size src = ((b * d(in->h) + y) * d(in->w) + x) * d(in->ch) * es;
                const ai_size to = pad_out_sample(&parts, b, (ai_size)first);
                const ai_size dst =
                    (((to * d(out->h) + y + (ai_size)top) * d(out->w) + x + (ai_size)left) * d(out->ch) +
                     (ai_size)front) * es;
                memcpy((ai_u8*)out->data + dst, (const ai_u8*)in->data + src, d(in->ch) * es);
            }
}

/* The input index that output index `o` of an axis copies: `before` elements precede the input's
 * `n`; 0 when the pad is wider than the mode can mirror. The edge mode repeats the edge element
 * however wide the pad. */
static int mirror_index(ai_size o, ai_size before, ai_size n, ai_u32 mode, ai_size* i) {
    const int reflect = mode == AI_PAD_REFLECT;
    if (o < before) {
        const ai_size k = before - o; /* k-th element before the first */
        if (mode == AI_PAD_EDGE) {
            *i = 0;
            return n > 0;
        }
        if (reflect ? k >= n : k > n) return 0;
        *i = reflect ? k : k - 1;
    } else if (o - before >= n) {
        const ai_size k = o - before - n + 1; /* k-th element after the last */
        if (mode == AI_PAD_EDGE) {
            *i = n - 1;
            return n > 0;
        }
        if (reflect ? k >= n : k > n) return 0;
        *i = reflect ? n - 1 - k : n - k;
    } else {
        *i = o - before;
    }
    return 1;
}

void forward_pad_mirror(ai_layer* layer) {
    const ai_layer_pad* l = (const ai_layer_pad*)layer;
    const ai_tensor *in, *out;
    ai_size es, b, y, x, c, sb, sy, sx, sc;
    ai_i32 top, left, front, first;
    pad_parts parts;
    if (!rt_layer_ok(layer, 1, 1, 0) ||
        (l->mode != AI_PAD_REFLECT && l->mode != AI_PAD_SYMMETRIC && l->mode != AI_PAD_EDGE)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(out);
    top = l->pads.size >= 2 ? l->pads.data[0] : 0;
    left = l->pads.size >= 2 ? l->pads.data[1] : 0;
    front = l->pads.size >= 6 ? l->pads.data[4] : 0;
    first = (ai_i32)l->n_before;
    if (!pad_n_parts(l, in, out, &parts) || top < 0 || left < 0 || front < 0 || first < 0 ||
        parts.in_mid + (ai_u32)first > parts.out_mid || rt_elem_size(in) != es || in->data == out->data ||
        d(in->ch) + (ai_u32)front > d(out->ch) || d(in->h) + (ai_u32)top > d(out->h) ||
        d(in->w) + (ai_u32)left > d(out->w)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < d(out->n); ++b) {
        const ai_size i = b % parts.inner, t = b / parts.inner % parts.out_third;
        const ai_size m2 = b / (parts.inner * parts.out_third) % parts.mid2;
        const ai_size s = b / (parts.inner * parts.out_third * parts.mid2) % parts.out_second;
        const ai_size md = b / (parts.inner * parts.out_third * parts.mid2 * parts.out_second) % parts.mid;
        const ai_size m = b / (parts.inner * parts.out_third * parts.mid2 * parts.out_second * parts.mid) % parts.out_mid;
        const ai_size o = b / (parts.inner * parts.out_third * parts.mid2 * parts.out_second * parts.mid * parts.out_mid);
        ai_size ss, st;
        if (!mirror_index(m, (ai_size)first, parts.in_mid, l->mode, &sb)) goto too_wide;
        if (!mirror_index(s, parts.second_before, parts.in_second, l->mode, &ss)) goto too_wide;
        if (!mirror_index(t, parts.third_before, parts.in_third, l->mode, &st)) goto too_wide;
        sb = (((((o * parts.in_mid + sb) * parts.mid + md) * parts.in_second + ss) * parts.mid2 + m2) * parts.in_third +
              st) *
                 parts.inner +
             i;
        for (y = 0; y < d(out->h); ++y) {
            if (!mirror_index(y, (ai_size)top, d(in->h), l->mode, &sy)) goto too_wide;
            for (x = 0; x < d(out->w); ++x) {
                ai_u8* dst = (ai_u8*)out->data + ((b * d(out->h) + y) * d(out->w) + x) * d(out->ch) * es;
                const ai_u8* src;
                if (!mirror_index(x, (ai_size)left, d(in->w), l->mode, &sx)) goto too_wide;
                src = (const ai_u8*)in->data + ((sb * d(in->h) + sy) * d(in->w) + sx) * d(in->ch) * es;
                for (c = 0; c < d(out->ch); ++c) {
                    if (!mirror_index(c, (ai_size)front, d(in->ch), l->mode, &sc)) goto too_wide;
                    memcpy(dst + c * es, src + sc * es, es);
                }
            }
        }
    }
    return;
too_wide:
    layer->status = AI_LAYER_STATUS_BAD_PARAMS;
}
