// The int16 softmax kernels' parts the end-to-end table against TFLite Micro
// (tests/e2e/generate/test_e2e_softmax_beta.cpp) does not reach: every entry of the int16 kernel's
// two tables against the framework's rule for filling them, the rows off the channel axis and in
// place, and no result without the compiler's parameters; the same for the int8-in, int16-out
// kernel (not in place: its output is twice its input's size).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../../../runtime/src/ai_internal.h"
#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace unity_test_softmax_s16 {

namespace {

TEST(RuntimeSoftmaxInt16, TablesFollowTheFrameworksRule) {
    const auto exp_table = rtref::softmax_s16_table([](float x) { return std::exp(x); }, -10.0f, 0.0f);
    const auto recip_table = rtref::softmax_s16_table([](float x) { return 1.0f / (1.0f + x); }, 0.0f, 1.0f);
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
    // Each row as the framework's reference kernel computes it.
    for (int r = 0; r < h * c; ++r) {
        const std::vector<ai_i16> row(moved.begin() + r * w, moved.begin() + (r + 1) * w);
        const std::vector<ai_i16> got(by_channel.begin() + r * w, by_channel.begin() + (r + 1) * w);
        EXPECT_EQ(got, rtref::softmax_s16_row(row, {1847151283, 3}, false)) << "row " << r;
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

std::vector<ai_i8> random_s8(std::size_t n, std::uint32_t seed) {
    std::vector<ai_i8> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = ai_i8(int((seed >> 8) % 256u) - 128);
    }
    return v;
}

// The int8-in, int16-out layer over (h, w, c) along `axis`, output format `out_format`.
std::vector<ai_i16> run_s8(const std::vector<ai_i8>& in, int h, int w, int c, ai_u32 axis, ai_array* p,
                           ai_u32 out_format, ai_i32* status) {
    std::vector<ai_i8> in_copy = in;
    std::vector<ai_i16> out(in.size(), 0x5a5a);
    auto ti = rtfix::Tensor::make(in_copy, LISIDUL_FORMAT_S8, 1, ai_u32(h), ai_u32(w), ai_u32(c));
    ti.quant({0.1f}, 0);
    auto to = rtfix::Tensor::make(out, out_format, 1, ai_u32(h), ai_u32(w), ai_u32(c));
    to.quant16({1.0f / 65536}, {-32768});
    rtfix::Layer<ai_layer_sm> l;
    l.wire({&ti}, {&to});
    l.l.nl_params = p;
    l.l.axis = axis;
    forward_sm_s8_s16(l.base());
    *status = l.l.status;
    return out;
}

TEST(RuntimeSoftmaxInt8ToInt16, WidthAxisGivesTheChannelFormsCodesNearTheRealSoftmax) {
    const int h = 2, w = 19, c = 3;
    const auto in = random_s8(std::size_t(h) * w * c, 77);
    std::vector<ai_i32> p(3);
    ai_softmax_params(1.0, 0.1, &p[0], &p[1], &p[2]);
    ai_array arr{LISIDUL_FORMAT_S32, 3, p.data()};
    ai_i32 status = -1;
    const auto by_width = run_s8(in, h, w, c, AI_AXIS_WIDTH, &arr, LISIDUL_FORMAT_S16, &status);
    ASSERT_EQ(status, AI_LAYER_STATUS_OK);
    std::vector<ai_i8> moved(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) moved[std::size_t((y * c + k) * w + x)] = in[std::size_t((y * w + x) * c + k)];
    const auto by_channel = run_s8(moved, h, c, w, AI_AXIS_CHANNEL, &arr, LISIDUL_FORMAT_S16, &status);
    ASSERT_EQ(status, AI_LAYER_STATUS_OK);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) {
                const std::size_t at = std::size_t((y * w + x) * c + k);
                ASSERT_EQ(by_width[at], by_channel[std::size_t((y * c + k) * w + x)]) << y << " " << x << " " << k;
                // Output scale 1/65536 at zero point -32768: the fixed point errs by a code or two.
                double sum = 0;
                for (int j = 0; j < w; ++j) sum += std::exp(0.1 * (in[std::size_t((y * w + j) * c + k)] - in[at]));
                EXPECT_NEAR(by_width[at] + 32768.0, 65536.0 / sum, 2.0) << y << " " << x << " " << k;
            }
}

TEST(RuntimeSoftmaxInt8ToInt16, WithoutItsThreeIntegersOrAnInt16OutputTheLayerStops) {
    const auto in = random_s8(16, 5);
    std::vector<ai_i32> p(3);
    ai_softmax_params(1.0, 0.1, &p[0], &p[1], &p[2]);
    std::vector<float> as_float = {1.0f, 1.0f, 1.0f};
    ai_array good{LISIDUL_FORMAT_S32, 3, p.data()}, two{LISIDUL_FORMAT_S32, 2, p.data()},
        floats{LISIDUL_FORMAT_FLOAT, 3, as_float.data()};
    for (ai_array* given : {static_cast<ai_array*>(nullptr), &two, &floats}) {
        ai_i32 status = -1;
        const auto out = run_s8(in, 1, 1, 16, AI_AXIS_CHANNEL, given, LISIDUL_FORMAT_S16, &status);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(out, std::vector<ai_i16>(16, 0x5a5a)) << "nothing written";
    }
    ai_i32 status = -1;
    run_s8(in, 1, 1, 16, AI_AXIS_CHANNEL, &good, LISIDUL_FORMAT_S8, &status);
    EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
}

}  // namespace

}  // namespace unity_test_softmax_s16
