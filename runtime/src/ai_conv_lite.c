/* Lite convolution entry points: argument lists as the generated calls pass them, bodies shared
 * with the layer form. */
#include <math.h>
#include <string.h>

#include "ai_internal.h"

/* Turns long flat argument lists into one rt_conv descriptor on the stack and hands it to a
   convolution body that does the arithmetic. Each entry point first runs a common set-up, which
   clears the descriptor, so anything specific to it (groups, depthwise, layout, scratch) has to be
   set afterwards. The int8 entries scale results either from float scales or from ready multiplier
   and shift pairs; the float entries may add an activation and pooling stage through rt_conv_post.
   Nothing reports a status: a rejected channel count or pool function just leaves the output
   unwritten. The helper here makes 0 or a negative count 1. */
static int one(int v) { return v <= 0 ? 1 : v; }

/* What every lite convolution sets alike: one batch, the tensors and their sides, and a plain
 * 1x1 filter (stride and dilation 1, no pad, one group) that the callers then change. */
static void plain_common(rt_conv* c, const void* in, void* out, const void* w, const void* bias, int in_w, int in_h,
                         int in_ch, int out_w, int out_h, int out_ch) {
    /* The callers hand in an uninitialised stack variable, so this clear is what gives the fields
       not named below their value: pads, depthwise, the channel-first marks, scratch and the
       requantization pointers all start at 0 or NULL. It also wipes whatever was set earlier, so
       this helper must run before any other assignment to the descriptor. */
    memset(c, 0, sizeof *c);
    c->in = in;
    c->out = out;
    c->w = w;
    c->bias = bias;
    c->batches = 1;
    c->in_w = in_w;
    c->in_h = in_h;
    c->in_ch = in_ch;
    c->out_w = out_w;
    c->out_h = out_h;
    c->out_ch = out_ch;
    /* These defaults are relied on, not just placeholders: the channel-first depthwise entries set
       only sides and strides and keep the dilation of 1 and the zero pads from here. */
    c->fw = c->fh = 1;
    c->sx = c->sy = c->dx = c->dy = 1;
    c->groups = 1;
}

/* The filter's sides and pads as given; a stride or dilation of 0 stands for 1. */
static void set_filter(rt_conv* c, int fw, int fh, int px, int py, int sx, int sy, int dx, int dy) {
    /* Sides and pads are stored untouched, unlike the strides and dilations below: a pad of 0 is
       an ordinary value, and a filter side of 0 is not turned into 1. */
    c->fw = fw;
    c->fh = fh;
    c->px = px;
    c->py = py;
    c->sx = one(sx);
    c->sy = one(sy);
    c->dx = one(dx);
    c->dy = one(dy);
}

/* Adds the int8 quantization fields to the plain set-up. The callers here fill one of two sources
   of output scaling: the float scales with NULL rq_mult and rq_shift, or the ready pairs with zero
   scales and a NULL w_scales. Both sets are stored as given, and no choice between them is made
   here. */
static void s8_common(rt_conv* c, const ai_i8* in, ai_i8* out, const ai_i8* w, const ai_i32* bias, int in_w,
                      int in_h, int in_ch, int out_w, int out_h, int out_ch, ai_i8 in_zp, ai_i8 out_zp,
                      ai_float in_scale, ai_float out_scale, const ai_float* w_scales, const ai_i32* rq_mult,
                      const ai_i8* rq_shift) {
    plain_common(c, in, out, w, bias, in_w, in_h, in_ch, out_w, out_h, out_ch);
    /* The input zero point is stored negated, so that adding the offset to an input value removes
       the zero point. The value is widened first because the result may not fit 8 bits: a zero
       point of -128 becomes an offset of 128. The output offset keeps its sign, as it is added
       back at the end. */
    c->in_offset = -(ai_i32)in_zp;
    c->out_offset = (ai_i32)out_zp;
    c->in_scale = in_scale;
    c->out_scale = out_scale;
    c->w_scales = w_scales;
    /* Scaling is per output channel, so w_scales must hold out_ch entries. The count is set even
       when w_scales is NULL, as in the _rq entries, so a nonzero count does not by itself mean
       that scales are present. */
    c->n_w_scales = out_ch;
    /* This is the full int8 range, so results are only saturated to the type and no narrower
       activation is applied. The clear in plain_common would otherwise leave both bounds at 0. */
    c->act_min = -128;
    c->act_max = 127;
    c->rq_mult = rq_mult;
    c->rq_shift = rq_shift;
}

/* The producer of a channel-first reader writes its output planes one channel after another. */
static int channel_first(ai_layer_format_type f) {
    /* Any format other than these three gives 0, which leaves the output channel last. A further
       channel-first format would have to be added here to reach the regular int8 entries. */
    return f == AI_LAYER_FORMAT_CHANNEL_FIRST_VALID || f == AI_LAYER_FORMAT_CHANNEL_FIRST_SAME ||
           f == AI_LAYER_FORMAT_CHANNEL_FIRST_SAME2;
}

/* Set-up and run shared by the regular (not depthwise) entry points, which differ only in the
 * geometry their argument lists carry; each passes the constants it leaves out (stride and
 * dilation 1, pad 0), which inlining folds as the depthwise helper below does: an undilated entry
 * links the plain fast bodies alone, the dilated one the portable body (which rt_conv_s8 would
 * pick for it too). */
