/* Lite float activations (out, in, size, params) and the legacy layers of prelu, elu, selu, erf,
 * gelu, the inverse trigonometric and hyperbolic kinds and logical not. The element arithmetic is ai_nl_elem.h's, the same as the legacy layers'. */
#include "ai_nl_elem.h"

/* Stamps out one lite kernel per element function, with fn_ called directly by name instead of
   through a pointer. x[i] is read before o[i] is written and no other element is touched, so out
   may be the same buffer as in. A size of zero or less leaves out unwritten. params is there to
   keep the signature equal to that of the kernels that need it. */
#define RT_LITE_UNARY(name_, fn_)                                                                   \
    void name_(ai_handle out, const ai_handle in, const ai_i32 size, const ai_handle params) {      \
        ai_float* o = (ai_float*)out;                                                               \
        const ai_float* x = (const ai_float*)in;                                                    \
        ai_i32 i;                                                                                   \
        (void)params;                                                                               \
        for (i = 0; i < size; ++i) o[i] = fn_(x[i]);                                                \
    }
/* Each name is bound to its element function here, and the two need not match: logistic runs
   rt_f_sigmoid. A new plain kind needs an element function in ai_nl_elem.h and a line here, plus a
   RT_LEGACY_OF_LITE line further down if it is also wanted as a layer. */
RT_LITE_UNARY(forward_lite_nl_abs_if32of32, rt_f_abs)
RT_LITE_UNARY(forward_lite_nl_acos_if32of32, rt_f_acos)
RT_LITE_UNARY(forward_lite_nl_acosh_if32of32, rt_f_acosh)
RT_LITE_UNARY(forward_lite_nl_asin_if32of32, rt_f_asin)
RT_LITE_UNARY(forward_lite_nl_asinh_if32of32, rt_f_asinh)
RT_LITE_UNARY(forward_lite_nl_atan_if32of32, rt_f_atan)
RT_LITE_UNARY(forward_lite_nl_atanh_if32of32, rt_f_atanh)
RT_LITE_UNARY(forward_lite_nl_cosh_if32of32, rt_f_cosh)
RT_LITE_UNARY(forward_lite_nl_logistic_if32of32, rt_f_sigmoid)
RT_LITE_UNARY(forward_lite_nl_reciprocal_if32of32, rt_f_reciprocal)
RT_LITE_UNARY(forward_lite_nl_sinh_if32of32, rt_f_sinh)
RT_LITE_UNARY(forward_lite_nl_soft_plus_if32of32, rt_f_soft_plus)
RT_LITE_UNARY(forward_lite_nl_soft_sign_if32of32, rt_f_soft_sign)
RT_LITE_UNARY(forward_lite_nl_swish_if32of32, rt_f_swish)
RT_LITE_UNARY(forward_lite_nl_mish_if32of32, rt_f_mish)
RT_LITE_UNARY(forward_lite_nl_tan_if32of32, rt_f_tan)
RT_LITE_UNARY(forward_lite_nl_ceil_if32of32, rt_f_ceil)
RT_LITE_UNARY(forward_lite_nl_cos_if32of32, rt_f_cos)
RT_LITE_UNARY(forward_lite_nl_erf_if32of32, rt_f_erf)
RT_LITE_UNARY(forward_lite_nl_exp_if32of32, rt_f_exp)
RT_LITE_UNARY(forward_lite_nl_floor_if32of32, rt_f_floor)
RT_LITE_UNARY(forward_lite_nl_hard_swish_if32of32, rt_f_hard_swish)
RT_LITE_UNARY(forward_lite_nl_log_if32of32, rt_f_log)
RT_LITE_UNARY(forward_lite_nl_neg_if32of32, rt_f_neg)
RT_LITE_UNARY(forward_lite_nl_round_if32of32, rt_f_round)
RT_LITE_UNARY(forward_lite_nl_rsqrt_if32of32, rt_f_rsqrt)
RT_LITE_UNARY(forward_lite_nl_sign_if32of32, rt_f_sign)
RT_LITE_UNARY(forward_lite_nl_sin_if32of32, rt_f_sin)
RT_LITE_UNARY(forward_lite_nl_sqrt_if32of32, rt_f_sqrt)
RT_LITE_UNARY(forward_lite_nl_square_if32of32, rt_f_square)

