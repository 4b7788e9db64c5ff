// The int16 softmax kernel's parts the end-to-end table against TFLite Micro
// (tests/e2e/generate/test_e2e_softmax_beta.cpp) does not reach: every entry of its two tables
// against the framework's rule for filling them, the rows off the channel axis and in place, and
// no result without the compiler's parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../../../runtime/src/ai_internal.h"
#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace {

// The framework's table rule in single precision: 512 steps of f over [lo, hi] scaled to Q0.15,
// each sample less half the error of the linear midpoint against f's midpoint, then f(hi).
std::array<std::int16_t, 513> framework_table(float (*f)(float), float lo, float hi) {
    std::array<std::int16_t, 513> t{};
    const float step = (hi - lo) / 512, half_step = step / 2, scale = 32768.0f;
    auto sat = [](float v) { return std::int16_t(std::min(std::max(v, -32768.0f), 32767.0f)); };
    for (int i = 0; i < 512; ++i) {
        const float v = f(lo + float(i) * step), v_mid = f(lo + float(i) * step + half_step);
        const float v_next = f(lo + float(i + 1) * step);
        const float midpoint_interp = std::round((v_next * scale + std::round(v * scale)) / 2);
        const float midpoint_err = midpoint_interp - std::round(v_mid * scale);
        t[std::size_t(i)] = sat(std::round(v * scale) - std::round(midpoint_err / 2));
    }
    t[512] = sat(std::round(f(hi) * scale));
    return t;
}

TEST(RuntimeSoftmaxInt16, TablesFollowTheFrameworksRule) {
    const auto exp_table = framework_table([](float x) { return std::exp(x); }, -10.0f, 0.0f);
    const auto recip_table = framework_table([](float x) { return 1.0f / (1.0f + x); }, 0.0f, 1.0f);
    ASSERT_EQ(RT_SOFTMAX_S16_LUT_SIZE, 513);
    for (std::size_t i = 0; i < 513; ++i) {
        EXPECT_EQ(rt_softmax_s16_exp_lut[i], exp_table[i]) << "exp entry " << i;
        EXPECT_EQ(rt_softmax_s16_one_over_one_plus_x_lut[i], recip_table[i]) << "1/(1+x) entry " << i;
    }
}

std::vector<ai_i16> random_s16(std::size_t n, std::uint32_t seed, int amplitude) {
    std::vector<ai_i16> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = ai_i16(int((seed >> 8) % std::uint32_t(2 * amplitude + 1)) - amplitude);
    }
    return v;
}

// Runs the layer over (h, w, c) along `axis`; `in_place` gives it one buffer for both tensors.
std::vector<ai_i16> run(const std::vector<ai_i16>& in, int h, int w, int c, ai_u32 axis, ai_array* p, bool in_place,
                        ai_i32* status) {
    std::vector<ai_i16> in_copy = in, out(in.size());
    auto ti = rtfix::Tensor::make(in_copy, LISIDUL_FORMAT_S16, 1, ai_u32(h), ai_u32(w), ai_u32(c));
    ti.quant({0.0007f}, 0);
    auto to = rtfix::Tensor::make(in_place ? in_copy : out, LISIDUL_FORMAT_S16, 1, ai_u32(h), ai_u32(w), ai_u32(c));
    to.quant({1.0f / 32768}, 0);
    rtfix::Layer<ai_layer_sm> l;
    l.wire({&ti}, {&to});
    l.l.nl_params = p;
    l.l.axis = axis;
    forward_sm_s16(l.base());
    *status = l.l.status;
    return in_place ? in_copy : out;
}

TEST(RuntimeSoftmaxInt16, WidthAxisAndInPlaceGiveTheChannelFormsBytes) {
    const int h = 3, w = 23, c = 5;
    const auto in = random_s16(std::size_t(h) * w * c, 31, 12000);
    // Beta 1.5 over input scale 0.0007 (multiplier and shift as the compiler gives them).
    std::vector<ai_i32> p = {1847151283, 3};
    ai_array arr{LISIDUL_FORMAT_S32, 2, p.data()};
    ai_i32 status = -1;
    const auto by_width = run(in, h, w, c, AI_AXIS_WIDTH, &arr, false, &status);
    ASSERT_EQ(status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(run(in, h, w, c, AI_AXIS_WIDTH, &arr, true, &status), by_width);
    // (h, w, c) -> (h, c, w): the width axis becomes the channel axis.
    std::vector<ai_i16> moved(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) moved[std::size_t((y * c + k) * w + x)] = in[std::size_t((y * w + x) * c + k)];
    const auto by_channel = run(moved, h, c, w, AI_AXIS_CHANNEL, &arr, false, &status);
    ASSERT_EQ(status, AI_LAYER_STATUS_OK);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) {
                const std::size_t at = std::size_t((y * w + x) * c + k);
                ASSERT_EQ(by_width[at], by_channel[std::size_t((y * c + k) * w + x)]) << y << " " << x << " " << k;
                // Near the real softmax of beta 1.5: the tables err up to about 0.1 % of one.
                double sum = 0;
                for (int j = 0; j < w; ++j) sum += std::exp(1.5 * 0.0007 * (in[std::size_t((y * w + j) * c + k)] - in[at]));
                EXPECT_NEAR(by_width[at], 32768.0 / sum, 48.0) << y << " " << x << " " << k;
            }
}

TEST(RuntimeSoftmaxInt16, WithoutItsTwoIntegersTheLayerStops) {
    const auto in = random_s16(16, 5, 3000);
    std::vector<ai_i32> p = {1847151283, 3};
    std::vector<float> as_float = {1.0f, 1.0f};
    ai_array short_list{LISIDUL_FORMAT_S32, 1, p.data()}, floats{LISIDUL_FORMAT_FLOAT, 2, as_float.data()};
    for (ai_array* given : {static_cast<ai_array*>(nullptr), &short_list, &floats}) {
        ai_i32 status = -1;
        run(in, 1, 1, 16, AI_AXIS_CHANNEL, given, false, &status);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
    }
}

}  // namespace
