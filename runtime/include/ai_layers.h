/* Runtime tensors and layer descriptions that the generated network code fills in.
 *
 * Data layout: a tensor is (n, h, w, ch), channel last, unless QVAI_FLAG_CHANNEL_FIRST is set.
 * Convolution filters are (out_ch, h, w, in_ch / groups); depthwise filters (h, w, out_ch) with
 * out_ch = in_ch * depth multiplier; dense weights (out_ch, in_ch); biases are int32 for integer
 * layers and float for float layers. */
#ifndef AI_LAYERS_H
#define AI_LAYERS_H

#include <stdbool.h> /* true and false in the generated boolean fields */

#include "ai_lite_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Axis codes of the generated code. */
#define AI_AXIS_CHANNEL_IN (0)
#define AI_AXIS_CHANNEL (1)
#define AI_AXIS_WIDTH (2)
#define AI_AXIS_HEIGHT (3)
#define AI_AXIS_BATCH (6)

typedef struct ai_tensor_ {
    ai_handle data;
    ai_u32 format; /* LISIDUL_FORMAT_*, possibly or-ed with AI_FMT_FLAG_* */
    ai_u32 flags;  /* QVAI_FLAG_* */
    ai_u32 n;
    ai_u32 h;
    ai_u32 w;
    ai_u32 ch;
    ai_intq_info intq; /* size 0: not quantised */
    ai_size byte_size;
} ai_tensor;

/* A constant parameter array of a layer (activation parameters, look-up tables). */
typedef struct ai_array_ {
    ai_u32 format;
    ai_size size;
    ai_handle data;
} ai_array;

struct ai_layer_;
typedef void (*ai_layer_forward_func)(struct ai_layer_* layer);

/* Layer status: kernels set it when a layer's description cannot be run. */
#define AI_LAYER_STATUS_OK (0)
#define AI_LAYER_STATUS_BAD_PARAMS (1)
#define AI_LAYER_STATUS_BAD_SCRATCH (2)

/* Fields every layer description starts with, so that any layer can be read as ai_layer. */
#define AI_LAYER_FIELDS                   \
    ai_u16 id;                            \
    ai_u16 type;                          \
    const char* name;                     \
    ai_layer_forward_func forward;        \
    struct ai_layer_* next;               \
    ai_tensor* const* in;                 \
    ai_u16 n_in;                          \
    ai_tensor* const* out;                \
    ai_u16 n_out;                         \
    ai_tensor* const* weights;            \
    ai_u16 n_weights;                     \
    ai_tensor* const* scratch;            \
    ai_u16 n_scratch;                     \
    ai_i32 status

typedef struct ai_layer_ {
    AI_LAYER_FIELDS;
} ai_layer;

/* Layer type codes. */
enum {
    conv2d_type = 1,
    optimized_conv2d_type,
    dense_type,
    eltwise_type,
    eltwise_integer_type,
    nl_type,
    sm_type,
    pool_type,
    concat_type,
    pad_type,
    reshape_type,
    quantize_type,
    dequantize_type,
    transpose_type,
    cast_type,
    reduce_type,
    requantize_type,
    scale_bias_type,
    slice_type,
    resize_type,
    gemm_type,
    matmul_type,
    lstm_type = 64,
    tile_type,
    reverse_type,
    depth_to_space_type,
    space_to_depth_type,
    space_to_batch_type,
    batch_to_space_type,
    gather_type = 80,
    gather_nd_type,
    gather_elements_type,
    scatter_nd_type,
    tree_ensemble_regressor_type = 200,
    tree_ensemble_classifier_type = 201,
    topK_type,
    instanceNormalization_type,
    suvifeth_type,
    svc_type,
    arrayfeatureextractor_type,
    split_type,
    dense_dqnn_type,
    i_forest_type,
    label_encoder_type,
    lite_graph_type,
    softmaxcrossentropyloss_type,
    softmaxcrossentropylossgrad_type,
    inplaceaccumulatorv2_type,
    argminmax_type,
    gru_type,
    rnn_type,
    where_type,
    maxpool_indices_type,
    linear_classifier_type,
    svm_regressor_type,
    layerNormalization_type,
    lpNormalization_type,
    lrn_type,
    relugrad_type,
    custom_type,
    conv2d_rtw_type,
    reverse_sequence_type,
    det_type,
    tfidf_vectorizer_type,
    grid_sample_type,
    roi_align_type,
    max_unpool_type,
    dft_type,
    cumsum_type,
    kept_state_type,
    detection_postprocess_type,
    scatter_elements_type,
};

/* A user custom layer: the common fields only; its forward function is the user's. */
typedef ai_layer ai_layer_custom;

/* Fused activation over an array: out[i] = f(in[i]) for float, requantised for integers.
 * The parameters are the layer's nl_params array (or NULL). */
typedef void (*ai_nl_array_func)(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                 const ai_tensor* fmt_in, const ai_tensor* fmt_out);
/* Merged pool over one window row: with first set, out = in, else out combines in. */
typedef void (*ai_pool_array_func)(ai_handle out, ai_handle_const in, ai_size size, ai_bool first);

typedef struct ai_layer_conv2d_ {
    AI_LAYER_FIELDS;
    ai_u32 groups;
    const ai_array* nl_params;
    ai_handle nl_func;
    ai_shape_2d filter_stride;
    ai_shape_2d dilation;
    ai_shape filter_pad;
    ai_i32 pad_value;
    ai_layer_format_type in_ch_format;
    ai_layer_format_type out_ch_format;
    /* Non-zero: the int8 sum is requantised in float (in scale x weight scale / out scale, in
     * float32, rounded half to even), as ONNX Runtime does; 0 keeps the fixed-point multiplier.
     * AI_CONV_REQUANT_FLOAT_BIAS (2): the same, and the bias tensor holds float32 real values,
     * each over the output scale added to the scaled sum before the rounding (the int32 bias codes
     * of AI_CONV_REQUANT_FLOAT (1) are summed with the products).
     * AI_CONV_REQUANT_SCALE_PRODUCT (3): the fixed-point multiplier, formed from the product of the
     * input and the one weight scale rounded to a float first (a fully connected layer's, as TFLite
     * forms it), not from the double product. */
    ai_i32 requant_float;
} ai_layer_conv2d;

#define AI_CONV_REQUANT_FLOAT 1
#define AI_CONV_REQUANT_FLOAT_BIAS 2
#define AI_CONV_REQUANT_SCALE_PRODUCT 3

/* A float convolution whose weights are an activation: in[0] the data, in[1] the weights in
 * (out ch, in ch / groups, filter h, filter w) order as the model's tensor holds them, in[2]
 * (optional) one bias per output channel. The filter sizes are fields, since the weights' tensor
 * record need not name them. groups splits the channels into that many independent convolutions
 * (0 reads as 1; depthwise is groups = in ch). */
typedef struct ai_layer_conv2d_rtw_ {
    AI_LAYER_FIELDS;
    ai_shape_2d filter;
    ai_shape_2d filter_stride;
    ai_shape_2d dilation;
    ai_shape filter_pad;
    ai_u32 groups;
    /* Input element i stands at position i x input_dilation of the padded input, zeros between
     * (a transposed convolution's stride): (0, 0) reads as (1, 1). Pads may then be negative: the
     * window starts inside the input. */
    ai_shape_2d input_dilation;
} ai_layer_conv2d_rtw;

