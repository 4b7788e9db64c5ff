// ASCII case folding for names, file kinds, options and operator codes: independent of the
// locale, and light enough for any unit to include.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane {

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Whether `name` is one of `names` (operator and layer names listed in a description).
inline bool one_of(const std::string& name, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

}  // namespace corvane
