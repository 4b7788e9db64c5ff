/* Float element-wise divide, maximum and minimum (TFLite reference semantics: a / b,
 * a > b ? a : b, a < b ? a : b), for the element-wise layer's scalar and buffer slots. */
#include "ai_internal.h"

ai_float ai_div_f32(ai_float a, ai_float b) { return a / b; }
ai_float ai_max_f32(ai_float a, ai_float b) { return a > b ? a : b; }
ai_float ai_min_f32(ai_float a, ai_float b) { return a < b ? a : b; }

RT_F32_BUFFER_FN(ai_div_buffer_f32, ai_div_f32)
RT_F32_BUFFER_FN(ai_max_buffer_f32, ai_max_f32)
RT_F32_BUFFER_FN(ai_min_buffer_f32, ai_min_f32)
