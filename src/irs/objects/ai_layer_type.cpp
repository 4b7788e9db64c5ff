#include "irs/objects/ai_layer_type.hpp"

#include <array>

#include "core/exceptions.hpp"

namespace corvane {

namespace {
// One per member, in declaration order. MATMUL has its own display name "MatMul" so that a
// matrix-product layer can report its type like every other layer.
constexpr std::array<std::string_view, kAILayerTypeCount> kDisplayNames = {
    "ArgMinMax",
    "BatchToSpace",
    "BroadcastArgs",
    "Cast",
    "ArrayFeatureExtractor",
    "Concat",
    "ConstantOfShape",
    "Conv2D",
    "ConvTranspose",
    "Conversion",
    "Custom",
    "Dense",
    "DepthToSpace",
    "Detection",
    "Dropout",
    "Einsum",
    "Eltwise",
    "Gather",
    "GatherND",
    "GatherElements",
    "Gemm",
    "GRU",
    "Identity",
    "IForest",
    "InPlaceAccumulatorV2",
    "Input",
    "InstanceNormalization",
    "LabelEncoder",
    "LayerNormalization",
    "LinearClassifier",
    "LiteGraph",
    "LocalResponseNormalization",
    "LSTM",
    "MatMul",
    "Nonlinearity",
    "Normalization",
    "Pack",
    "Pad",
    "Placeholder",
    "Pool",
    "Predict",
    "Range",
    "Reduce",
    "ReduceLogSumExp",
    "Reshape",
    "Resize",
    "RNN",
    "ScaleBias",
    "Scaler",
    "ScatterND",
    "Shape",
    "Slice",
    "SoftmaxCrossEntropyLoss",
    "SoftmaxCrossEntropyLossGrad",
    "SpaceToBatch",
    "SpaceToDepth",
    "Split",
    "StridedSlice",
    "SVC",
    "SVMRegressor",
    "Tile",
    "TimeDelay",
    "TimeDistributed",
    "TopK",
    "Transpose",
    "TreeEnsembleClassifier",
    "TreeEnsembleRegressor",
    "Unpack",
    "Where",
    "ZipMap",
    "Reverse",
    "ZerosLike",
    "ReluGrad",
    "ReverseSequence",
    "Det",
    "TfIdfVectorizer",
    "GridSample",
    "RoiAlign",
    "MaxUnpool",
    "DFT",
    "CumSum",
    "KeptState",
    "ScatterElements"};
static_assert(kDisplayNames.size() == ai_enum_count<AILayerType>());
}  // namespace

std::string_view display_name(AILayerType type) {
    const auto i = static_cast<std::size_t>(type);
    if (i >= kDisplayNames.size()) throw AssertionError("Enum not supported");
    return kDisplayNames[i];
}

std::string to_string(AILayerType type) { return std::string(display_name(type)); }

std::optional<AILayerType> ai_layer_type_from_display_name(std::string_view text) {
    for (std::size_t i = 0; i < kDisplayNames.size(); ++i)
        if (kDisplayNames[i] == text) return static_cast<AILayerType>(i);
    return std::nullopt;
}

std::bitset<kAILayerTypeCount> ai_layer_type_value(AILayerType type) {
    std::bitset<kAILayerTypeCount> out;
    const auto i = static_cast<std::size_t>(type);
    if (i >= kAILayerTypeCount) throw AssertionError("Enum not supported");
    out.set(i);
    return out;
}

}  // namespace corvane
