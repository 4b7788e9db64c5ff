// TFLite REDUCE_ANY (bool in, bool out) generated, built with the run-time library and run: the
// output equals numpy.any over the same axes, with and without the reduced axes kept.
#include <gtest/gtest.h>

#include "e2e/generate/int8_models.hpp"

namespace unity_test_e2e_reduce_any {

namespace {

using namespace int8_models;

Operand boolean(std::vector<int> shape) { return {std::move(shape), "BOOL"}; }

std::string reducer(bool keep_dims) {
    return std::string(R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": )") +
           (keep_dims ? "true" : "false") + "}";
}

}  // namespace

TEST(ReduceAnyModels, EqualNumpysAny) {
    // [1, 3, 4, 5] with true at elements 3, 20, 37 and 54: over H and W channel 1 finds none, over
    // the channels eight of the twelve positions find none.
    const std::vector<int> in = {1, 3, 4, 5};
    const std::vector<Int8Case> cases = {
        {"any_hw", "REDUCE_ANY", {boolean(in), i32_constant({2}, {1, 2})}, boolean({1, 1, 1, 5}), reducer(true)},
        {"any_ch", "REDUCE_ANY", {boolean(in), i32_constant({1}, {-1})}, boolean({1, 3, 4}), reducer(false)},
        {"any_w", "REDUCE_ANY", {boolean(in), i32_constant({1}, {2})}, boolean({1, 3, 1, 5}), reducer(true)},
    };
    expect_reference_bytes(cases, "reduce_any");
}

}  // namespace unity_test_e2e_reduce_any
