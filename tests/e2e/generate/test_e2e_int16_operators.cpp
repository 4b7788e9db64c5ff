// int16 TFLite operators (16x8 models) in TensorFlow Lite Micro's integer arithmetic, byte for byte
// against its reference runner. Its CONCATENATION copies each input's codes whatever its scale and
// its MAXIMUM / MINIMUM pick between the raw codes, where a float detour between conversions
// requantises, thousands of steps off; its MUL, SQUARED_DIFFERENCE, AVERAGE_POOL_2D and MEAN round
// in fixed point, where the float detour is a step or a few off.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "e2e/generate/int16_runs.hpp"
#include "unit/support/error_text.hpp"

namespace int16_operators_test {

using namespace int16_runs;

Operand constant16(std::vector<int> shape, double scale, std::uint64_t seed) {
    const std::size_t n = elements(shape);
    return int16_runs::constant16(std::move(shape), scale, random_codes(n, seed));
}

// Each case generated through both interfaces, built and run on full-range random codes; its output
// bytes must be tflm_ref_runner's. `kernel` is a function the generated network must call, with no
// conversion layer around it.
void expect_tflite_micro_bytes(const std::vector<std::pair<Int8Case, std::string>>& cases, const std::string& tag) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    std::vector<Model> models;
    for (const auto& [c, kernel] : cases)
        models.push_back(model_of(c, [&](std::size_t k, const Operand& o) {
            return random_codes(elements(o.shape), 41 + 7 * models.size() + k + 1);
        }));
    int16_runs::expect_tflite_micro_bytes(models, tag, [&](const Job&, std::size_t i, const Generated& text) {
        const std::string net = text.both();
        EXPECT_NE(net.find(cases[i].second), std::string::npos);
        // No conversion layer: a constant operand's codes reach the kernel as the model holds them,
        // and a fused activation clamps the codes (a requantisation is no such layer).
        EXPECT_EQ(net.find(" quantize_type"), std::string::npos);
        EXPECT_EQ(net.find("dequantize_type"), std::string::npos);
    });
}

std::string axis(int a) {
    return R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": )" + std::to_string(a) + "}";
}

TEST(Int16Operators, ConcatenationCopiesEachInputsCodes) {
    expect_tflite_micro_bytes(
        {
            // Channels of two scales, neither the output's.
            {{"concat_channels", "CONCATENATION", {in16({2, 3, 5}, 0.001), in16({2, 3, 7}, 0.0003)},
              in16({2, 3, 12}, 0.0007), axis(2)},
             "forward_concat"},
            // A middle axis, three scales, one of them the output's.
            {{"concat_rows", "CONCATENATION",
              {in16({1, 2, 4, 3}, 0.0002), in16({1, 5, 4, 3}, 0.02), in16({1, 1, 4, 3}, 0.0011)},
              in16({1, 8, 4, 3}, 0.0002), axis(1)},
             "forward_concat"},
            // A constant of its own scale joined to an activation.
            {{"concat_constant", "CONCATENATION", {in16({3, 6}, 0.0005), constant16({3, 2}, 0.004, 5)},
              in16({3, 8}, 0.001), axis(-1)},
             "forward_concat"},
        },
        "int16_concat");
}

TEST(Int16Operators, MaximumMinimumPickTheRawCodes) {
    expect_tflite_micro_bytes(
        {
            // A constant row of another scale than the activation's and the output's, broadcast.
            {{"max_constant", "MAXIMUM", {in16({3, 5, 37}, 0.0002), constant16({37}, 0.0009, 3)},
              in16({3, 5, 37}, 0.0005)},
             "ai_max_buffer_s16"},
            {{"min_constant", "MINIMUM", {constant16({5, 1}, 0.03, 9), in16({2, 5, 11}, 0.0004)},
              in16({2, 5, 11}, 0.0004)},
             "ai_min_buffer_s16"},
            // Two activations of two scales; one scale throughout was exact already.
            {{"max_two_scales", "MAXIMUM", {in16({4, 33}, 0.001), in16({4, 33}, 0.00017)}, in16({4, 33}, 0.0006)},
             "ai_max_buffer_s16"},
            {{"min_one_scale", "MINIMUM", {in16({4, 33}, 0.001), in16({4, 33}, 0.001)}, in16({4, 33}, 0.001)},
             "ai_min_buffer_s16"},
        },
        "int16_maxmin");
}

