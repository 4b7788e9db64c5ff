/* Dense and convolution kernels that mix a 1-bit ({-1, +1}) operand with wider ones.
 * The 1-bit layout is the one ai_binary.c describes: the channels of a position packed into
 * 32-bit words, the first channel in the most significant bit, bit 1 standing for -1, the bits
 * beyond the last channel ignored. */
#include "ai_internal.h"

/* sum over i of s_i * w[i], s_i the {-1, +1} value i of a packed row, in input order. */
static ai_float bfx_sign_dot(const ai_pbits* signs, const ai_float* w, ai_u32 n) {
    ai_float s = 0.0f;
    ai_u32 i;
    for (i = 0; i < n; ++i) s += ((signs[i / 32u] >> (31u - i % 32u)) & 1u) ? -w[i] : w[i];
    return s;
}

/* 1-bit input, float weights (one row of n_channel_in a output), float bias or none. */
void forward_lite_dense_is1of32wf32(ai_float* out, const ai_pbits* in, const ai_float* weights, const ai_float* bias,
                                    ai_i32* scratch, ai_u32 n_channel_in, ai_u32 n_channel_out) {
    ai_u32 o;
    (void)scratch;
    if (!out || !in || !weights) return;
    for (o = 0; o < n_channel_out; ++o) {
        const ai_float s = bfx_sign_dot(in, weights + (ai_size)o * n_channel_in, n_channel_in);
        out[o] = bias ? s + bias[o] : s;
    }
}

/* As above, then scale * sum + offset per output (a NULL scale is 1, a NULL offset 0). */
void forward_lite_dense_is1of32wf32_bn(ai_float* out, const ai_pbits* in, const ai_float* weights, const ai_float* scale,
                                       const ai_float* offset, ai_i32* scratch, ai_u32 n_channel_in, ai_u32 n_channel_out) {
    ai_u32 o;
    (void)scratch;
    if (!out || !in || !weights) return;
    for (o = 0; o < n_channel_out; ++o) {
        const ai_float s = bfx_sign_dot(in, weights + (ai_size)o * n_channel_in, n_channel_in);
        out[o] = (scale ? scale[o] * s : s) + (offset ? offset[o] : 0.0f);
    }
}

/* Binary convolutions with a 16-bit output, called with their operands (no layer record).
 * in: 1-bit (h, w, ch); weights: 1-bit rows of ceil(in_ch / 32) words, one row per (output
 * channel, filter row, filter column). With s the sum of +-1 products over the N = fh x fw x in_ch
 * taps and m = (s + N) / 2, out = scale * m - offset, rounded half away from zero and saturated
 * to the 16-bit range: the generator folds the output's scale and zero point (and a bias) into
 * scale and offset, so scale 2 / step and offset (N - bias) / step - zero give the output code.
 * Padded taps read pad_value (-1, else +1) when pad_sign, and add nothing otherwise. */
typedef struct {
    const ai_pbits* in;
    const ai_pbits* weights;
    const ai_float* scale;
    const ai_float* offset;
    ai_u32 in_ch, out_ch;
    ai_i32 in_w, in_h, out_w, out_h, filt_w, filt_h, pad_w, pad_h, stride_w, stride_h;
    int pad_sign;
    ai_i32 pad_value;
} bfx_conv16;

static int bfx_conv16_ok(const bfx_conv16* c) {
    return c->in && c->weights && c->scale && c->offset && c->in_ch > 0 && c->out_w >= 0 && c->out_h >= 0 &&
           c->in_w > 0 && c->in_h > 0 && c->filt_w > 0 && c->filt_h > 0 && c->stride_w > 0 && c->stride_h > 0;
}

