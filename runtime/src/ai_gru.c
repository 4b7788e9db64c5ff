/* GRU (gates z, r, h) and simple RNN over a batch of sequences, float32, the operands in the ONNX
 * operator's layout (a model may compute them or give them as network inputs; an imported Keras
 * or TFLite layer holds them as weights in the same layout):
 *   operand k (0 X, steps x batch x features; 1 W, directions x G units x features; 2 R,
 *   directions x G units x units; 3 B, directions x 2G units, input then recurrent bias;
 *   4 sequence_lens, int32, batch; 5 initial_h, directions x batch x units) is in[j] when bit k
 *   of input_mask is its j-th set bit, else weights[j] when bit k of weight_mask is the j-th set
 *   bit there; G is 3 (GRU) or 1 (RNN). X, W and R are required.
 *   out[k] the output at the k-th set bit of output_mask: bit 0 Y (steps x directions x batch x
 *   units), bit 1 Y_h (directions x batch x units).
 * GRU, per direction and sample (f = recurrent_nl, g = activation_nl; NULL: identity; with
 * nl_per_direction, the second direction's from nl_reverse, each with its nl_params):
 *   z = f(Wz x + Rz h + Wbz + Rbz)      r = f(Wr x + Rr h + Wbr + Rbr)
 *   n = g(Wh x + r * (Rh h + Rbh) + Wbh)       (linear_before_reset)
 *   n = g(Wh x + Rh (r * h) + Rbh + Wbh)       (otherwise)
 *   h = (1 - z) * n + z * h
 * RNN: h = g(W x + R h + Wb + Rb). An RNN of int8 W and R (one scale each, zero point 0), one
 * direction, is the framework's hybrid one: each step quantises x and h per sample to int8
 * (asymmetric_inputs: with a zero point) and takes W x and R h as integer products times the two
 * scales; its scratch holds max(features, units) codes after the 2 units floats.
 * clip > 0 bounds every activation's input to +-clip. Steps past a sample's length are zero in
 * Y; its Y_h is the state after its last step (zero for no step). go_backwards runs the one
 * direction from the last step (the second of two directions always does); reverse_seq writes
 * that direction's Y in the order of the steps run (Keras), not at each step's own position.
 * batch_first (layout 1 / Keras): X is batch x steps x features, Y batch x steps x directions x
 * units, initial_h and Y_h batch x directions x units.
 * Operand 6 (an input only): a per-step mask, batch x steps float or s32 elements in either
 * layout (see rt_step_kept): a masked step leaves the state, and Y repeats the last output (zero
 * before any step ran, or always with zero_masked_output); Y_h is the last output.
 * Scratch: 7 units floats (GRU), 2 units (RNN). A stateful layer (init set) keeps its state,
 * directions x batch x units floats laid out as Y_h, in the tensor after the scratch: each sample
 * starts from it in place of initial_h, and leaves its last state there for the next run; given
 * initial_h as an input as well, it starts from initial_h while the whole kept state is zero. */
#include "ai_internal.h"
#include "ai_kernels.h"
#include "ai_math.h"

enum { SEQX_X = 0, SEQX_W = 1, SEQX_R = 2, SEQX_B = 3, SEQX_LENS = 4, SEQX_H0 = 5, SEQX_MASK = 6 };

static const ai_tensor* seqx_nth(ai_tensor* const* list, ai_u16 n, ai_u32 mask, int pos) {
    ai_u32 k = 0;
    int p;
    if (!(mask & (1u << pos))) return NULL;
    for (p = 0; p < pos; ++p)
        if (mask & (1u << p)) ++k;
    if (k >= n || !list || !list[k] || !list[k]->data) return NULL;
    return list[k];
}

static const ai_tensor* seqx_operand(const ai_layer* layer, const ai_layer_gru* l, int pos) {
    const ai_tensor* t = seqx_nth(layer->in, layer->n_in, l->input_mask, pos);
    return t ? t : seqx_nth(layer->weights, layer->n_weights, l->weight_mask, pos);
}

/* The state of a stateful layer, `need` floats; NULL when the layer keeps none or its state
 * tensor is missing or too small. */