TEST(Int16Operators, MulAndSquaredDifferenceRunTheFrameworksIntegerArithmetic) {
    expect_tflite_micro_bytes(
        {
            // A constant operand of its own scale, broadcast along rows (the float detour was a step off).
            {{"mul_constant", "MUL", {in16({3, 5, 37}, 0.0002), constant16({37}, 0.00011, 7)}, in16({3, 5, 37}, 0.00003)},
             "ai_mul_buffer_INT16"},
            // Two activations, a multiplier above one, saturating at both ends.
            {{"mul_two", "MUL", {in16({4, 33}, 0.01), in16({4, 33}, 0.02)}, in16({4, 33}, 0.0007)},
             "ai_mul_buffer_INT16"},
            // A fused RELU after the product.
            {{"mul_relu", "MUL", {in16({2, 40}, 0.001), in16({2, 40}, 0.003)}, in16({2, 40}, 0.0002),
              fused("MulOptions", "RELU")},
             "ai_mul_buffer_INT16"},
            // Two scales, the larger one the first's (the float detour was up to three steps off).
            {{"sqdiff_two", "SQUARED_DIFFERENCE", {in16({3, 5, 37}, 0.0009), in16({3, 5, 37}, 0.0002)},
              in16({3, 5, 37}, 0.0004)},
             "ai_squared_diff_buffer_INT16"},
            {{"sqdiff_constant", "SQUARED_DIFFERENCE", {constant16({5, 1}, 0.00005, 11), in16({2, 5, 11}, 0.0001)},
              in16({2, 5, 11}, 0.00000002)},
             "ai_squared_diff_buffer_INT16"},
        },
        "int16_mul_sqdiff");
}

std::string keep_dims(bool keep) {
    return std::string(R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": )") +
           (keep ? "true" : "false") + "}";
}

TEST(Int16Operators, AveragePoolAndMeanRunTheFrameworksIntegerArithmetic) {
    expect_tflite_micro_bytes(
        {
            // SAME padding: the edge windows average fewer elements, ties round away from zero.
            {{"avgpool_same", "AVERAGE_POOL_2D", {in16({1, 9, 8, 5}, 0.0003)}, in16({1, 5, 4, 5}, 0.0003),
              pool("SAME", 2, 3)},
             "forward_ap_integer_INT16"},
            {{"avgpool_valid", "AVERAGE_POOL_2D", {in16({2, 6, 6, 3}, 0.001)}, in16({2, 3, 3, 3}, 0.001),
              pool("VALID", 2, 2)},
             "forward_ap_integer_INT16"},
            {{"avgpool_wide_window", "AVERAGE_POOL_2D", {in16({1, 7, 7, 4}, 0.001)}, in16({1, 2, 2, 4}, 0.001),
              pool("SAME", 4, 5)},
             "forward_ap_integer_INT16"},
            // MEAN over H and W, rescaled to another scale, keeping the axes and dropping them.
            {{"mean_keep", "MEAN", {in16({1, 6, 7, 5}, 0.0002), i32_constant({2}, {1, 2})}, in16({1, 1, 1, 5}, 0.00007),
              keep_dims(true)},
             "forward_ap_mean_integer_INT16"},
            {{"mean_drop", "MEAN", {in16({2, 5, 3, 6}, 0.0011), i32_constant({2}, {1, 2})}, in16({2, 6}, 0.0013),
              keep_dims(false)},
             "forward_ap_mean_integer_INT16"},
            // Over W alone, and over the channels (a pool over a strided view of the codes).
            {{"mean_w", "MEAN", {in16({1, 4, 9, 3}, 0.0005), i32_constant({1}, {2})}, in16({1, 4, 3}, 0.0005),
              keep_dims(false)},
             "forward_ap_mean_integer_INT16"},
            {{"mean_channels", "MEAN", {in16({1, 3, 4, 10}, 0.0005), i32_constant({1}, {3})}, in16({1, 3, 4, 1}, 0.0002),
              keep_dims(true)},
             "forward_ap_mean_integer_INT16"},
        },
        "int16_avgpool_mean");
}

std::string nearest(bool align_corners, bool half_pixel_centers) {
    return std::string(R"("builtin_options_type": "ResizeNearestNeighborOptions", "builtin_options": {"align_corners": )") +
           (align_corners ? "true" : "false") + R"(, "half_pixel_centers": )" + (half_pixel_centers ? "true" : "false") +
           "}";
}

