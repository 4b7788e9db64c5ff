// The single-rounding build of the run-time library (CORVANE_RT_SINGLE_ROUNDING).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "ai_math.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace {

TEST(RuntimeSingleRounding, MultiplierAndProductRoundOnce) {
    const double reals[] = {3.0, 1.5, 0.75, 0.0123, 0.00091, 1e-5, std::ldexp(0.6, -31)};
    const int32_t accs[] = {0, 1, -1, 17, -17, 1000, -1000, 65535, -65536, 333333, -987654};
    for (double real : reals) {
        int32_t m, s;
        ai_quantize_multiplier(real, &m, &s);
        const rtref::QM q = rtref::quantize(real, true);
        ASSERT_EQ(m, q.m);
        ASSERT_EQ(s, q.shift);
        for (int32_t acc : accs)
            ASSERT_EQ(ai_multiply_by_quantized_multiplier(acc, m, s), rtref::mbqm(acc, q, true)) << real << " " << acc;
    }
    // The shift is capped at 30.
    int32_t m, s;
    ai_quantize_multiplier(std::ldexp(0.75, 40), &m, &s);
    EXPECT_EQ(s, 30);
    EXPECT_EQ(m, 2147483647);
    // One rounding: 0.25 * 6 = 1.5 -> 2, 0.25 * -6 = -1.5 -> -1 (ties upwards).
    ai_quantize_multiplier(0.25, &m, &s);
    EXPECT_EQ(ai_multiply_by_quantized_multiplier(6, m, s), 2);
    EXPECT_EQ(ai_multiply_by_quantized_multiplier(-6, m, s), -1);
}

// The int8 pointwise convolution handed the generator's tables (the double-rounding pairs, a shift
// of 36 among them) requantises as this build does from the scales: shift capped at 30, one
// rounding; the same bytes as the scale entry and as the reference.
TEST(RuntimeSingleRounding, ConvolutionTablesOfDoubleRoundingPairsAreCapped) {
    const int pixels = 12, in_ch = 8, out_ch = 5;
    const float in_scale = 0.05f, out_scale = 0.11f;
    const std::vector<float> w_scales = {0.002f, 0.3f, 0.0007f, 1e11f, 0.01f};
    const std::vector<int8_t> in = rtref::random_s8(size_t(pixels * in_ch), 3), w = rtref::random_s8(size_t(out_ch * in_ch), 4);
    std::vector<int32_t> bias = {120, -3000, 77, 0, 45000};
    const int in_zp = -3, out_zp = 6;
    std::vector<int32_t> mult;
    std::vector<int8_t> shift;
    std::vector<int8_t> want(size_t(pixels * out_ch));
    for (int o = 0; o < out_ch; ++o) {
        const double real = double(in_scale) * double(w_scales[size_t(o)]) / double(out_scale);
        const rtref::QM table = rtref::quantize(real), once = rtref::quantize(real, true);
        mult.push_back(table.m);
        shift.push_back(int8_t(table.shift));
        for (int p = 0; p < pixels; ++p) {
            int64_t acc = bias[size_t(o)];
            for (int i = 0; i < in_ch; ++i) acc += int64_t(w[size_t(o * in_ch + i)]) * (in[size_t(p * in_ch + i)] - in_zp);
            want[size_t(p * out_ch + o)] = rtref::sat8(int64_t(rtref::mbqm(int32_t(acc), once, true)) + out_zp);
        }
    }
    ASSERT_EQ(shift[3], 36);
    std::vector<int8_t> from_scales(want.size()), from_tables(want.size());
    forward_lite_pw_sssa8_ch(in.data(), 4, 3, 1, 1, in_ch, w.data(), out_ch, bias.data(), in_zp, out_zp, in_scale, out_scale,
                             w_scales.data(), AI_LAYER_FORMAT_CHANNEL_LAST_VALID, from_scales.data(), 1, 0, nullptr);
    forward_lite_pw_sssa8_ch_rq(in.data(), 4, 3, 1, 1, in_ch, w.data(), out_ch, bias.data(), in_zp, out_zp, mult.data(),
                                shift.data(), AI_LAYER_FORMAT_CHANNEL_LAST_VALID, from_tables.data(), 1, 0, nullptr);
    EXPECT_EQ(from_scales, want);
    EXPECT_EQ(from_tables, want);
}

// The int16 softmax requantises each difference to the row's maximum with the build's multiply:
// rounded once here, ties upwards, as TFLite's kernel built for single rounding. A multiplier of
// 3/8 (3/4 with one right shift) makes a quarter of the differences ties, where the two modes part
// for negative values (the double rounding's shift rounds them away from zero).
TEST(RuntimeSingleRounding, Int16SoftmaxRoundsTheDifferencesOnce) {
    const int rows = 6, depth = 24;
    struct Case {
        double real;  // input scale times beta over 10 / 65535
        int amplitude;
    };
    for (const Case c : {Case{0.375, 30000}, Case{0.375, 400}, Case{0.0007 * 1.5 * 6553.5, 9000}}) {
        std::vector<ai_i16> in(std::size_t(rows) * depth), out(in.size());
        std::uint32_t seed = 99;
        for (auto& x : in) {
            seed = seed * 1664525u + 1013904223u;
            x = ai_i16(int((seed >> 8) % std::uint32_t(2 * c.amplitude + 1)) - c.amplitude);
        }
        int32_t m, s;
        ai_quantize_multiplier(c.real, &m, &s);
        const rtref::QM q = rtref::quantize(c.real, true);
        ASSERT_EQ(m, q.m);
        ASSERT_EQ(s, q.shift);
        std::vector<ai_i32> p = {m, s};
        ai_array arr{LISIDUL_FORMAT_S32, 2, p.data()};
        auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S16, 1, 1, ai_u32(rows), ai_u32(depth));
        ti.quant({float(c.real * 10.0 / 65535.0)}, 0);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S16, 1, 1, ai_u32(rows), ai_u32(depth));
        to.quant({1.0f / 32768}, 0);
        rtfix::Layer<ai_layer_sm> l;
        l.wire({&ti}, {&to});
        l.l.nl_params = &arr;
        forward_sm_s16(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        int parted = 0;
        for (int r = 0; r < rows; ++r) {
            const std::vector<ai_i16> row(in.begin() + r * depth, in.begin() + (r + 1) * depth);
            const std::vector<ai_i16> got(out.begin() + r * depth, out.begin() + (r + 1) * depth);
            const std::vector<int16_t> once = rtref::softmax_s16_row(row, q, true);
            EXPECT_EQ(got, once) << c.real << " row " << r;
            parted += once != rtref::softmax_s16_row(row, q, false);
        }
        // The ties part the modes: the comparison tells single rounding from double.
        if (c.real == 0.375) {
            EXPECT_GT(parted, 0) << c.amplitude;
        }
    }
}

