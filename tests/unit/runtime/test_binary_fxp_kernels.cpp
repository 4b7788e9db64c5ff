// The kernels that mix a 1-bit ({-1, +1}) operand with wider ones: 1-bit inputs times float
// dense weights, binary convolutions with 16-bit codes out, and 16-bit codes times binary
// weights, against plain +-1 arithmetic in doubles and integers. 40 channels leave padding bits in each position's last word: activations padded with
// 0, weight rows with 1 (as the generator writes them), and no result may depend on either.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace {

// +-1 rows of `n` values packed: ceil(n / 32) words a row, first value in bit 31, -1 as bit 1.
std::vector<ai_pbits> fxp_pack(const std::vector<int>& v, std::size_t n, bool pad_bit) {
    const std::size_t words = (n + 31) / 32, rows = v.size() / n;
    std::vector<ai_pbits> out(rows * words, 0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < words * 32; ++c)
            if (c < n ? v[r * n + c] < 0 : pad_bit) out[r * words + c / 32] |= ai_pbits(1u) << (31 - c % 32);
    return out;
}

std::vector<int> fxp_signs(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> v(n);
    for (auto& x : v) x = (rng() & 1u) ? 1 : -1;
    return v;
}

TEST(BinaryFxpKernels, DenseIs1Of32Wf32EqualsSignedSumsOfFloatWeights) {
    const ai_u32 n_in = 40, n_out = 5;
    const std::vector<int> x = fxp_signs(n_in, 3);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> w(n_in * n_out), bias(n_out), scale(n_out), offset(n_out);
    for (auto& v : w) v = u(rng);
    for (auto& v : bias) v = u(rng);
    for (auto& v : scale) v = 2.0f * u(rng);
    for (auto& v : offset) v = u(rng);
    const std::vector<ai_pbits> in = fxp_pack(x, n_in, false);
    std::vector<float> plain(n_out), with_bias(n_out), bn(n_out), bn_null(n_out);
    forward_lite_dense_is1of32wf32(plain.data(), in.data(), w.data(), nullptr, nullptr, n_in, n_out);
    forward_lite_dense_is1of32wf32(with_bias.data(), in.data(), w.data(), bias.data(), nullptr, n_in, n_out);
    forward_lite_dense_is1of32wf32_bn(bn.data(), in.data(), w.data(), scale.data(), offset.data(), nullptr, n_in, n_out);
    forward_lite_dense_is1of32wf32_bn(bn_null.data(), in.data(), w.data(), nullptr, nullptr, nullptr, n_in, n_out);
    for (ai_u32 o = 0; o < n_out; ++o) {
        double s = 0;
        for (ai_u32 i = 0; i < n_in; ++i) s += x[i] * static_cast<double>(w[o * n_in + i]);
        EXPECT_NEAR(plain[o], s, 1e-5) << o;
        EXPECT_NEAR(with_bias[o], s + bias[o], 1e-5) << o;
        EXPECT_NEAR(bn[o], scale[o] * s + offset[o], 1e-5) << o;
        EXPECT_NEAR(bn_null[o], s, 1e-5) << o;
    }
}

