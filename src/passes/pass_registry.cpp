/*
 * Ties the name of a pass class to its kind and to a function that makes a new object of it, and
 * finds these entries by name. One macro writes each row from the class name, so the stored text
 * and the class created come from the same token. The table is filled during static initialisation
 * and stays fixed after that; an index from name to entry is built on the first lookup. Lookups
 * hand out references or pointers into the table, so two handles for one class compare equal and
 * no holder frees them. The text functions turn handle lists into log text.
 */
#include "passes/pass_registry.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "passes/backend/c_writers/custom_layers_checker.hpp"
#include "passes/backend/c_writers/lite_app_c_writer.hpp"
#include "passes/backend/c_writers/network_c_writers.hpp"
#include "passes/backend/c_writers/onnx_and_json_exporter.hpp"
#include "passes/backend/builds/c_code_compiler.hpp"
#include "passes/backend/builds/c_library_builder.hpp"
#include "passes/backend/builds/inspector_workspace_configurator.hpp"
#include "passes/backend/builds/kwarn_epoch_controller.hpp"
#include "passes/backend/builds/relocatable_object_builder.hpp"
#include "passes/backend/builds/rt_memory_size_computer.hpp"
#include "passes/backend/builds/user_workspace_checker.hpp"
#include "passes/backend/c_writers/weights_binary_writer.hpp"
#include "passes/backend/reports/analytics.hpp"
#include "passes/backend/reports/c_info_generator.hpp"
#include "passes/backend/reports/conversion_report_logger.hpp"
#include "passes/backend/reports/reports_generator.hpp"
#include "passes/frontend/c_info_importer.hpp"
#include "passes/frontend/custom_layers_importer.hpp"
#include "passes/frontend/import_run_conditions.hpp"
#include "passes/frontend/merge/merge_passes.hpp"
#include "passes/frontend/ood_thresholding.hpp"
#include "passes/backend/ood/ood_evaluation.hpp"
#include "passes/frontend/onnx_importer.hpp"
#include "passes/frontend/keras_importer.hpp"
#include "passes/frontend/tflite_importer.hpp"
#include "passes/backend/reports/summary_displayer.hpp"
#include "passes/backend/reports/zaruzo_report.hpp"
#include "passes/backend/supported_ops/supported_ops.hpp"
#include "passes/outside_passes.hpp"
#include "passes/middleend/allocation/activations_allocations_finalizer.hpp"
#include "passes/middleend/analysis/c_formats_weights_channels_mapper.hpp"
#include "passes/middleend/analysis/channel_first_propagator.hpp"
#include "passes/middleend/analysis/copy_adder.hpp"
#include "passes/backend/c_writers/license_generator.hpp"
#include "passes/middleend/analysis/memory_device_checker.hpp"
#include "passes/middleend/tensors/state_tensors_adder.hpp"
#include "passes/backend/validation/io_data_setter.hpp"
#include "passes/backend/validation/metrics_computer.hpp"
#include "passes/backend/validation/keras_runner.hpp"
#include "passes/backend/validation/onnx_runner.hpp"
#include "passes/backend/validation/c_ai_runner.hpp"
#include "passes/backend/validation/io_data_saver.hpp"
#include "passes/backend/validation/io_merge_data_saver.hpp"
#include "passes/backend/validation/l2r_computer.hpp"
#include "passes/backend/validation/l2r_computer_merge.hpp"
#include "passes/backend/validation/merge_runner.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "passes/backend/validation/validation_success_checker.hpp"
#include "passes/middleend/analysis/tensor_consistency_checker.hpp"
#include "passes/middleend/graph/unreferenced_node_pruner.hpp"
#include "passes/middleend/analysis/weights_resizer.hpp"
#include "passes/middleend/tensors/weights_tensors_adder.hpp"
#include "passes/middleend/allocation/activations_allocator.hpp"
#include "passes/middleend/allocation/extra_elements_padder.hpp"
#include "passes/middleend/allocation/opt_time.hpp"
#include "passes/middleend/allocation/overlay_info_adder.hpp"
#include "passes/middleend/allocation/schedule_builder.hpp"
#include "passes/middleend/allocation/scratch_tensors_adder.hpp"
#include "passes/middleend/allocation/states_allocator.hpp"
#include "passes/middleend/analysis/c_mapper.hpp"
#include "passes/middleend/formats/formats_computer.hpp"
#include "passes/middleend/formats/formats_propagator.hpp"
#include "passes/middleend/formats/conversions_adder.hpp"
#include "passes/middleend/formats/input_forcer.hpp"
#include "passes/middleend/formats/to_sssa_converter.hpp"
#include "passes/middleend/graph/activation_shapes_computer.hpp"
#include "passes/middleend/graph/constant_layers_removal.hpp"
#include "passes/backend/reports/graph_desc_updater.hpp"
#include "passes/middleend/graph/graph_desc_generator.hpp"
#include "passes/middleend/graph/output_forcer.hpp"
#include "passes/middleend/graph/rm_unuseful_cast.hpp"
#include "passes/middleend/graph/sanity_checker.hpp"
#include "passes/middleend/graph/simplifier.hpp"
#include "passes/middleend/rendering/complexity_computer.hpp"
#include "passes/middleend/rendering/compressor.hpp"
#include "passes/middleend/rendering/lite_renderers.hpp"
#include "passes/middleend/rendering/net_nodes_renderer.hpp"
#include "passes/middleend/rendering/params_renderer.hpp"
#include "passes/middleend/rendering/params_string_indexer.hpp"
#include "passes/middleend/rendering/states_buffers_renderer.hpp"
#include "passes/middleend/optimizations/declarative_passes.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "passes/middleend/graph/missing_parameters_adder.hpp"
#include "passes/middleend/graph/opt_cse.hpp"
#include "passes/middleend/graph/opt_shufflenet_block.hpp"
#include "passes/middleend/tensors/add_transpose_layers.hpp"
#include "passes/middleend/tensors/add_w_dimension.hpp"
#include "passes/middleend/tensors/map_placeholder_to_params.hpp"
#include "passes/middleend/optimizations/opt_merge_eltwise_chains.hpp"
#include "passes/middleend/analysis/opt_fold_transpose_dense_rows.hpp"
#include "passes/middleend/tensors/onnx_shape_mapper.hpp"
#include "passes/middleend/tensors/tensors_adder.hpp"
#include "passes/middleend/tensors/transpose_shape_map_identifier.hpp"
#include "passes/pending_passes.hpp"

