/*
 * Converts allocator settings and slots to and from their outside forms, and works out a
 * fragmentation figure from a set of sizes. Parsing a setting compares the input with what
 * to_string gives for each candidate value, so the names are spelled in one place for both
 * directions. A slot can be made from a plain interval or from a JSON list, and written back as
 * text or as a list. The list form drops the fraction of the match value, so reading it back may
 * not give an equal slot.
 */
#include "irs/allocation/slot.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>
#include <ostream>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/text.hpp"

namespace corvane {

std::string to_string(Effort e) {
    switch (e) {
        case Effort::AUTO: return "AUTO";
        case Effort::MINIMUM: return "MINIMUM";
        case Effort::LOW: return "LOW";
        case Effort::MEDIUM: return "MEDIUM";
        case Effort::HIGH: return "HIGH";
        case Effort::FULLSEARCH: return "FULLSEARCH";
    }
    // A value without a name prints as its number, which keeps it recognisable in logs.
    return std::to_string(static_cast<int>(e));
}

std::string to_string(HeapOverlayProfile p) {
    switch (p) {
        case HeapOverlayProfile::AUTO: return "AUTO";
        case HeapOverlayProfile::BALANCED: return "BALANCED";
        case HeapOverlayProfile::SIZE: return "SIZE";
        case HeapOverlayProfile::SPEED: return "SPEED";
    }
    return std::to_string(static_cast<int>(p));
}

namespace {
}  // namespace

Effort effort_from_string(const std::string& name) {
    const std::string u = ascii_upper(name);
    // Only values 1 to 6 are tried, so a level numbered outside that range would print but not
    // parse.
    for (int v = 1; v <= 6; ++v)
        if (to_string(static_cast<Effort>(v)) == u) return static_cast<Effort>(v);
    throw ValueError(fmt::format("unknown allocator effort '{}' (expected AUTO, MINIMUM, LOW, "
                                 "MEDIUM, HIGH or FULLSEARCH)",
                                 name));
}

HeapOverlayProfile profile_from_string(const std::string& name) {
    const std::string u = ascii_upper(name);
    // The profile values are not consecutive, so they are listed; a new profile must be added here
    // as well as in to_string.
    for (int v : {1, 2, 4, 8})
        if (to_string(static_cast<HeapOverlayProfile>(v)) == u)
            return static_cast<HeapOverlayProfile>(v);
    throw ValueError(fmt::format(
        "unknown allocator profile '{}' (expected AUTO, BALANCED, SIZE or SPEED)", name));
}

// The share of the total that lies outside the largest block: sizes 50, 30 and 20 give 1 - 50/100
// = 0.5, and a single block gives 0.
double _fragmentation_index(const std::vector<std::int64_t>& sizes) {
    if (sizes.empty()) return 0.0;
    const auto largest = *std::max_element(sizes.begin(), sizes.end());
    // The 64-bit start value sets the type of the sum; a plain 0 would add up in int.
    const auto total = std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0});
    // Sizes that are all zero would otherwise divide 0 by 0.
    if (total == 0) return 0.0;
    return 1.0 - static_cast<double>(largest) / static_cast<double>(total);
}

Slot Slot::as_slot(const std::string& name, const Interval& interval) {
    double match = 0.0;
    // The interval's real type decides: a MatchInterval passes on its match value, any other
    // interval gets 0.0.
    if (const auto* mi = dynamic_cast<const MatchInterval*>(&interval)) match = mi->match;
    return Slot(name, interval.bottom, interval.top, match, interval.epochs);
}

namespace {
std::string match_text(double v) {
    // The finite test must come first, since infinity equals its own truncation and has no integer
    // form.
    if (std::isfinite(v) && v == std::trunc(v)) return std::to_string(static_cast<std::int64_t>(v));
    return fmt::format("{}", v);
}
}  // namespace

std::string Slot::str() const {
    const std::string ep =
        epochs ? fmt::format("({}, {})", epochs->first, epochs->second) : std::string("None");
    return fmt::format("({}, {}, {}) size: {} match: {} epochs: {}", name, bottom, top, size(),
                       match_text(match), ep);
}

std::ostream& operator<<(std::ostream& os, const Slot& slot) { return os << slot.str(); }

nlohmann::ordered_json Slot::to_list() const {
    // The match is cut towards zero, so 1.7 is stored as 1.
    auto out = nlohmann::ordered_json::array(
        {name, bottom, top, static_cast<std::int64_t>(std::trunc(match))});
    // Both epochs are added or neither, which gives the lengths 6 and 4 that from_list accepts.
    if (epochs) {
        out.push_back(epochs->first);
        out.push_back(epochs->second);
    }
    return out;
}

Slot Slot::from_list(const nlohmann::ordered_json& inputs) {
    // A wrong item count raises AssertionError, while a wrong item type raises ValueError below;
    // callers that catch one do not thereby catch the other case.
    if (!inputs.is_array() || (inputs.size() != 4 && inputs.size() != 6))
        throw AssertionError(
            fmt::format("a slot list holds 4 or 6 items, got {}", inputs.dump()));
    // The get calls throw the JSON library's own exceptions on a type mismatch; they are turned
    // into ValueError with the whole list in the message.
    try {
        Epochs ep;
        if (inputs.size() == 6)
            ep = std::make_pair(inputs[4].get<std::int64_t>(), inputs[5].get<std::int64_t>());
        return Slot(inputs[0].get<std::string>(), inputs[1].get<std::int64_t>(),
                    inputs[2].get<std::int64_t>(), inputs[3].get<double>(), ep);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(fmt::format("invalid slot list {}: {}", inputs.dump(), e.what()));
    }
}

}  // namespace corvane
