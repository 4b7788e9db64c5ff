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

/* What both conversions check: one float and one 1-bit tensor (the input when from_s1) of the
 * same count, the 1-bit one holding its packed words; BAD_PARAMS otherwise. */
static int bin_conversion_ok(ai_layer* layer, int from_s1) {
    if (rt_layer_ok(layer, 1, 1, 0)) {
        const ai_tensor* packed = from_s1 ? layer->in[0] : layer->out[0];
        const ai_tensor* real = from_s1 ? layer->out[0] : layer->in[0];
        if (bin_is_s1(packed) && bin_is_f32(real) && rt_count(real) == rt_count(packed) &&
            packed->byte_size >= bin_packed_bytes(packed))
            return 1;
    }
    if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
    return 0;
}

/* float -> {-1, +1}: x >= 0 gives +1 (bit 0); a negative value and NaN give -1 (bit 1). */
void rt_quantize_binary(ai_layer* layer) {
    const ai_tensor *in, *out;
    const ai_float* x;
    ai_pbits* y;
    ai_size p, positions, words;
    ai_u32 ch, c;
    if (!bin_conversion_ok(layer, 0)) return;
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
    if (!bin_conversion_ok(layer, 1)) return;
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

/* A convolution tap's differing bits: its group of ch channels (words of them) against weight
 * row w, the padding past the channels left out; x NULL is a padded tap, every word pad_word.
 * (bin_dot keeps its own loop: it never reads padding, and the test would cost it a branch.) */
static inline ai_i32 bin_tap_differ(const ai_pbits* x, ai_pbits pad_word, const ai_pbits* w, ai_size words, ai_u32 ch) {
    ai_i32 differ = 0;
    ai_size k;
    for (k = 0; k < words; ++k) {
        ai_pbits d = (x ? x[k] : pad_word) ^ w[k];
        if (k + 1 == words) d &= bin_tail_mask(ch);
        while (d) {
            d &= d - 1u;
            ++differ;
        }
    }
    return differ;
}

/* {-1, +1} value c of a packed group. */
static ai_i32 bin_value(const ai_pbits* group, ai_u32 c) { return ((group[c / 32u] >> (31u - c % 32u)) & 1u) ? -1 : 1; }

/* A batch-normalised output channel o: scale[o] s + offset[o], either array absent counting as
 * 1 and 0. */
static ai_float bin_affine(const ai_float* scale, const ai_float* offset, ai_u32 o, ai_float s) {
    return (scale ? scale[o] * s : s) + (offset ? offset[o] : 0.0f);
}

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
        args->output[o] = bin_affine(args->scale, args->offset, o, s);
    }
}

/* Binary output: bit o is -1 (1) when z < 0 and +1 (0) when z >= 0, the sign quantisers' rule
 * sign(0) = +1; the bits beyond the channels are written 0. */
static void bin_put_sign(ai_pbits* out, ai_u32 o, int minus) {
    if (o % 32u == 0) out[o / 32u] = 0;
    if (minus) out[o / 32u] |= (ai_pbits)(1u << (31u - o % 32u));
}

void forward_lite_dense_is1os1ws1(ai_pbits* out, const ai_pbits* in, const ai_pbits* weights, const ai_pbits* bias,
                                  ai_i32* scratch, ai_u32 n_channel_in, ai_u32 n_channel_out) {
    const ai_size row = bin_words(n_channel_in);
    ai_u32 o;
    (void)scratch;
    if (!out || !in || !weights) return;
    for (o = 0; o < n_channel_out; ++o) {
        ai_i32 s = bin_dot(in, weights + (ai_size)o * row, n_channel_in);
        if (bias) s += bin_value(bias, o);
        bin_put_sign(out, o, s < 0);
    }
}

void forward_lite_dense_is1os1ws1_bn(ai_pbits* out, const ai_pbits* in, const ai_pbits* weights, const ai_float* scale,
                                     const ai_float* offset, ai_i32* scratch, ai_u32 n_channel_in, ai_u32 n_channel_out) {
    const ai_size row = bin_words(n_channel_in);
    ai_u32 o;
    (void)scratch;
    if (!out || !in || !weights) return;
    for (o = 0; o < n_channel_out; ++o) {
        const ai_float s = (ai_float)bin_dot(in, weights + (ai_size)o * row, n_channel_in);
        const ai_float z = bin_affine(scale, offset, o, s);
        /* NaN gives -1, as the float -> 1-bit conversion does. */
        bin_put_sign(out, o, !(z >= 0.0f));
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
        out[o] = bin_affine(scale, offset, o, s);
    }
}

/* The geometry of a convolution: the input, output and filter sizes, the strides, the dilation
 * and the top and left pads. */
typedef struct {
    ai_u32 in_ch, in_h, in_w, out_ch, out_h, out_w, fh, fw, sy, sx, dy, dx;
    ai_i32 py, px;
} bin_geom;

/* The geometry a convolution's layer record gives: in[0], out[0] and weights[0] (the caller has
 * checked they are there), the record's strides, dilation and pads; a pointwise one reads no
 * strides or pads (1 and 0). */
