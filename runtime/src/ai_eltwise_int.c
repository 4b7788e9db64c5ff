/* Plain (not quantised) integer element-wise operations for the element-wise layer's scalar and
 * buffer slots: comparisons of int32 operands (boolean output, one byte an element), the modulo
 * with the divisor's sign, the remainder with the dividend's sign (C's %, fmodf for floats), and
 * logical bit shifts of unsigned operands. The scalar forms take and answer the values as floats
 * (the slot's type); the buffer forms do the work on the integer elements.
 *
 * C leaves a division by 0, INT_MIN % -1 and a shift by the type's width or more undefined: a
 * remainder by 0 gives 0, a remainder by -1 gives 0 (it is exact), and a shift by the width or
 * more gives 0, as numpy does. */
#include <math.h>

#include "ai_internal.h"

#define RT_INT_BUFFER(name_, in_t_, out_t_, fn_)                                                      \
    void name_(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,          \
               ai_size b_step, const ai_eltwise_params* p) {                                           \
        out_t_* o = (out_t_*)out;                                                                      \
        const in_t_* x = (const in_t_*)a;                                                              \
        const in_t_* y = (const in_t_*)b;                                                              \
        ai_size i;                                                                                     \
        (void)p;                                                                                       \
        for (i = 0; i < n; ++i) o[i] = (out_t_)fn_(x[i * a_step], y[i * b_step]);                      \
    }

/* The scalar slot: the operands as the element type, the answer back as a float. */
#define RT_INT_SCALAR(name_, in_t_, fn_) \
    ai_float name_(ai_float a, ai_float b) { return (ai_float)fn_((in_t_)a, (in_t_)b); }

