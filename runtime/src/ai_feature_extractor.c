/* ArrayFeatureExtractor over float data: for every position before the last (channel) axis,
 * the channel elements that the index tensor names, in its order. */
#include "ai_internal.h"

/* Picks channel elements from each row of a float tensor, a row being the channels at one
   position, and packs them, count to a row. Shapes, formats and indices are checked before the
   copy, so a refused layer gets the bad-params status with its output unwritten. */
void forward_arrayfeatureextractor(ai_layer* layer) {
    const ai_tensor *in, *idx, *out;
    const ai_float* x;
    ai_float* y;
    ai_size size, count, rows, r, k;
    if (!rt_layer_ok(layer, 2, 1, 0) || !layer->in[0]->data || !layer->in[1]->data || !layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    idx = layer->in[1];
    out = layer->out[0];
    size = rt_dim1(in->ch);
    count = rt_index_count(idx);
    rows = rt_count(in) / size;
    if ((in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || count == 0 ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) || rt_count(out) != rows * count || in->data == out->data) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = 0; k < count; ++k)
        if (rt_index_place(rt_index_at(idx, k), (ai_i64)size, 0) < 0) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    x = (const ai_float*)in->data;
    y = (ai_float*)out->data;
    /* With size 4 and indices 2, 0, row 1 reads x[6] then x[4] into y[2] and y[3]. */
    for (r = 0; r < rows; ++r)
        for (k = 0; k < count; ++k) y[r * count + k] = x[r * size + (ai_size)rt_index_at(idx, k)];
}
