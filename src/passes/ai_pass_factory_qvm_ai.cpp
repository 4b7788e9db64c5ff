#include "passes/ai_pass_factory_qvm_ai.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "core/run_stops.hpp"
#include "passes/backend/validation/c_ai_runner.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

void append(PassList& to, const PassList& from) { to.insert(to.end(), from.begin(), from.end()); }
void append(PassList& to, std::string_view name) { to.push_back(&pass_class(name)); }
void append(PassList& to, std::initializer_list<std::string_view> names) { append(to, pass_classes(names)); }

// The option's value; a key the run does not know counts as unset.
OptionValue option(const Context& context, std::string_view key) {
    return context.get_option(key, OptionValue());
}

bool is_mode(const OptionValue& mode, ValidationTargetType member) {
    if (!mode.is_string()) return false;
    std::string text = mode.get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text == to_string(member);
}

bool names_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string text_of(const OptionValue& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace


AiPassFactoryQvmAI::AiPassFactoryQvmAI(const Context& context)
    : AIPassFactory(context, AIPassFactoryType::QVM_AI, "AiPassFactoryQvmAI") {}

void AiPassFactoryQvmAI::log_scheduled(std::string_view command, const PassList& list) const {
    _logger->debug(fmt::format("[AiPassFactoryQvmAI] --> {} {} passes scheduled: {}", list.size(), command,
                               pass_names_text(list)));
}

AiPassFactoryQvmAI::TargetKind AiPassFactoryQvmAI::target_kind(AIIntermediateRepresentation& ir) const {
    const AIDeviceInfo& device_info = ir.get_context().get_device_info();
    TargetKind kind;
    kind.call_kwarn = device_info.use_kwarn();
    kind.call_zaruzo = device_info.get_target_family() == AIDeviceInfo::TARGET_FAMILY::PELMO_MPU;
    return kind;
}

void AiPassFactoryQvmAI::set_ozmirn_rt(AIIntermediateRepresentation& ir, bool value) const {
    // The report is made by a pass, after the lists are built: the run keeps the flag for it.
    ir.get_context().set_option(kOzmirnRtOption, value);
}

PassList AiPassFactoryQvmAI::_get_optimization_passes(bool export_onnx, bool only_onnx_export_opt) const {
    const bool not_export = !export_onnx;
    const bool neither = !export_onnx && !only_onnx_export_opt;
    PassList list;
    auto add_if = [&list](bool condition, std::string_view name) {
        if (condition) append(list, name);
    };
    append(list, {"OptCSE", "OptSplitEinsum", "OptStridedSlice"});
    add_if(not_export, "MissingInputsAdder");
    append(list, {"OptMergeInputQuantization", "OptMergeGatherUnsqueeze", "OptRmOutputDequantization"});
    add_if(not_export, "OptReplaceSlice");
    add_if(not_export, "OptMergeAddMul");
    add_if(neither, "OptRmRangeNL");
    add_if(neither, "OptSplitReduceMean");
    add_if(neither, "OptSplitReduceL2");
    add_if(neither, "OptSplitConvTranspose");
    append(list, {"OptBuildIForest", "OptBuildHardSwish", "OptSplitPad", "OptMapReduceToGlobalPool",
                  "OptSplitElementwise", "OptSoftmaxReplaceReduce", "OptMoveConversion", "OptBinarizePool",
                  "OptAddImplicitReshape"});
    // Before the scale-and-bias rewrite, which would take a chain's multiplication by a constant.
    add_if(neither, "OptMergeEltwiseChains");
    add_if(not_export, "OptConvertGemmDense");
    add_if(export_onnx, "OptAddWeightsToGemm");
    add_if(neither, "OptEltwiseToScaleBias");
    append(list, {"OptMergeScaleBias", "OptMergeScaleBiasReverse", "OptSplitSquaredDifference", "OptSplitRsqrt",
                  "OptSplitUnpack", "OptMergeOutputQuantization"});
    add_if(neither, "OptConvertDenseConv2d");
    add_if(neither, "OptMergeZeroPad");
    append(list, {"OptSplitTensors", "ToSssaConverter", "OptPadBeforeConv2D", "OptPadBeforeDW"});
    add_if(neither, "OptMergeNLPoolAlways");
    add_if(neither, "OptMergeNLPool");
    add_if(neither, "OptShufflenetBlock");
    append(list, {"OptPack", "OptBuildLambdaFunctions", "FormatsPropagator"});
    add_if(not_export, "OptTransposeSoftmax");
    append(list, {"OptTransposePad", "OptTransposeResize", "OptTransposeLstm"});
    add_if(not_export, "OptReshapeGather");
    add_if(not_export, "OptTransposeGather");
    add_if(not_export, "OptRmReshapeLayers");
    append(list, {"OptMergeTransposeDense", "OptRmTranspose", "OptScaler"});
    add_if(not_export, "OptMergeRequantization");
    append(list, {"OptZeroChannelPrune", "OptFormatsFixer"});
    return list;
}

PassList AiPassFactoryQvmAI::_get_import_passes() const {
    return pass_classes({"ModelAndParamIdentifier", "JsonMergeInterpreter", "CutModel", "DatasetOODImporter",
                         "DatasetOODPreprocessing", "BinaryClassifierOOD", "OODThresholding",
                         "CustomLayersImporter", "KerasImporter", "OnnxImporter", "TFLiteImporter", "MergeInfoOOD",
                         "Merge", "ConcatenateOutputs", "Simplifier", "OptConvertLinearRegressor",
                         "TransposeShapeMapIdentifier", "ActivationShapesComputer", "ConstantLayersRemoval",
                         "OptAddInputTensorScatterND"});
}

PassList AiPassFactoryQvmAI::_get_common_passes(bool export_onnx, bool only_onnx_export_opt) const {
    PassList list;
    append(list, _get_import_passes());
    append(list, {"SanityChecker", "GraphDescGenerator", "FormatsComputer", "FormatsJsonImporter",
                  "OptRebuildConversion", "OptRebuildDilatedConv"});
    if (!export_onnx)
        append(list, {"OptTransposeLN", "OptSplitLayerNormalization", "OptSplitDepthToSpace", "OptSplitSpaceToDepth"});
    append(list, "OptRmBatchSize");
    if (export_onnx) append(list, "OptConvertGatherNDGather");
    append(list, {"OptConvertGatherSplit", "OptAddBatchOne"});
    append(list, {"RmUnusefulCast", "OptRmQDQQuantizations", "OptMergeJsonQDQQuantizations", "FormatsJsonPropagator",
                  "FormatsPropagator", "Simplifier"});
    append(list, _get_optimization_passes(export_onnx, only_onnx_export_opt));
    append(list, {"InputForcer", "OutputForcer"});
    return list;
}

PassList AiPassFactoryQvmAI::_get_analyze_passes(bool export_onnx, bool only_onnx_export_opt) const {
    PassList list = _get_common_passes(export_onnx, only_onnx_export_opt);
    append(list, {"OptForceFloat", "OptAllowChannelFirstImplementation", "CopyAdder", "OptMakeCCompliant", "CMapper"});
    if (!export_onnx)
        append(list, {"OptRmTransposesGatherND", "OptTransposeScatterND", "OptTransposeEltwise", "AddTransposeLayers"});
    append(list, {"OptMergeTransposes", "CFormatsWeightsChannelsMapper", "OptFoldTransposeDenseRows", "OptMergeScaleBias",
                  "OptMergeScaleBiasReverse", "ConversionsAdder", "OptMergeConsetcutiveConversions",
                  "OptRmRedundantConversions", "OptRmFlatten", "ChannelFirstPropagator", "NetworkCompressor",
                  "LayersCompressor", "NetworkLocalCompressor", "OptConvertNonLinearity", "Simplifier",
                  "UnreferencedNodePruner", "TensorsAdder", "WeightsResizer", "OptTransposeIndicesGemm",
                  "OptTransposeIndicesScatterND", "OptTransposeIndicesGather", "MissingParametersAdder",
                  "ExtraElementsPadder", "WeightsTensorsAdder", "OptReuseTensors", "ScratchTensorsAdder",
                  "StateTensorsAdder", "TensorConsistencyChecker", "ParamsStringIndexer", "ParamsRenderer",
                  "OptAllowConv2dOverlay", "OptAllowDepthwiseOverlay", "OptAllowPointwiseOverlay",
                  "OverlayInfoAdder", "ScheduleBuilder", "ActivationsAllocator"});
    if (!export_onnx && !only_onnx_export_opt) append(list, "OptTime");
    append(list, {"ActivationsAllocationsFinalizer", "StatesAllocator", "InspectorWorkspaceConfigurator",
                  "CustomLayersChecker", "NetNodesRenderer", "ComplexityComputer", "CompressionComputer",
                  "StatesBuffersRenderer", "ParamsBuffersGenerator", "LiteNetNodesRenderer", "SubGraphRenderer"});
    // Whether the placed memory fits the device is decided once its figures are known and
    // before any file is written, by the same rule for every command that makes code for it.
    append(list, "MemoryDeviceChecker");
    return list;
}

PassList AiPassFactoryQvmAI::_get_code_gen_passes_val_on_host() const {
    return pass_classes({"OODEvaluation", "WeightsCWriter", "LambdaFunctionsCWriter", "WeightsBinaryWriter",
                         "HybridLiteCWriter", "LiteAppCWriter", "NetworkCWriter", "CInfoGenerator", "CINFOImporter",
                         "CLibraryBuilder", "UserWorkspaceChecker", "CCodeCompiler", "ComplexityComputer",
                         "RuntimeGenerator", "IODataSetter"});
}

PassList AiPassFactoryQvmAI::_get_code_gen_passes() const {
    return pass_classes({"OODEvaluation", "WeightsCWriter", "LambdaFunctionsCWriter", "WeightsBinaryWriter",
                         "HybridLiteCWriter", "IODataSetter", "LiteAppCWriter", "NetworkCWriter", "CInfoGenerator",
                         "CLibraryBuilder", "UserWorkspaceChecker", "CCodeCompiler", "ComplexityComputer",
                         "RuntimeGenerator"});
}

PassList AiPassFactoryQvmAI::get_analyze_passes(AIIntermediateRepresentation& ir) {
    const Context& context = ir.get_context();
    const bool only_onnx_export_opt = option_truthy(option(context, "optimize.only_onnx_export_opt"));
    const TargetKind kind = target_kind(ir);
    set_ozmirn_rt(ir, kind.call_kwarn);
    PassList outcome;
    if (kind.call_zaruzo) {
        _logger->info("Analyse mode is not supported yet on PELMOZAR");
        log_scheduled("analyze", outcome);
        // An empty run would end as a success that did nothing.
        throw OptionNotImplementedError("analyze for the PELMO_MPU target family");
    }
    if (!kind.call_kwarn) {
        if (option_truthy(option(context, "general.import_only"))) {
            outcome = _get_import_passes();
            log_scheduled("analyze", outcome);
            return outcome;
        }
        append(outcome, _get_analyze_passes(false, only_onnx_export_opt));
        append(outcome, _get_code_gen_passes());
        append(outcome, {"GraphDescUpdater", "ConversionReportLogger"});
    } else {
        append(outcome, _get_generate_passes(false, only_onnx_export_opt, kind.call_kwarn, kind.call_zaruzo));
    }
    append(outcome, {"RtMemorySizeComputer", "ReportsGenerator", "Analytics"});
    log_scheduled("analyze", outcome);
    return outcome;
}

PassList AiPassFactoryQvmAI::_get_generate_passes(bool export_onnx, bool only_onnx_export_opt,
                                                  bool generate_for_kwarn, bool generate_for_zaruzo) const {
    PassList list;
    if (generate_for_kwarn) {
        append(list, "KwarnOptionsParser");
        append(list, _get_common_passes(true));
        append(list, _get_export_onnx_passes());
        append(list, {"KwarnCodeCompiler", "KwarnHeaderCreationPostProcess", "KwarnEpochControllerPostProcess",
                      "GraphDescUpdater", "KwarnRelocGenerationPostProcess"});
    } else if (generate_for_zaruzo) {
        append(list, "ZaruzoCodeCompiler");
    } else {
        append(list, _get_analyze_passes(export_onnx, only_onnx_export_opt));
        append(list, _get_code_gen_passes());
        append(list, {"GraphDescUpdater", "RelocatableObjectBuilder"});
    }
    return list;
}

PassList AiPassFactoryQvmAI::get_generate_passes(AIIntermediateRepresentation& ir) {
    const bool only_onnx_export_opt = option_truthy(option(ir.get_context(), "optimize.only_onnx_export_opt"));
    const TargetKind kind = target_kind(ir);
    PassList outcome;
    if (kind.call_zaruzo) {
        outcome = _get_generate_passes(false, only_onnx_export_opt, kind.call_kwarn, kind.call_zaruzo);
        append(outcome, "ZaruzoReport");
    } else {
        set_ozmirn_rt(ir, kind.call_kwarn);
        outcome = _get_generate_passes(false, only_onnx_export_opt, kind.call_kwarn, kind.call_zaruzo);
        append(outcome, {"RtMemorySizeComputer", "LicenseGenerator", "ReportsGenerator", "Analytics"});
    }
    log_scheduled("generate", outcome);
    return outcome;
}

PassList AiPassFactoryQvmAI::get_validate_passes(AIIntermediateRepresentation& ir) {
    const Context& context = ir.get_context();
    const bool only_onnx_export_opt = option_truthy(option(context, "optimize.only_onnx_export_opt"));
    const bool val_json = option_truthy(option(context, "validate.val_from_json"));
    const OptionValue mode = option(context, "validate.mode");
    const bool ood = option_truthy(option(context, "generate.ood"));
    const bool merge = option_truthy(option(context, "generate.merge"));

    PassList outcome = pass_classes({"YorthValidationTemplate"});
    // A model validated on the board is held to the device as generate holds it: the sizing link
    // runs before the board's build, so that a program that overflows the device stops there.
    const bool sized_first = !val_json && is_mode(mode, ValidationTargetType::TARGET);
    if (!val_json) {
        append(outcome, _get_generate_passes(false, only_onnx_export_opt));
        if (sized_first) append(outcome, "RtMemorySizeComputer");
    } else if (is_mode(mode, ValidationTargetType::TARGET)) {
        if (ood) {
            namespace fs = std::filesystem;
            const fs::path ood_dir = fs::path(text_of(option(context, "general.output_dir"))) / "ood";
            const fs::path npz_path_ood = ood_dir / (text_of(option(context, "general.name")) + "_ood_validation.npz");
            const OptionValue given = option(context, "validate.val_ood_npz");
            const bool found = (option_truthy(given) && given.is_string() && names_regular_file(given.get<std::string>())) ||
                               names_regular_file(npz_path_ood);
            // A file the user has to provide: a user error, not an internal one.
            if (!found) throw ValParamError("npz file for OOD Validation must be generated before validation.");
            append(outcome, {"ModelAndParamIdentifier", "CutModel", "CINFOImporter", "IODataSetter"});
        } else if (merge) {
            append(outcome, {"ModelAndParamIdentifier", "JsonMergeInterpreter", "CustomLayersImporter",
                             "KerasImporter", "OnnxImporter", "TFLiteImporter", "Merge", "CINFOImporter",
                             "IODataSetter", "ActivationShapesComputer", "ConstantLayersRemoval", "FormatsComputer",
                             "FormatsPropagator"});
        } else {
            append(outcome, {"ModelAndParamIdentifier", "CutModel", "CINFOImporter", "IODataSetter"});
        }
    } else if (is_mode(mode, ValidationTargetType::HOST)) {
        // The host builds the files the deployment info describes, as the board does: a model
        // generated again here would be written over the user's files when the output folders
        // agree, and would be validated in their place (made with this run's options, not theirs).
        append(outcome, {"ModelAndParamIdentifier", "CutModel", "CINFOImporter", "IODataSetter"});
    } else {
        // No model segment: the run would import and run no model at all.
        throw ValParamError(fmt::format(
            "validation from a JSON file (--val-json) needs the \"host\" or \"target\" mode, not \"{}\": "
            "in that mode no model would be run",
            text_of(mode)));
    }
    // A mode the generated model cannot run in here is refused before the first pass, not after
    // the model was generated and built into the output and workspace folders. The yorth family
    // stops at its own first pass, before anything is written; a dry run runs no model.
    if (!feature_asked(RunFeature::YORTH, ir, context) && !option_truthy(option(context, "env._DRY_RUN")))
        CAiRunner::run_place(context);

    append(outcome, {"YorthValidationBuild", "ConversionReportLogger", "MergeRunner", "KerasRunner", "OnnxRunner",
                     "TFLiteRunner", "CAiRunner", "L2RComputer", "L2RComputerMerge", "SummaryDisplayer",
                     "IODataSaver", "IOMergeDataSaver", "MetricsComputer", "MetricsComputerMerge", "ResultsPrinter",
                     "ValidationSuccessChecker"});
    if (!sized_first) append(outcome, "RtMemorySizeComputer");
    append(outcome, {"ReportsGenerator", "Analytics"});
    log_scheduled("validate", outcome);
    return outcome;
}

PassList AiPassFactoryQvmAI::_get_export_onnx_passes() const {
    return pass_classes({"AddWDimension", "OptAddTransposeBmm", "MapPlaceholderToParams", "OptTransposeGatherOE",
                         "OptTransposeScatterND_OE", "OptAddCastGatherND", "OptTransposeMatMul", "OptSplitFloorDiv",
                         "OptSplitFloorMod", "OptReshapeEltwise", "OptSplitPack", "OptRmDoubleClips", "OptRmTile",
                         "OptAddTransposeReshape", "OptAddCastArgMinMax", "OnnxShapeMapper", "OptAddTransposeLN",
                         "OnnxAndJsonExporter"});
}

PassList AiPassFactoryQvmAI::get_export_onnx_passes(AIIntermediateRepresentation&) {
    PassList outcome = _get_common_passes(true);
    append(outcome, _get_export_onnx_passes());
    log_scheduled("export-onnx", outcome);
    return outcome;
}

PassList AiPassFactoryQvmAI::get_export_qkeras_passes(AIIntermediateRepresentation&) {
    PassList outcome = _get_common_passes(true);
    append(outcome, "QKerasExporter");
    log_scheduled("export-qkeras", outcome);
    return outcome;
}

PassList AiPassFactoryQvmAI::get_nulisad_passes(AIIntermediateRepresentation&) {
    PassList outcome = pass_classes({"SupportedOps"});
    log_scheduled("nulisad", outcome);
    return outcome;
}

}  // namespace corvane
