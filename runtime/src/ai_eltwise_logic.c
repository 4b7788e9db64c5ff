/* Float comparisons (boolean output, one byte an element), boolean and/or/xor, float power,
 * squared difference, atan2, floor division and floor modulo,
 * for the element-wise layer's scalar and buffer slots (TFLite reference semantics). The scalar
 * forms answer 1 or 0 as a float: they fill the layer's scalar slot, the buffer forms do the work. */
#include <math.h>

#include "ai_internal.h"

#define RT_CMP(name_, op_)                                                                           \
    ai_float name_(ai_float a, ai_float b) { return (a op_ b) ? 1.0f : 0.0f; }                       \
    void name_##_buffer(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step, \
                        ai_size b_step, const ai_eltwise_params* p) {                                \
        ai_u8* o = (ai_u8*)out;                                                                      \
        const ai_float* x = (const ai_float*)a;                                                      \
        const ai_float* y = (const ai_float*)b;                                                      \
        ai_size i;                                                                                   \
        (void)p;                                                                                     \
        for (i = 0; i < n; ++i) o[i] = (ai_u8)(x[i * a_step] op_ y[i * b_step]);                     \
    }
RT_CMP(ai_equal, ==)
RT_CMP(ai_not_equal, !=)
RT_CMP(ai_greater, >)
RT_CMP(ai_greater_or_equal, >=)
RT_CMP(ai_less, <)
RT_CMP(ai_less_or_equal, <=)

/* Booleans: any non-zero byte is true; the result is 0 or 1. */
#define RT_LOGIC(name_, expr_)                                                                       \
    ai_float name_(ai_float a, ai_float b) {                                                         \
        const int x = a != 0.0f, y = b != 0.0f;                                                      \
        return (expr_) ? 1.0f : 0.0f;                                                                \
    }                                                                                                \
    void name_##_buffer(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step, \
                        ai_size b_step, const ai_eltwise_params* p) {                                \
        ai_u8* o = (ai_u8*)out;                                                                      \
        const ai_u8* u = (const ai_u8*)a;                                                            \
        const ai_u8* v = (const ai_u8*)b;                                                            \
        ai_size i;                                                                                   \
        (void)p;                                                                                     \
        for (i = 0; i < n; ++i) {                                                                    \
            const int x = u[i * a_step] != 0u, y = v[i * b_step] != 0u;                              \
            o[i] = (ai_u8)((expr_) ? 1u : 0u);                                                       \
        }                                                                                            \
    }
RT_LOGIC(ai_and, x && y)
RT_LOGIC(ai_or, x || y)
RT_LOGIC(ai_xor, x != y)

/* Float power, squared difference, atan2, floor division and floor modulo (TFLite: the modulo takes the
 * divisor's sign, as fmod corrected by one divisor). */
static ai_float f_squared_diff(ai_float a, ai_float b) { return (a - b) * (a - b); }
static ai_float f_atan2(ai_float a, ai_float b) { return ai_atan2f(a, b); }
static ai_float f_floor_div(ai_float a, ai_float b) { return floorf(a / b); }
static ai_float f_floor_mod(ai_float a, ai_float b) {
    const ai_float r = fmodf(a, b);
    return (r != 0.0f && ((r < 0.0f) != (b < 0.0f))) ? r + b : r;
}
#define RT_F32_BINARY(name_, fn_)                                \
    ai_float name_(ai_float a, ai_float b) { return fn_(a, b); } \
    RT_F32_BUFFER_FN(name_##_buffer, fn_)
RT_F32_BINARY(ai_pow, ai_powf)
RT_F32_BINARY(ai_squared_diff, f_squared_diff)
RT_F32_BINARY(ai_atan2, f_atan2)
RT_F32_BINARY(ai_floor_div, f_floor_div)
RT_F32_BINARY(ai_floor_mod, f_floor_mod)
