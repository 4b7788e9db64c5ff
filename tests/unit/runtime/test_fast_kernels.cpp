// The shape-specialised int8 bodies against the portable ones they stand in for: the same bytes
// over a table of geometries (1x1, 3x3, strided, padded, depth multiplier 2, odd channel counts,
// channel blocks, batches, narrowed activation ranges), and the multiplier read from the double's
// bits against the frexp form.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "../../../runtime/src/ai_internal.h"
#include "utilities/fixed_point.hpp"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace {

struct Geometry {
    const char* name;
    int batches, in_h, in_w, in_ch, out_ch, fh, fw, sy, sx, py, px;
    bool depthwise;
    int n_scales;  // 1: per tensor
    bool bias;
    int act_min, act_max;
    int dy = 1, dx = 1;  // dilation
};

int out_extent(int in, int f, int s, int p, int d = 1) { return (in + 2 * p - ((f - 1) * d + 1)) / s + 1; }

struct ConvData {
    std::vector<ai_i8> in, w;
    std::vector<ai_i32> bias;
    std::vector<float> scales;
    rt_conv c{};
};

ConvData make_conv(const Geometry& g, std::mt19937& rng) {
    ConvData d;
    std::uniform_int_distribution<int> byte(-128, 127), zp(-60, 60), b(-5000, 5000);
    std::uniform_real_distribution<float> sc(0.002f, 0.05f);
    d.in.resize(size_t(g.batches) * g.in_h * g.in_w * g.in_ch);
    for (auto& v : d.in) v = ai_i8(byte(rng));
    const int w_count = g.depthwise ? g.fh * g.fw * g.out_ch : g.out_ch * g.fh * g.fw * g.in_ch;
    d.w.resize(size_t(w_count));
    for (auto& v : d.w) v = ai_i8(byte(rng));
    d.bias.resize(size_t(g.out_ch));
    for (auto& v : d.bias) v = b(rng);
    d.scales.resize(size_t(g.n_scales));
    for (auto& v : d.scales) v = sc(rng);
    rt_conv& c = d.c;
    c.in = d.in.data();
    c.w = d.w.data();
    c.bias = g.bias ? d.bias.data() : nullptr;
    c.batches = g.batches;
    c.in_w = g.in_w;
    c.in_h = g.in_h;
    c.in_ch = g.in_ch;
    c.out_ch = g.out_ch;
    c.out_w = out_extent(g.in_w, g.fw, g.sx, g.px, g.dx);
    c.out_h = out_extent(g.in_h, g.fh, g.sy, g.py, g.dy);
    c.fw = g.fw;
    c.fh = g.fh;
    c.sx = g.sx;
    c.sy = g.sy;
    c.px = g.px;
    c.py = g.py;
    c.dx = g.dx;
    c.dy = g.dy;
    c.groups = 1;
    c.depthwise = g.depthwise;
    c.in_offset = -zp(rng);
    c.out_offset = zp(rng);
    c.in_scale = sc(rng) * 4.0f;
    c.out_scale = sc(rng) * 8.0f;
    c.w_scales = d.scales.data();
    c.n_w_scales = g.n_scales;
    c.act_min = g.act_min;
    c.act_max = g.act_max;
    return d;
}

TEST(RuntimeFastKernels, ConvolutionBodiesEqualThePortableOnesOverShapes) {
    const Geometry table[] = {
        {"1x1 pointwise", 1, 5, 4, 8, 12, 1, 1, 1, 1, 0, 0, false, 12, true, -128, 127},
        {"1x1 strided, odd channels", 1, 7, 7, 5, 7, 1, 1, 2, 2, 0, 0, false, 7, true, -128, 127},
        {"3x3 valid", 1, 6, 6, 4, 8, 3, 3, 1, 1, 0, 0, false, 8, true, -128, 127},
        {"3x3 padded", 1, 6, 5, 3, 9, 3, 3, 1, 1, 1, 1, false, 9, true, -128, 127},
        {"3x3 strided padded", 1, 9, 8, 6, 5, 3, 3, 2, 2, 1, 1, false, 5, true, -128, 127},
        {"RGB 5x5 padded", 1, 12, 12, 3, 16, 5, 5, 1, 1, 2, 2, false, 16, true, -128, 127},
        {"wide filter 1x7", 1, 4, 10, 2, 6, 1, 7, 1, 1, 0, 3, false, 6, true, -128, 127},
        {"pad larger than the filter reach", 1, 3, 3, 2, 4, 3, 3, 1, 1, 3, 3, false, 4, true, -128, 127},
        {"more channels than a block (70)", 1, 3, 3, 4, 70, 3, 3, 1, 1, 1, 1, false, 70, true, -128, 127},
        {"per-tensor scale, no bias", 1, 5, 5, 4, 6, 3, 3, 1, 1, 1, 1, false, 1, false, -128, 127},
        {"two batches", 2, 5, 4, 3, 5, 3, 3, 1, 2, 1, 0, false, 5, true, -128, 127},
        {"narrowed activation range", 1, 5, 5, 4, 8, 3, 3, 1, 1, 1, 1, false, 8, true, -20, 90},
        {"depthwise 3x3 padded", 1, 7, 6, 8, 8, 3, 3, 1, 1, 1, 1, true, 8, true, -128, 127},
        {"depthwise 3x3 strided, odd channels", 1, 9, 9, 7, 7, 3, 3, 2, 2, 1, 1, true, 7, true, -128, 127},
        {"depthwise multiplier 2", 1, 6, 6, 3, 6, 3, 3, 1, 1, 1, 1, true, 6, true, -128, 127},
        {"depthwise multiplier 3, 2 channels", 1, 5, 6, 2, 6, 3, 3, 1, 1, 1, 1, true, 6, true, -128, 127},
        {"depthwise multiplier 8, one channel, 4x3", 1, 16, 3, 1, 8, 4, 3, 1, 1, 1, 1, true, 8, true, -128, 127},
        {"depthwise 8x10 stride 2", 1, 49, 40, 1, 8, 10, 8, 2, 2, 4, 3, true, 8, true, -128, 127},
        {"depthwise 70 channels, per tensor", 1, 4, 4, 70, 70, 3, 3, 1, 1, 1, 1, true, 1, true, -128, 127},
        {"depthwise two batches, no bias", 2, 5, 5, 4, 4, 3, 3, 1, 1, 0, 0, true, 4, false, -128, 127},
        // Dilated depthwise: taps clipped off every edge, a pad past the dilated reach, unequal
        // dilations and strides, multipliers, more channels than a block.
        {"depthwise dilated 2, padded", 1, 9, 9, 8, 8, 3, 3, 1, 1, 2, 2, true, 8, true, -128, 127, 2, 2},
        {"depthwise dilation (2, 3), stride 2, padded (2, 3)", 1, 9, 10, 5, 5, 3, 3, 2, 2, 2, 3, true, 5, true, -128, 127, 2, 3},
        {"depthwise dilation 4 past the input", 1, 6, 6, 4, 4, 3, 3, 1, 1, 4, 4, true, 4, true, -128, 127, 4, 4},
        {"depthwise dilated multiplier 3, 2x3 filter", 1, 8, 11, 2, 6, 2, 3, 2, 1, 0, 0, true, 6, true, -128, 127, 1, 3},
        {"depthwise dilated 70 channels, per tensor", 1, 7, 7, 70, 70, 3, 3, 1, 1, 2, 2, true, 1, true, -128, 127, 2, 2},
        {"depthwise dilated, narrowed range, no bias", 2, 8, 8, 4, 4, 3, 3, 1, 1, 3, 3, true, 4, false, -30, 72, 3, 3},
    };
    std::mt19937 rng(29);
    for (const auto& g : table) {
        SCOPED_TRACE(g.name);
        for (int trial = 0; trial < 3; ++trial) {
            ConvData d = make_conv(g, rng);
            const size_t n = size_t(g.batches) * d.c.out_h * d.c.out_w * g.out_ch;
            std::vector<ai_i8> fast(n, 0x55), portable(n, -0x55);
            ASSERT_EQ(rt_conv_s8_fast_ok(&d.c, nullptr), 1);
            d.c.out = fast.data();
            rt_conv_s8_fast(&d.c, nullptr);
            d.c.out = portable.data();
            rt_conv_s8_portable(&d.c, nullptr);
            ASSERT_EQ(fast, portable) << "trial " << trial;
            // The entry through the dispatcher is the fast body.
            std::vector<ai_i8> entry(n, 0);
            d.c.out = entry.data();
            rt_conv_s8(&d.c, nullptr);
            EXPECT_EQ(entry, portable);
        }
    }
}