static void bin_record_geom(const ai_layer* layer, int pointwise, bin_geom* g) {
    const ai_layer_conv2d* l = (const ai_layer_conv2d*)layer;
    const ai_tensor *in = layer->in[0], *out = layer->out[0], *w = layer->weights[0];
    g->in_ch = rt_dim1(in->ch);
    g->in_h = rt_dim1(in->h);
    g->in_w = rt_dim1(in->w);
    g->out_ch = rt_dim1(out->ch);
    g->out_h = rt_dim1(out->h);
    g->out_w = rt_dim1(out->w);
    g->fh = rt_dim1(w->h);
    g->fw = rt_dim1(w->w);
    g->sy = pointwise ? 1u : rt_dim1(l->filter_stride.h);
    g->sx = pointwise ? 1u : rt_dim1(l->filter_stride.w);
    g->dy = rt_dim1(l->dilation.h);
    g->dx = rt_dim1(l->dilation.w);
    g->py = (!pointwise && l->filter_pad.size >= 2) ? l->filter_pad.data[0] : 0;
    g->px = (!pointwise && l->filter_pad.size >= 2) ? l->filter_pad.data[1] : 0;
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
 * BIN_PAD_ZERO they add nothing. A depthwise one (BIN_FORM_DEPTHWISE, float output only) reads
 * one weight row of ceil(ch / 32) words per filter tap, channel c's bit at c's place, and output
 * channel c sums channel c alone: N is then the filter's taps. */
enum { BIN_OUT_F32 = 0, BIN_OUT_S8 = 1 };
enum { BIN_PAD_SIGN = 0, BIN_PAD_ZERO = 1 };
enum { BIN_FORM_REGULAR = 0, BIN_FORM_POINTWISE = 1, BIN_FORM_DEPTHWISE = 2 };

/* The depthwise float-output form, 32 channels (one word) at a time: each tap's differing bits
 * go to the channels' own counters, so a window is walked once per word, not once per channel.
 * Padded taps read pad_word. */
static void bin_dw_f32_run(const ai_pbits* x, const ai_pbits* w, ai_float* y, const ai_float* scale, const ai_float* offset,
                           const ai_float* bias, ai_u32 ch, ai_u32 in_h, ai_u32 in_w, ai_u32 out_h, ai_u32 out_w, ai_u32 fh,
                           ai_u32 fw, ai_u32 sy, ai_u32 sx, ai_i32 py, ai_i32 px, ai_pbits pad_word) {
    const ai_size words = bin_words(ch);
    const ai_i32 taps = (ai_i32)(fh * fw);
    ai_i32 oy, ox, ky, kx;
    ai_size k;
    for (oy = 0; oy < (ai_i32)out_h; ++oy)
        for (ox = 0; ox < (ai_i32)out_w; ++ox) {
            ai_float* row = y + ((ai_size)oy * out_w + (ai_size)ox) * ch;
            for (k = 0; k < words; ++k) {
                ai_i32 differ[32];
                const ai_u32 first = (ai_u32)k * 32u, n = ch - first < 32u ? ch - first : 32u;
                /* the bits past the channels (weights pad them with 1) would only lengthen the walk */
                const ai_pbits mask = k + 1 == words ? bin_tail_mask(ch) : 0xFFFFFFFFu;
                ai_u32 b;
                for (b = 0; b < 32u; ++b) differ[b] = 0;
                for (ky = 0; ky < (ai_i32)fh; ++ky) {
                    const ai_i32 iy = oy * (ai_i32)sy - py + ky;
                    for (kx = 0; kx < (ai_i32)fw; ++kx) {
                        const ai_i32 ix = ox * (ai_i32)sx - px + kx;
                        const int inside = iy >= 0 && iy < (ai_i32)in_h && ix >= 0 && ix < (ai_i32)in_w;
                        ai_pbits d = ((inside ? x[((ai_size)iy * in_w + (ai_size)ix) * words + k] : pad_word) ^
                                      w[((ai_size)ky * fw + (ai_size)kx) * words + k]) &
                                     mask;
                        for (b = 0; d; ++b, d <<= 1) differ[b] += (ai_i32)(d >> 31);
                    }
                }
                for (b = 0; b < n; ++b) {
                    const ai_u32 o = first + b;
                    /* m = (s + taps) / 2 = taps - differ */
                    const ai_float v = scale[o] * (ai_float)(taps - differ[b]) - offset[o];
                    row[o] = bias ? v + bias[o] : v;
                }
            }
        }
}

/* An 8-bit output's code: v rounded half away from zero and saturated; NaN (a NaN scale or
 * offset) reads as the low end, as in the fixed-point kernels (its cast to an integer is undefined). */
static ai_i8 bin_code_s8(ai_float v) {
    const ai_float r = v >= 0.0f ? v + 0.5f : v - 0.5f;
    if (!(r > -128.0f)) return -128;
    return (ai_i8)(r >= 127.0f ? 127 : (ai_i32)r);
}

static void bin_conv(ai_layer* layer, int form, int out_kind, int pad_kind) {
    const ai_layer_conv2d* l = (const ai_layer_conv2d*)layer;
    const ai_tensor *in, *out, *w;
    const ai_float *scale, *offset, *bias = NULL;
    const ai_pbits* x;
    ai_size words;
    bin_geom g;
    ai_u32 taps;
    ai_i32 oy, ox, ky, kx;
    ai_u32 o;
    ai_pbits pad_word;
    const int pointwise = form == BIN_FORM_POINTWISE, depthwise = form == BIN_FORM_DEPTHWISE;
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
    bin_record_geom(layer, pointwise, &g);
    words = bin_words(g.in_ch);
    taps = g.fh * g.fw * (depthwise ? 1u : g.in_ch);
    {
        const ai_tensor* ts = layer->weights[1 + with_bias];
        const ai_tensor* to = layer->weights[2 + with_bias];
        const ai_tensor* tb = with_bias ? layer->weights[1] : NULL;
        const ai_size out_bytes = rt_count(out) * (out_kind == BIN_OUT_F32 ? sizeof(ai_float) : 1u);
        if (!ts || !to || !bin_is_f32(ts) || !bin_is_f32(to) || rt_count(ts) < g.out_ch || rt_count(to) < g.out_ch ||
            (with_bias && (!tb || !bin_is_f32(tb) || rt_count(tb) < g.out_ch)) ||
            (pointwise && (g.fh != 1 || g.fw != 1 || g.in_h != g.out_h || g.in_w != g.out_w)) || rt_dim1(in->n) != 1 ||
            (depthwise && g.out_ch != g.in_ch) ||
            w->byte_size < (depthwise ? 1u : (ai_size)g.out_ch) * g.fh * g.fw * words * 4u || in->byte_size < bin_packed_bytes(in) ||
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
    if (depthwise) {
        bin_dw_f32_run(x, (const ai_pbits*)w->data, (ai_float*)out->data, scale, offset, bias, g.in_ch, g.in_h, g.in_w, g.out_h, g.out_w,
                       g.fh, g.fw, g.sy, g.sx, g.py, g.px, pad_word);
        return;
    }
    for (oy = 0; oy < (ai_i32)g.out_h; ++oy) {
        for (ox = 0; ox < (ai_i32)g.out_w; ++ox) {
            const ai_size at = ((ai_size)oy * g.out_w + (ai_size)ox) * g.out_ch;
            for (o = 0; o < g.out_ch; ++o) {
                ai_i32 differ = 0, skipped = 0;
                ai_float v;
                for (ky = 0; ky < (ai_i32)g.fh; ++ky) {
                    const ai_i32 iy = oy * (ai_i32)g.sy - g.py + ky;
                    for (kx = 0; kx < (ai_i32)g.fw; ++kx) {
                        const ai_i32 ix = ox * (ai_i32)g.sx - g.px + kx;
                        const ai_pbits* wr = (const ai_pbits*)w->data + (((ai_size)o * g.fh + (ai_size)ky) * g.fw + (ai_size)kx) * words;
                        const int inside = iy >= 0 && iy < (ai_i32)g.in_h && ix >= 0 && ix < (ai_i32)g.in_w;
                        const ai_pbits* xr = inside ? x + ((ai_size)iy * g.in_w + (ai_size)ix) * words : NULL;
                        if (!inside && pad_kind == BIN_PAD_ZERO) {
                            skipped += (ai_i32)g.in_ch;
                            continue;
                        }
                        differ += bin_tap_differ(xr, pad_word, wr, words, g.in_ch);
                    }
                }
                /* s = (taps - skipped) - 2 differ, m = (s + taps) / 2 */
                v = scale[o] * ((ai_float)((ai_i32)taps - differ) - 0.5f * (ai_float)skipped) - offset[o];
                if (out_kind == BIN_OUT_F32) {
                    ((ai_float*)out->data)[at + o] = bias ? v + bias[o] : v;
                } else {
                    ((ai_i8*)out->data)[at + o] = bin_code_s8(v);
                }
            }
        }
    }
}

void forward_pw_is1of32ws1_bn(ai_layer* layer) { bin_conv(layer, BIN_FORM_POINTWISE, BIN_OUT_F32, BIN_PAD_SIGN); }
void forward_pw_is1of32ws1_bn_optim1(ai_layer* layer) { bin_conv(layer, BIN_FORM_POINTWISE, BIN_OUT_F32, BIN_PAD_SIGN); }
void forward_conv2d_is1of32ws1_bn_pad1(ai_layer* layer) { bin_conv(layer, BIN_FORM_REGULAR, BIN_OUT_F32, BIN_PAD_SIGN); }
void forward_dw_is1of32ws1_bn_pad1(ai_layer* layer) { bin_conv(layer, BIN_FORM_DEPTHWISE, BIN_OUT_F32, BIN_PAD_SIGN); }
void forward_pw_is1os8ws1_bn(ai_layer* layer) { bin_conv(layer, BIN_FORM_POINTWISE, BIN_OUT_S8, BIN_PAD_SIGN); }
void forward_pw_is1os8ws1_bn_optim1(ai_layer* layer) { bin_conv(layer, BIN_FORM_POINTWISE, BIN_OUT_S8, BIN_PAD_SIGN); }
void forward_conv2d_is1os8ws1_bn_pad0(ai_layer* layer) { bin_conv(layer, BIN_FORM_REGULAR, BIN_OUT_S8, BIN_PAD_ZERO); }
void forward_conv2d_is1os8ws1_bn_pad1(ai_layer* layer) { bin_conv(layer, BIN_FORM_REGULAR, BIN_OUT_S8, BIN_PAD_SIGN); }
void forward_conv2d_is1os8ws1_bn_pad1_optim1(ai_layer* layer) { bin_conv(layer, BIN_FORM_REGULAR, BIN_OUT_S8, BIN_PAD_SIGN); }

/* The lite form of forward_conv2d_is1os8ws1_bn_pad1_optim1: the same arithmetic on the arguments
 * the generator passes (pad_value -1 pads with -1, any other value with +1; scratch unused). */
void forward_lite_conv2d_is1os8ws1_bn_pad1_optim1(const ai_u32* in, ai_i8* out, const ai_u32* weights, ai_float* scratch,
                                                  ai_u32 in_ch, ai_u32 out_ch, ai_i32 in_w, ai_i32 in_h, ai_i32 out_w,
                                                  ai_i32 out_h, ai_i32 f_w, ai_i32 f_h, ai_i32 pad_w, ai_i32 pad_h,
                                                  ai_i32 stride_w, ai_i32 stride_h, const ai_float* scale,
                                                  const ai_float* offset, ai_i32 pad_value) {
    const ai_size words = bin_words(in_ch);
    const ai_pbits pad_word = pad_value == -1 ? 0xFFFFFFFFu : 0u;
    const ai_i32 taps = f_w * f_h * (ai_i32)in_ch;
    ai_i32 oy, ox, ky, kx;
    ai_u32 o;
    (void)scratch;
    if (!in || !out || !weights || !scale || !offset || in_w < 0 || in_h < 0 || out_w < 0 || out_h < 0 || f_w < 1 ||
        f_h < 1 || stride_w < 1 || stride_h < 1)
        return;
    for (oy = 0; oy < out_h; ++oy)
        for (ox = 0; ox < out_w; ++ox)
            for (o = 0; o < out_ch; ++o) {
                ai_i32 differ = 0;
                ai_float v;
                for (ky = 0; ky < f_h; ++ky) {
                    const ai_i32 iy = oy * stride_h - pad_h + ky;
                    for (kx = 0; kx < f_w; ++kx) {
                        const ai_i32 ix = ox * stride_w - pad_w + kx;
                        const int inside = iy >= 0 && iy < in_h && ix >= 0 && ix < in_w;
                        const ai_pbits* xr = inside ? in + ((ai_size)iy * (ai_size)in_w + (ai_size)ix) * words : NULL;
                        const ai_pbits* wr = weights + (((ai_size)o * (ai_size)f_h + (ai_size)ky) * (ai_size)f_w + (ai_size)kx) * words;
                        differ += bin_tap_differ(xr, pad_word, wr, words, in_ch);
                    }
                }
                /* m = (s + taps) / 2 = taps - differ */
                v = scale[o] * (ai_float)(taps - differ) - offset[o];
                out[((ai_size)oy * (ai_size)out_w + (ai_size)ox) * out_ch + o] = bin_code_s8(v);
            }
}

/* Binary convolutions with a binary output, on their layer records: in[0] and out[0] 1-bit,
 * weights[0] the 1-bit rows as above (for a depthwise one, one row of ceil(ch / 32) words per
 * filter tap, channel c's bit at c's place), weights[1] one signed 32-bit threshold per output
 * channel, as the generator computes it: with P the bits a regular or pointwise output reads
 * (ceil(ch / 32) x 32 per tap; for a depthwise one, one per tap), D the count of differing bits
 * taking every bit beyond the channels as differing, the output bit is +1 when D <= threshold.
 * A regular convolution's threshold is doubled, and so is a zero-padded (_pad0) depthwise one's: the
 * kernel compares 2 D + Z, Z the values that zero-padded taps leave out (each counts half of a
 * differing bit). Pointwise and sign-padded depthwise thresholds compare D itself. Padded taps
 * read pad_value's sign (BIN_PAD_SIGN) or count towards Z (BIN_PAD_ZERO). The channel bits
 * beyond a position's channels are written 0. */
typedef struct {
    const ai_pbits *x, *w;
    const ai_i32* th;
    ai_pbits* y;
    bin_geom g; /* the dilation is not read */
    ai_pbits pad_word;
    int form, pad_kind;
} bin_s1_job;

static void bin_conv_s1_run(const bin_s1_job* j) {
    const ai_size words = bin_words(j->g.in_ch), out_words = bin_words(j->g.out_ch);
    ai_i32 oy, ox, ky, kx;
    ai_u32 o;
    for (oy = 0; oy < (ai_i32)j->g.out_h; ++oy) {
        for (ox = 0; ox < (ai_i32)j->g.out_w; ++ox) {
            ai_pbits* row = j->y + ((ai_size)oy * j->g.out_w + (ai_size)ox) * out_words;
            memset(row, 0, out_words * sizeof(ai_pbits));
            for (o = 0; o < j->g.out_ch; ++o) {
                ai_i64 differ = 0, zeros = 0, lhs;
                for (ky = 0; ky < (ai_i32)j->g.fh; ++ky) {
                    const ai_i32 iy = oy * (ai_i32)j->g.sy - j->g.py + ky;
                    for (kx = 0; kx < (ai_i32)j->g.fw; ++kx) {
                        const ai_i32 ix = ox * (ai_i32)j->g.sx - j->g.px + kx;
                        const int inside = iy >= 0 && iy < (ai_i32)j->g.in_h && ix >= 0 && ix < (ai_i32)j->g.in_w;
                        const ai_pbits* xr = inside ? j->x + ((ai_size)iy * j->g.in_w + (ai_size)ix) * words : NULL;
                        if (j->form == BIN_FORM_DEPTHWISE) {
                            const ai_pbits* wr = j->w + ((ai_size)ky * j->g.fw + (ai_size)kx) * words;
                            const ai_pbits bit = (ai_pbits)(1u << (31u - o % 32u));
                            if (!inside && j->pad_kind == BIN_PAD_ZERO) {
                                ++zeros;
                                continue;
                            }
                            if (((inside ? xr[o / 32u] : j->pad_word) ^ wr[o / 32u]) & bit) ++differ;
                        } else {
                            const ai_pbits* wr = j->w + (((ai_size)o * j->g.fh + (ai_size)ky) * j->g.fw + (ai_size)kx) * words;
                            /* The bits beyond the channels count as differing, whatever they hold. */
                            differ += (ai_i64)(words * 32u - j->g.in_ch);
                            if (!inside && j->pad_kind == BIN_PAD_ZERO) {
                                zeros += (ai_i64)j->g.in_ch;
                                continue;
                            }
                            differ += bin_tap_differ(xr, j->pad_word, wr, words, j->g.in_ch);
                        }
                    }
                }
                if (j->form == BIN_FORM_REGULAR || (j->form == BIN_FORM_DEPTHWISE && j->pad_kind == BIN_PAD_ZERO))
                    lhs = 2 * differ + zeros;
                else
                    lhs = differ;
                if (lhs > (ai_i64)j->th[o]) row[o / 32u] |= (ai_pbits)(1u << (31u - o % 32u));
            }
        }
    }
}

static void bin_conv_s1(ai_layer* layer, int form, int pad_kind) {
    const ai_layer_conv2d* l = (const ai_layer_conv2d*)layer;
    const ai_tensor *in, *out, *w, *tt;
    bin_s1_job j;
    ai_size words;
    if (!rt_layer_ok(layer, 1, 1, 2) || !bin_is_s1(layer->in[0]) || !bin_is_s1(layer->out[0]) ||
        !bin_is_s1(layer->weights[0]) || (layer->weights[1]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    w = layer->weights[0];
    tt = layer->weights[1];
    bin_record_geom(layer, form == BIN_FORM_POINTWISE, &j.g);
    words = bin_words(j.g.in_ch);
    if (rt_count(tt) < j.g.out_ch || rt_dim1(in->n) != 1 || in->byte_size < bin_packed_bytes(in) ||
        out->byte_size < bin_packed_bytes(out) ||
        (form == BIN_FORM_POINTWISE && (j.g.fh != 1 || j.g.fw != 1 || j.g.in_h != j.g.out_h || j.g.in_w != j.g.out_w)) ||
        (form == BIN_FORM_DEPTHWISE ? (j.g.out_ch != j.g.in_ch || w->byte_size < (ai_size)j.g.fh * j.g.fw * words * 4u)
                                    : w->byte_size < (ai_size)j.g.out_ch * j.g.fh * j.g.fw * words * 4u)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    j.x = (const ai_pbits*)in->data;
    j.w = (const ai_pbits*)w->data;
    j.th = (const ai_i32*)tt->data;
    j.y = (ai_pbits*)out->data;
    j.pad_word = l->pad_value == -1 ? 0xFFFFFFFFu : 0u;
    j.form = form;
    j.pad_kind = pad_kind;
    bin_conv_s1_run(&j);
}

/* The lite calls: the same computation on the arguments the generator passes (pad_value -1 pads
 * with -1, any other value with +1; the scratch is not used). */
static void bin_lite_s1(const ai_u32* in, ai_u32* out, const ai_u32* weights, ai_u32 in_ch, ai_u32 out_ch, ai_i32 in_w,
                        ai_i32 in_h, ai_i32 out_w, ai_i32 out_h, ai_i32 f_w, ai_i32 f_h, ai_i32 pad_w, ai_i32 pad_h,
                        ai_i32 stride_w, ai_i32 stride_h, const ai_i32* threshold, ai_i32 pad_value, int form, int pad_kind) {
    bin_s1_job j;
    if (!in || !out || !weights || !threshold || in_w < 0 || in_h < 0 || out_w < 0 || out_h < 0 || f_w < 1 || f_h < 1 ||
        stride_w < 1 || stride_h < 1 || (form == BIN_FORM_DEPTHWISE && in_ch != out_ch))
        return;
    j.x = in;
    j.y = out;
    j.w = weights;
    j.th = threshold;
    j.g.in_ch = in_ch;
    j.g.out_ch = out_ch;
    j.g.in_w = (ai_u32)in_w;
    j.g.in_h = (ai_u32)in_h;
    j.g.out_w = (ai_u32)out_w;
    j.g.out_h = (ai_u32)out_h;
    j.g.fw = (ai_u32)f_w;
    j.g.fh = (ai_u32)f_h;
    j.g.px = pad_w;
    j.g.py = pad_h;
    j.g.sx = (ai_u32)stride_w;
    j.g.sy = (ai_u32)stride_h;
    j.pad_word = pad_value == -1 ? 0xFFFFFFFFu : 0u;
    j.form = form;
    j.pad_kind = pad_kind;
    bin_conv_s1_run(&j);
}

#define BIN_LITE_ARGS                                                                                                      \
    const ai_u32 *in, ai_u32 *out, const ai_u32 *weights, ai_float *scratch, ai_u32 in_ch, ai_u32 out_ch, ai_i32 in_w,     \
        ai_i32 in_h, ai_i32 out_w, ai_i32 out_h, ai_i32 f_w, ai_i32 f_h, ai_i32 pad_w, ai_i32 pad_h, ai_i32 stride_w,       \
        ai_i32 stride_h, const ai_i32 *threshold
#define BIN_LITE_PASS in, out, weights, in_ch, out_ch, in_w, in_h, out_w, out_h, f_w, f_h, pad_w, pad_h, stride_w, stride_h, threshold

void forward_lite_conv2d_is1os1ws1_bn_pad0(BIN_LITE_ARGS) {
    (void)scratch;
    bin_lite_s1(BIN_LITE_PASS, 0, BIN_FORM_REGULAR, BIN_PAD_ZERO);
}
void forward_lite_conv2d_is1os1ws1_bn_pad0_optim0(BIN_LITE_ARGS) {
    (void)scratch;
    bin_lite_s1(BIN_LITE_PASS, 0, BIN_FORM_REGULAR, BIN_PAD_ZERO);
}
void forward_lite_conv2d_is1os1ws1_bn_pad1(BIN_LITE_ARGS, ai_i32 pad_value) {
    (void)scratch;
    bin_lite_s1(BIN_LITE_PASS, pad_value, BIN_FORM_REGULAR, BIN_PAD_SIGN);
}
void forward_lite_conv2d_is1os1ws1_bn_pad1_optim2(BIN_LITE_ARGS, ai_i32 pad_value) {
    (void)scratch;
    bin_lite_s1(BIN_LITE_PASS, pad_value, BIN_FORM_REGULAR, BIN_PAD_SIGN);
}
void forward_lite_dw_is1os1ws1_bn_pad0(BIN_LITE_ARGS) {
    (void)scratch;
    bin_lite_s1(BIN_LITE_PASS, 0, BIN_FORM_DEPTHWISE, BIN_PAD_ZERO);
}
void forward_lite_dw_is1os1ws1_bn_pad0_optim3(BIN_LITE_ARGS) {
    (void)scratch;
    bin_lite_s1(BIN_LITE_PASS, 0, BIN_FORM_DEPTHWISE, BIN_PAD_ZERO);
}
void forward_lite_dw_is1os1ws1_bn_pad1(BIN_LITE_ARGS, ai_i32 pad_value) {
    (void)scratch;
    bin_lite_s1(BIN_LITE_PASS, pad_value, BIN_FORM_DEPTHWISE, BIN_PAD_SIGN);
}
void forward_lite_dw_is1os1ws1_bn_pad1_optim3(BIN_LITE_ARGS, ai_i32 pad_value) {
    (void)scratch;
    bin_lite_s1(BIN_LITE_PASS, pad_value, BIN_FORM_DEPTHWISE, BIN_PAD_SIGN);
}
void forward_lite_pw_is1os1ws1_bn(const ai_u32* in, ai_u32* out, const ai_u32* weights, ai_u32 in_ch, ai_u32 out_ch,
                                  ai_i32 out_w, ai_i32 out_h, const ai_i32* threshold) {
    bin_lite_s1(in, out, weights, in_ch, out_ch, out_w, out_h, out_w, out_h, 1, 1, 0, 0, 1, 1, threshold, 0,
                BIN_FORM_POINTWISE, BIN_PAD_SIGN);
}
void forward_lite_pw_is1os1ws1_bn_optim2(const ai_u32* in, ai_u32* out, const ai_u32* weights, ai_u32 in_ch, ai_u32 out_ch,
                                         ai_i32 out_w, ai_i32 out_h, const ai_i32* threshold) {
    forward_lite_pw_is1os1ws1_bn(in, out, weights, in_ch, out_ch, out_w, out_h, threshold);
}

/* The plain regular form (the in-sensor run time's): its call names no pad value, so it pads
 * with +1, the value of a 0 bit (the compiler gives it only convolutions padded with +1 or not
 * padded). Sizes are 16-bit; the output is packed per position as everywhere else: a flattened
 * output (flatten_output != 0) is not written by this library, and the compiler refuses it. */
void forward_lite_conv2d_is1os1ws1_bn(const ai_u32* in, ai_u32* out, const ai_u32* weights, ai_float* scratch, ai_u16 in_ch,
                                      ai_u16 out_ch, ai_u16 in_w, ai_u16 in_h, ai_u16 out_w, ai_u16 out_h, ai_u16 f_w,
                                      ai_u16 f_h, ai_u16 pad_w, ai_u16 pad_h, ai_u16 stride_w, ai_u16 stride_h,
                                      const ai_i32* threshold, ai_u8 flatten_output) {
    (void)scratch;
    if (flatten_output != 0) return;
    bin_lite_s1(in, out, weights, in_ch, out_ch, in_w, in_h, out_w, out_h, f_w, f_h, pad_w, pad_h, stride_w, stride_h, threshold,
                1, BIN_FORM_REGULAR, BIN_PAD_SIGN);
}
/* Its layer-record form pads with the record's pad value (-1, else +1), as the _pad1 form. */
void forward_conv2d_is1os1ws1_bn(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_REGULAR, BIN_PAD_SIGN); }
void forward_conv2d_is1os1ws1_bn_pad0(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_REGULAR, BIN_PAD_ZERO); }
void forward_conv2d_is1os1ws1_bn_pad0_optim0(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_REGULAR, BIN_PAD_ZERO); }
void forward_conv2d_is1os1ws1_bn_pad1(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_REGULAR, BIN_PAD_SIGN); }
void forward_conv2d_is1os1ws1_bn_pad1_optim2(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_REGULAR, BIN_PAD_SIGN); }
void forward_pw_is1os1ws1_bn(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_POINTWISE, BIN_PAD_SIGN); }
void forward_pw_is1os1ws1_bn_optim2(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_POINTWISE, BIN_PAD_SIGN); }
void forward_dw_is1os1ws1_bn_pad0(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_DEPTHWISE, BIN_PAD_ZERO); }
void forward_dw_is1os1ws1_bn_pad0_optim3(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_DEPTHWISE, BIN_PAD_ZERO); }
void forward_dw_is1os1ws1_bn_pad1(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_DEPTHWISE, BIN_PAD_SIGN); }
void forward_dw_is1os1ws1_bn_pad1_optim3(ai_layer* layer) { bin_conv_s1(layer, BIN_FORM_DEPTHWISE, BIN_PAD_SIGN); }

