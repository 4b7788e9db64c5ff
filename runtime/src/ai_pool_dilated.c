/* Pools whose window taps lie apart (ONNX dilations): a file of their own, so that a network
 * without one links none of them. */
#include <math.h>

#include "ai_internal.h"
#include "ai_pool_layer.h"

/* The layer's window, its taps' gap and its pads after. */
typedef struct {
    rt_pool w;
    int dx, dy;
} rt_dilated_pool;

static int dilated_from_layer(rt_dilated_pool* p, ai_layer* layer) {
    const ai_layer_pool* l = (const ai_layer_pool*)layer;
    if (!pool_from_layer(&p->w, layer)) return 0;
    p->dx = l->pool_dilation.w ? (int)l->pool_dilation.w : 1;
    p->dy = l->pool_dilation.h ? (int)l->pool_dilation.h : 1;
    return 1;
}

/* The taps [lo, hi) of a window of `size` taps `gap` apart from `origin` that fall inside an axis
 * of `extent`: tap k reads origin + k * gap. Empty when none does. */
static void dilated_taps(int origin, int size, int gap, int extent, int* lo, int* hi) {
    const int l = origin < 0 ? (-origin + gap - 1) / gap : 0;
    int h = origin >= extent ? 0 : (extent - origin - 1) / gap + 1;
    if (h > size) h = size;
    *lo = l;
    *hi = h < l ? l : h;
}

/* The dilated windows: kind 1 max, 2 average. A window none of whose taps reads the input holds
 * the start value (max) or 0 (average), as the plain kernels'. The average's count is its taps
 * inside the input, or (count_include_pad) inside the padded input, as ONNX Runtime counts them. */
#define RT_POOL_DILATED(name_, type_, acc_type_, start_)                                                        \
    static void name_(const rt_dilated_pool* d, const type_* in, type_* out, int kind) {                      \
        const rt_pool* p = &d->w;                                                                               \
        int b, oy, ox, c, ky, kx, ky0, ky1, kx0, kx1, py0, py1, px0, px1;                                       \
        for (b = 0; b < p->n; ++b)                                                                              \
            for (oy = 0; oy < p->out_h; ++oy)                                                                   \
                for (ox = 0; ox < p->out_w; ++ox) {                                                             \
                    const int y = oy * p->sy - p->py, x = ox * p->sx - p->px;                                   \
                    int count;                                                                                  \
                    dilated_taps(y, p->ph, d->dy, p->in_h, &ky0, &ky1);                                         \
                    dilated_taps(x, p->pw, d->dx, p->in_w, &kx0, &kx1);                                         \
                    count = (ky1 - ky0) * (kx1 - kx0);                                                          \
                    if (p->count_include_pad) {                                                                 \
                        dilated_taps(y + p->py, p->ph, d->dy, p->in_h + p->py + p->py1, &py0, &py1);            \
                        dilated_taps(x + p->px, p->pw, d->dx, p->in_w + p->px + p->px1, &px0, &px1);            \
                        count = (py1 - py0) * (px1 - px0);                                                      \
                    }                                                                                           \
                    for (c = 0; c < p->ch; ++c) {                                                               \
                        acc_type_ acc = kind == 1 ? (start_) : (acc_type_)0;                                    \
                        for (ky = ky0; ky < ky1; ++ky)                                                          \
                            for (kx = kx0; kx < kx1; ++kx) {                                                    \
                                const acc_type_ v =                                                             \
                                    in[((b * p->in_h + y + ky * d->dy) * p->in_w + x + kx * d->dx) * p->ch + c]; \
                                if (kind == 1) acc = RT_MAX(acc, v);                                            \
                                else acc += v;                                                                  \
                            }                                                                                   \
                        if (kind == 2) acc = count > 0 ? acc / (acc_type_)count : (acc_type_)0;                 \
                        out[((b * p->out_h + oy) * p->out_w + ox) * p->ch + c] = (type_)acc;                    \
                    }                                                                                           \
                }                                                                                               \
    }
RT_POOL_DILATED(pool_dilated_f32, ai_float, ai_float, -HUGE_VALF)
RT_POOL_DILATED(pool_dilated_s8, ai_i8, ai_i32, -128)
#undef RT_POOL_DILATED

#define RT_POOL_LAYER(name_, body_, type_, kind_)                                        \
    void name_(ai_layer* layer) {                                                       \
        rt_dilated_pool p;                                                              \
        if (!dilated_from_layer(&p, layer)) {                                              \
            if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;                      \
            return;                                                                     \
        }                                                                               \
        body_(&p, (const type_*)layer->in[0]->data, (type_*)layer->out[0]->data, kind_); \
    }
RT_POOL_LAYER(forward_mp_dilated, pool_dilated_f32, ai_float, 1)
RT_POOL_LAYER(forward_ap_dilated, pool_dilated_f32, ai_float, 2)
/* The codes' largest is the largest value's code: the output keeps the input's quantisation. */
RT_POOL_LAYER(forward_mp_dilated_integer_INT8, pool_dilated_s8, ai_i8, 1)
#undef RT_POOL_LAYER
