// Import-time checks of a window's geometry (kernel sizes, strides, dilations, pads) and of a
// permutation: a damaged model is refused here, naming the layer and the value, rather than
// failing in the shape computation or the C generation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "core/value.hpp"

namespace corvane::window_checks {

// The run-time kernels take sizes, strides and dilations as 16-bit unsigned arguments.
inline constexpr std::int64_t kMaxWindowValue = 65535;

// Each of `values` in 1..kMaxWindowValue.
inline void check_positive(const std::string& layer, const char* what, const std::vector<std::int64_t>& values) {
    for (std::int64_t v : values)
        if (v < 1 || v > kMaxWindowValue)
            throw InvalidModelError(fmt::format("Layer '{}': {} {} is out of range (1..{})", layer, what, v,
                                                kMaxWindowValue));
}

// Each of `values` in 0..kMaxWindowValue.
inline void check_pads(const std::string& layer, const std::vector<std::int64_t>& pads) {
    for (std::int64_t v : pads)
        if (v < 0 || v > kMaxWindowValue)
            throw InvalidModelError(
                fmt::format("Layer '{}': pad {} is out of range (0..{})", layer, v, kMaxWindowValue));
}

// The integer entries of a list attribute (other entries are the attribute readers' concern).
inline std::vector<std::int64_t> int_entries(const Value& v) {
    std::vector<std::int64_t> out;
    if (v.is_list())
        for (const Value& item : v.as_list())
            if (item.is_int()) out.push_back(item.as_int());
    return out;
}

// `perm` holds each of 0..size-1 once.
inline void check_permutation(const std::string& layer, const std::vector<std::int64_t>& perm) {
    std::vector<bool> seen(perm.size(), false);
    for (std::int64_t p : perm) {
        if (p < 0 || p >= static_cast<std::int64_t>(perm.size()) || seen[static_cast<std::size_t>(p)])
            throw InvalidModelError(fmt::format("Layer '{}': perm {} is not a permutation of 0..{}", layer,
                                                fmt::join(perm, ","), static_cast<std::int64_t>(perm.size()) - 1));
        seen[static_cast<std::size_t>(p)] = true;
    }
}

}  // namespace corvane::window_checks