// Both ran in TFLite Micro while generate refused them by name.
TEST(Int16Operators, SumAndResizeNearestRunOnTheCodes) {
    expect_tflite_micro_bytes(
        {
            // Sums requantised to a wider scale, saturating where the sum outgrows it.
            {{"sum_hw", "SUM", {in16({1, 4, 5, 6}, 0.0002), i32_constant({2}, {1, 2})}, in16({1, 1, 1, 6}, 0.002),
              keep_dims(true)},
             "forward_reduce_sum_integer_INT16"},
            {{"sum_channels", "SUM", {in16({2, 3, 7}, 0.001), i32_constant({1}, {2})}, in16({2, 3}, 0.0031),
              keep_dims(false)},
             "forward_reduce_sum_integer_INT16"},
            {{"nearest_up", "RESIZE_NEAREST_NEIGHBOR", {in16({1, 3, 4, 5}, 0.0004), i32_constant({2}, {7, 9})},
              in16({1, 7, 9, 5}, 0.0004), nearest(false, false)},
             "forward_resize_nearest"},
            {{"nearest_half_pixel", "RESIZE_NEAREST_NEIGHBOR", {in16({2, 5, 3, 2}, 0.001), i32_constant({2}, {2, 7})},
              in16({2, 2, 7, 2}, 0.001), nearest(false, true)},
             "forward_resize_nearest"},
            {{"nearest_corners", "RESIZE_NEAREST_NEIGHBOR", {in16({1, 4, 4, 3}, 0.001), i32_constant({2}, {6, 5})},
              in16({1, 6, 5, 3}, 0.001), nearest(true, false)},
             "forward_resize_nearest"},
        },
        "int16_sum_resize");
}

std::string with_activation(std::string options, const char* activation) {
    options.insert(options.rfind('}'), std::string(R"(, "fused_activation_function": ")") + activation + "\"");
    return options;
}

// The framework clamps an int16 operator's output codes to its fused activation's range (the codes
// of 0 and 6 on the output's scale, held to the int16 range); the activation layer split off it
// clamps the codes where it ran in float between two conversions.
TEST(Int16Operators, FusedReluOfAnOperatorClampsTheCodes) {
    expect_tflite_micro_bytes(
        {
            // A ceiling inside the code range (6 / 0.0003: 20000), products past it and below 0.
            {{"mul_relu6", "MUL", {in16({2, 40}, 0.001), in16({2, 40}, 0.003)}, in16({2, 40}, 0.0003),
              fused("MulOptions", "RELU6")},
             "forward_relu6_integer_INT16"},
            // The code of 6 past the range (60000): the clamp holds at 32767.
            {{"mul_relu6_past_range", "MUL", {in16({2, 40}, 0.001), in16({2, 40}, 0.003)}, in16({2, 40}, 0.0001),
              fused("MulOptions", "RELU6")},
             "forward_relu6_integer_INT16"},
            {{"mul_constant_relu", "MUL", {in16({3, 5, 37}, 0.0002), constant16({37}, 0.00011, 13)},
              in16({3, 5, 37}, 0.00003), fused("MulOptions", "RELU")},
             "forward_relu_integer_INT16"},
            {{"add_relu6", "ADD", {in16({4, 33}, 0.0004), in16({4, 33}, 0.0002)}, in16({4, 33}, 0.0003),
              fused("AddOptions", "RELU6")},
             "forward_relu6_integer_INT16"},
            {{"sub_relu", "SUB", {in16({4, 33}, 0.0004), constant16({33}, 0.0002, 17)}, in16({4, 33}, 0.0007),
              fused("SubOptions", "RELU")},
             "forward_relu_integer_INT16"},
            {{"avgpool_relu6", "AVERAGE_POOL_2D", {in16({1, 9, 8, 5}, 0.0003)}, in16({1, 5, 4, 5}, 0.0003),
              with_activation(pool("SAME", 2, 3), "RELU6")},
             "forward_relu6_integer_INT16"},
            {{"maxpool_relu", "MAX_POOL_2D", {in16({1, 6, 6, 3}, 0.001)}, in16({1, 3, 3, 3}, 0.001),
              with_activation(pool("VALID", 2, 2), "RELU")},
             "forward_relu_integer_INT16"},
        },
        "int16_fused_relu");
}

