/* LSTM over a batch of sequences, float32, its weights read from input tensors in the ONNX
 * operator's layout (a model may compute them, or give them as network inputs):
 *   in[k] holds the ONNX input at the k-th set bit of input_mask, bit 0 (X, steps x batch x
 *   features), 1 (W, directions x 4 units x features), 2 (R, directions x 4 units x units) always
 *   set; optional bits 3 (B, directions x 8 units: input then recurrent bias), 4 (sequence_lens,
 *   int32, batch: each sample's steps; the sequence output is zero past them, the last states
 *   are those of the last step given, zero for a sample of no step), 5 (initial_h,
 *   directions x batch x units), 6 (initial_c, same) and 7 (P, directions x 3 units: i, o, f);
 *   the gate blocks are i, o, f, c.
 *   out[k] the output at the k-th set bit of output_mask: bit 0 Y (steps x directions x batch x
 *   units), 1 Y_h (directions x batch x units), 2 Y_c (same).
 * For each direction d (0 forward, 1 reverse when n_directions is 2; go_backwards runs the one
 * direction from the last step) and each sample:
 *   i = rec(clip(Wi x + Ri h + bi + pi * c))   f = rec(clip(Wf x + Rf h + bf + pf * c))
 *   g = act(clip(Wc x + Rc h + bc))            c = f * c + i * g
 *   o = rec(clip(Wo x + Ro h + bo + po * c))   h = o * out(c)
 * clip bounds each gate's input to +-cell_clip when cell_clip > 0 (the operator's clip).
 * rec, act and out are direction d's recurrent_nl, activation_nl and out_nl (direction 1's from
 * nl_reverse), each with its parameters from nl_params where nl_param_count gives any.
 * batch_first (the operator's layout 1): X is batch x steps x features, Y batch x steps x
 * directions x units, the states and Y_h, Y_c batch x directions x units.
 * Scratch: 7 units floats. */
#include "ai_internal.h"
#include "ai_kernels.h"
#include "ai_math.h"

enum { LSTMX_X = 0, LSTMX_W = 1, LSTMX_R = 2, LSTMX_B = 3, LSTMX_LENS = 4, LSTMX_H0 = 5, LSTMX_C0 = 6, LSTMX_P = 7 };

/* The input at ONNX position pos, NULL when the mask leaves it out or its tensor has no data. */
static const ai_tensor* lstmx_input(const ai_layer* layer, ai_u32 mask, int pos) {
    ai_u32 k = 0;
    int p;
    if (!(mask & (1u << pos))) return NULL;
    for (p = 0; p < pos; ++p)
        if (mask & (1u << p)) ++k;
    if (k >= layer->n_in || !layer->in[k] || !layer->in[k]->data) return NULL;
    return layer->in[k];
}

static ai_tensor* lstmx_output(const ai_layer* layer, ai_u32 mask, int pos) {
    ai_u32 k = 0;
    int p;
    if (!(mask & (1u << pos))) return NULL;
    for (p = 0; p < pos; ++p)
        if (mask & (1u << p)) ++k;
    if (k >= layer->n_out || !layer->out[k] || !layer->out[k]->data) return NULL;
    return layer->out[k];
}

static void lstmx_apply(ai_handle func, ai_float* v, ai_size n, const ai_array* params) {
    if (func) ((ai_nl_array_func)func)(v, v, n, params, NULL, NULL);
}

static void lstmx_clip(ai_float* v, ai_size n, ai_float clip) {
    ai_size k;
    if (!(clip > 0.0f)) return;
    for (k = 0; k < n; ++k) v[k] = v[k] > clip ? clip : (v[k] < -clip ? -clip : v[k]);
}

