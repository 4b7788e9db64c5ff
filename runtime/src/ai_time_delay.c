/* Time delay: a 1-D convolution over the frames (the h axis) whose taps sit at the mask's
 * offsets. Every frame it reads is inside the input: the output holds T - max(mask) frames, and
 * a layer whose shapes or mask say otherwise is refused before anything is written. */
#include "ai_internal.h"

void forward_suvifeth(ai_layer* layer) {
    const ai_layer_suvifeth* l = (const ai_layer_suvifeth*)layer;
    const ai_tensor *in, *out, *w, *bias = NULL;
    const ai_u8* mask;
    const ai_float *x, *wd;
    ai_float* y;
    ai_size frames, steps, cin, units, taps, span = 0, i, c, k, f;
    /* The null test on layer comes first because l is the same pointer, and l->mask is read later
       in this condition. */
    if (!layer || !layer->in || layer->n_in != 1 || !layer->out || layer->n_out != 1 || !layer->weights ||
        (layer->n_weights != 1 && layer->n_weights != 2) || !l->mask || !l->mask->data || l->mask->size == 0 ||
        (l->mask->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_U8) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    w = layer->weights[0];
    if (layer->n_weights == 2) bias = layer->weights[1];
    if (!in || !out || !w || (layer->n_weights == 2 && !bias)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    mask = (const ai_u8*)l->mask->data;
    taps = l->mask->size;
    /* The largest offset is searched for, so the mask need not be sorted. */
    for (k = 0; k < taps; ++k) span = RT_MAX(span, (ai_size)mask[k]);
    frames = rt_dim1(in->h);
    steps = rt_dim1(out->h);
    cin = rt_dim1(in->ch);
    units = rt_dim1(out->ch);
    /* span is compared with frames before the subtraction, so at least one step remains. With 10
       frames and offsets 0, 2 and 5, span is 5 and steps must be 5; the last step, i = 4, reads up
       to frame 9. Shared data is refused because later steps and units still read input frames
       after earlier results are written. */
    if (!in->data || !out->data || !w->data ||
        (in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (w->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || rt_dim1(in->n) != 1 || rt_dim1(out->n) != 1 ||
        rt_dim1(in->w) != 1 || rt_dim1(out->w) != 1 || span >= frames || steps != frames - span ||
        rt_count(w) != units * taps * cin || in->data == out->data ||
        (bias && (!bias->data || (bias->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
                  rt_count(bias) != units))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_float*)in->data;
    wd = (const ai_float*)w->data;
    y = (ai_float*)out->data;
    for (i = 0; i < steps; ++i)
        for (c = 0; c < units; ++c) {
            ai_float acc = bias ? ((const ai_float*)bias->data)[c] : 0.0f;
            /* Weights run by unit, then tap, then input channel. With 3 taps and 4 channels, unit
               2 starts at 24, and its tap 1, channel 3 is at 24 + 7 = 31. */
            const ai_float* row = wd + c * taps * cin;
            for (k = 0; k < taps; ++k) {
                /* Taps look forward from step i, and weight k pairs with offset mask[k] in mask
                   order, without reversal. */
                const ai_float* frame = x + (i + mask[k]) * cin;
                for (f = 0; f < cin; ++f) acc += frame[f] * row[k * cin + f];
            }
            y[i * units + c] = acc;
        }
}
