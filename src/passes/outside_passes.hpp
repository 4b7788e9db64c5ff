// The pass classes whose work lies outside the parts built so far.
//
// Graph-rewriting passes bind their kind to the declarative template `AIOptimizationPass`, whose
// run asks every layer of the network for that kind. Every other one is an `UnbuiltPass`: it
// runs when reached and fails with NotImplementedError naming itself, so a command never
// reports a success it did not earn. A class gets a file of its own when its work is built, and
// its line here goes.
//
// Each line: class name, pass kind, whether the kind may be initialised only once per run.
#pragma once

#include "passes/middleend/ai_optimization_pass.hpp"
#include "passes/unbuilt_pass.hpp"

namespace corvane {

#define CORVANE_OUTSIDE_OPTIMIZATION_PASSES(X) \
    X(OptAddBatchOne, OPT_ADD_BATCH_ONE, true) \
    X(OptAddCastArgMinMax, OPT_ADD_CAST_ARGMINMAX, true) \
    X(OptAddCastGatherND, OPT_ADD_CAST_GATHER_ND, true) \
    X(OptAddImplicitReshape, OPT_ADD_IMPLICIT_RESHAPE, true) \
    X(OptAddInputTensorScatterND, OPT_ADD_INPUT_TENSOR_SCATTER_ND, true) \
    X(OptAddTransposeLN, OPT_ADD_TRANSPOSE_LN, true) \
    X(OptAddTransposeReshape, OPT_ADD_TRANSPOSE_RESHAPE, true) \
    X(OptAllowConv2dOverlay, OPT_ALLOW_CONV2D_OVERLAY, true) \
    X(OptAllowDepthwiseOverlay, OPT_ALLOW_DEPTHWISE_OVERLAY, true) \
    X(OptAllowPointwiseOverlay, OPT_ALLOW_POINTWISE_OVERLAY, true) \
    X(OptConvertDenseConv2d, OPT_CONVERT_DENSE_CONV2D, true) \
    X(OptConvertLinearRegressor, OPT_CONVERT_LINEAR_REGRESSOR, true) \
    X(OptMoveConversion, OPT_MOVE_CONVERSION, true) \
    X(OptBuildIForest, OPT_BUILD_IFOREST, true) \
    X(OptBuildHardSwish, OPT_BUILD_HARD_SWISH, true) \
    X(OptBuildLambdaFunctions, OPT_BUILD_LAMBDA_FUNCTIONS, true) \
    X(OptConvertGemmDense, OPT_CONVERT_GEMM_DENSE, true) \
    X(OptConvertNonLinearity, OPT_CONVERT_NON_LINEARITY, true) \
    X(OptFormatsFixer, OPT_FORMATS_FIXER, true) \
    X(OptMakeCCompliant, OPT_MAKE_C_COMPLIANT, true) \
    X(OptMergeScaleBias, OPT_MERGE_SCALE_BIAS, false) \
    X(OptMergeScaleBiasReverse, OPT_MERGE_SCALE_BIAS_REVERSE, false) \
    X(OptMergeConsetcutiveConversions, OPT_MERGE_CONSECUTIVE_CONVERSIONS, true) \
    X(OptMergeInputQuantization, OPT_MERGE_INPUT_QUANTIZATION, true) \
    X(OptMergeNLPool, OPT_MERGE_NL_POOL, true) \
    X(OptMergeOutputQuantization, OPT_MERGE_OUTPUT_QUANTIZATION, true) \
    X(OptMergeTransposeDense, OPT_MERGE_TRANSPOSE_DENSE, true) \
    X(OptMergeTransposes, OPT_MERGE_TRANSPOSES, true) \
    X(OptPack, OPT_PACK, true) \
    X(OptPadBeforeConv2D, OPT_PAD_BEFORE_CONV2D, true) \
    X(OptRebuildDilatedConv, OPT_REBUILD_DILATED_CONV, true) \
    X(OptReplaceSlice, OPT_REPLACE_SLICE, true) \
    X(OptReuseTensors, OPT_REUSE_TENSORS, true) \
    X(OptRmBatchSize, OPT_RM_BATCH_SIZE, true) \
    X(OptRmDoubleClips, OPT_RM_DOUBLE_CLIPS, true) \
    X(OptRmRangeNL, OPT_RM_RANGE_NL, true) \
    X(OptRmRedundantConversions, OPT_RM_REDUNDANTCONVERSIONS, true) \
    X(OptRmTile, OPT_RM_TILE, true) \
    X(OptRmTransposesGatherND, OPT_RM_TRANSPOSES_GATHER_ND, true) \
    X(OptScaler, OPT_SCALER, true) \
    X(OptSoftmaxReplaceReduce, OPT_SOFTMAX_REPLACE_REDUCE, true) \
    X(OptSplitElementwise, OPT_SPLIT_ELEMENTWISE, true) \
    X(OptSplitFloorMod, OPT_SPLIT_FLOOR_MOD, true) \
    X(OptSplitLayerNormalization, OPT_SPLIT_LAYER_NORMALIZATION, true) \
    X(OptSplitPad, OPT_SPLIT_PAD, true) \
    X(OptSplitReduceMean, OPT_SPLIT_REDUCEMEAN, true) \
    X(OptSplitSpaceToDepth, OPT_SPLIT_SPACETODEPTH, true) \
    X(OptSplitTensors, OPT_SPLIT_TENSORS, true) \
    X(OptTransposePad, OPT_TRANSPOSE_PAD, true) \
    X(OptTransposeResize, OPT_TRANSPOSE_RESIZE, true) \
    X(OptReshapeGather, OPT_RESHAPE_GATHER, true) \
    X(OptTransposeLN, OPT_TRANSPOSE_LN, true) \
    X(OptTransposeGatherOE, RAMEVOK_OE, true) \
    X(OptTransposeScatterND, OPT_TRANSPOSE_SCATTER_ND, true) \
    X(OptTransposeScatterND_OE, OPT_TRANSPOSE_SCATTER_ND_OE, true) \
    X(OptTransposeIndicesGather, OPT_TRANSPOSE_INDICES_GATHER, true) \
    X(OptZeroChannelPrune, OPT_ZERO_CHANNEL_PRUNE, true) \
    X(OptStridedSlice, OPT_STRIDED_SLICE, true)

#define CORVANE_OUTSIDE_UNBUILT_PASSES(X) \
    X(KwarnOptionsParser, KWARN_OPTIONS_PARSER, true) \
    X(QKerasExporter, QKERAS_EXPORTER, true) \
    X(KwarnCodeCompiler, KWARN_CODE_COMPILER, true) \
    X(KwarnHeaderCreationPostProcess, KWARN_PP_HEADER, true) \
    X(KwarnRelocGenerationPostProcess, KWARN_PP_RELOC, true) \
    X(ZaruzoCodeCompiler, ZARUZO_CODE_COMPILER, true) \

CORVANE_OUTSIDE_OPTIMIZATION_PASSES(CORVANE_DECLARE_OPTIMIZATION_PASS)
CORVANE_OUTSIDE_UNBUILT_PASSES(CORVANE_DECLARE_UNBUILT_PASS)

}  // namespace corvane