/* The real value of output (oy, ox, o) before rounding. */
static ai_float bfx_conv16_value(const bfx_conv16* c, ai_i32 oy, ai_i32 ox, ai_u32 o) {
    const ai_size words = ((ai_size)c->in_ch + 31u) / 32u;
    const ai_u32 used = c->in_ch % 32u;
    const ai_pbits tail = used == 0 ? 0xFFFFFFFFu : (ai_pbits)(0xFFFFFFFFu << (32u - used));
    const ai_pbits pad_word = c->pad_value == -1 ? 0xFFFFFFFFu : 0u;
    const ai_i32 taps = c->filt_h * c->filt_w * (ai_i32)c->in_ch;
    ai_i32 differ = 0, skipped = 0, ky, kx;
    ai_size k;
    for (ky = 0; ky < c->filt_h; ++ky) {
        const ai_i32 iy = oy * c->stride_h - c->pad_h + ky;
        for (kx = 0; kx < c->filt_w; ++kx) {
            const ai_i32 ix = ox * c->stride_w - c->pad_w + kx;
            const ai_pbits* wr = c->weights + (((ai_size)o * (ai_size)c->filt_h + (ai_size)ky) * (ai_size)c->filt_w + (ai_size)kx) * words;
            const int inside = iy >= 0 && iy < c->in_h && ix >= 0 && ix < c->in_w;
            const ai_pbits* xr = inside ? c->in + ((ai_size)iy * (ai_size)c->in_w + (ai_size)ix) * words : NULL;
            if (!inside && !c->pad_sign) {
                skipped += (ai_i32)c->in_ch;
                continue;
            }
            for (k = 0; k < words; ++k) {
                ai_pbits d = (inside ? xr[k] : pad_word) ^ wr[k];
                if (k + 1 == words) d &= tail;
                while (d) {
                    d &= d - 1u;
                    ++differ;
                }
            }
        }
    }
    /* s = (taps - skipped) - 2 differ, m = (s + taps) / 2 */
    return c->scale[o] * ((ai_float)(taps - differ) - 0.5f * (ai_float)skipped) - c->offset[o];
}

static ai_i32 bfx_round_saturate(ai_float v, ai_i32 low, ai_i32 high) {
    const ai_float r = v >= 0.0f ? v + 0.5f : v - 0.5f;
    if (!(r > (ai_float)low)) return low; /* NaN reads as the low end */
    if (r >= (ai_float)high) return high;
    return (ai_i32)r;
}

static void bfx_conv16_run(const bfx_conv16* c, ai_i16* out_s, ai_u16* out_u) {
    ai_i32 oy, ox;
    ai_u32 o;
    if (!bfx_conv16_ok(c) || (!out_s && !out_u)) return;
    for (oy = 0; oy < c->out_h; ++oy)
        for (ox = 0; ox < c->out_w; ++ox) {
            const ai_size at = ((ai_size)oy * (ai_size)c->out_w + (ai_size)ox) * c->out_ch;
            for (o = 0; o < c->out_ch; ++o) {
                const ai_float v = bfx_conv16_value(c, oy, ox, o);
                if (out_s)
                    out_s[at + o] = (ai_i16)bfx_round_saturate(v, -32768, 32767);
                else
                    out_u[at + o] = (ai_u16)bfx_round_saturate(v, 0, 65535);
            }
        }
}

#define BFX_CONV16_FILL(c, pad_sign_, pad_value_)                                                                   \
    do {                                                                                                            \
        (c).in = in;                                                                                                \
        (c).weights = weights;                                                                                      \
        (c).scale = scale;                                                                                          \
        (c).offset = offset;                                                                                        \
        (c).in_ch = in_ch;                                                                                          \
        (c).out_ch = out_ch;                                                                                        \
        (c).in_w = in_w;                                                                                            \
        (c).in_h = in_h;                                                                                            \
        (c).out_w = out_w;                                                                                          \
        (c).out_h = out_h;                                                                                          \
        (c).filt_w = filt_w;                                                                                        \
        (c).filt_h = filt_h;                                                                                        \
        (c).pad_w = pad_w;                                                                                          \
        (c).pad_h = pad_h;                                                                                          \
        (c).stride_w = stride_w;                                                                                    \
        (c).stride_h = stride_h;                                                                                    \
        (c).pad_sign = (pad_sign_);                                                                                 \
        (c).pad_value = (pad_value_);                                                                               \
        (void)scratch;                                                                                              \
    } while (0)

#define BFX_CONV16_PAD0(name, out_type, s_ptr, u_ptr)                                                               \
    void name(const ai_pbits* in, out_type* out, const ai_pbits* weights, ai_float* scratch, ai_u32 in_ch,          \
              ai_u32 out_ch, ai_i32 in_w, ai_i32 in_h, ai_i32 out_w, ai_i32 out_h, ai_i32 filt_w, ai_i32 filt_h,    \
              ai_i32 pad_w, ai_i32 pad_h, ai_i32 stride_w, ai_i32 stride_h, const ai_float* scale,                  \
              const ai_float* offset) {                                                                             \
        bfx_conv16 c;                                                                                               \
        BFX_CONV16_FILL(c, 0, 0);                                                                                   \
        bfx_conv16_run(&c, s_ptr, u_ptr);                                                                           \
    }