/* Binary convolutions read the convolution record as it stands. */
typedef ai_layer_conv2d ai_layer_conv2d_dqnn;

typedef struct ai_layer_conv2d_nl_pool_ {
    AI_LAYER_FIELDS;
    ai_u32 groups;
    const ai_array* nl_params;
    ai_handle nl_func;
    ai_shape_2d filter_stride;
    ai_shape_2d dilation;
    ai_shape filter_pad;
    ai_i32 pad_value;
    ai_shape_2d pool_size;
    ai_shape_2d pool_stride;
    ai_shape pool_pad;
    ai_handle pool_func;
    ai_layer_format_type in_ch_format;
    ai_layer_format_type out_ch_format;
    ai_i32 requant_float; /* as in ai_layer_conv2d */
} ai_layer_conv2d_nl_pool;

/* What an int8 dense layer's first run works out for the runs after it, as an interpreter's
 * preparation step would: the output multiplier and shifts of a layer with one weight scale and
 * the output clamp with the activation folded in. Zero-initialised (as a layer description left
 * without it is), it is filled by the first run and worked out again when the layer's tensors or
 * activation are others; a tensor's scales and zero points are taken as fixed, as a generated
 * network's are. */
typedef struct ai_dense_prepared_ {
    const void* key[5];
    ai_i32 ready;
    ai_i32 m, left, right, half, neg;
    ai_i32 act_min, act_max, folded;
} ai_dense_prepared;

typedef struct ai_layer_dense_ {
    AI_LAYER_FIELDS;
    const ai_array* nl_params;
    ai_handle nl_func;
    ai_dense_prepared prepared;
    ai_i32 requant_float; /* as in ai_layer_conv2d */
} ai_layer_dense;

typedef struct ai_eltwise_params_ ai_eltwise_params;
/* One element of a float element-wise operation. */
typedef ai_float (*ai_eltwise_func)(ai_float a, ai_float b);
/* A run of n outputs; a_step and b_step are 1, or 0 for a broadcast operand. */
typedef void (*ai_eltwise_buffer_func)(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n,
                                       ai_size a_step, ai_size b_step, const ai_eltwise_params* p);

/* Integer parameters of an element-wise operation, as TFLite prepares them. */
struct ai_eltwise_params_ {
    ai_i32 left_shift;
    ai_i32 in1_offset, in1_multiplier, in1_shift;
    ai_i32 in2_offset, in2_multiplier, in2_shift;
    ai_i32 out_offset, out_multiplier, out_shift;
    ai_i32 act_min, act_max;
};

typedef struct ai_layer_eltwise_ {
    AI_LAYER_FIELDS;
    ai_eltwise_func operation;
    ai_eltwise_buffer_func buffer_operation;
} ai_layer_eltwise;

typedef ai_layer_eltwise ai_layer_eltwise_integer;

/* A dense layer with binary (1-bit) operands; its lite kernel takes every parameter itself. */
typedef struct ai_layer_dense_dqnn_ {
    AI_LAYER_FIELDS;
} ai_layer_dense_dqnn;

typedef struct ai_layer_nl_ {
    AI_LAYER_FIELDS;
    const ai_array* nl_params;
    ai_u32 axis; /* softmax: the AI_AXIS_* the sum runs over */
} ai_layer_nl;

typedef ai_layer_nl ai_layer_sm;

typedef struct ai_layer_pool_ {
    AI_LAYER_FIELDS;
    ai_shape_2d pool_size;
    ai_shape_2d pool_stride;
    ai_bool count_include_pad;
    ai_shape pool_pad; /* h before, w before, h after, w after */
    /* An ONNX mean of reduced, kept and reduced groups read channel last (its window columns
     * interleave the channels' rows): the channel count; 0 otherwise. */
    ai_i32 mean_channels;
    /* The gap between a window's taps (ONNX dilations), width first; 0 or 1: adjacent taps. */
    ai_shape_2d pool_dilation;
} ai_layer_pool;

typedef struct ai_layer_concat_ {
    AI_LAYER_FIELDS;
    ai_u32 axis;
    /* AI_AXIS_BATCH only: n holds n_outer runs of samples (0: one), each concatenated on its own
     * (an axis counted into n inside another). */
    ai_u32 n_outer;
} ai_layer_concat;

/* The mirror pads of forward_pad_mirror: REFLECT leaves the edge element out of the copy,
 * SYMMETRIC repeats it, EDGE repeats the edge element over the whole pad (numpy.pad's "reflect",
 * "symmetric" and "edge"). */
#define AI_PAD_REFLECT (1u)
#define AI_PAD_SYMMETRIC (2u)
#define AI_PAD_EDGE (3u)
typedef struct ai_layer_pad_ {
    AI_LAYER_FIELDS;
    ai_shape pads;     /* h before, w before, h after, w after[, ch before, ch after] */
    ai_float value;    /* float tensors */
    ai_i32 int_value;  /* integer tensors: the stored value (usually the zero point) */
    ai_u32 mode;       /* forward_pad_mirror: AI_PAD_REFLECT, AI_PAD_SYMMETRIC or AI_PAD_EDGE */
    ai_u32 n_before;   /* samples of n (a batch held as one outer axis) before the input's; those after
                          are what out's n has beyond them */
    /* n read as (n_outer, n / (n_outer * n_inner), n_inner), 0 reading as 1: n_before pads the
     * middle one (an axis counted into n beside others). */
    ai_u32 n_outer;
    ai_u32 n_inner;
    /* With n_second set (the input size of a second axis of n, inside the first), n is read as
     * (n_outer, first, n_mid, n_second, n_inner), 0 reading as 1: n_before pads the first, and
     * n_second_before and n_second_after the second; 0: no second axis. */
    ai_u16 n_mid;
    ai_u16 n_second;
    ai_u16 n_second_before;
    ai_u16 n_second_after;
    /* With n_third set too (the input size of a third axis of n, inside the second), the inner
     * part holds (n_mid2, third, n_inner): n_third_before and n_third_after pad the third; 0: no
     * third axis. The fields of the second and third axes are 16-bit, as slice's. */
    ai_u16 n_mid2;
    ai_u16 n_third;
    ai_u16 n_third_before;
    ai_u16 n_third_after;
} ai_layer_pad;

typedef struct ai_layer_reshape_ {
    AI_LAYER_FIELDS;
} ai_layer_reshape;

/* A conversion (quantize, dequantize, requantize). A side quantised per axis holds one scale and
 * zero point per element of that axis; q_stride is the count of elements between two steps of
 * the axis in the channel-last layout, 0 for the channel axis itself (the layout's last). */
typedef struct ai_layer_quantize_ {
    AI_LAYER_FIELDS;
    ai_u32 q_stride;
} ai_layer_quantize;

typedef struct ai_layer_transpose_ {
    AI_LAYER_FIELDS;
    ai_shape out_mapping; /* per output axis (ch_in, ch, w, h, d, e): the input axis code it reads */
    /* forward_transpose_nd only: the input's sizes in its memory order, outermost first (the axes
     * counted into n, then h, w, ch), and per output axis in the output's memory order the
     * position in in_dims of the input axis it reads. */
    ai_shape in_dims;
    ai_shape perm;
} ai_layer_transpose;

