/*
 * Turns a version record into ordered JSON or dotted text, leaving out the extra text when there
 * is none.
 */
#include "irs/base/versions.hpp"

#include <fmt/format.h>

namespace corvane {

nlohmann::ordered_json VersionRecord::to_dict() const {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    d["major"] = major;
    d["minor"] = minor;
    d["micro"] = micro;
    if (extra) d["extra"] = *extra;
    return d;
}

std::string VersionRecord::base_str() const { return fmt::format("{}.{}.{}", major, minor, micro); }

std::string tool_version_str(const VersionRecord& r) {
    std::string s = r.base_str();
    // 3.3.1 with the extra "RC0" gives "3.3.1-RC0".
    if (r.extra && !r.extra->empty()) s += "-" + *r.extra;
    return s;
}

}  // namespace corvane