// The generator's scale 2 / step and offset (N - bias) / step - zero make the kernel's
// scale * m - offset the code (sum + bias) / step + zero; rounded half away from zero and
// saturated. Rows: zero padding (taps beyond the edges add nothing), padding with -1 and with +1
// (they read as that value), strides, a step small enough to saturate both ends, unsigned codes
// (negative sums give 0).
TEST(BinaryFxpKernels, ConvIs1O16Ws1GivesTheRequantisedSumOfSignProducts) {
    enum Pad { ZERO, MINUS, PLUS };
    struct Case {
        bool is_signed;
        Pad pad;
        int fh, fw, sy, sx, py, px;
        double step, zero;
    };
    const std::vector<Case> cases = {
        {true, ZERO, 3, 3, 1, 1, 1, 1, 1.0 / 64, 0.0},   {true, MINUS, 3, 3, 1, 1, 1, 1, 1.0 / 64, 3.0},
        {true, PLUS, 3, 2, 2, 1, 1, 1, 1.0 / 64, 0.0},   {true, MINUS, 3, 3, 2, 2, 1, 0, 1.0 / 4096, 0.0},
        {false, ZERO, 3, 3, 1, 1, 1, 1, 1.0 / 64, 0.0},  {false, PLUS, 2, 2, 1, 2, 1, 1, 1.0 / 4096, 7.0},
        {false, MINUS, 3, 3, 1, 1, 0, 0, 1.0 / 64, 0.0},
    };
    const int in_h = 5, in_w = 6, in_ch = 40, out_ch = 3;
    for (std::size_t ci = 0; ci < cases.size(); ++ci) {
        const Case& k = cases[ci];
        SCOPED_TRACE(ci);
        const int out_h = (in_h + 2 * k.py - k.fh) / k.sy + 1, out_w = (in_w + 2 * k.px - k.fw) / k.sx + 1;
        const std::vector<int> x = fxp_signs(static_cast<std::size_t>(in_h * in_w * in_ch), 11 + static_cast<unsigned>(ci));
        const std::vector<int> w = fxp_signs(static_cast<std::size_t>(out_ch * k.fh * k.fw * in_ch), 29 + static_cast<unsigned>(ci));
        const std::vector<ai_pbits> in = fxp_pack(x, in_ch, false), weights = fxp_pack(w, in_ch, true);
        const double bias[out_ch] = {0.3, -1.7, 2.45};
        const int taps = k.fh * k.fw * in_ch;
        std::vector<float> scale(out_ch), offset(out_ch);
        for (int o = 0; o < out_ch; ++o) {
            scale[o] = static_cast<float>(2.0 / k.step);
            offset[o] = static_cast<float>((taps - bias[o]) / k.step - k.zero);
        }
        const std::size_t n = static_cast<std::size_t>(out_h * out_w * out_ch);
        std::vector<ai_i16> got_s(n, 0x5555);
        std::vector<ai_u16> got_u(n, 0x5555);
        const ai_i32 pad_value = k.pad == MINUS ? -1 : 1;
        if (k.is_signed) {
            if (k.pad == ZERO)
                forward_lite_conv2d_is1os16ws1_bn_pad0_fxp(in.data(), got_s.data(), weights.data(), nullptr, in_ch, out_ch, in_w, in_h,
                                                           out_w, out_h, k.fw, k.fh, k.px, k.py, k.sx, k.sy, scale.data(), offset.data());
            else
                forward_lite_conv2d_is1os16ws1_bn_pad1_fxp(in.data(), got_s.data(), weights.data(), nullptr, in_ch, out_ch, in_w, in_h,
                                                           out_w, out_h, k.fw, k.fh, k.px, k.py, k.sx, k.sy, scale.data(), offset.data(),
                                                           pad_value);
        } else {
            if (k.pad == ZERO)
                forward_lite_conv2d_is1ou16ws1_bn_pad0_fxp(in.data(), got_u.data(), weights.data(), nullptr, in_ch, out_ch, in_w, in_h,
                                                           out_w, out_h, k.fw, k.fh, k.px, k.py, k.sx, k.sy, scale.data(), offset.data());
            else
                forward_lite_conv2d_is1ou16ws1_bn_pad1_optim1_fxp(in.data(), got_u.data(), weights.data(), nullptr, in_ch, out_ch,
                                                                  in_w, in_h, out_w, out_h, k.fw, k.fh, k.px, k.py, k.sx, k.sy,
                                                                  scale.data(), offset.data(), pad_value);
        }
        int saturated = 0, inside = 0;
        for (int oy = 0; oy < out_h; ++oy)
            for (int ox = 0; ox < out_w; ++ox)
                for (int o = 0; o < out_ch; ++o) {
                    double s = 0;
                    for (int ky = 0; ky < k.fh; ++ky)
                        for (int kx = 0; kx < k.fw; ++kx)
                            for (int c = 0; c < in_ch; ++c) {
                                const int iy = oy * k.sy - k.py + ky, ix = ox * k.sx - k.px + kx;
                                const bool in_bounds = iy >= 0 && iy < in_h && ix >= 0 && ix < in_w;
                                const int v = in_bounds ? x[static_cast<std::size_t>((iy * in_w + ix) * in_ch + c)]
                                                        : (k.pad == ZERO ? 0 : pad_value);
                                s += v * w[static_cast<std::size_t>(((o * k.fh + ky) * k.fw + kx) * in_ch + c)];
                            }
                    const double code = (s + bias[o]) / k.step + k.zero;
                    const double r = code >= 0 ? std::floor(code + 0.5) : std::ceil(code - 0.5);
                    const double lo = k.is_signed ? -32768.0 : 0.0, hi = k.is_signed ? 32767.0 : 65535.0;
                    const double want = std::min(hi, std::max(lo, r));
                    (want == lo || want == hi ? saturated : inside)++;
                    const std::size_t at = static_cast<std::size_t>((oy * out_w + ox) * out_ch + o);
                    EXPECT_EQ(k.is_signed ? double(got_s[at]) : double(got_u[at]), want) << oy << " " << ox << " " << o;
                }
        // Each row must show codes inside the range; the 1/4096 rows and unsigned ones also the ends.
        EXPECT_GT(inside, 0);
        if (k.step < 1.0 / 100 || !k.is_signed) {
            EXPECT_GT(saturated, 0);
        }
    }
}

