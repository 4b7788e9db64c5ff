// More one-operator int8 models byte for byte against the framework's integer kernels: the inverse
// square root, GELU's table, the comparisons (bool outputs), the reductions (the float reductions
// too, and TFLite's int8 and int16 product), and TANH and LOGISTIC with output quantisations only TFLite's float tables take. Each model is generated once per interface; cases whose kernel is the same
// under both interfaces run through the lite one only.
#include <gtest/gtest.h>

#include <cctype>

#include "e2e/generate/int8_models.hpp"

namespace {

using namespace int8_models;

Operand boolean(std::vector<int> shape) { return {std::move(shape), "BOOL"}; }
Operand q16(std::vector<int> shape, double scale) { return {std::move(shape), "INT16", scale, 0}; }

std::string reducer(bool keep_dims) {
    return std::string(R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": )") +
           (keep_dims ? "true" : "false") + "}";
}

std::vector<Int8Case> cases() {
    const std::vector<int> s256 = {1, 4, 8, 8};
    std::vector<Int8Case> c = {
        // Zero point -128: every code is at or above zero (TFLite Micro stops on a negative value).
        {"rsqrt", "RSQRT", {q8(s256, 0.0235, -128)}, q8(s256, 0.0502, -128)},
        {"rsqrt_wide", "RSQRT", {q8(s256, 0.1176, -128)}, q8(s256, 0.0118, -128)},
        // Scales where one code of the exact function rounds the other way than the integer kernel.
        {"rsqrt_near_tie", "RSQRT", {q8(s256, 0.1058, -128)}, q8(s256, 0.0105, -94)},
        {"rsqrt_near_tie2", "RSQRT", {q8(s256, 0.0865, -128)}, q8(s256, 0.0193, -60)},
        {"gelu", "GELU", {q8(s256, 0.0471, 12)}, q8(s256, 0.0302, -40),
         R"("builtin_options_type": "GeluOptions", "builtin_options": {"approximate": false})"},
        {"gelu_tanh", "GELU", {q8(s256, 0.0627, -20)}, q8(s256, 0.0392, -60),
         R"("builtin_options_type": "GeluOptions", "builtin_options": {"approximate": true})"},
        // Output quantisations TFLite Micro refuses and TFLite's own kernels take through a float table.
        // No AddOptions table at all (a converter may leave it out): the defaults, no fused activation.
        {"add_without_options", "ADD", {q8(s256, 0.0235, -3), q8(s256, 0.0471, 12)}, q8(s256, 0.0412, -7)},
        {"tanh_other_output", "TANH", {q8(s256, 0.0314, -3)}, q8(s256, 0.0118, 10)},
        {"logistic_other_zero", "LOGISTIC", {q8(s256, 0.0627, 5)}, q8(s256, 1.0 / 256, -100)},
        {"sum_hw", "SUM", {q8({1, 6, 5, 8}, 0.0235, -3), i32_constant({2}, {1, 2})}, q8({1, 1, 1, 8}, 0.9, 4),
         reducer(true)},
        {"reduce_max_hw", "REDUCE_MAX", {q8({1, 6, 5, 8}, 0.0235, -3), i32_constant({2}, {1, 2})},
         q8({1, 8}, 0.0235, -3), reducer(false)},
        {"reduce_min_c", "REDUCE_MIN", {q8({1, 4, 8, 8}, 0.0235, -3), i32_constant({1}, {-1})},
         q8({1, 4, 8, 1}, 0.0235, -3), reducer(true)},
        {"sum_float", "SUM", {f32({1, 2, 3, 4}), i32_constant({1}, {2})}, f32({1, 2, 1, 4}), reducer(true)},
        {"reduce_max_float", "REDUCE_MAX", {f32({1, 2, 3, 4}), i32_constant({2}, {1, 2})}, f32({1, 4}),
         reducer(false)},
        {"reduce_min_float", "REDUCE_MIN", {f32({1, 2, 3, 4}), i32_constant({1}, {3})}, f32({1, 2, 3, 1}),
         reducer(true)},
        {"reduce_prod_float", "REDUCE_PROD", {f32({1, 2, 3, 4}), i32_constant({1}, {2})}, f32({1, 2, 1, 4}),
         reducer(true)},
        // TFLite's quantised product (TFLite Micro has none; the reference replays TFLite's): each
        // step requantised, so the order and the rounding of every step show (codes a float
        // product rounded once misses). Reduced elements a row apart, so that their codes differ;
        // over two axes given negative and out of order, saturating; over an axis of one.
        {"reduce_prod_h", "REDUCE_PROD", {q8({1, 3, 8, 11}, 0.05, -3), i32_constant({1}, {1})},
         q8({1, 1, 8, 11}, 0.8, 3), reducer(true)},
        {"reduce_prod_hw", "REDUCE_PROD", {q8({1, 2, 3, 43}, 0.03, 10), i32_constant({2}, {2, -3})},
         q8({1, 43}, 0.1, -7), reducer(false)},
        {"reduce_prod_axis_of_one", "REDUCE_PROD", {q8(s256, 0.0235, -3), i32_constant({1}, {0})},
         q8(s256, 0.03, 2), reducer(true)},
        {"reduce_prod_int16_w", "REDUCE_PROD", {q16({1, 4, 3, 8}, 1.0 / 4096), i32_constant({1}, {2})},
         q16({1, 4, 1, 8}, 0.0157), reducer(true)},
        {"reduce_prod_int16_hw", "REDUCE_PROD", {q16({1, 2, 3, 16}, 2.0 / 32768), i32_constant({2}, {1, 2})},
         q16({1, 16}, 0.001), reducer(false)},
    };
    // Different scales on the two sides, and a broadcast second operand.
    for (const char* op : {"LESS", "LESS_EQUAL", "GREATER", "GREATER_EQUAL", "EQUAL", "NOT_EQUAL"}) {
        std::string name = op;
        for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        c.push_back({name, op, {q8(s256, 0.0235, -3), q8(s256, 0.0471, 12)}, boolean(s256)});
    }
    c.push_back({"greater_broadcast", "GREATER", {q8(s256, 0.0235, -3), q8({1, 1, 1, 8}, 0.0118, 40)},
                 boolean(s256)});
    c.push_back({"equal_same_scale", "EQUAL", {q8(s256, 0.0235, -3), q8(s256, 0.0235, -3)}, boolean(s256)});
    // Every pair of codes, where scaled values meet (one kernel for both interfaces).
    const std::vector<int> pairs = {1, 256, 256, 1};
    for (const char* op : {"EQUAL", "LESS_EQUAL"})
        c.push_back({std::string(op == std::string("EQUAL") ? "equal" : "less_equal") + "_all_pairs", op, {q8(pairs, 0.0235, -3), q8(pairs, 0.0471, 12)},
                     boolean(pairs), "", false});
    return c;
}

TEST(GenerateInt8Operators2, OneOperatorModelsGiveTheFrameworksBytes) { expect_reference_bytes(cases(), "int8op2"); }

// An int8 LOG_SOFTMAX is one layer on the integer kernel (split into a softmax and a log, its middle
// values were held in the input's quantisation and every output code came out at -128): each
// interface calls its own entry point (the bytes are test_e2e_int8_log_softmax.cpp's).
TEST(GenerateInt8Operators2, AnInt8LogSoftmaxCallsTheIntegerKernel) {
    const fs::path work = fs::temp_directory_path() / ("corvane_int8ls_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    const Int8Case c{"log_softmax", "LOG_SOFTMAX", {q8({1, 8, 32}, 0.1176, 25)}, q8({1, 8, 32}, 16.0 / 256, 127)};
    corvane::testing_support::write_bytes(work / "m.tflite", corvane::testing_support::tflite_from_json(model_json(c)));
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "legacy interface" : "lite interface");
        const fs::path out = work / (legacy ? "legacy" : "lite");
        std::vector<std::string> args = {"generate", "-m", (work / "m.tflite").string(), "--target", "pelmoh7",
                                         "-o", out.string()};
        if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
        const auto r = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string c_text = corvane::testing_support::slurp(out / (legacy ? "network.c" : "network_lite.c"));
        EXPECT_NE(c_text.find(legacy ? "forward_log_sm_integer" : "forward_lite_nl_log_softmax_is8os8("),
                  std::string::npos);
        EXPECT_EQ(c_text.find("forward_log("), std::string::npos);
        EXPECT_EQ(c_text.find("forward_sm_integer"), std::string::npos);
    }
    fs::remove_all(work);
}

}  // namespace
