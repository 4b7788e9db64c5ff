/* Data movement and conversion layers: concat, reshape, cast (pad: ai_pad.c; quantize,
 * dequantize and requantize: ai_conversion.c). */
#include <math.h>
#include <string.h>

#include "ai_internal.h"

static ai_u32 d(ai_u32 v) { return v ? v : 1; }

/* An 8-bit quantised tensor's zero point, an unsigned one's read unsigned; 0 when `t` is no such
 * tensor. */
static int concat_q8(const ai_tensor* t, ai_i32* zero) {
    const ai_u32 f = t->format & LISIDUL_FORMAT_MASK;
    if ((f != LISIDUL_FORMAT_S8 && f != LISIDUL_FORMAT_U8) || t->intq.size == 0 || !t->intq.scale) return 0;
    *zero = !t->intq.zeropoint ? 0 : f == LISIDUL_FORMAT_U8 ? (ai_i32)(ai_u8)t->intq.zeropoint[0] : (ai_i32)t->intq.zeropoint[0];
    return 1;
}

/* Rows of an 8-bit input whose quantisation is not the output's: each code requantised (as the
 * requantize kernel does) to the output's scale and zero point, saturated. */
static void concat_requantised(const ai_tensor* t, const ai_tensor* out, ai_size outer, ai_size part,
                               ai_size inner_out, ai_size offset, ai_i32 in_zp, ai_i32 out_zp) {
    const int in_u8 = (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8;
    const int out_u8 = (out->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8;
    const ai_i32 lo = out_u8 ? 0 : -128, hi = out_u8 ? 255 : 127;
    ai_i32 mult, shift;
    ai_size i, j;
    ai_quantize_multiplier((double)rt_scale(t, 0) / (double)rt_scale(out, 0), &mult, &shift);
    for (i = 0; i < outer; ++i) {
        const ai_u8* x = (const ai_u8*)t->data + i * part;
        ai_u8* y = (ai_u8*)out->data + i * inner_out + offset;
        for (j = 0; j < part; ++j) {
            const ai_i32 q = in_u8 ? (ai_i32)x[j] : (ai_i32)(ai_i8)x[j];
            const ai_i32 v = ai_multiply_by_quantized_multiplier(q - in_zp, mult, shift) + out_zp;
            const ai_i32 c = RT_MIN(RT_MAX(v, lo), hi);
            y[j] = out_u8 ? (ai_u8)c : (ai_u8)(ai_i8)c;
        }
    }
}

void forward_concat(ai_layer* layer) {
    const ai_layer_concat* l = (const ai_layer_concat*)layer;
    const ai_tensor* out;
    ai_size es, outer, inner_out, offset, i;
    ai_u16 k;
    if (!rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = 0; k < layer->n_in; ++k)
        if (!layer->in[k] || !layer->in[k]->data) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    out = layer->out[0];
    es = rt_elem_size(out);
    /* Over (n, h, w, ch): the bytes of one outer step of the output and of each input. */
    switch (l->axis ? l->axis : AI_AXIS_CHANNEL) {
        case AI_AXIS_CHANNEL: outer = d(out->n) * d(out->h) * d(out->w); break;
        case AI_AXIS_WIDTH: outer = d(out->n) * d(out->h); break;
        case AI_AXIS_HEIGHT: outer = d(out->n); break;
        case AI_AXIS_BATCH: outer = d(l->n_outer); break;
        default: layer->status = AI_LAYER_STATUS_BAD_PARAMS; return;
    }
    if ((l->n_outer && (l->axis != AI_AXIS_BATCH || d(out->n) % l->n_outer != 0)) || rt_count(out) % outer != 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    inner_out = rt_count(out) / outer * es;
    offset = 0;
    for (k = 0; k < layer->n_in; ++k) {
        const ai_tensor* t = layer->in[k];
        const ai_size part = rt_count(t) / outer * es;
        if (rt_count(t) % outer != 0 || offset + part > inner_out) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        {
            ai_i32 in_zp, out_zp;
            /* An input quantised otherwise than the output (the compiler lets a concatenation take
             * an 8-bit input without a conversion in front) is requantised, not copied. */
            if (concat_q8(t, &in_zp) && concat_q8(out, &out_zp) &&
                (in_zp != out_zp || rt_scale(t, 0) != rt_scale(out, 0) ||
                 (t->format & LISIDUL_FORMAT_MASK) != (out->format & LISIDUL_FORMAT_MASK))) {
                concat_requantised(t, out, outer, part, inner_out, offset, in_zp, out_zp);
                offset += part;
                continue;
            }
        }
        for (i = 0; i < outer; ++i)
            memmove((ai_u8*)out->data + i * inner_out + offset, (const ai_u8*)t->data + i * part, part);
        offset += part;
    }
}

void forward_reshape(ai_layer* layer) {
    ai_size bytes;
    /* A flat copy: the elements of every axis, those of a fifth one too. */
    if (!rt_layer_ok(layer, 1, 1, 0) || rt_flat_count(layer->in[0]) != rt_flat_count(layer->out[0])) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    bytes = rt_flat_count(layer->in[0]) * rt_elem_size(layer->in[0]);
    if (layer->out[0]->data != layer->in[0]->data) memmove(layer->out[0]->data, layer->in[0]->data, bytes);
}

/* Element type conversion (TFLite CAST): float to integer truncates toward zero, saturating at the
 * type's range (NaN gives 0); anything to bool is "not zero"; bool reads as 0 or 1. */
static int cast_read(const ai_tensor* t, ai_size i, double* v) {
    const ai_u8* p = (const ai_u8*)t->data;
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_FLOAT: { ai_float f; memcpy(&f, p + i * 4, 4); *v = (double)f; return 1; }
        case LISIDUL_FORMAT_S32: { ai_i32 q; memcpy(&q, p + i * 4, 4); *v = (double)q; return 1; }
        case LISIDUL_FORMAT_U32: { ai_u32 q; memcpy(&q, p + i * 4, 4); *v = (double)q; return 1; }
        case LISIDUL_FORMAT_S16: { ai_i16 q; memcpy(&q, p + i * 2, 2); *v = (double)q; return 1; }
        case LISIDUL_FORMAT_U16: { ai_u16 q; memcpy(&q, p + i * 2, 2); *v = (double)q; return 1; }
        case LISIDUL_FORMAT_S8: *v = (double)(ai_i8)p[i]; return 1;
        case LISIDUL_FORMAT_U8: *v = (double)p[i]; return 1;
        case LISIDUL_FORMAT_BOOL: *v = p[i] != 0u ? 1.0 : 0.0; return 1;
        default: return 0;
    }
}

static double cast_int(double v, double lo, double hi) {
    if (v != v) return 0.0;
    if (v <= lo) return lo;
    if (v >= hi) return hi;
    return v < 0.0 ? -floor(-v) : floor(v);
}

static int cast_write(const ai_tensor* t, ai_size i, double v) {
    ai_u8* p = (ai_u8*)t->data;
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_FLOAT: { const ai_float f = (ai_float)v; memcpy(p + i * 4, &f, 4); return 1; }
        case LISIDUL_FORMAT_S32: { const ai_i32 q = (ai_i32)cast_int(v, -2147483648.0, 2147483647.0); memcpy(p + i * 4, &q, 4); return 1; }
        case LISIDUL_FORMAT_U32: { const ai_u32 q = (ai_u32)cast_int(v, 0.0, 4294967295.0); memcpy(p + i * 4, &q, 4); return 1; }
        case LISIDUL_FORMAT_S16: { const ai_i16 q = (ai_i16)cast_int(v, -32768.0, 32767.0); memcpy(p + i * 2, &q, 2); return 1; }
        case LISIDUL_FORMAT_U16: { const ai_u16 q = (ai_u16)cast_int(v, 0.0, 65535.0); memcpy(p + i * 2, &q, 2); return 1; }
        case LISIDUL_FORMAT_S8: p[i] = (ai_u8)(ai_i8)cast_int(v, -128.0, 127.0); return 1;
        case LISIDUL_FORMAT_U8: p[i] = (ai_u8)cast_int(v, 0.0, 255.0); return 1;
        case LISIDUL_FORMAT_BOOL: p[i] = (ai_u8)(v != 0.0); return 1;
        default: return 0;
    }
}

/* Each element read exactly and written by `write` (the formats checked by the caller). */
static void cast_each(ai_layer* layer, int (*write)(const ai_tensor*, ai_size, double)) {
    const ai_tensor* in = layer->in[0];
    const ai_tensor* out = layer->out[0];
    const ai_size n = rt_count(in);
    ai_size i;
    double v = 0.0;
    for (i = 0; i < n; ++i) {
        cast_read(in, i, &v);
        write(out, i, v);
    }
}

void forward_cast(ai_layer* layer) {
    double v = 0.0;
    if (!rt_layer_ok(layer, 1, 1, 0) || rt_count(layer->in[0]) != rt_count(layer->out[0]) ||
        !cast_read(layer->in[0], 0, &v) || !cast_write(layer->out[0], 0, 0.0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    cast_each(layer, cast_write);
}

/* An integer value read exactly (every 32-bit integer fits a double's significand) written modulo
 * 2^n into an n-bit integer type, as two's complement arithmetic narrows it. */
static int cast_wrap_write(const ai_tensor* t, ai_size i, double v) {
    ai_u8* p = (ai_u8*)t->data;
    const ai_i64 w = (ai_i64)v;
    const ai_u32 u = (ai_u32)((ai_u64)w & 0xffffffffu);
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_S32: case LISIDUL_FORMAT_U32: memcpy(p + i * 4, &u, 4); return 1;
        case LISIDUL_FORMAT_S16: case LISIDUL_FORMAT_U16: { const ai_u16 q = (ai_u16)(u & 0xffffu); memcpy(p + i * 2, &q, 2); return 1; }
        case LISIDUL_FORMAT_S8: case LISIDUL_FORMAT_U8: p[i] = (ai_u8)(u & 0xffu); return 1;
        default: return 0;
    }
}

static int cast_integer_format(const ai_tensor* t) {
    switch (t->format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_S32: case LISIDUL_FORMAT_U32: case LISIDUL_FORMAT_S16:
        case LISIDUL_FORMAT_U16: case LISIDUL_FORMAT_S8: case LISIDUL_FORMAT_U8: return 1;
        default: return 0;
    }
}

void forward_cast_wrap(ai_layer* layer) {
    if (!rt_layer_ok(layer, 1, 1, 0) || rt_count(layer->in[0]) != rt_count(layer->out[0]) ||
        !cast_integer_format(layer->in[0]) || !cast_integer_format(layer->out[0])) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    cast_each(layer, cast_wrap_write);
}

/* The binary16 value nearest `bits` (a float32's pattern), as a float32 pattern: ties to the even
 * half, beyond the largest half (65504, ties at 65520 included) infinity, below 2^-14 the
 * subnormal halves (multiples of 2^-24), a NaN stays a NaN. Integer arithmetic only, so that
 * neither the FPU's rounding mode nor flush-to-zero can change the result. */
static ai_u32 round_to_half_bits(ai_u32 bits) {
    const ai_u32 sign = bits & 0x80000000u, mag = bits & 0x7fffffffu;
    const ai_u32 exp = mag >> 23;
    if (exp == 0xffu) {
        /* Infinity stays; a NaN keeps the payload a half holds, and stays a NaN without it. */
        if ((mag & 0x007fffffu) == 0u) return bits;
        return sign | ((mag & 0xffffe000u) == 0x7f800000u ? 0x7fc00000u : (mag & 0xffffe000u));
    }
    if (exp >= 113u) {
        /* A normal half: 10 of the 23 fraction bits stay; a carry may reach the exponent. */
        ai_u32 r = mag + 0x0fffu + ((mag >> 13) & 1u);
        r &= 0xffffe000u;
        return sign | (r > 0x477fe000u ? 0x7f800000u : r);
    }
    if (exp < 102u) return sign; /* below 2^-25: zero (2^-25 itself is a tie, to even zero) */
    {
        /* A subnormal half: the significand in units of 2^-24, rounded to even. */
        const ai_u32 sig = (mag & 0x007fffffu) | 0x00800000u;
        const ai_u32 shift = 126u - exp; /* 14..24 */
        const ai_u32 rem = sig & ((1u << shift) - 1u), half = 1u << (shift - 1u);
        ai_u32 q = sig >> shift;
        float f;
        ai_u32 out;
        if (rem > half || (rem == half && (q & 1u))) ++q;
        f = (float)q * 5.9604644775390625e-08f; /* exact: q <= 1024, times 2^-24 */
        memcpy(&out, &f, 4);
        return sign | out;
    }
}

/* The bfloat16 value nearest `bits` (a float32's pattern), as a float32 pattern: the top 16 bits
 * rounded to even (a carry may reach infinity), a NaN kept a quiet NaN. bfloat16 has float32's
 * exponent range, so no case is left. */
static ai_u32 round_to_bfloat16_bits(ai_u32 bits) {
    if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0u) return (bits | 0x00400000u) & 0xffff0000u;
    return (bits + 0x7fffu + ((bits >> 16) & 1u)) & 0xffff0000u;
}

/* Each float32 value rounded to a narrower float format and held again as float32. */
static void cast_float_rounded(ai_layer* layer, ai_u32 (*round_bits)(ai_u32)) {
    const ai_tensor *in, *out;
    ai_size i, n;
    if (!rt_layer_ok(layer, 1, 1, 0) || rt_count(layer->in[0]) != rt_count(layer->out[0]) ||
        (layer->in[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (layer->out[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    n = rt_count(in);
    for (i = 0; i < n; ++i) {
        ai_u32 b;
        memcpy(&b, (const ai_u8*)in->data + i * 4, 4);
        b = round_bits(b);
        memcpy((ai_u8*)out->data + i * 4, &b, 4);
    }
}

void forward_cast_bfloat16(ai_layer* layer) { cast_float_rounded(layer, round_to_bfloat16_bits); }

void forward_cast_float16(ai_layer* layer) { cast_float_rounded(layer, round_to_half_bits); }
