/* Shape-specialised int8 convolution bodies: the same bytes as the portable ones in ai_conv.c,
 * with far fewer instructions. Channel-last tensors only. The filter window is clipped once per
 * output pixel (no bounds test per tap); a clipped filter row of a plain convolution is one
 * contiguous run of input and of weights, so its dot product runs over (taps x channels) at once,
 * four output channels sharing each input load. Requantisation parameters are formed once per
 * channel per call, from the double's bits. */
#include "ai_internal.h"

/* Channels whose multipliers are held at once. */
#define RT_FAST_BLOCK 64

int rt_conv_s8_fast_ok(const rt_conv* c, const rt_conv_post* post) {
    if (post && post->pool_kind != 0) return 0;
    if (c->in_ch_first || c->out_ch_first) return 0;
    if (c->dx != 1 || c->dy != 1) return 0;
    if (!c->depthwise && c->groups != 1) return 0;
    return 1;
}

static void multipliers(const rt_conv* c, int oc0, int n, ai_i32* mult, ai_i32* shift) {
    int k;
    for (k = 0; k < n; ++k) {
        const ai_float ws = c->w_scales[c->n_w_scales > 1 ? oc0 + k : 0];
        rt_quantize_multiplier((double)c->in_scale * (double)ws / (double)c->out_scale, &mult[k], &shift[k]);
    }
}

static ai_i8 requant(const rt_conv* c, ai_i32 acc, ai_i32 mult, ai_i32 shift) {
    acc = rt_mbqm(acc, mult, shift) + c->out_offset;
    acc = RT_MAX(acc, c->act_min);
    acc = RT_MIN(acc, c->act_max);
    return (ai_i8)acc;
}

/* Clipped window [lo, hi) of the filter taps along one axis. */
static void window(int origin, int filter, int extent, int* lo, int* hi) {
    *lo = origin < 0 ? -origin : 0;
    *hi = extent - origin < filter ? extent - origin : filter;
    if (*hi < *lo) *hi = *lo;
}

static void conv_plain(const rt_conv* c, int b) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const ai_i8* w = (const ai_i8*)c->w;
    const ai_i32* bias = (const ai_i32*)c->bias;
    const int in_ch = c->in_ch, out_ch = c->out_ch;
    const ai_i32 off = c->in_offset;
    const ai_size wstride = (ai_size)c->fh * c->fw * in_ch; /* one output channel's filter */
    ai_i32 mult[RT_FAST_BLOCK], shift[RT_FAST_BLOCK];
    int oc0, oy, ox;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_FAST_BLOCK) {
        const int nb = RT_MIN(RT_FAST_BLOCK, out_ch - oc0);
        multipliers(c, oc0, nb, mult, shift);
        for (oy = 0; oy < c->out_h; ++oy) {
            int fy0, fy1;
            const int y0 = oy * c->sy - c->py;
            window(y0, c->fh, c->in_h, &fy0, &fy1);
            for (ox = 0; ox < c->out_w; ++ox) {
                int fx0, fx1, k = 0;
                const int x0 = ox * c->sx - c->px;
                ai_i8* o = out + ((ai_size)oy * c->out_w + ox) * out_ch + oc0;
                ai_size len;
                window(x0, c->fw, c->in_w, &fx0, &fx1);
                len = (ai_size)(fx1 - fx0) * in_ch;
                for (; k + 4 <= nb; k += 4) {
                    const int oc = oc0 + k;
                    ai_i32 a0 = bias ? bias[oc] : 0, a1 = bias ? bias[oc + 1] : 0;
                    ai_i32 a2 = bias ? bias[oc + 2] : 0, a3 = bias ? bias[oc + 3] : 0;
                    int fy;
                    for (fy = fy0; fy < fy1; ++fy) {
                        const ai_i8* ip = in + ((ai_size)(y0 + fy) * c->in_w + (x0 + fx0)) * in_ch;
                        const ai_i8* w0 = w + (ai_size)oc * wstride + ((ai_size)fy * c->fw + fx0) * in_ch;
                        const ai_i8* w1 = w0 + wstride;
                        const ai_i8* w2 = w1 + wstride;
                        const ai_i8* w3 = w2 + wstride;
                        ai_size i;
                        for (i = 0; i < len; ++i) {
                            const ai_i32 xv = (ai_i32)ip[i] + off;
                            a0 += (ai_i32)w0[i] * xv;
                            a1 += (ai_i32)w1[i] * xv;
                            a2 += (ai_i32)w2[i] * xv;
                            a3 += (ai_i32)w3[i] * xv;
                        }
                    }
                    o[k] = requant(c, a0, mult[k], shift[k]);
                    o[k + 1] = requant(c, a1, mult[k + 1], shift[k + 1]);
                    o[k + 2] = requant(c, a2, mult[k + 2], shift[k + 2]);
                    o[k + 3] = requant(c, a3, mult[k + 3], shift[k + 3]);
                }
                for (; k < nb; ++k) {
                    const int oc = oc0 + k;
                    ai_i32 a = bias ? bias[oc] : 0;
                    int fy;
                    for (fy = fy0; fy < fy1; ++fy) {
                        const ai_i8* ip = in + ((ai_size)(y0 + fy) * c->in_w + (x0 + fx0)) * in_ch;
                        const ai_i8* wp = w + (ai_size)oc * wstride + ((ai_size)fy * c->fw + fx0) * in_ch;
                        ai_size i;
                        for (i = 0; i < len; ++i) a += (ai_i32)wp[i] * ((ai_i32)ip[i] + off);
                    }
                    o[k] = requant(c, a, mult[k], shift[k]);
                }
            }
        }
    }
}

