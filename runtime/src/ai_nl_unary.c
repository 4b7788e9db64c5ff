/* Float element-wise unary layers (TFLite reference semantics): abs, neg, square, sqrt, rsqrt,
 * exp, floor, ceil, round (half to even) and hard swish. */
#include <math.h>

#include "ai_internal.h"

static ai_float f_abs(ai_float x) { return x < 0.0f ? -x : x; }
static ai_float f_neg(ai_float x) { return -x; }
static ai_float f_square(ai_float x) { return x * x; }
static ai_float f_sqrt(ai_float x) { return sqrtf(x); }
static ai_float f_rsqrt(ai_float x) { return 1.0f / sqrtf(x); }
static ai_float f_exp(ai_float x) { return ai_expf(x); }
static ai_float f_floor(ai_float x) { return floorf(x); }
static ai_float f_ceil(ai_float x) { return ceilf(x); }
/* TFLite's RoundToNearest: halves go to the even neighbour. */
static ai_float f_round(ai_float x) {
    const ai_float lo = floorf(x);
    const ai_float diff = x - lo;
    if (diff < 0.5f || (diff == 0.5f && fmodf(lo, 2.0f) == 0.0f)) return lo;
    return lo + 1.0f;
}
static ai_float f_hard_swish(ai_float x) {
    const ai_float r = RT_MIN(6.0f, RT_MAX(0.0f, x + 3.0f));
    return x * r / 6.0f;
}

#define RT_UNARY_LAYER(name_, fn_)                                                         \
    void name_(ai_layer* layer) {                                                          \
        const ai_float* x;                                                                 \
        ai_float* o;                                                                       \
        ai_size i, n;                                                                      \
        if (!rt_layer_ok(layer, 1, 1, 0)) {                                                \
            if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;                         \
            return;                                                                        \
        }                                                                                  \
        x = (const ai_float*)layer->in[0]->data;                                           \
        o = (ai_float*)layer->out[0]->data;                                                \
        n = rt_count(layer->in[0]);                                                        \
        for (i = 0; i < n; ++i) o[i] = fn_(x[i]);                                          \
    }
RT_UNARY_LAYER(forward_abs, f_abs)
RT_UNARY_LAYER(forward_neg, f_neg)
RT_UNARY_LAYER(forward_square, f_square)
RT_UNARY_LAYER(forward_sqrt, f_sqrt)
RT_UNARY_LAYER(forward_rsqrt, f_rsqrt)
RT_UNARY_LAYER(forward_exp, f_exp)
RT_UNARY_LAYER(forward_floor, f_floor)
RT_UNARY_LAYER(forward_ceil, f_ceil)
RT_UNARY_LAYER(forward_round, f_round)
RT_UNARY_LAYER(forward_hard_swish, f_hard_swish)
