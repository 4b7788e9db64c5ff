/* Binary (1-bit, {-1, +1}) tensors and the kernels that read them.
 *
 * Layout of a 1-bit tensor (LISIDUL_FORMAT_S1): the channels of each position (n, h, w) are packed
 * into ceil(ch / 32) 32-bit words of their own, the first channel in the most significant bit;
 * bit 0 stands for +1, bit 1 for -1. The bits of a position's last word beyond its channels are
 * padding: this library writes them 0, and the generator pads weight rows with 1, so every kernel
 * masks them out rather than trusting either value. */
#include <string.h>

#include "ai_internal.h"

static ai_size bin_words(ai_u32 channels) { return ((ai_size)channels + 31u) / 32u; }

/* The bits of a group's last word that hold values (the rest is padding). */
static ai_pbits bin_tail_mask(ai_u32 channels) {
    const ai_u32 used = channels % 32u;
    return used == 0 ? 0xFFFFFFFFu : (ai_pbits)(0xFFFFFFFFu << (32u - used));
}

static int bin_is_s1(const ai_tensor* t) { return (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S1; }
static int bin_is_f32(const ai_tensor* t) { return (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT; }

/* Positions and channels of a tensor; its packed size in bytes. */
static ai_size bin_positions(const ai_tensor* t) { return rt_count(t) / rt_dim1(t->ch); }
static ai_size bin_packed_bytes(const ai_tensor* t) { return bin_positions(t) * bin_words(rt_dim1(t->ch)) * 4u; }

/* float -> {-1, +1}: x >= 0 gives +1 (bit 0); a negative value and NaN give -1 (bit 1). */
void rt_quantize_binary(ai_layer* layer) {
    const ai_tensor *in, *out;
    const ai_float* x;
    ai_pbits* y;
    ai_size p, positions, words;
    ai_u32 ch, c;
    if (!rt_layer_ok(layer, 1, 1, 0) || !bin_is_f32(layer->in[0]) || !bin_is_s1(layer->out[0]) ||
        rt_count(layer->in[0]) != rt_count(layer->out[0]) || layer->out[0]->byte_size < bin_packed_bytes(layer->out[0])) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    x = (const ai_float*)in->data;
    y = (ai_pbits*)out->data;
    ch = rt_dim1(out->ch);
    positions = bin_positions(out);
    words = bin_words(ch);
    for (p = 0; p < positions; ++p) {
        ai_pbits* row = y + p * words;
        memset(row, 0, words * sizeof(ai_pbits));
        for (c = 0; c < ch; ++c) {
            const ai_float v = x[p * ch + c];
            if (!(v >= 0.0f)) row[c / 32u] |= (ai_pbits)(1u << (31u - c % 32u));
        }
    }
}

/* {-1, +1} -> float. */
void rt_dequantize_binary(ai_layer* layer) {
    const ai_tensor *in, *out;
    const ai_pbits* x;
    ai_float* y;
    ai_size p, positions, words;
    ai_u32 ch, c;
    if (!rt_layer_ok(layer, 1, 1, 0) || !bin_is_s1(layer->in[0]) || !bin_is_f32(layer->out[0]) ||
        rt_count(layer->in[0]) != rt_count(layer->out[0]) || layer->in[0]->byte_size < bin_packed_bytes(layer->in[0])) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    x = (const ai_pbits*)in->data;
    y = (ai_float*)out->data;
    ch = rt_dim1(in->ch);
    positions = bin_positions(in);
    words = bin_words(ch);
    for (p = 0; p < positions; ++p) {
        const ai_pbits* row = x + p * words;
        for (c = 0; c < ch; ++c) y[p * ch + c] = ((row[c / 32u] >> (31u - c % 32u)) & 1u) ? -1.0f : 1.0f;
    }
}

/* The sum of n products of {-1, +1} values packed as above: n - 2 x (number of differing bits). */
static ai_i32 bin_dot(const ai_pbits* a, const ai_pbits* b, ai_u32 n) {
    const ai_size words = bin_words(n);
    ai_i32 differ = 0;
    ai_size k;
    for (k = 0; k < words; ++k) {
        ai_pbits d = a[k] ^ b[k];
        if (k + 1 == words) d &= bin_tail_mask(n);
        while (d) { /* Kernighan: one step per set bit, no compiler built-in needed */
            d &= d - 1u;
            ++differ;
        }
    }
    return (ai_i32)n - 2 * differ;
}

/* {-1, +1} value c of a packed group. */
static ai_i32 bin_value(const ai_pbits* group, ai_u32 c) { return ((group[c / 32u] >> (31u - c % 32u)) & 1u) ? -1 : 1; }

void forward_lite_dense_is1of32ws1(ai_float* out, const ai_pbits* in, const ai_pbits* weights, const ai_pbits* bias,
                                   ai_i32* scratch, ai_u32 n_channel_in, ai_u32 n_channel_out) {
    const ai_size row = bin_words(n_channel_in);
    ai_u32 o;
    (void)scratch;
    if (!out || !in || !weights) return;
    for (o = 0; o < n_channel_out; ++o) {
        ai_i32 s = bin_dot(in, weights + (ai_size)o * row, n_channel_in);
        if (bias) s += bin_value(bias, o);
        out[o] = (ai_float)s;
    }
}
