/* The states a stateful layer unrolled into other layers keeps from one run to the next (a
 * Keras stateful ConvLSTM): a read layer before the first step copies them into its outputs, a
 * write layer after the last step copies the final states back; both name the same state tensors
 * as their scratch. Every size is checked before anything is copied. */
#include "ai_internal.h"

/* Tensors a and b of the same float elements, both with data. */
static int rt_kept_same(const ai_tensor* a, const ai_tensor* b) {
    return a && b && a->data && b->data && (a->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT &&
           (b->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT && rt_flat_count(a) == rt_flat_count(b) &&
           rt_flat_count(a) > 0;
}

/* Whether every kept state has data of float elements. */
static int rt_kept_ok(const ai_layer* layer) {
    ai_u16 k;
    if (!layer->scratch || layer->n_scratch == 0) return 0;
    for (k = 0; k < layer->n_scratch; ++k) {
        const ai_tensor* s = layer->scratch[k];
        if (!s || !s->data || (s->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT) return 0;
    }
    return 1;
}

void forward_kept_state_read(ai_layer* layer) {
    ai_u16 k;
    ai_size i;
    int given, kept = 1;
    if (!layer) return;
    given = layer->n_in == layer->n_out + 1;
    if (!rt_kept_ok(layer) || layer->n_out != layer->n_scratch || (layer->n_in != 1 && !given) || !layer->out) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = 0; k < layer->n_out; ++k)
        if (!rt_kept_same(layer->scratch[k], layer->out[k]) || (given && !rt_kept_same(layer->in[k + 1], layer->out[k]))) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    /* Given initial states count while the kept ones are all zero, as tf.keras decides at each
     * call (the states of all the layer's tensors counted together). */
    if (given) {
        kept = 0;
        for (k = 0; k < layer->n_scratch && !kept; ++k) {
            const ai_float* s = (const ai_float*)layer->scratch[k]->data;
            for (i = 0; i < rt_flat_count(layer->scratch[k]) && !kept; ++i)
                if (s[i] != 0.0f) kept = 1;
        }
    }
    for (k = 0; k < layer->n_out; ++k) {
        const ai_tensor* from = kept ? layer->scratch[k] : layer->in[k + 1];
        if (layer->out[k]->data != from->data)
            memcpy(layer->out[k]->data, from->data, rt_flat_count(from) * sizeof(ai_float));
    }
}

void forward_kept_state_write(ai_layer* layer) {
    ai_u16 k;
    if (!layer) return;
    if (!rt_kept_ok(layer) || layer->n_in != layer->n_scratch || layer->n_out != 1 || !layer->in || !layer->out ||
        !rt_kept_same(layer->in[0], layer->out[0])) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = 0; k < layer->n_in; ++k)
        if (!rt_kept_same(layer->in[k], layer->scratch[k])) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    for (k = 0; k < layer->n_in; ++k)
        if (layer->scratch[k]->data != layer->in[k]->data)
            memcpy(layer->scratch[k]->data, layer->in[k]->data, rt_flat_count(layer->in[k]) * sizeof(ai_float));
    if (layer->out[0]->data != layer->in[0]->data)
        memcpy(layer->out[0]->data, layer->in[0]->data, rt_flat_count(layer->in[0]) * sizeof(ai_float));
}

/* The first run starts from zero states; a layer without its state tensors is refused. */
void init_kept_state(ai_layer* layer) {
    ai_u16 k;
    if (!layer) return;
    if (!rt_kept_ok(layer)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = 0; k < layer->n_scratch; ++k)
        memset(layer->scratch[k]->data, 0, rt_flat_count(layer->scratch[k]) * sizeof(ai_float));
}

void destroy_kept_state(ai_layer* layer) {
    ai_u16 k;
    if (!layer || !rt_kept_ok(layer)) return;
    for (k = 0; k < layer->n_scratch; ++k)
        memset(layer->scratch[k]->data, 0, rt_flat_count(layer->scratch[k]) * sizeof(ai_float));
}