/* int32 comparisons. */
#define RT_EQ(a, b) ((a) == (b))
#define RT_NE(a, b) ((a) != (b))
#define RT_GT(a, b) ((a) > (b))
#define RT_GE(a, b) ((a) >= (b))
#define RT_LT(a, b) ((a) < (b))
#define RT_LE(a, b) ((a) <= (b))
#define RT_CMP_S32(stem_, fn_)                  \
    RT_INT_SCALAR(stem_##_s32, ai_i32, fn_)     \
    RT_INT_BUFFER(stem_##_buffer_s32, ai_i32, ai_u8, fn_)
RT_CMP_S32(ai_equal, RT_EQ)
RT_CMP_S32(ai_not_equal, RT_NE)
RT_CMP_S32(ai_greater, RT_GT)
RT_CMP_S32(ai_greater_or_equal, RT_GE)
RT_CMP_S32(ai_less, RT_LT)
RT_CMP_S32(ai_less_or_equal, RT_LE)

/* Remainders, one pair of functions a type. The signed ones go through a wider type so that the
 * guards above are the only special cases. */
static ai_i64 rem_trunc_s(ai_i64 a, ai_i64 b) { return (b == 0 || b == -1) ? 0 : a % b; }
static ai_i64 rem_floor_s(ai_i64 a, ai_i64 b) {
    const ai_i64 r = rem_trunc_s(a, b);
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}
static ai_u32 rem_u(ai_u32 a, ai_u32 b) { return b == 0 ? 0u : a % b; }

#define RT_REM_S(stem_, sfx_, t_, fn_)                 \
    static t_ stem_##sfx_##_of(t_ a, t_ b) { return (t_)fn_((ai_i64)a, (ai_i64)b); } \
    RT_INT_SCALAR(stem_##_##sfx_, t_, stem_##sfx_##_of) \
    RT_INT_BUFFER(stem_##_buffer_##sfx_, t_, t_, stem_##sfx_##_of)
#define RT_REM_U(stem_, sfx_, t_)                                                   \
    static t_ stem_##sfx_##_of(t_ a, t_ b) { return (t_)rem_u((ai_u32)a, (ai_u32)b); } \
    RT_INT_SCALAR(stem_##_##sfx_, t_, stem_##sfx_##_of)                              \
    RT_INT_BUFFER(stem_##_buffer_##sfx_, t_, t_, stem_##sfx_##_of)

RT_REM_S(ai_mod, s8, ai_i8, rem_floor_s)
RT_REM_S(ai_mod, s16, ai_i16, rem_floor_s)
RT_REM_S(ai_mod, s32, ai_i32, rem_floor_s)
RT_REM_U(ai_mod, u8, ai_u8)
RT_REM_U(ai_mod, u16, ai_u16)
RT_REM_U(ai_mod, u32, ai_u32)
RT_REM_S(ai_fmod, s8, ai_i8, rem_trunc_s)
RT_REM_S(ai_fmod, s16, ai_i16, rem_trunc_s)
RT_REM_S(ai_fmod, s32, ai_i32, rem_trunc_s)
RT_REM_U(ai_fmod, u8, ai_u8)
RT_REM_U(ai_fmod, u16, ai_u16)
RT_REM_U(ai_fmod, u32, ai_u32)

/* The float remainder with the dividend's sign. */
ai_float ai_fmod_f32(ai_float a, ai_float b) { return fmodf(a, b); }
RT_F32_BUFFER_FN(ai_fmod_buffer_f32, ai_fmod_f32)

/* Logical shifts of unsigned operands, by the second operand's value. */
#define RT_SHIFT(sfx_, t_, bits_)                                                                            \
    static t_ shl_##sfx_(t_ a, t_ s) { return (t_)(s >= (bits_) ? 0u : (ai_u32)((ai_u32)a << s)); }       \
    static t_ shr_##sfx_(t_ a, t_ s) { return (t_)(s >= (bits_) ? 0u : (ai_u32)((ai_u32)a >> s)); }       \
    RT_INT_SCALAR(ai_bitshift_left_##sfx_, t_, shl_##sfx_)                                                   \
    RT_INT_BUFFER(ai_bitshift_left_buffer_##sfx_, t_, t_, shl_##sfx_)                                        \
    RT_INT_SCALAR(ai_bitshift_right_##sfx_, t_, shr_##sfx_)                                                  \
    RT_INT_BUFFER(ai_bitshift_right_buffer_##sfx_, t_, t_, shr_##sfx_)
RT_SHIFT(u8, ai_u8, 8u)
RT_SHIFT(u16, ai_u16, 16u)
RT_SHIFT(u32, ai_u32, 32u)

/* Arithmetic and extremes of plain integers. Sums, differences and products wrap modulo 2^width
 * (numpy's and the ONNX reference's integer semantics): they are done on unsigned 32-bit values,
 * where C defines the wrap, then narrowed. A division truncates toward zero; a division by 0
 * gives 0 and the signed INT_MIN / -1 wraps to INT_MIN (both undefined in C). */
#define RT_ARITH(sfx_, t_)                                                                          \
    static t_ add_##sfx_(t_ a, t_ b) { return (t_)((ai_u32)a + (ai_u32)b); }                       \
    static t_ sub_##sfx_(t_ a, t_ b) { return (t_)((ai_u32)a - (ai_u32)b); }                       \
    static t_ mul_##sfx_(t_ a, t_ b) { return (t_)((ai_u32)a * (ai_u32)b); }                       \
    static t_ max_##sfx_(t_ a, t_ b) { return a > b ? a : b; }                                     \
    static t_ min_##sfx_(t_ a, t_ b) { return a < b ? a : b; }                                     \
    RT_INT_SCALAR(ai_sum_##sfx_, t_, add_##sfx_)                                                    \
    RT_INT_BUFFER(ai_sum_buffer_##sfx_, t_, t_, add_##sfx_)                                         \
    RT_INT_SCALAR(ai_sub_##sfx_, t_, sub_##sfx_)                                                    \
    RT_INT_BUFFER(ai_sub_buffer_##sfx_, t_, t_, sub_##sfx_)                                         \
    RT_INT_SCALAR(ai_mul_##sfx_, t_, mul_##sfx_)                                                    \
    RT_INT_BUFFER(ai_mul_buffer_##sfx_, t_, t_, mul_##sfx_)                                         \
    RT_INT_SCALAR(ai_div_##sfx_, t_, div_##sfx_)                                                    \
    RT_INT_BUFFER(ai_div_buffer_##sfx_, t_, t_, div_##sfx_)                                         \
    RT_INT_SCALAR(ai_max_##sfx_, t_, max_##sfx_)                                                    \
    RT_INT_BUFFER(ai_max_buffer_##sfx_, t_, t_, max_##sfx_)                                         \
    RT_INT_SCALAR(ai_min_##sfx_, t_, min_##sfx_)                                                    \
    RT_INT_BUFFER(ai_min_buffer_##sfx_, t_, t_, min_##sfx_)

/* Branch-free on the divisor: a conditional float conversion that GCC emits for the scalar
 * forms at -Os is rejected by the Cortex-M55 assembler. */
static ai_i64 div_trunc_s(ai_i64 a, ai_i64 b) { return (a / (b + (b == 0))) * (b != 0); }
#define RT_DIV_S(sfx_, t_) \
    static t_ div_##sfx_(t_ a, t_ b) { return (t_)(ai_u32)(ai_u64)div_trunc_s((ai_i64)a, (ai_i64)b); }
#define RT_DIV_U(sfx_, t_) \
    static t_ div_##sfx_(t_ a, t_ b) { return (t_)((a / (t_)(b + (b == 0))) * (b != 0)); }
RT_DIV_S(s8, ai_i8)
RT_DIV_S(s16, ai_i16)
RT_DIV_S(s32, ai_i32)
RT_DIV_U(u8, ai_u8)
RT_DIV_U(u16, ai_u16)
RT_DIV_U(u32, ai_u32)
RT_ARITH(s8, ai_i8)
RT_ARITH(s16, ai_i16)
RT_ARITH(s32, ai_i32)
RT_ARITH(u8, ai_u8)
RT_ARITH(u16, ai_u16)
RT_ARITH(u32, ai_u32)
