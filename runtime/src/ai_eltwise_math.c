/* Float element-wise arc tangent, floor division and modulo and squared difference (TFLite
 * reference semantics), for the element-wise layer's scalar and buffer slots, and the float GELU
 * array function of a fused activation. */
#include <math.h>

#include "ai_internal.h"

ai_float ai_atan2(ai_float a, ai_float b) { return atan2f(a, b); }
ai_float ai_floor_div(ai_float a, ai_float b) { return floorf(a / b); }
/* The remainder takes the divisor's sign, as TFLite's FloorMod. */
ai_float ai_floor_mod(ai_float a, ai_float b) {
    const ai_float r = fmodf(a, b);
    return (r != 0.0f && ((b < 0.0f) != (r < 0.0f))) ? r + b : r;
}
ai_float ai_squared_diff(ai_float a, ai_float b) {
    const ai_float d = a - b;
    return d * d;
}

#define RT_F32_MATH_BUFFER_FN(name_, fn_)                                                            \
    void name_(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,       \
               ai_size b_step, const ai_eltwise_params* p) {                                         \
        ai_float* o = (ai_float*)out;                                                                \
        const ai_float* x = (const ai_float*)a;                                                      \
        const ai_float* y = (const ai_float*)b;                                                      \
        ai_size i;                                                                                   \
        (void)p;                                                                                     \
        for (i = 0; i < n; ++i) o[i] = fn_(x[i * a_step], y[i * b_step]);                            \
    }
RT_F32_MATH_BUFFER_FN(ai_atan2_buffer, ai_atan2)
RT_F32_MATH_BUFFER_FN(ai_floor_div_buffer, ai_floor_div)
RT_F32_MATH_BUFFER_FN(ai_floor_mod_buffer, ai_floor_mod)
RT_F32_MATH_BUFFER_FN(ai_squared_diff_buffer, ai_squared_diff)

/* Float GELU: the erf form, or the tanh form when the layer's one parameter (a bool) is set. */
void nl_func_gelu_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                            const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    int tanh_form = 0;
    ai_size i;
    (void)fmt_in; (void)fmt_out;
    if (params && params->data && params->size >= 1) {
        if ((params->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT)
            tanh_form = ((const ai_float*)params->data)[0] != 0.0f;
        else
            tanh_form = ((const ai_u8*)params->data)[0] != 0;
    }
    for (i = 0; i < size; ++i) {
        const ai_float v = x[i];
        if (tanh_form)
            o[i] = 0.5f * v * (1.0f + tanhf(0.7978845608028654f * (v + 0.044715f * v * v * v)));
        else
            o[i] = 0.5f * v * (1.0f + erff(v * 0.7071067811865476f));
    }
}
