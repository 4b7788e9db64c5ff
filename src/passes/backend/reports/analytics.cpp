#include "passes/backend/reports/analytics.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/labels.hpp"
#include "core/logging.hpp"
#include "utilities/stats.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

json env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? json(v) : json(nullptr);
}

bool truth(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::string lower_text(const json& v) {
    std::string s = v.is_null() ? "none" : v.is_string() ? v.get<std::string>() : v.dump();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

json entry(const json& d, std::string_view key) {
    const auto it = d.find(std::string(key));
    return it == d.end() ? json(nullptr) : *it;
}

const char* platform_word() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "win32";
#else
    return "unknown";
#endif
}

}  // namespace

bool Analytics::_has_to_be_executed() {
    const bool disabled = env_set("DISABLE_STATS_EV");
    const bool endpoint = truth(_context->get_option("general.stat_service_endpoint", nullptr));
    if (disabled || !endpoint) return false;
    if (!gu::is_executed_from_script()) return true;
    return env_set("ENABLE_ANALYTICS_PASS");
}

AIPassOutcome Analytics::_exec() {
    const json d = _context->get_option("env._DEBUG", 0);
    const json v = _context->get_option("general.verbosity", 1);
    Logger& log = corvane::get_logger("Analytics", truth(d), v.is_number_integer() ? static_cast<int>(v.get<long long>()) : 1);
    record_ = json::object();
    try {
        const json& c = _solution->get_c_config();
        if (!c.is_object()) throw TypeError("the network description is not a mapping");
        record_["macc"] = entry(c, "Macc");
        const json weights = entry(c, labels::WEIGHTS);
        record_["rom"] = weights.is_null() ? json(nullptr) : entry(weights, "size");
        const json activations = entry(c, labels::ACTIVATIONS);
        record_["ram"] = activations.is_null() ? json(nullptr) : entry(activations, "size");
        for (const char* k : {"zutorek_version", "memory_strategy", "allocate_inputs", "allocate_outputs"})
            record_[k] = entry(c, k);
        const auto layers = c.find("layers");
        if (layers == c.end()) {
            record_["nb_layer"] = 0;
        } else {
            if (!layers->is_array() && !layers->is_object())
                throw TypeError("the network description's 'layers' holds no list");
            record_["nb_layer"] = layers->size();
        }
        record_["reloc"] = entry(c, "reloc");
    } catch (const Exception& e) {
        log.debug(fmt::format("Error when getting some data: {}", e.what()));
        record_["error_c_config"] = "Error getting c_config data";
    } catch (const std::exception& e) {
        log.debug(fmt::format("Error when getting some data: {}", e.what()));
        record_["error_c_config"] = "Error getting c_config data";
    }
    try {
        record_["net_type"] = _context->net_type;
        record_["compression"] = _context->get_option("generate.compress");
        record_["command"] = lower_text(_context->get_option("general.command"));
        record_["mode"] = lower_text(_context->get_option("validate.mode", nullptr));
        record_["valinput"] = truth(_context->get_option("validate.valinput", nullptr));
        record_["valoutput"] = truth(_context->get_option("validate.valoutput", nullptr));
        record_["extra"] = _context->get_option("general.extra", nullptr);
    } catch (const std::exception& e) {
        log.debug(fmt::format("Error when getting some data: {}", e.what()));
        record_["error_ir"] = "Error getting intermediate representation data";
    }
    record_["generate_for_production"] = env_set("GENERATE_FOR_PRODUCTION");
    record_["marlomx_board"] = env_text("ZUK_BOARD");
    record_["marlomx_mcu"] = env_text("ZUK_MCU");
    record_["platform"] = platform_word();
    try {
        log.debug("Trying to send usage data");
        if (!stats::stack_stat(*_context, record_)) log.debug("Statistics were not stacked/sent correctly");
        if (!stats::send_stats(*_context)) log.debug("Statistics were not sent correctly");
    } catch (const std::exception& e) {
        log.debug(fmt::format("Error when executing Analytics: {}", e.what()));
        return AIPassOutcome::FAILURE;
    }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