/* 8-bit input, 1-bit output: acc = sum over the filter's taps and channels of (x - zx) * (w - zw),
 * x the input codes (int8, or uint8 read unsigned) less their zero point, w the 8-bit weight
 * codes of the output channel (out_ch, fh, fw, in_ch) less theirs (per output channel when the
 * weights hold one zero point a channel; +-1 weights come as the codes -1 and +1 with zero point
 * 0). weights[1] is one signed 32-bit threshold per output channel, the generator's
 * ceil(-bias / (weight scale * input scale)): the output is +1 (bit 0) when acc >= threshold,
 * -1 (bit 1) otherwise, so a sum on the threshold gives +1 as sign(0) does. Padded taps hold the
 * zero point (real 0) and add nothing; dilation is read. The bits beyond the output channels are
 * written 0. One kernel serves the uniform and DoReFa weight forms: both are linear codes. */
typedef struct {
    const ai_i8* x;
    const ai_i8* w;
    const ai_i32* th;
    ai_pbits* y;
    bin_geom g;
    ai_i32 zx;
    int x_unsigned, w_unsigned;
    const ai_tensor* wt;
} bin_i8_job;

static ai_i32 bin_code(const ai_i8* p, ai_size i, int is_unsigned) {
    return is_unsigned ? (ai_i32)((const ai_u8*)p)[i] : (ai_i32)p[i];
}

