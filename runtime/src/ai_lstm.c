/* LSTM over a sequence, float32: for each time step t,
 *   i = rec(Wi x + Ri h + bi + pi * c)      f = rec(Wf x + Rf h + bf + pf * c)
 *   g = act(Wc x + Rc h + bc)               c = f * c + i * g   (clipped to +-cell_clip when > 0)
 *   o = rec(Wo x + Ro h + bo + po * c)      h = o * out(c)
 * with rec the recurrent activation (sigmoid), act and out the layer's activations. */
#include "ai_internal.h"
#include "ai_kernels.h"
#include "ai_math.h"
#include "ai_sigmoid16.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/* The float kernel's scratch a unit: the hidden and the cell state. The gates of a few units are
 * formed at a time on the stack, so they take no scratch. */
#define LSTM_F32_SCRATCH_PER_UNIT 2u
/* Units whose gates are formed together (on the stack, not in the scratch). */
#define LSTM_F32_BLOCK 4u

static void lstm_apply(ai_handle func, ai_float* v, ai_size n, const ai_array* params) {
    if (func) ((ai_nl_array_func)func)(v, v, n, params, NULL, NULL);
}

/* The sequences one run computes (n_batch, at least one). */
static ai_size lstm_samples(const ai_layer_lstm* l) { return l->n_batch > 1 ? (ai_size)l->n_batch : 1; }

/* Bytes of one sequence's state: 2 n_units floats (8 bytes a unit). */
static ai_size lstm_state_bytes(const ai_layer_lstm* l) { return 8u * (ai_size)l->n_units; }

/* The state buffer of a stateful layer (its record names an init function): the tensor after
 * the kernel's scratch, one block of lstm_state_bytes for each sequence of the batch, in the
 * batch's order (each sequence goes on from its own). The float kernel keeps h then c in a
 * block; the integer kernel the int16 cell state (2 bytes a unit) then the int8 hidden state.
 * NULL when the layer keeps no state or its state tensor is missing or too small. */
static ai_u8* lstm_state(const ai_layer* layer) {
    const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
    const ai_tensor* t;
    if (!l->init || layer->n_scratch < 2) return NULL;
    t = layer->scratch[1];
    if (!t || !t->data || t->byte_size < lstm_state_bytes(l) * lstm_samples(l)) return NULL;
    return (ai_u8*)t->data;
}

/* A stateful layer without its state can only be refused. */
static int lstm_state_missing(const ai_layer* layer) {
    return ((const ai_layer_lstm*)layer)->init != NULL && lstm_state(layer) == NULL;
}

/* The integer kernel's layers have int8 outputs (the generated code calls the kernels through
 * its own forward functions, so the record's forward does not tell). */