/* A window of the (n, h, w, ch) input: for each listed axis (0 h, 1 w, 2 ch, 3 n) the elements
 * starts[i], starts[i] + steps[i], ... before ends[i] (as a numpy slice whose bounds are already
 * inside the axis: a negative step may end at -1); the other axes whole. NULL arrays: the whole
 * input; NULL steps: steps of 1. */
typedef struct ai_layer_slice_ {
    AI_LAYER_FIELDS;
    const ai_array* axes;   /* u8 */
    const ai_array* starts; /* s16 */
    const ai_array* ends;   /* s16, exclusive */
    const ai_array* steps;  /* s16, non-zero; may be NULL */
    /* n read as (n_outer, n / (n_outer * n_inner), n_inner), 0 reading as 1: axis 3 cuts the
     * middle one (an axis counted into n beside others). */
    ai_u32 n_outer;
    ai_u32 n_inner;
    /* With n_second set (the input size of a second axis of n, inside the first), n is read as
     * (n_outer, first, n_mid, n_second, n_inner), 0 reading as 1: axis 3 cuts the first, axis 4
     * the second; 0: no second axis (axis 4 refused). */
    ai_u16 n_mid;
    ai_u16 n_second;
    /* With n_third set too (the input size of a third axis of n, inside the second), the inner
     * part holds (n_mid2, third, n_inner): axis 5 cuts the third; 0: no third axis (axis 5
     * refused). These four are 16-bit: a description of two or three axes of n costs no more
     * memory than one of a single axis did before them. */
    ai_u16 n_mid2;
    ai_u16 n_third;
} ai_layer_slice;

/* forward_upsample_zeros: the input's samples scale.h rows and scale.w columns apart, the gaps
 * holding zero_code (8-bit tensors) or 0.0 (float). */
typedef struct ai_layer_resize_ {
    AI_LAYER_FIELDS;
    ai_shape_2d scale;
    ai_i32 zero_code;
    /* forward_resize_linear: how an output index maps to an input coordinate (0 half_pixel,
     * 1 align_corners, 2 asymmetric, 3 pytorch_half_pixel) and the scale of h, w and ch
     * (output size over input size, or the model's own factor). */
    ai_i32 coordinate;
    ai_float scale_h, scale_w, scale_ch;
    /* forward_resize_nearest: coordinate as above or 4 (tf_half_pixel_for_nn: (o + 0.5) / scale),
     * then rounded by nearest_mode (0 round half down, 1 round half up, 2 floor, 3 ceil). */
    ai_i32 nearest_mode;
    /* forward_resize_cubic: coordinate and scales as for linear, the kernel's parameter a and
     * whether samples outside the input are left out (1) or take the edge's value (0). */
    ai_float cubic_a;
    ai_i32 exclude_outside;
    /* The float kernels' coordinate 5 (tf_crop_and_resize: each axis's region of interest, start
     * and end as fractions of the input, and the float value of an output read from outside it)
     * and 6 (half_pixel_symmetric). */
    ai_float roi_h[2], roi_w[2], roi_ch[2];
    ai_float extrapolation;
    /* forward_resize_linear and forward_resize_cubic with antialias 1: on an axis it shrinks the
     * filter widens by in/out (every input sample under it weighted, the weights summing to 1);
     * on the others the same taps as without it. The float kernels only; not with coordinate 5. */
    ai_i32 antialias;
    /* forward_resize_nearest under coordinate 5 on int8 and uint8 tensors: the code an output
     * read from outside the region takes. */
    ai_i32 extrapolation_code;
    /* forward_resize_cubic: 0, or the number of phases the fraction of an input coordinate is
     * rounded to before weighting (TensorFlow's bicubic resize looks its weights up in a table
     * of 1024). */
    ai_i32 cubic_phases;
    /* forward_resize_cubic: 0 (Keys' cubic), or a scale-and-translate filter in its place: 1
     * lanczos3, 2 lanczos5, 3 gaussian (radius 1.5, sigma 0.5), 4 Mitchell-Netravali (B = C =
     * 1/3), 5 triangle, 6 Keys' cubic (a = -0.5). Half-pixel centres, h and w only; the taps
     * inside the input are normalised to sum 1 (TensorFlow's ScaleAndTranslate, in its float
     * arithmetic; with antialias 1 the filter widens by in / out on an axis it shrinks). 7: the
     * area resize (TensorFlow's resize_area: each output the mean of the cells its box covers). */
    ai_i32 resample_filter;
    /* forward_resize_linear on float32: 0 blends the samples one axis after another (ch, w, then
     * h: a + (b - a) * t, TensorFlow's order); 1 (h and w resized, ch kept) or 2 (w and ch, h
     * kept) sums the four samples, each by the product of its two weights, in ONNX Runtime's
     * order (inner lower and outer lower first, then inner upper; then the outer upper pair),
     * both weights of an axis 0.5 where its two samples are one; 3 (h and w, ch kept; coordinate
     * 0, 1 or 2) in TFLite's arithmetic: the index times in/out, the four weighted samples summed
     * in one expression. */
    ai_i32 weighted;
    /* forward_resize_nearest with coordinate 1, 2 or 4: 0 takes the coordinate as above; 1 as
     * TensorFlow's and TFLite's nearest kernels compute it in float32: the index (plus 0.5 under
     * coordinate 4) times in/out, floored, or under coordinate 1 times (in - 1)/(out - 1) and
     * rounded half away from zero. The quotient by the scale and this product differ in the last
     * bit where the exact value is whole (36 -> 39: index 32 reads 30, not 29). */
    ai_i32 tf_index_scale;
} ai_layer_resize;
/* forward_tile: the (n, h, w, ch) input repeated whole along h, w and ch; repeats holds five s16
 * counts in the order h, w, ch, d, e: d repeats the whole of n (the output's n is d times the
 * input's), or with n_outer set each of n's n_outer equal parts on its own (an axis counted into n
 * inside another); e then repeats the whole of that n again, or with e_outer set each of its
 * e_outer equal parts (a second axis of n, outside the first). A sixth count f, when repeats holds
 * six, repeats the whole of the n that e gives (a third axis of n, outside the second: with D, E
 * and T all in n, nothing lies outside it). */
typedef struct ai_layer_tile_ {
    AI_LAYER_FIELDS;
    const ai_array* repeats; /* s16, five or six counts */
    ai_u32 n_outer;          /* 0 reads as 1 */
    ai_u32 e_outer;          /* 0 reads as 1 */
} ai_layer_tile;

/* forward_reverse: the (n, h, w, ch) input with the order of one axis reversed. */
typedef struct ai_layer_reverse_ {
    AI_LAYER_FIELDS;
    ai_u32 axis; /* AI_AXIS_HEIGHT, AI_AXIS_WIDTH or AI_AXIS_CHANNEL */
} ai_layer_reverse;

/* forward_reverse_sequence: the data (dims, outermost first, in the model's order; batch and time
 * on axes 0 and 1 as batch_axis and time_axis say) with, for each batch entry b, its first
 * in[1][b] time steps reversed and the others kept. in[1] holds one integer length per batch
 * entry, each within [0, time steps]; any other refuses the layer before the output is written. */
