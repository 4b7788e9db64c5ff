/*
 * Parses the requested type names, checks how many there are and looks them up by position.
 * Callers need that order: the lookup does not fail on an index beyond the list, so a wrong count
 * is caught only by the check. The names themselves are not validated here.
 */
#include "passes/middleend/formats/io_type_request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"

namespace corvane {

std::vector<std::string> requested_io_types(const OptionValue& value, const std::string& key) {
    std::vector<std::string> names;
    if (value.is_array()) {
        // A non-string entry is kept as its JSON text, so a JSON null becomes the name "null", the
        // same word that stands for no request.
        for (const auto& v : value) names.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // Pieces are neither trimmed nor dropped when empty, so positions hold: "int8,,uint8"
        // gives three names. The piece after the last comma is pushed before the loop ends.
        for (std::size_t start = 0;;) {
            const std::size_t comma = text.find(',', start);
            names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else {
        throw TypeError(fmt::format("{}: expected a list of data type names, got {}", key, value.dump()));
    }
    return names;
}

void check_requested_io_count(const std::vector<std::string>& names, std::size_t count, const std::string& option,
                              const std::string& what) {
    if (names.empty() || names.size() == 1 || names.size() == count) return;  // empty: nothing asked
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
    throw CliArgumentError(fmt::format("{} {}: {} data types for a model of {} {}{} (give one type for all, or one per "
                                       "{} separated by commas)",
                                       option, joined, names.size(), count, what, count == 1 ? "" : "s", what));
}

// With {"int8"}, index 2 gives "int8"; with an empty list, every index gives "null".
std::string requested_io_type(const std::vector<std::string>& names, std::size_t idx) {
    if (idx < names.size()) return names[idx];
    if (names.size() == 1) return names.front();
    return "null";
}

}  // namespace corvane
