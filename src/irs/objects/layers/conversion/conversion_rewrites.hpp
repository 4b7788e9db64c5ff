// The checks and applies of the conversion base's rewrite table (see conversion_rewrites.cpp).
#pragma once

#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

struct ConversionRewrites {
    // OPT_RM_REDUNDANTCONVERSIONS: a conversion between equal formats, or behind a producer that
    // already gives its output format, leaves; readers that take its input format (and 8-bit
    // concatenations of the same signedness) read the producer instead.
    static LayerRewrite::CheckFunction can_remove_redundant;
    static LayerRewrite::ApplyFunction remove_redundant;
    // OPT_MERGE_CONSECUTIVE_CONVERSIONS: A -> B -> C becomes A -> C, unless the chain changes a
    // quantisation off float, passes binary, goes float -> unsigned -> signed or touches int32.
    static LayerRewrite::CheckFunction can_merge_consecutive;
    static LayerRewrite::ApplyFunction merge_consecutive;
};

}  // namespace corvane