static ai_i32 bin_weight_zero(const ai_tensor* w, ai_u32 o, int is_unsigned) {
    if (w->intq.size == 0 || !w->intq.zeropoint) return 0;
    {
        const ai_u32 i = w->intq.size > 1 ? o : 0u;
        return is_unsigned ? (ai_i32)((const ai_u8*)w->intq.zeropoint)[i] : (ai_i32)w->intq.zeropoint[i];
    }
}

static void bin_conv_i8_run(const bin_i8_job* j) {
    const ai_size out_words = bin_words(j->g.out_ch);
    ai_i32 oy, ox, ky, kx;
    ai_u32 o, c;
    for (oy = 0; oy < (ai_i32)j->g.out_h; ++oy)
        for (ox = 0; ox < (ai_i32)j->g.out_w; ++ox) {
            ai_pbits* row = j->y + ((ai_size)oy * j->g.out_w + (ai_size)ox) * out_words;
            memset(row, 0, out_words * sizeof(ai_pbits));
            for (o = 0; o < j->g.out_ch; ++o) {
                const ai_i32 zw = bin_weight_zero(j->wt, o, j->w_unsigned);
                ai_i64 acc = 0;
                for (ky = 0; ky < (ai_i32)j->g.fh; ++ky) {
                    const ai_i32 iy = oy * (ai_i32)j->g.sy - j->g.py + ky * (ai_i32)j->g.dy;
                    if (iy < 0 || iy >= (ai_i32)j->g.in_h) continue;
                    for (kx = 0; kx < (ai_i32)j->g.fw; ++kx) {
                        const ai_i32 ix = ox * (ai_i32)j->g.sx - j->g.px + kx * (ai_i32)j->g.dx;
                        const ai_size xa = ((ai_size)iy * j->g.in_w + (ai_size)ix) * j->g.in_ch;
                        const ai_size wa = (((ai_size)o * j->g.fh + (ai_size)ky) * j->g.fw + (ai_size)kx) * j->g.in_ch;
                        if (ix < 0 || ix >= (ai_i32)j->g.in_w) continue;
                        for (c = 0; c < j->g.in_ch; ++c)
                            acc += (ai_i64)(bin_code(j->x, xa + c, j->x_unsigned) - j->zx) *
                                   (ai_i64)(bin_code(j->w, wa + c, j->w_unsigned) - zw);
                    }
                }
                if (acc < (ai_i64)j->th[o]) row[o / 32u] |= (ai_pbits)(1u << (31u - o % 32u));
            }
        }
}

