/* Fully connected layers (TFLite reference arithmetic). */
#include <string.h>

#include "ai_internal.h"

ai_float rt_scale(const ai_tensor* t, ai_u32 i) {
    if (!t || t->intq.size == 0 || !t->intq.scale) return 1.0f;
    return t->intq.scale[t->intq.size > 1 ? i : 0];
}

ai_i32 rt_zero(const ai_tensor* t) {
    if (!t || t->intq.size == 0 || !t->intq.zeropoint) return 0;
    return (ai_i32)t->intq.zeropoint[0];
}

ai_size rt_count(const ai_tensor* t) {
    return (ai_size)(t->n ? t->n : 1) * (t->h ? t->h : 1) * (t->w ? t->w : 1) * (t->ch ? t->ch : 1);
}

int rt_layer_ok(ai_layer* layer, int n_in, int n_out, int n_weights) {
    int i;
    if (!layer || layer->n_in < n_in || layer->n_out < n_out || layer->n_weights < n_weights) return 0;
    for (i = 0; i < n_in; ++i)
        if (!layer->in[i] || !layer->in[i]->data) return 0;
    for (i = 0; i < n_out; ++i)
        if (!layer->out[i] || !layer->out[i]->data) return 0;
    for (i = 0; i < n_weights; ++i)
        if (!layer->weights[i] || !layer->weights[i]->data) return 0;
    return 1;
}

static const void* bias_of(ai_layer* layer) {
    return (layer->n_weights > 1 && layer->weights[1]) ? layer->weights[1]->data : NULL;
}

