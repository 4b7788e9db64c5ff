// int8 RELU, RELU6, RELU_N1_TO_1 whose output quantisation differs from the input's, and int8 SUM
// whose rescaling meets rounding ties or leaves the int8 range: every input code, byte for byte
// against the framework's integer kernels (int8_reference.py). RELU and RELU_N1_TO_1 requantise with
// one fixed-point multiplier, whose double rounding moves small inputs when the scales' quotient is
// below one; RELU6 clamps the input codes and writes them unchanged; SUM requantises its 32-bit sum
// with a fixed-point multiplier and saturates.
#include <gtest/gtest.h>

#include "e2e/generate/int8_models.hpp"

namespace {

using namespace int8_models;

std::string keep_dims() { return R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": true})"; }

TEST(GenerateInt8RequantisingActivations, OutputsOfAnotherQuantisationGiveTheFrameworksBytes) {
    const std::vector<int> s256 = {1, 4, 8, 8};  // input 0 holds every code once
    const std::vector<Int8Case> cases = {
        // Quotient 0.4993: one code above zero already rounds up twice (to 1 where s_in/s_out gives 0).
        {"relu_down", "RELU", {q8(s256, 0.02694, -5)}, q8(s256, 0.05396, 3)},
        {"relu_n1_to_1_down", "RELU_N1_TO_1", {q8(s256, 0.0061359, 3)}, q8(s256, 0.012289, 0)},
        // The input's codes between its 0 (code -20) and 6 (code 76), whatever the output's scale.
        {"relu6_other_output", "RELU6", {q8(s256, 0.0627, -20)}, q8(s256, 0.0302, 7)},
        {"relu6_other_zero", "RELU6", {q8(s256, 0.0235, -128)}, q8(s256, 0.0235, -100)},
        // Quotient near 1/4 over sums of 4 codes: ties and near-ties where float rounding differs.
        {"sum_ties", "SUM", {q8({1, 16, 16, 4}, 0.0471, 12), i32_constant({1}, {3})}, q8({1, 16, 16, 1}, 0.1887, 0),
         keep_dims()},
        {"sum_ties_offset", "SUM", {q8({1, 16, 16, 4}, 0.0627, -3), i32_constant({1}, {3})},
         q8({1, 16, 16, 1}, 0.251, -9), keep_dims()},
        // Sums far beyond int8 at this output scale: both ends saturate.
        {"sum_saturates", "SUM", {q8({1, 16, 16, 4}, 0.0471, 12), i32_constant({1}, {-1})},
         q8({1, 16, 16, 1}, 0.02, 5), keep_dims()},
    };
    expect_reference_bytes(cases, "int8rq");
}

}  // namespace
