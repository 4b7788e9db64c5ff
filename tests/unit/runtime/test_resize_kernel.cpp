// The zero-inserting upsample: every element format it runs (float, int8, uint8) against the
// placement written out here by index, and its refusals, which leave the output as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace unity_test_resize_kernel {

namespace {

// forward_upsample_zeros of an (n, h, w, c) input holding 1, 2, 3, ... into an (n, oh, ow, c)
// output first filled with `fill`.
template <typename T>
std::pair<ai_i32, std::vector<T>> run(ai_u32 format, ai_u32 n, ai_u32 h, ai_u32 w, ai_u32 c, ai_u32 sh, ai_u32 sw,
                                      ai_u32 oh, ai_u32 ow, ai_i32 zero_code, T fill) {
    std::vector<T> x(std::size_t(n) * h * w * c), out(std::size_t(n) * oh * ow * c, fill);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = T(i + 1);
    auto tx = rtfix::Tensor::make(x, format, n, h, w, c);
    auto to = rtfix::Tensor::make(out, format, n, oh, ow, c);
    rtfix::Layer<ai_layer_resize> l;
    l.wire({&tx}, {&to});
    l.l.scale.h = sh;
    l.l.scale.w = sw;
    l.l.zero_code = zero_code;
    forward_upsample_zeros(l.base());
    return {l.l.status, out};
}

// Output element (b, y, x, k): input (b, y / sh, x / sw, k) where both divide, else the gap value.
std::vector<double> expected(ai_u32 n, ai_u32 h, ai_u32 w, ai_u32 c, ai_u32 sh, ai_u32 sw, double gap) {
    const ai_u32 oh = (h - 1) * sh + 1, ow = (w - 1) * sw + 1;
    std::vector<double> out;
    for (ai_u32 b = 0; b < n; ++b)
        for (ai_u32 y = 0; y < oh; ++y)
            for (ai_u32 x = 0; x < ow; ++x)
                for (ai_u32 k = 0; k < c; ++k)
                    out.push_back(y % sh == 0 && x % sw == 0 ? double(((b * h + y / sh) * w + x / sw) * c + k + 1) : gap);
    return out;
}

template <typename T>
std::vector<double> as_doubles(const std::vector<T>& v) {
    return std::vector<double>(v.begin(), v.end());
}

}  // namespace

TEST(RuntimeUpsampleZeros, PlacesTheSamplesScaleApartWithTheZeroBetween) {
    // (2, 3, 4, 2) by (2, 3): (2, 5, 10, 2).
    const auto [sf, f] = run<float>(LISIDUL_FORMAT_FLOAT, 2, 3, 4, 2, 2, 3, 5, 10, 0, -7.0f);
    EXPECT_EQ(sf, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(f), expected(2, 3, 4, 2, 2, 3, 0.0));
    const auto [s8, i8] = run<ai_i8>(LISIDUL_FORMAT_S8, 2, 3, 4, 2, 2, 3, 5, 10, -3, ai_i8(99));
    EXPECT_EQ(s8, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(i8), expected(2, 3, 4, 2, 2, 3, -3.0));
    const auto [su, u8] = run<ai_u8>(LISIDUL_FORMAT_U8, 1, 3, 2, 3, 3, 1, 7, 2, 128, ai_u8(1));
    EXPECT_EQ(su, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(u8), expected(1, 3, 2, 3, 3, 1, 128.0));
    // Scale 1: a copy.
    const auto [s1, c1] = run<float>(LISIDUL_FORMAT_FLOAT, 1, 2, 3, 2, 1, 1, 2, 3, 0, -7.0f);
    EXPECT_EQ(s1, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(c1), expected(1, 2, 3, 2, 1, 1, 0.0));
}

