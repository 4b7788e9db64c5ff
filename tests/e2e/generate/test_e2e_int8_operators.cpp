// One-operator int8 TFLite models (written with flatc, quantisation parameters as a converter
// writes them), generated through both interfaces, built with the run-time library and run on
// inputs over the whole int8 code range: the output bytes must equal those of TFLite Micro's
// reference integer kernels, which int8_reference.py computes again in plain integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using namespace generate_jobs;
using namespace int8_models;

// Scales and zero points of the kind a converter writes; shapes small, whole code range covered.
std::vector<Int8Case> int8_cases() {
    const std::vector<int> s256 = {1, 4, 8, 8};
    return {
        {"add_broadcast_channels", "ADD", {q8({1, 4, 4, 16}, 0.0235, -3), q8({1, 1, 1, 16}, 0.0471, 12)},
         q8({1, 4, 4, 16}, 0.0412, -7), fused("AddOptions", "NONE")},
        {"add_broadcast_pixels_relu6", "ADD", {q8({1, 4, 4, 16}, 0.0471, 12), q8({1, 4, 4, 1}, 0.0235, -3)},
         q8({1, 4, 4, 16}, 0.0302, -128), fused("AddOptions", "RELU6")},
        {"sub_broadcast", "SUB", {q8({1, 4, 4, 16}, 0.0235, -3), q8({1, 1, 1, 16}, 0.0118, 5)},
         q8({1, 4, 4, 16}, 0.0549, 9), fused("SubOptions", "NONE")},
        {"mul_broadcast", "MUL", {q8({1, 4, 4, 16}, 0.0235, -3), q8({1, 1, 1, 16}, 0.0471, 12)},
         q8({1, 4, 4, 16}, 0.0627, -20), fused("MulOptions", "NONE")},
        {"mul_same_shape_relu", "MUL", {q8(s256, 0.0392, -128), q8(s256, 0.0235, 3)}, q8(s256, 0.0118, -128),
         fused("MulOptions", "RELU")},
        {"maximum", "MAXIMUM", {q8(s256, 0.0235, -3), q8(s256, 0.0235, -3)}, q8(s256, 0.0235, -3)},
        {"minimum", "MINIMUM", {q8(s256, 0.0235, -3), q8(s256, 0.0235, -3)}, q8(s256, 0.0235, -3)},
        {"avgpool_same_s2", "AVERAGE_POOL_2D", {q8({1, 7, 7, 6}, 0.0235, -3)}, q8({1, 4, 4, 6}, 0.0235, -3),
         pool("SAME", 2, 3)},
        {"maxpool_same_s2", "MAX_POOL_2D", {q8({1, 7, 7, 6}, 0.0235, -3)}, q8({1, 4, 4, 6}, 0.0235, -3),
         pool("SAME", 2, 3)},
        {"avgpool_valid_s2", "AVERAGE_POOL_2D", {q8({1, 8, 8, 4}, 0.0471, 12)}, q8({1, 3, 3, 4}, 0.0471, 12),
         pool("VALID", 2, 3)},
        {"logistic", "LOGISTIC", {q8(s256, 0.0627, 5)}, q8(s256, 1.0 / 256, -128)},
        {"logistic_fine", "LOGISTIC", {q8(s256, 0.0118, -128)}, q8(s256, 1.0 / 256, -128)},
        {"tanh", "TANH", {q8(s256, 0.0314, -3)}, q8(s256, 1.0 / 128, 0)},
        {"tanh_wide", "TANH", {q8(s256, 0.0941, 20)}, q8(s256, 1.0 / 128, 0)},
        {"hard_swish", "HARD_SWISH", {q8(s256, 0.0471, 12)}, q8(s256, 0.0302, -95)},
        {"hard_swish_wide", "HARD_SWISH", {q8(s256, 0.0941, 12)}, q8(s256, 0.0196, -95)},
        {"squared_difference", "SQUARED_DIFFERENCE", {q8(s256, 0.0235, -3), q8(s256, 0.0471, 12)},
         q8(s256, 0.0627, -128)},
        {"elu", "ELU", {q8(s256, 0.0235, -3)}, q8(s256, 0.0196, -30)},
        {"elu_wide", "ELU", {q8(s256, 0.0941, 60)}, q8(s256, 0.0627, -100)},
        {"abs", "ABS", {q8(s256, 0.0235, -3)}, q8(s256, 0.0196, -128)},
        {"abs_narrow", "ABS", {q8(s256, 0.0118, -3)}, q8(s256, 0.0302, -128)},
        {"squeeze", "SQUEEZE", {q8({1, 4, 1, 64}, 0.0235, -3)}, q8({1, 4, 64}, 0.0235, -3),
         R"("builtin_options_type": "SqueezeOptions", "builtin_options": {"squeeze_dims": [2]})"},
        {"leaky_relu", "LEAKY_RELU", {q8(s256, 0.0471, 12)}, q8(s256, 0.0392, -30),
         R"("builtin_options_type": "LeakyReluOptions", "builtin_options": {"alpha": 0.2})"},
        {"relu", "RELU", {q8(s256, 0.0471, 12)}, q8(s256, 0.0235, -128)},
        {"relu6", "RELU6", {q8(s256, 0.0392, -10)}, q8(s256, 0.0392, -10)},
        {"relu_n1_to_1", "RELU_N1_TO_1", {q8(s256, 0.0118, 3)}, q8(s256, 0.0078, 0)},
        {"softmax_beta", "SOFTMAX", {q8({1, 8, 32}, 0.1176, 25)}, q8({1, 8, 32}, 1.0 / 256, -128),
         R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 0.7})"},
        {"softmax_fine", "SOFTMAX", {q8({1, 2, 128}, 0.0235, -3)}, q8({1, 2, 128}, 1.0 / 256, -128),
         R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0})"},
        {"mean_hw", "MEAN", {q8({1, 6, 5, 8}, 0.0235, -3), i32_constant({2}, {1, 2})}, q8({1, 1, 1, 8}, 0.0188, 4),
         R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": true})"},
        {"pad", "PAD", {q8({1, 4, 4, 8}, 0.0235, -3), i32_constant({4, 2}, {0, 0, 1, 2, 2, 1, 0, 0})},
         q8({1, 7, 7, 8}, 0.0235, -3)},
        {"padv2", "PADV2",
         {q8({1, 4, 4, 8}, 0.0235, -3), i32_constant({4, 2}, {0, 0, 2, 0, 1, 1, 0, 0}),
          q8_constant({1}, 0.0235, -3, {17})},
         q8({1, 6, 6, 8}, 0.0235, -3)},
        {"reshape", "RESHAPE", {q8(s256, 0.0235, -3), i32_constant({3}, {1, 16, 16})}, q8({1, 16, 16}, 0.0235, -3)},
        {"transpose", "TRANSPOSE", {q8({1, 4, 8, 8}, 0.0235, -3), i32_constant({4}, {0, 2, 1, 3})},
         q8({1, 8, 4, 8}, 0.0235, -3)},
        {"concatenation", "CONCATENATION", {q8({1, 4, 4, 3}, 0.0235, -3), q8({1, 4, 4, 5}, 0.0235, -3)},
         q8({1, 4, 4, 8}, 0.0235, -3),
         R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": 3})"},
        {"quantize_requantise", "QUANTIZE", {q8(s256, 0.0235, -3)}, q8(s256, 0.0412, 10)},
        {"quantize_float", "QUANTIZE", {f32({1, 256})}, q8({1, 256}, 0.0235, -3)},
        {"dequantize", "DEQUANTIZE", {q8(s256, 0.0235, -3)}, f32(s256)},
        {"prelu", "PRELU", {q8({1, 4, 4, 16}, 0.0235, -3), q8_constant({1, 4, 4, 16}, 0.0039, -10, codes(256, 29, 3))},
         q8({1, 4, 4, 16}, 0.0196, 7)},
        // A two-axis slope of a rank-4 input lies along its width and channels (it was laid
        // along other axes and the generated network failed at its first run).
        {"prelu_width_channel", "PRELU", {q8({1, 3, 4, 5}, 0.0235, -3), q8_constant({4, 5}, 0.0039, -10, codes(20, 17, 3))},
         q8({1, 3, 4, 5}, 0.0196, 7)},
    };
}

