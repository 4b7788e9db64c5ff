// The checks and applies of the activation layer's rewrite table (see nonlinearity_rewrites.cpp).
#pragma once

#include "irs/objects/layer/layer_rewrite_functions.hpp"

namespace corvane {

struct NonLinearityRewrites {
    // OPT_MERGE_INPUT_QUANTIZATION: a float -> quantised activation that changes no value of its
    // output format, sole reader of a model input, leaves; the input takes its output format.
    static RewriteCheckFunction can_merge_input_quantization;
    static RewriteApplyFunction merge_input_quantization;
    // OPT_MERGE_OUTPUT_QUANTIZATION: the sole producer (read by nobody else) outputs the
    // activation's quantised format, which the activation then reads.
    static RewriteCheckFunction can_merge_output_quantization;
    static RewriteApplyFunction merge_output_quantization;
    // OPT_RM_RANGE_NL: a relu or clip whose range holds its output format's range leaves.
    static RewriteCheckFunction can_remove_range_nl;
    static RewriteApplyFunction remove_range_nl;
    // OPT_RM_DOUBLE_CLIPS: a clip read only by another clip takes the intersection of both.
    static RewriteCheckFunction can_remove_double_clips;
    static RewriteApplyFunction remove_double_clips;
    // HOTEMETH: rsqrt becomes sqrt then reciprocal.
    static RewriteCheckFunction can_split_rsqrt;
    static RewriteApplyFunction split_rsqrt;
    // TABEBUTH: hardmax / log_softmax off the channel axis work on it between two transposes.
    static RewriteCheckFunction can_transpose_softmax;
    static RewriteApplyFunction transpose_softmax;
};

}  // namespace corvane
