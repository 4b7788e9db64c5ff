/* Float element-wise divide, maximum and minimum (TFLite reference semantics: a / b,
 * a > b ? a : b, a < b ? a : b), for the element-wise layer's scalar and buffer slots. */
#include "ai_internal.h"

ai_float ai_div_f32(ai_float a, ai_float b) { return a / b; }
ai_float ai_max_f32(ai_float a, ai_float b) { return a > b ? a : b; }
ai_float ai_min_f32(ai_float a, ai_float b) { return a < b ? a : b; }

#define RT_F32_BUFFER_FN(name_, fn_)                                                                 \
    void name_(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,       \
               ai_size b_step, const ai_eltwise_params* p) {                                         \
        ai_float* o = (ai_float*)out;                                                                \
        const ai_float* x = (const ai_float*)a;                                                      \
        const ai_float* y = (const ai_float*)b;                                                      \
        ai_size i;                                                                                   \
        (void)p;                                                                                     \
        for (i = 0; i < n; ++i) o[i] = fn_(x[i * a_step], y[i * b_step]);                            \
    }
RT_F32_BUFFER_FN(ai_div_buffer_f32, ai_div_f32)
RT_F32_BUFFER_FN(ai_max_buffer_f32, ai_max_f32)
RT_F32_BUFFER_FN(ai_min_buffer_f32, ai_min_f32)
