#include "passes/backend/builds/workspace_paths.hpp"

#include <algorithm>
#include <cctype>

#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "core/logging.hpp"

namespace corvane::workspace {

namespace fs = std::filesystem;

bool pass_gate(const char* pass, const AIIntermediateRepresentation& ir, const Context& context, Logger* logger) {
    const bool runs = feature_pass_runs(pass, ir, context);
    if (!runs && logger != nullptr)
        logger->debug(std::string(pass) + ": skipped, not asked for: " +
                      std::string(feature_trigger(*feature_of_pass(pass)).text));
    return runs;
}

fs::path runtime_folder() { return fs::path(gu::look_for_path("targets/common/Vornix")); }

fs::path inspector_folder() { return runtime_folder() / "tools" / "inspector"; }

bool validate_mode_is(const Context& context, ValidationTargetType member) {
    const OptionValue mode = context.get_option("validate.mode", OptionValue());
    if (!mode.is_string()) return false;
    std::string text = mode.get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text == to_string(member);
}

bool yorth_simulator(const Context& context) {
    // The device is asked only for a simulator run.
    return validate_mode_is(context, ValidationTargetType::SIMULATOR) && context.has_device_info() &&
           context.get_device_info().get_target_family() == TargetFamily::YORTH;
}

std::string workspace_name(const Context& context) {
    if (!yorth_simulator(context)) return "workspace";
    const OptionValue compiler = context.get_option("target.compiler", OptionValue());
    if (!compiler.is_string())
        throw CliRuntimeError("Unknown compiler: none given (target.compiler) for the yorth simulator");
    const std::string name = compiler.get<std::string>();
    if (name == "pemsa-gcc") return "pemsa_unlocked_workspace";
    if (name == "dulvo-gcc") return "dulvo_unlocked_workspace";
    throw CliRuntimeError("Unknown compiler " + name);
}

}  // namespace corvane::workspace