static inline void regular_s8(const ai_i8* in, int in_w, int in_h, int in_ch, const ai_i8* w, int out_ch, int fw,
                              int fh, int px, int py, int sx, int sy, int dx, int dy, const ai_i32* bias,
                              ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale, ai_float out_scale,
                              const ai_float* w_scales, ai_layer_format_type out_ch_format, ai_i8* out, int out_w,
                              int out_h, ai_u32 scratch_size, ai_i16* scratch, const ai_i32* rq_mult,
                              const ai_i8* rq_shift) {
    /* The descriptor lives on this stack frame and holds the caller's pointers to tensors, weights
       and bias without copying the data, so it is valid only until the call returns. */
    rt_conv c;
    s8_common(&c, in, out, w, bias, in_w, in_h, in_ch, out_w, out_h, out_ch, in_zp, out_zp, in_scale, out_scale,
              w_scales, rq_mult, rq_shift);
    /* This and the following assignments come after s8_common on purpose, since its clear would
       reset the layout mark, the filter and the scratch fields. */
    c.out_ch_first = channel_first(out_ch_format);
    set_filter(&c, fw, fh, px, py, sx, sy, dx, dy);
    c.scratch = scratch;
    /* A missing buffer gets a size of 0 whatever the caller claimed, so the bodies never see a
       length without memory behind it: scratch NULL with scratch_size 4096 is passed on as NULL
       and 0. */
    c.scratch_size = scratch ? scratch_size : 0;
    /* The test reads the stored dilations, not the arguments, so a dilation given as 0 has already
       become 1 and counts as undilated. With the literal 1s of most callers the branch is settled
       at compile time; from the dilated entries it is decided at run time, and dilations of 1 and
       1 take the regular body there too. */
    if (c.dx == 1 && c.dy == 1) rt_conv_s8_regular(&c);
    else rt_conv_s8_portable(&c, NULL);
}

/* The most general undilated int8 form: sides, strides and pads all come from the caller, and only
   the dilation is fixed. The output sides are taken as given and not derived from the filter, so
   they must agree with the input, pads and strides. The flags have no effect. */
void forward_lite_conv2d_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                  const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width, ai_u16 filt_height,
                                  ai_u16 filt_stride_x, ai_u16 filt_stride_y, ai_i32 filt_pad_x, ai_i32 filt_pad_y,
                                  const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale,
                                  ai_float out_scale, const ai_float* w_scales, ai_layer_format_type out_ch_format,
                                  ai_i8* out, ai_u16 width_out, ai_u16 height_out, ai_u32 flags,
                                  ai_u32 scratch_size, ai_i16* scratch) {
    (void)flags;
    /* The two trailing NULLs are the multiplier and shift arrays: without them the three scales
       are the only source of output scaling. */
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, filt_pad_x, filt_pad_y,
               filt_stride_x, filt_stride_y, 1, 1, bias, in_zp, out_zp, in_scale, out_scale, w_scales,
               out_ch_format, out, width_out, height_out, scratch_size, scratch, NULL, NULL);
}

/* Regular int8 convolution with a dilated filter and no pad arguments, so both pads are 0. The
   list names dilation_y before dilation_x, the reverse of the x, y order used for the strides. */
void forward_lite_conv2d_dilated_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                          const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width,
                                          ai_u16 filt_height, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                          ai_u16 dilation_y, ai_u16 dilation_x, const ai_i32* bias, ai_i8 in_zp,
                                          ai_i8 out_zp, ai_float in_scale, ai_float out_scale,
                                          const ai_float* w_scales, ai_layer_format_type out_ch_format, ai_i8* out,
                                          ai_u16 width_out, ai_u16 height_out, ai_u32 flags0, ai_u32 flags1,
                                          ai_u32 scratch_size, ai_i16* scratch) {
    (void)flags0; (void)flags1;
    /* The dilations are swapped back to x, y here, as regular_s8 expects. Both are ai_u16, so a
       mix-up would compile silently and show only when the two differ, for instance 2 across and 1
       down. */
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, 0, 0, filt_stride_x,
               filt_stride_y, dilation_x, dilation_y, bias, in_zp, out_zp, in_scale, out_scale, w_scales,
               out_ch_format, out, width_out, height_out, scratch_size, scratch, NULL, NULL);
}

/* The undilated form without pads: strides and filter sides still vary, while both pads are passed
   as 0. It reaches the same regular body as forward_lite_conv2d_sssa8_ch would with zero pads; the
   name selects no special path here. */
void forward_lite_conv2d_deep_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                       const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width,
                                       ai_u16 filt_height, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                       const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale,
                                       ai_float out_scale, const ai_float* w_scales,
                                       ai_layer_format_type out_ch_format, ai_i8* out, ai_u16 width_out,
                                       ai_u16 height_out, ai_u32 flags0, ai_u32 flags1, ai_u32 scratch_size,
                                       ai_i16* scratch) {
    (void)flags0; (void)flags1;
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, 0, 0, filt_stride_x,
               filt_stride_y, 1, 1, bias, in_zp, out_zp, in_scale, out_scale, w_scales, out_ch_format, out,
               width_out, height_out, scratch_size, scratch, NULL, NULL);
}

/* Filter, stride, pad and dilation are all constants here, so the caller gives only tensors, sizes
   and quantization. An unpadded 3x3 filter at stride 1 has 30 positions along a side of 32, which
   is the kind of width_out and height_out the caller has to supply. */
void forward_lite_conv2d_deep_3x3_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                           const ai_i8* weights, ai_u16 n_ch_out, const ai_i32* bias, ai_i8 in_zp,
                                           ai_i8 out_zp, ai_float in_scale, ai_float out_scale,
                                           const ai_float* w_scales, ai_layer_format_type out_ch_format,
                                           ai_i8* out, ai_u16 width_out, ai_u16 height_out, ai_u32 flags,
                                           ai_u32 scratch_size, ai_i16* scratch) {
    (void)flags;
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, 3, 3, 0, 0, 1, 1, 1, 1, bias, in_zp, out_zp,
               in_scale, out_scale, w_scales, out_ch_format, out, width_out, height_out, scratch_size, scratch, NULL, NULL);
}

/* There is no height argument: width_in and width_out each serve for both sides, so a picture that
   is not square cannot be described through this entry. The input channel count is fixed at 3 and
   is not passed either. */
