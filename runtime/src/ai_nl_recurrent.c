/* Float activations over arrays that the recurrent kernels take as function pointers. */
#include <math.h>

#include "ai_internal.h"
#include "ai_kernels.h"
#include "ai_math.h"

static const ai_float* nl_params_f32(const ai_array* params, ai_size need) {
    if (!params || !params->data || params->size < need || (params->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT)
        return NULL;
    return (const ai_float*)params->data;
}

/* x for x > 0, alpha (exp(x) - 1) otherwise; alpha 1 without parameters. */
void nl_func_elu_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                           const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = nl_params_f32(params, 1);
    const ai_float alpha = p ? p[0] : 1.0f;
    ai_size i;
    (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) o[i] = x[i] > 0.0f ? x[i] : alpha * (ai_expf(x[i]) - 1.0f);
}

/* x above the threshold t (capped at the maximum m when m >= 0), slope a times (x - t) below. */
void nl_func_relu_generic_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                    const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = nl_params_f32(params, 3);
    const ai_float t = p ? p[0] : 0.0f, a = p ? p[1] : 0.0f, m = p ? p[2] : -1.0f;
    ai_size i;
    (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) {
        ai_float v = x[i] > t ? x[i] : a * (x[i] - t);
        if (m >= 0.0f && v > m) v = m;
        o[i] = v;
    }
}

/* max(0, min(1, alpha x + beta)); alpha 0.2, beta 0.5 without parameters. */
void nl_func_hard_sigmoid_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                    const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = nl_params_f32(params, 2);
    const ai_float alpha = p ? p[0] : 0.2f, beta = p ? p[1] : 0.5f;
    ai_size i;
    (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) {
        ai_float v = alpha * x[i] + beta;
        o[i] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    }
}

/* alpha x + beta; the identity without parameters. */
void nl_func_affine_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                              const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = nl_params_f32(params, 2);
    const ai_float alpha = p ? p[0] : 1.0f, beta = p ? p[1] : 0.0f;
    ai_size i;
    (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) o[i] = alpha * x[i] + beta;
}

/* alpha tanh(beta x); tanh without parameters. */
void nl_func_scaled_tanh_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                   const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = nl_params_f32(params, 2);
    const ai_float alpha = p ? p[0] : 1.0f, beta = p ? p[1] : 1.0f;
    ai_size i;
    (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) o[i] = alpha * ai_tanhf(beta * x[i]);
}

void nl_func_sign_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                            const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_size i;
    (void)params; (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) o[i] = x[i] > 0.0f ? 1.0f : (x[i] < 0.0f ? -1.0f : 0.0f);
}

/* 1 where the sign bit is set (negative numbers, -0 and NaNs with the bit), 0 elsewhere: TFLite's
 * sign-bit activation. The bit is read from the bytes, so no comparison mistakes -0 for +0. */
void nl_func_sign_bit_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_size i;
    (void)params; (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) {
        ai_u32 bits;
        memcpy(&bits, &x[i], sizeof bits);
        o[i] = (bits >> 31) ? 1.0f : 0.0f;
    }
}

/* log(1 + exp(x)), written so that a large x neither overflows nor loses the x. */
void nl_func_soft_plus_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                 const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_size i;
    (void)params; (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) {
        const ai_float v = x[i];
        const ai_float ax = v < 0.0f ? -v : v;
        o[i] = (v > 0.0f ? v : 0.0f) + ai_log1pf(ai_expf(-ax));
    }
}

void nl_func_soft_sign_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                 const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_size i;
    (void)params; (void)fmt_in; (void)fmt_out;
    for (i = 0; i < size; ++i) o[i] = x[i] / (1.0f + (x[i] < 0.0f ? -x[i] : x[i]));
}
