// Activations: int8 relu/clip requantisation as TFLite Micro's ReluQuantized, look-up tables,
// int8 softmax (close to the real softmax, any axis) and the float kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ai_kernels.h"
#include "ai_math.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace {

TEST(RuntimeNlInt8, ReluAndClipRequantiseAsTfLite) {
    struct Case {
        const char* name;
        float si;
        int zi;
        float so;
        int zo;
        int kind;  // 0 relu, 1 relu6, 2 clip(-1, 1)
    } cases[] = {
        {"relu, same format", 0.05f, -10, 0.05f, -10, 0},
        {"relu, output rescaled", 0.05f, -10, 0.02f, -128, 0},
        {"relu6", 0.05f, 3, 0.03f, -128, 1},
        {"clip -1..1", 0.02f, 0, 0.01f, 0, 2},
    };
    auto in = rtref::random_s8(256, 101);
    for (int i = 0; i < 256; ++i) in[i] = int8_t(i - 128);
    for (const auto& c : cases) {
        const auto qm = rtref::quantize(double(c.si) / double(c.so));
        int lo = std::max(-128, c.zo + int(std::round(0.0f / c.so))), hi = 127;
        if (c.kind == 1) hi = std::min(127, c.zo + int(std::round(6.0f / c.so)));
        if (c.kind == 2) {
            lo = std::max(-128, c.zo + int(std::round(-1.0f / c.so)));
            hi = std::min(127, c.zo + int(std::round(1.0f / c.so)));
        }
        std::vector<ai_i8> expected(256), out(256);
        for (int i = 0; i < 256; ++i)
            expected[i] = ai_i8(std::clamp(c.zo + rtref::mbqm(in[i] - c.zi, qm), lo, hi));
        auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, 1, 1, 256);
        ti.quant({c.si}, c.zi);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 1, 1, 256);
        to.quant({c.so}, c.zo);
        std::vector<float> p = c.kind == 1 ? std::vector<float>{6.0f} : std::vector<float>{-1.0f, 1.0f};
        ai_array params{LISIDUL_FORMAT_FLOAT, ai_size(p.size()), p.data()};
        rtfix::Layer<ai_layer_nl> l;
        l.wire({&ti}, {&to});
        l.l.nl_params = c.kind ? &params : nullptr;
        if (c.kind == 2) forward_clip_integer(l.base());
        else forward_relu_integer(l.base());
        EXPECT_EQ(out, expected) << c.name;
    }
}

TEST(RuntimeNlInt8, ClipOfUnsignedCodesClampsToItsBounds) {
    // A clip of uint8 data (the clip behind a conversion to a narrow unsigned format): bounds as
    // uint8 codes, as int8 codes, or as real values, with and without a zero point.
    struct Case {
        const char* name;
        ai_u32 params_format;
        std::vector<float> real;  // real bounds (float params)
        std::vector<int> codes;   // code bounds otherwise
        float scale;
        int zero;
        int lo, hi;  // expected output codes
    } cases[] = {
        {"u4 range as uint8 codes", LISIDUL_FORMAT_U8, {}, {0, 15}, 0.25f, 0, 0, 15},
        {"uint8 codes around a zero point of 128", LISIDUL_FORMAT_U8, {}, {100, 200}, 0.1f, 128, 100, 200},
        {"int8 codes", LISIDUL_FORMAT_S8, {}, {3, 90}, 0.5f, 0, 3, 90},
        {"real bounds", LISIDUL_FORMAT_FLOAT, {0.0f, 3.75f}, {}, 0.25f, 0, 0, 15},
        {"real bounds around a zero point", LISIDUL_FORMAT_FLOAT, {-1.0f, 2.0f}, {}, 0.05f, 128, 108, 168},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ai_u8> in(256), out(256, 77), expected(256);
        for (int i = 0; i < 256; ++i) {
            in[i] = ai_u8(i);
            expected[i] = ai_u8(std::clamp(i, c.lo, c.hi));
        }
        auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_U8, 1, 1, 1, 256);
        ti.quant({c.scale}, c.zero);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_U8, 1, 1, 1, 256);
        to.quant({c.scale}, c.zero);
        std::vector<ai_u8> u8(c.codes.begin(), c.codes.end());
        std::vector<ai_i8> s8(c.codes.begin(), c.codes.end());
        ai_array params{c.params_format, 2,
                        c.params_format == LISIDUL_FORMAT_U8   ? (ai_handle)u8.data()
                        : c.params_format == LISIDUL_FORMAT_S8 ? (ai_handle)s8.data()
                                                               : (ai_handle)c.real.data()};
        rtfix::Layer<ai_layer_nl> l;
        l.wire({&ti}, {&to});
        l.l.nl_params = &params;
        forward_clip_integer(l.base());
        EXPECT_EQ(out, expected);
    }
}

