// Pools: TFLite's average rounding (half away from zero), padding, count_include_pad, and the
// lite max pool with requantisation.
#include <gtest/gtest.h>

#include <cmath>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace {

struct PoolCase {
    const char* name;
    int h, w, c, ph, pw, sy, sx, pad_y, pad_x, oh, ow;
    bool include_pad;
};

// Average of the valid window positions, as TFLite Micro rounds it.
int8_t ref_avg(const std::vector<int8_t>& in, const PoolCase& p, int y, int x, int k) {
    int sum = 0, n = 0;
    for (int a = 0; a < p.ph; ++a)
        for (int b = 0; b < p.pw; ++b) {
            const int iy = y * p.sy - p.pad_y + a, ix = x * p.sx - p.pad_x + b;
            if (iy < 0 || ix < 0 || iy >= p.h || ix >= p.w) continue;
            sum += in[(iy * p.w + ix) * p.c + k];
            ++n;
        }
    if (p.include_pad) n = p.ph * p.pw;
    // Exact rational rounding, half away from zero.
    const double q = double(sum) / n;
    return rtref::sat8(int64_t(q < 0 ? -std::floor(-q + 0.5) : std::floor(q + 0.5)));
}

int8_t ref_max(const std::vector<int8_t>& in, const PoolCase& p, int y, int x, int k) {
    int m = -128;
    for (int a = 0; a < p.ph; ++a)
        for (int b = 0; b < p.pw; ++b) {
            const int iy = y * p.sy - p.pad_y + a, ix = x * p.sx - p.pad_x + b;
            if (iy < 0 || ix < 0 || iy >= p.h || ix >= p.w) continue;
            m = std::max(m, int(in[(iy * p.w + ix) * p.c + k]));
        }
    return int8_t(m);
}

TEST(RuntimePoolInt8, AverageAndMaxAgainstReference) {
    const PoolCase cases[] = {
        {"2x2 stride 2", 6, 6, 3, 2, 2, 2, 2, 0, 0, 3, 3, false},
        {"3x3 stride 1", 5, 6, 2, 3, 3, 1, 1, 0, 0, 3, 4, false},
        {"3x3 stride 2 padded (same)", 7, 7, 4, 3, 3, 2, 2, 1, 1, 4, 4, false},
        {"padded, pad counted", 7, 7, 4, 3, 3, 2, 2, 1, 1, 4, 4, true},
        {"global", 4, 5, 3, 4, 5, 1, 1, 0, 0, 1, 1, false},
    };
    for (const auto& p : cases) {
        auto in = rtref::random_s8(size_t(p.h) * p.w * p.c, 81);
        for (int kind = 0; kind < 2; ++kind) {
            std::vector<ai_i8> out(size_t(p.oh) * p.ow * p.c), expected(out.size());
            for (int y = 0; y < p.oh; ++y)
                for (int x = 0; x < p.ow; ++x)
                    for (int k = 0; k < p.c; ++k)
                        expected[(y * p.ow + x) * p.c + k] = kind ? ref_max(in, p, y, x, k) : ref_avg(in, p, y, x, k);
            auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, p.h, p.w, p.c);
            ti.quant({0.1f}, -4);
            auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, p.oh, p.ow, p.c);
            to.quant({0.1f}, -4);
            rtfix::Layer<ai_layer_pool> l;
            l.wire({&ti}, {&to});
            l.l.pool_size = AI_SHAPE_2D_INIT(p.pw, p.ph);
            l.l.pool_stride = AI_SHAPE_2D_INIT(p.sx, p.sy);
            l.l.pool_pad = AI_SHAPE_INIT(4, p.pad_y, p.pad_x, p.pad_y, p.pad_x);
            l.l.count_include_pad = p.include_pad;
            if (kind) forward_mp_integer_INT8(l.base());
            else forward_ap_integer_INT8(l.base());
            EXPECT_EQ(out, expected) << p.name << (kind ? " max" : " average");
        }
    }
}