/* params: (threshold, slope, upper bound or -1), as the legacy relu reads them. Without params
 * it is a plain relu. */
void forward_lite_nl_relu_generic_if32of32(ai_handle out, const ai_handle in, const ai_i32 size,
                                           const ai_handle params) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = (const ai_float*)params;
    /* A non-null params must hold all three floats, since they are read together. The bound
       defaults to -1 because rt_f_relu_generic takes a negative bound as none, whereas 0 would
       clamp all positive values to 0. With (1, 0.1, 6), x = 8 gives 6, x = 3 stays 3 and x = -1
       gives 0.1 * (-1 - 1) = -0.2. */
    const ai_float t = p ? p[0] : 0.0f, a = p ? p[1] : 0.0f, m = p ? p[2] : -1.0f;
    ai_i32 i;
    for (i = 0; i < size; ++i) o[i] = rt_f_relu_generic(x[i], t, a, m);
}

/* params: (alpha, beta). */
void forward_lite_nl_hard_sigmoid_if32of32(ai_handle out, const ai_handle in, const ai_i32 size,
                                           const ai_handle params) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = (const ai_float*)params;
    /* With the defaults the ramp is 0.2 x + 0.5 cut to 0..1: x = 1 gives 0.7, and the ends are
       reached at -2.5 and 2.5. forward_hard_sigmoid refuses a layer without params, so the
       defaults matter to direct callers of this kernel. */
    const ai_float alpha = p ? p[0] : 0.2f, beta = p ? p[1] : 0.5f;
    ai_i32 i;
    for (i = 0; i < size; ++i) o[i] = rt_f_hard_sigmoid(x[i], alpha, beta);
}

/* params: (threshold). */
void forward_lite_nl_relu_thresholded_if32of32(ai_handle out, const ai_handle in, const ai_i32 size,
                                               const ai_handle params) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    /* The comparison in rt_f_relu_thresholded is strict, so a value equal to the threshold gives
       0: with the default of 1, x = 1 gives 0 and x = 1.5 stays 1.5. */
    const ai_float t = params ? ((const ai_float*)params)[0] : 1.0f;
    ai_i32 i;
    for (i = 0; i < size; ++i) o[i] = rt_f_relu_thresholded(x[i], t);
}

/* params: (alpha). */
void forward_lite_nl_elu_if32of32(ai_handle out, const ai_handle in, const ai_i32 size, const ai_handle params) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    /* forward_elu relies on this default, as it passes NULL on when its layer has no usable alpha. */
    const ai_float alpha = params ? ((const ai_float*)params)[0] : 1.0f;
    ai_i32 i;
    for (i = 0; i < size; ++i) o[i] = rt_f_elu(x[i], alpha);
}

/* params: (alpha, scale). */
void forward_lite_nl_selu_if32of32(ai_handle out, const ai_handle in, const ai_i32 size, const ai_handle params) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* p = (const ai_float*)params;
    /* The scale applies on both sides of zero, alpha only below it. Without params both are 1,
       which leaves plain ELU; forward_selu insists on real values before it calls here. */
    const ai_float alpha = p ? p[0] : 1.0f, scale = p ? p[1] : 1.0f;
    ai_i32 i;
    for (i = 0; i < size; ++i) o[i] = scale * rt_f_elu(x[i], alpha);
}

/* params: (approximate), non-zero for the tanh form. */
void forward_lite_nl_gelu_if32of32(ai_handle out, const ai_handle in, const ai_i32 size, const ai_handle params) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    /* The flag is read as a float, so a caller holding a byte or an integer must convert it first,
       as forward_gelu does. */
    const int approximate = params ? ((const ai_float*)params)[0] != 0.0f : 0;
    ai_i32 i;
    for (i = 0; i < size; ++i) o[i] = rt_f_gelu(x[i], approximate);
}