void forward_lite_conv2d_rgb_sssa8_ch(const ai_i8* in, ai_u16 width_in, const ai_i8* weights, ai_u16 n_ch_out,
                                      ai_u16 filt_width, ai_i32 filt_pad, ai_u16 filt_stride, const ai_i32* bias,
                                      ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale, ai_float out_scale,
                                      const ai_float* w_scales, ai_layer_format_type out_ch_format, ai_i8* out,
                                      ai_u16 width_out, ai_u32 scratch_size, ai_i16* scratch) {
    /* Square three-channel input, square filter, one stride and pad for both axes. */
    regular_s8(in, width_in, width_in, 3, weights, n_ch_out, filt_width, filt_width, filt_pad, filt_pad,
               filt_stride, filt_stride, 1, 1, bias, in_zp, out_zp, in_scale, out_scale, w_scales, out_ch_format,
               out, width_out, width_out, scratch_size, scratch, NULL, NULL);
}

/* A 1x1 convolution, whose output sides are not in the argument list and are worked out from the
   input and the strides. The strides come before n_ch_in here, unlike in the other entries, which
   matters when calls are compared or edited. */
void forward_lite_pw_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 filt_stride_x,
                              ai_u16 filt_stride_y, ai_u16 n_ch_in, const ai_i8* weights, ai_u16 n_ch_out,
                              const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale, ai_float out_scale,
                              const ai_float* w_scales, ai_layer_format_type out_ch_format, ai_i8* out,
                              ai_u32 flags, ai_u32 scratch_size, ai_i16* scratch) {
    /* The strides are made at least 1 here, ahead of set_filter, because they are divisors in the
       size computation below; a stride of 0 would otherwise divide by zero before set_filter could
       replace it. */
    const int sx = one(filt_stride_x), sy = one(filt_stride_y);
    (void)flags;
    /* For a side of 1 or more, (side - 1) / stride + 1 counts the positions 0, stride, 2 * stride
       and so on that lie inside it. A width of 7 at stride 2 gives 6 / 2 + 1 = 4 (columns 0, 2, 4,
       6), and a width of 8 gives 7 / 2 + 1 = 4 as well. */
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, 1, 1, 0, 0, sx, sy, 1, 1, bias, in_zp, out_zp,
               in_scale, out_scale, w_scales, out_ch_format, out, (width_in - 1) / sx + 1, (height_in - 1) / sy + 1,
               scratch_size, scratch, NULL, NULL);
}

/* Depthwise set-up and run shared by the undilated and dilated entry points; the undilated one
 * passes dilation 1, which inlining folds into the same constants s8_common sets. */
static inline void dw_s8(const ai_i8* in, int in_w, int in_h, int in_ch, const ai_i8* w, int out_ch, int fw,
                         int fh, int px, int py, int sx, int sy, int dx, int dy, const ai_i32* bias, ai_i8 in_zp,
                         ai_i8 out_zp, ai_float in_scale, ai_float out_scale, const ai_float* w_scales, ai_i8* out,
                         int out_w, int out_h, const ai_i32* rq_mult, const ai_i8* rq_shift) {
    rt_conv c;
    /* Each input channel feeds a whole number of output channels, so out_ch must be a multiple of
       in_ch: 8 in and 16 out gives two per input, while 8 in and 12 out leaves a remainder of 4
       and returns with the output untouched. The zero test comes first because the remainder would
       divide by in_ch. */
    if (in_ch == 0 || out_ch % in_ch != 0) return;
    s8_common(&c, in, out, w, bias, in_w, in_h, in_ch, out_w, out_h, out_ch, in_zp, out_zp, in_scale, out_scale,
              w_scales, rq_mult, rq_shift);
    /* Set after s8_common, which clears it. The depthwise nature is carried by this mark alone:
       groups keeps the value 1 and is not set to the channel count. */
    c.depthwise = 1;
    set_filter(&c, fw, fh, px, py, sx, sy, dx, dy);
    /* The depthwise body is called directly, also for dilated filters, so there is no choice of
       body as in regular_s8. Neither scratch nor a channel-first output is set up on this path, so
       those fields stay 0. */
    rt_conv_s8_depthwise(&c);
}

/* Depthwise with a separate output channel count, so one input channel may give several outputs.
   The other undilated channel-last depthwise entries that take scales end up here. Scratch and
   flags are accepted only to match the argument list, and a caller may pass NULL for scratch. */
void forward_lite_dw_dm_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                 const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width, ai_u16 filt_height,
                                 ai_i32 filt_pad_x, ai_i32 filt_pad_y, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                 const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale,
                                 ai_float out_scale, const ai_float* w_scales, ai_i8* out, ai_u16 width_out,
                                 ai_u16 height_out, ai_u32 flags, ai_u32 scratch_size, ai_i16* scratch) {
    (void)flags; (void)scratch_size; (void)scratch;
    dw_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, filt_pad_x, filt_pad_y,
          filt_stride_x, filt_stride_y, 1, 1, bias, in_zp, out_zp, in_scale, out_scale, w_scales, out, width_out,
          height_out, NULL, NULL);
}

/* The depthwise form with dilation, which unlike the regular dilated entry also takes pads. Again
   dilation_y precedes dilation_x in the list. */
void forward_lite_dw_dilated_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                      const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width,
                                      ai_u16 filt_height, ai_i32 filt_pad_x, ai_i32 filt_pad_y,
                                      ai_u16 filt_stride_x, ai_u16 filt_stride_y, ai_u16 dilation_y,
                                      ai_u16 dilation_x, const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp,
                                      ai_float in_scale, ai_float out_scale, const ai_float* w_scales, ai_i8* out,
                                      ai_u16 width_out, ai_u16 height_out, ai_u32 flags, ai_u32 scratch_size,
                                      ai_i16* scratch) {
    (void)flags; (void)scratch_size; (void)scratch;
    /* The dilations go on in x, y order, the reverse of how they arrived. A dilation of 0 is made
       1 in set_filter, so it gives the same result as forward_lite_dw_dm_sssa8_ch. */
    dw_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, filt_pad_x, filt_pad_y,
          filt_stride_x, filt_stride_y, dilation_x, dilation_y, bias, in_zp, out_zp, in_scale, out_scale, w_scales,
          out, width_out, height_out, NULL, NULL);
}