static void conv_depthwise(const rt_conv* c, int b) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const ai_i8* w = (const ai_i8*)c->w; /* (fh, fw, out_ch) */
    const ai_i32* bias = (const ai_i32*)c->bias;
    const int in_ch = c->in_ch, out_ch = c->out_ch, dm = c->out_ch / c->in_ch;
    const ai_i32 off = c->in_offset;
    ai_i32 mult[RT_FAST_BLOCK], shift[RT_FAST_BLOCK];
    int oc0, oy, ox;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_FAST_BLOCK) {
        const int nb = RT_MIN(RT_FAST_BLOCK, out_ch - oc0);
        multipliers(c, oc0, nb, mult, shift);
        for (oy = 0; oy < c->out_h; ++oy) {
            int fy0, fy1;
            const int y0 = oy * c->sy - c->py;
            window(y0, c->fh, c->in_h, &fy0, &fy1);
            for (ox = 0; ox < c->out_w; ++ox) {
                int fx0, fx1, k = 0;
                const int x0 = ox * c->sx - c->px;
                ai_i8* o = out + ((ai_size)oy * c->out_w + ox) * out_ch + oc0;
                window(x0, c->fw, c->in_w, &fx0, &fx1);
                if (dm == 1) {
                    /* Four neighbouring channels: neighbouring inputs and weights at every tap. */
                    for (; k + 4 <= nb; k += 4) {
                        const int oc = oc0 + k;
                        ai_i32 a0 = bias ? bias[oc] : 0, a1 = bias ? bias[oc + 1] : 0;
                        ai_i32 a2 = bias ? bias[oc + 2] : 0, a3 = bias ? bias[oc + 3] : 0;
                        int fy, fx;
                        for (fy = fy0; fy < fy1; ++fy) {
                            const ai_i8* ip = in + ((ai_size)(y0 + fy) * c->in_w + (x0 + fx0)) * in_ch + oc;
                            const ai_i8* wp = w + ((ai_size)fy * c->fw + fx0) * out_ch + oc;
                            for (fx = fx0; fx < fx1; ++fx, ip += in_ch, wp += out_ch) {
                                a0 += (ai_i32)wp[0] * ((ai_i32)ip[0] + off);
                                a1 += (ai_i32)wp[1] * ((ai_i32)ip[1] + off);
                                a2 += (ai_i32)wp[2] * ((ai_i32)ip[2] + off);
                                a3 += (ai_i32)wp[3] * ((ai_i32)ip[3] + off);
                            }
                        }
                        o[k] = requant(c, a0, mult[k], shift[k]);
                        o[k + 1] = requant(c, a1, mult[k + 1], shift[k + 1]);
                        o[k + 2] = requant(c, a2, mult[k + 2], shift[k + 2]);
                        o[k + 3] = requant(c, a3, mult[k + 3], shift[k + 3]);
                    }
                }
                for (; k < nb; ++k) {
                    const int oc = oc0 + k;
                    ai_i32 a = bias ? bias[oc] : 0;
                    int fy, fx;
                    for (fy = fy0; fy < fy1; ++fy) {
                        const ai_i8* ip = in + ((ai_size)(y0 + fy) * c->in_w + (x0 + fx0)) * in_ch + oc / dm;
                        const ai_i8* wp = w + ((ai_size)fy * c->fw + fx0) * out_ch + oc;
                        for (fx = fx0; fx < fx1; ++fx, ip += in_ch, wp += out_ch)
                            a += (ai_i32)wp[0] * ((ai_i32)ip[0] + off);
                    }
                    o[k] = requant(c, a, mult[k], shift[k]);
                }
            }
        }
    }
}

void rt_conv_s8_fast(const rt_conv* c, const rt_conv_post* post) {
    int b;
    for (b = 0; b < c->batches; ++b) {
        if (c->depthwise) conv_depthwise(c, b);
        else conv_plain(c, b);
    }
    if (post && post->nl_func) {
        ai_i8* out = (ai_i8*)c->out;
        const ai_size n = (ai_size)c->batches * (ai_size)c->out_h * (ai_size)c->out_w * (ai_size)c->out_ch;
        post->nl_func(out, out, n, post->nl_params, post->nl_fmt, post->nl_fmt);
    }
}