TEST(GenerateInt8Operators, OneOperatorModelsGiveTfliteMicrosBytes) { expect_reference_bytes(int8_cases(), "int8op"); }

// The reference's lines come back from the result cache for the same script, model and input bytes
// in another folder (the other suite's process id), and from a fresh run when the input's or the
// model's bytes change. The lines are RELU's and ABS's on equal scales, worked out by hand.
TEST(GenerateInt8Operators, ReferenceLinesAreKeptForTheSameBytesOnly) {
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path cache = fresh_scratch("int8_ref_cache");
    struct CacheVariable {  // this test's cache folder, the caller's back at the end
        const char* had = std::getenv("CORVANE_TEST_CACHE");
        std::string old = had ? had : "";
        explicit CacheVariable(const fs::path& dir) { ::setenv("CORVANE_TEST_CACHE", dir.c_str(), 1); }
        ~CacheVariable() {
            if (had)
                ::setenv("CORVANE_TEST_CACHE", old.c_str(), 1);
            else
                ::unsetenv("CORVANE_TEST_CACHE");
        }
    } variable(cache);
    const auto entries = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(cache)) n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    const auto model = [](const char* code) {
        return int8_models::model_json(Int8Case{"m", code, {q8({1, 4}, 0.5, 0)}, q8({1, 4}, 0.5, 0)});
    };
    struct Step {
        const char* what;
        std::string json;
        std::vector<std::uint8_t> input;
        std::string want;
        std::size_t entries;  // after the step: a new entry when the step ran the script
    };
    const std::vector<Step> steps = {
        {"first run", model("RELU"), {0x85, 0x02, 0xff, 0x7f}, "0002007f", 1},
        {"same bytes, another folder", model("RELU"), {0x85, 0x02, 0xff, 0x7f}, "0002007f", 1},
        {"other input bytes", model("RELU"), {0x03, 0x80, 0x10, 0xfe}, "03001000", 2},
        {"other model bytes", model("ABS"), {0x85, 0x02, 0xff, 0x7f}, "7b02017f", 3},
    };
    for (std::size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(steps[k].what);
        const fs::path work = fresh_scratch("int8_ref_cache_" + std::to_string(k));
        corvane::testing_support::write_text(work / "m.json", steps[k].json);
        corvane::testing_support::write_bytes(work / "m.in0.bin", steps[k].input);
        std::vector<std::string> want;
        int8_reference_lines(work, (work / "m.json").string() + " " + (work / "m.in0.bin").string() + "\n", 1, want);
        fs::remove_all(work);
        ASSERT_EQ(want.size(), 1u);
        EXPECT_EQ(want[0], steps[k].want);
        EXPECT_EQ(entries(), steps[k].entries);
    }
    fs::remove_all(cache);
}

