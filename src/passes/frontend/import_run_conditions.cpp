#include "passes/frontend/import_run_conditions.hpp"

#include <string>
#include <string_view>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"

namespace corvane {

namespace {

bool set(const Context& context, std::string_view key) {
    return option_truthy(context.get_option(key, OptionValue()));
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The run's model files and the merged ones.
template <class Pred>
bool any_model(const AIIntermediateRepresentation& ir, const Context& context, Pred pred) {
    for (const auto& f : context.input_files)
        if (pred(f)) return true;
    for (const auto& m : ir.get_merge_info_instance().merge_models)
        if (m.is_string() && pred(m.get<std::string>())) return true;
    return false;
}

}  // namespace

namespace import_gates {

bool merge(const AIIntermediateRepresentation&, const Context& context) { return set(context, "generate.merge"); }
bool ood(const AIIntermediateRepresentation&, const Context& context) { return set(context, "generate.ood"); }
bool merge_or_ood(const AIIntermediateRepresentation& ir, const Context& context) {
    return merge(ir, context) || ood(ir, context);
}
bool cut(const AIIntermediateRepresentation&, const Context& context) {
    for (const char* key : {"general.cut_input_tensors", "general.cut_output_tensors", "general.cut_input_layers",
                            "general.cut_output_layers"}) {
        const OptionValue v = context.get_option(key, OptionValue());
        if (!v.is_null() && !(v.is_array() && v.empty()) && !(v.is_string() && v.get<std::string>().empty()) &&
            !(v.is_boolean() && !v.get<bool>()))
            return true;
    }
    return false;
}
bool custom_layers(const AIIntermediateRepresentation&, const Context& context) {
    const OptionValue v = context.get_option("general.custom", OptionValue());
    return !v.is_null() && !(v.is_string() && v.get<std::string>().empty()) && !(v.is_boolean() && !v.get<bool>());
}
bool keras_model(const AIIntermediateRepresentation& ir, const Context& context) {
    if (context.net_type == "keras") return true;
    return any_model(ir, context, [](const std::string& f) {
        return ends_with(f, ".h5") || ends_with(f, ".hdf5") || ends_with(f, ".keras");
    });
}
bool onnx_model(const AIIntermediateRepresentation& ir, const Context& context) {
    if (context.net_type == "onnx") return true;
    return any_model(ir, context, [](const std::string& f) { return ends_with(f, ".onnx"); });
}

}  // namespace import_gates

bool GatedUnbuiltPass::_has_to_be_executed() {
    ai_assert(_ai_intermediate_representation != nullptr && _context != nullptr,
              "pass asked whether it runs before initialisation");
    return gate_(*_ai_intermediate_representation, *_context);
}

}  // namespace corvane
