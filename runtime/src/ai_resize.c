/* Resize by zero insertion (the upsample of a transposed convolution split into an ordinary
 * one): along h and w the n input samples land scale apart, (n - 1) * scale + 1 output samples,
 * the gaps holding the real value 0: 0.0f for float tensors, the zero point's code for 8-bit
 * ones. Tensors are (n, h, w, ch) channel last. A description whose sizes do not follow the
 * rule is refused (status BAD_PARAMS) before any byte is written. */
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
    if ((es != 1 && es != 4) || rt_elem_size(out) != es || rt_dim1(out->n) != n || rt_dim1(out->ch) != ch ||
        sh < 1 || sw < 1 || oh != (ih - 1) * sh + 1 || ow != (iw - 1) * sw + 1 ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) || l->zero_code < -128 || l->zero_code > 255) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    total = (ai_size)n * oh * ow * ch;
    if (es == 1) {
        memset(out->data, (int)(l->zero_code & 0xff), total);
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