typedef struct ai_layer_reverse_sequence_ {
    AI_LAYER_FIELDS;
    const ai_array* dims; /* s32 */
    ai_i32 batch_axis;
    ai_i32 time_axis;
} ai_layer_reverse_sequence;

/* forward_detection_postprocess: the SSD post-process (ai_detection.c) of in[0] (num_anchors box
 * encodings of box_size floats or u8 codes), in[1] (num_anchors rows of num_scores class scores,
 * floats or u8 codes) and weights[0]
 * (the anchors, 4 floats each) into out[0] boxes, out[1] classes, out[2] scores and out[3] the
 * number of detections; scratch[0] of ai_detection_postprocess_scratch_words_codes() words, or none
 * with in_place (the work inside the inputs, the outputs possibly over the scores' tail). */
typedef struct ai_layer_detection_postprocess_ {
    AI_LAYER_FIELDS;
    ai_u32 num_anchors;
    ai_u32 box_size;
    ai_u32 num_classes;
    ai_u32 num_scores;
    ai_u32 max_detections;
    ai_u32 max_classes_per_detection;
    ai_u32 detections_per_class;
    ai_i32 use_regular_nms;
    ai_float score_threshold;
    ai_float iou_threshold;
    ai_float y_scale;
    ai_float x_scale;
    ai_float h_scale;
    ai_float w_scale;
    /* A u8 in[0] or in[1] holds codes: each value is ((float)code - zero_point) * scale. */
    ai_float box_scale;
    ai_i32 box_zero_point;
    ai_float score_scale;
    ai_i32 score_zero_point;
    /* 1: the kernel may overwrite both inputs and works inside them (no scratch, or the
     * ai_detection_postprocess_in_place_scratch_words() of scratch[0]), when
     * ai_detection_postprocess_in_place_fits_codes() holds; 0: scratch[0] is the work area. */
    ai_i32 in_place;
} ai_layer_detection_postprocess;

/* forward_det: the determinant of each n x n float32 matrix of in[0] (walked flat, rows
 * contiguous, matrix after matrix), one value a matrix in out[0]; n is 1 or more, and above
 * AI_DET_MAX_N the work area is scratch[0], n x n floats. */
#define AI_DET_MAX_N 16
typedef struct ai_layer_det_ {
    AI_LAYER_FIELDS;
    ai_u32 n;
} ai_layer_det;

/* forward_tfidf_vectorizer: per row of row_size integer tokens (s32 or s64) of in[0], the counts of
 * the listed n-grams at every start and skip distance 1 to max_skip + 1 (unigrams once a
 * position), written at their output positions of the row's output_size floats; mode 0 the
 * counts (TF), 1 the weight where a count is above 0 (IDF), 2 the weight summed once a hit
 * (TFIDF). pool holds the n-grams' tokens one after another, lengths each one's length (min_gram
 * to max_gram), outputs its output position; position_weights one float an output position. */
typedef struct ai_layer_tfidf_vectorizer_ {
    AI_LAYER_FIELDS;
    const ai_array* pool;    /* s32 */
    const ai_array* lengths; /* s32 */
    const ai_array* outputs; /* s32 */
    const ai_array* position_weights; /* float */
    ai_u32 row_size;
    ai_u32 output_size;
    ai_u32 min_gram;
    ai_u32 max_gram;
    ai_u32 max_skip;
    ai_u32 mode;
} ai_layer_tfidf_vectorizer;
/* forward_dft: a float32 DFT along one axis or an STFT (frames > 0), in the model's order. The
 * input is (outer, samples, inner, c_in), c_in 1 (real) or 2 (complex); X[k] = sum over j below
 * min(samples, length) of x[j] e^(-2 pi i k j / length), the sign + and the sum divided by length when
 * inverse; the output (outer, bins, inner, 2), bins = length or length / 2 + 1. An STFT (inner
 * 1) transforms `frames` frames of `length` samples, frame f starting at f * frame_step, each
 * sample times the window (in[1] when given at run time, else `window`, else none); its output is
 * (outer, frames, bins, 2). twiddle holds cos and sin of 2 pi t / length, t < length, in pairs. */
typedef struct ai_layer_dft_ {
    AI_LAYER_FIELDS;
    const ai_array* twiddle; /* float, 2 * length */
    const ai_array* window;  /* float, length, or NULL */
    ai_u32 outer;
    ai_u32 samples;
    ai_u32 inner;
    ai_u32 c_in;
    ai_u32 length;
    ai_u32 bins;
    ai_u32 inverse;
    ai_u32 frames;     /* 0 for a DFT */
    ai_u32 frame_step; /* STFT */
} ai_layer_dft;

/* forward_cumsum: the running sums of in[0] along the axis whose code (AI_AXIS_*) is axis, into
 * out[0] of the same shape and format (float32, s32 or s64, the integers wrapping; or s8 with a
 * scale and zero point of its own on each side, summed as TFLite Micro sums). exclusive leaves
 * each element out of its own sum (the first is 0), reverse sums from the last element. n_outer
 * and n_inner as in ai_layer_argminmax: AI_AXIS_BATCH only, n read as (n_outer, the axis,
 * n_inner), 0 reading as 1. */
typedef struct ai_layer_cumsum_ {
    AI_LAYER_FIELDS;
    ai_i32 axis;
    ai_u32 exclusive;
    ai_u32 reverse;
    ai_u32 n_outer;
    ai_u32 n_inner;
} ai_layer_cumsum;

/* forward_depth_to_space / forward_space_to_depth: channel blocks of block x block moved to or
 * from the spatial axes. mode 0 takes the channel index as (row, column, channel) of the block
 * (depth-column-row), mode 1 as (channel, row, column) (column-row-depth); space to depth uses 0. */
typedef struct ai_layer_depth_to_space_ {
    AI_LAYER_FIELDS;
    ai_u32 block;
    ai_u32 mode;
} ai_layer_depth_to_space;
typedef ai_layer_depth_to_space ai_layer_space_to_depth;

/* forward_space_to_batch / forward_batch_to_space: block_h x block_w spatial blocks moved into
 * the batch and back; batch is the spatial tensor's batch, before_h / before_w the leading pads
 * (space to batch) or crops (batch to space) of h and w. */
typedef struct ai_layer_space_to_batch_ {
    AI_LAYER_FIELDS;
    ai_u32 batch;
    ai_u32 block_h;
    ai_u32 block_w;
    ai_u32 before_h;
    ai_u32 before_w;
} ai_layer_space_to_batch;
typedef ai_layer_space_to_batch ai_layer_batch_to_space;

typedef ai_layer_quantize ai_layer_dequantize;
typedef ai_layer_quantize ai_layer_requantize;
typedef ai_layer_reshape ai_layer_cast;

/* A reduction over the axes whose bits are set in axes (AI_REDUCE_AXIS_*) of the (n, h, w, ch)
 * input; the output holds the kept axes in the same order. */
