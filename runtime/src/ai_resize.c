/* Resize by zero insertion (the upsample of a transposed convolution split into an ordinary
 * one): along h and w the n input samples land scale apart, (n - 1) * scale + 1 output samples,
 * the gaps holding the real value 0: 0.0f for float tensors, the zero point's code for 8-bit
 * and signed 16-bit ones. Tensors are (n, h, w, ch) channel last. A description whose sizes do not follow the
 * rule is refused (status BAD_PARAMS) before any byte is written. */
#include <math.h>
#include <string.h>

#include "ai_internal.h"

/* The (n, h, w, ch) sizes of a resize's one input and one output. */
typedef struct {
    ai_u32 n, ih, iw, ic, on, oh, ow, oc;
} rt_resize_dims;

/* The common checks of the resize kernels (one input and one output, both with data, not in
 * place) and their sizes; false, with status BAD_PARAMS, when a check fails. */
/* A format without the flags of where its tensor lives: a model input or output (or a constant)
 * holds the same codes as an activation of its format. */
#define RT_RESIZE_CODES(f) ((f) & ~(AI_FMT_FLAG_IS_IO | AI_FMT_FLAG_CONST | AI_FMT_FLAG_STATIC))

static ai_bool resize_dims(ai_layer* layer, rt_resize_dims* d) {
    const ai_tensor *in, *out;
    RT_MOVE_LAYER_GUARD(layer, AI_FALSE);
    in = layer->in[0];
    out = layer->out[0];
    d->n = rt_dim1(in->n);
    d->ih = rt_dim1(in->h);
    d->iw = rt_dim1(in->w);
    d->ic = rt_dim1(in->ch);
    d->on = rt_dim1(out->n);
    d->oh = rt_dim1(out->h);
    d->ow = rt_dim1(out->w);
    d->oc = rt_dim1(out->ch);
    return AI_TRUE;
}

