#include "passes/backend/reports/conversion_report_logger.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/labels.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// The debug option holds the level parse_debug_level gave; a text that is no whole number
// counts as level 0.
long long debug_level(const Context& context) {
    const auto v = context.get_option("env._DEBUG", 0);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        try {
            std::size_t used = 0;
            const long long n = std::stoll(s, &used);
            return used == s.size() ? n : 0;
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

const nlohmann::ordered_json& at(const nlohmann::ordered_json& d, std::string_view key, std::string_view where) {
    if (d.is_object()) {
        const auto it = d.find(std::string(key));
        if (it != d.end()) return *it;
    }
    throw KeyError(fmt::format("the network description has no '{}'{}", key, where));
}

}  // namespace

bool ConversionReportLogger::_has_to_be_executed() { return _context->debug() && debug_level(*_context) > 1; }

AIPassOutcome ConversionReportLogger::_exec() {
    const auto& c_conf = _solution->get_c_config();
    // Every value is read before the first line, so a missing entry prints nothing.
    const long long macc = at(c_conf, "Macc", "").get<long long>();
    const long long rom = at(at(c_conf, labels::WEIGHTS, ""), "size", " in its weights").get<long long>();
    const auto& activations = at(c_conf, labels::ACTIVATIONS, "");
    const long long ram = at(activations, "size", " in its activations").get<long long>();
    const long long ram_min = at(activations, "min_size", " in its activations").get<long long>();
    // The compression summary is written only when weights were compressed; none means factor 0.
    static const nlohmann::ordered_json no_compression = {{"factor", 0}, {"layers", nlohmann::ordered_json::object()}};
    const auto& compression = c_conf.is_object() && c_conf.contains("compression") ? c_conf.at("compression") : no_compression;

    _logger->info(fmt::format("  MACC / frame: {}", macc));
    _logger->info(fmt::format("  ROM size:     {}", gu::size_to_str(rom)));
    _logger->info(fmt::format("  RAM size:     {} (Minimum: {})", gu::size_to_str(ram), gu::size_to_str(ram_min)));
    const double factor = at(compression, "factor", " in its compression").get<double>();
    if (factor != 0.0) {
        _logger->info(fmt::format("\n  Comp. factor: {:.3f}", factor));
        const auto& layers = at(compression, "layers", " in its compression");
        if (!layers.is_object()) throw TypeError("the compression entry 'layers' of the network description is not a mapping");
        for (const auto& [name, f] : layers.items()) _logger->info(fmt::format("   {}: {:.3f}", name, f.get<double>()));
    }
    _logger->info("");
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
