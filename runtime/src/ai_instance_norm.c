/* Instance normalisation over the h and w axes of an (n, h, w, ch) float tensor, each of the n
 * samples (a model batch held as an outer axis) and each channel on its own: the mean, then the
 * variance as the mean of the squared differences (two passes, both taken from the channel's first
 * value so that a large mean costs no precision), then the output. A channel is read whole before
 * it is written, so the output may overlay the input. With channels_outer, a sample's channels lie
 * one after another, each channel's values together. */
#include <math.h>

#include "ai_internal.h"

static int per_channel(const ai_tensor* t, ai_u32 ch) {
    return t && t->data && (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT &&
           rt_dim1(t->n) == 1 && rt_dim1(t->h) == 1 && rt_dim1(t->w) == 1 && rt_dim1(t->ch) == ch;
}

void forward_instanceNormalization(ai_layer* layer) {
    const ai_layer_instanceNormalization* l = (const ai_layer_instanceNormalization*)layer;
    const ai_tensor *in, *out;
    const ai_float *x, *scale, *bias;
    ai_float* y;
    ai_u32 ch, c, n, b;
    ai_size count, i;
    if (!layer || !rt_layer_ok(layer, 1, 1, 2)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    ch = rt_dim1(in->ch);
    if (!in->data || !out->data || (in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        rt_dim1(out->n) != rt_dim1(in->n) || rt_count(in) != rt_count(out) ||
        rt_dim1(out->ch) != ch || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        !per_channel(layer->weights[0], ch) || !per_channel(layer->weights[1], ch) ||
        !(l->eps >= 0.0f)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    scale = (const ai_float*)layer->weights[0]->data;
    bias = (const ai_float*)layer->weights[1]->data;
    n = rt_dim1(in->n);
    count = rt_count(in) / ch / n;
    /* A channel's values: `step` apart from `first` on. */
    for (b = 0; b < n; ++b) {
        x = (const ai_float*)in->data + (ai_size)b * count * ch;
        y = (ai_float*)out->data + (ai_size)b * count * ch;
        for (c = 0; c < ch; ++c) {
            const ai_size first = l->channels_outer ? (ai_size)c * count : (ai_size)c;
            const ai_size step = l->channels_outer ? 1 : (ai_size)ch;
            /* Sums of the differences from the channel's first value: a mean large beside the
             * spread would otherwise drown the spread in rounding. */
            const ai_float x0 = x[first];
            ai_float shift = 0.0f, var = 0.0f, k;
            for (i = 0; i < count; ++i) shift += x[first + i * step] - x0;
            shift /= (ai_float)count;
            for (i = 0; i < count; ++i) {
                const ai_float d = (x[first + i * step] - x0) - shift;
                var += d * d;
            }
            var /= (ai_float)count;
            k = scale[c] / sqrtf(var + l->eps);
            for (i = 0; i < count; ++i)
                y[first + i * step] = ((x[first + i * step] - x0) - shift) * k + bias[c];
        }
    }
}