TEST(RuntimeUpsampleZeros, RefusesSizesOffTheRuleAndWritesNothing) {
    struct Bad {
        const char* what;
        ai_u32 sh, sw, oh, ow;
        ai_i32 zero;
    };
    const Bad bad[] = {
        {"an output one row short", 2, 2, 4, 5, 0},
        {"an output one column long", 2, 2, 5, 6, 0},
        {"a scale of 0", 0, 2, 1, 5, 0},
        {"a gap code outside 8 bits", 2, 2, 5, 5, 300},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        const auto [status, out] = run<ai_i8>(LISIDUL_FORMAT_S8, 1, 3, 3, 2, b.sh, b.sw, b.oh, b.ow, b.zero, ai_i8(99));
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
        for (ai_i8 v : out) ASSERT_EQ(v, 99);
    }
}

// The linear resize refuses, leaving its output as it was: uint8 tensors, int8 under a rule
// TFLite's integer kernel has not (or a batch that changes), a coordinate rule it does not know, a scale of 0, a batch that changes, a channel-first tensor. A 2 x 2 -> 3 x 3
// align_corners resize of a ramp (every output a bilinear mean of its neighbours) runs.
TEST(RuntimeResizeLinear, RefusesWhatItCannotRunAndInterpolatesARamp) {
    struct Case {
        const char* what;
        ai_u32 format;
        ai_i32 coordinate;
        float scale;
        ai_u32 out_n;
        ai_u32 flags;
        float scale_ch = 1.0f;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"uint8", LISIDUL_FORMAT_U8, 1, 1.5f, 1, 0},       {"coordinate 4", LISIDUL_FORMAT_FLOAT, 4, 1.5f, 1, 0},
        {"coordinate 7", LISIDUL_FORMAT_FLOAT, 7, 1.5f, 1, 0},
        {"int8 pytorch_half_pixel", LISIDUL_FORMAT_S8, 3, 1.5f, 1, 0},
        {"int8 batch 2", LISIDUL_FORMAT_S8, 1, 1.5f, 2, 0},
        {"scale 0", LISIDUL_FORMAT_FLOAT, 1, 0.0f, 1, 0},  {"batch 2", LISIDUL_FORMAT_FLOAT, 1, 1.5f, 2, 0},
        {"channel first", LISIDUL_FORMAT_FLOAT, 1, 1.5f, 1, QVAI_FLAG_CHANNEL_FIRST},
        {"runs", LISIDUL_FORMAT_FLOAT, 1, 1.5f, 1, 0},
        // The channel axis's scale divides its coordinates, kept or not.
        {"channel scale 0", LISIDUL_FORMAT_FLOAT, 1, 1.5f, 1, 0, 0.0f},
        {"channel scale NaN", LISIDUL_FORMAT_FLOAT, 1, 1.5f, 1, 0, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x = {0.0f, 2.0f, 4.0f, 6.0f}, out(9 * c.out_n, -7.0f);
        auto tx = rtfix::Tensor::make(x, c.format, 1, 2, 2, 1);
        auto to = rtfix::Tensor::make(out, c.format, c.out_n, 3, 3, 1);
        to.t.flags = c.flags;
        rtfix::Layer<ai_layer_resize> l;
        l.wire({&tx}, {&to});
        l.l.coordinate = c.coordinate;
        l.l.scale_h = c.scale;
        l.l.scale_w = c.scale;
        l.l.scale_ch = c.scale_ch;
        forward_resize_linear(l.base());
        if (std::string(c.what).rfind("runs", 0) == 0) {
            EXPECT_EQ(l.l.status, 0);
            // Rows at input rows 0, 0.5, 1 and columns likewise: 4 * row + 2 * column.
            EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 2, 3, 4, 4, 5, 6}));
        } else {
            EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
            EXPECT_EQ(out, std::vector<float>(9 * c.out_n, -7.0f));
        }
    }
}

