// Element-wise add, subtract and multiply against TFLite's integer formulas (input multipliers
// with a left shift of 20 for add and subtract, one multiplier for mul), with broadcasting. The
// subtraction's multipliers are derived in single precision, as TFLite Micro derives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace {

struct Q {
    float s;
    int z;
};

// TFLite's subtract divides its scales in single precision, its add in double.
int8_t ref_add(int8_t a, int8_t b, Q qa, Q qb, Q qo, bool sub) {
    const double twice_max = 2.0 * std::max(double(qa.s), double(qb.s));
    const float twice_max_f = 2.0f * std::max(qa.s, qb.s);
    const auto m1 = rtref::quantize(sub ? double(qa.s / twice_max_f) : double(qa.s) / twice_max);
    const auto m2 = rtref::quantize(sub ? double(qb.s / twice_max_f) : double(qb.s) / twice_max);
    const auto mo = rtref::quantize(sub ? double(twice_max_f / (float(1 << 20) * qo.s))
                                        : twice_max / (double(1 << 20) * double(qo.s)));
    const int32_t s1 = rtref::mbqm((a - qa.z) * (1 << 20), m1);
    const int32_t s2 = rtref::mbqm((b - qb.z) * (1 << 20), m2);
    return rtref::sat8(int64_t(rtref::mbqm(sub ? s1 - s2 : s1 + s2, mo)) + qo.z);
}

int8_t ref_mul(int8_t a, int8_t b, Q qa, Q qb, Q qo) {
    const auto m = rtref::quantize(double(qa.s) * double(qb.s) / double(qo.s));
    return rtref::sat8(int64_t(qo.z) + rtref::mbqm((a - qa.z) * (b - qb.z), m));
}

struct Shape {
    ai_u32 h, w, c;
};

struct Case {
    std::string name;
    Shape a, b, o;
    Q qa, qb, qo;
};

TEST(RuntimeEltwiseInt8, AddSubMulWithBroadcastAndDifferingScales) {
    const Case cases[] = {
        {"same shapes, same scales", {3, 4, 5}, {3, 4, 5}, {3, 4, 5}, {0.05f, 0}, {0.05f, 0}, {0.1f, 0}},
        {"differing scales and zero points", {3, 4, 5}, {3, 4, 5}, {3, 4, 5}, {0.05f, -3}, {0.021f, 7}, {0.07f, 2}},
        {"broadcast channel vector", {3, 4, 5}, {1, 1, 5}, {3, 4, 5}, {0.04f, 1}, {0.3f, -2}, {0.2f, -5}},
        {"broadcast scalar", {2, 3, 4}, {1, 1, 1}, {2, 3, 4}, {0.01f, -128}, {0.5f, 0}, {0.05f, 10}},
        {"broadcast per-pixel over channels", {2, 3, 4}, {2, 3, 1}, {2, 3, 4}, {0.03f, 5}, {0.03f, -5}, {0.06f, 0}},
        {"both broadcast", {1, 3, 4}, {2, 1, 4}, {2, 3, 4}, {0.02f, 0}, {0.08f, 3}, {0.1f, -1}},
        {"output scale much smaller: saturation", {2, 2, 8}, {2, 2, 8}, {2, 2, 8}, {0.5f, 0}, {0.25f, 0}, {0.001f, 0}},
    };
    for (const auto& c : cases) {
        auto a = rtref::random_s8(size_t(c.a.h) * c.a.w * c.a.c, 71);
        auto b = rtref::random_s8(size_t(c.b.h) * c.b.w * c.b.c, 72);
        for (int op = 0; op < 3; ++op) {
            std::vector<ai_i8> out(size_t(c.o.h) * c.o.w * c.o.c, 0x33), expected(out.size());
            for (ai_u32 y = 0; y < c.o.h; ++y)
                for (ai_u32 x = 0; x < c.o.w; ++x)
                    for (ai_u32 k = 0; k < c.o.c; ++k) {
                        auto at = [&](const std::vector<int8_t>& v, Shape s) {
                            return v[((s.h == 1 ? 0 : y) * s.w + (s.w == 1 ? 0 : x)) * s.c + (s.c == 1 ? 0 : k)];
                        };
                        const int8_t va = at(a, c.a), vb = at(b, c.b);
                        expected[(y * c.o.w + x) * c.o.c + k] =
                            op == 2 ? ref_mul(va, vb, c.qa, c.qb, c.qo) : ref_add(va, vb, c.qa, c.qb, c.qo, op == 1);
                    }
            auto ta = rtfix::Tensor::make(a, LISIDUL_FORMAT_S8, 1, c.a.h, c.a.w, c.a.c);
            ta.quant({c.qa.s}, c.qa.z);
            auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S8, 1, c.b.h, c.b.w, c.b.c);
            tb.quant({c.qb.s}, c.qb.z);
            auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, c.o.h, c.o.w, c.o.c);
            to.quant({c.qo.s}, c.qo.z);
            rtfix::Layer<ai_layer_eltwise> l;
            l.wire({&ta, &tb}, {&to});
            l.l.operation = op == 0 ? ai_sum_f32 : op == 1 ? ai_sub_f32 : ai_mul_f32;
            l.l.buffer_operation = op == 0 ? ai_sum_buffer_INT8 : op == 1 ? ai_sub_buffer_INT8 : ai_mul_buffer_INT8;
            forward_eltwise_integer_INT8(l.base());
            EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
            EXPECT_EQ(out, expected) << c.name << " op " << op;
        }
    }
}