// With a scratch buffer of two 16-bit windows the 1x1 body runs through input columns; the codes
// stay the portable ones, also for an odd pixel count, channel remainders and more channels than
// a block. A buffer one byte short, or a larger filter, keeps the clipped body.
TEST(RuntimeFastKernels, ColumnBodyWithScratchEqualsThePortableOne) {
    const Geometry table[] = {
        {"1x1 pointwise, 20 pixels", 1, 5, 4, 8, 12, 1, 1, 1, 1, 0, 0, false, 12, true, -128, 127},
        {"1x1 strided, odd pixels and channels", 1, 7, 7, 5, 7, 1, 1, 2, 2, 0, 0, false, 7, true, -128, 127},
        {"1x1, 70 channels, per tensor", 1, 3, 3, 16, 70, 1, 1, 1, 1, 0, 0, false, 1, true, -128, 127},
        {"1x1, two batches, no bias", 2, 3, 5, 6, 9, 1, 1, 1, 1, 0, 0, false, 9, false, -30, 100},
        {"3x3 padded", 1, 6, 5, 3, 9, 3, 3, 1, 1, 1, 1, false, 9, true, -128, 127},
    };
    std::mt19937 rng(31);
    for (const auto& g : table) {
        SCOPED_TRACE(g.name);
        for (int shortfall : {0, 1}) {
            ConvData d = make_conv(g, rng);
            const size_t n = size_t(g.batches) * d.c.out_h * d.c.out_w * g.out_ch;
            std::vector<ai_i8> with(n, 0x55), portable(n, -0x55);
            std::vector<ai_i16> scratch(size_t(2 * g.fh * g.fw * g.in_ch) + 1, 0x7777);
            d.c.scratch = scratch.data();
            d.c.scratch_size = 2 * sizeof(ai_i16) * size_t(g.fh * g.fw * g.in_ch) - size_t(shortfall);
            d.c.out = with.data();
            rt_conv_s8(&d.c, nullptr);
            d.c.out = portable.data();
            rt_conv_s8_portable(&d.c, nullptr);
            EXPECT_EQ(with, portable) << "shortfall " << shortfall;
            // The buffer is used only when it is large enough, and never past its size.
            const bool used = scratch[0] != 0x7777;
            EXPECT_EQ(used, shortfall == 0 && g.fh * g.fw == 1);
            EXPECT_EQ(scratch.back(), 0x7777);
        }
    }
}

// The layouts of a channel-first reader: a plain convolution writing its output channel first
// (clipped and column bodies), and a depthwise one of multiplier 1 reading its input channel first
// with the window inside the input (the plane body). Other channel-first geometries stay on the
// portable body.
TEST(RuntimeFastKernels, ChannelFirstLayoutsEqualThePortableBodies) {
    struct Case {
        Geometry g;
        bool in_first, out_first, scratch, fast;
    };
    const Case table[] = {
        {{"3x3 padded, channel-first output", 1, 6, 5, 3, 9, 3, 3, 1, 1, 1, 1, false, 9, true, -128, 127}, false, true, false, true},
        {{"70 channels, channel-first output", 1, 3, 3, 4, 70, 3, 3, 1, 1, 1, 1, false, 70, true, -128, 127}, false, true, false, true},
        {{"1x1 columns, odd pixels, channel-first output", 1, 7, 7, 5, 7, 1, 1, 2, 2, 0, 0, false, 7, true, -128, 127}, false, true, true, true},
        {{"1x1 columns, two batches, channel-first output", 2, 3, 5, 6, 9, 1, 1, 1, 1, 0, 0, false, 9, false, -30, 100}, false, true, true, true},
        {{"depthwise 3x3 valid, channel-first input", 1, 9, 8, 5, 5, 3, 3, 1, 1, 0, 0, true, 5, true, -128, 127}, true, false, false, true},
        {{"depthwise 3x3 stride 2, channel-first input", 1, 9, 10, 6, 6, 3, 3, 2, 2, 0, 0, true, 6, true, -128, 127}, true, false, false, true},
        {{"depthwise 3x3, 70 channels, per tensor, no bias, two batches", 2, 5, 5, 70, 70, 3, 3, 1, 1, 0, 0, true, 1, false, -20, 90}, true, false, false, true},
        {{"depthwise 2x3, channel-first input", 1, 6, 7, 3, 3, 2, 3, 1, 2, 0, 0, true, 3, true, -128, 127}, true, false, false, true},
        // Portable only: a pad, a multiplier, both sides channel first, a plain convolution's
        // channel-first input.
        {{"depthwise 3x3 padded, channel-first input", 1, 6, 6, 4, 4, 3, 3, 1, 1, 1, 1, true, 4, true, -128, 127}, true, false, false, false},
        {{"depthwise multiplier 2, channel-first input", 1, 6, 6, 3, 6, 3, 3, 1, 1, 0, 0, true, 6, true, -128, 127}, true, false, false, false},
        {{"depthwise 3x3, both channel first", 1, 6, 6, 4, 4, 3, 3, 1, 1, 0, 0, true, 4, true, -128, 127}, true, true, false, false},
        {{"3x3, channel-first input", 1, 6, 6, 4, 8, 3, 3, 1, 1, 0, 0, false, 8, true, -128, 127}, true, false, false, false},
    };
    std::mt19937 rng(37);
    for (const auto& tc : table) {
        const Geometry& g = tc.g;
        SCOPED_TRACE(g.name);
        for (int trial = 0; trial < 3; ++trial) {
            ConvData d = make_conv(g, rng);
            d.c.in_ch_first = tc.in_first;
            d.c.out_ch_first = tc.out_first;
            std::vector<ai_i16> scratch(size_t(2 * g.fh * g.fw * g.in_ch) + 1);
            if (tc.scratch) {
                d.c.scratch = scratch.data();
                d.c.scratch_size = scratch.size() * sizeof(ai_i16);
            }
            const size_t n = size_t(g.batches) * d.c.out_h * d.c.out_w * g.out_ch;
            std::vector<ai_i8> entry(n, 0x55), portable(n, -0x55);
            ASSERT_EQ(rt_conv_s8_fast_ok(&d.c, nullptr), tc.fast ? 1 : 0);
            d.c.out = entry.data();
            rt_conv_s8(&d.c, nullptr);
            d.c.out = portable.data();
            rt_conv_s8_portable(&d.c, nullptr);
            ASSERT_EQ(entry, portable) << "trial " << trial;
        }
    }
}

// What the float-requantisation tables set on a made convolution: power-of-two weight scales
// (2^-6, 2^-7, 2^-8 in turn), the in and out scales, the layouts, and scratch lent to the column
// body when asked.
struct RequantLayout {
    bool in_first, out_first, scratch;
};

void set_requantisation(ConvData& d, const Geometry& g, const RequantLayout& l, float in_s, float out_s,
                        std::vector<ai_i16>& scratch) {
    const float w_pow[] = {1.0f / 64, 1.0f / 128, 1.0f / 256};
    for (size_t i = 0; i < d.scales.size(); ++i) d.scales[i] = w_pow[i % 3];
    rt_conv& c = d.c;
    c.in_scale = in_s;
    c.out_scale = out_s;
    c.in_ch_first = l.in_first;
    c.out_ch_first = l.out_first;
    scratch.assign(size_t(2 * g.fh * g.fw * g.in_ch) + 1, 0);
    if (l.scratch) {
        c.scratch = scratch.data();
        c.scratch_size = scratch.size() * sizeof(ai_i16);
    }
}

// The codes of the convolution worked out from its exact integer sums (weights shifted by its
// w_offset, no bias): `steps` turns an output channel's sum into the output in steps of the out
// scale, which is rounded half to even, moved by the zero point and clamped to the activation
// range, in the layer's output layout.
std::vector<ai_i8> exact_codes(const ConvData& d, const Geometry& g,
                               const std::function<double(long long sum, int oc)>& steps) {
    const rt_conv& c = d.c;
    const int w_offset = c.w_offset;
    const int oh = c.out_h, ow = c.out_w, dm = g.out_ch / g.in_ch;
    const auto in_at = [&](int b, int y, int x, int ch) {
        return c.in_ch_first ? ((size_t(b) * g.in_ch + ch) * g.in_h + y) * g.in_w + x
                             : ((size_t(b) * g.in_h + y) * g.in_w + x) * g.in_ch + ch;
    };
    std::vector<ai_i8> expected(size_t(g.batches) * oh * ow * g.out_ch);
    for (int b = 0; b < g.batches; ++b)
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox)
                for (int oc = 0; oc < g.out_ch; ++oc) {
                    long long acc = 0;
                    for (int fy = 0; fy < g.fh; ++fy)
                        for (int fx = 0; fx < g.fw; ++fx) {
                            const int iy = oy * g.sy - g.py + fy * g.dy, ix = ox * g.sx - g.px + fx * g.dx;
                            if (iy < 0 || iy >= g.in_h || ix < 0 || ix >= g.in_w) continue;
                            if (g.depthwise) {
                                acc += (long long)(d.w[(size_t(fy) * g.fw + fx) * g.out_ch + oc] + w_offset) *
                                       (d.in[in_at(b, iy, ix, oc / dm)] + c.in_offset);
                            } else {
                                for (int ic = 0; ic < g.in_ch; ++ic)
                                    acc += (long long)(d.w[((size_t(oc) * g.fh + fy) * g.fw + fx) * g.in_ch + ic] +
                                                       w_offset) *
                                           (d.in[in_at(b, iy, ix, ic)] + c.in_offset);
                            }
                        }
                    const long long code = (long long)std::nearbyint(steps(acc, oc)) + c.out_offset;
                    const size_t at = c.out_ch_first ? ((size_t(b) * g.out_ch + oc) * oh + oy) * ow + ox
                                                     : ((size_t(b) * oh + oy) * ow + ox) * g.out_ch + oc;
                    expected[at] = ai_i8(std::clamp<long long>(code, g.act_min, g.act_max));
                }
    return expected;
}