Operand u8(std::vector<int> shape, double scale, int zero_point) { return {std::move(shape), "UINT8", scale, zero_point}; }

// uint8 element-wise models (an older converter's quantisation) clamp to 0..255 and keep their zero
// points above zero; broadcasts and fused activations as the int8 ones. The reference computes on the
// uint8 codes as TFLite's uint8 kernels do.
TEST(GenerateInt8Operators, Uint8ElementWiseModelsGiveTflitesBytes) {
    const std::vector<int> s256 = {1, 4, 8, 8};
    expect_reference_bytes(
        {
            {"u8_add", "ADD", {u8(s256, 0.0235, 125), u8(s256, 0.0471, 140)}, u8(s256, 0.0412, 121),
             fused("AddOptions", "NONE")},
            {"u8_add_broadcast_relu6", "ADD", {u8({1, 4, 4, 16}, 0.0471, 140), u8({1, 4, 4, 1}, 0.0235, 125)},
             u8({1, 4, 4, 16}, 0.0302, 0), fused("AddOptions", "RELU6")},
            {"u8_sub_broadcast", "SUB", {u8({1, 4, 4, 16}, 0.0235, 125), u8({1, 1, 1, 16}, 0.0118, 133)},
             u8({1, 4, 4, 16}, 0.0549, 137), fused("SubOptions", "NONE")},
            {"u8_mul", "MUL", {u8(s256, 0.0392, 0), u8(s256, 0.0235, 131)}, u8(s256, 0.0627, 108),
             fused("MulOptions", "NONE")},
            {"u8_maximum", "MAXIMUM", {u8(s256, 0.0235, 125), u8(s256, 0.0235, 125)}, u8(s256, 0.0235, 125)},
            {"u8_minimum", "MINIMUM", {u8(s256, 0.0235, 125), u8(s256, 0.0235, 125)}, u8(s256, 0.0235, 125)},
        },
        "u8elt");
}

}  // namespace