void forward_dense(ai_layer* layer) {
    const ai_layer_dense* l = (const ai_layer_dense*)layer;
    const ai_tensor *in, *out;
    const ai_float *x, *w, *bias;
    ai_float* y;
    ai_size rows, n_in, n_out, r, o, i;
    if (!rt_layer_ok(layer, 1, 1, 1)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    n_in = in->ch;
    n_out = out->ch;
    rows = n_in ? rt_count(in) / n_in : 0;
    x = (const ai_float*)in->data;
    y = (ai_float*)out->data;
    w = (const ai_float*)layer->weights[0]->data;
    bias = (const ai_float*)bias_of(layer);
    for (r = 0; r < rows; ++r) {
        for (o = 0; o < n_out; ++o) {
            ai_float total = 0.0f;
            for (i = 0; i < n_in; ++i) total += x[r * n_in + i] * w[o * n_in + i];
            if (bias) total += bias[o];
            y[r * n_out + o] = total;
        }
    }
    if (l->nl_func)
        ((ai_nl_array_func)l->nl_func)(y, y, rows * n_out, l->nl_params, out, out);
}

/* The generator lays the weights of a per-tensor int8 layer (forward_dense_integer_SSSA and the
 * lite is8os8ws8 kernel) out by groups of DENSE_GROUP output channels: per group, blocks of four
 * inputs (four values of each channel of the group in turn), then the inputs left over channel by
 * channel; the rows after the last whole group stay row-major. One pass over the inputs serves
 * the whole group. */
#ifndef CORVANE_RT_DENSE_GROUP
#define CORVANE_RT_DENSE_GROUP 6
#endif
#define DENSE_GROUP CORVANE_RT_DENSE_GROUP

/* Accumulators of the group of rows g (or of a plain row when group == 1) for one input row. */
static void dense_s8_acc_grouped(const ai_i8* w, const ai_i8* x, ai_size n_in, ai_i32 w_off, ai_i32 in_off,
                                 ai_i32* acc) {
    const ai_size n_in4 = n_in / 4;
    ai_size b, k, t, j;
    for (k = 0; k < DENSE_GROUP; ++k) acc[k] = 0;
    for (b = 0; b < n_in4; ++b) {
        for (k = 0; k < DENSE_GROUP; ++k) {
            for (t = 0; t < 4; ++t) acc[k] += ((ai_i32)w[t] + w_off) * ((ai_i32)x[4 * b + t] + in_off);
            w += 4;
        }
    }
    for (j = 4 * n_in4; j < n_in; ++j)
        for (k = 0; k < DENSE_GROUP; ++k) acc[k] += ((ai_i32)*w++ + w_off) * ((ai_i32)x[j] + in_off);
}

static ai_i8 dense_requant(ai_i32 acc, ai_i32 mult, ai_i32 shift, ai_i32 out_off) {
    acc = ai_multiply_by_quantized_multiplier(acc, mult, shift) + out_off;
    acc = RT_MAX(acc, -128);
    acc = RT_MIN(acc, 127);
    return (ai_i8)acc;
}

/* Per-tensor int8 product over grouped weights (one multiplier for the layer). */
static void dense_s8_grouped(ai_i8* y, const ai_i8* x, const ai_i8* w, const ai_i32* bias, ai_size rows,
                             ai_size n_in, ai_size n_out, ai_i32 in_off, ai_i32 w_off, ai_i32 out_off, ai_i32 mult,
                             ai_i32 shift) {
    const ai_size groups = n_out / DENSE_GROUP;
    ai_size r, g, k, o, i;
    ai_i32 acc[DENSE_GROUP];
    for (r = 0; r < rows; ++r) {
        const ai_i8* xr = x + r * n_in;
        ai_i8* yr = y + r * n_out;
        for (g = 0; g < groups; ++g) {
            dense_s8_acc_grouped(w + g * DENSE_GROUP * n_in, xr, n_in, w_off, in_off, acc);
            for (k = 0; k < DENSE_GROUP; ++k) {
                o = g * DENSE_GROUP + k;
                yr[o] = dense_requant(acc[k] + (bias ? bias[o] : 0), mult, shift, out_off);
            }
        }
        for (o = groups * DENSE_GROUP; o < n_out; ++o) {
            ai_i32 a = 0;
            for (i = 0; i < n_in; ++i) a += ((ai_i32)w[o * n_in + i] + w_off) * ((ai_i32)xr[i] + in_off);
            yr[o] = dense_requant(a + (bias ? bias[o] : 0), mult, shift, out_off);
        }
    }
}

/* per_channel: multipliers as convolutions form them; else as TFLite's fully connected layer
 * (the scale product rounded to float first). grouped: the weights are laid out by groups. */
static void dense_s8(ai_layer* layer, int per_channel, int grouped) {
    const ai_layer_dense* l = (const ai_layer_dense*)layer;
    const ai_tensor *in, *out, *wt;
    const ai_i8 *x, *w;
    const ai_i32* bias;
    ai_i8* y;
    ai_size rows, n_in, n_out, r, o, i;
    ai_i32 in_off, w_off, out_off;
    if (!rt_layer_ok(layer, 1, 1, 1) || layer->in[0]->intq.size == 0 || layer->out[0]->intq.size == 0 ||
        layer->weights[0]->intq.size == 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    wt = layer->weights[0];
    n_in = in->ch;
    n_out = out->ch;
    rows = n_in ? rt_count(in) / n_in : 0;
    x = (const ai_i8*)in->data;
    y = (ai_i8*)out->data;
    w = (const ai_i8*)wt->data;
    bias = (const ai_i32*)bias_of(layer);
    in_off = -rt_zero(in);
    w_off = -rt_zero(wt);
    out_off = rt_zero(out);
    if (grouped) {
        ai_i32 mult, shift;
        ai_quantize_multiplier((double)(ai_float)(rt_scale(in, 0) * rt_scale(wt, 0)) / (double)rt_scale(out, 0), &mult,
                               &shift);
        dense_s8_grouped(y, x, w, bias, rows, n_in, n_out, in_off, w_off, out_off, mult, shift);
    } else {
        for (o = 0; o < n_out; ++o) {
            ai_i32 mult, shift;
            double real;
            if (per_channel)
                real = (double)rt_scale(in, 0) * (double)rt_scale(wt, (ai_u32)o) / (double)rt_scale(out, 0);
            else
                real = (double)(ai_float)(rt_scale(in, 0) * rt_scale(wt, 0)) / (double)rt_scale(out, 0);
            ai_quantize_multiplier(real, &mult, &shift);
            for (r = 0; r < rows; ++r) {
                ai_i32 acc = 0;
                for (i = 0; i < n_in; ++i) acc += ((ai_i32)w[o * n_in + i] + w_off) * ((ai_i32)x[r * n_in + i] + in_off);
                if (bias) acc += bias[o];
                y[r * n_out + o] = dense_requant(acc, mult, shift, out_off);
            }
        }
    }
    if (l->nl_func)
        ((ai_nl_array_func)l->nl_func)(y, y, rows * n_out, l->nl_params, out, out);
}

void forward_dense_integer(ai_layer* layer) { dense_s8(layer, 0, 0); }
void forward_dense_integer_SSSA(ai_layer* layer) { dense_s8(layer, 0, 1); }
void forward_dense_integer_SSSA_ch(ai_layer* layer) { dense_s8(layer, 1, 0); }

void forward_lite_dense_if32of32wf32(forward_lite_dense_if32of32wf32_args* args) {
    ai_size r, o, i;
    const ai_size n_in = args->n_channel_in, n_out = args->n_channel_out;
    const ai_size rows = args->n_elements ? args->n_elements : 1;
    for (r = 0; r < rows; ++r) {
        for (o = 0; o < n_out; ++o) {
            ai_float total = 0.0f;
            for (i = 0; i < n_in; ++i) total += args->input[r * n_in + i] * args->weights[o * n_in + i];
            if (args->bias) total += args->bias[o];
            args->output[r * n_out + o] = total;
        }
    }
}

void forward_lite_dense_is8os8ws8(ai_i8* out, const ai_i8* in, const ai_i8* weights, const ai_i32* bias,
                                  ai_i8 in_zp, ai_i8 out_zp, ai_u16 n_channel_in, ai_u16 n_channel_out,
                                  ai_u32 n_elements, ai_float in_scale, ai_float out_scale, ai_float w_scale,
                                  ai_i16* scratch) {
    ai_i32 mult, shift;
    const ai_u32 rows = n_elements ? n_elements : 1;
    (void)scratch;
    ai_quantize_multiplier((double)(ai_float)(in_scale * w_scale) / (double)out_scale, &mult, &shift);
    dense_s8_grouped(out, in, weights, bias, rows, n_channel_in, n_channel_out, -(ai_i32)in_zp, 0, (ai_i32)out_zp, mult,
                     shift);
}