// An ONNX layer's float requantisation (float_requant) in the shape-specialised bodies: each
// output is round-half-even(sum x in scale x weight scale / out scale) + zero point, as ONNX
// Runtime's QLinearConv gives, computed here from the exact integer sums. Power-of-two scales and
// weights and biases that are multiples of 64 put one sum in 4 to 16 on a tie, where the
// fixed-point multiplier rounds the other way: each geometry is checked to tell the two apart.
// The geometries reach each body: 1x1 columns (stack and lent scratch), the clipped plain body
// (padded, strided, channel-first output, more channels than a block, a narrowed range), and
// the depthwise ones (channel last, multiplier 2, dilated, channel-first planes).
TEST(RuntimeFastKernels, FloatRequantisationInTheBodiesRoundsHalfToEven) {
    struct Case {
        Geometry g;
        bool in_first, out_first, scratch;
    };
    const Case table[] = {
        {{"1x1 columns on the stack, odd pixels and channels", 1, 7, 5, 8, 7, 1, 1, 1, 1, 0, 0, false, 7, true, -128, 127}, false, false, false},
        {{"1x1 columns in lent scratch, strided, two batches", 2, 7, 7, 12, 9, 1, 1, 2, 2, 0, 0, false, 9, true, -128, 127}, false, false, true},
        {{"3x3 padded", 1, 6, 5, 3, 9, 3, 3, 1, 1, 1, 1, false, 9, true, -128, 127}, false, false, false},
        {{"3x3 strided padded, per tensor, no bias", 1, 9, 8, 6, 5, 3, 3, 2, 2, 1, 1, false, 1, false, -128, 127}, false, false, false},
        {{"5x5 padded (no column fits)", 1, 9, 8, 7, 5, 5, 5, 1, 1, 2, 2, false, 5, true, -128, 127}, false, false, false},
        {{"3x3, 70 channels, channel-first output", 1, 4, 3, 4, 70, 3, 3, 1, 1, 1, 1, false, 70, true, -128, 127}, false, true, false},
        {{"3x3 padded, narrowed range (a relu)", 1, 6, 6, 4, 8, 3, 3, 1, 1, 1, 1, false, 8, true, -20, 90}, false, false, false},
        {{"depthwise 3x3 padded", 1, 7, 6, 8, 8, 3, 3, 1, 1, 1, 1, true, 8, true, -128, 127}, false, false, false},
        {{"depthwise 3x3 strided, odd channels, per tensor", 1, 9, 9, 7, 7, 3, 3, 2, 2, 1, 1, true, 1, true, -128, 127}, false, false, false},
        {{"depthwise multiplier 2", 1, 6, 6, 3, 6, 3, 3, 1, 1, 1, 1, true, 6, true, -128, 127}, false, false, false},
        {{"depthwise dilated 2, padded", 1, 9, 9, 8, 8, 3, 3, 1, 1, 2, 2, true, 8, true, -128, 127, 2, 2}, false, false, false},
        {{"depthwise 3x3, 70 channels, narrowed range", 1, 4, 4, 70, 70, 3, 3, 1, 1, 1, 1, true, 70, true, -40, 100}, false, false, false},
        {{"depthwise 3x3 valid, channel-first input planes", 1, 9, 8, 5, 5, 3, 3, 1, 1, 0, 0, true, 5, true, -128, 127}, true, false, false},
    };
    const float in_s = 1.0f / 16, out_s = 0.5f;
    std::mt19937 rng(41);
    for (const auto& tc : table) {
        const Geometry& g = tc.g;
        SCOPED_TRACE(g.name);
        ConvData d = make_conv(g, rng);
        for (auto& v : d.w) v = ai_i8((v / 64) * 64);
        for (auto& v : d.bias) v = (v / 64) * 64;
        std::vector<ai_i16> scratch;
        set_requantisation(d, g, {tc.in_first, tc.out_first, tc.scratch}, in_s, out_s, scratch);
        rt_conv& c = d.c;
        int ties = 0;
        // Exact in double: the scales are powers of two.
        const std::vector<ai_i8> expected = exact_codes(d, g, [&](long long sum, int oc) {
            const long long biased = sum + (g.bias ? d.bias[oc] : 0);
            const double real = double(biased) * in_s * d.scales[g.n_scales > 1 ? oc : 0] / out_s;
            ties += std::fabs(real - std::floor(real) - 0.5) == 0.0;
            return real;
        });
        ASSERT_GT(ties, 2) << "too few ties to tell the roundings apart";
        ASSERT_EQ(rt_conv_s8_fast_ok(&c, nullptr), 1);
        std::vector<ai_i8> fixed(expected.size(), 0x55);
        c.out = fixed.data();
        rt_conv_s8_fast(&c, nullptr);
        ASSERT_NE(fixed, expected) << "the fixed-point multiplier gives the same codes: no tie decides";
        c.float_requant = 1;
        std::vector<ai_i8> fast(expected.size(), 0x55), entry(expected.size(), -0x55);
        c.out = fast.data();
        rt_conv_s8_fast(&c, nullptr);
        EXPECT_EQ(fast, expected);
        // Through the dispatcher, which now lets such a layer take the fast bodies: the same codes.
        c.out = entry.data();
        rt_conv_s8(&c, nullptr);
        EXPECT_EQ(entry, expected);
    }
}

// A float bias added in real numbers (real_bias, with float_requant): each output is
// round-half-even((sum x in scale x weight scale + bias) / out scale) + zero point, as ONNX Runtime
// computes a quantised convolution whose bias stayed float, worked out here in double from the
// exact integer sums (powers of two: every step is exact). The biases sit a quarter, half or three
// quarters of a sum unit off the grid of int32 codes, and the sums are small, so that int32 bias
// codes (rounded first) land a step off on a good share of the outputs: each geometry checks that
// they do. Every body is reached (fast, dispatched, portable), the biases read from an odd byte
// offset, the channel blocks past the first one included.
TEST(RuntimeFastKernels, RealBiasIsAddedBeforeTheOutputScaleInEveryBody) {
    struct Case {
        Geometry g;
        bool in_first, out_first, scratch;
        int w_offset;  // asymmetric weights: the portable body only
    };
    const Case table[] = {
        {{"1x1 columns on the stack, odd pixels and channels", 1, 7, 5, 8, 7, 1, 1, 1, 1, 0, 0, false, 7, true, -128, 127}, false, false, false, 0},
        {{"1x1 columns in lent scratch, strided, two batches", 2, 7, 7, 12, 9, 1, 1, 2, 2, 0, 0, false, 1, true, -128, 127}, false, false, true, 0},
        {{"3x3 padded", 1, 6, 5, 3, 9, 3, 3, 1, 1, 1, 1, false, 9, true, -128, 127}, false, false, false, 0},
        {{"5x5 padded (no column fits), per tensor", 1, 9, 8, 7, 5, 5, 5, 1, 1, 2, 2, false, 1, true, -128, 127}, false, false, false, 0},
        {{"3x3, 70 channels, channel-first output", 1, 4, 3, 4, 70, 3, 3, 1, 1, 1, 1, false, 70, true, -128, 127}, false, true, false, 0},
        {{"3x3 padded, narrowed range (a relu)", 1, 6, 6, 4, 8, 3, 3, 1, 1, 1, 1, false, 8, true, -20, 90}, false, false, false, 0},
        {{"depthwise 3x3 padded, 70 channels", 1, 5, 4, 70, 70, 3, 3, 1, 1, 1, 1, true, 70, true, -128, 127}, false, false, false, 0},
        {{"depthwise multiplier 2, per tensor", 1, 6, 6, 3, 6, 3, 3, 1, 1, 1, 1, true, 1, true, -128, 127}, false, false, false, 0},
        {{"depthwise dilated 2, padded", 1, 9, 9, 8, 8, 3, 3, 1, 1, 2, 2, true, 8, true, -128, 127, 2, 2}, false, false, false, 0},
        {{"depthwise 3x3 valid, channel-first input planes", 1, 9, 8, 5, 5, 3, 3, 1, 1, 0, 0, true, 5, true, -128, 127}, true, false, false, 0},
        {{"asymmetric weights, 3x3 padded, per tensor", 1, 6, 5, 3, 9, 3, 3, 1, 1, 1, 1, false, 1, true, -128, 127}, false, false, false, 3},
    };
    // Sum unit in scale x weight scale: 2^-8, 2^-9, 2^-10; out scale 2^-7, so a sum unit is a
    // half, a quarter or an eighth of an output step.
    const float in_s = 1.0f / 4, out_s = 1.0f / 128;
    const double offgrid[] = {0.25, 0.5, 0.75};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> small(-6, 6), q(-40, 40), pick(0, 2);
    for (const auto& tc : table) {
        const Geometry& g = tc.g;
        SCOPED_TRACE(g.name);
        ConvData d = make_conv(g, rng);
        for (auto& v : d.in) v = ai_i8(small(rng));
        for (auto& v : d.w) v = ai_i8(small(rng));
        rt_conv& c = d.c;
        c.in_offset = small(rng);
        c.out_offset = small(rng) * 3;
        c.w_offset = tc.w_offset;
        std::vector<ai_i16> scratch;
        set_requantisation(d, g, {tc.in_first, tc.out_first, tc.scratch}, in_s, out_s, scratch);
        const auto unit = [&](int oc) { return double(in_s) * d.scales[g.n_scales > 1 ? oc : 0]; };
        // The real biases, at an odd byte offset of a blob, and their int32 codes (half to even).
        std::vector<double> real(size_t(g.out_ch));
        std::vector<unsigned char> blob(1 + 4 * size_t(g.out_ch));
        std::vector<ai_i32> codes(size_t(g.out_ch));
        for (int oc = 0; oc < g.out_ch; ++oc) {
            real[size_t(oc)] = (q(rng) + offgrid[pick(rng)]) * unit(oc);
            const float f = float(real[size_t(oc)]);
            ASSERT_EQ(double(f), real[size_t(oc)]);
            std::memcpy(blob.data() + 1 + 4 * size_t(oc), &f, 4);
            codes[size_t(oc)] = ai_i32(std::nearbyint(real[size_t(oc)] / unit(oc)));
        }
        const std::vector<ai_i8> expected = exact_codes(d, g, [&](long long sum, int oc) {
            return (double(sum) * unit(oc) + real[size_t(oc)]) / out_s;
        });
        c.float_requant = 1;
        // int32 codes in the sum: a step off on some outputs, or the table tells nothing.
        std::vector<ai_i8> as_codes(expected.size(), 0x55);
        c.bias = codes.data();
        c.out = as_codes.data();
        rt_conv_s8_portable(&c, nullptr);
        const auto off = std::inner_product(as_codes.begin(), as_codes.end(), expected.begin(), size_t(0), std::plus<>(),
                                            [](ai_i8 a, ai_i8 e) { return size_t(a != e); });
        ASSERT_GT(off, expected.size() / 50) << "int32 bias codes give nearly the same codes";
        c.bias = nullptr;
        c.real_bias = blob.data() + 1;
        std::vector<ai_i8> portable(expected.size(), 0x55), entry(expected.size(), -0x55);
        c.out = portable.data();
        rt_conv_s8_portable(&c, nullptr);
        EXPECT_EQ(portable, expected) << "portable body";
        c.out = entry.data();
        rt_conv_s8(&c, nullptr);
        EXPECT_EQ(entry, expected) << "dispatcher";
        if (tc.w_offset == 0) {
            ASSERT_EQ(rt_conv_s8_fast_ok(&c, nullptr), 1);
            std::vector<ai_i8> fast(expected.size(), 0x55);
            c.out = fast.data();
            rt_conv_s8_fast(&c, nullptr);
            EXPECT_EQ(fast, expected) << "shape-specialised body";
        }
    }
}

