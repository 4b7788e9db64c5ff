/* Float element-wise unary layers (TFLite reference semantics): abs, neg, square, sqrt, rsqrt,
 * exp, log, sin, cos, floor, ceil, round (half to even), sign and hard swish. */
#include "ai_nl_elem.h"

/* Stamps out float layer functions that differ only in the operation fn_ applied to the elements.
   The layer must pass rt_layer_ok before its tensors are touched; on failure the status becomes
   BAD_PARAMS and no output is written, and the guard on that write lets a null layer simply
   return. The loop takes its count from the input, so the output needs room for as many floats. */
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
/* The macro names fn_ directly inside the loop, so no element goes through a function pointer. */
RT_UNARY_LAYER(forward_abs, rt_f_abs)
RT_UNARY_LAYER(forward_neg, rt_f_neg)
RT_UNARY_LAYER(forward_square, rt_f_square)
RT_UNARY_LAYER(forward_sqrt, rt_f_sqrt)
RT_UNARY_LAYER(forward_rsqrt, rt_f_rsqrt)
RT_UNARY_LAYER(forward_exp, rt_f_exp)
RT_UNARY_LAYER(forward_floor, rt_f_floor)
RT_UNARY_LAYER(forward_ceil, rt_f_ceil)
RT_UNARY_LAYER(forward_round, rt_f_round)
RT_UNARY_LAYER(forward_hard_swish, rt_f_hard_swish)
RT_UNARY_LAYER(forward_log, rt_f_log)
RT_UNARY_LAYER(forward_sin, rt_f_sin)
RT_UNARY_LAYER(forward_cos, rt_f_cos)
RT_UNARY_LAYER(forward_sign, rt_f_sign)

/* x relu6(x + 3) / 6, a convolution's fused hard swish. */
void nl_func_hard_swish_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                  const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    /* The handles carry no type: both must point to floats, and size counts elements, not bytes; 0
       writes nothing. */
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_size i;
    (void)params; (void)fmt_in; (void)fmt_out;
    /* Sharing rt_f_hard_swish with forward_hard_swish keeps the fused and standalone forms equal.
       By the formula above, 1 gives 1 * 4 / 6 = 0.667, -3 and below give 0, and 3 and above return
       x. */
    for (i = 0; i < size; ++i) o[i] = rt_f_hard_swish(x[i]);
}
