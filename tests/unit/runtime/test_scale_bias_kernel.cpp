// Per-channel scale and bias: the float kernel rounds as a multiplication then an addition; the
// int8 kernel gives the codes of TFLite's integer MUL into the intermediate quantisation followed
// by its integer ADD, computed here from TFLite's formulas.
#include <gtest/gtest.h>

#include <string>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace unity_test_scale_bias_kernel {

namespace {

// One affine quantisation: a code q stands for the real value s * (q - z).
struct Q {
    float s;
    int z;
};

// Takes the product of the zero-based codes and rescales it by sa * sb / so, then adds the output
// zero point and saturates to int8. With scales 0.05, 0.02 and 0.1 the multiplier is 0.01, so
// codes 7 (zero -3) and 21 (zero 1) give 10 * 20 * 0.01 = 2, plus zero 4: code 6.
int8_t ref_mul(int8_t a, int8_t b, Q qa, Q qb, Q qo) {
    const auto m = rtref::quantize(double(qa.s) * double(qb.s) / double(qo.s));
    return rtref::sat8(int64_t(qo.z) + rtref::mbqm((a - qa.z) * (b - qb.z), m));
}

// Brings both inputs to the common scale twice_max with 20 extra fraction bits, adds them, then
// rescales to the output. With scales 0.1, 0.03 and 0.2, offsets of 2 and 20 from the zero points
// become 1 and 3 (times 2^20), and their sum rescales to 4 before qo.z is added.
int8_t ref_add(int8_t a, int8_t b, Q qa, Q qb, Q qo) {
    const double twice_max = 2.0 * std::max(double(qa.s), double(qb.s));
    const auto m1 = rtref::quantize(double(qa.s) / twice_max);
    const auto m2 = rtref::quantize(double(qb.s) / twice_max);
    const auto mo = rtref::quantize(twice_max / (double(1 << 20) * double(qo.s)));
    // A zero-based int8 code is at most 255 in size, so the shift stays below 2^28; m1 and m2 are
    // at most one half, so the sum s1 + s2 fits int32 too.
    const int32_t s1 = rtref::mbqm((a - qa.z) * (1 << 20), m1);
    const int32_t s2 = rtref::mbqm((b - qb.z) * (1 << 20), m2);
    return rtref::sat8(int64_t(rtref::mbqm(s1 + s2, mo)) + qo.z);
}

TEST(RuntimeScaleBias, Int8GivesTheCodesOfAMultiplicationThenAnAddition) {
    struct Case {
        const char* what;
        ai_u32 h, w, c;
        bool one_scale, one_bias, in_place;
        // qmid is the quantisation of the product before the bias is added; no tensor carries it.
        Q qx, qs, qmid, qb, qo;
    };
    const Case cases[] = {
        {"per channel", 3, 4, 5, false, false, false, {0.05f, -3}, {0.02f, 1}, {0.1f, 4}, {0.03f, 2}, {0.2f, -7}},
        {"single values", 2, 3, 4, true, true, false, {0.04f, 10}, {0.5f, 0}, {0.3f, -20}, {0.01f, -128}, {0.25f, 3}},
        {"in place, saturating", 2, 2, 8, false, true, true, {0.5f, 0}, {0.25f, 0}, {0.01f, 0}, {0.7f, 5}, {0.002f, 0}},
    };
    for (const Case& c : cases) {
        const size_t n = size_t(c.h) * c.w * c.c;
        auto x = rtref::random_s8(n, 81);
        auto s = rtref::random_s8(c.one_scale ? 1 : c.c, 82);
        auto b = rtref::random_s8(c.one_bias ? 1 : c.c, 83);
        std::vector<ai_i8> expected(n), out(n, 0x33);
        for (size_t i = 0; i < n; ++i) {
            // Channels are the innermost dimension, so the flat index modulo c is the channel.
            const size_t k = i % c.c;
            // The product is rounded and saturated to int8 before the addition. In the third case
            // the multiplier is 12.5, so a product of 12 already clips at 127; a single combined
            // rescale would give other codes.
            const int8_t mid = ref_mul(x[i], s[c.one_scale ? 0 : k], c.qx, c.qs, c.qmid);
            expected[i] = ref_add(mid, b[c.one_bias ? 0 : k], c.qmid, c.qb, c.qo);
        }
        // The kernel gets a copy, which the in-place case also uses as its output and overwrites.
        std::vector<ai_i8> xin(x.begin(), x.end());
        auto tx = rtfix::Tensor::make(xin, LISIDUL_FORMAT_S8, 1, c.h, c.w, c.c);
        tx.quant({c.qx.s}, c.qx.z);
        auto ts = rtfix::Tensor::make(s, LISIDUL_FORMAT_S8, 1, 1, 1, ai_u32(s.size()));
        ts.quant({c.qs.s}, c.qs.z);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S8, 1, 1, 1, ai_u32(b.size()));
        tb.quant({c.qb.s}, c.qb.z);
        auto to = c.in_place ? rtfix::Tensor::make(xin, LISIDUL_FORMAT_S8, 1, c.h, c.w, c.c)
                             : rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, c.h, c.w, c.c);
        to.quant({c.qo.s}, c.qo.z);
        rtfix::Layer<ai_layer_scale_bias> l;
        l.wire({&tx}, {&to}, {&ts, &tb});
        l.l.has_scale = 1;
        l.l.has_bias = 1;
        // The layer's own fields hand the kernel the intermediate quantisation used by ref_mul and
        // ref_add.
        l.l.scaled_scale = c.qmid.s;
        l.l.scaled_zero = c.qmid.z;
        forward_scale_bias_integer(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK) << c.what;
        EXPECT_EQ(c.in_place ? xin : out, expected) << c.what;
    }
}