// Float bodies add each output's products in the portable order: equal to the bit, checked on the
// same geometries with weights and bias at an odd byte offset (a blob gives no float alignment).
TEST(RuntimeFastKernels, FloatConvolutionBodiesEqualThePortableOnesToTheBit) {
    const Geometry table[] = {
        {"1x1", 1, 5, 4, 8, 12, 1, 1, 1, 1, 0, 0, false, 1, true, 0, 0},
        {"3x3 strided padded, odd channels", 1, 9, 8, 5, 7, 3, 3, 2, 2, 1, 1, false, 1, true, 0, 0},
        {"RGB 5x5 padded, no bias", 1, 12, 12, 3, 16, 5, 5, 1, 1, 2, 2, false, 1, false, 0, 0},
        {"pad larger than the filter reach", 1, 3, 3, 2, 4, 3, 3, 1, 1, 3, 3, false, 1, true, 0, 0},
        {"two batches", 2, 5, 4, 3, 5, 3, 3, 1, 2, 1, 0, false, 1, true, 0, 0},
        {"depthwise 3x3 strided, odd channels", 1, 9, 9, 7, 7, 3, 3, 2, 2, 1, 1, true, 1, true, 0, 0},
        {"depthwise multiplier 2", 1, 6, 6, 3, 6, 3, 3, 1, 1, 1, 1, true, 1, true, 0, 0},
        {"depthwise multiplier 3, 2 channels", 1, 5, 6, 2, 6, 3, 3, 1, 1, 1, 1, true, 1, true, 0, 0},
        {"depthwise multiplier 8, one channel, 4x3", 1, 16, 3, 1, 8, 4, 3, 1, 1, 1, 1, true, 1, false, 0, 0},
    };
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& g : table) {
        SCOPED_TRACE(g.name);
        ConvData d = make_conv(g, rng);
        std::vector<float> in(d.in.size());
        for (auto& v : in) v = u(rng);
        const size_t n_w = d.w.size();
        std::vector<unsigned char> blob(1 + 4 * (n_w + size_t(g.out_ch)));
        for (size_t i = 0; i < n_w + size_t(g.out_ch); ++i) {
            const float v = u(rng);
            std::memcpy(blob.data() + 1 + 4 * i, &v, 4);
        }
        d.c.in = in.data();
        d.c.w = blob.data() + 1;
        d.c.bias = g.bias ? blob.data() + 1 + 4 * n_w : nullptr;
        d.c.f_min = -HUGE_VALF;
        d.c.f_max = HUGE_VALF;
        for (int with_relu = 0; with_relu < 2; ++with_relu) {
            rt_conv_post post{};
            post.nl_func = with_relu ? nl_func_relu_array_f32 : nullptr;
            const size_t n = size_t(g.batches) * d.c.out_h * d.c.out_w * g.out_ch;
            std::vector<float> fast(n, 7.0f), portable(n, -7.0f);
            d.c.out = fast.data();
            rt_conv_f32_fast(&d.c, &post);
            d.c.out = portable.data();
            rt_conv_f32_portable(&d.c, &post);
            ASSERT_EQ(std::memcmp(fast.data(), portable.data(), n * 4), 0) << "relu " << with_relu;
        }
    }
}

TEST(RuntimeFastKernels, FloatDenseBodyEqualsThePortableOneToTheBit) {
    const ai_size shapes[][3] = {{1, 1, 16}, {1, 16, 16}, {1, 16, 1}, {3, 13, 7}, {2, 224, 10}};
    std::mt19937 rng(43);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& s : shapes) {
        const ai_size rows = s[0], n_in = s[1], n_out = s[2];
        std::vector<float> x(rows * n_in);
        for (auto& v : x) v = u(rng);
        std::vector<unsigned char> blob(3 + 4 * (n_in * n_out + n_out));
        for (size_t i = 0; i < n_in * n_out + n_out; ++i) {
            const float v = u(rng);
            std::memcpy(blob.data() + 3 + 4 * i, &v, 4);
        }
        for (int with_bias = 0; with_bias < 2; ++with_bias)
            for (int relu = 0; relu < 3; ++relu) {
            rt_dense_f32 d{};
            d.relu = relu;
            d.relu_cap = 0.25f;
            d.x = x.data();
            d.w = blob.data() + 3;
            d.bias = with_bias ? blob.data() + 3 + 4 * n_in * n_out : nullptr;
            d.rows = rows;
            d.n_in = n_in;
            d.n_out = n_out;
            std::vector<float> fast(rows * n_out, 7.0f), portable(rows * n_out, -7.0f);
            d.y = fast.data();
            rt_dense_f32_fast(&d);
            d.y = portable.data();
            rt_dense_f32_portable(&d);
            ASSERT_EQ(std::memcmp(fast.data(), portable.data(), fast.size() * 4), 0) << n_in << "x" << n_out;
            }
    }
}

TEST(RuntimeFastKernels, ActivationsFoldedIntoTheOutputClampGiveTheSameCodes) {
    // relu, relu6, clip, and clips whose range misses the layer's own range (kept as a second pass:
    // clamping to an empty intersection would give the layer's bound, not the clip's).
    struct Act {
        const char* name;
        ai_nl_array_func f;
        std::vector<float> params;
        int act_min, act_max;
    } acts[] = {
        {"relu", nl_func_relu_array_integer, {}, -128, 127},
        {"relu6", nl_func_relu_array_integer, {6.0f}, -128, 127},
        {"clip -1..1", nl_func_clip_array_integer, {-1.0f, 1.0f}, -128, 127},
        {"clip below the layer range", nl_func_clip_array_integer, {-40.0f, -30.0f}, 60, 127},
        {"clip above the layer range", nl_func_clip_array_integer, {30.0f, 40.0f}, -128, -60},
        {"tanh table (not a clamp)", nl_func_array_integer, {}, -128, 127},
    };
    const Geometry geos[] = {
        {"3x3 padded", 1, 6, 5, 3, 9, 3, 3, 1, 1, 1, 1, false, 9, true, -128, 127},
        {"depthwise strided", 1, 7, 7, 5, 5, 3, 3, 2, 2, 1, 1, true, 5, true, -128, 127},
    };
    std::vector<ai_i8> table(256);
    for (int i = 0; i < 256; ++i) table[size_t(i)] = ai_i8(127 - i);
    std::mt19937 rng(7);
    for (const auto& g : geos)
        for (const auto& a : acts) {
            SCOPED_TRACE(std::string(g.name) + ", " + a.name);
            ConvData d = make_conv(g, rng);
            d.c.act_min = a.act_min;
            d.c.act_max = a.act_max;
            std::vector<float> scale = {d.c.out_scale};
            std::vector<ai_i8> zero = {ai_i8(d.c.out_offset)};
            ai_tensor fmt{};
            fmt.intq.size = 1;
            fmt.intq.scale = scale.data();
            fmt.intq.zeropoint = zero.data();
            ai_array params{LISIDUL_FORMAT_FLOAT, ai_size(a.params.size()), (ai_handle)a.params.data()};
            ai_array lut{LISIDUL_FORMAT_S8, 256, (ai_handle)table.data()};
            rt_conv_post post{};
            post.nl_func = a.f;
            post.nl_params = a.f == nl_func_array_integer ? &lut : a.params.empty() ? nullptr : &params;
            post.nl_fmt = &fmt;
            const size_t n = size_t(d.c.out_h) * d.c.out_w * g.out_ch;
            std::vector<ai_i8> fast(n, 1), portable(n, 2);
            ASSERT_EQ(rt_conv_s8_fast_ok(&d.c, &post), 1);
            d.c.out = fast.data();
            rt_conv_s8_fast(&d.c, &post);
            d.c.out = portable.data();
            rt_conv_s8_portable(&d.c, &post);
            ASSERT_EQ(fast, portable);
        }
}