static int lstm_is_integer(const ai_layer* layer) {
    return layer->n_out >= 1 && layer->out[0] && (layer->out[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S8;
}

void forward_lstm(ai_layer* layer) {
    const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
    const ai_tensor *in, *kernel_t, *recurrent_t, *bias_t, *peep_t, *h0_t, *c0_t, *yh_t = NULL, *yc_t = NULL;
    const ai_tensor* mask_t = NULL;
    const ai_float *kernel, *recurrent, *bias, *peep;
    ai_float *h, *c, *scratch, *state;
    ai_array act_holder, rec_holder, out_holder;
    const ai_array *act_params, *rec_params, *out_params;
    ai_size units, features, steps, s, u, n_seq_out, samples, b, x_step, y_step;
    int sequence_out, kept_first;
    if (!layer || layer->n_in < 1 || layer->n_out < 1 || !layer->in[0] || !layer->in[0]->data || !layer->out[0] ||
        !layer->out[0]->data || layer->n_weights < LSTM_W_COUNT || !lstm_weight(layer, LSTM_W_KERNEL) ||
        !lstm_weight(layer, LSTM_W_RECURRENT) || layer->n_scratch < 1 || !layer->scratch[0] ||
        !layer->scratch[0]->data || lstm_state_missing(layer)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    units = l->n_units;
    features = in->ch;
    /* Several sequences (n_batch) lie one after another in the input and in every output. */
    samples = lstm_samples(l);
    kernel_t = lstm_weight(layer, LSTM_W_KERNEL);
    recurrent_t = lstm_weight(layer, LSTM_W_RECURRENT);
    if (units == 0 || features == 0 || rt_count(kernel_t) != 4 * units * features ||
        rt_count(recurrent_t) != 4 * units * units || rt_count(layer->scratch[0]) < LSTM_F32_SCRATCH_PER_UNIT * units ||
        rt_count(in) % (features * samples) != 0 || rt_count(layer->out[0]) % samples != 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    steps = rt_count(in) / (features * samples);
    n_seq_out = rt_count(layer->out[0]) / samples;
    sequence_out = n_seq_out == steps * units;
    if (!sequence_out && n_seq_out != units) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* A per-step mask (batch first, one element a step of each sequence), the last input. */
    if (l->step_mask) {
        mask_t = layer->n_in >= 2 ? layer->in[layer->n_in - 1] : NULL;
        if (!mask_t || !mask_t->data || rt_count(mask_t) != samples * steps ||
            ((mask_t->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT &&
             (mask_t->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    kernel = (const ai_float*)kernel_t->data;
    recurrent = (const ai_float*)recurrent_t->data;
    bias_t = lstm_weight(layer, LSTM_W_BIAS);
    peep_t = lstm_weight(layer, LSTM_W_PEEPHOLES);
    h0_t = lstm_weight(layer, LSTM_W_INITIAL_H);
    c0_t = lstm_weight(layer, LSTM_W_INITIAL_C);
    if (l->initial_state_inputs) {
        /* Both states, one row of units a sequence, as inputs. */
        h0_t = layer->n_in >= (l->step_mask ? 4 : 3) ? layer->in[1] : NULL;
        c0_t = h0_t ? layer->in[2] : NULL;
        if (!h0_t || !c0_t || !h0_t->data || !c0_t->data || rt_count(h0_t) != units * samples ||
            rt_count(c0_t) != units * samples) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    bias = bias_t && rt_count(bias_t) >= 4 * units ? (const ai_float*)bias_t->data : NULL;
    peep = peep_t && rt_count(peep_t) >= 3 * units ? (const ai_float*)peep_t->data : NULL;
    act_params = lstm_params(lstm_weight(layer, LSTM_W_ACT), &act_holder);
    rec_params = lstm_params(lstm_weight(layer, LSTM_W_REC_PARAMS), &rec_holder);
    out_params = lstm_params(lstm_weight(layer, LSTM_W_OUT_PARAMS), &out_holder);
    /* Outputs in order: the sequence or the last hidden state, the last hidden state after a
     * sequence, the last cell state (return_state) last; the cell state alone is output 0. */
    if (sequence_out && layer->n_out >= (l->return_state ? 3 : 2) && layer->out[1] && layer->out[1]->data &&
        rt_count(layer->out[1]) == units * samples)
        yh_t = layer->out[1];
    if (l->return_state && layer->n_out >= 2 && layer->out[layer->n_out - 1] &&
        layer->out[layer->n_out - 1]->data && rt_count(layer->out[layer->n_out - 1]) == units * samples)
        yc_t = layer->out[layer->n_out - 1];

    scratch = (ai_float*)layer->scratch[0]->data;
    h = scratch;          /* units: the hidden state of the step before */
    c = scratch + units;  /* units */
    state = (ai_float*)(void*)lstm_state(layer);
    /* A stateful layer also given initial states (a Keras 2 one) starts from those while its
     * kept state over the whole batch (a stack's, all its cells') is all zero, and from the kept
     * state once any value is not. */
    kept_first = state != NULL;
    if (state && l->initial_state_inputs) {
        kept_first = rt_states_kept(layer, l->state_stack, state, samples * 2 * units);
        if (kept_first < 0) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    /* Time-major: step t of sequence b at (t * samples + b); the last states are per sample. */
    x_step = l->time_major ? samples * features : features;
    y_step = l->time_major ? samples * units : units;
    for (b = 0; b < samples; ++b) {
        const ai_float* x = (const ai_float*)in->data + (l->time_major ? b * features : b * steps * features);
        ai_float* y = (ai_float*)layer->out[0]->data + (l->time_major && sequence_out ? b * units : b * n_seq_out);
        ai_float* own = state ? state + b * 2 * units : NULL;
        int ran = 0; /* a step of this sequence has run (masked ones carry its output over) */
        /* A stateful layer's sequence goes on from where its last run (or init_lstm) left its own
         * state; initial states of one sample a sequence start each. */
        if (own && kept_first) {
            memcpy(h, own, units * sizeof(ai_float));
            memcpy(c, own + units, units * sizeof(ai_float));
        } else {
            const ai_size h_at = h0_t && rt_count(h0_t) >= units * samples ? b * units : 0;
            const ai_size c_at = c0_t && rt_count(c0_t) >= units * samples ? b * units : 0;
            for (u = 0; u < units; ++u) {
                h[u] = h0_t && rt_count(h0_t) >= units ? ((const ai_float*)h0_t->data)[h_at + u] : 0.0f;
                c[u] = c0_t && rt_count(c0_t) >= units ? ((const ai_float*)c0_t->data)[c_at + u] : 0.0f;
            }
        }
        for (s = 0; s < steps; ++s) {
            const ai_size t = l->go_backwards ? steps - 1 - s : s;
            const ai_float* xt = x + t * x_step;
            /* A unit's new hidden value goes straight to the output (this step's row, or the
             * last hidden state's place), as every unit still reads the step before's h. */
            ai_float* hn = sequence_out ? y + (l->reverse_seq ? t : s) * y_step : y;
            if (mask_t && !rt_step_kept(mask_t, b * steps + t)) {
                /* A masked step: the states stay, the row repeats the last output (zero before
                 * the first step run, or always with zero_masked_output). */
                if (sequence_out)
                    for (u = 0; u < units; ++u) hn[u] = ran && !l->zero_masked_output ? h[u] : 0.0f;
                continue;
            }
            ran = 1;
            for (u = 0; u < units; u += LSTM_F32_BLOCK) {
                /* Up to four units at once, gate by gate (i, f, o, then c): i, f and o take one call
                 * of the recurrent activation when there are no peepholes. */
                const ai_size n = units - u < LSTM_F32_BLOCK ? units - u : LSTM_F32_BLOCK;
                ai_float g[4 * LSTM_F32_BLOCK];
                ai_float *gi = g, *gf = g + n, *go = g + 2 * n, *gc = g + 3 * n;
                ai_size m;
                if (n == LSTM_F32_BLOCK) {
                    rt_lstm_gate_rows4(gi, kernel, recurrent, bias, NULL, xt, h, features, units, u);
                    rt_lstm_gate_rows4(gf, kernel, recurrent, bias, NULL, xt, h, features, units, units + u);
                    rt_lstm_gate_rows4(gc, kernel, recurrent, bias, NULL, xt, h, features, units, 2 * units + u);
                    rt_lstm_gate_rows4(go, kernel, recurrent, bias, NULL, xt, h, features, units, 3 * units + u);
                } else {
                    for (m = 0; m < n; ++m) {
                        gi[m] = rt_lstm_gate_row(kernel, recurrent, bias, NULL, xt, h, features, units, u + m);
                        gf[m] = rt_lstm_gate_row(kernel, recurrent, bias, NULL, xt, h, features, units, units + u + m);
                        gc[m] = rt_lstm_gate_row(kernel, recurrent, bias, NULL, xt, h, features, units,
                                                 2 * units + u + m);
                        go[m] = rt_lstm_gate_row(kernel, recurrent, bias, NULL, xt, h, features, units,
                                                 3 * units + u + m);
                    }
                }
                if (peep) {
                    for (m = 0; m < n; ++m) {
                        gi[m] += peep[u + m] * c[u + m];
                        gf[m] += peep[units + u + m] * c[u + m];
                    }
                    lstm_apply(l->recurrent_nl, g, 2 * n, rec_params);
                } else {
                    lstm_apply(l->recurrent_nl, g, 3 * n, rec_params);
                }
                lstm_apply(l->activation_nl, gc, n, act_params);
                for (m = 0; m < n; ++m) {
                    ai_float cu = gf[m] * c[u + m] + gi[m] * gc[m];
                    if (l->cell_clip > 0.0f)
                        cu = cu > l->cell_clip ? l->cell_clip : (cu < -l->cell_clip ? -l->cell_clip : cu);
                    c[u + m] = cu;
                    gc[m] = cu; /* the cell gate is spent: out(c) takes its place */
                }
                if (peep) {
                    for (m = 0; m < n; ++m) go[m] += peep[2 * units + u + m] * gc[m];
                    lstm_apply(l->recurrent_nl, go, n, rec_params);
                }
                lstm_apply(l->out_nl, gc, n, out_params);
                for (m = 0; m < n; ++m) hn[u + m] = go[m] * gc[m];
            }
            memcpy(h, hn, units * sizeof(ai_float));
        }
        if (!sequence_out)
            for (u = 0; u < units; ++u)
                y[u] = l->return_state && layer->n_out == 1 ? c[u] : (mask_t && !ran ? 0.0f : h[u]);
        if (yh_t)
            for (u = 0; u < units; ++u) ((ai_float*)yh_t->data)[b * units + u] = h[u];
        if (own) {
            memcpy(own, h, units * sizeof(ai_float));
            memcpy(own + units, c, units * sizeof(ai_float));
        }
        if (yc_t)
            for (u = 0; u < units; ++u) ((ai_float*)yc_t->data)[b * units + u] = c[u];
    }
}

/* ---------------------------------------------------------------- int8 LSTM
 * Integer LSTM of 8-bit activations and weights with a 16-bit cell: each gate's input and
 * recurrent products are requantised to int16 at the pre-activation scale 2^-12 and added with
 * saturation; the gates go through a 16-bit logistic (i, f, o) or tanh (c) into Q0.15; the cell
 * state is int16 at a power-of-two scale; h = o * tanh(c) lands at the hidden state's int8 scale
 * and zero point (the output's). */

/* Logistic of a Q3.12 value, in Q0.15. */
static ai_i16 lstm_logistic_q12(ai_i16 x) {
    /* x * 3 is the input at the table's step (3/4 of Q3.12). */
    return rt_logistic16_at((ai_i32)x * 3);
}

/* tanh of a value at scale 2^scale_log2 (at most 2^-9), in Q0.15: the input brought to the
 * logistic table's step (tanh(x) = 2 sigmoid(2x) - 1), the table interpolated. */
static ai_i16 lstm_tanh_q(ai_i16 x, ai_i32 scale_log2) {
    ai_i32 shift = 12 + scale_log2, mult, round = 0;
    ai_i32 v;
    if (shift < 0) {
        shift = -shift;
        mult = 3;
        round = 1 << (shift - 1);
    } else {
        mult = 3 << shift;
        shift = 0;
    }
    v = ((ai_i32)x * mult + round);
    v = v >= 0 ? v >> shift : -((-v + (1 << shift) - 1) >> shift); /* floor division by 2^shift */
    return rt_tanh16_at(v);
}

static ai_i16 lstm_sat16(ai_i32 v) { return (ai_i16)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

/* What one gate needs: its weights (units x features, units x units), its int32 bias and the two
 * requantisation multipliers to the pre-activation scale 2^-12. */
typedef struct {
    const ai_i8* w_in;
    const ai_i8* w_rec;
    const ai_i32* bias;
    rt_rq in_q, rec_q;
} lstm_gate_q;

/* The (input scale x weight scale) product is formed in float, as the framework's preparation
 * does, then scaled by 2^12 (exact). The multipliers here are formed without double arithmetic
 * (a core without a double-precision unit would link its library routines), the same pairs. */
static rt_rq lstm_gate_multiplier(ai_float a_scale, ai_float w_scale) {
    const ai_float product = a_scale * w_scale;
    ai_i32 mult, shift;
    rt_quantize_multiplier_ratio(product, 4096.0f, 1.0f, &mult, &shift);
    return rt_rq_make(mult, shift);
}

#if defined(__SSE2__)
/* Eight int8 values sign-extended to eight int16 lanes; four of them in lanes 0..3 (the rest 0). */
static inline __m128i lstm_s8x8(const ai_i8* p) {
    const __m128i v = _mm_loadl_epi64((const __m128i*)(const void*)p);
    return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
}
static inline __m128i lstm_s8x4(const ai_i8* p) {
    ai_i32 t;
    __m128i v;
    memcpy(&t, p, sizeof t);
    v = _mm_cvtsi32_si128(t);
    return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
}
static inline ai_i32 lstm_hsum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}
#endif

/* a[k] += wk . (v - zero) over n columns, for the four gates' rows of one unit, v loaded and
 * offset once for the four. Integer sums do not depend on their order: every body gives the same
 * sums. */
static void lstm_s8_dot4(ai_i32* a, const ai_i8* w0, const ai_i8* w1, const ai_i8* w2, const ai_i8* w3, const ai_i8* v,
                         ai_i32 zero, ai_size n) {
    ai_i32 a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    ai_size j = 0;
#if defined(__SSE2__)
    {
        const __m128i z = _mm_set1_epi16((short)zero);
        __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
        for (; j + 8 <= n; j += 8) {
            const __m128i vv = _mm_sub_epi16(lstm_s8x8(v + j), z);
            s0 = _mm_add_epi32(s0, _mm_madd_epi16(lstm_s8x8(w0 + j), vv));
            s1 = _mm_add_epi32(s1, _mm_madd_epi16(lstm_s8x8(w1 + j), vv));
            s2 = _mm_add_epi32(s2, _mm_madd_epi16(lstm_s8x8(w2 + j), vv));
            s3 = _mm_add_epi32(s3, _mm_madd_epi16(lstm_s8x8(w3 + j), vv));
        }
        if (j + 4 <= n) {
            /* Lanes 4..7 of the weights are 0, so those of v add nothing. */
            const __m128i vv = _mm_sub_epi16(lstm_s8x4(v + j), z);
            s0 = _mm_add_epi32(s0, _mm_madd_epi16(lstm_s8x4(w0 + j), vv));
            s1 = _mm_add_epi32(s1, _mm_madd_epi16(lstm_s8x4(w1 + j), vv));
            s2 = _mm_add_epi32(s2, _mm_madd_epi16(lstm_s8x4(w2 + j), vv));
            s3 = _mm_add_epi32(s3, _mm_madd_epi16(lstm_s8x4(w3 + j), vv));
            j += 4;
        }
        a0 += lstm_hsum(s0);
        a1 += lstm_hsum(s1);
        a2 += lstm_hsum(s2);
        a3 += lstm_hsum(s3);
    }
#elif defined(RT_DSP)
    for (; j + 4 <= n; j += 4) {
        ai_i32 ve, vo, we, wo;
        rt_s8x4_pairs_plus(v + j, -zero, &ve, &vo);
        rt_s8x4_pairs(w0 + j, &we, &wo);
        a0 = __smlad(wo, vo, __smlad(we, ve, a0));
        rt_s8x4_pairs(w1 + j, &we, &wo);
        a1 = __smlad(wo, vo, __smlad(we, ve, a1));
        rt_s8x4_pairs(w2 + j, &we, &wo);
        a2 = __smlad(wo, vo, __smlad(we, ve, a2));
        rt_s8x4_pairs(w3 + j, &we, &wo);
        a3 = __smlad(wo, vo, __smlad(we, ve, a3));
    }
#endif
    for (; j < n; ++j) {
        const ai_i32 vj = (ai_i32)v[j] - zero;
        a0 += (ai_i32)w0[j] * vj;
        a1 += (ai_i32)w1[j] * vj;
        a2 += (ai_i32)w2[j] * vj;
        a3 += (ai_i32)w3[j] * vj;
    }
    a[0] = a0;
    a[1] = a1;
    a[2] = a2;
    a[3] = a3;
}

/* Unit u's pre-activations of the four gates (i, f, c, o), one step. */
static void lstm_gates_q_unit(ai_i16* pre, const lstm_gate_q* g, const ai_i8* x, ai_i32 x_zero, ai_size features,
                              const ai_i8* h, ai_i32 h_zero, ai_size units, ai_size u) {
    const ai_size wi = u * features, wr = u * units;
    ai_i32 acc[4], rec[4] = {0, 0, 0, 0};
    int k;
    for (k = 0; k < 4; ++k) acc[k] = g[k].bias ? g[k].bias[u] : 0;
    lstm_s8_dot4(acc, g[0].w_in + wi, g[1].w_in + wi, g[2].w_in + wi, g[3].w_in + wi, x, x_zero, features);
    lstm_s8_dot4(rec, g[0].w_rec + wr, g[1].w_rec + wr, g[2].w_rec + wr, g[3].w_rec + wr, h, h_zero, units);
    for (k = 0; k < 4; ++k) {
        const ai_i32 p = lstm_sat16(rt_rq_apply(acc[k], g[k].in_q));
        /* The recurrent product is saturated to int16 on its own too, as the framework's
         * recurrent fully connected step writes it, before the two are added. */
        pre[k] = lstm_sat16(p + lstm_sat16(rt_rq_apply(rec[k], g[k].rec_q)));
    }
}

/* The integer kernel's scratch a unit: the int16 cell state and the int8 hidden state. The gates
 * of one unit are computed at a time, so they take no scratch. */
#define LSTM_S8_SCRATCH_PER_UNIT 3u

static int lstm_q_tensor(const ai_tensor* t) { return t && t->data && t->intq.size >= 1 && t->intq.scale; }

/* The record's slots both integer kernels read: an input, an output, 15 weight slots, a scratch. */
static int lstm_q_record(const ai_layer* layer) {
    return layer->n_in >= 1 && layer->n_out >= 1 && layer->n_weights >= 15 && layer->n_scratch >= 1 &&
           layer->scratch[0] && layer->scratch[0]->data && layer->in[0] && layer->in[0]->data && layer->out[0] &&
           layer->out[0]->data && lstm_q_tensor(layer->in[0]) && lstm_q_tensor(layer->out[0]);
}

/* What the 8-bit and the 16x8 kernels share before their steps: the gates' matrices and bias
 * rows, the sequence geometry, and the cell's requantisations (forget x cell -> cell: 2^-15;
 * input x cell gate -> cell: 2^-30 / cell scale; output x tanh(cell) -> hidden: 2^-30 / hidden
 * scale) and clip. The gates' multipliers are each kernel's own. */
typedef struct {
    const ai_tensor *in, *out;
    lstm_gate_q gate[4];
    ai_size units, features, samples, steps, n_out;
    /* Batch first: sequence b's step t at (b steps + t); time major: at (t samples + b). */
    ai_size x_seq, x_step, y_seq, y_step;
    int sequence_out;
    ai_i32 cell_scale_log2;
    rt_rq fc_q, ig_q, o_q;
    ai_i32 clip_q;
} lstm_q_run;

static int lstm_q_prepare(const ai_layer* layer, ai_size scratch_per_unit, lstm_q_run* r) {
    const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
    const ai_tensor* bias;
    ai_float cell_scale;
    ai_i32 mult, shift;
    int k;
    r->in = layer->in[0];
    r->out = layer->out[0];
    r->units = l->n_units;
    r->features = r->in->ch;
    /* Several sequences (n_batch) lie one after another in the input and the output. */
    r->samples = lstm_samples(l);
    bias = lstm_weight(layer, 11);
    for (k = 0; k < 8; ++k) {
        const ai_tensor* w = lstm_weight(layer, k);
        const ai_size cols = k < 4 ? r->features : r->units;
        if (!lstm_q_tensor(w) || rt_count(w) != r->units * cols) return 0;
    }
    if (r->units == 0 || r->features == 0 || layer->scratch[0]->byte_size < scratch_per_unit * r->units ||
        (bias && rt_count(bias) < 4 * r->units) || l->cell_scale_log2 > -9 || l->cell_scale_log2 < -30 ||
        rt_count(r->in) % (r->features * r->samples) != 0 || rt_count(r->out) % r->samples != 0)
        return 0;
    for (k = 0; k < 4; ++k) {
        r->gate[k].w_in = (const ai_i8*)lstm_weight(layer, k)->data;
        r->gate[k].w_rec = (const ai_i8*)lstm_weight(layer, 4 + k)->data;
        r->gate[k].bias = bias ? (const ai_i32*)bias->data + (ai_size)k * r->units : NULL;
    }
    r->steps = rt_count(r->in) / (r->features * r->samples);
    r->n_out = rt_count(r->out) / r->samples;
    r->sequence_out = r->n_out == r->steps * r->units;
    if (!r->sequence_out && r->n_out != r->units) return 0;
    r->x_seq = l->time_major ? r->features : r->steps * r->features;
    r->x_step = l->time_major ? r->samples * r->features : r->features;
    r->y_seq = l->time_major && r->sequence_out ? r->units : r->n_out;
    r->y_step = l->time_major && r->sequence_out ? r->samples * r->units : r->units;
    r->cell_scale_log2 = l->cell_scale_log2;
    cell_scale = 1.0f;
    for (k = 0; k < -l->cell_scale_log2; ++k) cell_scale *= 0.5f;
    ai_quantize_multiplier(1.0 / 32768.0, &mult, &shift);
    r->fc_q = rt_rq_make(mult, shift);
    rt_quantize_multiplier_ratio(1.0f / 1073741824.0f, 1.0f, cell_scale, &mult, &shift);
    r->ig_q = rt_rq_make(mult, shift);
    rt_quantize_multiplier_ratio(1.0f / 1073741824.0f, 1.0f, r->out->intq.scale[0], &mult, &shift);
    r->o_q = rt_rq_make(mult, shift);
    r->clip_q = 0;
    if (l->cell_clip > 0.0f) {
        /* Exact in float as in double: the cell scale is a power of two. */
        ai_float q = l->cell_clip / cell_scale;
        q = q > 32767.0f ? 32767.0f : (q < -32768.0f ? -32768.0f : q);
        r->clip_q = (ai_i32)(ai_i16)q;
    }
    return 1;
}

/* One unit's cell step from its gates' pre-activations (i, f, c, o): the new cell value stored,
 * the hidden value returned before the output's zero point and saturation. */
static ai_i32 lstm_q_cell(const lstm_q_run* r, const ai_i16* pre, ai_i16* cell) {
    const ai_i16 ig_i = lstm_logistic_q12(pre[0]), fg = lstm_logistic_q12(pre[1]), cg = lstm_tanh_q(pre[2], -12);
    const ai_i32 fc = lstm_sat16(rt_rq_apply((ai_i32)fg * (ai_i32)*cell, r->fc_q));
    const ai_i32 ig = lstm_sat16(rt_rq_apply((ai_i32)ig_i * (ai_i32)cg, r->ig_q));
    ai_i32 c = lstm_sat16(fc + ig);
    ai_i16 og, tc;
    if (r->clip_q > 0) c = c > r->clip_q ? r->clip_q : (c < -r->clip_q ? -r->clip_q : c);
    *cell = (ai_i16)c;
    og = lstm_logistic_q12(pre[3]);
    tc = lstm_tanh_q(*cell, r->cell_scale_log2);
    return rt_rq_apply((ai_i32)tc * (ai_i32)og, r->o_q);
}

void forward_lstm_is8os8ws8(ai_layer* layer) {
    const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
    ai_i16* cell;
    ai_i8 *hidden, *y, *scratch;
    ai_u8* state;
    const ai_i8* x;
    ai_size s, u, b, units;
    ai_i32 in_zero, h_zero;
    lstm_q_run r;
    int k;
    /* Weights: 8 gate matrices (input i f c o, recurrent i f c o), three parameter slots, bias,
     * initial_h, initial_c, peepholes. */
    if (!layer || !lstm_q_record(layer) || lstm_state_missing(layer) ||
        !lstm_q_prepare(layer, LSTM_S8_SCRATCH_PER_UNIT, &r)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    units = r.units;
    in_zero = r.in->intq.zeropoint ? r.in->intq.zeropoint[0] : 0;
    h_zero = r.out->intq.zeropoint ? r.out->intq.zeropoint[0] : 0;
    for (k = 0; k < 4; ++k) {
        r.gate[k].in_q = lstm_gate_multiplier(r.in->intq.scale[0], lstm_weight(layer, k)->intq.scale[0]);
        r.gate[k].rec_q = lstm_gate_multiplier(r.out->intq.scale[0], lstm_weight(layer, 4 + k)->intq.scale[0]);
    }

    scratch = (ai_i8*)layer->scratch[0]->data;
    cell = (ai_i16*)(void*)scratch;
    hidden = scratch + 2 * units;
    state = lstm_state(layer);
    for (b = 0; b < r.samples; ++b) {
        ai_u8* own = state ? state + b * lstm_state_bytes(l) : NULL;
        if (own) {
            /* Where the last run (or init_lstm) left this sequence's. */
            memcpy(cell, own, 2 * units);
            memcpy(hidden, own + 2 * units, units);
        } else {
            /* The framework's variable tensors start at zero: the hidden state at its zero point. */
            for (u = 0; u < units; ++u) {
                cell[u] = 0;
                hidden[u] = (ai_i8)h_zero;
            }
        }
        x = (const ai_i8*)r.in->data + b * r.x_seq;
        y = (ai_i8*)r.out->data + b * r.y_seq;
        for (s = 0; s < r.steps; ++s) {
            const ai_size t = l->go_backwards ? r.steps - 1 - s : s;
            const ai_i8* xt = x + t * r.x_step;
            /* A unit's new hidden value goes straight to the output (this step's row, or the
             * last hidden state's place), as every unit still reads the step before's. */
            ai_i8* hn = r.sequence_out ? y + (l->reverse_seq ? t : s) * r.y_step : y;
            for (u = 0; u < units; ++u) {
                ai_i16 pre[4];
                ai_i32 h;
                lstm_gates_q_unit(pre, r.gate, xt, in_zero, r.features, hidden, h_zero, units, u);
                h = h_zero + lstm_q_cell(&r, pre, &cell[u]);
                hn[u] = (ai_i8)(h > 127 ? 127 : (h < -128 ? -128 : h));
            }
            memcpy(hidden, hn, units);
        }
        if (!r.sequence_out)
            for (u = 0; u < units; ++u) y[u] = hidden[u];
        if (own) {
            memcpy(own, cell, 2 * units);
            memcpy(own + 2 * units, hidden, units);
        }
    }
}

/* ---------------------------------------------------------------- 16x8 LSTM
 * The integer LSTM of 16-bit activations (input, hidden state and output, symmetric) with 8-bit
 * weights: as the 8-bit kernel, but each gate's input and recurrent products are summed in 64
 * bits with the bias and requantised with the framework's 64-bit rounding (its multiplier
 * reduced to 16 bits), and the hidden state is int16. */

/* The framework's requantisation of a 64-bit sum: the multiplier rounded to 16 bits, one
 * rounding shift. Saturated to int16 (the gates' pre-activations are int16). */
static ai_i16 lstm_rq64_sat16(ai_i64 x, ai_i32 m, ai_i32 shift) {
    const ai_i64 reduced = m < 0x7FFF0000 ? (ai_i64)((m + (1 << 15)) >> 16) : 0x7FFF;
    const ai_i32 total = 15 - shift; /* 8 to 46: the layer refuses other shifts */
    const ai_i64 r = (x * reduced + ((ai_i64)1 << (total - 1))) >> total;
    return (ai_i16)(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

/* w . v over n columns (int8 weights, int16 values). */
static ai_i64 lstm_s16_dot(const ai_i8* w, const ai_i16* v, ai_size n) {
    ai_i64 acc = 0;
    ai_size j = 0;
    /* Partial sums of up to 256 terms fit in 32 bits (127 x 32768 x 256 < 2^31). */
    while (j < n) {
        const ai_size end = n - j > 256u ? j + 256u : n;
        ai_i32 part = 0;
        for (; j < end; ++j) part += (ai_i32)w[j] * (ai_i32)v[j];
        acc += part;
    }
    return acc;
}

void forward_lstm_is16os16ws8(ai_layer* layer) {
    const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
    ai_i32 in_m[4], in_s[4], rec_m[4], rec_s[4];
    ai_i16 *cell, *hidden, *y;
    const ai_i16* x;
    ai_size s, u, b, units, features;
    lstm_q_run r;
    int k;
    /* Weights as the 8-bit kernel's: 8 gate matrices, three parameter slots, bias (int32 here:
     * the model's 64-bit values, each within 32 bits), initial_h, initial_c, peepholes. */
    if (!layer || !lstm_q_record(layer) || l->init || rt_zero(layer->in[0]) != 0 || rt_zero(layer->out[0]) != 0 ||
        !lstm_q_prepare(layer, 4u, &r)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    units = r.units;
    features = r.features;
    for (k = 0; k < 4; ++k) {
        const ai_float wi_scale = lstm_weight(layer, k)->intq.scale[0];
        const ai_float wr_scale = lstm_weight(layer, 4 + k)->intq.scale[0];
        /* (activation scale x weight scale) in float, over 2^-12, as the 8-bit kernel forms it. */
        rt_quantize_multiplier_ratio(r.in->intq.scale[0] * wi_scale, 4096.0f, 1.0f, &in_m[k], &in_s[k]);
        rt_quantize_multiplier_ratio(r.out->intq.scale[0] * wr_scale, 4096.0f, 1.0f, &rec_m[k], &rec_s[k]);
        /* The framework's 64-bit requantisation takes shifts -31 to 7 (a product scale below 2^7). */
        if (in_s[k] < -31 || in_s[k] > 7 || rec_s[k] < -31 || rec_s[k] > 7) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    cell = (ai_i16*)layer->scratch[0]->data;
    hidden = cell + units;
    for (b = 0; b < r.samples; ++b) {
        for (u = 0; u < units; ++u) cell[u] = hidden[u] = 0;
        x = (const ai_i16*)r.in->data + b * r.x_seq;
        y = (ai_i16*)r.out->data + b * r.y_seq;
        for (s = 0; s < r.steps; ++s) {
            const ai_i16* xt = x + s * r.x_step;
            ai_i16* hn = r.sequence_out ? y + s * r.y_step : y;
            for (u = 0; u < units; ++u) {
                ai_i16 pre[4];
                for (k = 0; k < 4; ++k) {
                    const lstm_gate_q* g = &r.gate[k];
                    const ai_i64 a = lstm_s16_dot(g->w_in + u * features, xt, features) + (g->bias ? g->bias[u] : 0);
                    const ai_i32 p = lstm_rq64_sat16(a, in_m[k], in_s[k]);
                    pre[k] = lstm_sat16(p + lstm_rq64_sat16(lstm_s16_dot(g->w_rec + u * units, hidden, units),
                                                           rec_m[k], rec_s[k]));
                }
                hn[u] = lstm_sat16(lstm_q_cell(&r, pre, &cell[u]));
            }
            memcpy(hidden, hn, 2 * units);
        }
        if (!r.sequence_out)
            for (u = 0; u < units; ++u) y[u] = hidden[u];
    }
}

/* The state at the start of a stateful layer's first run, for each sequence of the batch: the
 * initial states when the model gives them (float; one for every sequence, or one for all),
 * otherwise zero (the hidden state at its zero point for the integer kernel). A stateful layer
 * without its state tensor is refused (status). */
void init_lstm(ai_layer* layer) {
    const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
    ai_u8* state;
    ai_size units, u, samples, b;
    if (!layer) return;
    state = lstm_state(layer);
    units = l->n_units;
    samples = lstm_samples(l);
    if (!state || units == 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < samples; ++b) {
        ai_u8* own = state + b * lstm_state_bytes(l);
        if (lstm_is_integer(layer)) {
            const ai_tensor* out = layer->n_out >= 1 ? layer->out[0] : NULL;
            const ai_i8 h_zero =
                (ai_i8)(out && out->intq.size >= 1 && out->intq.zeropoint ? out->intq.zeropoint[0] : 0);
            memset(own, 0, 2 * units);
            for (u = 0; u < units; ++u) own[2 * units + u] = (ai_u8)h_zero;
        } else {
            ai_float* f = (ai_float*)(void*)own;
            const ai_tensor* h0 = lstm_weight(layer, LSTM_W_INITIAL_H);
            const ai_tensor* c0 = lstm_weight(layer, LSTM_W_INITIAL_C);
            const ai_size h_at = h0 && rt_count(h0) >= units * samples ? b * units : 0;
            const ai_size c_at = c0 && rt_count(c0) >= units * samples ? b * units : 0;
            for (u = 0; u < units; ++u) {
                f[u] = h0 && rt_count(h0) >= units ? ((const ai_float*)h0->data)[h_at + u] : 0.0f;
                f[units + u] = c0 && rt_count(c0) >= units ? ((const ai_float*)c0->data)[c_at + u] : 0.0f;
            }
        }
    }
}

/* Nothing is held outside the state buffer: its bytes are cleared. */
void destroy_lstm(ai_layer* layer) {
    const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
    ai_u8* state;
    if (!layer) return;
    state = lstm_state(layer);
    if (state) memset(state, 0, lstm_state_bytes(l) * lstm_samples(l));
}