#define BFX_CONV16_PAD1(name, out_type, s_ptr, u_ptr)                                                               \
    void name(const ai_pbits* in, out_type* out, const ai_pbits* weights, ai_float* scratch, ai_u32 in_ch,          \
              ai_u32 out_ch, ai_i32 in_w, ai_i32 in_h, ai_i32 out_w, ai_i32 out_h, ai_i32 filt_w, ai_i32 filt_h,    \
              ai_i32 pad_w, ai_i32 pad_h, ai_i32 stride_w, ai_i32 stride_h, const ai_float* scale,                  \
              const ai_float* offset, ai_i32 pad_value) {                                                           \
        bfx_conv16 c;                                                                                               \
        BFX_CONV16_FILL(c, 1, pad_value);                                                                           \
        bfx_conv16_run(&c, s_ptr, u_ptr);                                                                           \
    }

BFX_CONV16_PAD0(forward_lite_conv2d_is1os16ws1_bn_pad0_fxp, ai_i16, out, NULL)
BFX_CONV16_PAD1(forward_lite_conv2d_is1os16ws1_bn_pad1_fxp, ai_i16, out, NULL)
BFX_CONV16_PAD1(forward_lite_conv2d_is1os16ws1_bn_pad1_optim1_fxp, ai_i16, out, NULL)
BFX_CONV16_PAD0(forward_lite_conv2d_is1ou16ws1_bn_pad0_fxp, ai_u16, NULL, out)
BFX_CONV16_PAD1(forward_lite_conv2d_is1ou16ws1_bn_pad1_fxp, ai_u16, NULL, out)
BFX_CONV16_PAD1(forward_lite_conv2d_is1ou16ws1_bn_pad1_optim1_fxp, ai_u16, NULL, out)

/* 16-bit input codes, 1-bit weights, 16-bit codes out at the input's scale: out = the sum over
 * the taps of (x - in_zero) * w, saturated. Padded taps read in_zero (the real 0) and add
 * nothing. The generator sends only layers without bias whose output scale is the input's and
 * whose output zero point is 0 here (the call carries neither). */
void forward_lite_conv2d_is16os16ws1_fxp(const ai_i16* in, ai_i16* out, const ai_pbits* weights, ai_i8* scratch,
                                         ai_i16 in_w, ai_i16 in_h, ai_i16 out_w, ai_i16 out_h, ai_u32 in_ch, ai_u32 out_ch,
                                         ai_u32 n_weights, ai_i16 filt_h, ai_i16 filt_w, ai_i32 pad_w, ai_i32 pad_h,
                                         ai_i16 stride_w, ai_i16 stride_h, ai_i16 dilation_h, ai_i16 dilation_w,
                                         ai_i16 in_zero) {
    const ai_size words = ((ai_size)in_ch + 31u) / 32u;
    ai_i32 oy, ox, ky, kx;
    ai_u32 o, c;
    (void)scratch;
    (void)n_weights;
    if (!in || !out || !weights || in_ch == 0 || filt_h <= 0 || filt_w <= 0 || stride_h <= 0 || stride_w <= 0) return;
    if (dilation_h <= 0) dilation_h = 1;
    if (dilation_w <= 0) dilation_w = 1;
    for (oy = 0; oy < out_h; ++oy)
        for (ox = 0; ox < out_w; ++ox)
            for (o = 0; o < out_ch; ++o) {
                ai_i32 acc = 0; /* |sum| <= taps x 65535: 32 bits hold 32768 taps */
                for (ky = 0; ky < filt_h; ++ky) {
                    const ai_i32 iy = oy * stride_h - pad_h + ky * dilation_h;
                    if (iy < 0 || iy >= in_h) continue;
                    for (kx = 0; kx < filt_w; ++kx) {
                        const ai_i32 ix = ox * stride_w - pad_w + kx * dilation_w;
                        const ai_i16* x;
                        const ai_pbits* wr;
                        if (ix < 0 || ix >= in_w) continue;
                        x = in + ((ai_size)iy * (ai_size)in_w + (ai_size)ix) * in_ch;
                        wr = weights + (((ai_size)o * (ai_size)filt_h + (ai_size)ky) * (ai_size)filt_w + (ai_size)kx) * words;
                        for (c = 0; c < in_ch; ++c) {
                            const ai_i32 v = (ai_i32)x[c] - (ai_i32)in_zero;
                            acc += ((wr[c / 32u] >> (31u - c % 32u)) & 1u) ? -v : v;
                        }
                    }
                }
                out[((ai_size)oy * (ai_size)out_w + (ai_size)ox) * out_ch + o] =
                    (ai_i16)(acc > 32767 ? 32767 : acc < -32768 ? -32768 : acc);
            }
}