TEST(RuntimeFastKernels, GeometriesOutsideTheFastBodiesKeepThePortableOne) {
    rt_conv c{};
    c.dx = c.dy = 1;
    c.groups = 1;
    EXPECT_EQ(rt_conv_s8_fast_ok(&c, nullptr), 1);
    rt_conv dilated = c;
    dilated.dx = 2;
    // A dilated depthwise convolution takes the depthwise body, a dilated regular one not.
    rt_conv dilated_dw = dilated;
    dilated_dw.depthwise = 1;
    EXPECT_EQ(rt_conv_s8_fast_ok(&dilated_dw, nullptr), 1);
    dilated_dw.in_ch_first = 1;
    EXPECT_EQ(rt_conv_s8_fast_ok(&dilated_dw, nullptr), 0);
    rt_conv grouped = c;
    grouped.groups = 2;
    rt_conv ch_first = c;
    ch_first.in_ch_first = 1;
    // A channel-first output: the plain bodies write it, the depthwise one does not.
    rt_conv out_first = c;
    out_first.out_ch_first = 1;
    EXPECT_EQ(rt_conv_s8_fast_ok(&out_first, nullptr), 1);
    rt_conv dw_out_first = out_first;
    dw_out_first.depthwise = 1;
    for (const rt_conv* x : {&dilated, &grouped, &ch_first, &dw_out_first}) EXPECT_EQ(rt_conv_s8_fast_ok(x, nullptr), 0);
    rt_conv_post pooled{};
    pooled.pool_kind = 1;
    EXPECT_EQ(rt_conv_s8_fast_ok(&c, &pooled), 0);
    rt_conv_post plain{};
    EXPECT_EQ(rt_conv_s8_fast_ok(&c, &plain), 1);
}

TEST(RuntimeFastKernels, DenseBodyEqualsThePortableOne) {
    struct Case {
        const char* name;
        ai_size rows, n_in, n_out;
        int n_scales;
        int per_channel;
        int w_zero;
        bool bias;
        int act_min, act_max;
        int grouped = 0;
    } table[] = {
        {"grouped 16x16 (two groups and a tail)", 1, 16, 16, 1, 0, 0, true, -128, 127, 1},
        {"grouped, inputs left after the blocks, rows", 3, 13, 14, 1, 0, 0, true, -128, 127, 1},
        {"grouped, fewer units than a group", 1, 10, 4, 1, 0, 0, false, -128, 127, 1},
        {"grouped, relu range", 2, 8, 12, 1, 0, 0, true, -20, 127, 1},
        {"grouped weights with a zero point", 1, 9, 6, 1, 0, 2, true, -128, 127, 1},
        {"grouped, wide rows (blocks, eight-input runs and leftovers)", 2, 37, 22, 1, 0, 0, true, -128, 127, 1},
        {"hello_world-like 16x16", 1, 16, 16, 1, 0, 0, true, -128, 127},
        {"one unit", 1, 16, 1, 1, 0, 0, true, -128, 127},
        {"odd units, rows", 3, 13, 7, 1, 0, 0, true, -128, 127},
        {"per channel", 2, 40, 10, 10, 1, 0, true, -128, 127},
        {"per channel, one scale", 1, 9, 6, 1, 1, 0, false, -128, 127},
        {"per-tensor layer ignores further scales", 1, 9, 6, 6, 0, 0, true, -128, 127},
        {"weights with a zero point", 2, 11, 6, 1, 0, 3, true, -128, 127},
        {"relu-narrowed range", 2, 12, 9, 9, 1, 0, true, -5, 127},
    };
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> byte(-128, 127), zp(-60, 60), b(-3000, 3000);
    std::uniform_real_distribution<float> sc(0.002f, 0.05f);
    for (const auto& k : table) {
        SCOPED_TRACE(k.name);
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<ai_i8> x(k.rows * k.n_in), w(k.n_in * k.n_out);
            std::vector<ai_i32> bias(k.n_out);
            std::vector<float> scales(size_t(k.n_scales));
            for (auto& v : x) v = ai_i8(byte(rng));
            for (auto& v : w) v = ai_i8(byte(rng));
            for (auto& v : bias) v = b(rng);
            for (auto& v : scales) v = sc(rng);
            rt_dense d{};
            d.x = x.data();
            d.w = w.data();
            d.bias = k.bias ? bias.data() : nullptr;
            d.rows = k.rows;
            d.n_in = k.n_in;
            d.n_out = k.n_out;
            d.in_off = -zp(rng);
            d.w_off = -k.w_zero;
            d.out_off = zp(rng);
            d.in_scale = sc(rng) * 4.0f;
            d.out_scale = sc(rng) * 8.0f;
            d.w_scales = scales.data();
            d.n_w_scales = k.n_scales;
            d.per_channel = k.per_channel;
            d.act_min = k.act_min;
            d.act_max = k.act_max;
            d.grouped = k.grouped;
            std::vector<ai_i8> fast(k.rows * k.n_out, 0x55), portable(k.rows * k.n_out, -0x55);
            d.y = fast.data();
            rt_dense_s8_fast(&d);
            d.y = portable.data();
            rt_dense_s8_portable(&d);
            ASSERT_EQ(fast, portable) << "trial " << trial;
        }
    }
}

TEST(RuntimeFastKernels, PerChannelDenseWithTooFewScalesIsRefused) {
    // Four units, two scales: the scale of units 2 and 3 would be read past the list.
    std::vector<ai_i8> x(8, 1), w(32, 1), y(4, 0);
    std::vector<ai_i32> bias(4, 0);
    auto in = rtfix::Tensor::make(x, LISIDUL_FORMAT_S8, 1, 1, 1, 8);
    auto wt = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, 1, 1, 4, 8);
    auto bt = rtfix::Tensor::make(bias, LISIDUL_FORMAT_S32, 1, 1, 1, 4);
    auto out = rtfix::Tensor::make(y, LISIDUL_FORMAT_S8, 1, 1, 1, 4);
    in.quant({0.1f}, 0);
    out.quant({0.2f}, 0);
    wt.quant({0.01f, 0.02f}, 0);
    rtfix::Layer<ai_layer_dense> l;
    l.wire({&in}, {&out}, {&wt, &bt});
    l.l.status = AI_LAYER_STATUS_OK;
    forward_dense_integer_SSSA_ch(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    // With a scale per unit the same layer runs.
    wt.quant({0.01f, 0.02f, 0.03f, 0.04f}, 0);
    l.l.status = AI_LAYER_STATUS_OK;
    forward_dense_integer_SSSA_ch(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
}

TEST(RuntimeFastKernels, MultiplierFromTheBitsEqualsTheFrexpForm) {
    std::vector<double> values = {
        1.0, 0.5, 0.25, 2.0, 0.75, 1e-3, 3.1e-5, 0.999999999, 1.0000000001,
        // Fractions that round up to 2^31 (exponent carried) and the half-way roundings.
        std::nextafter(1.0, 0.0), 1.0 - std::ldexp(1.0, -33), 0.5 + std::ldexp(1.0, -33),
        0.5 + std::ldexp(1.0, -32), 0.5 + 3 * std::ldexp(1.0, -33),
        // Shift limits: below 2^-32 flushes to zero; large values.
        std::ldexp(1.0, -31), std::ldexp(1.0, -32), std::ldexp(0.75, -32), std::ldexp(1.0, -33), 1e-12,
        std::ldexp(1.0, 30), std::ldexp(1.0, 31), 3e9, 1e300,
        // Taken by the portable function.
        0.0, -0.0, -0.25, -3.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
    };
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> mant(0.5, 1.0);
    std::uniform_int_distribution<int> ex(-40, 34);
    for (int i = 0; i < 20000; ++i) values.push_back(std::ldexp(mant(rng), ex(rng)));
    // Products of float scales, as the kernels form them.
    std::uniform_real_distribution<float> fs(1e-5f, 1.0f);
    for (int i = 0; i < 5000; ++i) values.push_back(double(fs(rng)) * double(fs(rng)) / double(fs(rng)));
    for (double v : values) {
        ai_i32 m1 = 7, s1 = 7, m2 = 9, s2 = 9;
        ai_quantize_multiplier(v, &m1, &s1);
        rt_quantize_multiplier(v, &m2, &s2);
        ASSERT_EQ(m1, m2) << v;
        ASSERT_EQ(s1, s2) << v;
    }
}

// The multiplier of a scale ratio a * b / c formed in integers (no double division) against the
// double form, over float scales of every exponent, significands with few bits and powers of two
// (exact quotients, half-way roundings of the 31-bit multiplier), ratios that carry into 2^31 or
// flush below 2^-32, and zero, negative, subnormal, infinite and NaN scales.
TEST(RuntimeFastKernels, RatioMultiplierEqualsTheDoubleForm) {
    std::vector<std::array<float, 3>> cases = {
        {1.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 0.25f}, {0.0235294122f, 0.0047f, 0.0235294122f},
        {0.99999994f, 1.0f, 1.0f}, {1.0f, 0.99999994f, 0.99999994f}, {1.0f, 1.0f, 0.99999994f},
        {3.7f, 1.0f, 1.0f}, {1e-10f, 1.0f, 1.0f}, {7.3e-10f, 1.0f, 1.0f}, {1e30f, 1e30f, 1e-30f},
        {1e-30f, 1e-30f, 1e30f}, {0.0f, 0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, -0.5f},
        {std::numeric_limits<float>::denorm_min(), 1.0f, 1.0f}, {1.0f, 1.0f, std::numeric_limits<float>::denorm_min()},
        {std::numeric_limits<float>::infinity(), 1.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f},
        {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::min()},
    };
    std::mt19937 rng(97);
    std::uniform_real_distribution<float> mant(1.0f, 2.0f);
    std::uniform_int_distribution<int> ex(-60, 20), wide(-126, 127), few(1, 255);
    for (int i = 0; i < 300000; ++i) {
        cases.push_back({std::ldexp(mant(rng), ex(rng)), std::ldexp(mant(rng), ex(rng)), std::ldexp(mant(rng), ex(rng))});
        cases.push_back({std::ldexp(mant(rng), wide(rng)), std::ldexp(mant(rng), wide(rng)), std::ldexp(1.0f, ex(rng))});
        cases.push_back({std::ldexp(float(few(rng)), ex(rng)), std::ldexp(float(few(rng)), ex(rng)),
                         std::ldexp(float(few(rng)), ex(rng))});
    }
    for (const auto& [a, b, c] : cases) {
        ai_i32 m1 = 7, s1 = 7, m2 = 9, s2 = 9;
        rt_quantize_multiplier(double(a) * double(b) / double(c), &m1, &s1);
        rt_quantize_multiplier_ratio(a, b, c, &m2, &s2);
        ASSERT_EQ(m1, m2) << a << " " << b << " " << c;
        ASSERT_EQ(s1, s2) << a << " " << b << " " << c;
    }
}

TEST(RuntimeFastKernels, PreparedRequantisationEqualsTheLibraryFunction) {
    // Edges of x, multipliers from 0 to INT32_MAX, every shift the multiplier form gives.
    std::vector<ai_i32> xs = {0, 1, -1, 2, -2, 3, -3, 127, -128, 255, -255, 1 << 20, -(1 << 20), 2147483647,
                              -2147483647 - 1, 1073741823, -1073741824, 1073741825, -1073741825};
    std::vector<ai_i32> ms = {0, 1, 2, 1 << 30, (1 << 30) + 1, 2147483647, 1518500250, 1717986918, 2147483646};
    std::mt19937 rng(53);
    std::uniform_int_distribution<ai_i32> any(-2147483647 - 1, 2147483647), pos(0, 2147483647), small(-300000, 300000);
    for (int i = 0; i < 300; ++i) {
        xs.push_back(any(rng));
        xs.push_back(small(rng));
        ms.push_back(pos(rng));
    }
    for (ai_i32 m : ms)
        for (ai_i32 s = -31; s <= 30; ++s) {
            const rt_rq q = rt_rq_make(m, s);
            for (ai_i32 x : xs) ASSERT_EQ(rt_rq_apply(x, q), ai_multiply_by_quantized_multiplier(x, m, s)) << x << " " << m << " " << s;
        }
}

TEST(RuntimeFastKernels, InlinedRequantisationEqualsTheLibraryFunction) {
    const ai_i32 xs[] = {0, 1, -1, 127, -128, 1000000, -1000000, 2147483647, -2147483647 - 1, 12345, -54321};
    const ai_i32 ms[] = {1073741824, 2147483647, -2147483647 - 1, 1518500250, 1, 0};
    const ai_i32 shifts[] = {-31, -20, -7, -1, 0, 1, 3, 10};
    for (ai_i32 x : xs)
        for (ai_i32 m : ms)
            for (ai_i32 s : shifts) ASSERT_EQ(rt_mbqm(x, m, s), ai_multiply_by_quantized_multiplier(x, m, s)) << x << " " << m << " " << s;
}

}  // namespace