/* One output channel per input channel: n_ch_in is passed on as the output count too, so the
   multiple test in dw_s8 can fail only for a channel count of 0. The bias and w_scales arrays are
   therefore sized by n_ch_in. */
void forward_lite_dw_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                              const ai_i8* weights, ai_u16 filt_width, ai_u16 filt_height, ai_i32 filt_pad_x,
                              ai_i32 filt_pad_y, ai_u16 filt_stride_x, ai_u16 filt_stride_y, const ai_i32* bias,
                              ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale, ai_float out_scale,
                              const ai_float* w_scales, ai_i8* out, ai_u16 width_out, ai_u16 height_out,
                              ai_u32 flags, ai_u32 scratch_size, ai_i16* scratch) {
    forward_lite_dw_dm_sssa8_ch(in, width_in, height_in, n_ch_in, weights, n_ch_in, filt_width, filt_height,
                                filt_pad_x, filt_pad_y, filt_stride_x, filt_stride_y, bias, in_zp, out_zp,
                                in_scale, out_scale, w_scales, out, width_out, height_out, flags, scratch_size,
                                scratch);
}

/* Depthwise 3x3 without pads and with one output per input channel; only the strides are left
   open. The constants are passed through the general depthwise entry, so a change there reaches
   this one as well. */
void forward_lite_dw_3x3_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                  const ai_i8* weights, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                  const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale,
                                  ai_float out_scale, const ai_float* w_scales, ai_i8* out, ai_u16 width_out,
                                  ai_u16 height_out, ai_u32 flags, ai_u32 scratch_size, ai_i16* scratch) {
    forward_lite_dw_dm_sssa8_ch(in, width_in, height_in, n_ch_in, weights, n_ch_in, 3, 3, 0, 0, filt_stride_x,
                                filt_stride_y, bias, in_zp, out_zp, in_scale, out_scale, w_scales, out, width_out,
                                height_out, flags, scratch_size, scratch);
}

/* Depthwise 3x3 on an input stored one channel plane after another. It fills its own descriptor
   because dw_s8 has no way to mark the input layout and calls the depthwise body directly. */
void forward_lite_dw_3x3_ch1st_sssa8_ch(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                        const ai_i8* weights, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                        const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale,
                                        ai_float out_scale, const ai_float* w_scales, ai_i8* out,
                                        ai_u16 width_out, ai_u16 height_out, ai_u32 flags, ai_u32 scratch_size,
                                        ai_i16* scratch) {
    rt_conv c;
    (void)flags; (void)scratch_size; (void)scratch;
    /* n_ch_in stands in both channel places, for input and for output, which is why the multiple
       test of dw_s8 is not repeated here. */
    s8_common(&c, in, out, weights, bias, width_in, height_in, n_ch_in, width_out, height_out, n_ch_in, in_zp,
              out_zp, in_scale, out_scale, w_scales, NULL, NULL);
    c.depthwise = 1;
    /* set_filter is not called: pads of 0 and dilations of 1 are already in place from
       plain_common, so only the sides and strides change. */
    c.fw = c.fh = 3;
    c.sx = one(filt_stride_x);
    c.sy = one(filt_stride_y);
    c.in_ch_first = 1; /* the output stays channel last */
    /* This goes through the general rt_conv_s8, which is left to pick a body from the descriptor,
       so in_ch_first and depthwise have to be set before the call. */
    rt_conv_s8(&c, NULL);
}

/* The same entry points with each output channel's multiplier and shift formed beforehand (the
 * pairs rt_quantize_multiplier_ratio gives for in_scale, w_scales[c] and out_scale) in place of
 * the three scales: nothing is formed per call. */
void forward_lite_conv2d_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                  const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width, ai_u16 filt_height,
                                  ai_u16 filt_stride_x, ai_u16 filt_stride_y, ai_i32 filt_pad_x, ai_i32 filt_pad_y,
                                  const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift, ai_layer_format_type out_ch_format,
                                  ai_i8* out, ai_u16 width_out, ai_u16 height_out, ai_u32 flags,
                                  ai_u32 scratch_size, ai_i16* scratch) {
    (void)flags;
    /* The zero scales and NULL w_scales are placeholders, so the scaling must come from rq_mult
       and rq_shift. Both arrays are indexed by output channel and need n_ch_out entries; passing
       only one of them would leave the other half of each pair missing. */
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, filt_pad_x, filt_pad_y,
               filt_stride_x, filt_stride_y, 1, 1, bias, in_zp, out_zp, 0.0f, 0.0f, NULL,
               out_ch_format, out, width_out, height_out, scratch_size, scratch, rq_mult, rq_shift);
}

/* Takes ready pairs in place of scales and otherwise matches the scale-based dilated form, with no
   pads and with dilation_y listed first. */
void forward_lite_conv2d_dilated_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                          const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width,
                                          ai_u16 filt_height, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                          ai_u16 dilation_y, ai_u16 dilation_x, const ai_i32* bias, ai_i8 in_zp,
                                          ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift, ai_layer_format_type out_ch_format, ai_i8* out,
                                          ai_u16 width_out, ai_u16 height_out, ai_u32 flags0, ai_u32 flags1,
                                          ai_u32 scratch_size, ai_i16* scratch) {
    (void)flags0; (void)flags1;
    /* The dilations are put back in x, y order here too, and the body is again chosen at run time:
       1 and 1 run the regular body, anything larger the portable one. */
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, 0, 0, filt_stride_x,
               filt_stride_y, dilation_x, dilation_y, bias, in_zp, out_zp, 0.0f, 0.0f, NULL,
               out_ch_format, out, width_out, height_out, scratch_size, scratch, rq_mult, rq_shift);
}

/* Unpadded and undilated like its scale-based twin; since both share regular_s8, a change to the
   set-up there affects the two alike and they cannot drift apart in geometry. */
