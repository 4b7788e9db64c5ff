/* Conversions between float and quantised integer tensors, and between two quantised integer
 * formats, with TFLite's arithmetic (QUANTIZE, DEQUANTIZE and its requantising QUANTIZE):
 * - quantize: round(x / scale) + zero point, the division in float and the rounding half away
 *   from zero, saturated to the output type; forward_quantize_half_even rounds half to even, as
 *   ONNX's QuantizeLinear does (rintf under the default rounding mode, as the element-wise and
 *   convolution kernels round);
 * - dequantize: (float)(scale * (q - zero point)), the product in double (which the float product
 *   equals: see forward_dequantize);
 * - requantize: (q - in zero point) times the fixed-point multiplier of in_scale / out_scale,
 *   plus the output zero point, saturated; with equal scales a change of signedness by a zero
 *   point difference of 128 is a flip of the top bit. forward_requantize_half_even computes the
 *   dequantised value and quantizes it half to even instead, bit for bit the two kernels in a row
 *   (int32 codes in too, whose difference to the zero point is taken in double);
 * - 4-bit codes (int4, uint4) are quantised and dequantised, two a byte, never requantised;
 * - a packed {-1, +1} side (1-bit) is the sign of the float value and back (ai_binary.c).
 * A side quantised per axis holds one scale and zero point per element of that axis (see
 * stride_of). */
#include <math.h>
#include <string.h>

#include "ai_internal.h"

/* The code range of an integer tensor; 0 for a format the conversions do not take. A uint16
 * zero point is read from its byte unsigned (0 to 255), as uint8's. int32 codes are requantised
 * (TFLite's QUANTIZE from or to int32) or quantised from float (see quantize), never dequantised. */
static int code_range(const ai_tensor* t, ai_i32* lo, ai_i32* hi) {
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_S8: *lo = -128; *hi = 127; return 1;
        case LISIDUL_FORMAT_U8: *lo = 0; *hi = 255; return 1;
        case LISIDUL_FORMAT_S16: *lo = -32768; *hi = 32767; return 1;
        case LISIDUL_FORMAT_U16: *lo = 0; *hi = 65535; return 1;
        case LISIDUL_FORMAT_U4: *lo = 0; *hi = 15; return 1;
        case LISIDUL_FORMAT_S4: *lo = -8; *hi = 7; return 1;
        default: return 0;
    }
}

static int is_4bit(const ai_tensor* t) {
    const ai_u32 f = t->format & LISIDUL_FORMAT_MASK;
    return f == LISIDUL_FORMAT_U4 || f == LISIDUL_FORMAT_S4;
}