namespace {

// The float dense layer computes its relu as it stores: the same floats as the array relu after.
TEST(RuntimeFastKernels, FloatDenseLayerWithItsReluEqualsTheReluAfterwards) {
    std::vector<float> x = {0.5f, -1.25f, 2.0f, 0.75f, -0.5f};
    std::vector<float> w(5 * 6), b(6), y(6), ref(6);
    for (size_t i = 0; i < w.size(); ++i) w[i] = float(int(i % 7) - 3) * 0.37f;
    for (size_t i = 0; i < b.size(); ++i) b[i] = float(int(i) - 2) * 0.5f;
    // Plain, capped, and the generic form (threshold, slope, bound), which the layer leaves to the
    // array function.
    for (int capped = 0; capped < 3; ++capped) {
        std::vector<float> cap = capped == 2 ? std::vector<float>{0.1f, 0.25f, 0.6f} : std::vector<float>{0.6f};
        ai_array params{LISIDUL_FORMAT_FLOAT, ai_size(cap.size()), cap.data()};
        auto in = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 5);
        auto wt = rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 1, 1, 6, 5);
        auto bt = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 6);
        auto out = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 6);
        rtfix::Layer<ai_layer_dense> l;
        l.wire({&in}, {&out}, {&wt, &bt});
        l.l.nl_func = AI_HANDLE_PTR(nl_func_relu_array_f32);
        l.l.nl_params = capped ? &params : nullptr;
        forward_dense(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        for (size_t o = 0; o < 6; ++o) {
            float t = 0.0f;
            for (size_t i = 0; i < 5; ++i) t += x[i] * w[o * 5 + i];
            ref[o] = t + b[o];
        }
        nl_func_relu_array_f32(ref.data(), ref.data(), 6, capped ? &params : nullptr, nullptr, nullptr);
        EXPECT_EQ(std::memcmp(y.data(), ref.data(), 24), 0) << "capped " << capped;
        EXPECT_FLOAT_EQ(*std::max_element(y.begin(), y.end()), capped ? 0.6f : *std::max_element(ref.begin(), ref.end()));
    }
}

}  // namespace

// An int8 dense layer keeps what its first run works out (multiplier, folded activation clamp):
// later runs give the same codes, and a layer wired to other tensors or another activation works
// it out again, giving what a layer that never ran gives.
TEST(RuntimeFastKernels, DenseLayerPreparationFollowsItsTensorsAndActivation) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(-128, 127), b(-4000, 4000);
    std::vector<ai_i8> x(16), w(16 * 12);
    std::vector<ai_i32> bias(12);
    for (auto& v : x) v = ai_i8(byte(rng));
    for (auto& v : w) v = ai_i8(byte(rng));
    for (auto& v : bias) v = b(rng);
    std::vector<ai_i8> y1(12), y2(12), fresh(12);
    auto in = rtfix::Tensor::make(x, LISIDUL_FORMAT_S8, 1, 1, 1, 16);
    auto wt = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, 1, 1, 12, 16);
    auto bt = rtfix::Tensor::make(bias, LISIDUL_FORMAT_S32, 1, 1, 1, 12);
    auto out1 = rtfix::Tensor::make(y1, LISIDUL_FORMAT_S8, 1, 1, 1, 12);
    auto out2 = rtfix::Tensor::make(y2, LISIDUL_FORMAT_S8, 1, 1, 1, 12);
    auto out3 = rtfix::Tensor::make(fresh, LISIDUL_FORMAT_S8, 1, 1, 1, 12);
    in.quant({0.05f}, 3);
    wt.quant({0.02f}, 0);
    out1.quant({0.3f}, -20);
    out2.quant({0.07f}, 9);
    out3.quant({0.07f}, 9);
    // What a layer that never ran computes on `out`, with activation `nl`.
    auto once = [&](rtfix::Tensor& out, ai_handle nl) {
        rtfix::Layer<ai_layer_dense> l;
        l.wire({&in}, {&out}, {&wt, &bt});
        l.l.nl_func = nl;
        forward_dense_integer_SSSA(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        return std::vector<ai_i8>(static_cast<ai_i8*>(out.t.data), static_cast<ai_i8*>(out.t.data) + 12);
    };
    const auto want1 = once(out1, nullptr);
    const auto want2 = once(out3, nullptr);
    const auto want2_relu = once(out3, AI_HANDLE_PTR(nl_func_relu_array_integer));
    ASSERT_NE(want1, want2);
    ASSERT_NE(want2, want2_relu);

    rtfix::Layer<ai_layer_dense> l;
    l.wire({&in}, {&out1}, {&wt, &bt});
    for (int run = 0; run < 2; ++run) {
        std::fill(y1.begin(), y1.end(), ai_i8(0x55));
        forward_dense_integer_SSSA(l.base());
        EXPECT_EQ(y1, want1) << "run " << run;
    }
    l.out[0] = &out2.t;
    forward_dense_integer_SSSA(l.base());
    EXPECT_EQ(y2, want2);
    l.l.nl_func = AI_HANDLE_PTR(nl_func_relu_array_integer);
    forward_dense_integer_SSSA(l.base());
    EXPECT_EQ(y2, want2_relu);
}

