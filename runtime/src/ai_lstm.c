/* LSTM over a sequence, float32: for each time step t,
 *   i = rec(Wi x + Ri h + bi + pi * c)      f = rec(Wf x + Rf h + bf + pf * c)
 *   g = act(Wc x + Rc h + bc)               c = f * c + i * g   (clipped to +-cell_clip when > 0)
 *   o = rec(Wo x + Ro h + bo + po * c)      h = o * out(c)
 * with rec the recurrent activation (sigmoid), act and out the layer's activations. */
#include "ai_internal.h"
#include "ai_kernels.h"
#include "ai_math.h"

/* Slots of the weights list. */
enum { LSTM_W_KERNEL = 0, LSTM_W_RECURRENT = 1, LSTM_W_ACT = 2, LSTM_W_REC_PARAMS = 3, LSTM_W_OUT_PARAMS = 4,
       LSTM_W_BIAS = 5, LSTM_W_INITIAL_H = 6, LSTM_W_INITIAL_C = 7, LSTM_W_PEEPHOLES = 8, LSTM_W_COUNT = 9 };

static const ai_tensor* lstm_weight(const ai_layer* layer, int slot) {
    if (slot >= (int)layer->n_weights) return NULL;
    return layer->weights[slot] && layer->weights[slot]->data ? layer->weights[slot] : NULL;
}

/* An activation parameter tensor seen as the parameter array of the nl_func_* functions. */
static const ai_array* lstm_params(const ai_tensor* t, ai_array* holder) {
    if (!t) return NULL;
    holder->format = t->format;
    holder->size = (ai_size)rt_count(t);
    holder->data = t->data;
    return holder;
}

static void lstm_apply(ai_handle func, ai_float* v, ai_size n, const ai_array* params) {
    if (func) ((ai_nl_array_func)func)(v, v, n, params, NULL, NULL);
}

void forward_lstm(ai_layer* layer) {
    const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
    const ai_tensor *in, *kernel_t, *recurrent_t, *bias_t, *peep_t, *h0_t, *c0_t;
    const ai_float *x, *kernel, *recurrent, *bias, *peep;
    ai_float *y, *gates, *h, *c, *tmp, *scratch;
    ai_array act_holder, rec_holder, out_holder;
    const ai_array *act_params, *rec_params, *out_params;
    ai_size units, features, steps, s, u, k, n_seq_out;
    int sequence_out;
    if (!layer || layer->n_in < 1 || layer->n_out < 1 || !layer->in[0] || !layer->in[0]->data || !layer->out[0] ||
        !layer->out[0]->data || layer->n_weights < LSTM_W_COUNT || !lstm_weight(layer, LSTM_W_KERNEL) ||
        !lstm_weight(layer, LSTM_W_RECURRENT) || layer->n_scratch < 1 || !layer->scratch[0] ||
        !layer->scratch[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    units = l->n_units;
    features = in->ch;
    kernel_t = lstm_weight(layer, LSTM_W_KERNEL);
    recurrent_t = lstm_weight(layer, LSTM_W_RECURRENT);
    if (units == 0 || features == 0 || rt_count(kernel_t) != 4 * units * features ||
        rt_count(recurrent_t) != 4 * units * units || rt_count(layer->scratch[0]) < 7 * units) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    steps = rt_count(in) / features;
    n_seq_out = rt_count(layer->out[0]);
    sequence_out = n_seq_out == steps * units;
    if (!sequence_out && n_seq_out != units) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_float*)in->data;
    y = (ai_float*)layer->out[0]->data;
    kernel = (const ai_float*)kernel_t->data;
    recurrent = (const ai_float*)recurrent_t->data;
    bias_t = lstm_weight(layer, LSTM_W_BIAS);
    peep_t = lstm_weight(layer, LSTM_W_PEEPHOLES);
    h0_t = lstm_weight(layer, LSTM_W_INITIAL_H);
    c0_t = lstm_weight(layer, LSTM_W_INITIAL_C);
    bias = bias_t && rt_count(bias_t) >= 4 * units ? (const ai_float*)bias_t->data : NULL;
    peep = peep_t && rt_count(peep_t) >= 3 * units ? (const ai_float*)peep_t->data : NULL;
    act_params = lstm_params(lstm_weight(layer, LSTM_W_ACT), &act_holder);
    rec_params = lstm_params(lstm_weight(layer, LSTM_W_REC_PARAMS), &rec_holder);
    out_params = lstm_params(lstm_weight(layer, LSTM_W_OUT_PARAMS), &out_holder);

    scratch = (ai_float*)layer->scratch[0]->data;
    gates = scratch;            /* 4 units */
    h = scratch + 4 * units;    /* units */
    c = scratch + 5 * units;    /* units */
    tmp = scratch + 6 * units;  /* units */
    for (u = 0; u < units; ++u) {
        h[u] = h0_t && rt_count(h0_t) >= units ? ((const ai_float*)h0_t->data)[u] : 0.0f;
        c[u] = c0_t && rt_count(c0_t) >= units ? ((const ai_float*)c0_t->data)[u] : 0.0f;
    }

    for (s = 0; s < steps; ++s) {
        const ai_size t = l->go_backwards ? steps - 1 - s : s;
        const ai_float* xt = x + t * features;
        for (k = 0; k < 4 * units; ++k) {
            const ai_float* wk = kernel + k * features;
            const ai_float* rk = recurrent + k * units;
            ai_float acc = bias ? bias[k] : 0.0f;
            ai_size j;
            for (j = 0; j < features; ++j) acc += wk[j] * xt[j];
            for (j = 0; j < units; ++j) acc += rk[j] * h[j];
            gates[k] = acc;
        }
        if (peep)
            for (u = 0; u < units; ++u) {
                gates[u] += peep[u] * c[u];
                gates[units + u] += peep[units + u] * c[u];
            }
        lstm_apply(l->recurrent_nl, gates, 2 * units, rec_params);
        lstm_apply(l->activation_nl, gates + 2 * units, units, act_params);
        for (u = 0; u < units; ++u) {
            ai_float cu = gates[units + u] * c[u] + gates[u] * gates[2 * units + u];
            if (l->cell_clip > 0.0f) cu = cu > l->cell_clip ? l->cell_clip : (cu < -l->cell_clip ? -l->cell_clip : cu);
            c[u] = cu;
        }
        if (peep)
            for (u = 0; u < units; ++u) gates[3 * units + u] += peep[2 * units + u] * c[u];
        lstm_apply(l->recurrent_nl, gates + 3 * units, units, rec_params);
        for (u = 0; u < units; ++u) tmp[u] = c[u];
        lstm_apply(l->out_nl, tmp, units, out_params);
        for (u = 0; u < units; ++u) h[u] = gates[3 * units + u] * tmp[u];
        if (sequence_out) {
            ai_float* yt = y + (l->reverse_seq ? t : s) * units;
            for (u = 0; u < units; ++u) yt[u] = h[u];
        }
    }
    if (!sequence_out)
        for (u = 0; u < units; ++u) y[u] = h[u];
    if (l->return_state && layer->n_out >= 2 && layer->out[layer->n_out - 1] &&
        layer->out[layer->n_out - 1]->data && rt_count(layer->out[layer->n_out - 1]) == units) {
        ai_float* yc = (ai_float*)layer->out[layer->n_out - 1]->data;
        for (u = 0; u < units; ++u) yc[u] = c[u];
    }
}
