/*
 * Decides, from the run's options, command, device, model files and optimisation configuration,
 * which features a run asks for, and from that whether a pass tied to a feature executes. Small
 * predicates with one shared signature sit in a trigger table indexed by the feature's enum value,
 * and a second table maps pass names to features. A query goes from pass name to feature, then to
 * its trigger and predicate; a name found in no row counts as needed by every run. The gated pass
 * class uses this chain twice, first to decide whether to run and then, when it does run, to stop
 * with the text of its feature. Both tables are built on first use and stay constant afterwards.
 */
#include "passes/middleend/optimizations/feature_gates.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/run_stops.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

using IR = AIIntermediateRepresentation;

// An option that was not given is judged as a default-constructed OptionValue, so the predicates
// built on this need no separate check for presence.
bool set(const Context& context, std::string_view key) { return option_truthy(context.get_option(key, OptionValue())); }

// The run's model files and the merged ones.
template <class Pred>
bool any_model(const IR& ir, const Context& context, Pred pred) {
    // The run's own files are tested first and the first match ends the search, so the merge
    // information is read only when none of them fits.
    for (const auto& f : context.input_files)
        if (pred(f)) return true;
    // Entries of the merge list may be something other than strings; the type test has to come
    // before the get, and such entries are passed over.
    for (const auto& m : ir.get_merge_info_instance().merge_models)
        if (m.is_string() && pred(m.get<std::string>())) return true;
    return false;
}

