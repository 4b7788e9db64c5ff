#include "passes/backend/reports/zaruzo_report.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string option_text(const Context& c, std::string_view key) {
    const auto v = c.get_option(key, "");
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

std::string first_model(const Context& c) {
    const auto v = c.get_option("general.model", nullptr);
    if (v.is_array() && !v.empty() && v[0].is_string()) return v[0].get<std::string>();
    if (v.is_string()) return v.get<std::string>();
    return {};
}

}  // namespace

void ZaruzoReport::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    fs::path out = fs::weakly_canonical(fs::absolute(option_text(*_context, "general.output_dir")));
    if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
    output_dir_ = out.string();
    ws_dir_ = option_text(*_context, "general.workspace_dir");
    // Normalised form: repeated separators and "." components dropped, no trailing separator.
    const fs::path model = fs::path(first_model(*_context)).lexically_normal();
    const fs::path tidy = model.has_filename() || model == model.root_path() ? model : model.parent_path();
    model_ = tidy.string();
    model_name_ = tidy.filename().string();
    const std::size_t dot = model_name_.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 != model_name_.size()) model_name_.resize(dot);
}

AIPassOutcome ZaruzoReport::_exec() {
    const auto report = _context->get_option("general.report", false);
    const bool wanted = report.is_boolean() ? report.get<bool>()
                        : report.is_number() ? report.get<double>() != 0.0
                        : report.is_string() ? !report.get<std::string>().empty()
                                             : !report.is_null();
    if (!wanted) return AIPassOutcome::SUCCESS;
    // The report names the toolkit's version and reads the ".nb" graph it made: without the
    // toolkit there is nothing true to write.
    throw CliRuntimeError(
        "the report of '" + model_name_ +
        "' for a microprocessor target needs the accelerator toolkit (zaruzolib), which is not installed");
}

}  // namespace corvane
