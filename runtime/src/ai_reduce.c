/* Float mean over some of the (n, h, w, ch) axes (TFLite MEAN: a float sum over the input in
 * row-major order, then one division by the number of reduced elements). */
#include "ai_internal.h"

static ai_u32 d1(ai_u32 v) { return v ? v : 1; }

void forward_reduce_mean(ai_layer* layer) {
    const ai_layer_reduce* l = (const ai_layer_reduce*)layer;
    const ai_tensor *in, *out;
    const ai_float* x;
    ai_float* o;
    ai_u32 dims[4], keep[4], k;
    ai_size i, n_out, count, pos[4];
    if (!rt_layer_ok(layer, 1, 1, 0) || (l->axes & ~0xFu) != 0u || l->axes == 0u) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    if ((in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    dims[0] = d1(in->n); dims[1] = d1(in->h); dims[2] = d1(in->w); dims[3] = d1(in->ch);
    n_out = 1;
    count = 1;
    for (k = 0; k < 4; ++k) {
        const int reduced = (l->axes >> k) & 1u;
        keep[k] = reduced ? 1u : dims[k];
        n_out *= keep[k];
        if (reduced) count *= dims[k];
    }
    if (rt_count(out) != n_out) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_float*)in->data;
    o = (ai_float*)out->data;
    for (i = 0; i < n_out; ++i) o[i] = 0.0f;
    for (pos[0] = 0; pos[0] < dims[0]; ++pos[0])
        for (pos[1] = 0; pos[1] < dims[1]; ++pos[1])
            for (pos[2] = 0; pos[2] < dims[2]; ++pos[2])
                for (pos[3] = 0; pos[3] < dims[3]; ++pos[3]) {
                    ai_size at = 0, src = 0;
                    for (k = 0; k < 4; ++k) {
                        at = at * keep[k] + (keep[k] == 1u ? 0 : pos[k]);
                        src = src * dims[k] + pos[k];
                    }
                    o[at] += x[src];
                }
    for (i = 0; i < n_out; ++i) o[i] = o[i] / (ai_float)count;
}