static int bin_is_8bit(const ai_tensor* t) {
    const ai_u32 f = t->format & LISIDUL_FORMAT_MASK;
    return f == LISIDUL_FORMAT_S8 || f == LISIDUL_FORMAT_U8;
}

static void bin_conv_i8(ai_layer* layer) {
    const ai_layer_conv2d* l = (const ai_layer_conv2d*)layer;
    const ai_tensor *in, *out, *w, *tt;
    bin_i8_job j;
    if (!rt_layer_ok(layer, 1, 1, 2) || !bin_is_8bit(layer->in[0]) || !bin_is_s1(layer->out[0]) ||
        !bin_is_8bit(layer->weights[0]) || (layer->weights[1]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32 ||
        l->groups > 1) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    w = layer->weights[0];
    tt = layer->weights[1];
    bin_record_geom(layer, 0, &j.g);
    j.x_unsigned = (in->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8;
    j.w_unsigned = (w->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8;
    j.zx = in->intq.size && in->intq.zeropoint
               ? (j.x_unsigned ? (ai_i32)((const ai_u8*)in->intq.zeropoint)[0] : (ai_i32)in->intq.zeropoint[0])
               : 0;
    if (rt_count(tt) < j.g.out_ch || rt_dim1(in->n) != 1 || (in->byte_size && in->byte_size < rt_count(in)) ||
        (out->byte_size && out->byte_size < bin_packed_bytes(out)) ||
        (w->byte_size && w->byte_size < (ai_size)j.g.out_ch * j.g.fh * j.g.fw * j.g.in_ch) ||
        (w->intq.size > 1 && w->intq.size < j.g.out_ch)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    j.x = (const ai_i8*)in->data;
    j.w = (const ai_i8*)w->data;
    j.th = (const ai_i32*)tt->data;
    j.y = (ai_pbits*)out->data;
    j.wt = w;
    bin_conv_i8_run(&j);
}

void forward_conv2d_is8os1ws8(ai_layer* layer) { bin_conv_i8(layer); }
void forward_conv2d_is8os1ws8_optim2(ai_layer* layer) { bin_conv_i8(layer); }
void forward_conv2d_dorefa_is8os1ws8(ai_layer* layer) { bin_conv_i8(layer); }

/* The record of a 1-bit-output convolution: in[0] of one of the formats in_a, in_b, out[0] 1-bit,
 * weights[0] of the format w_a or w_b, weights[1] the signed 32-bit thresholds (at least one an
 * output channel), one batch; its geometry into g. 0, the layer marked
 * BAD_PARAMS, otherwise. */
static int bin_th_record(ai_layer* layer, ai_u32 in_a, ai_u32 in_b, ai_u32 w_a, ai_u32 w_b, bin_geom* g) {
    ai_u32 fi, fw;
    if (!rt_layer_ok(layer, 1, 1, 2) || !bin_is_s1(layer->out[0]) ||
        (layer->weights[1]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32 ||
        ((fi = layer->in[0]->format & LISIDUL_FORMAT_MASK) != in_a && fi != in_b) ||
        ((fw = layer->weights[0]->format & LISIDUL_FORMAT_MASK) != w_a && fw != w_b)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    bin_record_geom(layer, 0, g);
    if (rt_count(layer->weights[1]) < g->out_ch || rt_dim1(layer->in[0]->n) != 1) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    return 1;
}

/* 16-bit input codes, packed +-1 weights (out_ch, fh, fw, ceil(in_ch / 32) words, as the other
 * 1-bit weights), 1-bit output: acc = sum over the taps of (x - zx) * w, x the int16 codes, zx
 * their zero point. weights[1] (the lite call's threshold) is one signed 32-bit threshold per
 * output channel, the generator's ceil(-bias / input scale): +1 (bit 0) when acc >= threshold,
 * so a sum on the threshold gives +1 as sign(0) does, -1 (bit 1) otherwise. Padded taps hold the
 * zero point (real 0) and add nothing; dilation is read. The bits beyond the output channels are
 * written 0. */
typedef struct {
    const ai_i16* x;
    const ai_pbits* w;
    const ai_i32* th;
    ai_pbits* y;
    bin_geom g;
    ai_i32 zx;
} bin_s16_job;

/* Codes a 32-bit signed sum takes: BIN_S16_RUN x 65535 (the widest code less its zero point) is
 * below 2^31. */
#define BIN_S16_RUN 32768u

/* The sum over c < n of (x[c] - zero) * (-1 where bit c of the packed row w is set, else +1), for
 * n of at most BIN_S16_RUN. */
static inline ai_i32 bin_s16_signed_sum(const ai_i16* x, const ai_pbits* w, ai_u32 n, ai_i32 zero) {
    ai_i32 sum = 0;
    ai_u32 c;
    for (c = 0; c < n; ++c) {
        const ai_i32 v = (ai_i32)x[c] - zero;
        sum += ((w[c / 32u] >> (31u - c % 32u)) & 1u) ? -v : v;
    }
    return sum;
}

static void bin_conv_s16_run(const bin_s16_job* j) {
    const ai_size words = bin_words(j->g.in_ch), out_words = bin_words(j->g.out_ch);
    ai_i32 oy, ox, ky, kx;
    ai_u32 o;
    for (oy = 0; oy < (ai_i32)j->g.out_h; ++oy)
        for (ox = 0; ox < (ai_i32)j->g.out_w; ++ox) {
            ai_pbits* row = j->y + ((ai_size)oy * j->g.out_w + (ai_size)ox) * out_words;
            memset(row, 0, out_words * sizeof(ai_pbits));
            for (o = 0; o < j->g.out_ch; ++o) {
                ai_i64 acc = 0; /* taps x channels x 65535 can pass 32 bits */
                for (ky = 0; ky < (ai_i32)j->g.fh; ++ky) {
                    const ai_i32 iy = oy * (ai_i32)j->g.sy - j->g.py + ky * (ai_i32)j->g.dy;
                    if (iy < 0 || iy >= (ai_i32)j->g.in_h) continue;
                    for (kx = 0; kx < (ai_i32)j->g.fw; ++kx) {
                        const ai_i32 ix = ox * (ai_i32)j->g.sx - j->g.px + kx * (ai_i32)j->g.dx;
                        if (ix < 0 || ix >= (ai_i32)j->g.in_w) continue;
                        /* One tap in 32 bits: the channels are fewer than BIN_S16_RUN. */
                        acc += bin_s16_signed_sum(j->x + ((ai_size)iy * j->g.in_w + (ai_size)ix) * j->g.in_ch,
                                                  j->w + (((ai_size)o * j->g.fh + (ai_size)ky) * j->g.fw + (ai_size)kx) * words,
                                                  j->g.in_ch, j->zx);
                    }
                }
                if (acc < (ai_i64)j->th[o]) row[o / 32u] |= (ai_pbits)(1u << (31u - o % 32u));
            }
        }
}

void forward_lite_conv2d_is16os1ws1_bn_fxp(const ai_i16* in, ai_u32* out, const ai_u32* weights, const ai_i32* threshold,
                                           ai_i8* scratch, ai_u32 n_weights, ai_i16 in_w, ai_i16 in_h, ai_i16 out_w,
                                           ai_i16 out_h, ai_i16 in_ch, ai_i16 out_ch, ai_i16 filt_h, ai_i16 filt_w,
                                           ai_i32 pad_w, ai_i32 pad_h, ai_i16 stride_w, ai_i16 stride_h,
                                           ai_i16 dilation_h, ai_i16 dilation_w, ai_i16 in_zero) {
    bin_s16_job j;
    (void)scratch;
    /* The weights the call names must be those of this geometry. */
    if (!in || !out || !weights || !threshold || in_w < 0 || in_h < 0 || out_w < 0 || out_h < 0 || in_ch < 1 ||
        out_ch < 0 || filt_h < 1 || filt_w < 1 || stride_h < 1 || stride_w < 1 ||
        n_weights != (ai_u32)out_ch * (ai_u32)filt_h * (ai_u32)filt_w * (ai_u32)in_ch)
        return;
    j.x = in;
    j.w = weights;
    j.th = threshold;
    j.y = out;
    j.g.in_ch = (ai_u32)in_ch;
    j.g.in_h = (ai_u32)in_h;
    j.g.in_w = (ai_u32)in_w;
    j.g.out_ch = (ai_u32)out_ch;
    j.g.out_h = (ai_u32)out_h;
    j.g.out_w = (ai_u32)out_w;
    j.g.fh = (ai_u32)filt_h;
    j.g.fw = (ai_u32)filt_w;
    j.g.sy = (ai_u32)stride_h;
    j.g.sx = (ai_u32)stride_w;
    j.g.dy = dilation_h > 0 ? (ai_u32)dilation_h : 1u;
    j.g.dx = dilation_w > 0 ? (ai_u32)dilation_w : 1u;
    j.g.py = pad_h;
    j.g.px = pad_w;
    j.zx = in_zero;
    bin_conv_s16_run(&j);
}

/* The same on the layer record: in[0] int16 codes, weights[0] the packed rows, weights[1] the
 * thresholds. */
void forward_conv2d_is16os1ws1_bn_fxp(ai_layer* layer) {
    const ai_tensor *in, *out, *w;
    bin_s16_job j;
    if (!bin_th_record(layer, LISIDUL_FORMAT_S16, LISIDUL_FORMAT_S16, LISIDUL_FORMAT_S1, LISIDUL_FORMAT_S1, &j.g)) return;
    in = layer->in[0];
    out = layer->out[0];
    w = layer->weights[0];
    if (((const ai_layer_conv2d*)layer)->groups > 1 || (in->byte_size && in->byte_size < rt_count(in) * 2u) ||
        (out->byte_size && out->byte_size < bin_packed_bytes(out)) ||
        (w->byte_size && w->byte_size < (ai_size)j.g.out_ch * j.g.fh * j.g.fw * bin_words(j.g.in_ch) * 4u)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    j.x = (const ai_i16*)in->data;
    j.w = (const ai_pbits*)w->data;
    j.th = (const ai_i32*)layer->weights[1]->data;
    j.y = (ai_pbits*)out->data;
    j.zx = rt_zero(in);
    bin_conv_s16_run(&j);
}

/* Dense, 8-bit signed codes in, packed +-1 weights (one row of ceil(in / 32) words per output),
 * 1-bit out: acc = sum of x * w (the generator hands signed codes whose zero point is 0), +1
 * when acc >= threshold. The scratch is not used. */
void forward_lite_dense_is8os1ws1_bn_fxp(ai_pbits* out, const ai_i8* in, const ai_pbits* weights, ai_i32* scratch,
                                         ai_u32 scratch_size, ai_u32 n_channel_out, ai_u32 n_channel_in,
                                         const ai_i32* threshold) {
    const ai_size row = bin_words(n_channel_in);
    ai_u32 o, i;
    (void)scratch;
    (void)scratch_size;
    if (!out || !in || !weights || !threshold) return;
    for (o = 0; o < n_channel_out; ++o) {
        const ai_pbits* wr = weights + (ai_size)o * row;
        ai_i32 acc = 0;
        for (i = 0; i < n_channel_in; ++i) acc += bin_value(wr, i) * (ai_i32)in[i];
        bin_put_sign(out, o, acc < threshold[o]);
    }
}

/* The same on the layer record: in[0] int8 (zero point 0), out[0] 1-bit, weights[0] the packed
 * rows, weights[1] the thresholds. */
void forward_dense_is8os1ws1_bn_fxp(ai_layer* layer) {
    const ai_tensor *in, *out, *w, *tt;
    ai_u32 n_in, n_out;
    if (!rt_layer_ok(layer, 1, 1, 2) || (layer->in[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S8 ||
        !bin_is_s1(layer->out[0]) || !bin_is_s1(layer->weights[0]) ||
        (layer->weights[1]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32 || rt_zero(layer->in[0]) != 0) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    w = layer->weights[0];
    tt = layer->weights[1];
    n_in = (ai_u32)rt_count(in);
    n_out = rt_dim1(out->ch);
    if (rt_count(out) != n_out || rt_count(tt) < n_out || (w->byte_size && w->byte_size < (ai_size)n_out * bin_words(n_in) * 4u)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    forward_lite_dense_is8os1ws1_bn_fxp((ai_pbits*)out->data, (const ai_i8*)in->data, (const ai_pbits*)w->data, NULL, 0, n_out,
                                        n_in, (const ai_i32*)tt->data);
}

/* Dense, 16-bit signed codes in, packed +-1 weights (one row of ceil(in / 32) words per output),
 * 1-bit out: acc = sum of (x - in_zero) * w in 64 bits, +1 when acc >= threshold (the
 * generator's ceil(-bias / input step), so a real sum of 0 gives +1 as sign(0) does). The bits
 * beyond the output channels are written 0. */
void forward_lite_dense_is16os1ws1_bn_fxp(ai_pbits* out, const ai_i16* in, const ai_pbits* weights, ai_u32 n_channel_out,
                                          ai_u32 n_channel_in, const ai_i32* threshold, ai_i16 in_zero) {
    const ai_size row = bin_words(n_channel_in);
    ai_u32 o, i;
    if (!out || !in || !weights || !threshold) return;
    memset(out, 0, bin_words(n_channel_out) * sizeof(ai_pbits));
    for (o = 0; o < n_channel_out; ++o) {
        const ai_pbits* wr = weights + (ai_size)o * row;
        ai_i64 acc = 0; /* n_channel_in x 65535 passes 32 bits beyond 32768 inputs: runs of 32768 */
        for (i = 0; i < n_channel_in; i += BIN_S16_RUN)
            acc += bin_s16_signed_sum(in + i, wr + i / 32u, n_channel_in - i < BIN_S16_RUN ? n_channel_in - i : BIN_S16_RUN,
                                      (ai_i32)in_zero);
        if (acc < (ai_i64)threshold[o]) out[o / 32u] |= (ai_pbits)(1u << (31u - o % 32u));
    }
}

/* The same on the layer record, for an input of one or several positions (each a dense
 * computation over its channels): in[0] int16 codes, out[0] 1-bit packed per position,
 * weights[0] the packed rows, weights[1] the thresholds. */
void forward_dense_is16os1ws1_bn_fxp(ai_layer* layer) {
    const ai_tensor *in, *out, *w, *tt;
    ai_u32 n_in, n_out;
    ai_size positions, p;
    if (!rt_layer_ok(layer, 1, 1, 2) || (layer->in[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S16 ||
        !bin_is_s1(layer->out[0]) || !bin_is_s1(layer->weights[0]) ||
        (layer->weights[1]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    w = layer->weights[0];
    tt = layer->weights[1];
    n_in = rt_dim1(in->ch);
    n_out = rt_dim1(out->ch);
    positions = bin_positions(in);
    if (n_in < 1 || bin_positions(out) != positions || rt_count(tt) < n_out ||
        (in->byte_size && in->byte_size < rt_count(in) * 2u) || (out->byte_size && out->byte_size < bin_packed_bytes(out)) ||
        (w->byte_size && w->byte_size < (ai_size)n_out * bin_words(n_in) * 4u)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (p = 0; p < positions; ++p)
        forward_lite_dense_is16os1ws1_bn_fxp((ai_pbits*)out->data + p * bin_words(n_out), (const ai_i16*)in->data + p * n_in,
                                             (const ai_pbits*)w->data, n_out, n_in, (const ai_i32*)tt->data,
                                             (ai_i16)rt_zero(in));
}

/* Binary dense layers on their layer records, for an input of several positions (a dense layer
 * on (h, w, ch) computes over the channels of each position): in[0] 1-bit, packed per position;
 * out[0] 1-bit packed the same way, or float (positions x channels) with `f32_out`; weights[0]
 * the packed rows; then an optional packed {-1, +1} bias, or for the _bn forms the float scale
 * and offset of each output channel. Each position is the lite kernel's computation. */
static int bin_dense_record(ai_layer* layer, int bn, int f32_out, ai_size* positions, ai_u32* n_in, ai_u32* n_out) {
    const ai_tensor *in, *out, *w;
    int out_ok;
    if (!rt_layer_ok(layer, 1, 1, bn ? 3 : 1) || !bin_is_s1(layer->in[0]) ||
        !(f32_out ? bin_is_f32(layer->out[0]) : bin_is_s1(layer->out[0])) || !bin_is_s1(layer->weights[0]) ||
        (!bn && layer->n_weights > 2) || (bn && layer->n_weights != 3)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    in = layer->in[0];
    out = layer->out[0];
    w = layer->weights[0];
    *n_in = rt_dim1(in->ch);
    *n_out = rt_dim1(out->ch);
    *positions = bin_positions(in);
    out_ok = f32_out ? rt_count(out) == *positions * *n_out &&
                           (!out->byte_size || out->byte_size >= rt_count(out) * sizeof(ai_float))
                     : bin_positions(out) == *positions && out->byte_size >= bin_packed_bytes(out);
    if (!out_ok || in->byte_size < bin_packed_bytes(in) ||
        (w->byte_size && w->byte_size < (ai_size)*n_out * bin_words(*n_in) * 4u) ||
        (!bn && layer->n_weights == 2 &&
         (!layer->weights[1] || !bin_is_s1(layer->weights[1]) || rt_count(layer->weights[1]) < *n_out)) ||
        (bn && (!bin_is_f32(layer->weights[1]) || !bin_is_f32(layer->weights[2]) || rt_count(layer->weights[1]) < *n_out ||
                rt_count(layer->weights[2]) < *n_out))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    return 1;
}

void forward_dense_is1os1ws1(ai_layer* layer) {
    ai_size positions, p;
    ai_u32 n_in, n_out;
    if (!bin_dense_record(layer, 0, 0, &positions, &n_in, &n_out)) return;
    for (p = 0; p < positions; ++p)
        forward_lite_dense_is1os1ws1((ai_pbits*)layer->out[0]->data + p * bin_words(n_out),
                                     (const ai_pbits*)layer->in[0]->data + p * bin_words(n_in),
                                     (const ai_pbits*)layer->weights[0]->data,
                                     layer->n_weights == 2 ? (const ai_pbits*)layer->weights[1]->data : NULL, NULL, n_in,
                                     n_out);
}

void forward_dense_is1os1ws1_bn(ai_layer* layer) {
    ai_size positions, p;
    ai_u32 n_in, n_out;
    if (!bin_dense_record(layer, 1, 0, &positions, &n_in, &n_out)) return;
    for (p = 0; p < positions; ++p)
        forward_lite_dense_is1os1ws1_bn((ai_pbits*)layer->out[0]->data + p * bin_words(n_out),
                                        (const ai_pbits*)layer->in[0]->data + p * bin_words(n_in),
                                        (const ai_pbits*)layer->weights[0]->data, (const ai_float*)layer->weights[1]->data,
                                        (const ai_float*)layer->weights[2]->data, NULL, n_in, n_out);
}

void forward_dense_is1of32ws1(ai_layer* layer) {
    ai_size positions, p;
    ai_u32 n_in, n_out;
    if (!bin_dense_record(layer, 0, 1, &positions, &n_in, &n_out)) return;
    for (p = 0; p < positions; ++p)
        forward_lite_dense_is1of32ws1((ai_float*)layer->out[0]->data + p * n_out,
                                      (const ai_pbits*)layer->in[0]->data + p * bin_words(n_in),
                                      (const ai_pbits*)layer->weights[0]->data,
                                      layer->n_weights == 2 ? (const ai_pbits*)layer->weights[1]->data : NULL, NULL, n_in,
                                      n_out);
}

void forward_dense_is1of32ws1_bn(ai_layer* layer) {
    ai_size positions, p;
    ai_u32 n_in, n_out;
    if (!bin_dense_record(layer, 1, 1, &positions, &n_in, &n_out)) return;
    for (p = 0; p < positions; ++p) {
        forward_lite_dense_is1of32ws1_bn_args a = {(ai_float*)layer->out[0]->data + p * n_out,
                                                   (const ai_pbits*)layer->in[0]->data + p * bin_words(n_in),
                                                   (const ai_pbits*)layer->weights[0]->data,
                                                   (const ai_float*)layer->weights[1]->data,
                                                   (const ai_float*)layer->weights[2]->data,
                                                   NULL,
                                                   n_in,
                                                   n_out};
        forward_lite_dense_is1of32ws1_bn(&a);
    }
}