void forward_lite_conv2d_deep_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                       const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width,
                                       ai_u16 filt_height, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                       const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift,
                                       ai_layer_format_type out_ch_format, ai_i8* out, ai_u16 width_out,
                                       ai_u16 height_out, ai_u32 flags0, ai_u32 flags1, ai_u32 scratch_size,
                                       ai_i16* scratch) {
    (void)flags0; (void)flags1;
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, 0, 0, filt_stride_x,
               filt_stride_y, 1, 1, bias, in_zp, out_zp, 0.0f, 0.0f, NULL, out_ch_format, out,
               width_out, height_out, scratch_size, scratch, rq_mult, rq_shift);
}

/* With the 3x3 geometry fixed, the pairs are the only quantization input besides the zero points,
   which still have to be passed since the pairs carry scaling alone. */
void forward_lite_conv2d_deep_3x3_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                           const ai_i8* weights, ai_u16 n_ch_out, const ai_i32* bias, ai_i8 in_zp,
                                           ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift, ai_layer_format_type out_ch_format,
                                           ai_i8* out, ai_u16 width_out, ai_u16 height_out, ai_u32 flags,
                                           ai_u32 scratch_size, ai_i16* scratch) {
    (void)flags;
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, 3, 3, 0, 0, 1, 1, 1, 1, bias, in_zp, out_zp,
               0.0f, 0.0f, NULL, out_ch_format, out, width_out, height_out, scratch_size, scratch, rq_mult, rq_shift);
}

/* One width stands for both sides here too. The pairs are counted by n_ch_out, not by the three
   input channels. */
void forward_lite_conv2d_rgb_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, const ai_i8* weights, ai_u16 n_ch_out,
                                      ai_u16 filt_width, ai_i32 filt_pad, ai_u16 filt_stride, const ai_i32* bias,
                                      ai_i8 in_zp, ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift, ai_layer_format_type out_ch_format, ai_i8* out,
                                      ai_u16 width_out, ai_u32 scratch_size, ai_i16* scratch) {
    /* Square three-channel input, square filter, one stride and pad for both axes. */
    regular_s8(in, width_in, width_in, 3, weights, n_ch_out, filt_width, filt_width, filt_pad, filt_pad,
               filt_stride, filt_stride, 1, 1, bias, in_zp, out_zp, 0.0f, 0.0f, NULL, out_ch_format,
               out, width_out, width_out, scratch_size, scratch, rq_mult, rq_shift);
}

void forward_lite_pw_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 filt_stride_x,
                              ai_u16 filt_stride_y, ai_u16 n_ch_in, const ai_i8* weights, ai_u16 n_ch_out,
                              const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift, ai_layer_format_type out_ch_format, ai_i8* out,
                              ai_u32 flags, ai_u32 scratch_size, ai_i16* scratch) {
    /* As in the scale-based 1x1 form, the strides must be at least 1 before they divide below.
       set_filter applies the same rule again, which changes nothing. */
    const int sx = one(filt_stride_x), sy = one(filt_stride_y);
    (void)flags;
    /* The output sides follow from the rounded-up strides: a height of 5 at stride 3 gives 4 / 3 +
       1 = 2, rows 0 and 3. The caller's output buffer must have room for that many rows and
       columns times n_ch_out. */
    regular_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, 1, 1, 0, 0, sx, sy, 1, 1, bias, in_zp, out_zp,
               0.0f, 0.0f, NULL, out_ch_format, out, (width_in - 1) / sx + 1, (height_in - 1) / sy + 1,
               scratch_size, scratch, rq_mult, rq_shift);
}

/* The common end point of the undilated channel-last depthwise entries that take ready pairs. With
   several outputs per input channel each output has its own pair, so 8 inputs and 16 outputs need
   16 multipliers and 16 shifts. */
void forward_lite_dw_dm_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                 const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width, ai_u16 filt_height,
                                 ai_i32 filt_pad_x, ai_i32 filt_pad_y, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                 const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift, ai_i8* out, ai_u16 width_out,
                                 ai_u16 height_out, ai_u32 flags, ai_u32 scratch_size, ai_i16* scratch) {
    (void)flags; (void)scratch_size; (void)scratch;
    dw_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, filt_pad_x, filt_pad_y,
          filt_stride_x, filt_stride_y, 1, 1, bias, in_zp, out_zp, 0.0f, 0.0f, NULL, out, width_out,
          height_out, rq_mult, rq_shift);
}

void forward_lite_dw_dilated_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                      const ai_i8* weights, ai_u16 n_ch_out, ai_u16 filt_width,
                                      ai_u16 filt_height, ai_i32 filt_pad_x, ai_i32 filt_pad_y,
                                      ai_u16 filt_stride_x, ai_u16 filt_stride_y, ai_u16 dilation_y,
                                      ai_u16 dilation_x, const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp,
                                      const ai_i32* rq_mult, const ai_i8* rq_shift, ai_i8* out,
                                      ai_u16 width_out, ai_u16 height_out, ai_u32 flags, ai_u32 scratch_size,
                                      ai_i16* scratch) {
    (void)flags; (void)scratch_size; (void)scratch;
    /* Only the order of the dilations and the source of scaling need care here: x goes before y,
       and the scales are blanked so that the pairs take their place. */
    dw_s8(in, width_in, height_in, n_ch_in, weights, n_ch_out, filt_width, filt_height, filt_pad_x, filt_pad_y,
          filt_stride_x, filt_stride_y, dilation_x, dilation_y, bias, in_zp, out_zp, 0.0f, 0.0f, NULL,
          out, width_out, height_out, rq_mult, rq_shift);
}

void forward_lite_dw_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                              const ai_i8* weights, ai_u16 filt_width, ai_u16 filt_height, ai_i32 filt_pad_x,
                              ai_i32 filt_pad_y, ai_u16 filt_stride_x, ai_u16 filt_stride_y, const ai_i32* bias,
                              ai_i8 in_zp, ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift, ai_i8* out, ai_u16 width_out, ai_u16 height_out,
                              ai_u32 flags, ai_u32 scratch_size, ai_i16* scratch) {
    /* Repeating n_ch_in as the output count fixes one output per input channel, so n_ch_in pairs
       are enough. */
    forward_lite_dw_dm_sssa8_ch_rq(in, width_in, height_in, n_ch_in, weights, n_ch_in, filt_width, filt_height,
                                filt_pad_x, filt_pad_y, filt_stride_x, filt_stride_y, bias, in_zp, out_zp,
                                rq_mult, rq_shift, out, width_out, height_out, flags, scratch_size,
                                scratch);
}