// 16-bit codes times +-1 weights, the input zero point taken off every tap and padded taps
// reading it (the real 0): the plain integer sum, saturated to 16 bits. Rows: zero padding,
// strides, dilations, a non-zero input zero point, codes large enough to saturate.
TEST(BinaryFxpKernels, ConvIs16Os16Ws1SumsTheInputCodesTimesSigns) {
    struct Case {
        int fh, fw, sy, sx, dy, dx, py, px, zero, span;
    };
    const std::vector<Case> cases = {
        {3, 3, 1, 1, 1, 1, 1, 1, 0, 300}, {3, 2, 2, 1, 1, 1, 1, 0, -7, 300},
        {2, 2, 1, 1, 2, 2, 1, 1, 5, 300}, {3, 3, 1, 2, 1, 1, 1, 1, 0, 30000},
    };
    const int in_h = 5, in_w = 6, in_ch = 40, out_ch = 3;
    for (std::size_t ci = 0; ci < cases.size(); ++ci) {
        const Case& k = cases[ci];
        SCOPED_TRACE(ci);
        const int eh = (k.fh - 1) * k.dy + 1, ew = (k.fw - 1) * k.dx + 1;
        const int out_h = (in_h + 2 * k.py - eh) / k.sy + 1, out_w = (in_w + 2 * k.px - ew) / k.sx + 1;
        std::mt19937 rng(101 + static_cast<unsigned>(ci));
        std::uniform_int_distribution<int> u(-k.span, k.span);
        std::vector<ai_i16> x(static_cast<std::size_t>(in_h * in_w * in_ch));
        for (auto& v : x) v = static_cast<ai_i16>(u(rng));
        const std::vector<int> w = fxp_signs(static_cast<std::size_t>(out_ch * k.fh * k.fw * in_ch), 7 + static_cast<unsigned>(ci));
        const std::vector<ai_pbits> weights = fxp_pack(w, in_ch, true);
        std::vector<ai_i16> got(static_cast<std::size_t>(out_h * out_w * out_ch), 0x5555);
        forward_lite_conv2d_is16os16ws1_fxp(x.data(), got.data(), weights.data(), nullptr, in_w, in_h, static_cast<ai_i16>(out_w),
                                            static_cast<ai_i16>(out_h), in_ch, out_ch, static_cast<ai_u32>(w.size()),
                                            static_cast<ai_i16>(k.fh), static_cast<ai_i16>(k.fw), k.px, k.py,
                                            static_cast<ai_i16>(k.sx), static_cast<ai_i16>(k.sy), static_cast<ai_i16>(k.dy),
                                            static_cast<ai_i16>(k.dx), static_cast<ai_i16>(k.zero));
        int saturated = 0, inside = 0;
        for (int oy = 0; oy < out_h; ++oy)
            for (int ox = 0; ox < out_w; ++ox)
                for (int o = 0; o < out_ch; ++o) {
                    long long s = 0;
                    for (int ky = 0; ky < k.fh; ++ky)
                        for (int kx = 0; kx < k.fw; ++kx)
                            for (int c = 0; c < in_ch; ++c) {
                                const int iy = oy * k.sy - k.py + ky * k.dy, ix = ox * k.sx - k.px + kx * k.dx;
                                const bool in_bounds = iy >= 0 && iy < in_h && ix >= 0 && ix < in_w;
                                const long long v = in_bounds ? x[static_cast<std::size_t>((iy * in_w + ix) * in_ch + c)] - k.zero : 0;
                                s += v * w[static_cast<std::size_t>(((o * k.fh + ky) * k.fw + kx) * in_ch + c)];
                            }
                    const long long want = std::min(32767LL, std::max(-32768LL, s));
                    (want == s ? inside : saturated)++;
                    EXPECT_EQ(got[static_cast<std::size_t>((oy * out_w + ox) * out_ch + o)], want) << oy << " " << ox << " " << o;
                }
        EXPECT_GT(inside, 0);
        if (k.span > 1000) {
            EXPECT_GT(saturated, 0);
        }
    }
}