#define AI_REDUCE_AXIS_N (1u)
#define AI_REDUCE_AXIS_H (2u)
#define AI_REDUCE_AXIS_W (4u)
#define AI_REDUCE_AXIS_CH (8u)
typedef struct ai_layer_reduce_ {
    AI_LAYER_FIELDS;
    ai_u32 axes;
    /* n read as (n_outer, n / (n_outer * n_inner), n_inner), 0 reading as 1: AI_REDUCE_AXIS_N
     * reduces the middle one (an axis counted into n beside others). */
    ai_u32 n_outer;
    ai_u32 n_inner;
    /* Integer product only: the fixed-point rescaling of each step (Q31 multiplier, shift). */
    ai_i32 multiplier;
    ai_i32 shift;
    /* The ordered float products only: the reduced axes in the order the model lists them,
     * outermost first, 3 bits each from bit 0 (AI_REDUCE_WALK_*), their count in bits 24 to 26;
     * and ONNX Runtime's float sums and means. */
    ai_u32 walk;
    /* ONNX Runtime's float sums and means only: each output's reduced elements (in walk's
     * order) summed in blocks of `run`, each block as four lanes from the first element whose
     * place in the model's row-major layout is a multiple of four; and the stride of each of the
     * six axes of the kernel's plan (n's outer part, middle and inner part, h, w, ch) in that
     * layout, modulo 4, 2 bits each from bit 0. */
    ai_u32 run;
    ai_u32 align;
} ai_layer_reduce;
#define AI_REDUCE_WALK_N (1u)
#define AI_REDUCE_WALK_H (3u)
#define AI_REDUCE_WALK_W (4u)
#define AI_REDUCE_WALK_CH (5u)

/* out = in * scale + bias along the channels. The weights are the scale (when has_scale) then
 * the bias (when has_bias), each of one value per channel or a single value for all. The int8
 * form rounds as a multiplication into (scaled_scale, scaled_zero) followed by an addition. */
typedef struct ai_layer_scale_bias_ {
    AI_LAYER_FIELDS;
    ai_bool has_scale;
    ai_bool has_bias;
    ai_float scaled_scale;
    ai_i32 scaled_zero;
} ai_layer_scale_bias;

/* Layer functions a layer description may name besides forward: set-up before the first run
 * and tear-down after the last (stateful layers). */
typedef void (*ai_layer_func)(struct ai_layer_* layer);
#define AI_LAYER_FUNC(func_) ((ai_layer_func)(func_))
#define AI_LAYER_HAS_INIT_FUNC (0x1u)
#define AI_LAYER_HAS_DESTROY_FUNC (0x4u)
#define AI_LAYER_IS_STATEFUL (0x1000000u)

/* A layer whose C flags are not zero, as the network description lists it: the network runs the
 * init function its record names when it is initialised and the destroy function when it is
 * destroyed. */
typedef struct ai_layer_lifecycle_ {
    ai_layer* layer;
    ai_u32 flags;
} ai_layer_lifecycle;

/* The fields every recurrent layer description has after AI_LAYER_FIELDS. activation_nl is an
 * ai_nl_array_func (or NULL for none); go_backwards runs the time steps from the last one,
 * reverse_seq writes each step's output at its input position. */
#define AI_RECURRENT_FIELDS       \
    ai_u32 n_units;               \
    ai_handle activation_nl;      \
    ai_bool go_backwards;         \
    ai_bool reverse_seq

/* An LSTM over a sequence, gates i, f, c, o. Weights (NULL where absent): kernel (4 n_units,
 * features), recurrent (4 n_units, n_units), activation_params, recurrent_params, out_params,
 * bias (4 n_units), initial_h, initial_c, peepholes (3 n_units: i, f, o); or the eight gate
 * matrices in place of kernel and recurrent (the integer kernel). activation_nl is the cell
 * candidate's activation, recurrent_nl the gates' (NULL: identity), out_nl the one applied to
 * the cell state; cell_clip > 0 clips the cell state. return_state: the last output is the
 * final cell state. Scratch: 7 n_units floats (float kernel), 11 n_units bytes (integer). A
 * stateful layer (init set) has its state as a second scratch tensor of 2 n_units floats for
 * each of its n_batch sequences (at least one). n_batch above one: that many sequences one after
 * another in the input and in every output, each run from the initial state, or a stateful
 * layer's each from where its own state was left. */
typedef struct ai_layer_lstm_ {
    AI_LAYER_FIELDS;
    AI_RECURRENT_FIELDS;
    ai_bool return_state;
    ai_handle out_nl;
    ai_handle recurrent_nl;
    ai_float cell_clip;
    ai_i32 cell_scale_log2; /* integer kernel: the cell state's scale is 2^cell_scale_log2 */
    ai_handle state;
    ai_layer_func init;
    ai_layer_func destroy;
    /* forward_lstm_onnx only (zero for the other kernels), n_batch for every kernel: the
     * weights come as inputs in the operator's own layout, see there. */
    ai_u32 n_directions;
    ai_u32 n_batch;
    ai_u32 input_mask;
    ai_u32 output_mask;
    ai_bool batch_first;
    /* forward_lstm_onnx only: the second direction's activation_nl, recurrent_nl and out_nl
     * (read when n_directions is 2), and the parameters of each direction's three (the same
     * order), nl_param_count[d][k] of them; none: the function's own defaults. */
    ai_handle nl_reverse[3];
    ai_float nl_params[2][3][3];
    ai_u32 nl_param_count[2][3];
    /* forward_lstm only: the n_batch sequences interleaved step by step, (steps, batch,
     * features) in and (steps, batch, units) out (Keras 2's time_major); the last states stay
     * (batch, units). */
    ai_bool time_major;
    /* forward_lstm only: step_mask set, the last input is a per-step mask of n_batch x steps
     * elements (float or s32, batch first); see rt_step_kept. zero_masked_output: the masked
     * steps' rows of the sequence are zero instead of the output carried over. */
    ai_bool step_mask;
    ai_bool zero_masked_output;
    /* forward_lstm only: the initial hidden and cell states are in[1] and in[2] (n_batch x
     * units each, a Keras layer's initial_state), before the step mask. */
    ai_bool initial_state_inputs;
    /* forward_lstm only: a cell of stacked stateful cells given initial states, 1 the first, 2
     * a later one (0 none); see rt_states_kept. */
    ai_u32 state_stack;
} ai_layer_lstm;

/* A GRU (forward_gru) or simple RNN (forward_rnn) over a batch of sequences, float32, the
 * operands in the ONNX operator's layout, read from the inputs (input_mask) or the weights
 * (weight_mask) by ONNX position; see ai_gru.c. activation_nl is the GRU's candidate (the RNN's
 * only) activation, recurrent_nl the GRU's gates' (NULL: identity). */
