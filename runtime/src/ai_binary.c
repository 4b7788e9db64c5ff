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

void forward_lite_dense_is1of32ws1_bn(forward_lite_dense_is1of32ws1_bn_args* args) {
    ai_size row;
    ai_u32 o;
    if (!args || !args->output || !args->input || !args->weights) return;
    row = bin_words(args->n_channel_in);
    for (o = 0; o < args->n_channel_out; ++o) {
        const ai_float s = (ai_float)bin_dot(args->input, args->weights + (ai_size)o * row, args->n_channel_in);
        args->output[o] = (args->scale ? args->scale[o] * s : s) + (args->offset ? args->offset[o] : 0.0f);
    }
}

/* Sum of x[i] * w[i] for a packed row of +-1 weights. */
static ai_float bin_float_dot(const ai_float* x, const ai_pbits* row, ai_u32 n) {
    ai_float s = 0.0f;
    ai_u32 i;
    for (i = 0; i < n; ++i) s += ((row[i / 32u] >> (31u - i % 32u)) & 1u) ? -x[i] : x[i];
    return s;
}

void forward_lite_dense_if32of32ws1(ai_float* out, const ai_float* in, const ai_pbits* weights, const ai_pbits* bias,
                                    ai_i32* scratch, ai_u32 n_channel_in, ai_u32 n_channel_out) {
    const ai_size row = bin_words(n_channel_in);
    ai_u32 o;
    (void)scratch;
    if (!out || !in || !weights) return;
    for (o = 0; o < n_channel_out; ++o) {
        const ai_float s = bin_float_dot(in, weights + (ai_size)o * row, n_channel_in);
        out[o] = bias ? s + (ai_float)bin_value(bias, o) : s;
    }
}

void forward_lite_dense_if32of32ws1_bn(ai_float* out, const ai_float* in, const ai_pbits* weights, const ai_float* scale,
                                       const ai_float* offset, ai_i32* scratch, ai_u32 n_channel_in, ai_u32 n_channel_out) {
    const ai_size row = bin_words(n_channel_in);
    ai_u32 o;
    (void)scratch;
    if (!out || !in || !weights) return;
    for (o = 0; o < n_channel_out; ++o) {
        const ai_float s = bin_float_dot(in, weights + (ai_size)o * row, n_channel_in);
        out[o] = (scale ? scale[o] * s : s) + (offset ? offset[o] : 0.0f);
    }
}

/* Binary convolutions, read from their layer record (ai_layer_conv2d): in[0] 1-bit (h, w, ch),
 * weights[0] 1-bit rows of ceil(ch / 32) words, one row per (output channel, filter row, filter
 * column); then, for a float output, an optional float bias; then the float scale and offset of
 * each output channel. With s the sum of +-1 products over the filter's taps and N the number of
 * taps, m = (s + N) / 2 (the count of matching signs when every tap is a value) and
 * out = scale * m - offset (+ bias): scale 2 and offset N give s itself; for an 8-bit output
 * the generator folds bias and output scale and zero point into scale and offset, and the code is
 * out rounded (half away from zero) and saturated. Padded taps: with BIN_PAD_SIGN they read -1
 * when pad_value is -1 and +1 otherwise (the generator writes the +1 padding as 0 or 1); with
 * BIN_PAD_ZERO they add nothing. */
enum { BIN_OUT_F32 = 0, BIN_OUT_S8 = 1 };
enum { BIN_PAD_SIGN = 0, BIN_PAD_ZERO = 1 };