static ai_float* seqx_state(const ai_layer* layer, ai_size need) {
    const ai_layer_gru* l = (const ai_layer_gru*)layer;
    const ai_tensor* t;
    if (!l->init || layer->n_scratch < 2) return NULL;
    t = layer->scratch[1];
    if (!t || !t->data || rt_count(t) < need) return NULL;
    return (ai_float*)t->data;
}

static void seqx_apply(ai_handle func, const ai_array* params, ai_float* v, ai_size n, ai_float clip) {
    ai_size k;
    if (clip > 0.0f)
        for (k = 0; k < n; ++k) v[k] = v[k] > clip ? clip : (v[k] < -clip ? -clip : v[k]);
    if (func) ((ai_nl_array_func)func)(v, v, n, params, NULL, NULL);
}

/* The framework's per-sample quantisation of a float vector to int8 codes: symmetric (scale
 * max|v| / 127, codes within +-127, zero point 0) or asymmetric (the range widened to hold 0 over
 * -128..127, its zero point nudged onto that range); an all-zero vector gives zero codes of scale
 * 1. Rounding half away from zero. */
static void seqx_quantize(const ai_float* v, ai_size n, int asymmetric, ai_i8* q, ai_float* scale, ai_i32* zero) {
    ai_float lo = 0.0f, hi = 0.0f, inv;
    ai_size k;
    if (n) lo = hi = v[0];
    for (k = 1; k < n; ++k) {
        if (v[k] < lo) lo = v[k];
        if (v[k] > hi) hi = v[k];
    }
    *zero = 0;
    if (!asymmetric) {
        const ai_float a = lo < 0.0f ? -lo : lo, b = hi < 0.0f ? -hi : hi;
        const ai_float range = a > b ? a : b;
        if (range == 0.0f) {
            memset(q, 0, n);
            *scale = 1.0f;
            return;
        }
        *scale = range / 127.0f;
        inv = 127.0f / range;
        for (k = 0; k < n; ++k) {
            const ai_i32 c = (ai_i32)ai_roundf(v[k] * inv);
            q[k] = (ai_i8)(c > 127 ? 127 : (c < -127 ? -127 : c));
        }
        return;
    } else {
        const double rmin = lo < 0.0f ? (double)lo : 0.0, rmax = hi > 0.0f ? (double)hi : 0.0;
        double s, zmin, zmax, zd;
        if (rmin == rmax) {
            memset(q, 0, n);
            *scale = 1.0f;
            return;
        }
        s = (rmax - rmin) / 255.0;
        zmin = -128.0 - rmin / s;
        zmax = 127.0 - rmax / s;
        zd = 128.0 + fabs(rmin / s) < 127.0 + fabs(rmax / s) ? zmin : zmax;
        *zero = zd <= -128.0 ? -128 : (zd >= 127.0 ? 127 : (ai_i32)ai_round(zd));
        *scale = (ai_float)s;
        inv = 1.0f / *scale;
        for (k = 0; k < n; ++k) {
            const ai_i32 c = (ai_i32)ai_roundf((ai_float)*zero + v[k] * inv);
            q[k] = (ai_i8)(c > 127 ? 127 : (c < -128 ? -128 : c));
        }
    }
}

/* acc[k] += (sum_j m[k][j] (q[j] - zero)) * scale over `rows` rows of `cols` int8 codes; nothing
 * for an all-zero v (the framework skips it; its codes would add nothing). */
static void seqx_hybrid_product(const ai_i8* m, ai_size rows, ai_size cols, const ai_float* v, ai_float m_scale,
                                int asymmetric, ai_i8* q, ai_float* acc) {
    ai_float scale;
    ai_i32 zero;
    ai_size k, j;
    for (j = 0; j < cols && v[j] == 0.0f; ++j) {
    }
    if (j == cols) return;
    seqx_quantize(v, cols, asymmetric, q, &scale, &zero);
    scale *= m_scale;
    for (k = 0; k < rows; ++k) {
        const ai_i8* mk = m + k * cols;
        ai_i32 dot = 0, sum = 0;
        for (j = 0; j < cols; ++j) {
            dot += (ai_i32)mk[j] * (ai_i32)q[j];
            sum += mk[j];
        }
        acc[k] += (ai_float)(dot - sum * zero) * scale;
    }
}

