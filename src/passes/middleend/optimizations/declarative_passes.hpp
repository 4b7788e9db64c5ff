// The declarative rewrite passes: each binds one pass kind to the template `AIOptimizationPass`
// with the settings of its row, and, where its row says so, a run gate of its own. The rows are
// one table in declarative_passes.cpp; the rewrites belong to the layer classes.
//
// A pass whose kind no layer class rewrites changes nothing: it says so in the debug log and
// reports UNCHANGED, unless the row names a feature the user asked for, in which case ignoring it
// would be a silent failure and the pass stops with NOT IMPLEMENTED naming feature and pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "irs/objects/ai_layer_type.hpp"
#include "passes/middleend/ai_optimization_pass.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"

namespace corvane {

// Who decides whether a declarative pass runs.
enum class DeclarativeGate {
    TEMPLATE,               // the template: a network, and a suitable objective
    ALWAYS,                 // a fixed yes
    NEVER,                  // a fixed no
    OUTPUT_DEQUANTIZATION,  // an ONNX or TFLite model (any of the merged ones), then the template
    QDQ_WITHOUT_FORMATS,    // an ONNX model without a formats file
    QDQ_WITH_FORMATS,       // an ONNX model with a formats file
    EXPORT_OR_NPU,          // yes under export-onnx or on a target of the NPU flow, else the template
};

struct DeclarativePassRow {
    std::string_view class_name;
    AIPassType kind;
    AIOptimizationSettings settings;
    DeclarativeGate gate;
    // The layer class expected to carry the rewrite ("" when none is known).
    std::string_view answered_by;
    // The feature a run asks for when the gate lets this pass run (none: an optimisation).
    std::optional<RunFeature> feature;
    std::string_view description;
    // The layer classes the rewrite creates. While one of them is not built the pass is not
    // tried (the layers it would replace keep computing as they stand) and says why; a row that
    // serves a feature stops instead, NOT IMPLEMENTED naming feature and pass.
    std::vector<AILayerType> products = {};
};

// Every declarative pass of the catalogue, in catalogue order.
const std::vector<DeclarativePassRow>& declarative_pass_rows();
// The row of `class_name`; KeyError when it has none.
const DeclarativePassRow& declarative_pass_row(std::string_view class_name);
// Whether a layer class of the standard factory (or a base of it) declares a rewrite of `kind`.
bool some_layer_class_rewrites(AIPassType kind);
// Whether the standard layer factory can create layers of `type` (its class is built).
bool standard_factory_builds(AILayerType type);
// The first of `row`'s products the standard factory does not build, by its class name.
std::optional<std::string> unbuilt_product(const DeclarativePassRow& row);

class DeclarativeOptimizationPass : public AIOptimizationPass {
public:
    const DeclarativePassRow& row() const { return row_; }

protected:
    explicit DeclarativeOptimizationPass(const DeclarativePassRow& row);

    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    bool merged_run() const;
    const DeclarativePassRow& row_;
};

// Each line: class name, pass kind (its row holds the rest).
#define CORVANE_DECLARATIVE_PASSES(X)                          \
    X(MissingInputsAdder, SIPIMER)                             \
    X(OptAddTransposeBmm, BEGEMUTH)                            \
    X(OptConvertGatherNDGather, SEPIRID)                       \
    X(OptConvertGatherSplit, KODOPOD)                          \
    X(OptBinarizePool, PEFISUD)                                \
    X(OptAddWeightsToGemm, TELIPAN)                            \
    X(OptEltwiseToScaleBias, OPT_ELTWISETOSCALEBIAS)           \
    X(OptMapReduceToGlobalPool, TAMAHID)                       \
    X(OptMergeAddMul, LORONAN)                                 \
    X(OptMergeGatherUnsqueeze, VAKASIX)                        \
    X(OptMergeNLPoolAlways, RERELIK)                           \
    X(OptMergeRequantization, SIGIKEX)                         \
    X(OptMergeZeroPad, VIPISUN)                                \
    X(OptPadBeforeDW, BORULEN)                                 \
    X(OptRebuildConversion, VIBULETH)                          \
    X(OptRmOutputDequantization, DUBUREX)                      \
    X(OptRmQDQQuantizations, DENIKIL)                          \
    X(OptRmReshapeLayers, OPT_RM_RESHAPELAYERS)                \
    X(OptRmTranspose, FUFOPEX)                                 \
    X(OptMergeJsonQDQQuantizations, KELILUS)                   \
    X(OptSplitEinsum, RADORIX)                                 \
    X(OptSplitConvTranspose, TISONUM)                          \
    X(OptSplitDepthToSpace, OPT_SPLIT_DEPTHTOSPACE)            \
    X(OptSplitFloorDiv, OPT_SPLIT_FLOOR_DIV)                   \
    X(OptSplitReduceL2, FIPIVUS)                               \
    X(OptSplitRsqrt, HOTEMETH)                                 \
    X(OptSplitSquaredDifference, OPT_SPLIT_SQUAREDDIFFERENCE)  \
    X(OptSplitUnpack, DITUPUN)                                 \
    X(OptSplitPack, BAMAVUK)                                   \
    X(OptTransposeEltwise, TAGAPIR)                            \
    X(OptTransposeSoftmax, TABEBUTH)                           \
    X(OptTransposeLstm, VOFASEN)                               \
    X(OptTransposeMatMul, TATEVAR)                             \
    X(OptTransposeGather, RAMEVOK)                             \
    X(OptTransposeIndicesGemm, GAMEKOTH)                       \
    X(OptTransposeIndicesScatterND, ZIRUZAD)                   \
    X(OptReshapeEltwise, LUZONAK)

#define CORVANE_DECLARE_DECLARATIVE_PASS(Name, Kind)                                      \
    class Name final : public DeclarativeOptimizationPass {                               \
    public:                                                                               \
        Name() : DeclarativeOptimizationPass(declarative_pass_row(#Name)) {}              \
    };

CORVANE_DECLARATIVE_PASSES(CORVANE_DECLARE_DECLARATIVE_PASS)

// Removes the reshapes made from a Flatten operator in front of dense layers (its own body).
class OptRmFlatten final : public DeclarativeOptimizationPass {
public:
    OptRmFlatten() : DeclarativeOptimizationPass(declarative_pass_row("OptRmFlatten")) {}

protected:
    AIPassOutcome _exec() override;
};

// Marks the layers that the optimisation configuration asks to be computed in float.
class OptForceFloat final : public AIOptimizationPass {
public:
    OptForceFloat() : AIOptimizationPass(AIPassType::OPT_FORCE_FLOAT, "OptForceFloat") {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Lets an 8-bit 3x3 depthwise convolution read its input channel first where the convolution's
// own test allows it (its formats and geometry, and a chain of producers up to a convolution that
// can write channel first); ChannelFirstPropagator then switches those producers' outputs. The
// generated code follows the C shapes: a channel-first activation is flagged so for the layer
// form, a producer's lite call gets the channel-first output format, and no overlay is planned
// between buffers of different layouts.
class OptAllowChannelFirstImplementation final : public AIOptimizationPass {
public:
    OptAllowChannelFirstImplementation()
        : AIOptimizationPass(AIPassType::OPT_ALLOW_CHANNEL_FIRST_IMPLEMENTATION, "OptAllowChannelFirstImplementation") {}

protected:
    bool _has_to_be_executed() override;
};

}  // namespace corvane
