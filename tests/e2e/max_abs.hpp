// The largest absolute difference of two arrays of one size, the tests' measure against a formula's
// outputs (a size mismatch fails the test that asks).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "utilities/nd_array.hpp"

namespace corvane::testing_support {

inline double max_abs(const NdArray& a, const NdArray& b) {
    const auto x = a.to_doubles(), y = b.to_doubles();
    EXPECT_EQ(x.size(), y.size());
    double m = 0;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) m = std::max(m, std::abs(x[i] - y[i]));
    return m;
}

}  // namespace corvane::testing_support