// The nearest resize against a numpy evaluation of ONNX's rules (coordinate, then rounding, then
// clamping): each row maps `in` samples to `out`, given as the input index each output takes. A
// row runs along w on float32, along h on int8 and along ch on uint8, so every axis and element
// size moves the samples the table names, codes unchanged.
TEST(RuntimeResizeNearest, EveryRuleAndRoundingPicksTheSamplesNumpyPicks) {
    struct Row {
        ai_i32 coordinate, mode;
        ai_u32 in, out;
        std::vector<ai_u32> picks;
    };
    // coordinate 0 half_pixel, 1 align_corners, 2 asymmetric, 3 pytorch_half_pixel,
    // 4 tf_half_pixel_for_nn; mode 0 round_prefer_floor, 1 round_prefer_ceil, 2 floor, 3 ceil.
    const std::vector<Row> rows = {
        {0, 0, 4, 8, {0, 0, 1, 1, 2, 2, 3, 3}},
        {0, 0, 5, 3, {0, 2, 4}},
        {0, 3, 6, 4, {1, 2, 4, 5}},
        {1, 2, 3, 7, {0, 0, 0, 1, 1, 1, 2}},
        {1, 1, 3, 7, {0, 0, 1, 1, 1, 2, 2}},
        {1, 0, 3, 5, {0, 0, 1, 1, 2}},  // halves: down
        {1, 1, 3, 5, {0, 1, 1, 2, 2}},  // halves: up
        {2, 0, 2, 4, {0, 0, 1, 1}},
        {2, 1, 2, 4, {0, 1, 1, 1}},  // clamped at the end
        {2, 2, 4, 2, {0, 2}},
        {2, 1, 4, 10, {0, 0, 1, 1, 2, 2, 2, 3, 3, 3}},
        {3, 0, 4, 1, {0}},
        {3, 3, 5, 9, {0, 1, 1, 2, 2, 3, 4, 4, 4}},
        {4, 2, 5, 3, {0, 2, 4}},
        {4, 0, 3, 8, {0, 1, 1, 1, 2, 2, 2, 2}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("coordinate " + std::to_string(r.coordinate) + " mode " + std::to_string(r.mode) + " " +
                     std::to_string(r.in) + " -> " + std::to_string(r.out));
        const float scale = float(r.out) / float(r.in);
        auto setup = [&](rtfix::Layer<ai_layer_resize>& l, int axis) {
            l.l.coordinate = r.coordinate;
            l.l.nearest_mode = r.mode;
            l.l.scale_h = axis == 0 ? scale : 1.0f;
            l.l.scale_w = axis == 1 ? scale : 1.0f;
            l.l.scale_ch = axis == 2 ? scale : 1.0f;
        };
        {
            std::vector<float> x(r.in), out(r.out, -7.0f), want;
            for (ai_u32 k = 0; k < r.in; ++k) x[k] = 0.25f + float(k);
            for (ai_u32 p : r.picks) want.push_back(x[p]);
            auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, r.in, 1);
            // The output is the model's (flagged as such): the same codes as an activation's.
            auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT | AI_FMT_FLAG_IS_IO, 1, 1, r.out, 1);
            rtfix::Layer<ai_layer_resize> l;
            l.wire({&tx}, {&to});
            setup(l, 1);
            forward_resize_nearest(l.base());
            EXPECT_EQ(l.l.status, 0);
            EXPECT_EQ(out, want) << "float32 along w";
        }
        {
            std::vector<ai_i8> x(r.in), out(r.out, ai_i8(99)), want;
            for (ai_u32 k = 0; k < r.in; ++k) x[k] = ai_i8(-128 + 17 * int(k));
            for (ai_u32 p : r.picks) want.push_back(x[p]);
            auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_S8 | AI_FMT_FLAG_IS_IO, 1, r.in, 1, 1);  // the model's input
            auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, r.out, 1, 1);
            rtfix::Layer<ai_layer_resize> l;
            l.wire({&tx}, {&to});
            setup(l, 0);
            forward_resize_nearest(l.base());
            EXPECT_EQ(l.l.status, 0);
            EXPECT_EQ(out, want) << "int8 along h";
        }
        {
            std::vector<ai_u8> x(r.in), out(r.out, ai_u8(1)), want;
            for (ai_u32 k = 0; k < r.in; ++k) x[k] = ai_u8(255 - 13 * int(k));
            for (ai_u32 p : r.picks) want.push_back(x[p]);
            auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_U8, 1, 1, 1, r.in);
            auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_U8, 1, 1, 1, r.out);
            rtfix::Layer<ai_layer_resize> l;
            l.wire({&tx}, {&to});
            setup(l, 2);
            forward_resize_nearest(l.base());
            EXPECT_EQ(l.l.status, 0);
            EXPECT_EQ(out, want) << "uint8 along ch";
        }
    }
}