static int requantize_range(const ai_tensor* t, ai_i32* lo, ai_i32* hi) {
    if (is_4bit(t)) return 0;
    if ((t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S32) {
        *lo = -2147483647 - 1;
        *hi = 2147483647;
        return 1;
    }
    return code_range(t, lo, hi);
}

/* The zero point; an unsigned tensor's (0 to 255) is stored in its byte as the same bits. */
static int unsigned_zero(const ai_tensor* t) {
    const ai_u32 f = t->format & LISIDUL_FORMAT_MASK;
    return f == LISIDUL_FORMAT_U8 || f == LISIDUL_FORMAT_U16;
}

static ai_i32 zero_of(const ai_tensor* t) {
    if (t->format & AI_FMT_FLAG_ZERO16) return rt_zero16(t, 0);
    if (unsigned_zero(t) && t->intq.size != 0 && t->intq.zeropoint)
        return (ai_i32)(ai_u8)t->intq.zeropoint[0];
    return rt_zero(t);
}

/* Per axis: a scale and zero point for each of the intq.size steps of the quantised axis, or one
 * for the tensor. Element i is of step (i / stride) % intq.size; the stride is the layer's
 * q_stride, 0 standing for the channel axis (stride 1, as many steps as channels). */
static ai_u32 channels_of(const ai_tensor* t) { return t->ch ? t->ch : 1; }

static int per_channel(const ai_tensor* t) { return t->intq.size > 1; }

static ai_size stride_of(const ai_layer* layer) {
    const ai_u32 s = ((const ai_layer_quantize*)layer)->q_stride;
    return s ? (ai_size)s : 1;
}

static int intq_fits(const ai_layer* layer, const ai_tensor* t) {
    const ai_u32 s = ((const ai_layer_quantize*)layer)->q_stride;
    const ai_size n = rt_count(t);
    if (!t->intq.scale) return 0;
    if (t->intq.size <= 1) return 1;
    if (!t->intq.zeropoint) return 0;
    if (s == 0) return t->intq.size == channels_of(t);
    return n % ((ai_size)s * t->intq.size) == 0;
}

static ai_u32 step_of(ai_size i, ai_size stride, ai_u32 size) { return (ai_u32)((i / stride) % size); }

static ai_i32 zero_at(const ai_tensor* t, ai_u32 c) {
    if (t->intq.size == 0 || !t->intq.zeropoint) return 0;
    if (t->intq.size == 1) c = 0;
    if (t->format & AI_FMT_FLAG_ZERO16) return rt_zero16(t, c);
    if (unsigned_zero(t)) return (ai_i32)(ai_u8)t->intq.zeropoint[c];
    return (ai_i32)t->intq.zeropoint[c];
}

/* 4-bit codes sit two a byte, element 2k in the low nibble and 2k + 1 in the high one. */
static ai_i32 code_read(const ai_tensor* t, ai_size i) {
    const ai_u8* p = (const ai_u8*)t->data;
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_U4: return (ai_i32)((p[i / 2] >> (4 * (i & 1))) & 0xF);
        case LISIDUL_FORMAT_S4: return (ai_i32)(((p[i / 2] >> (4 * (i & 1))) & 0xF) ^ 8) - 8;
        case LISIDUL_FORMAT_S8: return (ai_i32)(ai_i8)p[i];
        case LISIDUL_FORMAT_U8: return (ai_i32)p[i];
        case LISIDUL_FORMAT_S32: { ai_i32 v; memcpy(&v, p + i * 4, 4); return v; }
        case LISIDUL_FORMAT_U16: { ai_u16 v; memcpy(&v, p + i * 2, 2); return (ai_i32)v; }
        default: { ai_i16 v; memcpy(&v, p + i * 2, 2); return (ai_i32)v; }
    }
}

static void code_write(const ai_tensor* t, ai_size i, ai_i32 v) {
    ai_u8* p = (ai_u8*)t->data;
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_U4:
        case LISIDUL_FORMAT_S4: {
            const unsigned shift = 4u * (unsigned)(i & 1);
            p[i / 2] = (ai_u8)((p[i / 2] & ~(0xFu << shift)) | (((ai_u32)v & 0xFu) << shift));
            return;
        }
        case LISIDUL_FORMAT_S8: p[i] = (ai_u8)(ai_i8)v; return;
        case LISIDUL_FORMAT_U8: p[i] = (ai_u8)v; return;
        case LISIDUL_FORMAT_S32: memcpy(p + i * 4, &v, 4); return;
        case LISIDUL_FORMAT_U16: { const ai_u16 q = (ai_u16)v; memcpy(p + i * 2, &q, 2); return; }
        default: { const ai_i16 q = (ai_i16)v; memcpy(p + i * 2, &q, 2); return; }
    }
}