// 8-bit codes times +-1 weights read from a dense layer's record, float out: plain integer sums
// of (code - zero point) * sign, then scale * sum + offset (or + bias, or nothing) in doubles.
// 45 inputs leave the weight rows' second word part used (padding bits set); two input rows;
// int8 codes at both ends of the range and uint8 codes with a zero point above 127.
TEST(BinaryFxpKernels, DenseIs8Of32Ws1ScalesTheSumsOfCodesTimesSigns) {
    const ai_u32 n_in = 45, n_out = 6, rows = 2;
    const std::vector<int> w = fxp_signs(n_in * n_out, 11);
    std::vector<ai_pbits> wp = fxp_pack(w, n_in, true);
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> scale(n_out), offset(n_out);
    for (auto& v : scale) v = u(rng) * 0.01f;
    for (auto& v : offset) v = u(rng);
    struct Case {
        const char* what;
        ai_u32 format;
        int zero;
        int weights;  // 1: none, 2: bias, 3: scale and offset
    };
    for (const Case& c : {Case{"int8, scale and offset", LISIDUL_FORMAT_S8, 0, 3}, Case{"int8 zero -5, bias", LISIDUL_FORMAT_S8, -5, 2},
                          Case{"int8, weights only", LISIDUL_FORMAT_S8, 0, 1},
                          Case{"uint8 zero 200, scale and offset", LISIDUL_FORMAT_U8, 200, 3}}) {
        SCOPED_TRACE(c.what);
        const bool u8 = c.format == LISIDUL_FORMAT_U8;
        std::vector<ai_u8> x(rows * n_in);
        std::vector<int> code(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            code[i] = u8 ? int(rng() % 256) : int(rng() % 256) - 128;
            if (i < 2) code[i] = u8 ? 255 * int(i) : -128 + 255 * int(i);
            x[i] = ai_u8(code[i]);
        }
        std::vector<float> y(rows * n_out, 1234.0f);
        auto tx = rtfix::Tensor::make(x, c.format, 1, 1, rows, n_in);
        tx.quant({0.0078125f}, c.zero);
        auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, rows, n_out);
        auto tw = rtfix::Tensor::make(wp, LISIDUL_FORMAT_S1, 1, 1, 1, ai_u32(wp.size() * 32));
        auto ts = rtfix::Tensor::make(scale, LISIDUL_FORMAT_FLOAT, 1, 1, 1, n_out);
        auto to = rtfix::Tensor::make(offset, LISIDUL_FORMAT_FLOAT, 1, 1, 1, n_out);
        std::vector<rtfix::Tensor*> ws = {&tw};
        if (c.weights == 2) ws.push_back(&to);
        if (c.weights == 3) ws = {&tw, &ts, &to};
        rtfix::Layer<ai_layer_dense_dqnn> l;
        l.wire({&tx}, {&ty}, ws);
        forward_dense_is8of32ws1_bn(l.base());
        ASSERT_EQ(l.l.status, 0);
        for (ai_u32 r = 0; r < rows; ++r)
            for (ai_u32 o = 0; o < n_out; ++o) {
                long acc = 0;
                for (ai_u32 i = 0; i < n_in; ++i) acc += long(code[r * n_in + i] - c.zero) * w[o * n_in + i];
                const double want = c.weights == 3 ? double(scale[o]) * double(acc) + double(offset[o])
                                    : c.weights == 2 ? double(acc) + double(offset[o])
                                                     : double(acc);
                EXPECT_NEAR(y[r * n_out + o], want, 1e-5 * std::max(1.0, std::abs(want))) << r << " " << o;
            }
    }
    // A float input or a 1-bit output is no layer of this kernel: refused, the output untouched.
    std::vector<float> f(n_in), y(n_out, 9.0f);
    auto tf = rtfix::Tensor::make(f, LISIDUL_FORMAT_FLOAT, 1, 1, 1, n_in);
    auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, n_out);
    auto tw = rtfix::Tensor::make(wp, LISIDUL_FORMAT_S1, 1, 1, 1, ai_u32(wp.size() * 32));
    rtfix::Layer<ai_layer_dense_dqnn> l;
    l.wire({&tf}, {&ty}, {&tw});
    forward_dense_is8of32ws1(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(y, std::vector<float>(n_out, 9.0f));
}

}  // namespace