static void seqx_forward(ai_layer* layer, ai_size gates_n) {
    const ai_layer_gru* l = (const ai_layer_gru*)layer;
    const ai_tensor *x_t, *w_t, *r_t, *b_t, *lens_t, *h0_t, *mask_t;
    ai_tensor *y_t = NULL, *yh_t = NULL;
    ai_float *xg, *hg, *h, *state, *kept;
    ai_size units, dirs, batch, features, steps, d, n, s, u, k, j, o = 0;
    int hybrid;
    ai_i8* codes;
    const ai_u32 given = l ? (l->input_mask | l->weight_mask) : 0u;
    if (!layer || (given & 7u) != 7u || (given & ~0x7Fu) != 0u || (l->weight_mask & (1u << SEQX_MASK)) != 0u || (l->input_mask & l->weight_mask) != 0u ||
        l->output_mask == 0u || (l->output_mask & ~3u) != 0u || layer->n_scratch < 1 || !layer->scratch[0] ||
        !layer->scratch[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    units = l->n_units;
    dirs = l->n_directions;
    batch = l->n_batch;
    x_t = seqx_operand(layer, l, SEQX_X);
    w_t = seqx_operand(layer, l, SEQX_W);
    r_t = seqx_operand(layer, l, SEQX_R);
    b_t = seqx_operand(layer, l, SEQX_B);
    lens_t = seqx_operand(layer, l, SEQX_LENS);
    h0_t = seqx_operand(layer, l, SEQX_H0);
    mask_t = seqx_operand(layer, l, SEQX_MASK);
    if (l->output_mask & 1u) y_t = o < layer->n_out ? layer->out[o++] : NULL;
    if (l->output_mask & 2u) yh_t = o < layer->n_out ? layer->out[o++] : NULL;
    if (units == 0 || batch == 0 || (dirs != 1 && dirs != 2) || !x_t || !w_t || !r_t ||
        rt_count(w_t) % (dirs * gates_n * units) != 0 || rt_count(r_t) != dirs * gates_n * units * units ||
        rt_count(layer->scratch[0]) < (gates_n == 3 ? 7 : 2) * units) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    state = seqx_state(layer, dirs * batch * units);
    if (l->init && !state) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    features = rt_count(w_t) / (dirs * gates_n * units);
    steps = features ? rt_count(x_t) / (batch * features) : 0;
    hybrid = (w_t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S8;
    /* The hybrid RNN: int8 W and R, a float X and bias, one direction; its codes after the floats. */
    if (hybrid && (gates_n != 1 || (r_t->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S8 ||
                   (x_t->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
                   rt_count(layer->scratch[0]) < 2 * units + ((features > units ? features : units) + 3) / 4)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (features == 0 || steps * batch * features != rt_count(x_t) ||
        ((given & (1u << SEQX_B)) && (!b_t || rt_count(b_t) != dirs * 2 * gates_n * units)) ||
        ((given & (1u << SEQX_LENS)) && (!lens_t || rt_count(lens_t) != batch)) ||
        ((given & (1u << SEQX_H0)) && (!h0_t || rt_count(h0_t) != dirs * batch * units)) ||
        ((given & (1u << SEQX_MASK)) &&
         (!mask_t || rt_count(mask_t) != batch * steps ||
          ((mask_t->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT &&
           (mask_t->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32))) ||
        ((l->output_mask & 1u) && (!y_t || !y_t->data || rt_count(y_t) != steps * dirs * batch * units)) ||
        ((l->output_mask & 2u) && (!yh_t || !yh_t->data || rt_count(yh_t) != dirs * batch * units))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    xg = (ai_float*)layer->scratch[0]->data; /* G units: the input side of each gate */
    hg = xg + gates_n * units;                /* G units: the recurrent side (GRU only) */
    h = gates_n == 3 ? hg + 3 * units : xg + units;
    codes = (ai_i8*)(void*)(xg + 2 * units);
    if (y_t && lens_t) memset(y_t->data, 0, rt_count(y_t) * sizeof(ai_float));
    /* A stateful layer also given its initial state as an input (a Keras 2 one) starts from that
     * while its kept state (a stack's, all its cells') is all zero, and from the kept state once
     * any value is not. */
    kept = state;
    if (state && (l->input_mask & (1u << SEQX_H0))) {
        const int from_kept = rt_states_kept(layer, l->state_stack, state, dirs * batch * units);
        if (from_kept < 0) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        kept = from_kept ? state : NULL;
    }
    for (d = 0; d < dirs; ++d) {
        const ai_float* w = (const ai_float*)w_t->data + d * gates_n * units * features;
        const ai_float* r = (const ai_float*)r_t->data + d * gates_n * units * units;
        const ai_float* wb = b_t ? (const ai_float*)b_t->data + d * 2 * gates_n * units : NULL;
        const ai_float* rb = wb ? wb + gates_n * units : NULL;
        const int backwards = dirs == 2 ? d == 1 : l->go_backwards;
        /* This direction's candidate (act_nl) and gate (rec_nl) functions and their parameters. */
        const int own = l->nl_per_direction != 0;
        const ai_handle act_nl = own && d == 1 ? l->nl_reverse[0] : l->activation_nl;
        const ai_handle rec_nl = own && d == 1 ? l->nl_reverse[1] : l->recurrent_nl;
        ai_array held[2];
        const ai_array* prm[2];
        for (k = 0; k < 2; ++k) {
            const ai_u32 count = own ? l->nl_param_count[d][k] : 0u;
            held[k].format = LISIDUL_FORMAT_FLOAT;
            held[k].size = count > 3u ? 3u : count;
            held[k].data = (ai_handle)l->nl_params[d][k];
            prm[k] = count ? &held[k] : NULL;
        }
        for (n = 0; n < batch; ++n) {
            const ai_size state_at = (l->batch_first ? n * dirs + d : d * batch + n) * units;
            ai_size len = steps;
            int ran = 0; /* a step of this sample has run (masked ones carry its output over) */
            if (lens_t) {
                const ai_i32 sl = ((const ai_i32*)lens_t->data)[n];
                len = sl <= 0 ? 0 : ((ai_size)sl < steps ? (ai_size)sl : steps);
            }
            for (u = 0; u < units; ++u)
                h[u] = kept ? kept[state_at + u] : (h0_t ? ((const ai_float*)h0_t->data)[state_at + u] : 0.0f);
            for (s = 0; s < len; ++s) {
                const ai_size t = backwards ? len - 1 - s : s;
                const ai_size at = backwards && l->reverse_seq ? s : t;
                const ai_float* xt =
                    (const ai_float*)x_t->data + (l->batch_first ? n * steps + t : t * batch + n) * features;
                if (mask_t && !rt_step_kept(mask_t, n * steps + t)) {
                    /* A masked step: the state stays, Y repeats the last output (zero before the
                     * first step run, or always with zero_masked_output). */
                    if (y_t) {
                        /* Laid out as the steps that run (steps first unless batch_first). */
                        ai_float* yt = (ai_float*)y_t->data +
                                       (l->batch_first ? (n * steps + at) * dirs + d : (at * dirs + d) * batch + n) * units;
                        for (u = 0; u < units; ++u) yt[u] = ran && !l->zero_masked_output ? h[u] : 0.0f;
                    }
                    continue;
                }
                ran = 1;
                /* The input side of each gate, W x + Wb; the hybrid RNN's W x from the codes of
                 * x, quantised afresh each step (and so the state below). */
                if (hybrid) {
                    for (k = 0; k < units; ++k) xg[k] = wb ? wb[k] : 0.0f;
                    seqx_hybrid_product((const ai_i8*)w_t->data + d * units * features, units, features, xt,
                                        rt_scale(w_t, 0), l->asymmetric_inputs, codes, xg);
                } else {
                    for (k = 0; k < gates_n * units; ++k) {
                        const ai_float* wk = w + k * features;
                        ai_float acc = wb ? wb[k] : 0.0f;
                        for (j = 0; j < features; ++j) acc += wk[j] * xt[j];
                        xg[k] = acc;
                    }
                }
                if (gates_n == 1 && hybrid) {
                    if (rb)
                        for (k = 0; k < units; ++k) xg[k] += rb[k];
                    seqx_hybrid_product((const ai_i8*)r_t->data + d * units * units, units, units, h, rt_scale(r_t, 0),
                                        l->asymmetric_inputs, codes, xg);
                    seqx_apply(act_nl, prm[0], xg, units, l->clip);
                    for (u = 0; u < units; ++u) h[u] = xg[u];
                } else if (gates_n == 1) {
                    /* h = g(W x + R h + Wb + Rb) */
                    for (k = 0; k < units; ++k) {
                        const ai_float* rk = r + k * units;
                        ai_float acc = xg[k] + (rb ? rb[k] : 0.0f);
                        for (j = 0; j < units; ++j) acc += rk[j] * h[j];
                        xg[k] = acc;
                    }
                    seqx_apply(act_nl, prm[0], xg, units, l->clip);
                    for (u = 0; u < units; ++u) h[u] = xg[u];
                } else {
                    /* z and r: both sides summed. */
                    for (k = 0; k < 2 * units; ++k) {
                        const ai_float* rk = r + k * units;
                        ai_float acc = rb ? rb[k] : 0.0f;
                        for (j = 0; j < units; ++j) acc += rk[j] * h[j];
                        xg[k] += acc;
                    }
                    seqx_apply(rec_nl, prm[1], xg, 2 * units, l->clip);
                    /* hg[0..units): r * h when the reset comes first. */
                    if (!l->linear_before_reset)
                        for (u = 0; u < units; ++u) hg[u] = xg[units + u] * h[u];
                    for (k = 0; k < units; ++k) {
                        const ai_float* rk = r + (2 * units + k) * units;
                        const ai_float* hv = l->linear_before_reset ? h : hg;
                        ai_float acc = rb ? rb[2 * units + k] : 0.0f;
                        for (j = 0; j < units; ++j) acc += rk[j] * hv[j];
                        hg[units + k] = acc;
                    }
                    for (u = 0; u < units; ++u)
                        xg[2 * units + u] += l->linear_before_reset ? xg[units + u] * hg[units + u] : hg[units + u];
                    seqx_apply(act_nl, prm[0], xg + 2 * units, units, l->clip);
                    for (u = 0; u < units; ++u) h[u] = (1.0f - xg[u]) * xg[2 * units + u] + xg[u] * h[u];
                }
                if (y_t) {
                    ai_float* yt = (ai_float*)y_t->data +
                                   (l->batch_first ? (n * steps + at) * dirs + d : (at * dirs + d) * batch + n) * units;
                    for (u = 0; u < units; ++u) yt[u] = h[u];
                }
            }
            /* The last state: zero where no step ran, but the carried one (kept or given) for a
             * stateful layer that gives its sequence apart, as Keras. */
            if (yh_t)
                for (u = 0; u < units; ++u) ((ai_float*)yh_t->data)[state_at + u] = ran || (state && y_t) ? h[u] : 0.0f;
            if (state)
                for (u = 0; u < units; ++u) state[state_at + u] = h[u];
        }
    }
}

void forward_gru(ai_layer* layer) { seqx_forward(layer, 3); }

/* The state at the start of a stateful layer's first run: initial_h when the model gives it,
 * otherwise zero. A stateful layer without its state tensor is refused (status). */
void init_gru(ai_layer* layer) {
    const ai_layer_gru* l = (const ai_layer_gru*)layer;
    ai_float* state;
    const ai_tensor* h0;
    ai_size n, k;
    if (!layer) return;
    n = (ai_size)l->n_directions * l->n_batch * l->n_units;
    state = seqx_state(layer, n);
    if (!state || n == 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* An initial state given as an input holds no data yet: the state starts at zero. */
    h0 = (l->input_mask & (1u << SEQX_H0)) ? NULL : seqx_operand(layer, l, SEQX_H0);
    for (k = 0; k < n; ++k) state[k] = h0 && rt_count(h0) == n ? ((const ai_float*)h0->data)[k] : 0.0f;
}

/* Nothing is held outside the state buffer: its floats are cleared. */
void destroy_gru(ai_layer* layer) {
    const ai_layer_gru* l = (const ai_layer_gru*)layer;
    ai_float* state;
    ai_size n;
    if (!layer) return;
    n = (ai_size)l->n_directions * l->n_batch * l->n_units;
    state = seqx_state(layer, n);
    if (state) memset(state, 0, n * sizeof(ai_float));
}

void forward_rnn(ai_layer* layer) { seqx_forward(layer, 1); }