// The container parameter is unused here, but the signature must stay the same as that of the
// other predicates, because the trigger table stores them all as one function pointer type.
bool merge(const IR&, const Context& c) { return set(c, "generate.merge"); }
bool ood(const IR&, const Context& c) { return set(c, "generate.ood"); }
bool merged_run(const IR& ir, const Context& c) { return merge(ir, c) || ood(ir, c); }
bool cut(const IR&, const Context& c) {
    return set(c, "general.cut_input_tensors") || set(c, "general.cut_output_tensors") ||
           set(c, "general.cut_input_layers") || set(c, "general.cut_output_layers");
}
bool custom_layers(const IR&, const Context& c) { return set(c, "general.custom"); }
// The default level, and "none", keep the weights as they are.
bool compression(const IR&, const Context& c) {
    // For example, "Lossless" is lowered to "lossless" and gives false, "high" gives true, and a
    // plain boolean true gives true because it names no level to compare.
    const OptionValue v = c.get_option("generate.compress", OptionValue());
    if (!option_truthy(v)) return false;
    if (!v.is_string()) return true;
    std::string level = v.get<std::string>();
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(level.begin(), level.end(), level.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return level != "none" && level != "lossless";
}
// The declared network type settles the question alone; file names are consulted only when it is
// not "keras". The suffix comparison is case-sensitive, and one matching file among the run's own
// or the merged ones is enough.
bool keras_model(const IR& ir, const Context& c) {
    if (c.net_type == "keras") return true;
    return any_model(ir, c, [](const std::string& f) {
        return f.ends_with(".h5") || f.ends_with(".hdf5") || f.ends_with(".keras");
    });
}
bool onnx_model(const IR& ir, const Context& c) {
    if (c.net_type == "onnx") return true;
    return any_model(ir, c, [](const std::string& f) { return f.ends_with(".onnx"); });
}
bool formats_file(const IR&, const Context& c) { return set(c, "generate.quantization_conf"); }
bool inputs_type(const IR&, const Context& c) { return set(c, "generate.inputs_type"); }
bool outputs_type(const IR&, const Context& c) { return set(c, "generate.outputs_type"); }
bool signed_conversion(const IR&, const Context& c) { return set(c, "generate.sssa"); }
// A validation on the in-sensor device itself: its configuration file given, or the yorth family
// validated in a mode other than the host's. On the host the generated code is built and run as
// for any other family.
bool yorth(const IR&, const Context& c) {
    // A given configuration file answers yes before the device is looked at, whatever the target
    // family or validation mode.
    if (set(c, "validate.yorth_conf")) return true;
    // The presence test must stay first in this condition, since the device information is read
    // only once it is known to exist.
    if (!c.has_device_info() || c.get_device_info().get_target_family() != TargetFamily::YORTH) return false;
    const OptionValue mode = c.get_option("validate.mode", OptionValue());
    // A missing or non-string mode counts as HOST. On a yorth target "host" is raised to "HOST"
    // and gives false, while "target" gives true.
    std::string text = mode.is_string() ? mode.get<std::string>() : std::string("HOST");
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::toupper(ch); });
    return text != "HOST";
}
bool relocatable(const IR&, const Context& c) { return set(c, "generate.relocatable"); }
bool feature_gates_binary(const IR&, const Context& c) { return set(c, "generate.binary"); }
bool dll(const IR&, const Context& c) { return set(c, "generate.dll"); }
bool validation(const IR&, const Context& c) { return c.get_command() == Command::VALIDATE; }
// The generated model is built as a library and run on this machine: validate anywhere but on
// the target, or generate with a shared library asked.
bool host_library(const IR& ir, const Context& c) {
    // A dry run answers no whatever the command and the other options say.
    if (set(c, "env._DRY_RUN")) return false;
    const OptionValue mode = c.get_option("validate.mode", OptionValue());
    std::string text = mode.is_string() ? mode.get<std::string>() : std::string();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::toupper(ch); });
    // Here a missing mode leaves the text empty, which differs from "TARGET" and so counts as off
    // the target. Validating with no mode gives true; generating with generate.dll set and a mode
    // of "target" gives false.
    const bool not_target = text != "TARGET";
    return not_target && (validation(ir, c) || (c.get_command() == Command::GENERATE && dll(ir, c)));
}
// The run-time library is rebuilt from its sources only on a developer's request.
bool developer(const IR&, const Context& c) {
    return c.developer_mode && set(c, "env._BUILD_C_LIBRARY") && !set(c, "env._DRY_RUN");
}
bool feature_gates_debug(const IR&, const Context& c) { return c.debug(); }
bool statistics(const IR&, const Context& c) { return set(c, "general.stat_service_endpoint"); }
// "balanced" is what a run optimises for unless told otherwise.
bool objective(const IR&, const Context& c) {
    // The type test guards the string reads after it. An absent or empty objective is treated like
    // "balanced", and the comparison is case-sensitive.
    const OptionValue v = c.get_option("optimize.objective", OptionValue());
    return v.is_string() && !v.get<std::string>().empty() && v.get<std::string>() != "balanced";
}
// Float forcing is asked layer by layer, in the run's optimisation configuration.
bool float_forcing(const IR& ir, const Context&) {
    // The container hands its configuration out for change only; this reads it.
    const auto& registered =
        const_cast<IR&>(ir).get_optimizations_configuration().get_registered_optimizations();
    // This test must precede the lookup below, which needs the key to be there; with no float
    // entry registered, nothing was asked.
    if (!registered.contains(AIPassType::OPT_FORCE_FLOAT)) return false;
    // One layer set to TRUE is enough. Entries holding another value do not count, so a
    // configuration that only lists such layers gives false.
    for (const auto& [layer, entry] : registered.at(AIPassType::OPT_FORCE_FLOAT))
        if (entry.second == EnabledOptimization::TRUE) return true;
    return false;
}

// Rewrites that change the graph's layers: only on the user's request.
bool tensor_splitting(const IR&, const Context& c) { return set(c, "optimize.split_tensors"); }
bool zero_channel_pruning(const IR&, const Context& c) { return set(c, "optimize.zero_channel_prune"); }

}  // namespace