TEST(RuntimeNlInt8, LookUpTableAndMissingTable) {
    std::vector<ai_i8> lut(256), in = {-128, -1, 0, 1, 127}, out(5);
    for (int i = 0; i < 256; ++i) lut[i] = ai_i8(127 - i);
    ai_array params{LISIDUL_FORMAT_S8, 256, lut.data()};
    auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, 1, 1, 5);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 1, 1, 5);
    rtfix::Layer<ai_layer_nl> l;
    l.wire({&ti}, {&to});
    l.l.nl_params = &params;
    forward_nl_integer(l.base());
    EXPECT_EQ(out, (std::vector<ai_i8>{127, 0, -1, -2, -128}));
    l.l.nl_params = nullptr;
    forward_nl_integer(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
}

TEST(RuntimeNlInt8, SoftmaxNearTheRealValueOnEveryAxis) {
    // Output format of TFLite's int8 softmax: scale 1/256, zero point -128.
    const float in_scale = 0.0625f;
    ai_i32 m, s, dmin;
    ai_softmax_params(1.0, in_scale, &m, &s, &dmin);
    const int h = 3, w = 5, c = 7;
    auto in = rtref::random_s8(size_t(h) * w * c, 111);
    for (ai_u32 axis : {ai_u32(AI_AXIS_CHANNEL), ai_u32(AI_AXIS_WIDTH), ai_u32(AI_AXIS_HEIGHT)}) {
        std::vector<ai_i8> out(in.size());
        auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, h, w, c);
        ti.quant({in_scale}, 0);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, h, w, c);
        to.quant({1.0f / 256}, -128);
        std::vector<ai_i32> p = {m, s, dmin};
        ai_array params{LISIDUL_FORMAT_S32, 3, p.data()};
        rtfix::Layer<ai_layer_sm> l;
        l.wire({&ti}, {&to});
        l.l.nl_params = &params;
        l.l.axis = axis;
        forward_sm_integer(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < c; ++k) {
                    auto idx = [&](int yy, int xx, int kk) { return (yy * w + xx) * c + kk; };
                    double sum = 0, mine = 0;
                    const int n = axis == AI_AXIS_CHANNEL ? c : axis == AI_AXIS_WIDTH ? w : h;
                    for (int j = 0; j < n; ++j) {
                        const int at = axis == AI_AXIS_CHANNEL ? idx(y, x, j) : axis == AI_AXIS_WIDTH ? idx(y, j, k) : idx(j, x, k);
                        sum += std::exp(in_scale * in[at]);
                    }
                    mine = std::exp(in_scale * in[idx(y, x, k)]) / sum;
                    const double code = std::clamp(std::round(mine * 256.0) - 128.0, -128.0, 127.0);
                    ASSERT_NEAR(out[idx(y, x, k)], code, 1.0) << "axis " << axis;
                }
        // The lite form over the same axis gives the same bytes.
        if (axis == AI_AXIS_WIDTH) {
            std::vector<ai_i8> lite(in.size());
            forward_lite_nl_softmax_is8os8(lite.data(), in.data(), ai_u32(in.size()), c, w, m, s, dmin, nullptr);
            EXPECT_EQ(lite, out);
        }
    }
}

