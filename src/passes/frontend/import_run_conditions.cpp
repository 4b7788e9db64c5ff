/*
 * Decides whether optional import steps are wanted and stands in for passes that are not built.
 * Each gate function puts one RunFeature to feature_asked. GatedUnbuiltPass calls the gate it
 * holds to learn whether it runs, and if it does, its _exec reports the feature as not
 * implemented.
 */
#include "passes/frontend/import_run_conditions.hpp"

#include <optional>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "utilities/logging.hpp"

namespace corvane {

namespace import_gates {

// The feature table decides; these names stay for the import list's lines.
bool merge(const AIIntermediateRepresentation& ir, const Context& context) {
    return feature_asked(RunFeature::MERGE, ir, context);
}
bool ood(const AIIntermediateRepresentation& ir, const Context& context) {
    return feature_asked(RunFeature::OOD, ir, context);
}
// Asks for a feature of its own, MERGED_RUN, and does not combine the two gates above, so its
// agreement with them rests on the feature table.
bool merge_or_ood(const AIIntermediateRepresentation& ir, const Context& context) {
    return feature_asked(RunFeature::MERGED_RUN, ir, context);
}
bool cut(const AIIntermediateRepresentation& ir, const Context& context) {
    return feature_asked(RunFeature::CUT, ir, context);
}
bool custom_layers(const AIIntermediateRepresentation& ir, const Context& context) {
    return feature_asked(RunFeature::CUSTOM_LAYERS, ir, context);
}
bool keras_model(const AIIntermediateRepresentation& ir, const Context& context) {
    return feature_asked(RunFeature::KERAS_MODEL, ir, context);
}
bool onnx_model(const AIIntermediateRepresentation& ir, const Context& context) {
    return feature_asked(RunFeature::ONNX_MODEL, ir, context);
}

}  // namespace import_gates

bool GatedUnbuiltPass::_has_to_be_executed() {
    ai_assert(_ai_intermediate_representation != nullptr && _context != nullptr,
              "pass asked whether it runs before initialisation");
    const bool runs = gate_(*_ai_intermediate_representation, *_context);
    // The message is optional: without a logger or a table entry for the class, the pass is
    // skipped silently.
    if (!runs && _logger != nullptr)
        if (const std::optional<RunFeature> feature = feature_of_pass(class_name()))
            _logger->debug(fmt::format("{}: skipped, not asked for: {}", class_name(), feature_trigger(*feature).text));
    return runs;
}

// Reached only when the gate said yes. Here a class without a table entry is an assertion failure,
// unlike in the skip message above.
AIPassOutcome GatedUnbuiltPass::_exec() {
    const std::optional<RunFeature> feature = feature_of_pass(class_name());
    ai_assert(feature.has_value(), fmt::format("{} is not in the feature-pass table", class_name()));
    // No return follows, so this call must not come back: the function has no outcome to give.
    feature_not_implemented(*feature, class_name());
}

}  // namespace corvane