// An int8 clip whose bounds come as int8 codes of the output format (as the generator quantises
// them) clamps a dense layer's codes to them: folded into the output clamp by the layer, and
// applied on its own by the array function, both equal to clamping the plain layer's output.
TEST(RuntimeFastKernels, AnInt8ClipWithCodeBoundsClampsToThem) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> byte(-128, 127), b(-4000, 4000);
    std::vector<ai_i8> x(10), w(10 * 7), plain(7), clipped(7);
    std::vector<ai_i32> bias(7);
    for (auto& v : x) v = ai_i8(byte(rng));
    for (auto& v : w) v = ai_i8(byte(rng));
    for (auto& v : bias) v = b(rng);
    auto in = rtfix::Tensor::make(x, LISIDUL_FORMAT_S8, 1, 1, 1, 10);
    auto wt = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, 1, 1, 7, 10);
    auto bt = rtfix::Tensor::make(bias, LISIDUL_FORMAT_S32, 1, 1, 1, 7);
    auto o1 = rtfix::Tensor::make(plain, LISIDUL_FORMAT_S8, 1, 1, 1, 7);
    auto o2 = rtfix::Tensor::make(clipped, LISIDUL_FORMAT_S8, 1, 1, 1, 7);
    in.quant({0.05f}, -4);
    wt.quant({0.02f}, 0);
    o1.quant({0.08f}, 6);
    o2.quant({0.08f}, 6);
    const std::vector<ai_i8> bounds = {-20, 30};
    const ai_array codes{LISIDUL_FORMAT_S8, 2, (ai_handle)bounds.data()};
    rtfix::Layer<ai_layer_dense> a, c;
    a.wire({&in}, {&o1}, {&wt, &bt});
    forward_dense_integer_SSSA(a.base());
    std::vector<ai_i8> want = plain;
    for (auto& v : want) v = ai_i8(std::min(std::max(int(v), -20), 30));
    ASSERT_NE(want, plain);  // the bounds cut codes on both sides, or the check shows nothing
    ASSERT_TRUE(std::any_of(plain.begin(), plain.end(), [](ai_i8 v) { return v < -20; }));
    ASSERT_TRUE(std::any_of(plain.begin(), plain.end(), [](ai_i8 v) { return v > 30; }));
    c.wire({&in}, {&o2}, {&wt, &bt});
    c.l.nl_func = AI_HANDLE_PTR(nl_func_clip_array_integer);
    c.l.nl_params = &codes;
    forward_dense_integer_SSSA(c.base());
    EXPECT_EQ(clipped, want) << "folded into the dense layer";
    std::vector<ai_i8> after(7);
    nl_func_clip_array_integer(after.data(), plain.data(), 7, &codes, &o1.t, &o1.t);
    EXPECT_EQ(after, want) << "the array function";
}

namespace {

// The ratio multiplier of subnormal scales (normalised in integers) and of negative ones, against
// the frexp reference applied to the double quotient; a zero or non-finite quotient gives (0, 0).
TEST(RuntimeFastKernels, RatioMultiplierOfSubnormalNegativeAndNonFiniteScales) {
    std::mt19937 rng(61);
    std::uniform_int_distribution<ai_u32> sub(1u, 0x7FFFFFu), bits(0u, 3u);
    std::uniform_real_distribution<float> mant(1.0f, 2.0f);
    std::uniform_int_distribution<int> ex(-126, 127), near_one(-20, 20);
    auto subnormal = [&] {
        const ai_u32 u = sub(rng) >> (bits(rng) * 7);  // few and many significant bits
        float f;
        std::memcpy(&f, &u, sizeof f);
        return f == 0.0f ? std::numeric_limits<float>::denorm_min() : f;
    };
    auto sign = [&](float f) { return bits(rng) & 1u ? -f : f; };
    int kept = 0;
    for (int i = 0; i < 100000; ++i) {
        std::array<float, 3> v = {std::ldexp(mant(rng), near_one(rng)), std::ldexp(mant(rng), ex(rng)),
                                  std::ldexp(mant(rng), near_one(rng))};
        v[std::size_t(i % 3)] = subnormal();
        if (i % 5 == 0) v[std::size_t((i + 1) % 3)] = subnormal();
        for (auto& f : v) f = sign(f);
        const rtref::QM r = rtref::quantize(double(v[0]) * double(v[1]) / double(v[2]));
        ai_i32 m = 7, s = 7;
        rt_quantize_multiplier_ratio(v[0], v[1], v[2], &m, &s);
        ASSERT_EQ(m, r.m) << v[0] << " " << v[1] << " " << v[2];
        ASSERT_EQ(s, r.shift) << v[0] << " " << v[1] << " " << v[2];
        if (r.m != 0) ++kept;
    }
    EXPECT_GT(kept, 10000) << "too few subnormal cases keep a multiplier to test their normalisation";
    // Fractions that round up to 2^31 (the positive multiplier 2^30 at the next exponent, the
    // negative one -2^31 at this one) and exact halves (-2^30), with every sign and subnormal.
    const std::array<float, 3> edges[] = {{0x1.edaee2p+0f, 0x1.a02cbap+0f, 0x1.914938p+0f},
                                          {0x1.f4103ap+0f, 0x1.c4db5cp+0f, 0x1.ba4c92p+0f},
                                          {0.5f, 1.0f, 1.0f},
                                          {0.75f, 0.75f, 1.125f}};
    for (const auto& e : edges)
        for (int signs = 0; signs < 8; ++signs)
            for (int scaled = 0; scaled < 2; ++scaled) {
                const float a = (signs & 1 ? -e[0] : e[0]) * (scaled ? 0x1p-130f : 1.0f);
                const float b = signs & 2 ? -e[1] : e[1], c = signs & 4 ? -e[2] : e[2];
                const rtref::QM r = rtref::quantize(double(a) * double(b) / double(c));
                ai_i32 m = 7, s = 7;
                rt_quantize_multiplier_ratio(a, b, c, &m, &s);
                EXPECT_EQ(m, r.m) << a << " " << b << " " << c;
                EXPECT_EQ(s, r.shift) << a << " " << b << " " << c;
            }
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::array<float, 3> none[] = {{0.5f, 0.5f, 0.0f}, {0.0f, 0.5f, 0.0f}, {-0.0f, 0.5f, 0.5f}, {inf, 1.0f, 1.0f},
                                         {1.0f, 1.0f, inf},   {inf, 1.0f, inf},   {nan, 1.0f, 1.0f},   {1.0f, -inf, 1.0f}};
    for (const auto& [a, b, c] : none) {
        ai_i32 m = 7, s = 7;
        rt_quantize_multiplier_ratio(a, b, c, &m, &s);
        EXPECT_EQ(m, 0) << a << " " << b << " " << c;
        EXPECT_EQ(s, 0) << a << " " << b << " " << c;
    }
}

// The generator's pair of three scales (the tables of the _rq lite convolutions) against the
// library's rt_quantize_multiplier_ratio, which the kernels ran on every call before: over float
// bit patterns of every class (normal at any exponent, subnormal, zero, the largest float,
// infinities, NaN, either sign), exponents that meet the flush below 2^-32 and shifts far above
// 31, and the fractions that round up to 2^31.
TEST(RuntimeFastKernels, GeneratorPairsEqualTheLibrarysRatioMultiplier) {
    std::mt19937 rng(68);
    std::uniform_int_distribution<ai_u32> any(0u, 0xFFFFFFFFu), mant(0u, 0x7FFFFFu), pick(0u, 15u);
    std::uniform_int_distribution<int> wide(1, 254), mid(100, 154);
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              1.0f,
                              0.5f,
                              0x1.fffffep-1f};
    auto from_bits = [](ai_u32 u) {
        float f;
        std::memcpy(&f, &u, sizeof f);
        return f;
    };
    auto draw = [&]() -> float {
        switch (pick(rng)) {
            case 0: return specials[any(rng) % (sizeof specials / sizeof specials[0])];
            case 1: return from_bits(any(rng));                                         // anything, NaNs included
            case 2: return from_bits(mant(rng) | (any(rng) & 0x80000000u));             // subnormal
            case 3:
            case 4: return from_bits(mant(rng) | (ai_u32(wide(rng)) << 23));            // normal, any exponent
            default: return from_bits(mant(rng) | (ai_u32(mid(rng)) << 23));            // scales of real layers
        }
    };
    int flushed = 0, huge = 0, kept = 0;
    for (int i = 0; i < 300000; ++i) {
        const float a = draw(), b = draw(), c = draw();
        ai_i32 m = 7, sh = 7;
        rt_quantize_multiplier_ratio(a, b, c, &m, &sh);
        const auto [gm, gs] = corvane::fixed_point::quantize_multiplier_ratio(a, b, c);
        ASSERT_EQ(gm, m) << std::hexfloat << a << " " << b << " " << c;
        ASSERT_EQ(gs, sh) << std::hexfloat << a << " " << b << " " << c;
        const double real = double(a) * double(b) / double(c);
        flushed += m == 0 && std::isfinite(real) && real != 0.0;
        huge += sh > 31;
        kept += m != 0 && sh <= 0;
    }
    // Each class took part.
    EXPECT_GT(flushed, 1000);
    EXPECT_GT(huge, 1000);
    EXPECT_GT(kept, 30000);
    // Fractions that round up to 2^31 (a carry at +, none at -) and exact halves, every sign.
    const std::array<float, 3> edges[] = {{0x1.edaee2p+0f, 0x1.a02cbap+0f, 0x1.914938p+0f},
                                          {0x1.f4103ap+0f, 0x1.c4db5cp+0f, 0x1.ba4c92p+0f},
                                          {0.5f, 1.0f, 1.0f},
                                          {0x1p-126f, 0x1p-23f, 0x1p+127f}};
    for (const auto& e : edges)
        for (int signs = 0; signs < 8; ++signs) {
            const float a = signs & 1 ? -e[0] : e[0], b = signs & 2 ? -e[1] : e[1], c = signs & 4 ? -e[2] : e[2];
            ai_i32 m = 7, sh = 7;
            rt_quantize_multiplier_ratio(a, b, c, &m, &sh);
            const auto [gm, gs] = corvane::fixed_point::quantize_multiplier_ratio(a, b, c);
            EXPECT_EQ(gm, m) << std::hexfloat << a << " " << b << " " << c;
            EXPECT_EQ(gs, sh) << std::hexfloat << a << " " << b << " " << c;
        }
}

}  // namespace