// The framework's fused RELU_N1_TO_1 holds the codes between those of -1 and 1 on the output's
// scale (each a float quotient rounded half away from zero), or the int16 range where they pass it.
TEST(Int16Operators, FusedReluN1To1OfAnOperatorClampsTheCodes) {
    expect_tflite_micro_bytes(
        {
            // Bounds at +-25000, products past them both ways.
            {{"mul_relu_n1", "MUL", {in16({2, 40}, 0.001), in16({2, 40}, 0.003)}, in16({2, 40}, 0.00004),
              fused("MulOptions", "RELU_N1_TO_1")},
             "forward_clip_integer_INT16"},
            // Bounds at +-100000: the clamp is the range's, and no activation layer is left.
            {{"mul_relu_n1_past_range", "MUL", {in16({2, 40}, 0.001), in16({2, 40}, 0.003)}, in16({2, 40}, 0.00001),
              fused("MulOptions", "RELU_N1_TO_1")},
             "ai_mul_buffer_INT16"},
            // 1 / 0.00007 is 14285.7: the bounds round to +-14286.
            {{"add_relu_n1", "ADD", {in16({4, 33}, 0.0004), in16({4, 33}, 0.0002)}, in16({4, 33}, 0.00007),
              fused("AddOptions", "RELU_N1_TO_1")},
             "forward_clip_integer_INT16"},
            {{"sub_relu_n1", "SUB", {in16({4, 33}, 0.0004), constant16({33}, 0.0002, 19)}, in16({4, 33}, 0.00005),
              fused("SubOptions", "RELU_N1_TO_1")},
             "forward_clip_integer_INT16"},
            {{"maxpool_relu_n1", "MAX_POOL_2D", {in16({1, 6, 6, 3}, 0.0001)}, in16({1, 3, 3, 3}, 0.0001),
              with_activation(pool("VALID", 2, 2), "RELU_N1_TO_1")},
             "forward_clip_integer_INT16"},
            {{"avgpool_relu_n1", "AVERAGE_POOL_2D", {in16({1, 9, 8, 5}, 0.00006)}, in16({1, 5, 4, 5}, 0.00006),
              with_activation(pool("SAME", 2, 3), "RELU_N1_TO_1")},
             "forward_clip_integer_INT16"},
        },
        "int16_fused_relu_n1");
}

// The framework's int16 RSQRT takes its integer inverse square root of each code (2^20 / sqrt(v),
// rescaled by the float square root and product of the scales): a float detour rounds a code off
// at about one in eight. Every non-negative code (the framework stops on a negative one; 0 gives
// 32767), on a 16x8 random graph's scales and on coarser ones.
TEST(Int16Operators, RsqrtRunsTheFrameworksIntegerInverseSquareRoot) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto every_code = [](std::size_t, const Operand&) {
        std::vector<std::uint8_t> b;
        for (unsigned v = 0; v < 32768; ++v) push_code(b, std::uint16_t(v));
        return b;
    };
    const std::vector<std::pair<Int8Case, std::string>> cases = {
        {{"rsqrt_fine", "RSQRT", {in16({8, 4096}, 5.8739413488924464e-05)}, in16({8, 4096}, 0.0006103701895199438)},
         "forward_rsqrt_integer_INT16"},
        {{"rsqrt_coarse", "RSQRT", {in16({1, 2, 16384}, 0.0031)}, in16({1, 2, 16384}, 0.00017)},
         "forward_rsqrt_integer_INT16"},
    };
    std::vector<Model> models;
    for (const auto& [c, kernel] : cases) models.push_back(model_of(c, every_code));
    int16_runs::expect_tflite_micro_bytes(models, "int16_rsqrt", [&](const Job&, std::size_t i, const Generated& text) {
        const std::string net = text.both();
        EXPECT_NE(net.find(cases[i].second), std::string::npos);
        EXPECT_EQ(net.find(" quantize_type"), std::string::npos);
        EXPECT_EQ(net.find("dequantize_type"), std::string::npos);
    });
}

