/* Fixed-point and float helpers of the kernels, exposed so that tests and fast kernel variants
 * use exactly the same arithmetic.
 *
 * Requantisation follows TFLite's reference kernels. Build with CORVANE_RT_SINGLE_ROUNDING
 * defined to get TFLite's single-rounding variant of MultiplyByQuantizedMultiplier. */
#ifndef AI_MATH_H
#define AI_MATH_H

#include "ai_lite_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Splits a real multiplier into a Q31 mantissa and a power of two (frexp, rounding half away from
 * zero, 2^31 folded back, shifts below -31 flushed to zero). */
void ai_quantize_multiplier(double real_multiplier, ai_i32* quantized_multiplier, ai_i32* shift);
/* The softmax form: multiplier greater than one, left shift only. */
void ai_quantize_multiplier_greater_than_one(double real_multiplier, ai_i32* quantized_multiplier,
                                             ai_i32* left_shift);

ai_i32 ai_saturating_rounding_doubling_high_mul(ai_i32 a, ai_i32 b);
ai_i32 ai_rounding_divide_by_pot(ai_i32 x, ai_i32 exponent);
ai_i32 ai_multiply_by_quantized_multiplier(ai_i32 x, ai_i32 quantized_multiplier, ai_i32 shift);
ai_i32 ai_multiply_by_quantized_multiplier_greater_than_one(ai_i32 x, ai_i32 quantized_multiplier,
                                                            ai_i32 left_shift);

/* Integer softmax parameters of TFLite's preparation (5 integer bits of the scaled difference). */
void ai_softmax_params(double beta, double input_scale, ai_i32* multiplier, ai_i32* left_shift,
                       ai_i32* diff_min);

/* Float functions of our own, so that every target computes the same bits. */
ai_float ai_expf(ai_float x);
ai_float ai_tanhf(ai_float x);
ai_float ai_sigmoidf(ai_float x);
ai_float ai_logf(ai_float x);
ai_float ai_log1pf(ai_float x);
ai_float ai_expm1f(ai_float x);
ai_float ai_erff(ai_float x);
ai_float ai_powf(ai_float x, ai_float y);
ai_float ai_sinf(ai_float x);
ai_float ai_cosf(ai_float x);
ai_float ai_tanf(ai_float x);
ai_float ai_asinf(ai_float x);
ai_float ai_acosf(ai_float x);
ai_float ai_atanf(ai_float x);
ai_float ai_atan2f(ai_float y, ai_float x);
ai_float ai_sinhf(ai_float x);
ai_float ai_coshf(ai_float x);
ai_float ai_asinhf(ai_float x);
ai_float ai_acoshf(ai_float x);
ai_float ai_atanhf(ai_float x);
/* e^x and tanh within about an ulp (ai_expf / ai_tanhf keep the bits the softmax, sigmoid and tanh
 * kernels give). */
ai_float ai_expf_acc(ai_float x);
ai_float ai_tanhf_acc(ai_float x);
/* Round half away from zero. */
ai_float ai_roundf(ai_float x);
double ai_round(double x);

#ifdef __cplusplus
}
#endif

#endif /* AI_MATH_H */