typedef struct ai_layer_gru_ {
    AI_LAYER_FIELDS;
    AI_RECURRENT_FIELDS;
    ai_handle recurrent_nl;
    ai_bool linear_before_reset;
    ai_float clip;
    ai_u32 n_directions;
    ai_u32 n_batch;
    ai_u32 input_mask;
    ai_u32 weight_mask;
    ai_u32 output_mask;
    ai_bool batch_first;
    /* With nl_per_direction set, the second direction runs nl_reverse (activation_nl,
     * recurrent_nl) and each direction's two take nl_params[d][k], nl_param_count[d][k] of them
     * (none: the function's own defaults); unset, both directions run the fields above, without
     * parameters. */
    ai_bool nl_per_direction;
    ai_handle nl_reverse[2];
    ai_float nl_params[2][2][3];
    ai_u32 nl_param_count[2][2];
    /* A stateful layer (init and destroy set): its state, directions x batch x units floats, is
     * the tensor after the scratch; each run starts from where the last one (or init) left it. */
    ai_layer_func init;
    ai_layer_func destroy;
    /* An RNN of int8 W and R (one scale each, zero point 0; the hybrid form): each step's input
     * and state are quantised to int8 per sample, symmetric, or asymmetric with asymmetric_inputs. */
    ai_bool asymmetric_inputs;
    /* With input_mask bit 6 (a per-step mask, see rt_step_kept) set: the masked steps' rows of Y
     * are zero instead of the output carried over. */
    ai_bool zero_masked_output;
    /* A cell of stacked stateful cells given initial states, 1 the first, 2 a later one (0
     * none); see rt_states_kept. */
    ai_u32 state_stack;
} ai_layer_gru;
typedef ai_layer_gru ai_layer_rnn;

/* Matrix products of float tensors: out = alpha * op(A) * op(B) (+ beta * C for a gemm), op the
 * transposition of the last two axes where tA / tB is set. in[0] is A, in[1] B, in[2] (a gemm's
 * optional addend) C. */
typedef struct ai_layer_gemm_ {
    AI_LAYER_FIELDS;
    ai_float alpha;
    ai_float beta;
    ai_i32 tA;
    ai_i32 tB;
} ai_layer_gemm;

typedef ai_layer_gemm ai_layer_matmul;

/* Indexed reads and writes. The indices tensor holds s32 or s64 elements. Every index is checked
 * against its axis before anything is written: one out of range sets status BAD_PARAMS and leaves
 * the output as it was. With negative_from_end set (ONNX) an index -k names the k-th element from
 * the end; otherwise (TFLite) a negative index is out of range.
 *
 * Gather: out = take(in[0], in[1], axis) for an (n, h, w, ch) channel-last data tensor; the
 * output holds outer * (number of indices) * inner elements in that order. */
typedef struct ai_layer_gather_ {
    AI_LAYER_FIELDS;
    ai_i32 axis; /* AI_AXIS_HEIGHT, AI_AXIS_WIDTH, AI_AXIS_CHANNEL or AI_AXIS_BATCH */
    ai_i32 negative_from_end;
    /* AI_AXIS_BATCH only: n read as (n_outer, n / (n_outer * n_inner), n_inner), 0 reading as 1,
     * gathered along the middle one (an axis counted into n beside others). */
    ai_u32 n_outer;
    ai_u32 n_inner;
} ai_layer_gather;

/* GatherND: the data (dims, outermost first) and indices (..., depth): each tuple of depth
 * coordinates names a block of the trailing dims, copied into the output in tuple order. The
 * first batch_dims of dims are batch axes the indices share: the tuples of batch b (an equal
 * share of them, in order) index that batch's data alone. */
typedef struct ai_layer_gather_nd_ {
    AI_LAYER_FIELDS;
    const ai_array* dims; /* s32 */
    ai_i32 depth;
    ai_i32 negative_from_end;
    ai_i32 batch_dims;
} ai_layer_gather_nd;

/* GatherElements: the output has the indices' shape (idims, the data's rank); each element is
 * the data's element at the same coordinates but on `axis` (a position in dims, outermost 0),
 * where it takes the index's value. */
typedef struct ai_layer_gather_elements_ {
    AI_LAYER_FIELDS;
    const ai_array* dims;  /* s32: the data's sizes, outermost first */
    const ai_array* idims; /* s32: the indices' sizes, as many */
    ai_i32 axis;
    ai_i32 negative_from_end;
} ai_layer_gather_elements;

/* ScatterND: in (data, indices, updates), or (indices, updates) over a data of zero bytes. The
 * output is the data with each block the tuples of depth coordinates name combined with the next
 * block of updates, in tuple order: replaced (NONE: the last write wins) or added, multiplied,
 * kept at the larger or the smaller (integers as codes, int8 and int16 sums wrapping as the
 * framework's do; the data's element format tells the type). */
#define AI_SCATTER_NONE (0)
#define AI_SCATTER_ADD (1)
#define AI_SCATTER_MUL (2)
#define AI_SCATTER_MAX (3)
#define AI_SCATTER_MIN (4)
typedef struct ai_layer_scatter_nd_ {
    AI_LAYER_FIELDS;
    const ai_array* dims; /* s32: the data's sizes, outermost first */
    ai_i32 depth;
    ai_i32 reduction; /* AI_SCATTER_* */
    ai_i32 negative_from_end;
} ai_layer_scatter_nd;

/* ScatterElements: in (data, indices, updates), the updates of the indices' shape (idims, the
 * data's rank). The output is the data with each update combined (AI_SCATTER_*, as ScatterND)
 * into the element at its own coordinates but on `axis` (a position in dims, outermost 0), where
 * it takes its index's value; updates go in their flat order, so of two naming one element the
 * later replaces. */
typedef struct ai_layer_scatter_elements_ {
    AI_LAYER_FIELDS;
    const ai_array* dims;  /* s32: the data's sizes, outermost first */
    const ai_array* idims; /* s32: the indices' (and the updates') sizes, as many */
    /* s32, as many: the element steps of the indices and of the updates along each of those
     * axes (a constant is held in the model's order, a computed tensor in the walk's). */
    const ai_array* istrides;
    const ai_array* ustrides;
    ai_i32 axis;
    ai_i32 reduction; /* AI_SCATTER_* */
    ai_i32 negative_from_end;
} ai_layer_scatter_elements;
/* A tree ensemble over a float sample (ai_tree_ensemble.c gives the weight tables). nl_func is
 * the post transform over one sample's scores (an ai_nl_array_func, NULL for none); thresholds
 * stand for nodes_values * nodes_values_scale + nodes_values_offset, u8 leaf weights for
 * target_weights_offset + code * target_weights_scale. Scratch: one byte per target. */
#define AI_TREE_ENSEMBLE_FIELDS           \
    ai_handle nl_func;                    \
    ai_i32 all_weights_are_positive;      \
    ai_float nodes_values_offset;         \
    ai_float nodes_values_scale;          \
    ai_float target_weights_offset;       \
    ai_float target_weights_scale

typedef struct ai_layer_tree_ensemble_regressor_ {
    AI_LAYER_FIELDS;
    AI_TREE_ENSEMBLE_FIELDS;
} ai_layer_tree_ensemble_regressor;

/* out[0] the label (a float: the class label), out[1] the class scores. binary_case: two
 * classes whose weights all go to one class id; post_transform 0 none, 1 logistic, 2 softmax,
 * 3 softmax over the non-zero scores, 4 probit; n_base_values: how many base values the model
 * gives (the base_values table is zero-filled to the class count). */