TEST(RuntimeScaleBias, FloatScalesAndAddsAndRefusesAMismatchedLayer) {
    std::vector<float> x = {1.1f, -2.2f, 3.3f, 4.4f, 5.5f, -6.6f}, s = {0.3f, -7.0f, 1e-3f}, b = {10.f, 0.1f, -30.f};
    std::vector<float> out(6, 99.f), expected(6);
    for (size_t i = 0; i < 6; ++i) {
        // The volatile store forces the product to float, so the compiler cannot fuse it with the
        // addition into one rounding. Index 4 is channel 1: 5.5 * -7 + 0.1, about -38.4.
        volatile float p = x[i] * s[i % 3];  // two roundings, as the model's two operators
        expected[i] = p + b[i % 3];
    }
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    auto ts = rtfix::Tensor::make(s, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 3);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 3);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    {
        rtfix::Layer<ai_layer_scale_bias> l;
        l.wire({&tx}, {&to}, {&ts, &tb});
        l.l.has_scale = l.l.has_bias = 1;
        forward_scale_bias(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(out, expected);
    }
    {
        // The bias alone (a scale of ones is not kept).
        rtfix::Layer<ai_layer_scale_bias> l;
        l.wire({&tx}, {&to}, {&tb});
        // has_scale is not set, so the one wired weight is taken as the bias.
        l.l.has_bias = 1;
        forward_scale_bias(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], x[i] + b[i % 3]) << i;
    }
    {
        // Flags that announce two weights with one wired, or a scale of the wrong length: refused,
        // the output untouched.
        std::vector<float> two = {1.f, 2.f};
        auto t2 = rtfix::Tensor::make(two, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
        // The earlier layers wrote to this buffer; without the refill, the final comparison could
        // not show that nothing was written.
        std::fill(out.begin(), out.end(), 99.f);
        rtfix::Layer<ai_layer_scale_bias> l1, l2;
        l1.wire({&tx}, {&to}, {&ts});
        l1.l.has_scale = l1.l.has_bias = 1;
        forward_scale_bias(l1.base());
        EXPECT_EQ(l1.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        l2.wire({&tx}, {&to}, {&t2});
        // The flag agrees with the single weight here, so the refusal comes from its length: two
        // values for three channels.
        l2.l.has_scale = 1;
        forward_scale_bias(l2.base());
        EXPECT_EQ(l2.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        // Both refused layers share this output, so one check covers them.
        EXPECT_EQ(out, std::vector<float>(6, 99.f));
    }
}

}  // namespace

}  // namespace unity_test_scale_bias_kernel