TEST(RuntimePoolInt8, AverageRoundsHalfAwayFromZero) {
    // Windows of two: sums 3 and -3 give 1.5 and -1.5, which round to 2 and -2; 1 and -1 to 1, -1.
    std::vector<ai_i8> in = {1, 2, -1, -2, 0, 1, 0, -1}, out(4);
    auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, 1, 8, 1);
    ti.quant({1.0f}, 0);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 1, 4, 1);
    to.quant({1.0f}, 0);
    rtfix::Layer<ai_layer_pool> l;
    l.wire({&ti}, {&to});
    l.l.pool_size = AI_SHAPE_2D_INIT(2, 1);
    l.l.pool_stride = AI_SHAPE_2D_INIT(2, 1);
    forward_ap_integer_INT8(l.base());
    EXPECT_EQ(out, (std::vector<ai_i8>{2, -2, 1, -1}));
}

TEST(RuntimePoolInt8, LiteMaxPoolRequantisesAndHandlesNegativeScale) {
    auto in = rtref::random_s8(6 * 6 * 2, 91);
    std::vector<ai_i8> out(3 * 3 * 2), expected(out.size());
    // Positive scale, ratio 0.75, zero points -3 -> 2.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 2; ++k) {
                int m = -128;
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b) m = std::max(m, int(in[((2 * y + a) * 6 + 2 * x + b) * 2 + k]));
                expected[(y * 3 + x) * 2 + k] = rtref::sat8(std::lround(float(m + 3) * 0.75f) + 2);
            }
    forward_lite_maxpool_is8os8_scalepos(in.data(), out.data(), 6, 6, 2, 2, 2, 0, 0, 2, 2, 3, 3, 0.75f, -3, 2);
    EXPECT_EQ(out, expected);
    // Equal formats: the plain maximum.
    std::vector<ai_i8> same(out.size());
    forward_lite_maxpool_is8os8_scalepos(in.data(), same.data(), 6, 6, 2, 2, 2, 0, 0, 2, 2, 3, 3, 1.0f, 0, 0);
    const PoolCase p{"2x2", 6, 6, 2, 2, 2, 2, 2, 0, 0, 3, 3, false};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 2; ++k) EXPECT_EQ(same[(y * 3 + x) * 2 + k], ref_max(in, p, y, x, k));
    // Negative input scale: the largest real value is the smallest code.
    std::vector<ai_i8> neg(out.size()), neg_expected(out.size());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 2; ++k) {
                int m = 127;
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b) m = std::min(m, int(in[((2 * y + a) * 6 + 2 * x + b) * 2 + k]));
                neg_expected[(y * 3 + x) * 2 + k] = rtref::sat8(std::lround(float(m) * -0.5f));
            }
    forward_lite_maxpool_is8os8_scaleneg(in.data(), neg.data(), 6, 6, 2, 2, 2, 0, 0, 2, 2, 3, 3, -0.5f, 0, 0);
    EXPECT_EQ(neg, neg_expected);
}

TEST(RuntimePoolFloat, AverageExcludesPadUnlessAsked) {
    std::vector<float> in = {1, 2, 3, 4}, out(4);
    auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 1);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 1);
    rtfix::Layer<ai_layer_pool> l;
    l.wire({&ti}, {&to});
    l.l.pool_size = AI_SHAPE_2D_INIT(2, 2);
    l.l.pool_stride = AI_SHAPE_2D_INIT(1, 1);
    l.l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 1, 1);
    forward_ap(l.base());
    EXPECT_EQ(out, (std::vector<float>{2.5f, 3.0f, 3.5f, 4.0f}));
    l.l.count_include_pad = 1;
    forward_ap(l.base());
    EXPECT_EQ(out, (std::vector<float>{2.5f, 1.5f, 1.75f, 1.0f}));
    forward_mp(l.base());
    EXPECT_EQ(out, (std::vector<float>{4, 4, 4, 4}));
}

}  // namespace