// The kernels keep each exponential in the compiler's scratch (one entry per difference to the
// row's maximum above diff_min, 256 at most) and read it back for the output. Whatever the rows,
// they must give the bytes of the form that computes every exponential twice where it reads it
// (the form without a scratch, which the TFLite Micro tests check), write no entry past the
// table, and give the same through the layer, lite and int16-output entries.
TEST(RuntimeNlInt8, SoftmaxExponentialTableGivesTheTwoPassBytes) {
    struct Case {
        const char* name;
        double beta, scale;
        ai_size rows, count, inner;
        int values;  // 0 random, 1 ties at the maximum, 2 all equal, 3 two codes far apart
    } cases[] = {
        {"one row of 10 (each row fills its own entries)", 1.0, 0.1, 1, 10, 1, 0},
        {"one row of 2", 1.0, 0.0625, 1, 2, 1, 3},
        {"64 rows of 10 share the table", 1.0, 0.1, 64, 10, 1, 0},
        {"a row of 1000, longer than the table", 1.0, 0.02, 1, 1000, 1, 0},
        {"rows 6 apart (width axis)", 0.7, 0.1176, 8, 12, 6, 0},
        {"ties at the maximum", 1.0, 0.05, 40, 9, 1, 1},
        {"all equal, 300 rows", 1.0, 0.05, 300, 3, 1, 2},
        {"diff_min cuts at 62: the entry past the table counts", 1.0, 0.25, 20, 40, 1, 0},
        {"beta x scale 20: diff_min -1, a table of one", 1.0, 20.0, 30, 16, 1, 3},
        {"beta x scale 64: the multiplier at its cap", 2.0, 32.0, 30, 16, 1, 1},
        {"beta x scale 2^-20: a sum past 512, every code the lowest", 1.0, 1.0 / 1048576, 3, 2000, 1, 0},
        {"beta x scale 2^-20, a sum just under 512", 1.0, 1.0 / 1048576, 4, 500, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ai_i32 m, s, dmin;
        ai_softmax_params(c.beta, c.scale, &m, &s, &dmin);
        const ai_size entries = ai_size(std::min<ai_i32>(-dmin, 256));
        const ai_size n = c.rows * c.count * c.inner;
        std::vector<ai_i8> in = rtref::random_s8(n, 900 + ai_u32(c.count));
        for (ai_size i = 0; i < n; ++i) {
            if (c.values == 1) in[i] = ai_i8(i % 3 == 0 ? 100 : int(in[i]) % 101);
            if (c.values == 2) in[i] = -7;
            if (c.values == 3) in[i] = ai_i8(i % 2 ? 127 : -128);
        }
        // The form without a table, and the lite form over a table with guards after it.
        std::vector<ai_i8> two_pass(n), lite(n);
        forward_lite_nl_softmax_is8os8(two_pass.data(), in.data(), n, c.inner, c.count, m, s, dmin, nullptr);
        std::vector<ai_i32> table(entries + 8, 0x5a5a5a5a);
        forward_lite_nl_softmax_is8os8(lite.data(), in.data(), n, c.inner, c.count, m, s, dmin, table.data());
        EXPECT_EQ(lite, two_pass);
        EXPECT_EQ(std::vector<ai_i32>(table.begin() + entries, table.end()), std::vector<ai_i32>(8, 0x5a5a5a5a));
        if (c.count == 2000) {
            EXPECT_EQ(two_pass, std::vector<ai_i8>(n, -128));
        }
        if (c.count == 500) {
            EXPECT_NE(two_pass, std::vector<ai_i8>(n, -128));
        }
        // In place.
        std::vector<ai_i8> inout = in;
        forward_lite_nl_softmax_is8os8(inout.data(), inout.data(), n, c.inner, c.count, m, s, dmin, table.data());
        EXPECT_EQ(inout, two_pass);

        // The layer forms: the table is the layer's scratch tensor, exactly as large as planned.
        const ai_u32 axis = c.inner == 1 ? ai_u32(AI_AXIS_CHANNEL) : ai_u32(AI_AXIS_WIDTH);
        const ai_u32 h = c.rows, w = c.inner == 1 ? 1 : c.count, ch = c.inner == 1 ? c.count : c.inner;
        std::vector<ai_i32> p = {m, s, dmin};
        ai_array params{LISIDUL_FORMAT_S32, 3, p.data()};
        std::vector<ai_i32> planned(entries + 8, 0x5a5a5a5a);
        auto ts = rtfix::Tensor::make(planned, LISIDUL_FORMAT_S32, 1, 1, 1, entries);
        ts.t.byte_size = entries * 4;
        auto layer_run = [&](auto* out, ai_u32 out_format, bool with_table, auto forward) {
            auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, h, w, ch);
            ti.quant({float(c.scale)}, 0);
            auto to = rtfix::Tensor::make(*out, out_format, 1, h, w, ch);
            rtfix::Layer<ai_layer_sm> l;
            l.wire({&ti}, {&to});
            l.scratch = {&ts.t};
            l.l.scratch = with_table ? l.scratch.data() : nullptr;
            l.l.n_scratch = with_table ? 1 : 0;
            l.l.nl_params = &params;
            l.l.axis = axis;
            forward(l.base());
            EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        };
        std::vector<ai_i8> by_layer(n);
        layer_run(&by_layer, LISIDUL_FORMAT_S8, true, forward_sm_integer);
        EXPECT_EQ(by_layer, two_pass);
        std::vector<ai_i16> wide(n), wide_two_pass(n);
        layer_run(&wide, LISIDUL_FORMAT_S16, true, forward_sm_s8_s16);
        layer_run(&wide_two_pass, LISIDUL_FORMAT_S16, false, forward_sm_s8_s16);
        EXPECT_EQ(wide, wide_two_pass);
        EXPECT_EQ(std::vector<ai_i32>(planned.begin() + entries, planned.end()), std::vector<ai_i32>(8, 0x5a5a5a5a));
    }
}