// The framework's int16 ABS takes the code's magnitude (|-32768| held at 32767) and requantises it
// only where the two float scales differ; its QUANTIZE of int16 to int16 requantises every code.
// Scale quotients above and below one, saturating at both ends.
TEST(Int16Operators, AbsAndRequantiseRunTheFrameworksIntegerArithmetic) {
    expect_tflite_micro_bytes(
        {
            {{"abs_one_scale", "ABS", {in16({4, 256}, 0.001)}, in16({4, 256}, 0.001)}, "forward_abs_integer_INT16"},
            {{"abs_wider", "ABS", {in16({4, 256}, 0.001)}, in16({4, 256}, 0.0007)}, "forward_abs_integer_INT16"},
            {{"abs_narrower", "ABS", {in16({4, 256}, 0.0003)}, in16({4, 256}, 0.0011)}, "forward_abs_integer_INT16"},
            {{"abs_near", "ABS", {in16({4, 256}, 0.00031)}, in16({4, 256}, 0.00017)}, "forward_abs_integer_INT16"},
            {{"quantize_wider", "QUANTIZE", {in16({4, 256}, 0.001)}, in16({4, 256}, 0.0007)}, "forward_requantize"},
            {{"quantize_narrower", "QUANTIZE", {in16({4, 256}, 0.0003)}, in16({4, 256}, 0.0011)}, "forward_requantize"},
            {{"quantize_near", "QUANTIZE", {in16({4, 256}, 0.00031)}, in16({4, 256}, 0.00017)}, "forward_requantize"},
            {{"quantize_far", "QUANTIZE", {in16({4, 256}, 0.001)}, in16({4, 256}, 0.00002)}, "forward_requantize"},
        },
        "int16_abs_quantize");
}

// TFLite's int8 and int16 pools keep their input's quantisation (TFLite Micro refuses an output
// scale more than 1e-6 away, or another zero point). The generated C requantised such a pool while
// validate's exact reference copied the codes (max_lsb 16374 on the int16 max pool): both now refuse
// the model, naming the operator and the two quantisations.
TEST(Int16Operators, PoolsOfTwoQuantisationsAreRefusedByGenerateAndValidate) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        Int8Case c;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"maxpool_two_scales", "MAX_POOL_2D", {in16({1, 6, 6, 3}, 0.001)}, in16({1, 3, 3, 3}, 0.002), pool("VALID", 2, 2)},
         "MAX_POOL_2D out: an int16 pool from scale 0.001 zero point 0 to scale 0.002 zero point 0 (TFLite's integer "
         "pools keep the input's quantisation, and TFLite Micro refuses the operator)"},
        {{"avgpool_two_scales", "AVERAGE_POOL_2D", {in16({1, 6, 6, 3}, 0.0003)}, in16({1, 3, 3, 3}, 0.0011),
          pool("VALID", 2, 2)},
         "AVERAGE_POOL_2D out: an int16 pool from scale 0.0003 zero point 0 to scale 0.0011 zero point 0"},
        {{"maxpool_int8_two_zeros", "MAX_POOL_2D", {q8({1, 6, 6, 3}, 0.02, 0)}, q8({1, 3, 3, 3}, 0.02, 5),
          pool("VALID", 2, 2)},
         "MAX_POOL_2D out: an int8 pool from scale 0.02 zero point 0 to scale 0.02 zero point 5"},
    };
    const fs::path work = fresh_scratch("int16_pool_two_quantisations");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.c.name);
        const fs::path model = work / (k.c.name + ".tflite"), input = work / (k.c.name + ".in.bin");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(k.c)));
        corvane::testing_support::write_bytes(input, random_codes(k.c.inputs[0].type == "INT8" ? 54 : 108, 3));
        const FrameworkRun run = framework_run(kRunner, model, {input});
        EXPECT_NE(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("failed to prepare"), std::string::npos) << run.out;
        expect_generate_refuses(work, model, work / (k.c.name + "_out"), "NOT IMPLEMENTED: " + k.said);
        const fs::path v = work / (k.c.name + "_validate");
        fs::create_directories(v);
        const Shell checked = validate_on_host(model, v);
        EXPECT_NE(checked.status, 0) << checked.out;
        EXPECT_NE(checked.out.find(corvane::testing_support::with_model_file("NOT IMPLEMENTED: " + k.said, model.string())), std::string::npos)
            << checked.out;
        EXPECT_EQ(checked.out.find("max_lsb="), std::string::npos) << checked.out;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// An int8 or int16 pool of a negative scale: TFLite Micro takes the largest code, the lite int8
