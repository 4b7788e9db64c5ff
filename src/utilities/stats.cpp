/*
 * Usage records gather in one list shared by the whole process, which sending only counts for a
 * debug line and does not empty.
 */
#include "utilities/stats.hpp"

#include "irs/base/context.hpp"
#include "core/logging.hpp"

namespace corvane::stats {

namespace {
std::vector<nlohmann::ordered_json>& records() {
    static std::vector<nlohmann::ordered_json> r;
    return r;
}
}  // namespace

bool stack_stat(const Context&, const nlohmann::ordered_json& record) {
    records().push_back(record);
    return true;
}

bool send_stats(const Context& context) {
    const auto d = context.get_option("env._DEBUG", 0);
    const auto v = context.get_option("general.verbosity", 1);
    // Debug is on for a nonzero number or a true boolean and off for any other type; a verbosity
    // that is not an integer becomes 1.
    Logger& log = get_logger("Analytics", d.is_number() ? d.get<double>() != 0 : d.is_boolean() && d.get<bool>(),
                             v.is_number_integer() ? static_cast<int>(v.get<long long>()) : 1);
    log.debug(fmt::format("usage statistics not sent: this build has no statistics client ({} record(s) kept)",
                          records().size()));
    return false;
}

// This is the live list, not a copy: later stacking or clearing changes it and can invalidate
// references to its records.
const std::vector<nlohmann::ordered_json>& stacked() { return records(); }
void clear() { records().clear(); }

}  // namespace corvane::stats