// From beta x input scale 16 on, the int8 softmax's real multiplier passes 2^30 - 1, where the
// single-rounding build caps it (shift 30, diff_min -1); TFLite Micro's default build takes a
// shift of 31 there and diff_min 0. A difference of one then scales to about -16, whose
// exponential adds nothing to the sum nor to any output of 8 or 16 bits, so both kernels give the
// bytes of TFLite Micro's reference runner: the maxima share the row, the rest are the lowest code.
TEST(RuntimeSingleRounding, Int8SoftmaxAtTheMultiplierCapGivesTfliteMicrosBytes) {
    namespace fs = std::filesystem;
    using namespace corvane::testing_support;
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    TempDir dir;
    const int rows = 8, depth = 12;
    struct Case {
        double beta, scale;
    };
    int k = 0;
    for (const Case c : {Case{1.0, 16.0}, Case{2.0, 10.0}, Case{1.0, 64.0}, Case{0.5, 200.0}}) {
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(std::to_string(c.beta) + " x " + std::to_string(c.scale) + (wide ? " to int16" : " to int8"));
            ai_i32 m, s, dmin;
            ai_softmax_params(c.beta, c.scale, &m, &s, &dmin);
            EXPECT_EQ(m, 2147483646);
            EXPECT_EQ(s, 30);
            EXPECT_EQ(dmin, -1);
            // Codes in [-2, 2]: ties at the maximum and differences of one and more.
            std::vector<ai_i8> in(std::size_t(rows) * depth);
            std::uint32_t seed = 17 + std::uint32_t(k);
            for (auto& x : in) {
                seed = seed * 1664525u + 1013904223u;
                x = ai_i8(int((seed >> 8) % 5u) - 2);
            }
            char scale_text[40];
            std::snprintf(scale_text, sizeof scale_text, "%.17g", c.scale);
            const std::string shape = "[" + std::to_string(rows) + ", " + std::to_string(depth) + "]";
            const std::string y = wide ? R"("type": "INT16", "shape": )" + shape +
                                             R"(, "quantization": {"scale": [0.0000152587890625], "zero_point": [-32768]})"
                                       : R"("type": "INT8", "shape": )" + shape +
                                             R"(, "quantization": {"scale": [0.00390625], "zero_point": [-128]})";
            const std::string json =
                R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 25, "builtin_code": "SOFTMAX"}],
                "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "type": "INT8", "shape": )" +
                shape + R"(, "quantization": {"scale": [)" + scale_text + R"(], "zero_point": [0]}}, {"name": "y", )" + y +
                R"(}], "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1],
                "builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": )" +
                std::to_string(c.beta) + "}}]}]}";
            const fs::path model = dir.path() / ("m" + std::to_string(k) + ".tflite");
            const fs::path input = dir.path() / ("x" + std::to_string(k++) + ".bin");
            write_bytes(model, tflite_from_json(json));
            write_bytes(input, std::vector<std::uint8_t>(in.begin(), in.end()));
            const auto ran = corvane::run_process({runner.string(), model.string(), "--inputs", input.string()});
            ASSERT_TRUE(ran.ok()) << ran.stdout_data << ran.stderr_data;
            const std::string want = ran.stdout_lines().at(0);

            std::vector<ai_i32> table(256), p = {m, s, dmin};
            ai_array params{LISIDUL_FORMAT_S32, 3, p.data()};
            std::vector<ai_i8> out8(in.size());
            std::vector<ai_i16> out16(in.size());
            auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, 1, ai_u32(rows), ai_u32(depth));
            ti.quant({float(c.scale)}, 0);
            auto to = wide ? rtfix::Tensor::make(out16, LISIDUL_FORMAT_S16, 1, 1, ai_u32(rows), ai_u32(depth))
                           : rtfix::Tensor::make(out8, LISIDUL_FORMAT_S8, 1, 1, ai_u32(rows), ai_u32(depth));
            auto ts = rtfix::Tensor::make(table, LISIDUL_FORMAT_S32, 1, 1, 1, 256);
            rtfix::Layer<ai_layer_sm> l;
            l.wire({&ti}, {&to});
            l.scratch = {&ts.t};
            l.l.scratch = l.scratch.data();
            l.l.n_scratch = 1;
            l.l.nl_params = &params;
            if (wide) forward_sm_s8_s16(l.base());
            else forward_sm_integer(l.base());
            ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
            std::string got;
            char hex[3];
            const auto* bytes = static_cast<const std::uint8_t*>(to.t.data);
            for (ai_size i = 0; i < to.t.byte_size; ++i) {
                std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
                got += hex;
            }
            EXPECT_EQ(got, want);
        }
    }
}

}  // namespace
