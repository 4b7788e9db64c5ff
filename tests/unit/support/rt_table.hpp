// Helpers of the kernel tables that compare a layer's output with numpy's: the output as the text
// a script prints, and the check that a refused description left its output as it was.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ai_kernels.h"

namespace rtfix {

// The values as whole numbers between `sep`, as numpy's lists print them ("," or ", ").
template <typename T>
std::string joined(const std::vector<T>& v, const char* sep = ",") {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + std::to_string(static_cast<long long>(v[i]));
    return s;
}

// A run's status and output: refused (BAD_PARAMS), every element still `fill`.
template <typename T>
void expect_refused(const std::pair<ai_i32, std::vector<T>>& got, T fill) {
    EXPECT_EQ(got.first, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(got.second, std::vector<T>(got.second.size(), fill));
}

}  // namespace rtfix
