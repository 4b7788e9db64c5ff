// How a reference element and the element compared with it stand where either is no finite
// number. NaN meets NaN and an infinity the same infinity: alike, left out of the figures and
// counted. A NaN or an infinity on one side only (the other a number, or the other infinity,
// or NaN against an infinity) differs: the comparison fails, naming the first such element.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane {

enum class NonFinitePair { Finite, Alike, Differ };

NonFinitePair non_finite_pair(double ref, double got);

struct NonFiniteTally {
    std::int64_t finite = 0, alike = 0, differ = 0;
    // The first element that differs (-1: none), with its two values.
    std::int64_t first_differ = -1;
    double first_ref = 0, first_got = 0;
};

NonFiniteTally tally_non_finite(std::span<const float> ref, std::span<const float> got);

// "nan", "inf", "-inf", or the float32 value as the reports write it.
std::string non_finite_value_text(double v);

// The report lines of a tally holding non-finite elements, one per kind found: how many were
// alike, how many the figures were computed over, and the first that differed.
std::string non_finite_alike_line(const NonFiniteTally& t);
std::string non_finite_differ_line(const NonFiniteTally& t);

}  // namespace corvane
