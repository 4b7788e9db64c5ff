// Small helpers of the validation passes (the general-utilities group).
#pragma once

#include <string>
#include <string_view>

#include "utilities/nd_array.hpp"

namespace corvane::gu {

// The elements of `a` that are not NaN, in row-major order, as a 1-D array of its type.
NdArray remove_nans(const NdArray& a);
// Whether `v` is finite and has no fractional part.
bool is_int_value(double v);
// `name` with every character outside [A-Za-z0-9_] replaced by '_', and a leading digit (or an
// empty name) prefixed by '_': usable as a C identifier and as one file-name component.
std::string sanitize_name(std::string_view name);

}  // namespace corvane::gu