TEST(RuntimeNlFloat, KernelsWithinOneMillionth) {
    auto x = rtref::random_f32(600, 121, 8.0f);
    std::vector<float> out(600);
    forward_lite_nl_relu_if32of32(out.data(), x.data(), 600, nullptr);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(out[i], std::max(0.0f, x[i]));
    std::vector<float> clip = {-1.5f, 2.0f};
    forward_lite_nl_clip_if32of32(out.data(), x.data(), 600, clip.data());
    for (int i = 0; i < 600; ++i) ASSERT_EQ(out[i], std::clamp(x[i], -1.5f, 2.0f));
    forward_lite_nl_tanh_if32of32(out.data(), x.data(), 600, nullptr);
    for (int i = 0; i < 600; ++i) ASSERT_NEAR(out[i], std::tanh(double(x[i])), 1e-6);
    forward_lite_nl_sigmoid_if32of32(out.data(), x.data(), 600, nullptr);
    for (int i = 0; i < 600; ++i) ASSERT_NEAR(out[i], 1.0 / (1.0 + std::exp(-double(x[i]))), 1e-6);
    // Softmax over 10 values spaced 6 apart (inner loop 6), 10 outer rows.
    forward_lite_nl_softmax_if32of32(out.data(), x.data(), 600, 6, 10);
    for (int o = 0; o < 10; ++o)
        for (int i = 0; i < 6; ++i) {
            double sum = 0;
            for (int k = 0; k < 10; ++k) sum += std::exp(double(x[o * 60 + k * 6 + i]));
            for (int k = 0; k < 10; ++k)
                ASSERT_NEAR(out[o * 60 + k * 6 + i], std::exp(double(x[o * 60 + k * 6 + i])) / sum, 1e-6);
        }
    // Layer forms, relu6 through the parameter array.
    std::vector<float> p6 = {6.0f};
    ai_array params{LISIDUL_FORMAT_FLOAT, 1, p6.data()};
    auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 600);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 600);
    rtfix::Layer<ai_layer_nl> l;
    l.wire({&ti}, {&to});
    l.l.nl_params = &params;
    forward_relu(l.base());
    for (int i = 0; i < 600; ++i) ASSERT_EQ(out[i], std::clamp(x[i], 0.0f, 6.0f));
}

}  // namespace
