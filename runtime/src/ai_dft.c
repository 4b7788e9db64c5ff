/* DFT and STFT in float32, walking the flat tensors in the model's order.
 *
 * The input is seen as (outer, samples, inner, c_in): the transformed axis of samples elements, the
 * axes before it folded into outer, those after it (but the last) into inner, and c_in 1 (real)
 * or 2 (real, imaginary). The output is (outer, bins, inner, 2), or for an STFT (outer, frames,
 * bins, 2). The transform is the plain sum over the first min(samples, length) elements (the rest
 * count as zeros) with the twiddle table the compiler wrote, so no sine or cosine is computed here.
 * A description that does not fit the tensors is refused (status BAD_PARAMS) before any element
 * is written. */
#include "ai_internal.h"

/* One output element: sum over j < count of x[j] * w^(k j), x[j] at src + j * stride (c_in
 * floats), each times win[j] when a window is given. */
static void dft_point(const ai_float* src, ai_size stride, ai_u32 c_in, ai_u32 count, ai_u32 k, ai_u32 length,
                      const ai_float* twiddle, const ai_float* win, ai_i32 sign, ai_float* dst) {
    ai_float re = 0.0f, im = 0.0f;
    ai_u32 j, t = 0;
    for (j = 0; j < count; ++j) {
        const ai_float* x = src + (ai_size)j * stride;
        const ai_float a = win ? x[0] * win[j] : x[0];
        const ai_float b = c_in == 2 ? (win ? x[1] * win[j] : x[1]) : 0.0f;
        const ai_float c = twiddle[2u * t], s = twiddle[2u * t + 1u];
        /* (a + ib)(c - i sign s) */
        re += a * c + (ai_float)sign * b * s;
        im += b * c - (ai_float)sign * a * s;
        t += k;
        if (t >= length) t %= length;
    }
    dst[0] = re;
    dst[1] = im;
}

void forward_dft(ai_layer* layer) {
    const ai_layer_dft* l = (const ai_layer_dft*)layer;
    const ai_tensor *in, *out;
    const ai_float *x, *twiddle, *win = 0;
    ai_float* y;
    ai_size in_count, out_count, o, i, f, k, frames;
    ai_u32 count;
    ai_i32 sign;
    if (!rt_layer_ok(layer, 1, 1, 0) || layer->in[0]->data == layer->out[0]->data || !l->twiddle ||
        !l->twiddle->data || l->length < 1 || l->twiddle->size != 2u * (ai_size)l->length || l->samples < 1 ||
        l->outer < 1 || l->inner < 1 || (l->c_in != 1 && l->c_in != 2) || l->bins < 1 || l->bins > l->length) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    frames = l->frames ? l->frames : 1;
    if (l->frames) {
        /* An STFT: one axis of samples, every frame inside the signal. */
        if (l->inner != 1 || l->frame_step < 1 || l->length > l->samples ||
            (frames - 1) * (ai_size)l->frame_step + l->length > l->samples) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        if (layer->n_in >= 2 && layer->in[1] && layer->in[1]->data) {
            /* The window given at run time. */
            if ((layer->in[1]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
                layer->in[1]->byte_size != (ai_size)l->length * sizeof(ai_float)) {
                layer->status = AI_LAYER_STATUS_BAD_PARAMS;
                return;
            }
            win = (const ai_float*)layer->in[1]->data;
        } else if (l->window) {
            if (!l->window->data || l->window->size != l->length) {
                layer->status = AI_LAYER_STATUS_BAD_PARAMS;
                return;
            }
            win = (const ai_float*)l->window->data;
        }
    }
    in_count = (ai_size)l->outer * l->samples * l->inner * l->c_in;
    out_count = (ai_size)l->outer * frames * l->bins * l->inner * 2u;
    if ((in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || in->byte_size < in_count * sizeof(ai_float) ||
        out->byte_size != out_count * sizeof(ai_float)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_float*)in->data;
    y = (ai_float*)out->data;
    twiddle = (const ai_float*)l->twiddle->data;
    sign = l->inverse ? -1 : 1;
    count = l->frames ? l->length : (l->samples < l->length ? l->samples : l->length);
    for (o = 0; o < l->outer; ++o)
        for (f = 0; f < frames; ++f)
            for (k = 0; k < l->bins; ++k)
                for (i = 0; i < l->inner; ++i) {
                    const ai_float* src =
                        x + ((o * l->samples + f * (ai_size)l->frame_step) * l->inner + i) * l->c_in;
                    ai_float* dst = y + (((o * frames + f) * l->bins + k) * l->inner + i) * 2u;
                    dft_point(src, (ai_size)l->inner * l->c_in, l->c_in, count, (ai_u32)k, l->length, twiddle, win,
                              sign, dst);
                    if (l->inverse) {
                        dst[0] /= (ai_float)l->length;
                        dst[1] /= (ai_float)l->length;
                    }
                }
}
