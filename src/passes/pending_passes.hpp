// Pass classes of this system whose work is not built yet.
//
// Each is an `UnbuiltPass` that fails with NotImplementedError naming itself when it runs. The
// module that builds a class replaces its line here by its own header (and the registration
// list includes that header).
//
// Each line: class name, pass kind, whether the kind may be initialised only once per run.
#pragma once

#include "passes/unbuilt_pass.hpp"

namespace corvane {

#define CORVANE_PENDING_PASSES(X) \
    X(AddTransposeLayers, ADD_TRANSPOSELAYERS, true) \
    X(ConversionsAdder, LENAFUK, true) \
    X(FormatsComputer, POTAPUK, true) \
    X(FormatsPropagator, SAZUGETH, false) \
    X(InputForcer, ZIZEPAD, true) \
    X(IODataSetter, NEBETEL, true) \
    X(MergeRunner, DAVEDEM, true) \
    X(MissingInputsAdder, SIPIMER, true) \
    X(MissingParametersAdder, PAKUTOX, true) \
    X(OptAddTransposeBmm, BEGEMUTH, true) \
    X(OptConvertGatherNDGather, SEPIRID, true) \
    X(OptConvertGatherSplit, KODOPOD, true) \
    X(OptBinarizePool, PEFISUD, true) \
    X(OptAddWeightsToGemm, TELIPAN, true) \
    X(OptCSE, FAVAGUN, true) \
    X(OptEltwiseToScaleBias, OPT_ELTWISETOSCALEBIAS, true) \
    X(OptMapReduceToGlobalPool, TAMAHID, true) \
    X(OptMergeAddMul, LORONAN, true) \
    X(OptMergeGatherUnsqueeze, VAKASIX, true) \
    X(OptMergeNLPoolAlways, RERELIK, true) \
    X(OptMergeRequantization, SIGIKEX, true) \
    X(OptMergeZeroPad, VIPISUN, true) \
    X(OptPadBeforeDW, BORULEN, true) \
    X(OptRebuildConversion, VIBULETH, true) \
    X(OptRmFlatten, KUPUVOTH, true) \
    X(OptRmOutputDequantization, DUBUREX, true) \
    X(OptRmQDQQuantizations, DENIKIL, true) \
    X(OptRmReshapeLayers, OPT_RM_RESHAPELAYERS, true) \
    X(OptRmTranspose, FUFOPEX, true) \
    X(OptMergeJsonQDQQuantizations, KELILUS, true) \
    X(OptShufflenetBlock, REBIMUN, true) \
    X(OptSplitEinsum, RADORIX, true) \
    X(OptSplitConvTranspose, TISONUM, true) \
    X(OptSplitDepthToSpace, OPT_SPLIT_DEPTHTOSPACE, true) \
    X(OptSplitFloorDiv, OPT_SPLIT_FLOOR_DIV, true) \
    X(OptSplitReduceL2, FIPIVUS, true) \
    X(OptSplitRsqrt, HOTEMETH, true) \
    X(OptSplitSquaredDifference, OPT_SPLIT_SQUAREDDIFFERENCE, true) \
    X(OptSplitUnpack, DITUPUN, true) \
    X(OptSplitPack, BAMAVUK, true) \
    X(OptTransposeEltwise, TAGAPIR, true) \
    X(OptTransposeSoftmax, TABEBUTH, true) \
    X(OptTransposeLstm, VOFASEN, true) \
    X(OptTransposeMatMul, TATEVAR, true) \
    X(OptTransposeGather, RAMEVOK, true) \
    X(OptTransposeIndicesGemm, GAMEKOTH, true) \
    X(OptTransposeIndicesScatterND, ZIRUZAD, true) \
    X(OptReshapeEltwise, LUZONAK, true) \
    X(TensorsAdder, NOBANUD, true) \
    X(ToSssaConverter, BOVANUS, true) \
    X(TFLiteRunner, ZUMOPIL, true) \
    X(TransposeShapeMapIdentifier, GEBAVUD, true) \
    X(OnnxShapeMapper, SUSAHAN, true) \
    X(KwarnEpochControllerPostProcess, KWARN_PP_EPOCH_CTRL, true) \
    X(RelocatableObjectBuilder, ZASAVUR, true) \
    X(CLibraryBuilder, SELETER, true) \
    X(InspectorWorkspaceConfigurator, POHUDAL, true) \
    X(L2RComputer, VESULITH, true) \
    X(L2RComputerMerge, SOGAZUM, true) \
    X(MetricsComputer, TITEPUK, true) \
    X(MetricsComputerMerge, DUGANAL, true) \
    X(UserWorkspaceChecker, BITUVOS, true)

CORVANE_PENDING_PASSES(CORVANE_DECLARE_UNBUILT_PASS)

}  // namespace corvane
