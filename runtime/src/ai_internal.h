/* Shared internals of the kernels: the portable convolution bodies and tensor helpers. */
#ifndef AI_INTERNAL_H
#define AI_INTERNAL_H

#include "ai_kernels.h"
#include "ai_math.h"

#define RT_MIN(a, b) ((a) < (b) ? (a) : (b))
#define RT_MAX(a, b) ((a) > (b) ? (a) : (b))

/* One convolution, float or int8, plain, grouped or depthwise. */
typedef struct {
    const void* in;
    void* out;
    const void* w;
    const void* bias;
    int batches;
    int in_w, in_h, in_ch;
    int out_w, out_h, out_ch;
    int fw, fh;
    int sx, sy;
    int px, py;
    int dx, dy;
    int groups;         /* plain and grouped convolutions */
    int depthwise;      /* filter (h, w, out_ch), out_ch = in_ch * multiplier */
    int in_ch_first, out_ch_first;
    /* int8 only */
    ai_i32 in_offset, out_offset;
    ai_float in_scale, out_scale;
    const ai_float* w_scales;
    int n_w_scales;
    ai_i32 act_min, act_max;
    /* float only */
    ai_float f_min, f_max;
} rt_conv;

/* Merged activation and pool of a convolution. */
typedef struct {
    ai_nl_array_func nl_func;
    const ai_array* nl_params;
    const ai_tensor* nl_fmt;
    int pool_kind; /* 0: none, 1: max, 2: average */
    int pool_w, pool_h, pool_sx, pool_sy, pool_px, pool_py;
    int pooled_w, pooled_h;
    /* Lite float convolutions call a lite activation (out, in, size, params) instead. */
    ai_lite_nl_func lite_nl;
    ai_handle lite_nl_params;
} rt_conv_post;

void rt_conv_s8(const rt_conv* c, const rt_conv_post* post);
void rt_conv_f32(const rt_conv* c, const rt_conv_post* post);

/* Filling a convolution from a layer description; returns 0 on a malformed layer. */
int rt_conv_from_layer(rt_conv* c, rt_conv_post* post, ai_layer* layer, int is_int8, int depthwise, int pooled);

/* Tensor access. */
ai_float rt_scale(const ai_tensor* t, ai_u32 i);
ai_i32 rt_zero(const ai_tensor* t);
ai_size rt_count(const ai_tensor* t);
int rt_layer_ok(ai_layer* layer, int n_in, int n_out, int n_weights);

#endif
