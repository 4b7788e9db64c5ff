/* Resize by zero insertion (the upsample of a transposed convolution split into an ordinary
 * one): along h and w the n input samples land scale apart, (n - 1) * scale + 1 output samples,
 * the gaps holding the real value 0: 0.0f for float tensors, the zero point's code for 8-bit
 * and signed 16-bit ones. Tensors are (n, h, w, ch) channel last. A description whose sizes do not follow the
 * rule is refused (status BAD_PARAMS) before any byte is written. */
#include <math.h>
#include <string.h>

#include "ai_internal.h"

void forward_upsample_zeros(ai_layer* layer) {
    const ai_layer_resize* l = (const ai_layer_resize*)layer;
    const ai_tensor *in, *out;
    ai_u32 n, ih, iw, ch, oh, ow, sh, sw, b, y, x;
    ai_size es, total, k;
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(in);
    n = rt_dim1(in->n);
    ih = rt_dim1(in->h);
    iw = rt_dim1(in->w);
    ch = rt_dim1(in->ch);
    oh = rt_dim1(out->h);
    ow = rt_dim1(out->w);
    sh = l->scale.h;
    sw = l->scale.w;
    if ((es != 1 && es != 2 && es != 4) || rt_elem_size(out) != es || rt_dim1(out->n) != n || rt_dim1(out->ch) != ch ||
        sh < 1 || sw < 1 || oh != (ih - 1) * sh + 1 || ow != (iw - 1) * sw + 1 ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        (es == 1 && (l->zero_code < -128 || l->zero_code > 255)) ||
        (es == 2 && (l->zero_code < -32768 || l->zero_code > 32767))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    total = (ai_size)n * oh * ow * ch;
    if (es == 1) {
        memset(out->data, (int)(l->zero_code & 0xff), total);
    } else if (es == 2) {
        ai_i16* o = (ai_i16*)out->data;
        for (k = 0; k < total; ++k) o[k] = (ai_i16)l->zero_code;
    } else {
        ai_float* o = (ai_float*)out->data;
        for (k = 0; k < total; ++k) o[k] = 0.0f;
    }
    for (b = 0; b < n; ++b)
        for (y = 0; y < ih; ++y)
            for (x = 0; x < iw; ++x) {
                const ai_size src = (((ai_size)b * ih + y) * iw + x) * ch;
                const ai_size dst = (((ai_size)b * oh + (ai_size)y * sh) * ow + (ai_size)x * sw) * ch;
                memcpy((ai_u8*)out->data + dst * es, (const ai_u8*)in->data + src * es, (ai_size)ch * es);
            }
}

/* The input coordinate of output index o along an axis of in_n input and out_n output samples,
 * clamped to [0, in_n - 1]; lo, hi and t: the two samples it lies between and its weight. */
static void source_of(ai_i32 rule, ai_u32 o, ai_u32 in_n, ai_u32 out_n, ai_float scale, ai_u32* lo, ai_u32* hi,
                      ai_float* t) {
    float x;
    switch (rule) {
        case 1: x = out_n > 1 ? (float)o * (float)(in_n - 1) / (float)(out_n - 1) : 0.0f; break;
        case 2: x = (float)o / scale; break;
        case 3: x = out_n > 1 ? ((float)o + 0.5f) / scale - 0.5f : 0.0f; break;
        default: x = ((float)o + 0.5f) / scale - 0.5f; break;
    }
    if (x < 0.0f) x = 0.0f;
    if (x > (float)(in_n - 1)) x = (float)(in_n - 1);
    *lo = (ai_u32)x;
    *hi = *lo + 1 < in_n ? *lo + 1 : *lo;
    *t = x - (float)*lo;
}

void forward_resize_linear(ai_layer* layer) {
    const ai_layer_resize* l = (const ai_layer_resize*)layer;
    const ai_tensor *in, *out;
    const ai_float* x;
    ai_float* y;
    ai_u32 n, ih, iw, ic, oh, ow, oc, b, i, j, k;
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    n = rt_dim1(in->n);
    ih = rt_dim1(in->h);
    iw = rt_dim1(in->w);
    ic = rt_dim1(in->ch);
    oh = rt_dim1(out->h);
    ow = rt_dim1(out->w);
    oc = rt_dim1(out->ch);
    if ((in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || rt_dim1(out->n) != n ||
        !(l->scale_h > 0.0f) || !(l->scale_w > 0.0f) || !(l->scale_ch > 0.0f) || l->coordinate < 0 ||
        l->coordinate > 3 || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_float*)in->data;
    y = (ai_float*)out->data;
    for (b = 0; b < n; ++b)
        for (i = 0; i < oh; ++i) {
            ai_u32 y0, y1;
            ai_float ty;
            source_of(l->coordinate, i, ih, oh, l->scale_h, &y0, &y1, &ty);
            for (j = 0; j < ow; ++j) {
                ai_u32 x0, x1;
                ai_float tx;
                source_of(l->coordinate, j, iw, ow, l->scale_w, &x0, &x1, &tx);
                for (k = 0; k < oc; ++k) {
                    ai_u32 c0, c1;
                    ai_float tc;
                    const ai_float* p = x + (ai_size)b * ih * iw * ic;
                    ai_float v00, v01, v10, v11;
                    source_of(l->coordinate, k, ic, oc, l->scale_ch, &c0, &c1, &tc);
#define RT_AT(yy, xx, cc) p[((ai_size)(yy) * iw + (xx)) * ic + (cc)]
                    v00 = RT_AT(y0, x0, c0) + (RT_AT(y0, x0, c1) - RT_AT(y0, x0, c0)) * tc;
                    v01 = RT_AT(y0, x1, c0) + (RT_AT(y0, x1, c1) - RT_AT(y0, x1, c0)) * tc;
                    v10 = RT_AT(y1, x0, c0) + (RT_AT(y1, x0, c1) - RT_AT(y1, x0, c0)) * tc;
                    v11 = RT_AT(y1, x1, c0) + (RT_AT(y1, x1, c1) - RT_AT(y1, x1, c0)) * tc;
#undef RT_AT
                    v00 = v00 + (v01 - v00) * tx;
                    v10 = v10 + (v11 - v10) * tx;
                    y[(((ai_size)b * oh + i) * ow + j) * oc + k] = v00 + (v10 - v00) * ty;
                }
            }
        }
}

/* The input index of output index o for nearest-sample resizing: the coordinate by the layer's
 * rule, rounded by its nearest mode, clamped to [0, in_n - 1]. */
static ai_u32 nearest_of(ai_i32 rule, ai_i32 mode, ai_u32 o, ai_u32 in_n, ai_u32 out_n, ai_float scale) {
    float x, r;
    switch (rule) {
        case 1: x = out_n > 1 ? (float)o * (float)(in_n - 1) / (float)(out_n - 1) : 0.0f; break;
        case 2: x = (float)o / scale; break;
        case 3: x = out_n > 1 ? ((float)o + 0.5f) / scale - 0.5f : 0.0f; break;
        case 4: x = ((float)o + 0.5f) / scale; break;
        default: x = ((float)o + 0.5f) / scale - 0.5f; break;
    }
    switch (mode) {
        case 1: r = floorf(x + 0.5f); break;
        case 2: r = floorf(x); break;
        case 3: r = ceilf(x); break;
        default: r = ceilf(x - 0.5f); break;
    }
    if (r < 0.0f) return 0;
    if (r > (float)(in_n - 1)) return in_n - 1;
    return (ai_u32)r;
}

void forward_resize_nearest(ai_layer* layer) {
    const ai_layer_resize* l = (const ai_layer_resize*)layer;
    const ai_tensor *in, *out;
    const ai_u8* x;
    ai_u8* y;
    ai_size es;
    ai_u32 n, ih, iw, ic, oh, ow, oc, b, i, j, k;
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(in);
    n = rt_dim1(in->n);
    ih = rt_dim1(in->h);
    iw = rt_dim1(in->w);
    ic = rt_dim1(in->ch);
    oh = rt_dim1(out->h);
    ow = rt_dim1(out->w);
    oc = rt_dim1(out->ch);
    if ((es != 1 && es != 4) || rt_elem_size(out) != es || in->format != out->format || rt_dim1(out->n) != n ||
        !(l->scale_h > 0.0f) || !(l->scale_w > 0.0f) || !(l->scale_ch > 0.0f) || l->coordinate < 0 ||
        l->coordinate > 4 || l->nearest_mode < 0 || l->nearest_mode > 3 ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_u8*)in->data;
    y = (ai_u8*)out->data;
    for (b = 0; b < n; ++b)
        for (i = 0; i < oh; ++i) {
            const ai_u32 sy = nearest_of(l->coordinate, l->nearest_mode, i, ih, oh, l->scale_h);
            for (j = 0; j < ow; ++j) {
                const ai_u32 sx = nearest_of(l->coordinate, l->nearest_mode, j, iw, ow, l->scale_w);
                for (k = 0; k < oc; ++k) {
                    const ai_u32 sc = nearest_of(l->coordinate, l->nearest_mode, k, ic, oc, l->scale_ch);
                    const ai_size src = ((((ai_size)b * ih + sy) * iw + sx) * ic + sc) * es;
                    const ai_size dst = ((((ai_size)b * oh + i) * ow + j) * oc + k) * es;
                    memcpy(y + dst, x + src, es);
                }
            }
        }
}