static int is_float(const ai_tensor* t) { return (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT; }

static void bad(ai_layer* layer) {
    if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
}

/* The elements a per-tensor conversion runs over: every one the buffers hold. A tensor of more
 * axes than (n, h, w, ch) (an ONNX tensor whose leading axis is not its batch) keeps the rest in
 * its byte size only; packed 4-bit codes and sizes that disagree keep the record's count. */
static ai_size plain_count(const ai_tensor* in, const ai_tensor* out) {
    const ai_size a = rt_flat_count(in), b = rt_flat_count(out);
    return a == b && !is_4bit(in) && !is_4bit(out) ? a : rt_count(in);
}

static void quantize(ai_layer* layer, int half_even) {
    const ai_tensor *in, *out;
    const ai_float* x;
    ai_float scale;
    ai_i32 zp, lo, hi;
    ai_size i, n, stride;
    int per;
    int wide;
    if (!rt_layer_ok(layer, 1, 1, 0) || layer->out[0]->intq.size == 0 || !is_float(layer->in[0]) ||
        !(code_range(layer->out[0], &lo, &hi) ||
          ((layer->out[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S32 && requantize_range(layer->out[0], &lo, &hi)))) {
        bad(layer);
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    if (!intq_fits(layer, out) || (is_4bit(out) && out->byte_size < (rt_count(out) + 1) / 2)) {
        bad(layer);
        return;
    }
    x = (const ai_float*)in->data;
    scale = rt_scale(out, 0);
    zp = zero_of(out);
    per = per_channel(out);
    n = per ? rt_count(in) : plain_count(in, out);
    stride = stride_of(layer);
    wide = (out->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S32;
    if (half_even && !per &&
        ((out->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S8 || (out->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8)) {
        /* The quotient is clamped to the codes less the zero point: the sum is a code. */
        const ai_float lo_q = (ai_float)(lo - zp), hi_q = (ai_float)(hi - zp);
        ai_u8* y = (ai_u8*)out->data;
#if defined(RT_DSP) && defined(__GNUC__) && defined(__ARM_FP) && (__ARM_FP & 4) && !defined(__FAST_MATH__)
        /* VCVTR rounds in the FPSCR's mode, as the sum with 1.5 2^23 does (to nearest, ties to
         * even, unless a program changes it), saturates and gives 0 for NaN. With the zero point
         * in the code range, clamping the sum there is clamping the quotient to [lo_q, hi_q]
         * (past +-511 every zero point saturates alike): half the steps of the float compares. */
        if (zp < lo || zp > hi) {
            for (i = 0; i < n; ++i) y[i] = (ai_u8)((ai_i32)rt_rint_within(x[i] / scale, lo_q, hi_q) + zp);
        } else if ((out->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S8) {
            for (i = 0; i < n; ++i) {
                union { ai_float f; ai_i32 i; } r;
                __asm__("vcvtr.s32.f32 %0, %1" : "=t"(r.f) : "t"(x[i] / scale));
                y[i] = (ai_u8)(ai_i8)__ssat(__ssat(r.i, 10) + zp, 8);
            }
        } else {
            for (i = 0; i < n; ++i) {
                union { ai_float f; ai_i32 i; } r;
                __asm__("vcvtr.s32.f32 %0, %1" : "=t"(r.f) : "t"(x[i] / scale));
                y[i] = (ai_u8)__usat(__ssat(r.i, 10) + zp, 8);
            }
        }
#else
        for (i = 0; i < n; ++i) y[i] = (ai_u8)((ai_i32)rt_rint_within(x[i] / scale, lo_q, hi_q) + zp);
#endif
        return;
    }
    for (i = 0; i < n; ++i) {
        ai_float q;
        ai_i32 v;
        if (per) {
            const ai_u32 c = step_of(i, stride, out->intq.size);
            scale = out->intq.scale[c];
            zp = zero_at(out, c);
        }
        q = half_even ? rintf(x[i] / scale) : ai_roundf(x[i] / scale);
        /* Far outside every code range (and NaN, which has no code: 0) before the integer cast. */
        if (q != q) q = 0.0f;
        if (wide) {
            /* int32 codes: the quotient saturates at the type's ends (2^31 is a float, 2^31 - 1 is
             * not), the zero point is added in 64 bits. */
            ai_i64 w = q >= 2147483648.0f ? (ai_i64)2147483647 : q <= -2147483648.0f ? -(ai_i64)2147483648 : (ai_i64)q;
            w += zp;
            code_write(out, i, (ai_i32)(w > hi ? hi : w < lo ? lo : w));
            continue;
        }
        if (q > 1.0e9f) q = 1.0e9f;
        if (q < -1.0e9f) q = -1.0e9f;
        v = (ai_i32)q + zp;
        code_write(out, i, RT_MIN(RT_MAX(v, lo), hi));
    }
}

/* A packed {-1, +1} output is quantised by its sign here only: the half-to-even kernel (ONNX's
 * QuantizeLinear, which has no such type) refuses it, and a firmware of ONNX codes does not link
 * the bit packing. */
void forward_quantize(ai_layer* layer) {
    if (layer && layer->n_out >= 1 && layer->out[0] && (layer->out[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S1) {
        rt_quantize_binary(layer);
        return;
    }
    quantize(layer, 0);
}

void forward_quantize_half_even(ai_layer* layer) { quantize(layer, 1); }

void forward_dequantize(ai_layer* layer) {
    const ai_tensor *in, *out;
    ai_float* y;
    ai_float scale;
    ai_i32 zp, lo, hi;
    ai_size i, n;
    if (layer && layer->n_in >= 1 && layer->in[0] && (layer->in[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S1) {
        rt_dequantize_binary(layer);
        return;
    }
    if (!rt_layer_ok(layer, 1, 1, 0) || layer->in[0]->intq.size == 0 || !is_float(layer->out[0]) ||
        !code_range(layer->in[0], &lo, &hi)) {
        bad(layer);
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    if (!intq_fits(layer, in) || (is_4bit(in) && in->byte_size < (rt_count(in) + 1) / 2)) {
        bad(layer);
        return;
    }
    /* The codes are of 16 bits at most: a float scale times a code less its zero point (below
     * 2^17) is exact in double, so the double product rounded to float is the float product, the
     * one rounding either way (gradual underflow included): no double arithmetic, which a
     * single-precision FPU does in software. */
    y = (ai_float*)out->data;
    scale = rt_scale(in, 0);
    zp = zero_of(in);
    n = per_channel(in) ? rt_count(in) : plain_count(in, out);
    if (per_channel(in)) {
        const ai_size stride = stride_of(layer);
        for (i = 0; i < n; ++i) {
            const ai_u32 c = step_of(i, stride, in->intq.size);
            y[i] = in->intq.scale[c] * (ai_float)(code_read(in, i) - zero_at(in, c));
        }
        return;
    }
    if ((in->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S8 || (in->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8) {
        /* One loop for both byte codes: an int8 code is its byte with the top bit flipped, less 128. */
        const ai_u8* x = (const ai_u8*)in->data;
        const ai_u32 flip = (in->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S8 ? 0x80u : 0u;
        const ai_i32 base = (ai_i32)flip + zp;
        for (i = 0; i < n; ++i) y[i] = scale * (ai_float)((ai_i32)(x[i] ^ flip) - base);
        return;
    }
    for (i = 0; i < n; ++i) y[i] = scale * (ai_float)(code_read(in, i) - zp);
}

void forward_requantize(ai_layer* layer) {
    const ai_tensor *in, *out;
    ai_i32 in_lo, in_hi, lo, hi, in_zp, out_zp, mult, shift;
    ai_size i, n;
    if (!rt_layer_ok(layer, 1, 1, 0) || layer->in[0]->intq.size == 0 || layer->out[0]->intq.size == 0 ||
        !requantize_range(layer->in[0], &in_lo, &in_hi) || !requantize_range(layer->out[0], &lo, &hi)) {
        bad(layer);
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    if (!intq_fits(layer, in) || !intq_fits(layer, out) ||
        (per_channel(in) && per_channel(out) && in->intq.size != out->intq.size)) {
        bad(layer);
        return;
    }
    n = rt_count(in);
    if (per_channel(in) || per_channel(out)) {
        /* A multiplier per step of the axis; the step count is that of the per-axis side. */
        const ai_u32 steps = per_channel(in) ? in->intq.size : out->intq.size;
        const ai_size stride = stride_of(layer);
        ai_u32 c;
        for (c = 0; c < steps; ++c) {
            ai_size block;
            in_zp = zero_at(in, c);
            out_zp = zero_at(out, c);
            ai_quantize_multiplier((double)rt_scale(in, c) / (double)rt_scale(out, c), &mult, &shift);
            for (block = (ai_size)c * stride; block < n; block += (ai_size)steps * stride)
                for (i = block; i < block + stride; ++i) {
                    const ai_i32 x = (ai_i32)((ai_u32)code_read(in, i) - (ai_u32)in_zp);
                    const ai_i64 v = (ai_i64)ai_multiply_by_quantized_multiplier(x, mult, shift) + out_zp;
                    code_write(out, i, (ai_i32)RT_MIN(RT_MAX(v, (ai_i64)lo), (ai_i64)hi));
                }
        }
        return;
    }
    n = plain_count(in, out);
    in_zp = zero_of(in);
    out_zp = zero_of(out);
    ai_quantize_multiplier((double)rt_scale(in, 0) / (double)rt_scale(out, 0), &mult, &shift);
    if (mult == (1 << 30) && shift == 1 && (ai_i64)in_hi - in_lo == 255 && (ai_i64)hi - lo == 255 && in_lo != lo &&
        in_zp - out_zp == in_lo - lo) {
        /* int8 <-> uint8 with one scale and zero points 128 apart: the same bytes, top bit flipped. */
        const ai_u8* x = (const ai_u8*)in->data;
        ai_u8* y = (ai_u8*)out->data;
        for (i = 0; i < n; ++i) y[i] = (ai_u8)(x[i] ^ 0x80u);
        return;
    }
    /* An int32 code less its zero point wraps, as the framework's int32 arithmetic does; the output
     * zero point is added in 64 bits, so an int32 output saturates instead of overflowing. */
    for (i = 0; i < n; ++i) {
        const ai_i32 x = (ai_i32)((ai_u32)code_read(in, i) - (ai_u32)in_zp);
        const ai_i64 v = (ai_i64)ai_multiply_by_quantized_multiplier(x, mult, shift) + out_zp;
        code_write(out, i, (ai_i32)RT_MIN(RT_MAX(v, (ai_i64)lo), (ai_i64)hi));
    }
}

void forward_requantize_half_even(ai_layer* layer) {
    const ai_tensor *in, *out;
    ai_i32 in_lo, in_hi, lo, hi;
    ai_size i, n, stride;
    if (!rt_layer_ok(layer, 1, 1, 0) || layer->in[0]->intq.size == 0 || layer->out[0]->intq.size == 0 ||
        !requantize_range(layer->in[0], &in_lo, &in_hi) || !code_range(layer->out[0], &lo, &hi) ||
        is_4bit(layer->out[0])) {
        bad(layer);
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    if (!intq_fits(layer, in) || !intq_fits(layer, out) ||
        (per_channel(in) && per_channel(out) && in->intq.size != out->intq.size)) {
        bad(layer);
        return;
    }
    n = per_channel(in) || per_channel(out) ? rt_count(in) : plain_count(in, out);
    stride = stride_of(layer);
    for (i = 0; i < n; ++i) {
        const ai_u32 a = per_channel(in) ? step_of(i, stride, in->intq.size) : 0;
        const ai_u32 b = per_channel(out) ? step_of(i, stride, out->intq.size) : 0;
        const ai_i32 zin = per_channel(in) ? zero_at(in, a) : zero_of(in);
        const ai_i32 zout = per_channel(out) ? zero_at(out, b) : zero_of(out);
        /* As forward_dequantize computes the real value, and forward_quantize_half_even its code. */
        const ai_float real = (ai_float)((double)rt_scale(in, a) * ((double)code_read(in, i) - (double)zin));
        ai_float q = rintf(real / rt_scale(out, b));
        ai_i32 v;
        if (q > 1.0e9f) q = 1.0e9f;
        if (q < -1.0e9f) q = -1.0e9f;
        v = (ai_i32)q + zout;
        code_write(out, i, RT_MIN(RT_MAX(v, lo), hi));
    }
}
