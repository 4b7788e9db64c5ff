// The int8 log-softmax kernel off the channel axis: the same bytes as over the channel axis of the
// transposed tensor (the channel form is checked byte for byte against the framework's arithmetic
// in tests/e2e/generate/test_e2e_int8_log_softmax.cpp), within one code of the real log-softmax,
// the lite entry point equal to the layer; and no result without the compiler's parameters.
// The float kernel: rows spread far beyond what float's exp holds stay finite, equal to the
// log-softmax computed in double, along the width axis as along the channels, lite as layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace {

// The preparation's parameters for input scale 0.0627 (multiplier, shift, reverse multiplier,
// reverse shift, diff_min).
const float kScale = 0.0627f;
std::vector<ai_i32> params() { return {1077177856, 23, 2140633505, -22, -248}; }

std::vector<ai_i8> run(const std::vector<ai_i8>& in, int h, int w, int c, ai_u32 axis, ai_array* p, ai_i32* status) {
    std::vector<ai_i8> in_copy = in, out(in.size());
    auto ti = rtfix::Tensor::make(in_copy, LISIDUL_FORMAT_S8, 1, ai_u32(h), ai_u32(w), ai_u32(c));
    ti.quant({kScale}, 0);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, ai_u32(h), ai_u32(w), ai_u32(c));
    to.quant({1.0f / 16}, 127);
    rtfix::Layer<ai_layer_sm> l;
    l.wire({&ti}, {&to});
    l.l.nl_params = p;
    l.l.axis = axis;
    forward_log_sm_integer(l.base());
    *status = l.l.status;
    return out;
}

TEST(RuntimeLogSoftmaxInt8, WidthAxisEqualsTheChannelFormOfTheTransposedTensor) {
    const int h = 3, w = 40, c = 6;
    const auto in = rtref::random_s8(std::size_t(h) * w * c, 77);
    auto p = params();
    ai_array arr{LISIDUL_FORMAT_S32, 5, p.data()};
    ai_i32 status = -1;
    const auto by_width = run(in, h, w, c, AI_AXIS_WIDTH, &arr, &status);
    ASSERT_EQ(status, AI_LAYER_STATUS_OK);
    // (h, w, c) -> (h, c, w): the width axis becomes the channel axis.
    std::vector<ai_i8> moved(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) moved[(y * c + k) * w + x] = in[(y * w + x) * c + k];
    const auto by_channel = run(moved, h, c, w, AI_AXIS_CHANNEL, &arr, &status);
    ASSERT_EQ(status, AI_LAYER_STATUS_OK);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) {
                const int at = (y * w + x) * c + k;
                ASSERT_EQ(by_width[at], by_channel[(y * c + k) * w + x]) << y << " " << x << " " << k;
                double sum = 0;
                for (int j = 0; j < w; ++j) sum += std::exp(kScale * (in[(y * w + j) * c + k] - in[at]));
                const double code = std::max(-128.0, std::round(-std::log(sum) * 16.0) + 127.0);
                EXPECT_NEAR(by_width[at], code, 1.0) << y << " " << x << " " << k;
            }
    std::vector<ai_i8> lite(in.size());
    forward_lite_nl_log_softmax_is8os8(lite.data(), in.data(), ai_u32(in.size()), c, w, p[0], p[1], p[2], p[3], p[4]);
    EXPECT_EQ(lite, by_width);
}

TEST(RuntimeLogSoftmaxInt8, WithoutItsFiveIntegersTheLayerStops) {
    const auto in = rtref::random_s8(16, 5);
    auto p = params();
    std::vector<float> as_float(5, 1.0f);
    ai_array short_list{LISIDUL_FORMAT_S32, 3, p.data()}, floats{LISIDUL_FORMAT_FLOAT, 5, as_float.data()};
    for (ai_array* given : {static_cast<ai_array*>(nullptr), &short_list, &floats}) {
        ai_i32 status = -1;
        run(in, 1, 1, 16, AI_AXIS_CHANNEL, given, &status);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
    }
}

// Float rows spread over 600 (x - max down to about -600: exp underflows to 0 from -104 on), along
// the width axis (inner 6) and the channels. log(softmax) gave -inf for most of them.
TEST(RuntimeLogSoftmaxFloat, WideRowsStayFiniteAndEqualTheLogSoftmaxInDouble) {
    const int h = 2, w = 50, c = 6;
    std::vector<float> in(std::size_t(h) * w * c);
    const auto noise = rtref::random_s8(in.size(), 75);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(noise[i]) * 2.5f;
    for (const ai_u32 axis : {AI_AXIS_WIDTH, AI_AXIS_CHANNEL}) {
        SCOPED_TRACE(axis == AI_AXIS_WIDTH ? "width" : "channel");
        const int n = axis == AI_AXIS_WIDTH ? w : c, inner = axis == AI_AXIS_WIDTH ? c : 1;
        std::vector<float> in_copy = in, out(in.size(), 0.0f), lite(in.size(), 0.0f);
        auto ti = rtfix::Tensor::make(in_copy, LISIDUL_FORMAT_FLOAT, 1, ai_u32(h), ai_u32(w), ai_u32(c));
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, ai_u32(h), ai_u32(w), ai_u32(c));
        rtfix::Layer<ai_layer_sm> l;
        l.wire({&ti}, {&to});
        l.l.axis = axis;
        forward_log_sm(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        forward_lite_nl_log_softmax_if32of32(lite.data(), in.data(), ai_i32(in.size()), ai_size(inner), ai_size(n));
        EXPECT_EQ(lite, out);
        double lowest = 0;
        for (std::size_t at = 0; at < in.size(); ++at) {
            const std::size_t row = at / (std::size_t(n) * inner), i = at % inner;
            const float* x = in.data() + row * n * inner + i;
            double mx = x[0], sum = 0;
            for (int j = 1; j < n; ++j) mx = std::max(mx, double(x[j * inner]));
            for (int j = 0; j < n; ++j) sum += std::exp(double(x[j * inner]) - mx);
            const double want = double(in[at]) - mx - std::log(sum);
            lowest = std::min(lowest, want);
            ASSERT_TRUE(std::isfinite(out[at])) << at;
            EXPECT_NEAR(out[at], want, 1e-4 * std::max(1.0, std::fabs(want))) << at;
        }
        EXPECT_LT(lowest, -400.0);  // the rows reach far below where exp underflows
    }
}

}  // namespace
