// Reading the convolution's attribute values: integer sequences, axis maps and their texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/value.hpp"

namespace corvane::conv_values {

// A sequence of integers (a single integer counts as one entry).
inline std::vector<std::int64_t> ints(const Value& v) {
    std::vector<std::int64_t> out;
    if (v.is_list()) {
        for (const auto& item : v.as_list()) out.push_back(item.as_int());
    } else if (v.is_int()) {
        out.push_back(v.as_int());
    } else {
        throw TypeError(fmt::format("expected a sequence of integers, not {}", v.repr()));
    }
    return out;
}

inline Value int_list(const std::vector<std::int64_t>& values) { return Value(values); }

// "(3, 3)", "(5,)": a sequence as the messages show it.
inline std::string pair_text(const std::vector<std::int64_t>& values) {
    if (values.size() == 1) return fmt::format("({},)", values[0]);
    return fmt::format("({})", fmt::join(values, ", "));
}

// The factors of a dilation map in spatial order, H before W, for the axes it holds.
inline std::vector<std::int64_t> dilation_factors(const Value& dilation) {
    std::vector<std::int64_t> out;
    if (!dilation.is_map()) throw TypeError(fmt::format("dilation must be an axis map, not {}", dilation.repr()));
    for (const char* axis : {"H", "W"})
        if (dilation.as_map().contains(axis)) out.push_back(dilation.as_map().at(axis).as_int());
    return out;
}

}  // namespace corvane::conv_values