typedef struct ai_layer_tree_ensemble_classifier_ {
    AI_LAYER_FIELDS;
    AI_TREE_ENSEMBLE_FIELDS;
    ai_i32 binary_case;
    ai_i32 post_transform;
    ai_i32 n_base_values;
} ai_layer_tree_ensemble_classifier;
/* A support-vector classifier over a float row (ai_svc.c gives the weight tables): out[0] the
 * label (a float: the class label), out[1] the one-vs-one decision values (two classes:
 * -value, value), or with proba_support one probability per class by pairwise coupling.
 * kernel_type is an AI_SVC_KERNEL_*; has_classlabels_int must be 1 (integer labels). */
#define AI_SVC_KERNEL_LINEAR (0)
#define AI_SVC_KERNEL_POLYNOMIAL (1)
#define AI_SVC_KERNEL_RBF (2)
#define AI_SVC_KERNEL_SIGMOID (3)
typedef struct ai_layer_svc_ {
    AI_LAYER_FIELDS;
    ai_i32 kernel_type;
    ai_float gamma;
    ai_float coef0;
    ai_float degree;
    ai_i32 proba_support;
    ai_i32 has_classlabels_int;
} ai_layer_svc;
/* A linear classifier over a float row (ai_linear_ml.c gives the weight tables): out[0] the
 * label (a float), out[1] the scores x . coefficients^T + intercepts through post_transform
 * (0 none, 1 logistic, 2 softmax, 3 softmax over the non-zero scores, 4 probit); two_columns:
 * one score written as 1 - score, score. */
typedef struct ai_layer_linear_classifier_ {
    AI_LAYER_FIELDS;
    ai_i32 post_transform;
    ai_i32 two_columns;
} ai_layer_linear_classifier;
/* A support-vector regressor over a float row: out[0] = sum of coefficient x kernel(x, vector)
 * + rho (kernel_type an AI_SVC_KERNEL_*); with one_class, 1 for a positive sum, else -1. */
typedef struct ai_layer_svm_regressor_ {
    AI_LAYER_FIELDS;
    ai_i32 kernel_type;
    ai_float gamma;
    ai_float coef0;
    ai_float degree;
    ai_i32 one_class;
} ai_layer_svm_regressor;
/* The elements of the input's last axis that in[1] (s32 or s64 indices, each within the axis)
 * names, in its order, for every leading position. */
typedef struct ai_layer_arrayfeatureextractor_ {
    AI_LAYER_FIELDS;
} ai_layer_arrayfeatureextractor;
/* An isolation forest over a float row (ai_i_forest.c gives the tables): out[0] the label (1 or
 * -1, a float), out[1] the score -2^(-paths / global_average_path_length) + score_threshold. */
typedef struct ai_layer_i_forest_ {
    AI_LAYER_FIELDS;
    ai_float global_average_path_length;
    ai_float score_threshold;
} ai_layer_i_forest;
/* Each element through a key -> value table (float or s32 keys and values); the default of the
 * output's type for an element that is no key. */
typedef struct ai_layer_label_encoder_ {
    AI_LAYER_FIELDS;
    ai_float default_float;
    ai_i32 default_int;
} ai_layer_label_encoder;
/* Consecutive parts of the input along the axis whose code (AI_AXIS_*) is axis, one per output,
 * each as long on that axis as its output tensor; elements copied whatever their format. */
typedef struct ai_layer_split_ {
    AI_LAYER_FIELDS;
    ai_i32 axis;
    /* AI_AXIS_BATCH only: n holds n_outer runs of samples (0: one), each split on its own (an
     * axis counted into n inside another). */
    ai_u32 n_outer;
} ai_layer_split;

#ifndef AI_CAST
#define AI_CAST(type_, expr_) ((type_)(expr_))
#endif

/* A lite graph: a group of layers that one generated function runs, given the network's
 * activation and weight maps (NULL where the network has none). */
typedef struct ai_layer_lite_graph_ {
    AI_LAYER_FIELDS;
    ai_handle* activations_map;
    ai_handle* weights_map;
} ai_layer_lite_graph;
/* Top-k along the axis whose code (AI_AXIS_*) is axis: out[0] the k largest (largest = 1) or
 * smallest elements of each line, best first and equal ones in input order, out[1] their
 * positions as int32. weights[0] holds k (int32). */
typedef struct ai_layer_topK_ {
    AI_LAYER_FIELDS;
    ai_i32 axis;
    ai_i32 largest;
} ai_layer_topK;

/* Arg max (is_min = 0) or arg min (is_min = 1) along the axis whose code (AI_AXIS_*) is axis:
 * out[0] holds, for every line along the axis, the position of its extreme element as int32
 * (the axis kept with size one). Ties give the first position, or the last with select_last. */
typedef struct ai_layer_argminmax_ {
    AI_LAYER_FIELDS;
    ai_i32 axis;
    ai_i32 is_min;
    ai_i32 select_last;
    /* AI_AXIS_BATCH only: n read as (n_outer, n / (n_outer * n_inner), n_inner), 0 reading as 1,
     * the lines along the middle one (an axis counted into n beside others). */
    ai_u32 n_outer;
    ai_u32 n_inner;
} ai_layer_argminmax;

/* out[0] = in[0] ? in[1] : in[2] element by element. strides: s32, 12 values, for the condition,
 * x and y in turn the element strides along the output's n, h, w and ch (0 where it broadcasts);
 * or 16: the elements of n's inner run, then per input its strides along n's outer run, its inner
 * run, h, w and ch (an input that broadcasts along some of the axes n holds). */
typedef struct ai_layer_where_ {
    AI_LAYER_FIELDS;
    const ai_array* strides;
} ai_layer_where;
/* Max pool that also gives where each maximum came from: out[0] the float maxima of every
 * window, out[1] (int32) the position of each in the input flattened in (n, c, h, w) order, or
 * (n, c, w, h) with storage_order 1, whatever the tensors' own layout. The first of equal maxima
 * wins (windows are scanned row by row); pads are never selected. Pads are those before h, w. */
typedef struct ai_layer_maxpool_indices_ {
    AI_LAYER_FIELDS;
    ai_i32 size_h, size_w;
    ai_i32 stride_h, stride_w;
    ai_i32 pad_h, pad_w;
    ai_i32 dilation_h, dilation_w;
    ai_i32 storage_order;
} ai_layer_maxpool_indices;

/* Instance normalisation of a batch-one float tensor: each channel normalised by its own mean and
 * variance over h and w, y = scale * (x - mean) / sqrt(var + eps) + bias. weights[0] the scale,
 * weights[1] the bias, one float per channel. The output may be the input's buffer.
 * channels_outer: each sample's values lie channel after channel (a channel's h x w values
 * together), not interleaved channel last: a tensor whose model channels the code holds outside
 * its normalised axes. */
typedef struct ai_layer_instanceNormalization_ {
    AI_LAYER_FIELDS;
    ai_float eps;
    ai_u32 channels_outer;
} ai_layer_instanceNormalization;

/* Time delay over the frames (h) of a (1, T, 1, C_in) float tensor: out frame i, channel c =
 * bias[c] + sum over the mask offsets k and the channels f of in[i + mask[k]][f] * W[c][k C_in + f],
 * for i < T - max(mask). mask: u8 offsets from 0, in weight order. weights[0] W (units, n C_in),
 * weights[1] the bias (units), when present. */