// kernel took the smallest (the largest value) and the legacy one the largest, and the int16 lite
// call stopped on an internal assertion. The form is refused by name.
TEST(Int16Operators, PoolsOfANegativeScaleAreRefusedByName) {
    const std::vector<std::pair<Int8Case, std::string>> cases = {
        {{"maxpool_int8_negative", "MAX_POOL_2D", {q8({1, 4, 4, 2}, -0.02, 0)}, q8({1, 2, 2, 2}, -0.02, 0),
          pool("VALID", 2, 2)},
         "MAX_POOL_2D out: an int8 pool of negative scale -0.02 (TFLite Micro takes the largest code"},
        {{"maxpool_int16_negative", "MAX_POOL_2D", {in16({1, 4, 4, 2}, -0.001)}, in16({1, 2, 2, 2}, -0.001),
          pool("VALID", 2, 2)},
         "MAX_POOL_2D out: an int16 pool of negative scale -0.001"},
    };
    const fs::path work = fresh_scratch("pool_negative_scale");
    for (const auto& [c, said] : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
        expect_generate_refuses(work, model, work / (c.name + "_out"), "NOT IMPLEMENTED: " + said);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Scales at most 1e-6 apart pass TFLite Micro's check, and its pools then copy the codes: the max
// pool's ratio of the scales (0.99910...) moved the codes near the range's ends by up to 29 steps,
// and the average ran in float between conversions. Both now write the framework's codes.
TEST(Int16Operators, PoolsOfScalesWithinAMillionthKeepTheCodes) {
    expect_tflite_micro_bytes(
        {
            {{"maxpool_near_scales", "MAX_POOL_2D", {in16({1, 6, 6, 3}, 0.001)}, in16({1, 3, 3, 3}, 0.0010009),
              pool("VALID", 2, 2)},
             // The legacy call is forward_mp_integer_codes_INT16, the lite one passes a ratio of 1.
             "pool"},
            {{"avgpool_near_scales", "AVERAGE_POOL_2D", {in16({1, 9, 8, 5}, 0.0003)}, in16({1, 5, 4, 5}, 0.0002995),
              pool("SAME", 2, 3)},
             "forward_ap_integer_INT16"},
        },
        "int16_pool_near_scales");
}

// Neither TFLite runtime takes an int16 PRELU; it runs in float between conversions. Its int16
// slope constant was kept as its codes and written as such under a float tensor (a TOOL ERROR:
// the array outside its weight pool); the float kernel now reads the slopes' real values. numpy's
// float32 prelu, rounded half away from zero, is the reference.
TEST(Int16Operators, PreluOfAnInt16SlopeRunsOnTheSlopesRealValues) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no numpy";
    const std::vector<std::int16_t> slopes = {1, -2, 30, 4, 50, -600};
    std::vector<std::uint8_t> slope_bytes;
    for (std::int16_t s : slopes) push_code(slope_bytes, std::uint16_t(s));
    const Int8Case c{"prelu", "PRELU", {in16({2, 5, 6}, 0.001), int16_runs::constant16({6}, 0.01, slope_bytes)},
                     in16({2, 5, 6}, 0.001)};
    const fs::path work = fresh_scratch("int16_prelu");
    const fs::path model = work / "prelu.tflite", input = work / "prelu.in.bin";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
    corvane::testing_support::write_bytes(input, random_codes(60, 23));
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work,
                                "import numpy as np\n"
                                "x = np.fromfile('" + input.string() + "', '<i2').astype(np.float32) * np.float32(0.001)\n"
                                "a = np.array([1, -2, 30, 4, 50, -600], np.float32) * np.float32(0.01)\n"
                                "y = np.where(x >= 0, x, x * np.tile(a, 10)).astype(np.float32) / np.float32(0.001)\n"
                                "q = np.clip(np.sign(y) * np.floor(np.abs(y) + np.float32(0.5)), -32768, 32767)\n"
                                "print(q.astype('<i2').tobytes().hex())\n",
                                want));
    ASSERT_EQ(want.size(), 1u);
    std::vector<Job> jobs;
    add_jobs(jobs, c.name, model, work);
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
        expect_generated(job);
        const std::vector<std::string> got = host_lines(job, {input});
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], want[0]);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace int16_operators_test
