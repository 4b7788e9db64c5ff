// The kinds of layer of the IR, with the display name each kind gives as its text (in reports,
// messages and, lower-cased, in generated layer names).
//
// 82 kinds: their flag values (2**ordinal) exceed 64 bits, so kinds are held by ordinal and
// never combined as flags; `ai_layer_type_value` gives the flag value as a bit set.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "core/ai_enum.hpp"

namespace corvane {

#define CORVANE_AI_LAYER_TYPE_MEMBERS(X) \
    X(ARGMINMAX) X(BATCH_TO_SPACE) X(BROADCAST_ARGS) X(CAST) X(ARRAYFEATUREEXTRACTOR) \
    X(CONCAT) X(CONSTANT_OF_SHAPE) X(CONV_2D) X(CONV_TRANSPOSE) X(CONVERSION) X(CUSTOM) \
    X(DENSE) X(DEPTH_TO_SPACE) X(DETECTION) X(DROPOUT) X(EINSUM) X(ELTWISE) X(GATHER) \
    X(GATHER_ND) X(GATHER_ELEMENTS) X(GEMM) X(GRU) X(IDENTITY) X(I_FOREST) \
    X(IN_PLACE_ACCUMULATORV2) X(INPUT) X(INSTANCE_NORMALIZATION) X(LABEL_ENCODER) \
    X(LAYER_NORMALIZATION) X(LINEAR_CLASSIFIER) X(LITE_GRAPH) X(LOCAL_RESPONSE_NORMALIZATION) \
    X(LSTM) X(MATMUL) X(NON_LINEARITY) X(NORMALIZATION) X(PACK) X(PAD) X(PLACEHOLDER) X(POOL) \
    X(PREDICT) X(RANGE) X(REDUCE) X(REDUCE_LOG_SUM_EXP) X(RESHAPE) X(RESIZE) X(RNN) \
    X(SCALE_BIAS) X(SCALER) X(SCATTER_ND) X(SHAPE) X(SLICE) X(SOFTMAX_CROSSENTROPY_LOSS) \
    X(SOFTMAX_CROSSENTROPY_LOSS_GRAD) X(SPACE_TO_BATCH) X(SPACE_TO_DEPTH) X(SPLIT) \
    X(STRIDED_SLICE) X(SVC) X(SVM_REGRESSOR) X(TILE) X(SUVIFETH) X(TIME_DISTRIBUTED) X(TOPK) \
    X(TRANSPOSE) X(TREE_ENSEMBLE_CLASSIFIER) X(TREE_ENSEMBLE_REGRESSOR) X(UNPACK) X(WHERE) \
    X(ZIPMAP) X(REVERSE) X(ZEROS_LIKE) X(RELU_GRAD) X(REVERSE_SEQUENCE) X(DET) X(TFIDF_VECTORIZER) \
    X(GRID_SAMPLE) X(ROI_ALIGN) X(MAX_UNPOOL) X(DFT) X(CUMSUM) X(KEPT_STATE) \
    X(SCATTER_ELEMENTS)
CORVANE_AI_ENUM_OWN_TEXT(AILayerType, CORVANE_AI_LAYER_TYPE_MEMBERS)

inline constexpr std::size_t kAILayerTypeCount = 83;
using AILayerTypeSet = AIEnumSet<AILayerType>;

// Display name ("Conv2D", "Nonlinearity", "TimeDelay", ...).
std::string_view display_name(AILayerType type);
// The text form: the display name (AssertionError "Enum not supported" for a value that is no
// member).
std::string to_string(AILayerType type);
// The member whose display name is `text`, if any.
std::optional<AILayerType> ai_layer_type_from_display_name(std::string_view text);
// Flag value 2**ordinal.
std::bitset<kAILayerTypeCount> ai_layer_type_value(AILayerType type);

}  // namespace corvane