// What asks for each feature. The text names the option, so that a NOT IMPLEMENTED stop tells the
// user what to leave out.
const std::vector<FeatureTrigger>& feature_triggers() {
    using F = RunFeature;
    // Rows must stand in the order of the RunFeature members, because feature_trigger uses the
    // enum value as index: CUT is the fourth member, value 3, and must be the fourth row. A new
    // feature needs its member and its row at the same position.
    static const std::vector<FeatureTrigger> table = {
        {F::MERGE, "a merge of models (generate.merge)", &merge},
        {F::OOD, "an out-of-distribution detector (generate.ood)", &ood},
        {F::MERGED_RUN, "a merged run (generate.merge or generate.ood)", &merged_run},
        {F::CUT, "a model cut (general.cut_*)", &cut},
        {F::CUSTOM_LAYERS, "custom layers (general.custom)", &custom_layers},
        {F::COMPRESSION, "weight compression other than lossless (generate.compress)", &compression},
        {F::KERAS_MODEL, "a Keras model", &keras_model},
        {F::ONNX_MODEL, "an ONNX model", &onnx_model},
        {F::FORMATS_FILE, "a formats file (generate.quantization_conf)", &formats_file},
        {F::INPUTS_TYPE, "forced input types (generate.inputs_type)", &inputs_type},
        {F::OUTPUTS_TYPE, "forced output types (generate.outputs_type)", &outputs_type},
        {F::SIGNED_CONVERSION, "signed conversion (generate.sssa)", &signed_conversion},
        {F::YORTH, "a validation on the yorth device, which has no emulator here (a mode other than host, or validate.yorth_conf)", &yorth},
        {F::RELOCATABLE, "a relocatable binary (generate.relocatable)", &relocatable},
        {F::BINARY, "a weights binary (generate.binary)", &feature_gates_binary},
        {F::DLL, "a shared library (generate.dll)", &dll},
        {F::HOST_LIBRARY, "a model run on this machine (validate off the target, or generate.dll)", &host_library},
        {F::VALIDATION, "a validation (the validate command)", &validation},
        {F::DEVELOPER, "a run-time library rebuild (developer mode with env._BUILD_C_LIBRARY)", &developer},
        {F::DEBUG, "debug output (env._DEBUG)", &feature_gates_debug},
        {F::STATISTICS, "usage statistics (general.stat_service_endpoint)", &statistics},
        {F::OBJECTIVE, "an optimisation objective other than balanced (optimize.objective)", &objective},
        {F::FLOAT_FORCING, "float forcing (the optimisation configuration)", &float_forcing},
        {F::TENSOR_SPLITTING, "tensor splitting (optimize.split_tensors)", &tensor_splitting},
        {F::ZERO_CHANNEL_PRUNING, "zero-channel pruning (optimize.zero_channel_prune)", &zero_channel_pruning},
    };
    return table;
}

// Every pass of the pass lists that serves one feature only. The passes built elsewhere read
// this table through `feature_pass_runs`; the passes that weigh an optimisation objective do so
// through their `suitable_objectives`.
const std::vector<FeaturePass>& feature_passes() {
    using F = RunFeature;
    // Names are matched exactly against the class name of the pass, and the first match wins, so a
    // pass can serve one feature here. Renaming a pass class without its row would make it count
    // as a pass that every run needs.
    static const std::vector<FeaturePass> table = {
        // import list
        {"ModelAndParamIdentifier", F::MERGED_RUN},
        {"JsonMergeInterpreter", F::MERGE},
        {"CutModel", F::CUT},
        {"DatasetOODImporter", F::OOD},
        {"DatasetOODPreprocessing", F::OOD},
        {"BinaryClassifierOOD", F::OOD},
        {"OODThresholding", F::OOD},
        {"CustomLayersImporter", F::CUSTOM_LAYERS},
        {"KerasImporter", F::KERAS_MODEL},
        {"OnnxImporter", F::ONNX_MODEL},
        {"MergeInfoOOD", F::OOD},
        {"Merge", F::MERGED_RUN},
        {"ConcatenateOutputs", F::MERGED_RUN},
        {"TransposeShapeMapIdentifier", F::ONNX_MODEL},
        // common and analysis lists
        {"FormatsJsonImporter", F::FORMATS_FILE},
        {"FormatsJsonPropagator", F::FORMATS_FILE},
        {"OptMergeJsonQDQQuantizations", F::FORMATS_FILE},
        {"InputForcer", F::INPUTS_TYPE},
        {"OutputForcer", F::OUTPUTS_TYPE},
        {"OptForceFloat", F::FLOAT_FORCING},
        {"NetworkCompressor", F::COMPRESSION},
        {"LayersCompressor", F::COMPRESSION},
        {"NetworkLocalCompressor", F::COMPRESSION},
        {"OptSplitTensors", F::TENSOR_SPLITTING},
        {"OptZeroChannelPrune", F::ZERO_CHANNEL_PRUNING},
        // code generation and validation lists
        {"OODEvaluation", F::OOD},
        {"CLibraryBuilder", F::DEVELOPER},
        {"InspectorWorkspaceConfigurator", F::HOST_LIBRARY},
        {"UserWorkspaceChecker", F::HOST_LIBRARY},
        {"CCodeCompiler", F::HOST_LIBRARY},
        {"IODataSetter", F::VALIDATION},
        {"RelocatableObjectBuilder", F::RELOCATABLE},
        {"YorthValidationTemplate", F::YORTH},
        {"YorthValidationBuild", F::YORTH},
        {"MergeRunner", F::MERGED_RUN},
        {"KerasRunner", F::KERAS_MODEL},
        {"OnnxRunner", F::ONNX_MODEL},
        {"L2RComputerMerge", F::MERGED_RUN},
        {"IOMergeDataSaver", F::MERGED_RUN},
        {"MetricsComputerMerge", F::MERGED_RUN},
    };
    return table;
}

