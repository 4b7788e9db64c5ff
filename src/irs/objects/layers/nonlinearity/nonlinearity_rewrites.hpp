// The checks and applies of the activation layer's rewrite table (see nonlinearity_rewrites.cpp).
#pragma once

#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

struct NonLinearityRewrites {
    // OPT_MERGE_INPUT_QUANTIZATION: a float -> quantised activation that changes no value of its
    // output format, sole reader of a model input, leaves; the input takes its output format.
    static LayerRewrite::CheckFunction can_merge_input_quantization;
    static LayerRewrite::ApplyFunction merge_input_quantization;
    // OPT_MERGE_OUTPUT_QUANTIZATION: the sole producer (read by nobody else) outputs the
    // activation's quantised format, which the activation then reads.
    static LayerRewrite::CheckFunction can_merge_output_quantization;
    static LayerRewrite::ApplyFunction merge_output_quantization;
    // OPT_RM_RANGE_NL: a relu or clip whose range holds its output format's range leaves.
    static LayerRewrite::CheckFunction can_remove_range_nl;
    static LayerRewrite::ApplyFunction remove_range_nl;
    // OPT_RM_DOUBLE_CLIPS: a clip read only by another clip takes the intersection of both.
    static LayerRewrite::CheckFunction can_remove_double_clips;
    static LayerRewrite::ApplyFunction remove_double_clips;
    // HOTEMETH: rsqrt becomes sqrt then reciprocal.
    static LayerRewrite::CheckFunction can_split_rsqrt;
    static LayerRewrite::ApplyFunction split_rsqrt;
    // TABEBUTH: hardmax / log_softmax off the channel axis work on it between two transposes.
    static LayerRewrite::CheckFunction can_transpose_softmax;
    static LayerRewrite::ApplyFunction transpose_softmax;
};

}  // namespace corvane
