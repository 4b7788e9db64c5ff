// The activation kernels run with their output over their input, as the memory planner places an
// element-wise activation: every kernel must give the same bits as with two buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace {

using LiteFn = void (*)(ai_handle, const ai_handle, const ai_i32, const ai_handle);
using ArrayFn = void (*)(ai_handle, ai_handle_const, ai_size, const ai_array*, const ai_tensor*, const ai_tensor*);
using LayerFn = void (*)(ai_layer*);

// Negative, zero, positive values near the knees, and values that overflow the exponentials.
std::vector<float> inputs(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = -7.25f + 0.37f * float(i) + ((i % 3) ? 0.0f : 0.5f);
    x[5] = 0.0f;
    x[n - 1] = 95.0f;
    return x;
}

// Unequal bits, NaN included (the same NaN bits in both runs count as equal).
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0) << what << " element " << i << ": " << a[i] << " vs " << b[i];
}

TEST(RuntimeNlInPlace, LiteFloatKernelsGiveTheSameBitsOverTheirInput) {
    struct Case {
        const char* name;
        LiteFn fn;
        std::vector<float> params;  // empty: NULL
    };
    const std::size_t n = 67;  // not a multiple of any block size
    std::vector<float> slopes(n);
    for (std::size_t i = 0; i < n; ++i) slopes[i] = 0.01f * float(i) - 0.2f;
    slopes.insert(slopes.begin(), float(n));  // the lite prelu reads the count first
    const std::vector<Case> cases = {
        {"relu", forward_lite_nl_relu_if32of32, {}},
        {"relu6", forward_lite_nl_relu_if32of32, {6.0f}},
        {"clip", forward_lite_nl_clip_if32of32, {-1.0f, 2.5f}},
        {"sigmoid", forward_lite_nl_sigmoid_if32of32, {}},
        {"tanh", forward_lite_nl_tanh_if32of32, {}},
        {"abs", forward_lite_nl_abs_if32of32, {}},
        {"acos", forward_lite_nl_acos_if32of32, {}},
        {"acosh", forward_lite_nl_acosh_if32of32, {}},
        {"asin", forward_lite_nl_asin_if32of32, {}},
        {"asinh", forward_lite_nl_asinh_if32of32, {}},
        {"atan", forward_lite_nl_atan_if32of32, {}},
        {"atanh", forward_lite_nl_atanh_if32of32, {}},
        {"cosh", forward_lite_nl_cosh_if32of32, {}},
        {"logistic", forward_lite_nl_logistic_if32of32, {}},
        {"reciprocal", forward_lite_nl_reciprocal_if32of32, {}},
        {"sinh", forward_lite_nl_sinh_if32of32, {}},
        {"soft_plus", forward_lite_nl_soft_plus_if32of32, {}},
        {"soft_sign", forward_lite_nl_soft_sign_if32of32, {}},
        {"swish", forward_lite_nl_swish_if32of32, {}},
        {"tan", forward_lite_nl_tan_if32of32, {}},
        {"hard_sigmoid", forward_lite_nl_hard_sigmoid_if32of32, {0.2f, 0.5f}},
        {"relu_thresholded", forward_lite_nl_relu_thresholded_if32of32, {1.0f}},
        {"ceil", forward_lite_nl_ceil_if32of32, {}},
        {"cos", forward_lite_nl_cos_if32of32, {}},
        {"erf", forward_lite_nl_erf_if32of32, {}},
        {"exp", forward_lite_nl_exp_if32of32, {}},
        {"floor", forward_lite_nl_floor_if32of32, {}},
        {"hard_swish", forward_lite_nl_hard_swish_if32of32, {}},
        {"log", forward_lite_nl_log_if32of32, {}},
        {"neg", forward_lite_nl_neg_if32of32, {}},
        {"round", forward_lite_nl_round_if32of32, {}},
        {"rsqrt", forward_lite_nl_rsqrt_if32of32, {}},
        {"sign", forward_lite_nl_sign_if32of32, {}},
        {"sin", forward_lite_nl_sin_if32of32, {}},
        {"sqrt", forward_lite_nl_sqrt_if32of32, {}},
        {"square", forward_lite_nl_square_if32of32, {}},
        {"relu_generic", forward_lite_nl_relu_generic_if32of32, {0.5f, 0.1f, 3.0f}},
        {"elu", forward_lite_nl_elu_if32of32, {1.0f}},
        {"selu", forward_lite_nl_selu_if32of32, {1.67326324f, 1.05070098f}},
        {"gelu", forward_lite_nl_gelu_if32of32, {0.0f}},
        {"gelu_tanh", forward_lite_nl_gelu_if32of32, {1.0f}},
        {"prelu", forward_lite_nl_prelu_if32of32, slopes},
    };
    for (const Case& c : cases) {
        std::vector<float> p = c.params;
        const ai_handle params = p.empty() ? nullptr : p.data();
        std::vector<float> x = inputs(n), apart(n, -99.0f);
        c.fn(apart.data(), x.data(), ai_i32(n), params);
        c.fn(x.data(), x.data(), ai_i32(n), params);
        expect_same_bits(x, apart, c.name);
    }
}