typedef struct ai_layer_suvifeth_ {
    AI_LAYER_FIELDS;
    const ai_array* mask;
} ai_layer_suvifeth;

/* Softmax cross-entropy of (n, classes) float scores (in[0], classes on ch) against float class
 * labels (in[1], n values, each a whole number in 0 .. classes - 1 or ignore_index when
 * has_ignore_index): out[0] the loss (reduction "none": one value per row; "mean": the sum over
 * the rows divided by the sum of their class weights, or by the count of rows not ignored; "sum":
 * the sum), out[1] (when present) the log-probabilities. weights[0] (or, without it, in[2]), when
 * present, one weight per class. A label that is no such value leaves the outputs untouched (BAD_PARAMS). */
typedef struct ai_layer_softmaxcrossentropyloss_ {
    AI_LAYER_FIELDS;
    const char* reduction;
    ai_i32 ignore_index;
    ai_i32 has_ignore_index;
} ai_layer_softmaxcrossentropyloss;

/* The gradient of that loss with respect to the scores, from the loss's gradient (in[0]: one
 * value, or one per row for "none"), the log-probabilities (in[1]) and the labels (in[2]):
 * out[0][i][c] = (exp(logp[i][c]) - (c == label i)) * w[label i] * g, g the loss's gradient
 * divided as the reduction divided the loss; rows with the ignored label are 0. The class weights
 * as the loss takes them (in[3] without weights[0]). */
typedef struct ai_layer_softmaxcrossentropylossgrad_ {
    AI_LAYER_FIELDS;
    const char* reduction;
    ai_i32 ignore_index;
    ai_i32 has_ignore_index;
} ai_layer_softmaxcrossentropylossgrad;

/* out[1] = in[1] when the bool flag in[2] (absent: false) is set, else in[0] + in[1], element by
 * element (float32; out[1] may be in[0]'s buffer); out[0] one bool, set when the update is done. */
typedef struct ai_layer_inplaceaccumulatorv2_ {
    AI_LAYER_FIELDS;
} ai_layer_inplaceaccumulatorv2;

/* Layer normalisation of a batch-one float tensor: every group of the elements that differ only
 * along the normalised axes (bit mask `axes`: 1 height, 2 width, 4 channel) normalised by its own
 * mean and variance, y = scale * (x - mean) / sqrt(var + eps) + bias. weights[0] the scale,
 * weights[1] the bias, each of the input's sizes along the normalised axes and 1 along the others.
 * The output may be the input's buffer. With three outputs, out[1] gets each group's mean and
 * out[2] its 1 / sqrt(var + eps), both of the input's sizes with the normalised axes of size 1. */
typedef struct ai_layer_layerNormalization_ {
    AI_LAYER_FIELDS;
    ai_float eps;
    ai_i32 axes;
} ai_layer_layerNormalization;

/* Lp normalisation along one axis (AI_AXIS_*): every line divided by its L1 (p 1) or L2 (p 2) norm,
 * the norm raised to at least `eps`; a line whose norm is zero gives zeros. Float32; int8 (p 2) on
 * its codes with an output scale of 1/128 and zero point 0. The output may be the input's buffer. */
typedef struct ai_layer_lpNormalization_ {
    AI_LAYER_FIELDS;
    ai_i32 axis;
    ai_i32 p;
    ai_float eps;
} ai_layer_lpNormalization;

/* Local response normalisation across the channels of a float tensor:
 * y[c] = x[c] / (bias + alpha * sum(x[k]^2, k = c - before .. c + after))^beta. */
typedef struct ai_layer_lrn_ {
    AI_LAYER_FIELDS;
    ai_i32 before;
    ai_i32 after;
    ai_float alpha;
    ai_float beta;
    ai_float bias;
} ai_layer_lrn;
/* out[0][i] = in[0][i] where in[1][i] > 0, else 0 (the gradient of a ReLU from its output's
 * gradient in[0] and its input in[1]; float32, the three of one element count). */
typedef struct ai_layer_relugrad_ {
    AI_LAYER_FIELDS;
} ai_layer_relugrad;
/* The sampling layers read and write their tensors through the element strides of the model's
 * axes in each buffer (the model's order, or channels last where the code holds a channel-first
 * model tensor so). */
/* forward_grid_sample: float in[0] (n, c, h, w) sampled at the normalised (x, y) pairs of in[1]
 * (n, oh, ow, 2) into out (n, c, oh, ow). mode 0 bilinear, 1 nearest, 2 bicubic; padding 0 zeros,
 * 1 border, 2 reflection. sx, sg, sy: the strides of those axes in in[0], in[1] and out.
 * volumetric 1: in[0] (n, c, d, h, w) at the (x, y, z) triples of in[1] (n, od, oh, ow, 3) into
 * out (n, c, od, oh, ow), mode 0 trilinear or 1 nearest, the strides of those five axes. */
typedef struct ai_layer_grid_sample_ {
    AI_LAYER_FIELDS;
    ai_i32 n, c, h, w, oh, ow;
    ai_i32 mode;
    ai_i32 padding;
    ai_i32 align_corners;
    ai_i32 sx[5], sg[5], sy[5];
    ai_i32 volumetric, d, od;
} ai_layer_grid_sample;
/* forward_roi_align: float in[0] (n, c, h, w), boxes in[1] (rois, 4), their image numbers in[2]
 * (s32 or s64, one a box) into out (rois, c, oh, ow). mode 0 average, 1 max; offset 0.5
 * (half_pixel) or 0. sx, sb, si, sy: the strides of those axes in in[0], in[1], in[2] and out. */
typedef struct ai_layer_roi_align_ {
    AI_LAYER_FIELDS;
    ai_i32 n, c, h, w, rois, oh, ow;
    ai_i32 sampling_ratio;
    ai_i32 mode;
    ai_float spatial_scale;
    ai_float offset;
    ai_i32 sx[4], sb[2], si, sy[4];
} ai_layer_roi_align;
/* forward_max_unpool: out zeroed, then each value of in[0] (model sizes xdims) put at its
 * position in[1] (s32 or s64), a flat index of the output's model sizes ydims. rank axes each;
 * sx, si, sy: the strides of those axes in in[0], in[1] and out. */
typedef struct ai_layer_max_unpool_ {
    AI_LAYER_FIELDS;
    ai_i32 rank;
    ai_i32 xdims[6], ydims[6];
    ai_i32 sx[6], si[6], sy[6];
} ai_layer_max_unpool;

/* forward_kept_state_read / forward_kept_state_write: the states a layer keeps from one run to
 * the next, unrolled into other layers (a stateful ConvLSTM): scratch[k] holds kept state k (float
 * elements). The read layer copies each kept state into out[k]; in[0] (the unrolled layer's
 * input) is not read; given one input more than it has outputs (initial states of a tf.keras 2
 * model), it copies in[k + 1] instead while every value of every kept state is zero. The write layer, after the last step, copies in[k] into kept state k
 * and in[0] into out[0]. init (the read layer's) clears the kept states, as does destroy. */
typedef struct ai_layer_kept_state_ {
    AI_LAYER_FIELDS;
    ai_layer_func init;
    ai_layer_func destroy;
} ai_layer_kept_state;

#ifdef __cplusplus
}
#endif

#endif /* AI_LAYERS_H */