/* One slope per element (the compiler offers this kernel only for slopes of the input's size). The
 * slope array starts with its count (a float), then the slopes. */
void forward_lite_nl_prelu_if32of32(ai_handle out, const ai_handle in, const ai_i32 size, const ai_handle slope) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    const ai_float* s = (const ai_float*)slope;
    ai_i32 i;
    /* The leading count guards against slopes made for another size, such as one per channel,
       which would be read past their end below. On a mismatch out is left unwritten, and no status
       is set because a lite kernel has no layer to carry one. */
    if (!s || s[0] != (ai_float)size) return;
    /* Steps over the count so that s[i] lines up with x[i]. */
    ++s;
    for (i = 0; i < size; ++i) o[i] = rt_f_prelu(x[i], s[i]);
}

/* Hardmax over rows of `params[1]` values (the channels): 1 at the first greatest value of a row,
 * 0 elsewhere. A NaN is never the greatest; a row of NaNs marks its first place. The row is read
 * whole before it is written, so the output may be the input. params: (rows of one sample, row
 * length); the rows are size / row length. */
void forward_lite_nl_hardmax_if32of32(ai_handle out, const ai_handle in, const ai_i32 size, const ai_handle params) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    /* These params are ai_size integers, not floats as in the other kernels here. Only p[1] is
       read; the number of rows comes from size. */
    const ai_size* p = (const ai_size*)params;
    ai_size cols, rows, r, c;
    /* The order matters: the sign of size is tested before it is cast to ai_size, and a zero row
       length before it is used as a divisor. Size 12 with rows of 4 gives 3 rows; size 10 with
       rows of 4 returns with out unwritten. */
    if (!p || size <= 0 || p[1] == 0 || (ai_size)size % p[1] != 0) return;
    cols = p[1];
    rows = (ai_size)size / cols;
    for (r = 0; r < rows; ++r) {
        const ai_float* xr = x + r * cols;
        ai_float* orow = o + r * cols;
        ai_size best = 0;
        /* The strict comparison keeps the first of equal values. Since comparisons with NaN are
           false, the second test is what lets a number replace a NaN held as best; v != v is true
           just for NaN. For {NaN, 2, 5, 5} best goes 0, 1, 2 and stays there, so the row becomes
           {0, 0, 1, 0}. */
        for (c = 1; c < cols; ++c)
            if (xr[c] > xr[best] || (xr[best] != xr[best] && xr[c] == xr[c])) best = c;
        for (c = 0; c < cols; ++c) orow[c] = c == best ? 1.0f : 0.0f;
    }
}

/* ------------------------------------------------------------------ legacy layers */

/* The slope tensor broadcasts over (n, h, w, ch): each of its sizes is the input's or 1. Its data
 * start with the slope count (a float), then the slopes. */