// What the nearest resize refuses, output untouched: a rule or rounding it does not know, a crop of
// integer codes whose extrapolation code is no 8-bit code, a scale of 0, formats that differ, a batch that changes, a channel-first tensor.
TEST(RuntimeResizeNearest, RefusesWhatItCannotRunAndWritesNothing) {
    struct Case {
        const char* what;
        ai_i32 coordinate, mode;
        float scale;
        ai_u32 out_format, out_n, flags;
        ai_i32 code = 0;
        float scale_ch = 1.0f;
    };
    const std::vector<Case> cases = {
        {"tf_crop_and_resize on int8, an extrapolation code outside 8 bits", 5, 0, 1.5f, LISIDUL_FORMAT_S8, 1, 0, 300},
        {"tf_crop_and_resize on int8, an extrapolation code below -128", 5, 0, 1.5f, LISIDUL_FORMAT_S8, 1, 0, -129},
        {"coordinate 7", 7, 0, 1.5f, LISIDUL_FORMAT_S8, 1, 0},
        {"mode 4", 0, 4, 1.5f, LISIDUL_FORMAT_S8, 1, 0},
        {"scale 0", 0, 0, 0.0f, LISIDUL_FORMAT_S8, 1, 0},
        {"int8 to uint8", 0, 0, 1.5f, LISIDUL_FORMAT_U8, 1, 0},
        {"batch 2", 0, 0, 1.5f, LISIDUL_FORMAT_S8, 2, 0},
        {"channel first", 0, 0, 1.5f, LISIDUL_FORMAT_S8, 1, QVAI_FLAG_CHANNEL_FIRST},
        {"channel scale 0", 0, 0, 1.5f, LISIDUL_FORMAT_S8, 1, 0, 0, 0.0f},
        {"channel scale NaN", 0, 0, 1.5f, LISIDUL_FORMAT_S8, 1, 0, 0, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ai_i8> x = {1, 2, 3, 4}, out(9 * c.out_n, ai_i8(99));
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_S8, 1, 2, 2, 1);
        auto to = rtfix::Tensor::make(out, c.out_format, c.out_n, 3, 3, 1);
        to.t.flags = c.flags;
        rtfix::Layer<ai_layer_resize> l;
        l.wire({&tx}, {&to});
        l.l.coordinate = c.coordinate;
        l.l.nearest_mode = c.mode;
        l.l.scale_h = c.scale;
        l.l.scale_w = c.scale;
        l.l.scale_ch = c.scale_ch;
        l.l.extrapolation_code = c.code;
        forward_resize_nearest(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(out, std::vector<ai_i8>(9 * c.out_n, ai_i8(99)));
    }
}

// tf_crop_and_resize, worked by hand: a 2 x 2 ramp (4 * row + 2 * column) read over rows 0..1 and
// columns -0.5..1 of the input: column coordinates -0.5 (outside: the extrapolation value), 0.25
// and 1; row coordinates 0, 0.5 and 1. The nearest kernel (round_prefer_floor) picks columns
// 0.25 -> 0 and 1 -> 1 from the same coordinates.
TEST(RuntimeResizeLinear, CropReadsTheRegionAndExtrapolatesOutsideIt) {
    for (const bool nearest : {false, true}) {
        SCOPED_TRACE(nearest ? "nearest" : "linear");
        std::vector<float> x = {0.0f, 2.0f, 4.0f, 6.0f}, out(9, -7.0f);
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 1);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 3, 3, 1);
        rtfix::Layer<ai_layer_resize> l;
        l.wire({&tx}, {&to});
        l.l.coordinate = 5;
        l.l.scale_h = l.l.scale_w = l.l.scale_ch = 1.0f;
        l.l.roi_h[0] = 0.0f;
        l.l.roi_h[1] = 1.0f;
        l.l.roi_w[0] = -0.5f;
        l.l.roi_w[1] = 1.0f;
        l.l.roi_ch[0] = 0.0f;
        l.l.roi_ch[1] = 1.0f;
        l.l.extrapolation = -3.0f;
        if (nearest)
            forward_resize_nearest(l.base());
        else
            forward_resize_linear(l.base());
        EXPECT_EQ(l.l.status, 0);
        if (nearest)
            EXPECT_EQ(out, (std::vector<float>{-3, 0, 2, -3, 0, 2, -3, 4, 6}));
        else
            EXPECT_EQ(out, (std::vector<float>{-3, 0.5f, 2, -3, 2.5f, 4, -3, 4.5f, 6}));
    }
    // The nearest crop on int8 codes: the same picks, the extrapolation code outside.
    std::vector<ai_i8> x = {0, 2, 4, 6}, out(9, ai_i8(99));
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_S8, 1, 2, 2, 1);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 3, 3, 1);
    rtfix::Layer<ai_layer_resize> l;
    l.wire({&tx}, {&to});
    l.l.coordinate = 5;
    l.l.scale_h = l.l.scale_w = l.l.scale_ch = 1.0f;
    l.l.roi_h[1] = l.l.roi_w[1] = l.l.roi_ch[1] = 1.0f;
    l.l.roi_w[0] = -0.5f;
    l.l.extrapolation = 5.0f;  // the float value: not what an int8 output takes
    l.l.extrapolation_code = -3;
    forward_resize_nearest(l.base());
    EXPECT_EQ(l.l.status, 0);
    EXPECT_EQ(out, (std::vector<ai_i8>{-3, 0, 2, -3, 0, 2, -3, 4, 6}));
}