TEST(RuntimeNlInPlace, ArrayFunctionsAndLegacyLayersGiveTheSameBitsOverTheirInput) {
    const std::size_t n = 29;
    // The fused-activation array functions (float forms, and the int8 table).
    struct ArrayCase {
        const char* name;
        ArrayFn fn;
        std::vector<float> params;
    };
    const std::vector<ArrayCase> arrays = {
        {"relu", nl_func_relu_array_f32, {}},
        {"relu6", nl_func_relu_array_f32, {6.0f}},
        {"relu generic", nl_func_relu_array_f32, {0.5f, 0.1f, 3.0f}},
        {"clip", nl_func_clip_array_f32, {-1.0f, 2.5f}},
        {"sigmoid", nl_func_sigmoid_array_f32, {}},
        {"tanh", nl_func_tanh_array_f32, {}},
    };
    for (const ArrayCase& c : arrays) {
        std::vector<float> p = c.params;
        ai_array params{LISIDUL_FORMAT_FLOAT, ai_size(p.size()), p.data()};
        const ai_array* pp = p.empty() ? nullptr : &params;
        std::vector<float> x = inputs(n), apart(n, -99.0f);
        c.fn(apart.data(), x.data(), ai_size(n), pp, nullptr, nullptr);
        c.fn(x.data(), x.data(), ai_size(n), pp, nullptr, nullptr);
        expect_same_bits(x, apart, std::string("array ") + c.name);
    }
    {
        std::vector<ai_i8> lut(256), x(256), apart(256, 0);
        for (int i = 0; i < 256; ++i) {
            lut[std::size_t(i)] = ai_i8((i * 37 + 11) % 256 - 128);
            x[std::size_t(i)] = ai_i8((i * 101) % 256 - 128);
        }
        ai_array params{LISIDUL_FORMAT_FLOAT, 256, lut.data()};
        nl_func_array_integer(apart.data(), x.data(), 256, &params, nullptr, nullptr);
        nl_func_array_integer(x.data(), x.data(), 256, &params, nullptr, nullptr);
        EXPECT_EQ(x, apart) << "int8 table";
    }
    // The legacy layers, their output tensor over their input tensor.
    struct LayerCase {
        const char* name;
        LayerFn fn;
    };
    const std::vector<LayerCase> layers = {
        {"relu", forward_relu}, {"clip", forward_clip}, {"sigmoid", forward_sigmoid}, {"tanh", forward_tanh},
        {"abs", forward_abs},   {"exp", forward_exp},   {"elu", forward_elu},         {"hard_swish", forward_hard_swish},
    };
    for (const LayerCase& c : layers) {
        std::vector<float> x = inputs(n), apart(n, -99.0f);
        auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(n));
        auto ta = rtfix::Tensor::make(apart, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(n));
        rtfix::Layer<ai_layer_nl> two;
        two.wire({&ti}, {&ta});
        c.fn(two.base());
        ASSERT_EQ(two.l.status, AI_LAYER_STATUS_OK) << c.name;
        rtfix::Layer<ai_layer_nl> one;
        one.wire({&ti}, {&ti});
        c.fn(one.base());
        ASSERT_EQ(one.l.status, AI_LAYER_STATUS_OK) << c.name;
        expect_same_bits(x, apart, std::string("layer ") + c.name);
    }
    // prelu reads its slopes from a weight tensor broadcast over the channels.
    std::vector<float> x = inputs(24), apart(24, -99.0f), slope = {3.0f, 0.1f, -0.3f, 0.25f};  // count, slopes
    auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 2, 4, 3);
    auto ta = rtfix::Tensor::make(apart, LISIDUL_FORMAT_FLOAT, 1, 2, 4, 3);
    auto ts = rtfix::Tensor::make(slope, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 3);
    rtfix::Layer<ai_layer_nl> two, one;
    two.wire({&ti}, {&ta}, {&ts});
    forward_prelu(two.base());
    one.wire({&ti}, {&ti}, {&ts});
    forward_prelu(one.base());
    ASSERT_EQ(one.l.status, AI_LAYER_STATUS_OK);
    expect_same_bits(x, apart, "layer prelu");
}