namespace corvane {

namespace {

// Each registered class gets its own instantiation, and all of them share one signature: no
// argument in, an owning AIPass pointer out. That shared signature lets PassClass::create be a
// plain function pointer with no captured state. T must derive from AIPass and be constructible
// without arguments. A class whose constructor gains a required parameter stops compiling here,
// through its row in the catalogue, so settings have to reach a pass in another way than its
// constructor.
template <typename T>
std::unique_ptr<AIPass> create_pass() {
    // make_unique returns a unique_ptr to T, and the return converts it to a unique_ptr to AIPass,
    // so the caller becomes the sole owner. Every call builds a separate object. When a class
    // stands at two places in a pass list, calling create at each place gives two objects, and
    // members set on the first are not seen in the second.
    return std::make_unique<T>();
}

// Builds one table row from two tokens. CORVANE_REGISTER_PASS(OptCSE, FAVAGUN) becomes
// PassClass{"OptCSE", AIPassType::FAVAGUN, &create_pass<OptCSE>}. The # operator yields a string
// literal, which lives as long as the program, so the string_view in the row needs no owner. A
// misspelt class or kind does not compile, but an existing kind that belongs to another class
// does, so check the pair by eye. Kinds may repeat: ReportsGenerator and ZaruzoReport both carry
// FUTARUK. Only the class name can therefore serve as the lookup key.
#define CORVANE_REGISTER_PASS(Name, Kind) PassClass{#Name, AIPassType::Kind, &create_pass<Name>}

// The one registration list. A class that gets its own module keeps its line: only the header
// that declares it changes.
const std::vector<PassClass> kCatalogue = {
    CORVANE_REGISTER_PASS(BinaryClassifierOOD, BINARY_CLASSIFIER_OOD),
    CORVANE_REGISTER_PASS(ConcatenateOutputs, CONCATENATE_OUTPUTS),
    CORVANE_REGISTER_PASS(CustomLayersImporter, CUSTOM_LAYERS_IMPORTER),
    CORVANE_REGISTER_PASS(DatasetOODImporter, DATASET_OOD_IMPORTER),
    CORVANE_REGISTER_PASS(DatasetOODPreprocessing, DATASET_OOD_PREPROCESSING),
    CORVANE_REGISTER_PASS(JsonMergeInterpreter, JSON_MERGE_INTERPRETER),
    CORVANE_REGISTER_PASS(KerasImporter, KERAS_IMPORTER),
    CORVANE_REGISTER_PASS(ModelAndParamIdentifier, MODEL_AND_PARAM_IDENTIFIER),
    CORVANE_REGISTER_PASS(CutModel, CUT_MODEL),
    CORVANE_REGISTER_PASS(KwarnOptionsParser, KWARN_OPTIONS_PARSER),
    CORVANE_REGISTER_PASS(OnnxImporter, ONNX_IMPORTER),
    CORVANE_REGISTER_PASS(TFLiteImporter, KEBEZUR),
    CORVANE_REGISTER_PASS(SupportedOps, NULISAD),
    CORVANE_REGISTER_PASS(OODThresholding, ZOZIHEK),
    CORVANE_REGISTER_PASS(Merge, MERGE),
    CORVANE_REGISTER_PASS(MergeInfoOOD, BONOHER),
    CORVANE_REGISTER_PASS(CINFOImporter, C_INFO_IMPORTER),
    CORVANE_REGISTER_PASS(ActivationsAllocationsFinalizer, ACTIVATIONS_ALLOCATIONS_FINALIZER),
    CORVANE_REGISTER_PASS(ActivationsAllocator, VUVULAD),
    CORVANE_REGISTER_PASS(StatesAllocator, STATES_ALLOCATOR),
    CORVANE_REGISTER_PASS(AddTransposeLayers, ADD_TRANSPOSELAYERS),
    CORVANE_REGISTER_PASS(AddWDimension, ADD_W_DIMENSION),
    CORVANE_REGISTER_PASS(ActivationShapesComputer, ACTIVATION_SHAPES_COMPUTER),
    CORVANE_REGISTER_PASS(CAiRunner, C_AI_RUNNER),
    CORVANE_REGISTER_PASS(CFormatsWeightsChannelsMapper, C_FORMATS_WEIGHTS_CHANNELS_MAPPER),
    CORVANE_REGISTER_PASS(CMapper, C_MAPPER),
    CORVANE_REGISTER_PASS(ChannelFirstPropagator, CHANNEL_FIRST_PROPAGATOR),
    CORVANE_REGISTER_PASS(ComplexityComputer, KUFEVOR),
    CORVANE_REGISTER_PASS(CompressionComputer, COMPRESSION_COMPUTER),
    CORVANE_REGISTER_PASS(ConstantLayersRemoval, RUMUTUTH),
    CORVANE_REGISTER_PASS(ConversionsAdder, LENAFUK),
    CORVANE_REGISTER_PASS(CopyAdder, COPY_ADDER),
    CORVANE_REGISTER_PASS(ExtraElementsPadder, SENOHIK),
    CORVANE_REGISTER_PASS(FormatsComputer, POTAPUK),
    CORVANE_REGISTER_PASS(FormatsJsonImporter, FORMATS_JSON_IMPORTER),
    CORVANE_REGISTER_PASS(FormatsJsonPropagator, FORMATS_JSON_PROPAGATOR),
    CORVANE_REGISTER_PASS(FormatsPropagator, SAZUGETH),
    CORVANE_REGISTER_PASS(InputForcer, ZIZEPAD),
    CORVANE_REGISTER_PASS(OutputForcer, OUTPUT_FORCER),
    CORVANE_REGISTER_PASS(KerasRunner, KERAS_RUNNER),
    CORVANE_REGISTER_PASS(IODataSetter, NEBETEL),
    CORVANE_REGISTER_PASS(IODataSaver, IO_DATA_SAVER),
    CORVANE_REGISTER_PASS(IOMergeDataSaver, IO_MERGE_DATA_SAVER),
    CORVANE_REGISTER_PASS(LayersCompressor, LAYERS_COMPRESSOR),
    CORVANE_REGISTER_PASS(LiteNetNodesRenderer, LITE_KISAGIK),
    CORVANE_REGISTER_PASS(MapPlaceholderToParams, MAP_PLACEHOLDER_TO_PARAMS),
    CORVANE_REGISTER_PASS(MergeRunner, DAVEDEM),
    CORVANE_REGISTER_PASS(MissingInputsAdder, SIPIMER),
    CORVANE_REGISTER_PASS(MissingParametersAdder, PAKUTOX),
    CORVANE_REGISTER_PASS(NetNodesRenderer, KISAGIK),
    CORVANE_REGISTER_PASS(NetworkCompressor, NETWORK_COMPRESSOR),
    CORVANE_REGISTER_PASS(NetworkLocalCompressor, NETWORK_LOCAL_COMPRESSOR),
    CORVANE_REGISTER_PASS(OnnxRunner, ONNX_RUNNER),
    CORVANE_REGISTER_PASS(OptAddBatchOne, OPT_ADD_BATCH_ONE),
    CORVANE_REGISTER_PASS(OptAddCastArgMinMax, OPT_ADD_CAST_ARGMINMAX),
    CORVANE_REGISTER_PASS(OptAddCastGatherND, OPT_ADD_CAST_GATHER_ND),
    CORVANE_REGISTER_PASS(OptAddImplicitReshape, OPT_ADD_IMPLICIT_RESHAPE),
    CORVANE_REGISTER_PASS(OptAddInputTensorScatterND, OPT_ADD_INPUT_TENSOR_SCATTER_ND),
    CORVANE_REGISTER_PASS(OptAddTransposeBmm, BEGEMUTH),
    CORVANE_REGISTER_PASS(OptAddTransposeLN, OPT_ADD_TRANSPOSE_LN),
    CORVANE_REGISTER_PASS(OptAddTransposeReshape, OPT_ADD_TRANSPOSE_RESHAPE),
    CORVANE_REGISTER_PASS(OptAllowChannelFirstImplementation, OPT_ALLOW_CHANNEL_FIRST_IMPLEMENTATION),
    CORVANE_REGISTER_PASS(OptAllowConv2dOverlay, OPT_ALLOW_CONV2D_OVERLAY),
    CORVANE_REGISTER_PASS(OptAllowDepthwiseOverlay, OPT_ALLOW_DEPTHWISE_OVERLAY),
    CORVANE_REGISTER_PASS(OptAllowPointwiseOverlay, OPT_ALLOW_POINTWISE_OVERLAY),
    CORVANE_REGISTER_PASS(OptConvertDenseConv2d, OPT_CONVERT_DENSE_CONV2D),
    CORVANE_REGISTER_PASS(OptConvertGatherNDGather, SEPIRID),
    CORVANE_REGISTER_PASS(OptConvertGatherSplit, KODOPOD),
    CORVANE_REGISTER_PASS(OptConvertLinearRegressor, OPT_CONVERT_LINEAR_REGRESSOR),
    CORVANE_REGISTER_PASS(OptMoveConversion, OPT_MOVE_CONVERSION),
    CORVANE_REGISTER_PASS(OptBinarizePool, PEFISUD),
    CORVANE_REGISTER_PASS(OptBuildIForest, OPT_BUILD_IFOREST),
    CORVANE_REGISTER_PASS(OptBuildHardSwish, OPT_BUILD_HARD_SWISH),
    CORVANE_REGISTER_PASS(OptBuildLambdaFunctions, OPT_BUILD_LAMBDA_FUNCTIONS),
    CORVANE_REGISTER_PASS(OptConvertGemmDense, OPT_CONVERT_GEMM_DENSE),
    CORVANE_REGISTER_PASS(OptAddWeightsToGemm, TELIPAN),
    CORVANE_REGISTER_PASS(OptConvertNonLinearity, OPT_CONVERT_NON_LINEARITY),
    CORVANE_REGISTER_PASS(OptCSE, FAVAGUN),
    CORVANE_REGISTER_PASS(OptEltwiseToScaleBias, OPT_ELTWISETOSCALEBIAS),
    CORVANE_REGISTER_PASS(OptForceFloat, OPT_FORCE_FLOAT),
    CORVANE_REGISTER_PASS(OptFormatsFixer, OPT_FORMATS_FIXER),
    CORVANE_REGISTER_PASS(OptMapReduceToGlobalPool, TAMAHID),
    CORVANE_REGISTER_PASS(OptMakeCCompliant, OPT_MAKE_C_COMPLIANT),
    CORVANE_REGISTER_PASS(OptMergeScaleBias, OPT_MERGE_SCALE_BIAS),
    CORVANE_REGISTER_PASS(OptMergeScaleBiasReverse, OPT_MERGE_SCALE_BIAS_REVERSE),
    CORVANE_REGISTER_PASS(OptMergeAddMul, LORONAN),
    CORVANE_REGISTER_PASS(OptMergeGatherUnsqueeze, VAKASIX),
    CORVANE_REGISTER_PASS(OptMergeConsetcutiveConversions, OPT_MERGE_CONSECUTIVE_CONVERSIONS),
    CORVANE_REGISTER_PASS(OptMergeInputQuantization, OPT_MERGE_INPUT_QUANTIZATION),
    CORVANE_REGISTER_PASS(OptMergeNLPool, OPT_MERGE_NL_POOL),
    CORVANE_REGISTER_PASS(OptMergeNLPoolAlways, RERELIK),
    CORVANE_REGISTER_PASS(OptMergeOutputQuantization, OPT_MERGE_OUTPUT_QUANTIZATION),
    CORVANE_REGISTER_PASS(OptMergeRequantization, SIGIKEX),
    CORVANE_REGISTER_PASS(OptMergeTransposeDense, OPT_MERGE_TRANSPOSE_DENSE),
    CORVANE_REGISTER_PASS(OptMergeTransposes, OPT_MERGE_TRANSPOSES),
    CORVANE_REGISTER_PASS(OptMergeZeroPad, VIPISUN),
    CORVANE_REGISTER_PASS(OptPack, OPT_PACK),
    CORVANE_REGISTER_PASS(OptPadBeforeConv2D, OPT_PAD_BEFORE_CONV2D),
    CORVANE_REGISTER_PASS(OptPadBeforeDW, BORULEN),
    CORVANE_REGISTER_PASS(OptRebuildConversion, VIBULETH),
    CORVANE_REGISTER_PASS(OptRebuildDilatedConv, OPT_REBUILD_DILATED_CONV),
    CORVANE_REGISTER_PASS(OptReplaceSlice, OPT_REPLACE_SLICE),
    CORVANE_REGISTER_PASS(OptReuseTensors, OPT_REUSE_TENSORS),
    CORVANE_REGISTER_PASS(OptRmBatchSize, OPT_RM_BATCH_SIZE),
    CORVANE_REGISTER_PASS(OptRmDoubleClips, OPT_RM_DOUBLE_CLIPS),
    CORVANE_REGISTER_PASS(OptRmFlatten, KUPUVOTH),
    CORVANE_REGISTER_PASS(OptRmOutputDequantization, DUBUREX),
    CORVANE_REGISTER_PASS(OptRmQDQQuantizations, DENIKIL),
    CORVANE_REGISTER_PASS(OptRmRangeNL, OPT_RM_RANGE_NL),
    CORVANE_REGISTER_PASS(OptRmRedundantConversions, OPT_RM_REDUNDANTCONVERSIONS),
    CORVANE_REGISTER_PASS(OptRmReshapeLayers, OPT_RM_RESHAPELAYERS),
    CORVANE_REGISTER_PASS(OptRmTile, OPT_RM_TILE),
    CORVANE_REGISTER_PASS(OptRmTranspose, FUFOPEX),
    CORVANE_REGISTER_PASS(OptRmTransposesGatherND, OPT_RM_TRANSPOSES_GATHER_ND),
    CORVANE_REGISTER_PASS(OptMergeJsonQDQQuantizations, KELILUS),
    CORVANE_REGISTER_PASS(OptScaler, OPT_SCALER),
    CORVANE_REGISTER_PASS(OptShufflenetBlock, REBIMUN),
    CORVANE_REGISTER_PASS(OptSoftmaxReplaceReduce, OPT_SOFTMAX_REPLACE_REDUCE),
    CORVANE_REGISTER_PASS(OptSplitEinsum, RADORIX),
    CORVANE_REGISTER_PASS(OptSplitElementwise, OPT_SPLIT_ELEMENTWISE),
    CORVANE_REGISTER_PASS(OptSplitConvTranspose, TISONUM),
    CORVANE_REGISTER_PASS(OptSplitDepthToSpace, OPT_SPLIT_DEPTHTOSPACE),
    CORVANE_REGISTER_PASS(OptSplitFloorDiv, OPT_SPLIT_FLOOR_DIV),
    CORVANE_REGISTER_PASS(OptSplitFloorMod, OPT_SPLIT_FLOOR_MOD),
    CORVANE_REGISTER_PASS(OptSplitLayerNormalization, OPT_SPLIT_LAYER_NORMALIZATION),
    CORVANE_REGISTER_PASS(OptSplitPad, OPT_SPLIT_PAD),
    CORVANE_REGISTER_PASS(OptSplitReduceMean, OPT_SPLIT_REDUCEMEAN),
    CORVANE_REGISTER_PASS(OptSplitReduceL2, FIPIVUS),
    CORVANE_REGISTER_PASS(OptSplitRsqrt, HOTEMETH),
    CORVANE_REGISTER_PASS(OptSplitSpaceToDepth, OPT_SPLIT_SPACETODEPTH),
    CORVANE_REGISTER_PASS(OptSplitSquaredDifference, OPT_SPLIT_SQUAREDDIFFERENCE),
    CORVANE_REGISTER_PASS(OptSplitTensors, OPT_SPLIT_TENSORS),
    CORVANE_REGISTER_PASS(OptSplitUnpack, DITUPUN),
    CORVANE_REGISTER_PASS(OptSplitPack, BAMAVUK),
    CORVANE_REGISTER_PASS(OptTime, KAVOMOTH),
    CORVANE_REGISTER_PASS(OptTransposeEltwise, TAGAPIR),
    CORVANE_REGISTER_PASS(OptTransposePad, OPT_TRANSPOSE_PAD),
    CORVANE_REGISTER_PASS(OptTransposeResize, OPT_TRANSPOSE_RESIZE),
    CORVANE_REGISTER_PASS(OptTransposeSoftmax, TABEBUTH),
    CORVANE_REGISTER_PASS(OptTransposeLstm, VOFASEN),
    CORVANE_REGISTER_PASS(OptReshapeGather, OPT_RESHAPE_GATHER),
    CORVANE_REGISTER_PASS(OptTransposeMatMul, TATEVAR),
    CORVANE_REGISTER_PASS(OptTransposeGather, RAMEVOK),
    CORVANE_REGISTER_PASS(OptTransposeLN, OPT_TRANSPOSE_LN),
    CORVANE_REGISTER_PASS(OptTransposeGatherOE, RAMEVOK_OE),
    CORVANE_REGISTER_PASS(OptTransposeScatterND, OPT_TRANSPOSE_SCATTER_ND),
    CORVANE_REGISTER_PASS(OptTransposeScatterND_OE, OPT_TRANSPOSE_SCATTER_ND_OE),
    CORVANE_REGISTER_PASS(OptTransposeIndicesGather, OPT_TRANSPOSE_INDICES_GATHER),
    CORVANE_REGISTER_PASS(OptTransposeIndicesGemm, GAMEKOTH),
    CORVANE_REGISTER_PASS(OptTransposeIndicesScatterND, ZIRUZAD),
    CORVANE_REGISTER_PASS(OptReshapeEltwise, LUZONAK),
    CORVANE_REGISTER_PASS(OptZeroChannelPrune, OPT_ZERO_CHANNEL_PRUNE),
    CORVANE_REGISTER_PASS(OverlayInfoAdder, OVERLAY_INFO_ADDER),
    CORVANE_REGISTER_PASS(ParamsBuffersGenerator, PARAMS_BUFFERS_GENERATOR),
    CORVANE_REGISTER_PASS(StatesBuffersRenderer, VORASUD),
    CORVANE_REGISTER_PASS(ParamsRenderer, BAZUDETH),
    CORVANE_REGISTER_PASS(ParamsStringIndexer, SAHEGOR),
    CORVANE_REGISTER_PASS(QKerasExporter, QKERAS_EXPORTER),
    CORVANE_REGISTER_PASS(RmUnusefulCast, RM_UNUSEFUL_CAST),
    CORVANE_REGISTER_PASS(SanityChecker, SANITY_CHECKER),
    CORVANE_REGISTER_PASS(ScheduleBuilder, SCHEDULE_BUILDER),
    CORVANE_REGISTER_PASS(ScratchTensorsAdder, FIMOTIR),
    CORVANE_REGISTER_PASS(StateTensorsAdder, STATE_NOBANUD),
    CORVANE_REGISTER_PASS(Simplifier, SIMPLIFIER),
    CORVANE_REGISTER_PASS(SubGraphRenderer, SUB_GRAPH_RENDERER),
    CORVANE_REGISTER_PASS(TensorConsistencyChecker, TENSOR_CONSISTENCY_CHECKER),
    CORVANE_REGISTER_PASS(TensorsAdder, NOBANUD),
    CORVANE_REGISTER_PASS(ToSssaConverter, BOVANUS),
    CORVANE_REGISTER_PASS(TFLiteRunner, ZUMOPIL),
    CORVANE_REGISTER_PASS(TransposeShapeMapIdentifier, GEBAVUD),
    CORVANE_REGISTER_PASS(UnreferencedNodePruner, UNREFERENCED_NODES_PRUNER),
    CORVANE_REGISTER_PASS(WeightsResizer, WEIGHTS_RESIZER),
    CORVANE_REGISTER_PASS(WeightsTensorsAdder, WEIGHTS_NOBANUD),
    CORVANE_REGISTER_PASS(OnnxAndJsonExporter, ONNX_AND_JSON_EXPORTER),
    CORVANE_REGISTER_PASS(OnnxShapeMapper, SUSAHAN),
    CORVANE_REGISTER_PASS(OptStridedSlice, OPT_STRIDED_SLICE),
    CORVANE_REGISTER_PASS(Analytics, ANALYTICS),
    CORVANE_REGISTER_PASS(KwarnCodeCompiler, KWARN_CODE_COMPILER),
    CORVANE_REGISTER_PASS(KwarnEpochControllerPostProcess, KWARN_PP_EPOCH_CTRL),
    CORVANE_REGISTER_PASS(KwarnHeaderCreationPostProcess, KWARN_PP_HEADER),
    CORVANE_REGISTER_PASS(KwarnRelocGenerationPostProcess, KWARN_PP_RELOC),
    CORVANE_REGISTER_PASS(CCodeCompiler, C_CODE_COMPILER),
    CORVANE_REGISTER_PASS(CInfoGenerator, HEGETOS),
    CORVANE_REGISTER_PASS(RtMemorySizeComputer, HEBIGATH),
    CORVANE_REGISTER_PASS(RelocatableObjectBuilder, ZASAVUR),
    CORVANE_REGISTER_PASS(CLibraryBuilder, SELETER),
    CORVANE_REGISTER_PASS(ConversionReportLogger, DELEZAM),
    CORVANE_REGISTER_PASS(CustomLayersChecker, LUMUGOM),
    CORVANE_REGISTER_PASS(HybridLiteCWriter, HYBRID_LITE_C_WRITER),
    CORVANE_REGISTER_PASS(LambdaFunctionsCWriter, LAMBDA_FUNCTIONS_C_WRITER),
    CORVANE_REGISTER_PASS(InspectorWorkspaceConfigurator, POHUDAL),
    CORVANE_REGISTER_PASS(L2RComputer, VESULITH),
    CORVANE_REGISTER_PASS(L2RComputerMerge, SOGAZUM),
    CORVANE_REGISTER_PASS(NetworkCWriter, NETWORK_C_WRITER),
    CORVANE_REGISTER_PASS(MemoryDeviceChecker, MEMORY_DEVICE_CHECKER),
    CORVANE_REGISTER_PASS(MetricsComputer, TITEPUK),
    CORVANE_REGISTER_PASS(MetricsComputerMerge, DUGANAL),
    CORVANE_REGISTER_PASS(GraphDescGenerator, GRAPH_DESC_GENERATOR),
    CORVANE_REGISTER_PASS(GraphDescUpdater, GRAPH_DESC_UPDATER),
    CORVANE_REGISTER_PASS(ReportsGenerator, FUTARUK),
    CORVANE_REGISTER_PASS(ResultsPrinter, RESULTS_PRINTER),
    CORVANE_REGISTER_PASS(LiteAppCWriter, MADENUM),
    CORVANE_REGISTER_PASS(SummaryDisplayer, KUTUHIS),
    CORVANE_REGISTER_PASS(UserWorkspaceChecker, BITUVOS),
    CORVANE_REGISTER_PASS(ValidationSuccessChecker, VALIDATION_SUCCESS_CHECKER),
    CORVANE_REGISTER_PASS(WeightsBinaryWriter, KUSETUR),
    CORVANE_REGISTER_PASS(WeightsCWriter, WEIGHTS_C_WRITER),
    CORVANE_REGISTER_PASS(RuntimeGenerator, RUNTIME_GENERATOR),
    CORVANE_REGISTER_PASS(LicenseGenerator, LICENSE_GENERATOR),
    CORVANE_REGISTER_PASS(ZaruzoCodeCompiler, ZARUZO_CODE_COMPILER),
    CORVANE_REGISTER_PASS(ZaruzoReport, FUTARUK),
    CORVANE_REGISTER_PASS(YorthValidationTemplate, YORTH_VALIDATION_TEMPLATE),
    CORVANE_REGISTER_PASS(YorthValidationBuild, YORTH_VALIDATION_BUILD),
    CORVANE_REGISTER_PASS(OptMergeEltwiseChains, OPT_MERGE_ELTWISE_CHAINS),
    CORVANE_REGISTER_PASS(OptFoldTransposeDenseRows, OPT_FOLD_TRANSPOSE_DENSE_ROWS),
    CORVANE_REGISTER_PASS(OODEvaluation, OOD_EVALUATION),
};

#undef CORVANE_REGISTER_PASS

// Keys are views of the literals in the rows and values are addresses of the rows themselves, so
// the index copies neither names nor entries. This holds because kCatalogue is const and its
// elements never move. If rows could be added at run time, a growing vector would move its
// elements and leave dangling pointers here and in every PassList already handed out. A lookup
// with a string_view also needs no temporary std::string.
const std::unordered_map<std::string_view, const PassClass*>& by_name() {
    // A function-level static is built when control first gets here, exactly once, and other
    // threads arriving meanwhile wait for it. The lambda lets the finished map be const. The first
    // call must come after kCatalogue has been filled: the order of static initialisers between
    // source files is not fixed, and this index is not rebuilt later. Code that looks up passes
    // should therefore run from main onwards and not from the initialiser of a global in another
    // source file.
    static const auto index = [] {
        std::unordered_map<std::string_view, const PassClass*> m;
        // The loop variable has to be a reference: with a copy, &c would be the address of a local
        // that is gone after each turn. emplace leaves an existing key alone, so if two rows had
        // the same class name, the earlier row would be the one found by name. The later row would
        // still appear in pass_catalogue().
        for (const PassClass& c : kCatalogue) m.emplace(c.name, &c);
        return m;
    }();
    return index;
}

}  // namespace

// Gives the table itself, not a copy, so the address of an element equals the handle that
// pass_class gives for the same name. The position of a row says nothing about when a pass runs;
// that order comes from the PassList a caller puts together. To search by kind, scan the whole
// vector and expect that more than one row can match, since kinds are not unique.
const std::vector<PassClass>& pass_catalogue() { return kCatalogue; }

// The match is exact and case-sensitive, and it is made on the class name, not on the kind.
// "OptCSE" finds its row, while "optcse" and the kind's name "FAVAGUN" both end in the KeyError.
// The reference points into the catalogue, so it stays valid after the text behind the argument is
// gone, and callers may keep its address for the rest of the run.
const PassClass& pass_class(std::string_view name) {
    const auto& index = by_name();
    const auto it = index.find(name);
    // This test has to come before it->second, because reading through the end iterator is
    // undefined. Throwing, where a null pointer could have been returned, is what lets
    // pass_classes take the address of the result without a check of its own. The quotes in the
    // message make an empty name or a stray blank visible: an empty argument reads as "no pass
    // class named ''".
    if (it == index.end()) throw KeyError(fmt::format("no pass class named '{}'", name));
    return *it->second;
}

// Repeats are kept: {"OptCSE", "Simplifier", "OptCSE"} gives three handles, of which the first and
// the last are the same pointer. An empty list of names gives an empty PassList. The result is all
// or nothing, because one unknown name lets the KeyError from pass_class leave the function and
// the handles gathered so far are dropped with the local list.
PassList pass_classes(std::initializer_list<std::string_view> names) {
    PassList list;
    list.reserve(names.size());
    // Taking the address is valid only because pass_class returns a reference to the catalogue
    // row; returning a PassClass by value would break this line. No pass object is created at this
    // point, since a handle is just the row's address. The name text is needed only during the
    // lookup: the handle's own name refers to the literal in the row and not to the caller's
    // argument.
    for (std::string_view n : names) list.push_back(&pass_class(n));
    return list;
}

// Builds the text in one pass. Items are copied between the quotes as they are, with no escaping,
// so the result is meant for reading. An empty item still shows up, as ''.
std::string py_list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes in front of each item except the first, so nothing has to be trimmed
        // at the end. For A and B, out grows from "[" to "['A'" to "['A', 'B'", and the last step
        // adds the bracket. With no items the loop is skipped and the two brackets meet.
        if (i) out += ", ";
        out += '\'';
        out += items[i];
        out += '\'';
    }
    out += ']';
    return out;
}

// Reads the names from the handles and leaves the formatting to py_list_text, so both functions
// keep the same form. Each handle must be non-null, as it is dereferenced without a test; the
// handles from pass_classes meet this. Names appear in list order, and a class that stands twice
// is printed twice.
std::string pass_names_text(const PassList& list) {
    std::vector<std::string> names;
    names.reserve(list.size());
    // py_list_text takes owned strings, so each name is copied here. The conversion from
    // string_view to std::string is explicit in C++, which is why emplace_back is used: push_back
    // with the view would not compile.
    for (const PassClass* c : list) names.emplace_back(c->name);
    return py_list_text(names);
}

}  // namespace corvane