// Antialias on a shrinking axis, worked by hand: 1, 2, 3, 4 along w to 2 samples (half_pixel,
// scale 0.5). The triangle widens to 2 samples a side: output 0 centres at 1.0 and weighs samples
// -1 (the edge's 1), 0, 1, 2 by 0.25, 0.75, 0.75, 0.25 (sum 2): 1.625; output 1 centres at 3.0 over
// samples 1..4 (4 the edge's 4): 3.375. The plain kernel would give 1.5 and 3.5.
TEST(RuntimeResizeLinear, AntialiasWidensTheFilterOfAShrinkingAxis) {
    std::vector<float> x = {1, 2, 3, 4}, out(2, -7.0f);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 4, 1);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 2, 1);
    rtfix::Layer<ai_layer_resize> l;
    l.wire({&tx}, {&to});
    l.l.coordinate = 0;
    l.l.scale_h = l.l.scale_ch = 1.0f;
    l.l.scale_w = 0.5f;
    l.l.antialias = 1;
    forward_resize_linear(l.base());
    EXPECT_EQ(l.l.status, 0);
    EXPECT_EQ(out, (std::vector<float>{1.625f, 3.375f}));
    // Not over a cropped region: refused, the output untouched.
    std::fill(out.begin(), out.end(), -7.0f);
    l.l.coordinate = 5;
    l.l.status = 0;
    forward_resize_linear(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(out, (std::vector<float>{-7.0f, -7.0f}));
}