void forward_lite_dw_3x3_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                  const ai_i8* weights, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                  const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift, ai_i8* out, ai_u16 width_out,
                                  ai_u16 height_out, ai_u32 flags, ai_u32 scratch_size, ai_i16* scratch) {
    /* The literals are in the order side x, side y, pad x, pad y: 3, 3, 0, 0. The strides follow
       the pads, as in the list of the entry being called. */
    forward_lite_dw_dm_sssa8_ch_rq(in, width_in, height_in, n_ch_in, weights, n_ch_in, 3, 3, 0, 0, filt_stride_x,
                                filt_stride_y, bias, in_zp, out_zp, rq_mult, rq_shift, out, width_out,
                                height_out, flags, scratch_size, scratch);
}

/* Channel-first input with ready pairs. The field set-up mirrors the scale-based version line by
   line because the two share no helper beyond s8_common, so a change to one has to be made in the
   other. */
void forward_lite_dw_3x3_ch1st_sssa8_ch_rq(const ai_i8* in, ai_u16 width_in, ai_u16 height_in, ai_u16 n_ch_in,
                                        const ai_i8* weights, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                        const ai_i32* bias, ai_i8 in_zp, ai_i8 out_zp, const ai_i32* rq_mult, const ai_i8* rq_shift, ai_i8* out,
                                        ai_u16 width_out, ai_u16 height_out, ai_u32 flags, ai_u32 scratch_size,
                                        ai_i16* scratch) {
    rt_conv c;
    (void)flags; (void)scratch_size; (void)scratch;
    s8_common(&c, in, out, weights, bias, width_in, height_in, n_ch_in, width_out, height_out, n_ch_in, in_zp,
              out_zp, 0.0f, 0.0f, NULL, rq_mult, rq_shift);
    /* These assignments depend on s8_common having run. Done earlier, the depthwise mark and input
       layout would be cleared to 0, and the sides and strides would fall back to 1. */
    c.depthwise = 1;
    c.fw = c.fh = 3;
    c.sx = one(filt_stride_x);
    c.sy = one(filt_stride_y);
    c.in_ch_first = 1; /* the output stays channel last */
    rt_conv_s8(&c, NULL);
}

/* ------------------------------------------------------------------ float */

static void f32_common(rt_conv* c, const ai_float* in, ai_float* out, const void* w, const void* bias, int n_ch_in,
                       int n_ch_out, int width_in, int height_in, int width_out, int height_out, int fw, int fh,
                       int px, int py, int sx, int sy, int dx, int dy) {
    /* The sizes change places here: this helper takes channels before sides, while plain_common
       wants width, height, then channels. All are int, so a wrong order would not be caught by the
       compiler. */
    plain_common(c, in, out, w, bias, width_in, height_in, n_ch_in, width_out, height_out, n_ch_out);
    set_filter(c, fw, fh, px, py, sx, sy, dx, dy);
    /* Infinite bounds mean that no clamp takes effect. They have to be set, because after the
       clear in plain_common both would be 0 and a clamp to that range would turn every result into
       0. */
    c->f_min = -HUGE_VALF;
    c->f_max = HUGE_VALF;
}

/* Tells whether the channels split evenly over the groups. The test for a positive count comes
   first, so the remainders never divide by 0. With 8 inputs and 12 outputs, 4 groups pass (2 in
   and 3 out each), while 3 groups fail since 8 % 3 is 2. One group passes for any channel counts. */
static int groups_ok(const rt_conv* c) {
    return c->groups > 0 && c->in_ch % c->groups == 0 && c->out_ch % c->groups == 0;
}

/* Float convolution with optional groups. Weights and bias arrive as byte pointers and are stored
   as untyped ones, so the type gives no hint of the float data they stand for. The dilated filter
   sides are ignored, as the plain sides and the dilations already carry that information. */
void forward_lite_conv2d_if32of32wf32(const ai_float* in, ai_float* out, const ai_u8* weights, const ai_u8* bias,
                                      ai_float* scratch, ai_u32 n_ch_in, ai_u32 n_ch_out, ai_u32 width_in,
                                      ai_u32 height_in, ai_u32 width_out, ai_u32 height_out, ai_u32 filt_width,
                                      ai_u32 filt_height, ai_i32 filt_pad_x, ai_i32 filt_pad_y,
                                      ai_u16 filt_stride_x, ai_u16 filt_stride_y, ai_u32 filt_height_dilated,
                                      ai_u32 filt_width_dilated, ai_u16 dilation_y, ai_u16 dilation_x,
                                      ai_size n_groups) {
    rt_conv c;
    (void)scratch; (void)filt_height_dilated; (void)filt_width_dilated;
    /* The unsigned sizes are cast to int, so they have to stay within the int range. The
       dilations, listed y first above, are passed in x, y order. */
    f32_common(&c, in, out, weights, bias, (int)n_ch_in, (int)n_ch_out, (int)width_in, (int)height_in,
               (int)width_out, (int)height_out, (int)filt_width, (int)filt_height, filt_pad_x, filt_pad_y,
               filt_stride_x, filt_stride_y, dilation_x, dilation_y);
    /* A group count of 0 means one group. It is set after f32_common, which always resets groups
       to 1. */
    c.groups = one((int)n_groups);
    /* An uneven split returns before any output is written, and the caller gets no sign of it. */
    if (!groups_ok(&c)) return;
    /* The NULL in place of an rt_conv_post means that no activation or pooling follows the
       convolution. */
    rt_conv_f32(&c, NULL);
}

/* Float depthwise form. n_groups is ignored: the depthwise mark and the channel counts decide the
   split, so a caller's group count that disagrees has no effect. */
