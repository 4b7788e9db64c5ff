/* The 16-bit logistic and tanh of the int16 kernels (activations and LSTM gates), in the
 * framework's integer arithmetic: one table of the logistic, interpolated. */
#ifndef AI_SIGMOID16_H
#define AI_SIGMOID16_H
#include "ai_internal.h"

/* The logistic at i / 24 for i = 0 to 255 in units of 2^-16, entry by entry the framework's table. */
extern const ai_u16 rt_sigmoid16_table[256];

/* Logistic in Q0.15 of v, the input at the table's step (units of 2^-9 of i / 24: 3/4 of Q3.12). */
ai_i16 rt_logistic16_at(ai_i32 v);

/* tanh in Q0.15 of v, the input at twice the logistic's step (tanh(x) = 2 sigmoid(2x) - 1). */
ai_i16 rt_tanh16_at(ai_i32 v);

#endif