const FeatureTrigger& feature_trigger(RunFeature feature) {
    const auto& table = feature_triggers();
    const auto index = static_cast<std::size_t>(feature);
    // Catches a row missing or misplaced in the table before a wrong text or predicate is handed
    // out. The bound is tested first, so the table is not read past its end.
    ai_assert(index < table.size() && table[index].feature == feature, "feature table out of order");
    return table[index];
}

bool feature_asked(RunFeature feature, const AIIntermediateRepresentation& ir, const Context& context) {
    return feature_trigger(feature).asked(ir, context);
}

// A linear search that yields the feature of the first row with this name, or an empty optional
// when there is none.
std::optional<RunFeature> feature_of_pass(std::string_view pass) {
    for (const FeaturePass& row : feature_passes())
        if (row.pass == pass) return row.feature;
    return std::nullopt;
}

bool feature_pass_runs(std::string_view pass, const AIIntermediateRepresentation& ir, const Context& context) {
    const std::optional<RunFeature> feature = feature_of_pass(pass);
    // The order matters: the optional is dereferenced only when it holds a feature. "CutModel"
    // leads to CUT and so to the four general.cut_* options, while an unlisted name gives true
    // without reading any option.
    return !feature || feature_asked(*feature, ir, context);
}

// Never returns. The pass name goes to the debug log, and the exception carries only the feature
// text from the trigger table.
void feature_not_implemented(RunFeature feature, std::string_view pass) {
    // The user asked for the feature, not for the pass: the stop names what to leave out.
    get_registered_logger("qv.ai").debug(fmt::format("pass {} is not built", pass));
    throw OptionNotImplementedError(std::string(feature_trigger(feature).text));
}

bool FeatureGatedPass::_has_to_be_executed() {
    // Both pointers are dereferenced below, so the pass must have been given its container and
    // context before it is asked.
    ai_assert(_ai_intermediate_representation != nullptr && _context != nullptr,
              "pass asked whether it runs before initialisation");
    const bool runs = feature_pass_runs(class_name(), *_ai_intermediate_representation, *_context);
    // The answer can be no only for a pass that has a feature, so the optional dereferenced in the
    // message holds a value. The logger may be absent, in which case the skip goes unreported.
    if (!runs && _logger != nullptr)
        _logger->debug(fmt::format("{}: skipped, not asked for: {}", class_name(),
                                   feature_trigger(*feature_of_pass(class_name())).text));
    return runs;
}

AIPassOutcome FeatureGatedPass::_exec() {
    const std::optional<RunFeature> feature = feature_of_pass(class_name());
    // A pass of this class without a row would be let through by the run test above, having no
    // feature to check; this stops it here with its name, before the empty optional is read.
    ai_assert(feature.has_value(), fmt::format("{} is not in the feature-pass table", class_name()));
    // No return statement follows because this call is declared noreturn and leaves by exception.
    feature_not_implemented(*feature, class_name());
}

}  // namespace corvane