void forward_lite_dw_if32of32wf32(const ai_float* in, ai_float* out, const ai_u8* weights, const ai_u8* bias,
                                  ai_u32 n_ch_in, ai_u32 n_ch_out, ai_u32 width_in, ai_u32 height_in,
                                  ai_u32 width_out, ai_u32 height_out, ai_u32 filt_width, ai_u32 filt_height,
                                  ai_i32 filt_pad_x, ai_i32 filt_pad_y, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                  ai_u32 filt_height_dilated, ai_u32 filt_width_dilated, ai_u16 dilation_y,
                                  ai_u16 dilation_x, ai_size n_groups) {
    rt_conv c;
    (void)filt_height_dilated; (void)filt_width_dilated; (void)n_groups;
    f32_common(&c, in, out, weights, bias, (int)n_ch_in, (int)n_ch_out, (int)width_in, (int)height_in,
               (int)width_out, (int)height_out, (int)filt_width, (int)filt_height, filt_pad_x, filt_pad_y,
               filt_stride_x, filt_stride_y, dilation_x, dilation_y);
    c.depthwise = 1;
    /* The count is tested with <= 0 because it was cast from unsigned and may have become
       negative; the test also keeps the remainder from dividing by 0. The outputs must be a
       multiple of the inputs, as in dw_s8. */
    if (c.in_ch <= 0 || c.out_ch % c.in_ch != 0) return;
    rt_conv_f32(&c, NULL);
}

/* A thin wrapper around the float convolution for a list without scratch. It names dilation_x
   before dilation_y, the opposite of the entry it calls. */
void forward_lite_conv2d_if32of32wf32_group(const ai_float* in, ai_float* out, const ai_u8* weights,
                                            const ai_u8* bias, ai_u32 n_ch_in, ai_u32 n_ch_out, ai_u32 width_in,
                                            ai_u32 height_in, ai_u32 width_out, ai_u32 height_out,
                                            ai_u32 filt_width, ai_u32 filt_height, ai_i32 filt_pad_x,
                                            ai_i32 filt_pad_y, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
                                            ai_u32 filt_height_dilated, ai_u32 filt_width_dilated,
                                            ai_u16 dilation_x, ai_u16 dilation_y, ai_size n_groups) {
    /* NULL fills the scratch place, which the callee ignores. The last line turns the dilations
       round to y, x; forwarding them in the order received would exchange the axes without a
       compiler warning. */
    forward_lite_conv2d_if32of32wf32(in, out, weights, bias, NULL, n_ch_in, n_ch_out, width_in, height_in,
                                     width_out, height_out, filt_width, filt_height, filt_pad_x, filt_pad_y,
                                     filt_stride_x, filt_stride_y, filt_height_dilated, filt_width_dilated,
                                     dilation_y, dilation_x, n_groups);
}

/* Finishes a float convolution that is followed by an activation and a pool. It expects a
   descriptor already filled by f32_common, with groups or the depthwise mark set, then moves the
   final sizes into the post stage and gives the convolution its own, intermediate output sizes. */
static void f32_pooled(rt_conv* c, int height_conv_out, int width_conv_out, ai_handle nl_func, ai_handle nl_params,
                       ai_handle pool_func, int pool_size_x, int pool_size_y, int pool_stride_x, int pool_stride_y,
                       int pool_pad_x, int pool_pad_y, int width_out, int height_out) {
    rt_conv_post post;
    memset(&post, 0, sizeof post);
    /* The pool function is only recognised by its address and not called from here: its kind is
       passed on as 1 or 2. Any other handle, NULL included, returns at once with no convolution
       run and no output written. */
    if (pool_func == AI_HANDLE_PTR(pool_func_mp_array_f32)) post.pool_kind = 1;
    else if (pool_func == AI_HANDLE_PTR(pool_func_ap_array_f32)) post.pool_kind = 2;
    else return;
    /* The activation is handed over as a function and its parameters, and nothing here runs or
       checks it. The handle must really be a function of type ai_lite_nl_func, since the cast
       hides any mismatch. */
    post.lite_nl = (ai_lite_nl_func)nl_func;
    post.lite_nl_params = nl_params;
    /* A window side or stride of 0 becomes 1, the same rule as for the filter strides. The pads
       are taken as they are, because 0 is a normal pad. */
    post.pool_w = one(pool_size_x);
    post.pool_h = one(pool_size_y);
    post.pool_sx = one(pool_stride_x);
    post.pool_sy = one(pool_stride_y);
    post.pool_px = pool_pad_x;
    post.pool_py = pool_pad_y;
    /* Two output sizes are in play. A convolution giving 28x28 followed by a 2x2 pool at stride 2
       has pooled sides of 14 here, while out_w and out_h below become 28. */
    post.pooled_w = width_out;
    post.pooled_h = height_out;
    /* Replaces the final sides that f32_common stored. Left as they were, the convolution would be
       described as producing the already pooled size, 14 instead of 28 in that case. */
    c->out_w = width_conv_out;
    c->out_h = height_conv_out;
    /* The check sits here so that the pooled entries need none of their own for groups. Depthwise
       callers pass it because their groups stays 1. */
    if (!groups_ok(c)) return;
    rt_conv_f32(c, &post);
}

/* Float convolution, activation and pool in one call, where width_out and height_out are the sides
   after the pool and the _conv_out pair those before it. Here both the dilations and the pool pads
   come x first; the two other pooled entries list the pool pads y first. */