// The float kernels of ONNX's quantised arithmetic against a double-precision evaluation: each
// operand dequantised, the operation, the quotient by the output scale rounded half to even, the
// zero point added after (QuantizeLinear) or before the rounding (QLinearAdd / QLinearMul). The
// scales are powers of two and the zero points odd: every other sum is an exact tie, and the two
// orders differ on each one. The operand b broadcasts along the channels.
TEST(RuntimeEltwiseInt8, FloatKernelsRoundTiesToEven) {
    struct FloatCase {
        const char* name;
        bool is_unsigned;
        int op;  // 0 add, 1 sub, 2 mul
        bool zero_first;
        Q qa, qb, qo;
    };
    const FloatCase cases[] = {
        {"s8 add", false, 0, false, {0.0625f, 3}, {0.0625f, -5}, {0.125f, 1}},
        {"s8 sub", false, 1, false, {0.0625f, 3}, {0.0625f, -5}, {0.125f, 1}},
        {"s8 mul", false, 2, false, {0.125f, 1}, {0.25f, -2}, {0.0625f, 3}},
        {"u8 add", true, 0, false, {0.0625f, 128}, {0.0625f, 120}, {0.125f, 131}},
        {"s8 add, zero point first", false, 0, true, {0.0625f, 3}, {0.0625f, -5}, {0.125f, 1}},
        {"u8 mul, zero point first", true, 2, true, {0.125f, 128}, {0.25f, 126}, {0.0625f, 129}},
    };
    const ai_u32 h = 3, w = 4, c = 6;
    for (const auto& k : cases) {
        const int lo = k.is_unsigned ? 0 : -128, hi = k.is_unsigned ? 255 : 127;
        const auto ra = rtref::random_s8(size_t(h) * w * c, 81), rb = rtref::random_s8(c, 82);
        // The codes of either type (unsigned ones shifted by 128), the output filled with a marker. A
        // product's codes stay near the zero points (its results inside the range, half its odd
        // products ties).
        std::vector<ai_u8> a(ra.size()), b(rb.size()), out(ra.size(), 0x5a), expected(ra.size());
        auto spread = [&](int8_t v) { return ai_u8((k.op == 2 ? v % 12 : v) + (k.is_unsigned ? 128 : 0)); };
        for (size_t i = 0; i < a.size(); ++i) a[i] = spread(ra[i]);
        for (size_t i = 0; i < b.size(); ++i) b[i] = spread(rb[i]);
        auto code = [&](ai_u8 v) { return k.is_unsigned ? int(v) : int(int8_t(v)); };
        int ties = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            const double va = double(k.qa.s) * (code(a[i]) - k.qa.z), vb = double(k.qb.s) * (code(b[i % c]) - k.qb.z);
            const double q = (k.op == 0 ? va + vb : k.op == 1 ? va - vb : va * vb) / double(k.qo.s);
            ties += q - std::floor(q) == 0.5;
            const double y = k.zero_first ? std::nearbyint(q + k.qo.z) : std::nearbyint(q) + k.qo.z;
            expected[i] = ai_u8(int(std::clamp(y, double(lo), double(hi))));
        }
        const ai_u32 fmt = k.is_unsigned ? LISIDUL_FORMAT_U8 : LISIDUL_FORMAT_S8;
        auto ta = rtfix::Tensor::make(a, fmt, 1, h, w, c);
        ta.quant({k.qa.s}, k.qa.z);
        auto tb = rtfix::Tensor::make(b, fmt, 1, 1, 1, c);
        tb.quant({k.qb.s}, k.qb.z);
        auto to = rtfix::Tensor::make(out, fmt, 1, h, w, c);
        to.quant({k.qo.s}, k.qo.z);
        rtfix::Layer<ai_layer_eltwise> l;
        l.wire({&ta, &tb}, {&to});
        l.l.operation = k.op == 0 ? ai_sum_f32 : k.op == 1 ? ai_sub_f32 : ai_mul_f32;
        (k.zero_first ? forward_eltwise_integer_float_qlinear : forward_eltwise_integer_float)(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK) << k.name;
        EXPECT_GT(ties, int(a.size()) / 8) << k.name << ": too few ties to show the rounding";
        EXPECT_EQ(out, expected) << k.name;
    }
    // Operands of two code types are refused, the output untouched.
    std::vector<ai_u8> a(6, 1), out(6, 0x5a);
    std::vector<ai_i8> b(6, 1);
    auto ta = rtfix::Tensor::make(a, LISIDUL_FORMAT_U8, 1, 1, 1, 6);
    ta.quant({0.5f}, 128);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S8, 1, 1, 1, 6);
    tb.quant({0.5f}, 0);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_U8, 1, 1, 1, 6);
    to.quant({0.5f}, 128);
    rtfix::Layer<ai_layer_eltwise> l;
    l.wire({&ta, &tb}, {&to});
    l.l.operation = ai_sum_f32;
    forward_eltwise_integer_float(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(out, std::vector<ai_u8>(6, 0x5a));
}