// The relu, relu6 and clip array functions run four lanes at a time where the host has SSE: every
// length (the tail too), every special value (NaN, both zeros, infinities, the bounds themselves)
// gives the portable expression's bits, also over the input.
TEST(RuntimeNlInPlace, VectorReluAndClipGiveThePortableBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> special = {nan, -0.0f, 0.0f, -inf, inf, 6.0f, -1.0f, 2.5f, 5.999f, 6.001f,
                                        -2.5f, 1e-40f, -1e-40f, 3.0f, 100.0f, -100.0f, 0.5f};
    auto relu = [](float x) { return x > 0.0f ? x : 0.0f; };
    auto capped = [&](float x, float cap) {
        const float v = relu(x);
        return v > cap ? cap : v;
    };
    auto clip = [](float x, float lo, float hi) {
        const float v = x > lo ? x : lo;
        return v < hi ? v : hi;
    };
    for (std::size_t n = 1; n <= special.size(); ++n) {
        const std::vector<float> x(special.begin(), special.begin() + std::ptrdiff_t(n));
        struct Case {
            std::string what;
            ArrayFn fn;
            std::vector<float> params;
            std::function<float(float)> want;
        };
        const std::vector<Case> cases = {
            {"relu", nl_func_relu_array_f32, {}, relu},
            {"relu6", nl_func_relu_array_f32, {6.0f}, [&](float v) { return capped(v, 6.0f); }},
            {"relu capped at NaN", nl_func_relu_array_f32, {nan}, [&](float v) { return capped(v, nan); }},
            {"clip", nl_func_clip_array_f32, {-1.0f, 2.5f}, [&](float v) { return clip(v, -1.0f, 2.5f); }},
            {"clip with zero bounds", nl_func_clip_array_f32, {-0.0f, 0.0f}, [&](float v) { return clip(v, -0.0f, 0.0f); }},
            {"clip with NaN bounds", nl_func_clip_array_f32, {nan, nan}, [&](float v) { return clip(v, nan, nan); }},
        };
        for (const Case& c : cases) {
            std::vector<float> p = c.params;
            ai_array params{LISIDUL_FORMAT_FLOAT, ai_size(p.size()), p.data()};
            const ai_array* pp = p.empty() ? nullptr : &params;
            std::vector<float> want(n), got(n, -99.0f), over = x;
            for (std::size_t i = 0; i < n; ++i) want[i] = c.want(x[i]);
            c.fn(got.data(), x.data(), ai_size(n), pp, nullptr, nullptr);
            c.fn(over.data(), over.data(), ai_size(n), pp, nullptr, nullptr);
            expect_same_bits(got, want, c.what + " n=" + std::to_string(n));
            expect_same_bits(over, want, c.what + " over its input, n=" + std::to_string(n));
        }
    }
}

}  // namespace