/* Dense layer read from its record (ai_layer_dense_dqnn): in[0] 8-bit codes (signed, or
 * unsigned when the format says so) with their zero point, weights[0] 1-bit rows of
 * ceil(n_in / 32) words, one row per output; then either nothing, a float bias, or the float
 * scale and offset of each output (the generator folds the input scale and any bias into
 * them). out = scale * sum((code - zero) * w) + offset, in float, one row of n_in codes per
 * output row. */
static void bfx_dense_s8_f32(ai_layer* layer) {
    const ai_tensor *in, *out, *w;
    const ai_float *scale = NULL, *offset = NULL, *bias = NULL;
    ai_u32 n_in, n_out, o, i;
    ai_size rows, r, words;
    ai_i32 zero;
    int is_u8;
    if (!rt_layer_ok(layer, 1, 1, 1) || layer->n_weights > 3) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    w = layer->weights[0];
    is_u8 = (in->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8;
    n_in = rt_dim1(in->ch);
    n_out = rt_dim1(out->ch);
    words = ((ai_size)n_in + 31u) / 32u;
    rows = rt_count(in) / n_in;
    if (((in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S8 && !is_u8) ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (w->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S1 || !w->data || !in->data || !out->data ||
        rt_count(out) != rows * n_out || w->byte_size < (ai_size)n_out * words * 4u) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (layer->n_weights >= 2) {
        /* Two more: scale and offset (a NULL bias slot before them counts as none). */
        const ai_tensor* a = layer->weights[1];
        const ai_tensor* b = layer->n_weights == 3 ? layer->weights[2] : NULL;
        if ((a && ((a->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || rt_count(a) < n_out || !a->data)) ||
            (b && ((b->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || rt_count(b) < n_out || !b->data))) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        if (layer->n_weights == 2) bias = a ? (const ai_float*)a->data : NULL;
        else {
            scale = a ? (const ai_float*)a->data : NULL;
            offset = b ? (const ai_float*)b->data : NULL;
        }
    }
    /* A uint8 zero point (0 to 255) is stored as its byte. */
    zero = is_u8 && in->intq.size && in->intq.zeropoint ? (ai_i32)(ai_u8)in->intq.zeropoint[0] : rt_zero(in);
    for (r = 0; r < rows; ++r) {
        const ai_i8* xs = (const ai_i8*)in->data + r * n_in;
        const ai_u8* xu = (const ai_u8*)in->data + r * n_in;
        ai_float* y = (ai_float*)out->data + r * n_out;
        for (o = 0; o < n_out; ++o) {
            const ai_pbits* wr = (const ai_pbits*)w->data + (ai_size)o * words;
            ai_i32 acc = 0; /* |acc| <= 255 x n_in */
            for (i = 0; i < n_in; ++i) {
                const ai_i32 v = (is_u8 ? (ai_i32)xu[i] : (ai_i32)xs[i]) - zero;
                acc += ((wr[i / 32u] >> (31u - i % 32u)) & 1u) ? -v : v;
            }
            y[o] = (scale ? scale[o] * (ai_float)acc : (ai_float)acc) + (offset ? offset[o] : 0.0f) +
                   (bias ? bias[o] : 0.0f);
        }
    }
}

void forward_dense_is8of32ws1(ai_layer* layer) { bfx_dense_s8_f32(layer); }
void forward_dense_is8of32ws1_bn(ai_layer* layer) { bfx_dense_s8_f32(layer); }