void forward_upsample_zeros(ai_layer* layer) {
    const ai_layer_resize* l = (const ai_layer_resize*)layer;
    const ai_tensor *in, *out;
    rt_resize_dims d;
    ai_u32 n, ih, iw, ch, oh, ow, sh, sw, b, y, x;
    ai_size es, total, k;
    if (!resize_dims(layer, &d)) return;
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(in);
    n = d.n;
    ih = d.ih;
    iw = d.iw;
    ch = d.ic;
    oh = d.oh;
    ow = d.ow;
    sh = l->scale.h;
    sw = l->scale.w;
    if ((es != 1 && es != 2 && es != 4) || rt_elem_size(out) != es || d.on != n || d.oc != ch ||
        sh < 1 || sw < 1 || oh != (ih - 1) * sh + 1 || ow != (iw - 1) * sw + 1 ||
        ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        (es == 1 && (l->zero_code < -128 || l->zero_code > 255)) ||
        (es == 2 && (l->zero_code < -32768 || l->zero_code > 32767))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    total = (ai_size)n * oh * ow * ch;
    if (es == 1) {
        memset(out->data, (int)(l->zero_code & 0xff), total);
    } else if (es == 2) {
        ai_i16* o = (ai_i16*)out->data;
        for (k = 0; k < total; ++k) o[k] = (ai_i16)l->zero_code;
    } else {
        ai_float* o = (ai_float*)out->data;
        for (k = 0; k < total; ++k) o[k] = 0.0f;
    }
    for (b = 0; b < n; ++b)
        for (y = 0; y < ih; ++y)
            for (x = 0; x < iw; ++x) {
                const ai_size src = (((ai_size)b * ih + y) * iw + x) * ch;
                const ai_size dst = (((ai_size)b * oh + (ai_size)y * sh) * ow + (ai_size)x * sw) * ch;
                memcpy((ai_u8*)out->data + dst * es, (const ai_u8*)in->data + src * es, (ai_size)ch * es);
            }
}

/* One resized axis: the layer's coordinate rule, its input and output sizes, its scale and (for
 * tf_crop_and_resize) its region of interest. */
typedef struct {
    ai_i32 rule;
    ai_u32 in_n, out_n;
    ai_float scale, roi0, roi1;
} rt_resize_axis;

static rt_resize_axis resize_axis(ai_i32 rule, ai_u32 in_n, ai_u32 out_n, ai_float scale, const ai_float roi[2]) {
    rt_resize_axis a;
    a.rule = rule;
    a.in_n = in_n;
    a.out_n = out_n;
    a.scale = scale;
    a.roi0 = roi[0];
    a.roi1 = roi[1];
    return a;
}

/* The input coordinate of output index o, by the axis's rule, not clamped (float arithmetic in
 * ONNX Runtime's order). */
static float coordinate_of(const rt_resize_axis* a, ai_u32 o) {
    switch (a->rule) {
        case 1: return a->out_n > 1 ? (float)o * (float)(a->in_n - 1) / (float)(a->out_n - 1) : 0.0f;
        case 2: return (float)o / a->scale;
        case 3: return a->out_n > 1 ? ((float)o + 0.5f) / a->scale - 0.5f : 0.0f;
        /* An axis of scale one keeps its indexes, as ONNX Runtime maps it (the half-sample shift,
         * rounded up, would read the next one). */
        case 4: return a->scale == 1.0f ? (float)o : ((float)o + 0.5f) / a->scale;
        case 5:
            return a->out_n > 1 ? a->roi0 * (float)(a->in_n - 1) +
                                      (float)o * (a->roi1 - a->roi0) * (float)(a->in_n - 1) / (float)(a->out_n - 1)
                                : 0.5f * (a->roi0 + a->roi1) * (float)(a->in_n - 1);
        case 6: {
            /* half_pixel_symmetric: half_pixel shifted so that a truncated output stays centred. */
            const float adjustment = (float)a->out_n / (a->scale * (float)a->in_n);
            const float offset = (float)a->in_n / 2.0f * (1.0f - adjustment);
            return offset + ((float)o + 0.5f) / a->scale - 0.5f;
        }
        default: return ((float)o + 0.5f) / a->scale - 0.5f;
    }
}

/* Whether output index o of a tf_crop_and_resize axis reads outside the input (its value is then
 * the layer's extrapolation value). */
static ai_bool outside_of(const rt_resize_axis* a, ai_u32 o) {
    float x;
    if (a->rule != 5) return AI_FALSE;
    x = coordinate_of(a, o);
    return x < 0.0f || x > (float)(a->in_n - 1);
}

/* The input coordinate of output index o clamped to [0, in_n - 1]; lo, hi and t: the two samples
 * it lies between and its weight. */
static void source_of(const rt_resize_axis* a, ai_u32 o, ai_u32* lo, ai_u32* hi, ai_float* t) {
    float x = coordinate_of(a, o);
    if (x < 0.0f) x = 0.0f;
    if (x > (float)(a->in_n - 1)) x = (float)(a->in_n - 1);
    *lo = (ai_u32)x;
    *hi = *lo + 1 < a->in_n ? *lo + 1 : *lo;
    *t = x - (float)*lo;
}

/* A coordinate rule the float kernels run: every one but tf_half_pixel_for_nn, a rule of the
 * nearest mode (which runs that one too). */
static ai_bool rule_ok(ai_i32 rule, ai_bool nearest) { return rule >= 0 && rule <= 6 && (nearest || rule != 4); }

/* What the rule-driven resizes (linear, nearest, cubic) all ask of a description: the batch
 * kept, every scale positive, a rule they know, channel-last tensors. */
static ai_bool resize_rule_ok(const ai_layer* layer, const rt_resize_dims* d, ai_bool nearest) {
    const ai_layer_resize* l = (const ai_layer_resize*)layer;
    return d->on == d->n && l->scale_h > 0.0f && l->scale_w > 0.0f && l->scale_ch > 0.0f &&
           rule_ok(l->coordinate, nearest) && !((layer->in[0]->flags | layer->out[0]->flags) & QVAI_FLAG_CHANNEL_FIRST);
}

/* The h, w and ch axes of a resize by the layer's rule, scales and regions. */
static void resize_axes(const ai_layer_resize* l, const rt_resize_dims* d, rt_resize_axis* ay, rt_resize_axis* ax,
                        rt_resize_axis* ac) {
    *ay = resize_axis(l->coordinate, d->ih, d->oh, l->scale_h, l->roi_h);
    *ax = resize_axis(l->coordinate, d->iw, d->ow, l->scale_w, l->roi_w);
    *ac = resize_axis(l->coordinate, d->ic, d->oc, l->scale_ch, l->roi_ch);
}

/* The interpolation point of output index o in 1/1024 units of the input axis, and its two
 * samples, as TFLite's integer bilinear kernel computes them: scale_10 is in/out rounded to
 * 1/1024 (align_corners: (in - 1)/(out - 1)); divisions truncate toward zero as C's do. */
static void source_of_10(ai_bool half_pixel, ai_i32 o, ai_i32 scale_10, ai_i32 in_n, ai_i32* at, ai_i32* lo,
                         ai_i32* hi) {
    *at = half_pixel ? o * scale_10 + scale_10 / 2 - (1 << 9) : o * scale_10;
    *lo = *at / (1 << 10) > 0 ? *at / (1 << 10) : 0;
    *hi = (*at + (1 << 10) - 1) / (1 << 10) < in_n - 1 ? (*at + (1 << 10) - 1) / (1 << 10) : in_n - 1;
}

static ai_i32 scale_10_of(ai_i32 rule, ai_i32 in_n, ai_i32 out_n) {
    if (rule == 1 && out_n > 1) return ((1 << 10) * (in_n - 1) + (out_n - 1) / 2) / (out_n - 1);
    return ((1 << 10) * in_n + out_n / 2) / out_n;
}

/* int8 codes of one scale and zero point on both sides, h and w resized (ch kept): the four
 * samples weighted in 1/2^20 units, rounded half away from zero. */
static void resize_linear_s8(const ai_layer_resize* l, const ai_tensor* in, const ai_tensor* out) {
    const ai_i32 n = (ai_i32)rt_dim1(in->n), ih = (ai_i32)rt_dim1(in->h), iw = (ai_i32)rt_dim1(in->w);
    const ai_i32 ch = (ai_i32)rt_dim1(in->ch), oh = (ai_i32)rt_dim1(out->h), ow = (ai_i32)rt_dim1(out->w);
    const ai_bool half = l->coordinate == 0;
    const ai_i32 sh = scale_10_of(l->coordinate, ih, oh), sw = scale_10_of(l->coordinate, iw, ow);
    const ai_i8* x = (const ai_i8*)in->data;
    ai_i8* y = (ai_i8*)out->data;
    ai_i32 b, i, j, k;
    for (b = 0; b < n; ++b)
        for (i = 0; i < oh; ++i) {
            ai_i32 ay, y0, y1;
            source_of_10(half, i, sh, ih, &ay, &y0, &y1);
            for (j = 0; j < ow; ++j) {
                ai_i32 ax, x0, x1;
                const ai_i8* p = x + (ai_size)b * (ai_size)(ih * iw * ch);
                source_of_10(half, j, sw, iw, &ax, &x0, &x1);
                for (k = 0; k < ch; ++k) {
                    const ai_i64 dy = ay - (1 << 10) * y0, dx = ax - (1 << 10) * x0;
                    const ai_i64 sum = (ai_i64)p[((ai_size)y0 * iw + x0) * ch + k] * ((1 << 10) - dy) * ((1 << 10) - dx) +
                                       (ai_i64)p[((ai_size)y1 * iw + x0) * ch + k] * dy * ((1 << 10) - dx) +
                                       (ai_i64)p[((ai_size)y0 * iw + x1) * ch + k] * ((1 << 10) - dy) * dx +
                                       (ai_i64)p[((ai_size)y1 * iw + x1) * ch + k] * dy * dx;
                    const ai_i64 round = sum > 0 ? (1 << 19) : -(1 << 19);
                    y[(((ai_size)b * oh + i) * ow + j) * ch + k] = (ai_i8)((sum + round) / (1 << 20));
                }
            }
        }
}

/* The antialiasing filters (of support 2 and 4 input samples before widening): the triangle
 * and Keys' cubic of parameter a. */
static float aa_filter(ai_bool cubic, float a, float x) {
    if (x < 0.0f) x = -x;
    if (!cubic) return x < 1.0f ? 1.0f - x : 0.0f;
    if (x < 1.0f) return ((a + 2.0f) * x - (a + 3.0f)) * x * x + 1.0f;
    if (x < 2.0f) return (((x - 5.0f) * x + 8.0f) * x - 4.0f) * a;
    return 0.0f;
}

/* The window of output index o on an antialiased axis: the input samples lo .. hi - 1 (some
 * outside the input unless exclude), centre and step of the filter's argument, the weights' sum.
 * On an axis it shrinks the support widens by in/out and the argument narrows by out/in. */
typedef struct {
    ai_i32 lo, hi;
    float center, step;
    double total;
} rt_aa_window;

static rt_aa_window aa_window(const rt_resize_axis* a, ai_bool cubic, float ca, ai_i32 exclude, ai_u32 o) {
    rt_aa_window w;
    const float widen = 1.0f / a->scale;
    const float half = cubic ? 2.0f : 1.0f;
    const float support = widen >= 1.0f ? half * widen : half;
    ai_i32 x;
    w.step = widen >= 1.0f ? 1.0f / widen : 1.0f;
    /* A scale of 1 keeps each sample where it is, whatever the coordinate rule. */
    w.center = 0.5f + (widen == 1.0f ? (float)o : coordinate_of(a, o));
    w.lo = (ai_i32)floorf(w.center - support + 0.5f);
    w.hi = (ai_i32)floorf(w.center + support + 0.5f);
    if (exclude) {
        if (w.lo < 0) w.lo = 0;
        if (w.hi > (ai_i32)a->in_n) w.hi = (ai_i32)a->in_n;
    }
    w.total = 0.0;
    for (x = w.lo; x < w.hi; ++x) w.total += (double)aa_filter(cubic, ca, ((float)x - w.center + 0.5f) * w.step);
    if (w.total == 0.0) w.total = 1.0;
    return w;
}

static double aa_weight(const rt_aa_window* w, ai_bool cubic, float ca, ai_i32 x) {
    return (double)aa_filter(cubic, ca, ((float)x - w->center + 0.5f) * w->step) / w->total;
}

/* A sample index of a window clamped to the input (the edge's value for one outside it). */
static ai_u32 aa_clamp(ai_i32 x, ai_u32 n) { return x < 0 ? 0u : x >= (ai_i32)n ? n - 1 : (ai_u32)x; }

/* Antialiased float32 linear or cubic resize of (n, h, w, ch) tensors: each output the weighted
 * sum of the input samples under its three windows (h, w and ch), the weights of each window
 * normalised to 1. */
static void resize_antialias(const ai_layer_resize* l, const rt_resize_dims* d, const ai_float* x, ai_float* y,
                             ai_bool cubic) {
    const float ca = cubic ? l->cubic_a : 0.0f;
    const ai_i32 exclude = cubic ? l->exclude_outside : 0;
    rt_resize_axis ay, ax, ac;
    ai_u32 b, i, j, k;
    resize_axes(l, d, &ay, &ax, &ac);
    for (b = 0; b < d->n; ++b)
        for (i = 0; i < d->oh; ++i) {
            const rt_aa_window wy = aa_window(&ay, cubic, ca, exclude, i);
            for (j = 0; j < d->ow; ++j) {
                const rt_aa_window wx = aa_window(&ax, cubic, ca, exclude, j);
                const ai_float* p = x + (ai_size)b * d->ih * d->iw * d->ic;
                for (k = 0; k < d->oc; ++k) {
                    const rt_aa_window wc = aa_window(&ac, cubic, ca, exclude, k);
                    double acc = 0.0;
                    ai_i32 u, v, t;
                    for (u = wy.lo; u < wy.hi; ++u) {
                        double row = 0.0;
                        for (v = wx.lo; v < wx.hi; ++v) {
                            double cell = 0.0;
                            const ai_float* q = p + ((ai_size)aa_clamp(u, d->ih) * d->iw + aa_clamp(v, d->iw)) * d->ic;
                            for (t = wc.lo; t < wc.hi; ++t)
                                cell += aa_weight(&wc, cubic, ca, t) * (double)q[aa_clamp(t, d->ic)];
                            row += aa_weight(&wx, cubic, ca, v) * cell;
                        }
                        acc += aa_weight(&wy, cubic, ca, u) * row;
                    }
                    y[(((ai_size)b * d->oh + i) * d->ow + j) * d->oc + k] = (ai_float)acc;
                }
            }
        }
}

/* The two weights of an axis at output index o (w0 of sample lo, w1 of sample hi), as ONNX
 * Runtime forms them: each the distance to the other sample, both 0.5 where lo and hi are one. */
static void weights_of(const rt_resize_axis* a, ai_u32 o, ai_u32* lo, ai_u32* hi, ai_float* w0, ai_float* w1) {
    float x = coordinate_of(a, o);
    if (x < 0.0f) x = 0.0f;
    if (x > (float)(a->in_n - 1)) x = (float)(a->in_n - 1);
    *lo = (ai_u32)x;
    if (*lo > a->in_n - 1) *lo = a->in_n - 1;
    *hi = *lo + 1 < a->in_n ? *lo + 1 : a->in_n - 1;
    if (*lo == *hi) {
        *w0 = 0.5f;
        *w1 = 0.5f;
        return;
    }
    *w1 = fabsf(x - (float)*lo);
    *w0 = fabsf(x - (float)*hi);
}

/* Float32 linear resize of two adjacent axes, the third kept (weighted 1: h and w, ch kept; 2: w
 * and ch, h kept), the four samples summed by their weights' products in ONNX Runtime's order,
 * the inner axis's lower sample first: on values whose real interpolation lies on a half-step of
 * a following quantisation, the float sum's last bit picks the code. */
static void resize_linear_weighted(const ai_layer_resize* l, const rt_resize_axis* ah, const rt_resize_axis* aw,
                                   const rt_resize_axis* ac, const rt_resize_dims* d, const ai_float* x, ai_float* y) {
    const ai_bool hw = l->weighted == 1;
    const rt_resize_axis* outer = hw ? ah : aw;
    const rt_resize_axis* inner = hw ? aw : ac;
    /* Element strides of the outer and inner axes in the input, and of the kept one. */
    const ai_size s_outer = hw ? (ai_size)d->iw * d->ic : (ai_size)d->ic;
    const ai_size s_inner = hw ? (ai_size)d->ic : 1;
    const ai_size s_kept = hw ? 1 : (ai_size)d->iw * d->ic;
    ai_u32 b, i, j, k;
    for (b = 0; b < d->n; ++b) {
        const ai_float* p = x + (ai_size)b * d->ih * d->iw * d->ic;
        for (i = 0; i < d->oh; ++i)
            for (j = 0; j < d->ow; ++j)
                for (k = 0; k < d->oc; ++k) {
                    const ai_u32 o_outer = hw ? i : j, o_inner = hw ? j : k, o_kept = hw ? k : i;
                    ai_u32 y0, y1, x0, x1;
                    ai_float v, hy0, hy1, wx0, wx1;
                    ai_float* o = y + (((ai_size)b * d->oh + i) * d->ow + j) * d->oc + k;
                    if (outside_of(outer, o_outer) || outside_of(inner, o_inner)) {
                        *o = l->extrapolation;
                        continue;
                    }
                    weights_of(outer, o_outer, &y0, &y1, &hy0, &hy1);
                    weights_of(inner, o_inner, &x0, &x1, &wx0, &wx1);
                    {
                        const ai_float* q = p + (ai_size)o_kept * s_kept;
                        v = wx0 * hy0 * q[y0 * s_outer + x0 * s_inner];
                        v = v + wx1 * hy0 * q[y0 * s_outer + x1 * s_inner];
                        v = v + wx0 * hy1 * q[y1 * s_outer + x0 * s_inner];
                        *o = v + wx1 * hy1 * q[y1 * s_outer + x1 * s_inner];
                    }
                }
    }
}

/* The source coordinate of output index o on one axis, and its two samples, in TFLite's float
 * arithmetic: the scale in/out (align_corners: (in - 1)/(out - 1)) multiplies the index, the
 * coordinate is left unclamped (its weights may fall outside [0, 1], both on one sample). */
static void tflite_source_of(ai_i32 rule, ai_u32 o, ai_u32 in_n, ai_u32 out_n, ai_float* at, ai_u32* lo,
                             ai_u32* hi) {
    const ai_float scale =
        rule == 1 && out_n > 1 ? (ai_float)(in_n - 1) / (ai_float)(out_n - 1) : (ai_float)in_n / (ai_float)out_n;
    const ai_float v = rule == 0 ? ((ai_float)o + 0.5f) * scale - 0.5f : (ai_float)o * scale;
    const ai_float f = floorf(v), c = ceilf(v);
    *at = v;
    /* Bounded both ways, so that no index leaves the input whatever the float gives. */
    *lo = f > 0.0f ? (f < (ai_float)(in_n - 1) ? (ai_u32)f : in_n - 1) : 0u;
    *hi = c > 0.0f ? (c < (ai_float)(in_n - 1) ? (ai_u32)c : in_n - 1) : 0u;
}

/* Float32 linear resize of h and w (ch kept) as TFLite's bilinear kernel computes it: the four
 * samples each by its two weights, summed in one expression, the lower row's lower sample first. */
static void resize_linear_tflite(const ai_layer_resize* l, const rt_resize_dims* d, const ai_float* x, ai_float* y) {
    ai_u32 b, i, j, k;
    for (b = 0; b < d->n; ++b) {
        const ai_float* p = x + (ai_size)b * d->ih * d->iw * d->ic;
        for (i = 0; i < d->oh; ++i) {
            ai_float ay;
            ai_u32 y0, y1;
            tflite_source_of(l->coordinate, i, d->ih, d->oh, &ay, &y0, &y1);
            for (j = 0; j < d->ow; ++j) {
                ai_float ax;
                ai_u32 x0, x1;
                ai_float* o = y + (((ai_size)b * d->oh + i) * d->ow + j) * d->oc;
                tflite_source_of(l->coordinate, j, d->iw, d->ow, &ax, &x0, &x1);
                {
                    const ai_float dy = ay - (ai_float)y0, dx = ax - (ai_float)x0;
                    const ai_float* q00 = p + ((ai_size)y0 * d->iw + x0) * d->ic;
                    const ai_float* q10 = p + ((ai_size)y1 * d->iw + x0) * d->ic;
                    const ai_float* q01 = p + ((ai_size)y0 * d->iw + x1) * d->ic;
                    const ai_float* q11 = p + ((ai_size)y1 * d->iw + x1) * d->ic;
                    for (k = 0; k < d->oc; ++k)
                        o[k] = q00[k] * (1 - dy) * (1 - dx) + q10[k] * dy * (1 - dx) + q01[k] * (1 - dy) * dx +
                               q11[k] * dy * dx;
                }
            }
        }
    }
}

void forward_resize_linear(ai_layer* layer) {
    const ai_layer_resize* l = (const ai_layer_resize*)layer;
    const ai_tensor *in, *out;
    const ai_float* x;
    ai_float* y;
    rt_resize_dims d;
    rt_resize_axis ay, ax, ac;
    ai_u32 b, i, j, k;
    if (!resize_dims(layer, &d)) return;
    in = layer->in[0];
    out = layer->out[0];
    if ((in->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S8) {
        if (RT_RESIZE_CODES(in->format) != RT_RESIZE_CODES(out->format) || d.on != d.n || d.oc != d.ic || d.ih < 1 || d.iw < 1 || d.oh < 1 || d.ow < 1 ||
            l->coordinate < 0 || l->coordinate > 2 || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        resize_linear_s8(l, in, out);
        return;
    }
    if ((in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || !resize_rule_ok(layer, &d, AI_FALSE) ||
        (l->antialias && l->coordinate == 5)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_float*)in->data;
    y = (ai_float*)out->data;
    if (l->antialias) {
        resize_antialias(l, &d, x, y, AI_FALSE);
        return;
    }
    resize_axes(l, &d, &ay, &ax, &ac);
    if (l->weighted == 3) {
        if (d.oc != d.ic || l->coordinate < 0 || l->coordinate > 2 || d.ih < 1 || d.iw < 1) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        resize_linear_tflite(l, &d, x, y);
        return;
    }
    if (l->weighted) {
        /* The kept axis is copied as it is. */
        if ((l->weighted == 1 && d.oc != d.ic) || (l->weighted == 2 && d.oh != d.ih) || l->weighted > 2) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        resize_linear_weighted(l, &ay, &ax, &ac, &d, x, y);
        return;
    }
    for (b = 0; b < d.n; ++b)
        for (i = 0; i < d.oh; ++i) {
            ai_u32 y0, y1;
            ai_float ty;
            const ai_bool out_y = outside_of(&ay, i);
            source_of(&ay, i, &y0, &y1, &ty);
            for (j = 0; j < d.ow; ++j) {
                ai_u32 x0, x1;
                ai_float tx;
                const ai_bool out_x = out_y || outside_of(&ax, j);
                source_of(&ax, j, &x0, &x1, &tx);
                for (k = 0; k < d.oc; ++k) {
                    ai_u32 c0, c1;
                    ai_float tc;
                    const ai_float* p = x + (ai_size)b * d.ih * d.iw * d.ic;
                    ai_float v00, v01, v10, v11;
                    if (out_x || outside_of(&ac, k)) {
                        y[(((ai_size)b * d.oh + i) * d.ow + j) * d.oc + k] = l->extrapolation;
                        continue;
                    }
                    source_of(&ac, k, &c0, &c1, &tc);
#define RT_AT(yy, xx, cc) p[((ai_size)(yy) * d.iw + (xx)) * d.ic + (cc)]
                    v00 = RT_AT(y0, x0, c0) + (RT_AT(y0, x0, c1) - RT_AT(y0, x0, c0)) * tc;
                    v01 = RT_AT(y0, x1, c0) + (RT_AT(y0, x1, c1) - RT_AT(y0, x1, c0)) * tc;
                    v10 = RT_AT(y1, x0, c0) + (RT_AT(y1, x0, c1) - RT_AT(y1, x0, c0)) * tc;
                    v11 = RT_AT(y1, x1, c0) + (RT_AT(y1, x1, c1) - RT_AT(y1, x1, c0)) * tc;
#undef RT_AT
                    v00 = v00 + (v01 - v00) * tx;
                    v10 = v10 + (v11 - v10) * tx;
                    y[(((ai_size)b * d.oh + i) * d.ow + j) * d.oc + k] = v00 + (v10 - v00) * ty;
                }
            }
        }
}

/* The input index of output index o for nearest-sample resizing: the coordinate by the axis's
 * rule, rounded by its nearest mode, clamped to [0, in_n - 1]. */
static ai_u32 nearest_of(const rt_resize_axis* a, ai_i32 mode, ai_bool tf_scale, ai_u32 o) {
    float x, r;
    if (tf_scale) {
        /* TensorFlow's order: the scale from the sizes first, then the product (see tf_index_scale). */
        const float scale = a->rule == 1 && a->out_n > 1 ? (float)(a->in_n - 1) / (float)(a->out_n - 1)
                                                         : (float)a->in_n / (float)a->out_n;
        x = ((float)o + (a->rule == 4 ? 0.5f : 0.0f)) * scale;
        r = a->rule == 1 ? roundf(x) : floorf(x);
    } else {
        x = coordinate_of(a, o);
        switch (mode) {
            case 1: r = floorf(x + 0.5f); break;
            case 2: r = floorf(x); break;
            case 3: r = ceilf(x); break;
            default: r = ceilf(x - 0.5f); break;
        }
    }
    if (r < 0.0f) return 0;
    if (r > (float)(a->in_n - 1)) return a->in_n - 1;
    return (ai_u32)r;
}

void forward_resize_nearest(ai_layer* layer) {
    const ai_layer_resize* l = (const ai_layer_resize*)layer;
    const ai_tensor *in, *out;
    const ai_u8* x;
    ai_u8* y;
    ai_size es;
    rt_resize_dims d;
    rt_resize_axis ay, ax, ac;
    ai_u32 b, i, j, k;
    if (!resize_dims(layer, &d)) return;
    in = layer->in[0];
    out = layer->out[0];
    es = rt_elem_size(in);
    /* tf_crop_and_resize writes the float extrapolation value, or on 8-bit tensors its code; int16
     * codes (TFLite's RESIZE_NEAREST_NEIGHBOR) are moved without it. */
    if ((es != 1 && es != 2 && es != 4) || (es == 2 && l->coordinate == 5) || rt_elem_size(out) != es || RT_RESIZE_CODES(in->format) != RT_RESIZE_CODES(out->format) ||
        !resize_rule_ok(layer, &d, AI_TRUE) ||
        (l->coordinate == 5 && es == 1 && (l->extrapolation_code < -128 || l->extrapolation_code > 255)) ||
        (l->coordinate == 5 && es == 4 && (in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT) || l->nearest_mode < 0 ||
        l->nearest_mode > 3 ||
        (l->tf_index_scale != 0 && l->coordinate != 1 && l->coordinate != 2 && l->coordinate != 4)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_u8*)in->data;
    y = (ai_u8*)out->data;
    resize_axes(l, &d, &ay, &ax, &ac);
    for (b = 0; b < d.n; ++b)
        for (i = 0; i < d.oh; ++i) {
            const ai_u32 sy = nearest_of(&ay, l->nearest_mode, l->tf_index_scale != 0, i);
            const ai_bool out_y = outside_of(&ay, i);
            for (j = 0; j < d.ow; ++j) {
                const ai_u32 sx = nearest_of(&ax, l->nearest_mode, l->tf_index_scale != 0, j);
                const ai_bool out_x = out_y || outside_of(&ax, j);
                for (k = 0; k < d.oc; ++k) {
                    const ai_u32 sc = nearest_of(&ac, l->nearest_mode, l->tf_index_scale != 0, k);
                    const ai_size src = ((((ai_size)b * d.ih + sy) * d.iw + sx) * d.ic + sc) * es;
                    const ai_size dst = ((((ai_size)b * d.oh + i) * d.ow + j) * d.oc + k) * es;
                    if ((out_x || outside_of(&ac, k)) && es == 1)
                        y[dst] = (ai_u8)(l->extrapolation_code & 0xff);
                    else if (out_x || outside_of(&ac, k))
                        memcpy(y + dst, &l->extrapolation, es);
                    else
                        memcpy(y + dst, x + src, es);
                }
            }
        }
}

/* Bicubic resize of float32 (n, h, w, ch) tensors along h and w, as ONNX's cubic mode: the input
 * coordinate x by the layer's rule (not clamped), the four samples floor(x) - 1 .. floor(x) + 2
 * weighted by Keys' kernel of parameter cubic_a (h, w and ch each so); a sample outside the input takes the edge's value,
 * or (exclude_outside) weight 0, the other weights then scaled to sum 1. */
static ai_bool cubic_taps(const rt_resize_axis* ax, ai_u32 o, double a, ai_i32 exclude, ai_i32 phases, ai_u32 idx[4],
                          double w[4]) {
    const ai_u32 in_n = ax->in_n, out_n = ax->out_n;
    const double scale = (double)ax->scale, roi0 = (double)ax->roi0, roi1 = (double)ax->roi1;
    double x, f, r, sum = 0.0;
    int k;
    switch (ax->rule) {
        case 1: x = out_n > 1 ? (double)o * (double)(in_n - 1) / (double)(out_n - 1) : 0.0; break;
        case 2: x = (double)o / scale; break;
        case 3: x = out_n > 1 ? ((double)o + 0.5) / scale - 0.5 : 0.0; break;
        case 5:
            x = out_n > 1 ? roi0 * (double)(in_n - 1) + (double)o * (roi1 - roi0) * (double)(in_n - 1) / (double)(out_n - 1)
                          : 0.5 * (roi0 + roi1) * (double)(in_n - 1);
            break;
        case 6:
            x = (double)in_n / 2.0 * (1.0 - (double)out_n / (scale * (double)in_n)) + ((double)o + 0.5) / scale - 0.5;
            break;
        default: x = ((double)o + 0.5) / scale - 0.5; break;
    }
    f = floor(x);
    r = x - f;
    if (phases > 0) r = floor(r * (double)phases + 0.5) / (double)phases;
    w[0] = ((a * (r + 1.0) - 5.0 * a) * (r + 1.0) + 8.0 * a) * (r + 1.0) - 4.0 * a;
    w[1] = ((a + 2.0) * r - (a + 3.0)) * r * r + 1.0;
    w[2] = ((a + 2.0) * (1.0 - r) - (a + 3.0)) * (1.0 - r) * (1.0 - r) + 1.0;
    w[3] = ((a * (2.0 - r) - 5.0 * a) * (2.0 - r) + 8.0 * a) * (2.0 - r) - 4.0 * a;
    for (k = 0; k < 4; ++k) {
        const double at = f - 1.0 + (double)k;
        const ai_bool outside = at < 0.0 || at > (double)(in_n - 1);
        if (outside && exclude) w[k] = 0.0;
        idx[k] = at < 0.0 ? 0u : at > (double)(in_n - 1) ? in_n - 1 : (ai_u32)at;
        sum += w[k];
    }
    if (exclude && sum != 0.0)
        for (k = 0; k < 4; ++k) w[k] /= sum;
    /* Outside the input under tf_crop_and_resize: the output takes the extrapolation value. */
    return ax->rule == 5 && (x < 0.0 || x > (double)(in_n - 1));
}

/* The filter of code kind at distance x, in float as TensorFlow's sampling kernels compute it. */
static float filter_weight(ai_i32 kind, float x) {
    const float pi = 3.14159265359f;
    x = fabsf(x);
    if (kind == 1 || kind == 2) {
        const float r = kind == 1 ? 3.0f : 5.0f;
        if (x > r) return 0.0f;
        /* The limit of sin(x) / x at 0. */
        if (x <= 1e-3f) return 1.0f;
        return r * ai_sinf(pi * x) * ai_sinf(pi * x / r) / (pi * pi * x * x);
    }
    /* The library's own exp (double exp's last bits differ between C libraries): within about an
     * ulp of the double form, the same bits on every target. */
    if (kind == 3) return x >= 1.5f ? 0.0f : ai_expf(-2.0f * (x * x)); /* sigma 0.5 */
    if (kind == 5) return x >= 1.0f ? 0.0f : 1.0f - x;
    if (x >= 2.0f) return 0.0f;
    if (kind == 6) {
        if (x >= 1.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
        return ((1.5f * x - 2.5f) * x) * x + 1.0f;
    }
    if (x >= 1.0f) return (((-7.0f / 18.0f) * x + 2.0f) * x - 10.0f / 3.0f) * x + 16.0f / 9.0f;
    return (((7.0f / 6.0f) * x - 2.0f) * x) * x + 8.0f / 9.0f;
}

/* The span of output index o on an axis of in_n samples resized by scale (out / in): the input
 * samples lo .. lo + count - 1, weighed by filter_tap. A centre outside the input has no taps
 * (the output is 0); a window whose weights cancel weighs 0, as TensorFlow leaves it. Under
 * antialias the filter widens by in / out on an axis it shrinks. Kind 7 is TensorFlow's area
 * resize: each output the mean of the input cells its box [o, o + 1) * in / out covers. */
typedef struct {
    ai_i32 kind, lo, count;
    float sample, kernel_scale, inv_total, box_lo, box_hi, box;
} rt_filter_span;

static float filter_tap(const rt_filter_span* sp, ai_i32 s) {
    if (sp->kind == 7) {
        /* The covered part of cell s, as TensorFlow forms it, over the box's width. */
        const float f = (float)s;
        const float part = f < sp->box_lo ? (f + 1.0f > sp->box_hi ? sp->box : f + 1.0f - sp->box_lo)
                                          : (f + 1.0f > sp->box_hi ? sp->box_hi - f : 1.0f);
        return part * sp->inv_total;
    }
    return filter_weight(sp->kind, ((float)s + 0.5f - sp->sample) * (1.0f / sp->kernel_scale)) * sp->inv_total;
}

static rt_filter_span filter_span(ai_i32 kind, ai_i32 antialias, ai_u32 in_n, ai_float scale, ai_u32 o) {
    const float radius = kind == 1 ? 3.0f : kind == 2 ? 5.0f : kind == 3 ? 1.5f : kind == 5 ? 1.0f : 2.0f;
    const float inv_scale = (float)(1.0 / (double)scale);
    rt_filter_span sp;
    float total = 0.0f;
    ai_i32 hi, s;
    sp.kind = kind;
    sp.lo = 0;
    sp.count = 0;
    sp.inv_total = 1.0f;
    sp.kernel_scale = antialias && inv_scale > 1.0f ? inv_scale : 1.0f;
    sp.sample = ((float)o + 0.5f) * inv_scale;
    sp.box = inv_scale;
    sp.box_lo = (float)o * inv_scale;
    sp.box_hi = (float)(o + 1) * inv_scale;
    if (kind == 7) {
        /* Cells past the input (a rounding of the box's end) read the last one. */
        sp.lo = (ai_i32)floorf(sp.box_lo);
        sp.count = (ai_i32)ceilf(sp.box_hi) - sp.lo;
        sp.inv_total = 1.0f / inv_scale;
        return sp;
    }
    if (sp.sample < 0.0f || sp.sample > (float)in_n) return sp;
    sp.lo = (ai_i32)ceilf(sp.sample - radius * sp.kernel_scale - 0.5f);
    hi = (ai_i32)floorf(sp.sample + radius * sp.kernel_scale - 0.5f);
    if (sp.lo < 0) sp.lo = 0;
    if (sp.lo > (ai_i32)in_n - 1) sp.lo = (ai_i32)in_n - 1;
    if (hi < 0) hi = 0;
    if (hi > (ai_i32)in_n - 1) hi = (ai_i32)in_n - 1;
    sp.count = hi - sp.lo + 1;
    for (s = sp.lo; s <= hi; ++s) total += filter_tap(&sp, s);
    if (fabsf(total) >= 1000.0f * 1.17549435e-38f) {
        sp.inv_total = 1.0f / total;
    } else {
        sp.inv_total = 0.0f;
    }
    return sp;
}

/* A sample index of a span clamped to the input. */
static ai_u32 filter_clamp(ai_i32 s, ai_u32 n) { return s < 0 ? 0u : s >= (ai_i32)n ? n - 1 : (ai_u32)s; }

/* A float32 (n, h, w, ch) resize of h and w by a scale-and-translate filter (or the area
 * resize); ch keeps its size. */
static void resize_filter(const ai_layer_resize* l, const rt_resize_dims* d, const ai_float* x, ai_float* y) {
    ai_u32 b, i, j, k;
    ai_i32 u, v;
    for (b = 0; b < d->n; ++b) {
        const ai_float* p = x + (ai_size)b * d->ih * d->iw * d->ic;
        for (i = 0; i < d->oh; ++i) {
            const rt_filter_span sy = filter_span(l->resample_filter, l->antialias, d->ih, l->scale_h, i);
            for (j = 0; j < d->ow; ++j) {
                const rt_filter_span sx = filter_span(l->resample_filter, l->antialias, d->iw, l->scale_w, j);
                ai_float* q = y + (((ai_size)b * d->oh + i) * d->ow + j) * d->oc;
                for (k = 0; k < d->oc; ++k) q[k] = 0.0f;
                for (u = 0; u < sy.count; ++u) {
                    const float wy = filter_tap(&sy, sy.lo + u);
                    const ai_float* r = p + (ai_size)filter_clamp(sy.lo + u, d->ih) * d->iw * d->ic;
                    for (v = 0; v < sx.count; ++v) {
                        const float w = wy * filter_tap(&sx, sx.lo + v);
                        const ai_float* c = r + (ai_size)filter_clamp(sx.lo + v, d->iw) * d->ic;
                        for (k = 0; k < d->oc; ++k) q[k] += w * c[k];
                    }
                }
            }
        }
    }
}

void forward_resize_cubic(ai_layer* layer) {
    const ai_layer_resize* l = (const ai_layer_resize*)layer;
    const ai_tensor *in, *out;
    const ai_float* x;
    ai_float* y;
    rt_resize_dims d;
    rt_resize_axis ay, ax, ac;
    ai_u32 b, i, j, k;
    if (!resize_dims(layer, &d)) return;
    in = layer->in[0];
    out = layer->out[0];
    if ((in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || !resize_rule_ok(layer, &d, AI_FALSE) ||
        (l->antialias && l->coordinate == 5) || l->cubic_phases < 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_float*)in->data;
    y = (ai_float*)out->data;
    if (l->resample_filter != 0) {
        /* The filters run the half-pixel rule over h and w. */
        if (l->resample_filter < 0 || l->resample_filter > 7 || l->coordinate != 0 ||
            d.ic != d.oc || l->scale_ch != 1.0f) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        resize_filter(l, &d, x, y);
        return;
    }
    if (l->antialias) {
        resize_antialias(l, &d, x, y, AI_TRUE);
        return;
    }
    resize_axes(l, &d, &ay, &ax, &ac);
    /* Each axis on its own (an axis of scale 1 maps every index onto itself: weights 0, 1, 0, 0). */
    for (b = 0; b < d.n; ++b)
        for (i = 0; i < d.oh; ++i) {
            ai_u32 ry[4];
            double wy[4];
            const ai_bool out_y = cubic_taps(&ay, i, (double)l->cubic_a, l->exclude_outside, l->cubic_phases, ry, wy);
            for (j = 0; j < d.ow; ++j) {
                ai_u32 rx[4];
                double wx[4];
                const ai_float* p = x + (ai_size)b * d.ih * d.iw * d.ic;
                const ai_bool out_x = cubic_taps(&ax, j, (double)l->cubic_a, l->exclude_outside, l->cubic_phases, rx, wx);
                for (k = 0; k < d.oc; ++k) {
                    ai_u32 rc[4];
                    double wc[4], acc = 0.0;
                    int u, v, t;
                    if (cubic_taps(&ac, k, (double)l->cubic_a, l->exclude_outside, l->cubic_phases, rc, wc) || out_y || out_x) {
                        y[(((ai_size)b * d.oh + i) * d.ow + j) * d.oc + k] = l->extrapolation;
                        continue;
                    }
                    for (u = 0; u < 4; ++u) {
                        double row = 0.0;
                        for (v = 0; v < 4; ++v) {
                            double cell = 0.0;
                            const ai_float* q = p + ((ai_size)ry[u] * d.iw + rx[v]) * d.ic;
                            for (t = 0; t < 4; ++t) cell += wc[t] * (double)q[rc[t]];
                            row += wx[v] * cell;
                        }
                        acc += wy[u] * row;
                    }
                    y[(((ai_size)b * d.oh + i) * d.ow + j) * d.oc + k] = (ai_float)acc;
                }
            }
        }
}
