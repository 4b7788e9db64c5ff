/* Det: the determinant of each square matrix of the input's last two axes.
 *
 * The input is walked flat in the model's order, count matrices of n x n float32 one after the
 * other, rows contiguous; the output holds one value a matrix. Each matrix is copied to a work
 * area (on the stack up to AI_DET_MAX_N rows, else the layer's scratch tensor of n x n floats) and
 * reduced by LU decomposition with partial pivoting (the largest magnitude of the column below the
 * diagonal as the pivot, each row swap negating the product). A description that does not fit is
 * refused (status BAD_PARAMS) before any value is written. */
#include <string.h>

#include "ai_internal.h"

void forward_det(ai_layer* layer) {
    const ai_layer_det* l = (const ai_layer_det*)layer;
    ai_float local[AI_DET_MAX_N * AI_DET_MAX_N];
    ai_float* a = local;
    const ai_float* in;
    ai_float* out;
    ai_size n, count, m, i, j, k;
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data || l->n < 1 ||
        rt_elem_size(layer->in[0]) != sizeof(ai_float) || rt_elem_size(layer->out[0]) != sizeof(ai_float)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    n = l->n;
    if (n > AI_DET_MAX_N) {
        /* n x n floats of scratch, the product checked against overflow first. */
        if (n > ((ai_size)-1) / n / sizeof(ai_float) || !layer->scratch || layer->n_scratch < 1 || !layer->scratch[0] ||
            !layer->scratch[0]->data || rt_elem_size(layer->scratch[0]) != sizeof(ai_float) ||
            layer->scratch[0]->byte_size < n * n * sizeof(ai_float)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        a = (ai_float*)layer->scratch[0]->data;
    }
    count = layer->out[0]->byte_size / sizeof(ai_float);
    if (count == 0 || layer->in[0]->byte_size < count * n * n * sizeof(ai_float)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = (const ai_float*)layer->in[0]->data;
    out = (ai_float*)layer->out[0]->data;
    for (m = 0; m < count; ++m) {
        ai_float det = 1.0f;
        memcpy(a, in + m * n * n, n * n * sizeof(ai_float));
        for (k = 0; k < n; ++k) {
            ai_size p = k;
            ai_float big = a[k * n + k] < 0.0f ? -a[k * n + k] : a[k * n + k];
            for (i = k + 1; i < n; ++i) {
                const ai_float v = a[i * n + k] < 0.0f ? -a[i * n + k] : a[i * n + k];
                if (v > big) {
                    big = v;
                    p = i;
                }
            }
            if (big == 0.0f) {
                det = 0.0f;
                break;
            }
            if (p != k) {
                for (j = k; j < n; ++j) {
                    const ai_float t = a[k * n + j];
                    a[k * n + j] = a[p * n + j];
                    a[p * n + j] = t;
                }
                det = -det;
            }
            det *= a[k * n + k];
            for (i = k + 1; i < n; ++i) {
                const ai_float f = a[i * n + k] / a[k * n + k];
                for (j = k + 1; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
            }
        }
        out[m] = det;
    }
}