void forward_lite_conv2d_if32of32wf32_pool(
    const ai_float* in, ai_float* out, ai_float* weights, ai_float* bias, ai_float* scratch,
    ai_float* weights_prefetch, ai_short_size n_ch_in, ai_short_size n_ch_out, ai_short_size width_in,
    ai_short_size height_in, ai_short_size width_out, ai_short_size height_out, ai_short_size filt_width,
    ai_short_size filt_height, ai_i32 filt_pad_x, ai_i32 filt_pad_y, ai_u16 filt_stride_x, ai_u16 filt_stride_y,
    ai_u32 filt_height_dilated, ai_u32 filt_width_dilated, ai_u16 dilation_x, ai_u16 dilation_y,
    ai_short_size n_groups, ai_short_size width_conv_out, ai_u32 height_conv_out, ai_handle nl_func,
    ai_handle nl_params, ai_i32 reserved0, ai_i32 reserved1, ai_handle pool_func, ai_short_size pool_size_x,
    ai_short_size pool_size_y, ai_short_size pool_stride_x, ai_short_size pool_stride_y, ai_short_size pool_pad_x,
    ai_short_size pool_pad_y) {
    rt_conv c;
    (void)scratch; (void)weights_prefetch; (void)filt_height_dilated; (void)filt_width_dilated;
    (void)reserved0; (void)reserved1;
    /* The final sides go in at this point only to fill the descriptor; f32_pooled later keeps them
       for the pool and puts the convolution's own sides in their place. */
    f32_common(&c, in, out, weights, bias, n_ch_in, n_ch_out, width_in, height_in, width_out, height_out,
               filt_width, filt_height, filt_pad_x, filt_pad_y, filt_stride_x, filt_stride_y, dilation_x,
               dilation_y);
    /* Must stand between the two helpers: f32_common resets groups to 1, and f32_pooled tests the
       value before running. */
    c.groups = one(n_groups);
    f32_pooled(&c, (int)height_conv_out, width_conv_out, nl_func, nl_params, pool_func, pool_size_x, pool_size_y,
               pool_stride_x, pool_stride_y, pool_pad_x, pool_pad_y, width_out, height_out);
}

/* The depthwise pooled form. Its last two parameters are pool_pad_y and then pool_pad_x, so
   positional arguments cannot be carried over from the regular pooled entry when the pads differ. */
void forward_lite_dw_if32of32wf32_pool(
    const ai_float* in, ai_float* out, ai_float* weights, ai_float* bias, ai_float* scratch,
    ai_short_size n_ch_in, ai_short_size n_ch_out, ai_short_size width_in, ai_short_size height_in,
    ai_short_size width_out, ai_short_size height_out, ai_short_size filt_width, ai_short_size filt_height,
    ai_i32 filt_pad_x, ai_i32 filt_pad_y, ai_u16 filt_stride_x, ai_u16 filt_stride_y, ai_u32 filt_height_dilated,
    ai_u32 filt_width_dilated, ai_u16 dilation_x, ai_u16 dilation_y, ai_short_size n_groups,
    ai_short_size width_conv_out, ai_u32 height_conv_out, ai_handle nl_func, ai_handle nl_params,
    ai_handle reserved0, ai_handle reserved1, ai_handle pool_func, ai_short_size pool_size_x,
    ai_short_size pool_size_y, ai_short_size pool_stride_x, ai_short_size pool_stride_y, ai_short_size pool_pad_y,
    ai_short_size pool_pad_x) {
    rt_conv c;
    (void)scratch; (void)filt_height_dilated; (void)filt_width_dilated; (void)n_groups;
    (void)reserved0; (void)reserved1;
    f32_common(&c, in, out, weights, bias, n_ch_in, n_ch_out, width_in, height_in, width_out, height_out,
               filt_width, filt_height, filt_pad_x, filt_pad_y, filt_stride_x, filt_stride_y, dilation_x,
               dilation_y);
    c.depthwise = 1;
    /* This test is needed besides the one in f32_pooled, which looks at groups only: with groups
       at 1 it would let 8 inputs and 12 outputs through. */
    if (c.in_ch <= 0 || c.out_ch % c.in_ch != 0) return;
    /* The pool pads are passed x first although they arrived y first, matching the parameters of
       f32_pooled. */
    f32_pooled(&c, (int)height_conv_out, width_conv_out, nl_func, nl_params, pool_func, pool_size_x, pool_size_y,
               pool_stride_x, pool_stride_y, pool_pad_x, pool_pad_y, width_out, height_out);
}

/* Grouped convolution with a pool, doing the same steps as forward_lite_conv2d_if32of32wf32_pool.
   The lists differ: there is no weights_prefetch after scratch, and pool_pad_y comes before
   pool_pad_x. */
void forward_lite_conv2d_if32of32wf32_group_pool(
    const ai_float* in, ai_float* out, ai_float* weights, ai_float* bias, ai_float* scratch,
    ai_short_size n_ch_in, ai_short_size n_ch_out, ai_short_size width_in, ai_short_size height_in,
    ai_short_size width_out, ai_short_size height_out, ai_short_size filt_width, ai_short_size filt_height,
    ai_i32 filt_pad_x, ai_i32 filt_pad_y, ai_u16 filt_stride_x, ai_u16 filt_stride_y, ai_u32 filt_height_dilated,
    ai_u32 filt_width_dilated, ai_u16 dilation_x, ai_u16 dilation_y, ai_short_size n_groups,
    ai_short_size width_conv_out, ai_u32 height_conv_out, ai_handle nl_func, ai_handle nl_params,
    ai_i32 reserved0, ai_i32 reserved1, ai_handle pool_func, ai_short_size pool_size_x, ai_short_size pool_size_y,
    ai_short_size pool_stride_x, ai_short_size pool_stride_y, ai_short_size pool_pad_y, ai_short_size pool_pad_x) {
    rt_conv c;
    (void)scratch; (void)filt_height_dilated; (void)filt_width_dilated; (void)reserved0; (void)reserved1;
    f32_common(&c, in, out, weights, bias, n_ch_in, n_ch_out, width_in, height_in, width_out, height_out,
               filt_width, filt_height, filt_pad_x, filt_pad_y, filt_stride_x, filt_stride_y, dilation_x,
               dilation_y);
    /* A count of 0 runs as a single group, so this entry also serves a convolution without groups.
       Counts that do not divide both channel numbers are turned away in f32_pooled. */
    c.groups = one(n_groups);
    f32_pooled(&c, (int)height_conv_out, width_conv_out, nl_func, nl_params, pool_func, pool_size_x, pool_size_y,
               pool_stride_x, pool_stride_y, pool_pad_x, pool_pad_y, width_out, height_out);
}