void forward_lstm_onnx(ai_layer* layer) {
    const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
    const ai_tensor *x_t, *w_t, *r_t, *b_t, *lens_t, *h0_t, *c0_t, *p_t;
    ai_tensor *y_t, *yh_t, *yc_t;
    ai_float *gates, *h, *c, *tmp;
    ai_size units, dirs, batch, features, steps, d, n, s, u;
    const ai_u32 in_mask = l ? l->input_mask : 0u;
    const ai_u32 out_mask = l ? l->output_mask : 0u;
    if (!layer || (in_mask & 7u) != 7u || (in_mask & ~0xFFu) != 0u || out_mask == 0u || (out_mask & ~7u) != 0u ||
        layer->n_scratch < 1 || !layer->scratch[0] || !layer->scratch[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    units = l->n_units;
    dirs = l->n_directions;
    batch = l->n_batch;
    x_t = lstmx_input(layer, in_mask, LSTMX_X);
    w_t = lstmx_input(layer, in_mask, LSTMX_W);
    r_t = lstmx_input(layer, in_mask, LSTMX_R);
    b_t = lstmx_input(layer, in_mask, LSTMX_B);
    lens_t = lstmx_input(layer, in_mask, LSTMX_LENS);
    h0_t = lstmx_input(layer, in_mask, LSTMX_H0);
    c0_t = lstmx_input(layer, in_mask, LSTMX_C0);
    p_t = lstmx_input(layer, in_mask, LSTMX_P);
    y_t = lstmx_output(layer, out_mask, 0);
    yh_t = lstmx_output(layer, out_mask, 1);
    yc_t = lstmx_output(layer, out_mask, 2);
    if (units == 0 || batch == 0 || (dirs != 1 && dirs != 2) || !x_t || !w_t || !r_t ||
        rt_count(w_t) % (dirs * 4 * units) != 0 || rt_count(r_t) != dirs * 4 * units * units ||
        rt_count(layer->scratch[0]) < 7 * units) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    features = rt_count(w_t) / (dirs * 4 * units);
    steps = features ? rt_count(x_t) / (batch * features) : 0;
    /* Every tensor the mask names must be there, of the size the operator gives it. */
    if (features == 0 || steps * batch * features != rt_count(x_t) ||
        ((in_mask & (1u << LSTMX_B)) && (!b_t || rt_count(b_t) != dirs * 8 * units)) ||
        ((in_mask & (1u << LSTMX_LENS)) && (!lens_t || rt_count(lens_t) != batch)) ||
        ((in_mask & (1u << LSTMX_H0)) && (!h0_t || rt_count(h0_t) != dirs * batch * units)) ||
        ((in_mask & (1u << LSTMX_C0)) && (!c0_t || rt_count(c0_t) != dirs * batch * units)) ||
        ((in_mask & (1u << LSTMX_P)) && (!p_t || rt_count(p_t) != dirs * 3 * units)) ||
        ((out_mask & 1u) && (!y_t || rt_count(y_t) != steps * dirs * batch * units)) ||
        ((out_mask & 2u) && (!yh_t || rt_count(yh_t) != dirs * batch * units)) ||
        ((out_mask & 4u) && (!yc_t || rt_count(yc_t) != dirs * batch * units))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    gates = (ai_float*)layer->scratch[0]->data; /* 4 units: i, o, f, c as the weights hold them */
    h = gates + 4 * units;
    c = gates + 5 * units;
    tmp = gates + 6 * units;
    /* Steps past a sample's length are zero in the sequence output. */
    if (y_t && lens_t) memset(y_t->data, 0, rt_count(y_t) * sizeof(ai_float));
    for (d = 0; d < dirs; ++d) {
        const ai_float* w = (const ai_float*)w_t->data + d * 4 * units * features;
        const ai_float* r = (const ai_float*)r_t->data + d * 4 * units * units;
        const ai_float* wb = b_t ? (const ai_float*)b_t->data + d * 8 * units : NULL;
        const ai_float* peep = p_t ? (const ai_float*)p_t->data + d * 3 * units : NULL;
        const int backwards = dirs == 2 ? d == 1 : l->go_backwards;
        /* Activation, recurrent, out: this direction's functions and parameters. */
        const ai_handle act_nl = d == 1 ? l->nl_reverse[0] : l->activation_nl;
        const ai_handle rec_nl = d == 1 ? l->nl_reverse[1] : l->recurrent_nl;
        const ai_handle out_nl = d == 1 ? l->nl_reverse[2] : l->out_nl;
        ai_array held[3];
        const ai_array* prm[3];
        for (u = 0; u < 3; ++u) {
            const ai_u32 count = l->nl_param_count[d][u];
            held[u].format = LISIDUL_FORMAT_FLOAT;
            held[u].size = count > 3u ? 3u : count;
            held[u].data = (ai_handle)l->nl_params[d][u];
            prm[u] = count ? &held[u] : NULL;
        }
        for (n = 0; n < batch; ++n) {
            const ai_size state_at = (l->batch_first ? n * dirs + d : d * batch + n) * units;
            ai_size len = steps;
            if (lens_t) {
                const ai_i32 given = ((const ai_i32*)lens_t->data)[n];
                len = given <= 0 ? 0 : ((ai_size)given < steps ? (ai_size)given : steps);
            }
            for (u = 0; u < units; ++u) {
                h[u] = h0_t ? ((const ai_float*)h0_t->data)[state_at + u] : 0.0f;
                c[u] = c0_t ? ((const ai_float*)c0_t->data)[state_at + u] : 0.0f;
            }
            for (s = 0; s < len; ++s) {
                const ai_size t = backwards ? len - 1 - s : s;
                const ai_float* xt =
                    (const ai_float*)x_t->data + (l->batch_first ? n * steps + t : t * batch + n) * features;
                rt_lstm_gate_sums(gates, w, r, wb, wb ? wb + 4 * units : NULL, xt, h, features, units);
                /* i at 0, o at units, f at 2 units, c at 3 units; peepholes i, o, f. */
                if (peep)
                    for (u = 0; u < units; ++u) {
                        gates[u] += peep[u] * c[u];
                        gates[2 * units + u] += peep[2 * units + u] * c[u];
                    }
                lstmx_clip(gates, units, l->cell_clip);
                lstmx_clip(gates + 2 * units, 2 * units, l->cell_clip);
                lstmx_apply(rec_nl, gates, units, prm[1]);
                lstmx_apply(rec_nl, gates + 2 * units, units, prm[1]);
                lstmx_apply(act_nl, gates + 3 * units, units, prm[0]);
                for (u = 0; u < units; ++u) c[u] = gates[2 * units + u] * c[u] + gates[u] * gates[3 * units + u];
                if (peep)
                    for (u = 0; u < units; ++u) gates[units + u] += peep[units + u] * c[u];
                lstmx_clip(gates + units, units, l->cell_clip);
                lstmx_apply(rec_nl, gates + units, units, prm[1]);
                for (u = 0; u < units; ++u) tmp[u] = c[u];
                lstmx_apply(out_nl, tmp, units, prm[2]);
                for (u = 0; u < units; ++u) h[u] = gates[units + u] * tmp[u];
                if (y_t) {
                    ai_float* yt = (ai_float*)y_t->data +
                                   (l->batch_first ? (n * steps + t) * dirs + d : (t * dirs + d) * batch + n) * units;
                    for (u = 0; u < units; ++u) yt[u] = h[u];
                }
            }
            if (yh_t)
                for (u = 0; u < units; ++u) ((ai_float*)yh_t->data)[state_at + u] = len ? h[u] : 0.0f;
            if (yc_t)
                for (u = 0; u < units; ++u) ((ai_float*)yc_t->data)[state_at + u] = len ? c[u] : 0.0f;
        }
    }
}
