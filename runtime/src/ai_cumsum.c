/* CumSum: the running sums of an (n, h, w, ch) tensor along one axis, in float32 (summed in
 * float32 in the order of the axis, as the reference runtimes do), in 32- or 64-bit integers
 * (summed unsigned, so an overflow wraps instead of being undefined) or in int8 codes (below).
 * Each element is read before its sum is written, so the output may be the input's buffer. A
 * description that does not fit is refused (status BAD_PARAMS) before any value is written. */
#include "ai_internal.h"

/* int8 codes, as TFLite Micro computes them: each code less the input zero point, shifted left
 * by 20 and halved (an exact y * 2^19), summed in 32 bits (wrapping, as the framework's sum does
 * on every core it runs on), and each sum brought to the output by the multiplier of
 * 2 * s_in / (2^20 * s_out) (below one), plus the output zero point, clamped to the int8 codes.
 * The sum starts at minus the input zero point (scaled the same way), not at 0: the framework's
 * sums carry that constant, and the codes must be its codes. */
typedef struct {
    ai_u32 start;
    ai_i32 zero_in, zero_out, mult, shift;
} rt_cumsum_q;

static int rt_cumsum_q_make(const ai_tensor* in, const ai_tensor* out, rt_cumsum_q* q) {
    const double s_in = (double)rt_scale(in, 0), s_out = (double)rt_scale(out, 0);
    if (in->intq.size != 1 || out->intq.size != 1 || !(s_in > 0.0) || !(s_out > 0.0)) return 0;
    ai_quantize_multiplier(2.0 * s_in / ((double)(1 << 20) * s_out), &q->mult, &q->shift);
    if (q->mult <= 0 || q->shift > 0) return 0;
    q->zero_in = rt_zero(in);
    q->zero_out = rt_zero(out);
    q->start = (ai_u32)(-q->zero_in) << 19;
    return 1;
}

void forward_cumsum(ai_layer* layer) {
    const ai_layer_cumsum* l = (const ai_layer_cumsum*)layer;
    const ai_tensor *in, *out;
    ai_u32 format;
    ai_size size, stride, outer, o, i, s;
    rt_cumsum_q q = {0u, 0, 0, 0, 0};
    if (!layer || !rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    format = in->format & LISIDUL_FORMAT_MASK;
    if ((format != LISIDUL_FORMAT_FLOAT && format != LISIDUL_FORMAT_S32 && format != LISIDUL_FORMAT_S64 &&
         format != LISIDUL_FORMAT_S8) ||
        (out->format & LISIDUL_FORMAT_MASK) != format || !in->data || !out->data ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        !rt_axis_lines(in, l->axis, l->n_outer, l->n_inner, &size, &stride) || rt_count(in) != rt_count(out) ||
        (format == LISIDUL_FORMAT_S8 && !rt_cumsum_q_make(in, out, &q))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    outer = rt_count(in) / (size * stride);
    for (o = 0; o < outer; ++o) {
        for (i = 0; i < stride; ++i) {
            const ai_size first = o * size * stride + i;
            ai_float accf = 0.0f;
            ai_u32 acc32 = format == LISIDUL_FORMAT_S8 ? q.start : 0u;
            ai_u64 acc64 = 0u;
            for (s = 0; s < size; ++s) {
                const ai_size at = first + (l->reverse ? size - 1u - s : s) * stride;
                if (format == LISIDUL_FORMAT_FLOAT) {
                    const ai_float v = ((const ai_float*)in->data)[at];
                    ((ai_float*)out->data)[at] = l->exclusive ? accf : accf + v;
                    accf += v;
                } else if (format == LISIDUL_FORMAT_S8) {
                    const ai_u32 v = (ai_u32)((ai_i32)((const ai_i8*)in->data)[at] - q.zero_in) << 19;
                    const ai_i32 sum = (ai_i32)(l->exclusive ? acc32 : acc32 + v);
                    const ai_i32 r = rt_mbqm(sum, q.mult, q.shift) + q.zero_out;
                    ((ai_i8*)out->data)[at] = (ai_i8)RT_MIN(RT_MAX(r, -128), 127);
                    acc32 += v;
                } else if (format == LISIDUL_FORMAT_S32) {
                    const ai_u32 v = (ai_u32)((const ai_i32*)in->data)[at];
                    ((ai_i32*)out->data)[at] = (ai_i32)(l->exclusive ? acc32 : acc32 + v);
                    acc32 += v;
                } else {
                    const ai_u64 v = (ai_u64)((const ai_i64*)in->data)[at];
                    ((ai_i64*)out->data)[at] = (ai_i64)(l->exclusive ? acc64 : acc64 + v);
                    acc64 += v;
                }
            }
        }
    }
}