TEST(RuntimeEltwiseFloat, BroadcastAndRefusedShapes) {
    std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {10, 20, 30}, out(6);
    auto ta = rtfix::Tensor::make(a, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 3);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    rtfix::Layer<ai_layer_eltwise> l;
    l.wire({&ta, &tb}, {&to});
    l.l.operation = ai_sub_f32;
    l.l.buffer_operation = ai_sub_buffer_f32;
    forward_eltwise(l.base());
    EXPECT_EQ(out, (std::vector<float>{-9, -18, -27, -6, -15, -24}));
    l.l.buffer_operation = ai_mul_buffer_f32;
    forward_eltwise(l.base());
    EXPECT_EQ(out, (std::vector<float>{10, 40, 90, 40, 100, 180}));
    // An operand that is neither the output's size nor 1 on an axis is refused, output untouched.
    std::vector<float> bad = {1, 2};
    auto tbad = rtfix::Tensor::make(bad, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
    rtfix::Layer<ai_layer_eltwise> l2;
    l2.wire({&ta, &tbad}, {&to});
    l2.l.buffer_operation = ai_sum_buffer_f32;
    std::fill(out.begin(), out.end(), 7.0f);
    forward_eltwise(l2.base());
    EXPECT_EQ(l2.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(out, std::vector<float>(6, 7.0f));
    EXPECT_EQ(ai_sum_f32(1.5f, 2.25f), 3.75f);
    EXPECT_EQ(ai_mul_f32(1.5f, -2.0f), -3.0f);
}

}  // namespace