static void bin_conv(ai_layer* layer, int pointwise, int out_kind, int pad_kind) {
    const ai_layer_conv2d* l = (const ai_layer_conv2d*)layer;
    const ai_tensor *in, *out, *w;
    const ai_float *scale, *offset, *bias = NULL;
    const ai_pbits* x;
    ai_size words;
    ai_u32 in_ch, in_h, in_w, out_ch, out_h, out_w, fh, fw, sy, sx, taps;
    ai_i32 py, px, oy, ox, ky, kx;
    ai_u32 o, k;
    ai_pbits pad_word;
    const int out_ok = layer && layer->n_out >= 1 && layer->out && layer->out[0] &&
                       (out_kind == BIN_OUT_F32 ? bin_is_f32(layer->out[0])
                                                : (layer->out[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S8);
    const ai_u16 with_bias = (ai_u16)(out_kind == BIN_OUT_F32 && layer && layer->n_weights == 4);
    if (!rt_layer_ok(layer, 1, 1, 3) || layer->n_weights != 3 + with_bias || !bin_is_s1(layer->in[0]) || !out_ok ||
        !bin_is_s1(layer->weights[0])) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    w = layer->weights[0];
    in_ch = rt_dim1(in->ch);
    in_h = rt_dim1(in->h);
    in_w = rt_dim1(in->w);
    out_ch = rt_dim1(out->ch);
    out_h = rt_dim1(out->h);
    out_w = rt_dim1(out->w);
    fh = rt_dim1(w->h);
    fw = rt_dim1(w->w);
    sy = pointwise ? 1u : rt_dim1(l->filter_stride.h);
    sx = pointwise ? 1u : rt_dim1(l->filter_stride.w);
    py = (!pointwise && l->filter_pad.size >= 2) ? l->filter_pad.data[0] : 0;
    px = (!pointwise && l->filter_pad.size >= 2) ? l->filter_pad.data[1] : 0;
    words = bin_words(in_ch);
    taps = fh * fw * in_ch;
    {
        const ai_tensor* ts = layer->weights[1 + with_bias];
        const ai_tensor* to = layer->weights[2 + with_bias];
        const ai_tensor* tb = with_bias ? layer->weights[1] : NULL;
        const ai_size out_bytes = rt_count(out) * (out_kind == BIN_OUT_F32 ? sizeof(ai_float) : 1u);
        if (!ts || !to || !bin_is_f32(ts) || !bin_is_f32(to) || rt_count(ts) < out_ch || rt_count(to) < out_ch ||
            (with_bias && (!tb || !bin_is_f32(tb) || rt_count(tb) < out_ch)) ||
            (pointwise && (fh != 1 || fw != 1 || in_h != out_h || in_w != out_w)) || rt_dim1(in->n) != 1 ||
            w->byte_size < (ai_size)out_ch * fh * fw * words * 4u || in->byte_size < bin_packed_bytes(in) ||
            (out->byte_size && out->byte_size < out_bytes)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        scale = (const ai_float*)ts->data;
        offset = (const ai_float*)to->data;
        if (tb) bias = (const ai_float*)tb->data;
    }
    x = (const ai_pbits*)in->data;
    pad_word = l->pad_value == -1 ? 0xFFFFFFFFu : 0u;
    for (oy = 0; oy < (ai_i32)out_h; ++oy) {
        for (ox = 0; ox < (ai_i32)out_w; ++ox) {
            const ai_size at = ((ai_size)oy * out_w + (ai_size)ox) * out_ch;
            for (o = 0; o < out_ch; ++o) {
                ai_i32 differ = 0, skipped = 0;
                ai_float v;
                for (ky = 0; ky < (ai_i32)fh; ++ky) {
                    const ai_i32 iy = oy * (ai_i32)sy - py + ky;
                    for (kx = 0; kx < (ai_i32)fw; ++kx) {
                        const ai_i32 ix = ox * (ai_i32)sx - px + kx;
                        const ai_pbits* wr = (const ai_pbits*)w->data + (((ai_size)o * fh + (ai_size)ky) * fw + (ai_size)kx) * words;
                        const int inside = iy >= 0 && iy < (ai_i32)in_h && ix >= 0 && ix < (ai_i32)in_w;
                        const ai_pbits* xr = inside ? x + ((ai_size)iy * in_w + (ai_size)ix) * words : NULL;
                        if (!inside && pad_kind == BIN_PAD_ZERO) {
                            skipped += (ai_i32)in_ch;
                            continue;
                        }
                        for (k = 0; k < words; ++k) {
                            ai_pbits d = (inside ? xr[k] : pad_word) ^ wr[k];
                            if (k + 1 == words) d &= bin_tail_mask(in_ch);
                            while (d) {
                                d &= d - 1u;
                                ++differ;
                            }
                        }
                    }
                }
                /* s = (taps - skipped) - 2 differ, m = (s + taps) / 2 */
                v = scale[o] * ((ai_float)((ai_i32)taps - differ) - 0.5f * (ai_float)skipped) - offset[o];
                if (out_kind == BIN_OUT_F32) {
                    ((ai_float*)out->data)[at + o] = bias ? v + bias[o] : v;
                } else {
                    const ai_float r = v >= 0.0f ? v + 0.5f : v - 0.5f;
                    ((ai_i8*)out->data)[at + o] = (ai_i8)(r >= 127.0f ? 127 : r <= -128.0f ? -128 : (ai_i32)r);
                }
            }
        }
    }
}

void forward_pw_is1of32ws1_bn(ai_layer* layer) { bin_conv(layer, 1, BIN_OUT_F32, BIN_PAD_SIGN); }
void forward_pw_is1of32ws1_bn_optim1(ai_layer* layer) { bin_conv(layer, 1, BIN_OUT_F32, BIN_PAD_SIGN); }
void forward_conv2d_is1of32ws1_bn_pad1(ai_layer* layer) { bin_conv(layer, 0, BIN_OUT_F32, BIN_PAD_SIGN); }
void forward_pw_is1os8ws1_bn(ai_layer* layer) { bin_conv(layer, 1, BIN_OUT_S8, BIN_PAD_SIGN); }
void forward_pw_is1os8ws1_bn_optim1(ai_layer* layer) { bin_conv(layer, 1, BIN_OUT_S8, BIN_PAD_SIGN); }
void forward_conv2d_is1os8ws1_bn_pad0(ai_layer* layer) { bin_conv(layer, 0, BIN_OUT_S8, BIN_PAD_ZERO); }
void forward_conv2d_is1os8ws1_bn_pad1(ai_layer* layer) { bin_conv(layer, 0, BIN_OUT_S8, BIN_PAD_SIGN); }
void forward_conv2d_is1os8ws1_bn_pad1_optim1(ai_layer* layer) { bin_conv(layer, 0, BIN_OUT_S8, BIN_PAD_SIGN); }
