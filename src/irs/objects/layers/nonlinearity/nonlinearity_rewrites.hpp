// The checks and applies of the activation layer's rewrite table (see nonlinearity_rewrites.cpp).
#pragma once

#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class AILayerFactory;
class Context;

struct NonLinearityRewrites {
    // OPT_MERGE_INPUT_QUANTIZATION: a float -> quantised activation that changes no value of its
    // output format, sole reader of a model input, leaves; the input takes its output format.
    static bool can_merge_input_quantization(AILayer& l, const AIGraph* graph, AILayer*, Context*,
                                             const OptimizationObjective*);
    static bool merge_input_quantization(AILayer& l, AIGraph* graph, AILayerFactory*, AILayer*);
    // OPT_MERGE_OUTPUT_QUANTIZATION: the sole producer (read by nobody else) outputs the
    // activation's quantised format, which the activation then reads.
    static bool can_merge_output_quantization(AILayer& l, const AIGraph* graph, AILayer*, Context*,
                                              const OptimizationObjective*);
    static bool merge_output_quantization(AILayer& l, AIGraph* graph, AILayerFactory*, AILayer*);
    // OPT_RM_RANGE_NL: a relu or clip whose range holds its output format's range leaves.
    static bool can_remove_range_nl(AILayer& l, const AIGraph* graph, AILayer*, Context*,
                                    const OptimizationObjective*);
    static bool remove_range_nl(AILayer& l, AIGraph* graph, AILayerFactory*, AILayer*);
    // OPT_RM_DOUBLE_CLIPS: a clip read only by another clip takes the intersection of both.
    static bool can_remove_double_clips(AILayer& l, const AIGraph* graph, AILayer*, Context*,
                                        const OptimizationObjective*);
    static bool remove_double_clips(AILayer& l, AIGraph* graph, AILayerFactory*, AILayer*);
    // HOTEMETH: rsqrt becomes sqrt then reciprocal.
    static bool can_split_rsqrt(AILayer& l, const AIGraph* graph, AILayer*, Context*, const OptimizationObjective*);
    static bool split_rsqrt(AILayer& l, AIGraph* graph, AILayerFactory* factory, AILayer*);
    // TABEBUTH: hardmax / log_softmax off the channel axis work on it between two transposes.
    static bool can_transpose_softmax(AILayer& l, const AIGraph* graph, AILayer*, Context*,
                                      const OptimizationObjective*);
    static bool transpose_softmax(AILayer& l, AIGraph* graph, AILayerFactory* factory, AILayer*);
};

}  // namespace corvane