// Int8 weights with a zero point, one or one per output channel (uint8 codes shifted by 128 with
// their zero points, so that a code less its zero point spans -255..255): the body that takes
// them against a 64-bit reference of (w - z) x (x - zin), per channel zero points at both ends of
// int8, in both requantisations (the fixed-point multiplier; float32 rounded half to even), over
// plain, grouped (one to six outputs a group), dilated, strided, padded and depthwise (multipliers
// 1 to 3) geometries, odd channel counts, more channels than a block, a narrowed range and two
// batches. The portable body gives the same codes.
TEST(RuntimeFastKernels, WeightZeroPointBodyEqualsAReferenceOverShapes) {
    struct Case {
        const char* name;
        int batches, in_h, in_w, in_ch, out_ch, fh, fw, sy, sx, py, px, dy, dx, groups;
        bool depthwise, per_channel, bias;
        int act_min = -128, act_max = 127;
    };
    const Case table[] = {
        {"3x3 padded, per channel", 1, 8, 8, 3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, true, true},
        {"3x3 padded, one zero point", 1, 8, 8, 3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, false, true},
        {"5x5 strided, odd channels", 1, 11, 9, 5, 7, 5, 5, 2, 2, 2, 1, 1, 1, 1, false, true, true},
        {"1x1, 70 channels, no bias", 1, 4, 5, 9, 70, 1, 1, 1, 1, 0, 0, 1, 1, 1, false, true, false},
        {"dilated 2, padded 2", 1, 9, 9, 3, 4, 3, 3, 1, 1, 2, 2, 2, 2, 1, false, true, true},
        {"dilation (2, 3), stride 2, unpadded", 1, 11, 10, 3, 5, 3, 2, 2, 2, 0, 0, 2, 3, 1, false, true, true},
        {"two groups of 4", 1, 6, 7, 6, 8, 3, 3, 1, 1, 1, 1, 1, 1, 2, false, true, true},
        {"three groups of 2", 1, 5, 5, 9, 6, 3, 3, 1, 1, 1, 1, 1, 1, 3, false, true, true},
        {"two groups of 6, 3 inputs each", 1, 6, 6, 6, 12, 3, 3, 2, 1, 1, 1, 1, 1, 2, false, true, true},
        {"four groups of 1, dilated", 1, 8, 8, 8, 4, 3, 3, 1, 1, 2, 2, 2, 2, 4, false, true, true},
        {"grouped, 66 channels over the block", 1, 4, 4, 6, 66, 3, 3, 1, 1, 1, 1, 1, 1, 3, false, true, true},
        {"narrowed range, two batches", 2, 6, 6, 4, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, true, true, -20, 90},
        // Deep windows: long runs of channels per tap, a group's 500 channels a run.
        {"3x3 by 60 channels, padded", 1, 4, 3, 60, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, true, true},
        {"1x1 by 1000 channels", 1, 2, 3, 1000, 6, 1, 1, 1, 1, 0, 0, 1, 1, 1, false, true, true},
        {"two groups of 500 channels, 2x1", 1, 3, 2, 1000, 4, 2, 1, 1, 1, 1, 0, 1, 1, 2, false, true, true},
        {"depthwise 3x3 padded", 1, 8, 8, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 4, true, true, true},
        {"depthwise 3x3, one zero point", 1, 8, 8, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 4, true, false, true},
        {"depthwise odd channels, strided", 1, 9, 9, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1, 7, true, true, true},
        {"depthwise multiplier 3", 1, 6, 6, 2, 6, 3, 3, 1, 1, 1, 1, 1, 1, 2, true, true, false},
        {"depthwise dilated (2, 3)", 1, 9, 10, 5, 5, 3, 3, 2, 1, 2, 3, 2, 3, 5, true, true, true},
        {"depthwise 70 channels, narrowed", 1, 4, 4, 70, 70, 3, 3, 1, 1, 1, 1, 1, 1, 70, true, true, true, -50, 60},
    };
    std::mt19937 rng(61);
    std::uniform_int_distribution<int> byte(-128, 127), zp(-60, 60), b(-20000, 20000);
    std::uniform_real_distribution<float> sc(0.002f, 0.02f);
    for (const Case& t : table) {
        for (int fr = 0; fr < 2; ++fr) {
            SCOPED_TRACE(std::string(t.name) + (fr ? ", float requantisation" : ", fixed point"));
            rtref::ConvCase g{t.in_h, t.in_w, t.in_ch, t.out_ch, t.fh, t.fw, t.sy, t.sx, t.dy, t.dx, t.py, t.px};
            g.groups = t.depthwise ? 1 : t.groups;
            g.depthwise = t.depthwise;
            const int oh = g.out_h(), ow = g.out_w();
            const size_t in_n = size_t(t.in_h) * t.in_w * t.in_ch;
            std::vector<ai_i8> in(in_n * size_t(t.batches));
            for (auto& v : in) v = ai_i8(byte(rng));
            const size_t w_n = t.depthwise ? size_t(t.fh) * t.fw * t.out_ch : size_t(t.out_ch) * t.fh * t.fw * (t.in_ch / t.groups);
            std::vector<ai_i8> w(w_n);
            for (auto& v : w) v = ai_i8(byte(rng));
            std::vector<ai_i8> wz(t.per_channel ? size_t(t.out_ch) : 1);
            for (auto& v : wz) v = ai_i8(byte(rng));
            // Codes less their zero point past int8 both ways.
            wz[0] = -128;
            if (wz.size() > 1) wz[1] = 127;
            std::vector<float> ws(t.per_channel ? size_t(t.out_ch) : 1);
            for (auto& v : ws) v = sc(rng);
            std::vector<ai_i32> bias(size_t(t.out_ch));
            for (auto& v : bias) v = b(rng);
            rt_conv c{};
            c.in = in.data();
            c.w = w.data();
            c.bias = t.bias ? bias.data() : nullptr;
            c.batches = t.batches;
            c.in_w = t.in_w, c.in_h = t.in_h, c.in_ch = t.in_ch;
            c.out_w = ow, c.out_h = oh, c.out_ch = t.out_ch;
            c.fw = t.fw, c.fh = t.fh, c.sx = t.sx, c.sy = t.sy, c.px = t.px, c.py = t.py, c.dx = t.dx, c.dy = t.dy;
            c.groups = t.depthwise ? 1 : t.groups;
            c.depthwise = t.depthwise;
            c.in_offset = -zp(rng);
            c.out_offset = zp(rng);
            c.in_scale = sc(rng) * 4.0f;
            c.out_scale = sc(rng) * 40.0f;
            c.w_scales = ws.data();
            c.n_w_scales = int(ws.size());
            c.act_min = t.act_min, c.act_max = t.act_max;
            c.float_requant = fr;
            if (t.per_channel) c.w_zero_points = wz.data();
            else c.w_offset = -wz[0];
            // The reference, batch by batch.
            const size_t out_n = size_t(oh) * ow * t.out_ch;
            std::vector<ai_i8> want(out_n * size_t(t.batches));
            const rtref::ConvTaps taps = rtref::taps_of(g);
            for (int bt = 0; bt < t.batches; ++bt)
                for (int y = 0; y < oh; ++y)
                    for (int x = 0; x < ow; ++x)
                        for (int o = 0; o < t.out_ch; ++o) {
                            const int z = wz[t.per_channel ? size_t(o) : 0];
                            int64_t acc = t.bias ? bias[size_t(o)] : 0;
                            taps(y, x, o, [&](size_t i, size_t k) {
                                acc += int64_t(w[k] - z) * (in[in_n * size_t(bt) + i] + c.in_offset);
                            });
                            const float s = ws[t.per_channel ? size_t(o) : 0];
                            int64_t q;
                            if (fr) {
                                const float m = (c.in_scale * s) / c.out_scale;
                                q = int64_t(std::nearbyint(std::clamp(float(acc) * m, -512.0f, 512.0f)));
                            } else {
                                q = rtref::mbqm(int32_t(acc), rtref::quantize(double(c.in_scale) * double(s) / double(c.out_scale)));
                            }
                            want[out_n * size_t(bt) + (size_t(y) * ow + x) * t.out_ch + size_t(o)] =
                                ai_i8(std::clamp<int64_t>(q + c.out_offset, t.act_min, t.act_max));
                        }
            std::vector<ai_i8> fast(want.size(), 0x55), portable(want.size(), -0x55);
            ASSERT_EQ(rt_conv_s8_asym_ok(&c, nullptr), 1);
            c.out = fast.data();
            rt_conv_s8_asym_fast(&c, nullptr);
            c.out = portable.data();
            rt_conv_s8_portable(&c, nullptr);
            EXPECT_EQ(portable, want);
            ASSERT_EQ(fast, want);
        }
    }
}

// Where that body does not serve: a merged pool, channel-first tensors, a depthwise filter past
// 64 taps.
TEST(RuntimeFastKernels, WeightZeroPointBodyRefusesWhatItDoesNotTake) {
    rt_conv c{};
    c.batches = 1;
    c.in_ch = c.out_ch = 4;
    c.fh = c.fw = 3;
    c.dx = c.dy = 1;
    c.groups = 1;
    EXPECT_EQ(rt_conv_s8_asym_ok(&c, nullptr), 1);
    rt_conv_post pooled{};
    pooled.pool_kind = 1;
    EXPECT_EQ(rt_conv_s8_asym_ok(&c, &pooled), 0);
    rt_conv in_first = c, out_first = c, deep_dw = c;
    in_first.in_ch_first = 1;
    out_first.out_ch_first = 1;
    deep_dw.depthwise = 1;
    deep_dw.fh = deep_dw.fw = 9;  // 81 taps
    for (const rt_conv* x : {&in_first, &out_first, &deep_dw}) EXPECT_EQ(rt_conv_s8_asym_ok(x, nullptr), 0);
    deep_dw.fh = 7;  // 63 taps
    EXPECT_EQ(rt_conv_s8_asym_ok(&deep_dw, nullptr), 1);
}
