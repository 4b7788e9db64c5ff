// The feature passes: passes that serve one feature a run can ask for (a merge, an
// out-of-distribution detector, a formats file, ...). They all follow one rule: a run that does
// not ask for the feature skips the pass; a run that asks for it runs the pass, and where its
// work is not built yet it stops with "NOT IMPLEMENTED: <feature>: pass <Name>".
//
// Which option asks for which feature, and which pass serves which feature, is stated once, in
// the two tables of feature_gates.cpp; every feature pass, whoever builds it, asks
// `feature_pass_runs` (or `feature_asked`) instead of reading the options itself.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "passes/unbuilt_pass.hpp"

namespace corvane {

class AIIntermediateRepresentation;
class Context;

#define CORVANE_RUN_FEATURE_MEMBERS(X)                                                            \
    X(MERGE) X(OOD) X(MERGED_RUN) X(CUT) X(CUSTOM_LAYERS) X(COMPRESSION) X(KERAS_MODEL) X(ONNX_MODEL) \
    X(FORMATS_FILE) X(INPUTS_TYPE) X(OUTPUTS_TYPE) X(SIGNED_CONVERSION) X(YORTH) X(RELOCATABLE)       \
    X(BINARY) X(DLL) X(HOST_LIBRARY) X(VALIDATION) X(DEVELOPER) X(DEBUG) X(STATISTICS) X(OBJECTIVE)   \
    X(FLOAT_FORCING) X(TENSOR_SPLITTING) X(ZERO_CHANNEL_PRUNING)

enum class RunFeature {
#define CORVANE_RUN_FEATURE_ENUM(M) M,
    CORVANE_RUN_FEATURE_MEMBERS(CORVANE_RUN_FEATURE_ENUM)
#undef CORVANE_RUN_FEATURE_ENUM
};

// One feature: how it is named to the user (with what asks for it) and the test whether the
// run asks for it.
struct FeatureTrigger {
    RunFeature feature;
    std::string_view text;
    bool (*asked)(const AIIntermediateRepresentation& ir, const Context& context);
};

// One feature pass and the feature it serves.
struct FeaturePass {
    std::string_view pass;
    RunFeature feature;
};

// Every feature, in RunFeature order.
const std::vector<FeatureTrigger>& feature_triggers();
// Every feature pass of the pass lists, built or not, whoever builds it.
const std::vector<FeaturePass>& feature_passes();

const FeatureTrigger& feature_trigger(RunFeature feature);
bool feature_asked(RunFeature feature, const AIIntermediateRepresentation& ir, const Context& context);
// The feature `pass` serves; none for a pass that every run needs.
std::optional<RunFeature> feature_of_pass(std::string_view pass);
// Whether the run asks for the feature of `pass`; true for a pass of no feature.
bool feature_pass_runs(std::string_view pass, const AIIntermediateRepresentation& ir, const Context& context);
// NotImplementedError "<feature text>: pass <pass>".
[[noreturn]] void feature_not_implemented(RunFeature feature, std::string_view pass);

// An unbuilt feature pass: skipped unless the run asks for its feature (looked up in the table
// by class name), then "NOT IMPLEMENTED: <feature>: pass <Name>".
class FeatureGatedPass : public UnbuiltPass {
protected:
    FeatureGatedPass(AIPassType this_type, std::string_view class_name, bool singleton)
        : UnbuiltPass(this_type, class_name, singleton) {}
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// The unbuilt feature passes that no other module builds: class name, kind, singleton. Each
// also stands in the feature-pass table.
#define CORVANE_FEATURE_GATED_PASSES(X)                          \
    X(YorthValidationTemplate, YORTH_VALIDATION_TEMPLATE, true)  \
    X(YorthValidationBuild, YORTH_VALIDATION_BUILD, true)        \
    X(FormatsJsonImporter, FORMATS_JSON_IMPORTER, true)          \
    X(FormatsJsonPropagator, FORMATS_JSON_PROPAGATOR, true)

#define CORVANE_DECLARE_FEATURE_GATED_PASS(Name, Kind, Singleton)          \
    class Name final : public FeatureGatedPass {                           \
    public:                                                                \
        Name() : FeatureGatedPass(AIPassType::Kind, #Name, Singleton) {}   \
    };

CORVANE_FEATURE_GATED_PASSES(CORVANE_DECLARE_FEATURE_GATED_PASS)

}  // namespace corvane