void forward_prelu(ai_layer* layer) {
    const ai_tensor *in, *s;
    const ai_float *x, *a;
    ai_float* o;
    ai_u32 n, y, w, c;
    /* Unlike the other layers here this one also asks for a weight tensor, which carries the
       slopes. The layer pointer may be null when the check fails, hence the test before the status
       is set. */
    if (!rt_layer_ok(layer, 1, 1, 1)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    s = layer->weights[0];
    /* Both checks must pass before the data are touched: the loop indexes the slopes by
       broadcasting, and the count and slopes are read as floats. */
    if (!rt_broadcasts(s, in) ||
        (s->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    a = (const ai_float*)s->data;
    /* The stored count must equal the product of the slope tensor's own four sizes, not the
       input's: slopes of 1 x 1 x 1 x 8 start with 8.0. The cast on the first factor makes the
       whole product run in ai_size. */
    if (a[0] != (ai_float)((ai_size)rt_dim1(s->n) * rt_dim1(s->h) * rt_dim1(s->w) * rt_dim1(s->ch))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    ++a;
    x = (const ai_float*)in->data;
    o = (ai_float*)layer->out[0]->data;
    for (n = 0; n < rt_dim1(in->n); ++n)
        for (y = 0; y < rt_dim1(in->h); ++y)
            for (w = 0; w < rt_dim1(in->w); ++w)
                for (c = 0; c < rt_dim1(in->ch); ++c) {
                    /* Row-major position with the channels innermost. For h = 2, w = 3, ch = 4,
                       the element (0, 1, 2, 3) is at ((0 * 2 + 1) * 3 + 2) * 4 + 3 = 23, the last
                       of the 24 in the first sample. */
                    const ai_size at = (((ai_size)n * rt_dim1(in->h) + y) * rt_dim1(in->w) + w) * rt_dim1(in->ch) + c;
                    /* The slope has its own index because its sizes of 1 are shared along that
                       axis; a slope per channel is reused at every n, y and w. */
                    const ai_size sa = rt_broadcast_at(s, n, y, w, c);
                    o[at] = rt_f_prelu(x[at], a[sa]);
                }
}

/* Returns a pointer into the layer's own nl_params, not a copy, or NULL if there are fewer than
   `need` floats or another format. It reads the layer unchecked and as an ai_layer_nl, so
   rt_layer_ok must come first. NULL is not an error by itself: forward_elu falls back to a
   default, the other callers set AI_LAYER_STATUS_BAD_PARAMS. */
static const ai_float* layer_params(ai_layer* layer, ai_size need) {
    const ai_array* p = ((const ai_layer_nl*)layer)->nl_params;
    if (!p || !p->data || p->size < need || (p->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT) return NULL;
    return (const ai_float*)p->data;
}

void forward_elu(ai_layer* layer) {
    const ai_float* p;
    if (!rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* A NULL is passed on deliberately, and the kernel then uses alpha = 1. */
    p = layer_params(layer, 1);
    forward_lite_nl_elu_if32of32(layer->out[0]->data, layer->in[0]->data, (ai_i32)rt_count(layer->in[0]),
                                 (ai_handle)p);
}

void forward_selu(ai_layer* layer) {
    const ai_float* p;
    if (!rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* Both alpha and scale are required. The kernel would take NULL and compute plain ELU, so the
       missing values are refused here. */
    p = layer_params(layer, 2);
    if (!p) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    forward_lite_nl_selu_if32of32(layer->out[0]->data, layer->in[0]->data, (ai_i32)rt_count(layer->in[0]),
                                  (ai_handle)p);
}

/* The legacy layers of the plain kinds: the lite body over the whole tensor. */
#define RT_LEGACY_OF_LITE(name_, lite_)                                                                  \
    void name_(ai_layer* layer) {                                                                        \
        if (!rt_layer_ok(layer, 1, 1, 0)) {                                                              \
            if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;                                       \
            return;                                                                                      \
        }                                                                                                \
        lite_(layer->out[0]->data, layer->in[0]->data, (ai_i32)rt_count(layer->in[0]), NULL);            \
    }
/* NULL can be passed as params because the RT_LITE_UNARY kernels ignore them. The element count is
   taken from the input alone, so the output must have room for at least as many floats. */
RT_LEGACY_OF_LITE(forward_acos, forward_lite_nl_acos_if32of32)
RT_LEGACY_OF_LITE(forward_acosh, forward_lite_nl_acosh_if32of32)
RT_LEGACY_OF_LITE(forward_asin, forward_lite_nl_asin_if32of32)
RT_LEGACY_OF_LITE(forward_asinh, forward_lite_nl_asinh_if32of32)
RT_LEGACY_OF_LITE(forward_atan, forward_lite_nl_atan_if32of32)
RT_LEGACY_OF_LITE(forward_atanh, forward_lite_nl_atanh_if32of32)
RT_LEGACY_OF_LITE(forward_cosh, forward_lite_nl_cosh_if32of32)
RT_LEGACY_OF_LITE(forward_reciprocal, forward_lite_nl_reciprocal_if32of32)
RT_LEGACY_OF_LITE(forward_sinh, forward_lite_nl_sinh_if32of32)
RT_LEGACY_OF_LITE(forward_soft_plus, forward_lite_nl_soft_plus_if32of32)
RT_LEGACY_OF_LITE(forward_soft_sign, forward_lite_nl_soft_sign_if32of32)
RT_LEGACY_OF_LITE(forward_swish, forward_lite_nl_swish_if32of32)
RT_LEGACY_OF_LITE(forward_mish, forward_lite_nl_mish_if32of32)
RT_LEGACY_OF_LITE(forward_tan, forward_lite_nl_tan_if32of32)

/* Hardmax along the channels of the input tensor. */
void forward_hardmax(ai_layer* layer) {
    /* The kernel's params are built on the stack, which is enough because it reads them only
       during the call. */
    ai_size p[2];
    if (!rt_layer_ok(layer, 1, 1, 0) || (layer->in[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    p[1] = rt_dim1(layer->in[0]->ch);
    /* p[1] has to be set first, as it is the divisor here. A flat count of 24 with 4 channels
       gives 6 rows. */
    p[0] = rt_flat_count(layer->in[0]) / p[1];
    forward_lite_nl_hardmax_if32of32(layer->out[0]->data, layer->in[0]->data, (ai_i32)rt_flat_count(layer->in[0]),
                                     (ai_handle)p);
}

/* hard sigmoid: nl_params (alpha, beta); thresholded relu: nl_params (threshold). */
void forward_hard_sigmoid(ai_layer* layer) {
    const ai_float* p;
    /* The short circuit keeps layer_params from reading a layer that failed rt_layer_ok. It also
       lets one branch handle both failures, where the layer may still be null. */
    if (!rt_layer_ok(layer, 1, 1, 0) || !(p = layer_params(layer, 2))) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    forward_lite_nl_hard_sigmoid_if32of32(layer->out[0]->data, layer->in[0]->data, (ai_i32)rt_count(layer->in[0]),
                                          (ai_handle)p);
}

void forward_relu_thresholded(ai_layer* layer) {
    const ai_float* p;
    /* One float, the threshold, is enough; a layer without it is refused and does not get the
       kernel's default of 1. */
    if (!rt_layer_ok(layer, 1, 1, 0) || !(p = layer_params(layer, 1))) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    forward_lite_nl_relu_thresholded_if32of32(layer->out[0]->data, layer->in[0]->data,
                                              (ai_i32)rt_count(layer->in[0]), (ai_handle)p);
}

void forward_erf(ai_layer* layer) {
    if (!rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    forward_lite_nl_erf_if32of32(layer->out[0]->data, layer->in[0]->data, (ai_i32)rt_count(layer->in[0]), NULL);
}

/* nl_params: (approximate) as a boolean byte or a float; none is the erf form. */
void forward_gelu(ai_layer* layer) {
    const ai_array* p;
    /* Stays 0, the erf form, when the layer has no params or an empty array. */
    ai_float approximate = 0.0f;
    if (!rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    p = ((const ai_layer_nl*)layer)->nl_params;
    if (p && p->data && p->size >= 1) {
        /* The format decides how the flag is read: a lone boolean byte must not be loaded as a
           four-byte float. Either way it ends up as exactly 0 or 1 in a float, the type the lite
           kernel expects. */
        if ((p->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT)
            approximate = ((const ai_float*)p->data)[0] != 0.0f ? 1.0f : 0.0f;
        else
            approximate = ((const ai_u8*)p->data)[0] != 0u ? 1.0f : 0.0f;
    }
    /* The address of a local is enough, since the kernel reads the flag before its loop and keeps
       no pointer to it. */
    forward_lite_nl_gelu_if32of32(layer->out[0]->data, layer->in[0]->data, (ai_i32)rt_count(layer->in[0]),
                                  &approximate);
}

/* Logical not over booleans stored one byte each: any non-zero byte is true. */
void forward_not(ai_layer* layer) {
    const ai_u8* x;
    ai_u8* o;
    ai_size i, n;
    if (!rt_layer_ok(layer, 1, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_u8*)layer->in[0]->data;
    o = (ai_u8*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    /* The comparison yields exactly 0 or 1 whatever the input byte: 0 gives 1, while 1 and 200
       both give 0. Each byte is read before its place is written, so the output may be the input. */
    for (i = 0; i < n; ++i) o[i] = (ai_u8)(x[i] == 0u);
}