// The cubic kernel's scale-and-translate filters: the gaussian (radius 1.5, sigma 0.5) along w at
// a scale of 1 still smooths, as TensorFlow's does (taps at distance 0 and 1, the edge's outside
// one dropped, weights normalised), the value written out here from exp(-2); antialias at a scale
// of 1 changes nothing; what the filters do not run is refused with the output untouched.
TEST(RuntimeResizeCubic, FiltersSmoothAtHalfPixelCentresAndRefuseTheRest) {
    struct Case {
        const char* what;
        ai_i32 filter, coordinate, antialias;
        float scale_ch;
    };
    const std::vector<Case> cases = {{"filter 8", 8, 0, 0, 1.0f},
                                     {"asymmetric", 3, 2, 0, 1.0f},
                                     {"channel scaled", 3, 0, 0, 2.0f},
                                     {"runs", 3, 0, 0, 1.0f},
                                     {"runs antialiased", 3, 0, 1, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x = {1.0f, 2.0f, 4.0f}, out(3, -7.0f);
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 3, 1);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 3, 1);
        rtfix::Layer<ai_layer_resize> l;
        l.wire({&tx}, {&to});
        l.l.coordinate = c.coordinate;
        l.l.scale_h = l.l.scale_w = 1.0f;
        l.l.scale_ch = c.scale_ch;
        l.l.antialias = c.antialias;
        l.l.resample_filter = c.filter;
        forward_resize_cubic(l.base());
        if (std::string(c.what).rfind("runs", 0) == 0) {
            EXPECT_EQ(l.l.status, 0);
            const double e = std::exp(-2.0);
            const std::vector<double> want = {(1 + 2 * e) / (1 + e), (e + 2 + 4 * e) / (1 + 2 * e), (2 * e + 4) / (1 + e)};
            for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-6) << i;
        } else {
            EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
            EXPECT_EQ(out, std::vector<float>(3, -7.0f));
        }
    }
}

// TensorFlow's widened filters and its area resize, worked by hand along w. 1, 2, 3, 4 to 2
// samples: the triangle (filter 5) widened to 2 samples a side centres output 0 at 1.0 over the
// samples inside the input, 0, 1, 2, by 0.75, 0.75, 0.25 (sum 1.75): 3 / 1.75; output 1 at 3.0 over
// 1, 2, 3: 5.75 / 1.75 (the edge-reading rule of the linear kernel gives 1.625 and 3.375). Without
// antialias the triangle at 1.0 is sample 0 and 1 alike: 1.5, 3.5. 1, 2, 3 to 2 by area (filter 7):
// [0, 1.5) is 1 and half of 2, over 1.5: 4 / 3; [1.5, 3) 8 / 3.
TEST(RuntimeResizeCubic, WidenedFiltersAndAreaFollowTensorFlow) {
    struct Case {
        const char* what;
        std::vector<float> x;
        ai_i32 filter, antialias;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {"triangle antialiased", {1, 2, 3, 4}, 5, 1, {3.0 / 1.75, 5.75 / 1.75}},
        {"triangle", {1, 2, 3, 4}, 5, 0, {1.5, 3.5}},
        {"area", {1, 2, 3}, 7, 0, {4.0 / 3.0, 8.0 / 3.0}},
        {"area ignores antialias", {1, 2, 3}, 7, 1, {4.0 / 3.0, 8.0 / 3.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x = c.x, out(2, -7.0f);
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, static_cast<ai_u32>(x.size()), 1);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 2, 1);
        rtfix::Layer<ai_layer_resize> l;
        l.wire({&tx}, {&to});
        l.l.coordinate = 0;
        l.l.scale_h = l.l.scale_ch = 1.0f;
        l.l.scale_w = 2.0f / static_cast<float>(x.size());
        l.l.antialias = c.antialias;
        l.l.resample_filter = c.filter;
        forward_resize_cubic(l.base());
        EXPECT_EQ(l.l.status, 0);
        for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(out[i], c.want[i], 1e-6) << i;
    }
}

}  // namespace unity_test_resize_kernel
