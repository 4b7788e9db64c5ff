// The 1-bit ({-1, +1}) kernels: the float <-> packed sign conversions, the binary dense
// kernel and the binary convolutions (also on 8- and 16-bit input codes, and the dense layer-record forms on
// several positions), against plain arithmetic; and the conversions of 4-bit codes. Channel counts that are not multiples of 32
// leave padding bits in each position's last word: activations are padded with 0 here, weight
// rows with 1 (as the generator writes them), and no result may depend on either.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ai_kernels.h"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "unit/support/rt_layers.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace {

using rtfix::Layer;
using rtfix::Tensor;

// Packs +-1 rows of `n` values: ceil(n / 32) words a row, first value in bit 31, -1 as bit 1.
std::vector<ai_pbits> pack_rows(const std::vector<float>& v, std::size_t n, bool pad_bit) {
    const std::size_t words = (n + 31) / 32, rows = v.size() / n;
    std::vector<ai_pbits> out(rows * words, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < words * 32; ++c) {
            const bool bit = c < n ? v[r * n + c] < 0 : pad_bit;
            if (bit) out[r * words + c / 32] |= ai_pbits(1u) << (31 - c % 32);
        }
    }
    return out;
}

std::vector<float> random_signs(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (auto& x : v) x = (rng() & 1u) ? 1.0f : -1.0f;
    return v;
}

// The parameters the compiler makes for a convolution of `spec` with a float bias: the layer in
// a graph behind a stand-in input, completed by Conv2D::add_missing_parameters (a weights record
// of zeros: what follows comes from the bias and the formats only).
corvane::ParamList completed_params(const corvane::conv_test::ConvLayerSpec& spec, const std::vector<float>& bias,
                                    const char* scheme) {
    using namespace corvane;
    auto conv = conv_test::spec_conv(spec);
    auto rec = [](NdArray a) {
        auto r = std::make_shared<ValueMap>();
        r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
        return r;
    };
    conv->set_attribute("use_bias", Value(true));
    conv->set_format("bias", AIFormat::get_default_float32());
    conv->set_format("c_bias", AIFormat::get_default_float32());
    conv->set_params({rec(NdArray::zeros({spec.co, spec.filter[0], spec.filter[1], spec.cin})),
                      rec(NdArray::from_values<float>(bias))});
    AIGraph graph;
    auto src = testing_support::stand_in("src");
    graph.add_layer(src);
    graph.add_layer(conv, {{src, 0}});
    EXPECT_EQ(conv->get_quant_scheme("c_"), scheme);
    EXPECT_TRUE(conv->add_missing_parameters());
    return conv->get_params();
}

// The thresholds of the binary-output schemes: the second record, one a channel.
std::vector<ai_i32> compiler_thresholds(const corvane::conv_test::ConvLayerSpec& spec, const std::vector<float>& bias,
                                        const char* scheme) {
    const corvane::ParamList p = completed_params(spec, bias, scheme);
    std::vector<ai_i32> threshold;
    EXPECT_EQ(p.size(), 2u);
    if (p.size() != 2u) return threshold;
    for (double v : p[1]->at("values").as_array()->to_doubles()) threshold.push_back(ai_i32(v));
    EXPECT_EQ(threshold.size(), bias.size());
    return threshold;
}

// The integer sum over output (oy, ox)'s window of term(input position, ky, kx, c), with stride,
// top/left pad and dilation; padded taps add nothing (they hold the real 0).
struct Window {
    ai_u32 h, w, cin, fh, fw, stride, pad, dil;
};
template <class Term>
long long window_sum(const Window& g, ai_u32 oy, ai_u32 ox, Term term) {
    long long acc = 0;
    for (ai_u32 ky = 0; ky < g.fh; ++ky)
        for (ai_u32 kx = 0; kx < g.fw; ++kx) {
            const int iy = int(oy * g.stride + ky * g.dil) - int(g.pad), ix = int(ox * g.stride + kx * g.dil) - int(g.pad);
            if (iy < 0 || iy >= int(g.h) || ix < 0 || ix >= int(g.w)) continue;
            for (ai_u32 c = 0; c < g.cin; ++c) acc += term((std::size_t(iy) * g.w + std::size_t(ix)) * g.cin + c, ky, kx, c);
        }
    return acc;
}

// A convolution record's stride, dilation and pads (all four sides) from the window.
void set_window(Layer<ai_layer_conv2d_dqnn>& l, const Window& g) {
    l.l.filter_stride.w = l.l.filter_stride.h = g.stride;
    l.l.dilation.w = l.l.dilation.h = g.dil;
    l.l.filter_pad.size = 4;
    for (int i = 0; i < 4; ++i) l.l.filter_pad.data[i] = ai_i32(g.pad);
}

// Every bit of a 1-bit output (oh, ow, cout) against the sign of z(oy, ox, o), sign(0) = +1, and
// the bits beyond the channels 0; counts the z of 0, above and below.
struct SignCounts {
    int ties = 0, plus = 0, minus = 0;
};
template <class Z>
void expect_signs(const std::vector<ai_pbits>& y, ai_u32 oh, ai_u32 ow, ai_u32 cout, Z z_of, SignCounts& n) {
    const std::size_t out_words = (cout + 31) / 32;
    for (ai_u32 oy = 0; oy < oh; ++oy)
        for (ai_u32 ox = 0; ox < ow; ++ox) {
            const ai_pbits* row = y.data() + (std::size_t(oy) * ow + ox) * out_words;
            for (ai_u32 o = 0; o < cout; ++o) {
                const double z = z_of(oy, ox, o);
                n.ties += z == 0.0;
                n.plus += z > 0.0;
                n.minus += z < 0.0;
                const bool bit = (row[o / 32] >> (31 - o % 32)) & 1u;
                EXPECT_EQ(bit, z < 0.0) << oy << " " << ox << " " << o << ": z " << z;
            }
            if (cout % 32) {
                EXPECT_EQ(row[out_words - 1] & ~(0xFFFFFFFFu << (32 - cout % 32)), 0u);
            }
        }
}

TEST(BinaryKernels, QuantizePacksSignsPerPositionAndDequantizeReadsThemBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> x;
        ai_u32 h, ch;
        std::vector<ai_pbits> words;
    };
    std::vector<float> forty(40, 0.25f);
    forty[0] = -3.0f;
    forty[39] = -0.0f;  // negative zero is not negative: +1
    const std::vector<Case> cases = {
        // 1, -1, 0, -0.5: bits 0 1 0 1 at the top, the rest padding 0.
        {{1.0f, -1.0f, 0.0f, -0.5f}, 1, 4, {0x50000000u}},
        // Two positions of three channels: each starts a word of its own.
        {{-1.0f, 2.0f, -7.0f, nan, 0.0f, -1e-30f}, 2, 3, {0xA0000000u, 0xA0000000u}},
        // 32 channels fill one word exactly.
        {std::vector<float>(32, -1.0f), 1, 32, {0xFFFFFFFFu}},
        // 40 channels: a full word and a word of 8 values.
        {forty, 1, 40, {0x80000000u, 0x00000000u}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ch);
        std::vector<float> x = k.x;
        std::vector<ai_pbits> packed(k.words.size(), 0xDEADBEEFu);
        Tensor in = Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, k.h, 1, k.ch);
        Tensor out = Tensor::make(packed, LISIDUL_FORMAT_S1, 1, k.h, 1, k.ch);
        out.quant({2.0f}, 0);
        Layer<ai_layer_quantize> q;
        q.wire({&in}, {&out});
        forward_quantize(q.base());
        ASSERT_EQ(q.l.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(packed, k.words);

        std::vector<float> back(x.size(), 99.0f);
        Tensor f = Tensor::make(back, LISIDUL_FORMAT_FLOAT, 1, k.h, 1, k.ch);
        Layer<ai_layer_dequantize> d;
        d.wire({&out}, {&f});
        forward_dequantize(d.base());
        ASSERT_EQ(d.l.status, AI_LAYER_STATUS_OK);
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(back[i], k.x[i] >= 0.0f ? 1.0f : -1.0f) << i;
    }
}

TEST(BinaryKernels, ConversionsRefuseAPackedBufferTooShortForWordAlignedPositions) {
    // 8 positions of 4 channels need 8 words (32 bytes), not the 4 bytes their 32 bits fill.
    std::vector<float> x(32, 1.0f);
    std::vector<ai_pbits> packed(1, 0);
    Tensor in = Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 8, 1, 4);
    Tensor out = Tensor::make(packed, LISIDUL_FORMAT_S1, 1, 8, 1, 4);
    Layer<ai_layer_quantize> q;
    q.wire({&in}, {&out});
    forward_quantize(q.base());
    EXPECT_EQ(q.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    Layer<ai_layer_dequantize> d;
    d.wire({&out}, {&in});
    forward_dequantize(d.base());
    EXPECT_EQ(d.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(x, std::vector<float>(32, 1.0f));
}

TEST(BinaryKernels, DenseIs1Of32Ws1EqualsTheSumOfSignProducts) {
    struct Case {
        ai_u32 n_in, n_out;
        bool bias;
    };
    const std::vector<Case> cases = {{1, 3, false}, {5, 4, true}, {32, 2, false}, {40, 7, true}, {100, 10, false}, {512, 10, true}};
    unsigned seed = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.n_in);
        const auto x = random_signs(k.n_in, seed++);
        const auto w = random_signs(std::size_t(k.n_in) * k.n_out, seed++);
        const auto b = random_signs(k.n_out, seed++);
        const auto px = pack_rows(x, k.n_in, false);
        const auto pw = pack_rows(w, k.n_in, true);
        const auto pb = pack_rows(b, k.n_out, true);
        std::vector<float> y(k.n_out, 1234.0f);
        forward_lite_dense_is1of32ws1(y.data(), px.data(), pw.data(), k.bias ? pb.data() : nullptr, nullptr, k.n_in, k.n_out);
        for (ai_u32 o = 0; o < k.n_out; ++o) {
            float ref = k.bias ? b[o] : 0.0f;
            for (ai_u32 i = 0; i < k.n_in; ++i) ref += x[i] * w[std::size_t(o) * k.n_in + i];
            EXPECT_EQ(y[o], ref) << "output " << o;
        }
    }
}

// The dense kernel with a fused normalisation: scale x sum + offset, a NULL scale standing for 1
// (a dense bias alone), a NULL offset for 0.
TEST(BinaryKernels, DenseIs1Of32Ws1BnScalesAndOffsetsTheSumOfSignProducts) {
    struct Case {
        ai_u32 n_in, n_out;
        bool scale, offset;
    };
    unsigned seed = 200;
    for (const Case& k : {Case{40, 7, false, true}, Case{32, 3, true, true}, Case{70, 5, true, false}, Case{1, 2, false, false}}) {
        SCOPED_TRACE(k.n_in);
        const auto x = random_signs(k.n_in, seed++);
        const auto w = random_signs(std::size_t(k.n_in) * k.n_out, seed++);
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        std::vector<float> scale(k.n_out), offset(k.n_out), y(k.n_out, 1234.0f);
        for (ai_u32 o = 0; o < k.n_out; ++o) {
            scale[o] = u(rng);
            offset[o] = u(rng);
        }
        const auto px = pack_rows(x, k.n_in, false);
        const auto pw = pack_rows(w, k.n_in, true);
        forward_lite_dense_is1of32ws1_bn_args args = {y.data(), px.data(), pw.data(), k.scale ? scale.data() : nullptr,
                                                      k.offset ? offset.data() : nullptr, nullptr, k.n_in, k.n_out};
        forward_lite_dense_is1of32ws1_bn(&args);
        for (ai_u32 o = 0; o < k.n_out; ++o) {
            float sum = 0.0f;
            for (ai_u32 i = 0; i < k.n_in; ++i) sum += x[i] * w[std::size_t(o) * k.n_in + i];
            const float ref = (k.scale ? scale[o] * sum : sum) + (k.offset ? offset[o] : 0.0f);
            EXPECT_EQ(y[o], ref) << "output " << o;
        }
    }
}

// Float inputs times packed +-1 weight rows: plain float sums of +-x, plus the bias bit's +-1, or
// scaled and offset (NULL scale: 1).
TEST(BinaryKernels, DenseIf32Of32Ws1EqualsTheSumOfSignedInputs) {
    unsigned seed = 400;
    for (ai_u32 n_in : {1u, 31u, 33u, 100u}) {
        SCOPED_TRACE(n_in);
        const ai_u32 n_out = 4;
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        std::vector<float> x(n_in), scale(n_out), offset(n_out), y(n_out), ybn(n_out);
        for (auto& v : x) v = u(rng);
        for (ai_u32 o = 0; o < n_out; ++o) {
            scale[o] = u(rng);
            offset[o] = u(rng);
        }
        const auto w = random_signs(std::size_t(n_in) * n_out, seed++);
        const auto b = random_signs(n_out, seed++);
        const auto pw = pack_rows(w, n_in, true);
        const auto pb = pack_rows(b, n_out, true);
        forward_lite_dense_if32of32ws1(y.data(), x.data(), pw.data(), pb.data(), nullptr, n_in, n_out);
        forward_lite_dense_if32of32ws1_bn(ybn.data(), x.data(), pw.data(), n_in % 2 ? scale.data() : nullptr, offset.data(),
                                          nullptr, n_in, n_out);
        for (ai_u32 o = 0; o < n_out; ++o) {
            double sum = 0;
            for (ai_u32 i = 0; i < n_in; ++i) sum += double(x[i]) * w[std::size_t(o) * n_in + i];
            EXPECT_NEAR(y[o], sum + b[o], 1e-5) << o;
            EXPECT_NEAR(ybn[o], (n_in % 2 ? scale[o] * sum : sum) + offset[o], 1e-5) << o;
        }
    }
}

// Binary dense layers with a binary output: bit o is the sign of the sum of +-1 products plus the
// {-1, +1} bias bit, or of scale x sum + offset for the _bn form (NULL scale 1, NULL offset 0),
// with sign(0) = +1; against plain arithmetic. Even input counts and integer offsets at scale +-1
// put sums exactly on 0; a zero scale leaves the offset's sign; the bits beyond the outputs are 0.
TEST(BinaryKernels, DenseIs1Os1Ws1GivesTheSignOfTheSum) {
    struct Case {
        ai_u32 n_in, n_out;
        bool bias, bn, scale, offset;
    };
    unsigned seed = 700;
    int ties = 0;
    for (const Case& k : {Case{4, 3, false, false, false, false}, Case{40, 33, true, false, false, false}, Case{64, 40, false, false, false, false},
                          Case{44, 45, false, true, true, true}, Case{33, 7, false, true, false, true}, Case{40, 32, false, true, true, false}}) {
        SCOPED_TRACE(std::to_string(k.n_in) + " x " + std::to_string(k.n_out));
        const auto x = random_signs(k.n_in, seed++);
        const auto w = random_signs(std::size_t(k.n_in) * k.n_out, seed++);
        const auto b = random_signs(k.n_out, seed++);
        std::mt19937 rng(seed++);
        std::vector<float> scale(k.n_out), offset(k.n_out);
        for (ai_u32 o = 0; o < k.n_out; ++o) {
            // Scales +1, -1, 0 and fractions; offsets integers and fractions.
            const int kind = int(o % 4);
            scale[o] = kind == 0 ? 1.0f : kind == 1 ? -1.0f : kind == 2 ? 0.0f : std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
            offset[o] = o % 3 ? float(int(rng() % 9) - 4) : std::uniform_real_distribution<float>(-6.0f, 6.0f)(rng);
        }
        const auto px = pack_rows(x, k.n_in, false);
        const auto pw = pack_rows(w, k.n_in, true);
        const auto pb = pack_rows(b, k.n_out, true);
        const std::size_t words = (k.n_out + 31) / 32;
        std::vector<ai_pbits> y(words, 0xFFFFFFFFu);
        if (k.bn)
            forward_lite_dense_is1os1ws1_bn(y.data(), px.data(), pw.data(), k.scale ? scale.data() : nullptr,
                                            k.offset ? offset.data() : nullptr, nullptr, k.n_in, k.n_out);
        else
            forward_lite_dense_is1os1ws1(y.data(), px.data(), pw.data(), k.bias ? pb.data() : nullptr, nullptr, k.n_in, k.n_out);
        for (ai_u32 o = 0; o < k.n_out; ++o) {
            double sum = 0;
            for (ai_u32 i = 0; i < k.n_in; ++i) sum += x[i] * w[std::size_t(o) * k.n_in + i];
            double z = sum;
            if (k.bn) z = (k.scale ? double(scale[o]) * sum : sum) + (k.offset ? double(offset[o]) : 0.0);
            else if (k.bias) z += b[o];
            ties += z == 0.0;
            EXPECT_EQ(bool((y[o / 32] >> (31 - o % 32)) & 1u), z < 0.0) << "output " << o << ": z " << z;
        }
        if (k.n_out % 32) {
            EXPECT_EQ(y[words - 1] & ~(0xFFFFFFFFu << (32 - k.n_out % 32)), 0u);
        }
    }
    EXPECT_GT(ties, 5);
}

// Binary convolutions with a float output on their layer record: against a plain float
// convolution of the +-1 values, padded positions reading the pad value (+1 or -1), then
// out = scale * m - offset (+ bias), m the matching signs over all taps (so the default scale 2
// and offset taps give the sum of products itself).
TEST(BinaryKernels, ConvIs1Of32Ws1EqualsFloatConvolutionOfSigns) {
    struct Case {
        const char* what;
        void (*kernel)(ai_layer*);
        ai_u32 h, w, cin, cout, fh, fw, stride, pad;
        ai_i32 pad_value;
        bool bias, unit_scale;  // unit_scale: scale 2, offset taps
        bool depthwise = false;  // weights (fh, fw, c), output channel c reading channel c only
    };
    const std::vector<Case> cases = {
        {"1x1, 33 channels", forward_pw_is1of32ws1_bn, 3, 4, 33, 5, 1, 1, 1, 0, 0, false, true},
        {"1x1 optim1, 64 channels, bias, scale and offset", forward_pw_is1of32ws1_bn_optim1, 2, 2, 64, 3, 1, 1, 1, 0, 0, true, false},
        {"3x3 padded with +1", forward_conv2d_is1of32ws1_bn_pad1, 5, 4, 7, 6, 3, 3, 1, 1, 1, false, true},
        {"3x3 padded with -1, 40 channels", forward_conv2d_is1of32ws1_bn_pad1, 4, 5, 40, 3, 3, 3, 1, 1, -1, true, true},
        {"3x3 stride 2 padded with -1", forward_conv2d_is1of32ws1_bn_pad1, 7, 6, 5, 4, 3, 3, 2, 1, -1, false, false},
        {"5x3 padded by 2 with +1, scale and offset", forward_conv2d_is1of32ws1_bn_pad1, 4, 4, 3, 2, 5, 3, 1, 2, 1, true, false},
        {"depthwise 3x3 padded with +1, 7 channels", forward_dw_is1of32ws1_bn_pad1, 5, 4, 7, 7, 3, 3, 1, 1, 1, false, true, true},
        {"depthwise 3x3 padded with -1, 40 channels, bias", forward_dw_is1of32ws1_bn_pad1, 4, 5, 40, 40, 3, 3, 1, 1, -1, true, true,
         true},
        {"depthwise 3x2 stride 2 padded with -1, scale and offset", forward_dw_is1of32ws1_bn_pad1, 7, 6, 33, 33, 3, 2, 2, 1, -1,
         false, false, true},
        {"depthwise 1x1, 64 channels", forward_dw_is1of32ws1_bn_pad1, 2, 3, 64, 64, 1, 1, 1, 0, 0, false, true, true},
    };
    unsigned seed = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const ai_u32 oh = (k.h + 2 * k.pad - k.fh) / k.stride + 1, ow = (k.w + 2 * k.pad - k.fw) / k.stride + 1;
        const ai_u32 taps = k.fh * k.fw * (k.depthwise ? 1 : k.cin);
        const auto x = random_signs(std::size_t(k.h) * k.w * k.cin, seed++);
        // (cout, fh, fw, cin), or (fh, fw, c) when depthwise
        const auto wt = random_signs(k.depthwise ? std::size_t(k.fh) * k.fw * k.cin : std::size_t(k.cout) * taps, seed++);
        std::vector<float> bias(k.cout), scale(k.cout), offset(k.cout);
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        for (ai_u32 o = 0; o < k.cout; ++o) {
            bias[o] = u(rng);
            scale[o] = k.unit_scale ? 2.0f : u(rng);
            offset[o] = k.unit_scale ? float(taps) : u(rng) * 10.0f;
        }
        auto px = pack_rows(x, k.cin, false);
        auto pw = pack_rows(wt, k.cin, true);
        std::vector<float> y(std::size_t(oh) * ow * k.cout, 1234.0f);
        Tensor tin = Tensor::make(px, LISIDUL_FORMAT_S1, 1, k.h, k.w, k.cin);
        Tensor tout = Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, oh, ow, k.cout);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, k.depthwise ? 1 : k.cout, k.fh, k.fw, k.cin);
        Tensor tb = Tensor::make(bias, LISIDUL_FORMAT_FLOAT, 1, 1, 1, k.cout);
        Tensor ts = Tensor::make(scale, LISIDUL_FORMAT_FLOAT, 1, 1, 1, k.cout);
        Tensor to = Tensor::make(offset, LISIDUL_FORMAT_FLOAT, 1, 1, 1, k.cout);
        Layer<ai_layer_conv2d_dqnn> l;
        if (k.bias) l.wire({&tin}, {&tout}, {&tw, &tb, &ts, &to});
        else l.wire({&tin}, {&tout}, {&tw, &ts, &to});
        l.l.filter_stride.w = l.l.filter_stride.h = k.stride;
        l.l.filter_pad.size = 4;
        for (int i = 0; i < 4; ++i) l.l.filter_pad.data[i] = ai_i32(k.pad);
        l.l.pad_value = k.pad_value;
        k.kernel(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        const float pad_sign = k.pad_value == -1 ? -1.0f : 1.0f;
        for (ai_u32 oy = 0; oy < oh; ++oy)
            for (ai_u32 ox = 0; ox < ow; ++ox)
                for (ai_u32 o = 0; o < k.cout; ++o) {
                    double sum = 0;
                    for (ai_u32 ky = 0; ky < k.fh; ++ky)
                        for (ai_u32 kx = 0; kx < k.fw; ++kx)
                            for (ai_u32 c = 0; c < k.cin; ++c) {
                                if (k.depthwise && c != o) continue;
                                const int iy = int(oy * k.stride + ky) - int(k.pad), ix = int(ox * k.stride + kx) - int(k.pad);
                                const bool inside = iy >= 0 && iy < int(k.h) && ix >= 0 && ix < int(k.w);
                                const float v = inside ? x[(std::size_t(iy) * k.w + std::size_t(ix)) * k.cin + c] : pad_sign;
                                sum += v * wt[((std::size_t(k.depthwise ? 0 : o) * k.fh + ky) * k.fw + kx) * k.cin + c];
                            }
                    const double matches = (sum + taps) / 2;
                    const double ref = double(scale[o]) * matches - double(offset[o]) + (k.bias ? double(bias[o]) : 0.0);
                    const float got = y[(std::size_t(oy) * ow + ox) * k.cout + o];
                    EXPECT_NEAR(got, ref, 1e-5 * (1 + std::abs(ref))) << oy << " " << ox << " " << o;
                    if (k.unit_scale && !k.bias) {
                        EXPECT_EQ(got, float(sum)) << oy << " " << ox << " " << o;
                    }
                }
    }
}

TEST(BinaryKernels, ConvIs1Of32Ws1RefusesRecordsItCannotRead) {
    std::vector<ai_pbits> px(4, 0), pw(18, 0);
    std::vector<float> y(8, 7.0f), sc(2, 2.0f), of(2, 1.0f);
    struct Case {
        const char* what;
        ai_u32 in_format, w_h, n_scale;
    };
    // 2x2 input of 1 channel, two 1x1 filters: a float input, a 3x3 filter for the pointwise
    // kernel, too few scales.
    for (const Case& k : {Case{"float input", LISIDUL_FORMAT_FLOAT, 1, 2}, Case{"3x3 filter", LISIDUL_FORMAT_S1, 3, 2},
                          Case{"one scale for two channels", LISIDUL_FORMAT_S1, 1, 1}}) {
        SCOPED_TRACE(k.what);
        Tensor tin = Tensor::make(px, k.in_format, 1, 2, 2, 1);
        Tensor tout = Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 2);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, 2, k.w_h, k.w_h, 1);
        Tensor ts = Tensor::make(sc, LISIDUL_FORMAT_FLOAT, 1, 1, 1, k.n_scale);
        Tensor to = Tensor::make(of, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
        Layer<ai_layer_conv2d_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &ts, &to});
        forward_pw_is1of32ws1_bn(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(y, std::vector<float>(8, 7.0f));
    }
    {
        // Depthwise: two outputs from one input channel.
        Tensor tin = Tensor::make(px, LISIDUL_FORMAT_S1, 1, 2, 2, 1);
        Tensor tout = Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 2);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, 1, 1, 1, 1);
        Tensor ts = Tensor::make(sc, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
        Tensor to = Tensor::make(of, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
        Layer<ai_layer_conv2d_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &ts, &to});
        forward_dw_is1of32ws1_bn_pad1(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(y, std::vector<float>(8, 7.0f));
    }
}

// 1-bit input and weights, signed 8-bit output: the compiler folds bias and output quantisation
// into a per-channel scale and offset (Conv2D::add_missing_parameters), the kernel reads them.
// Writer and kernel together must give the requantised sum of +-1 products (plain arithmetic
// here): code = saturate(round((sum + bias) / s) + z), padded taps reading +1 or -1, or nothing
// for zero padding.
TEST(BinaryKernels, ConvIs1Os8Ws1OnTheCompilersScaleAndOffsetGivesTheRequantisedSum) {
    using namespace corvane;
    struct Case {
        const char* what;
        void (*kernel)(ai_layer*);
        ai_u32 h, w, cin, cout, fh, pad;
        ai_i32 pad_value;
        double scale;
        std::vector<double> scales;  // per channel when not empty
        int zero;
        float bias_range;
    };
    const std::vector<Case> cases = {
        {"1x1, 45 channels", forward_pw_is1os8ws1_bn, 3, 3, 45, 4, 1, 0, 0, 0.5, {}, -3, 6.0f},
        {"1x1 optim1, per-channel scales", forward_pw_is1os8ws1_bn_optim1, 2, 3, 32, 3, 1, 0, 0, 0, {0.5, 0.25, 2.0}, 5, 3.0f},
        {"3x3 padded with +1", forward_conv2d_is1os8ws1_bn_pad1, 4, 4, 7, 3, 3, 1, 1, 0.75, {}, 2, 4.0f},
        {"3x3 padded with -1, optim1", forward_conv2d_is1os8ws1_bn_pad1_optim1, 4, 3, 40, 2, 3, 1, -1, 1.5, {}, -7, 10.0f},
        {"3x3 zero-padded", forward_conv2d_is1os8ws1_bn_pad0, 5, 4, 9, 3, 3, 1, 0, 0.5, {}, 0, 2.0f},
        // Sums of 576 products (about 24 in size) at scale 1/8 run past the code range: saturated.
        {"3x3 unpadded, saturating", forward_conv2d_is1os8ws1_bn_pad1, 4, 4, 64, 2, 3, 0, 0, 0.125, {}, 10, 1.0f},
    };
    unsigned seed = 300;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<double> scales = k.scales.empty() ? std::vector<double>{k.scale} : k.scales;
        const auto out_fmt = std::make_shared<const AIFormat>(
            AIFormatType::SIGNED, 8, scales, std::vector<AIZeroPoint>(scales.size(), AIZeroPoint(k.zero)), AIQuantizerType::UNIFORM);
        conv_test::ConvLayerSpec spec{conv_test::binary(), out_fmt, conv_test::binary(), {k.fh, k.fh}, {1, 1},
                                      {k.pad, k.pad, k.pad, k.pad}, k.h, k.w, k.cin, k.cout};
        spec.pad_value = Value(k.pad_value);
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> u(-k.bias_range, k.bias_range);
        std::vector<float> bias(k.cout);
        for (auto& b : bias) b = u(rng);
        const ParamList p = completed_params(spec, bias, "conv2d_is1os8ws1");
        ASSERT_EQ(p.size(), 3u);
        std::vector<float> scale, offset;
        for (double v : p[1]->at("values").as_array()->to_doubles()) scale.push_back(float(v));
        for (double v : p[2]->at("values").as_array()->to_doubles()) offset.push_back(float(v));
        ASSERT_EQ(scale.size(), k.cout);

        const ai_u32 oh = k.h + 2 * k.pad - k.fh + 1, ow = k.w + 2 * k.pad - k.fh + 1;
        const auto x = random_signs(std::size_t(k.h) * k.w * k.cin, seed++);
        const auto wt = random_signs(std::size_t(k.cout) * k.fh * k.fh * k.cin, seed++);
        auto px = pack_rows(x, k.cin, false);
        auto pw = pack_rows(wt, k.cin, true);
        std::vector<ai_i8> y(std::size_t(oh) * ow * k.cout, 99);
        Tensor tin = Tensor::make(px, LISIDUL_FORMAT_S1, 1, k.h, k.w, k.cin);
        Tensor tout = Tensor::make(y, LISIDUL_FORMAT_S8, 1, oh, ow, k.cout);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, k.cout, k.fh, k.fh, k.cin);
        Tensor ts = Tensor::make(scale, LISIDUL_FORMAT_FLOAT, 1, 1, 1, k.cout);
        Tensor to = Tensor::make(offset, LISIDUL_FORMAT_FLOAT, 1, 1, 1, k.cout);
        Layer<ai_layer_conv2d_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &ts, &to});
        l.l.filter_stride.w = l.l.filter_stride.h = 1;
        l.l.filter_pad.size = 4;
        for (int i = 0; i < 4; ++i) l.l.filter_pad.data[i] = ai_i32(k.pad);
        l.l.pad_value = k.pad_value;
        k.kernel(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        if (k.kernel == forward_conv2d_is1os8ws1_bn_pad1_optim1) {
            // Its lite form, on the arguments the generator passes, writes the same codes.
            std::vector<ai_i8> lite(y.size(), 99);
            forward_lite_conv2d_is1os8ws1_bn_pad1_optim1(px.data(), lite.data(), pw.data(), nullptr, k.cin, k.cout, ai_i32(k.w),
                                                         ai_i32(k.h), ai_i32(ow), ai_i32(oh), ai_i32(k.fh), ai_i32(k.fh),
                                                         ai_i32(k.pad), ai_i32(k.pad), 1, 1, scale.data(), offset.data(),
                                                         k.pad_value);
            EXPECT_EQ(lite, y);
        }
        int checked = 0, saturated = 0;
        for (ai_u32 oy = 0; oy < oh; ++oy)
            for (ai_u32 ox = 0; ox < ow; ++ox)
                for (ai_u32 o = 0; o < k.cout; ++o) {
                    double sum = 0;
                    for (ai_u32 ky = 0; ky < k.fh; ++ky)
                        for (ai_u32 kx = 0; kx < k.fh; ++kx)
                            for (ai_u32 c = 0; c < k.cin; ++c) {
                                const int iy = int(oy + ky) - int(k.pad), ix = int(ox + kx) - int(k.pad);
                                const bool inside = iy >= 0 && iy < int(k.h) && ix >= 0 && ix < int(k.w);
                                const double v = inside ? x[(std::size_t(iy) * k.w + std::size_t(ix)) * k.cin + c]
                                                        : (k.kernel == forward_conv2d_is1os8ws1_bn_pad0 ? 0.0 : k.pad_value == -1 ? -1.0 : 1.0);
                                sum += v * wt[((std::size_t(o) * k.fh + ky) * k.fh + kx) * k.cin + c];
                            }
                    const double real = (sum + double(bias[o])) / scales[scales.size() == 1 ? 0 : o] + k.zero;
                    // float32 sums may land on either side of a rounding tie: those are not checked.
                    if (std::abs(real - std::floor(real) - 0.5) < 1e-3) continue;
                    const double code = std::min(127.0, std::max(-128.0, std::round(real)));
                    saturated += code == 127.0 || code == -128.0;
                    ++checked;
                    EXPECT_EQ(int(y[(std::size_t(oy) * ow + ox) * k.cout + o]), int(code)) << oy << " " << ox << " " << o;
                }
        EXPECT_GT(checked, int(oh * ow * k.cout) * 9 / 10);
        if (std::string(k.what).find("saturating") != std::string::npos) {
            EXPECT_GT(saturated, 0);
        }
    }
}

// 1-bit input, weights and output: the compiler folds the bias into one threshold per channel
// (Conv2D::add_missing_parameters), the kernel compares its count of differing signs with it.
// Writer and kernel together must give the sign of sum + bias with sign(0) = +1 (plain
// arithmetic here), for the regular, pointwise and depthwise forms, padded taps reading +1, -1
// or nothing (zero padding). Integer biases put some sums exactly on 0.
TEST(BinaryKernels, ConvIs1Os1Ws1OnTheCompilersThresholdGivesTheSignOfTheSum) {
    using namespace corvane;
    using PadLite = void (*)(const ai_u32*, ai_u32*, const ai_u32*, ai_float*, ai_u32, ai_u32, ai_i32, ai_i32, ai_i32, ai_i32,
                             ai_i32, ai_i32, ai_i32, ai_i32, ai_i32, ai_i32, const ai_i32*, ai_i32);
    using ZeroLite = void (*)(const ai_u32*, ai_u32*, const ai_u32*, ai_float*, ai_u32, ai_u32, ai_i32, ai_i32, ai_i32, ai_i32,
                              ai_i32, ai_i32, ai_i32, ai_i32, ai_i32, ai_i32, const ai_i32*);
    using PwLite = void (*)(const ai_u32*, ai_u32*, const ai_u32*, ai_u32, ai_u32, ai_i32, ai_i32, const ai_i32*);
    using PlainLite = void (*)(const ai_u32*, ai_u32*, const ai_u32*, ai_float*, ai_u16, ai_u16, ai_u16, ai_u16, ai_u16, ai_u16,
                               ai_u16, ai_u16, ai_u16, ai_u16, ai_u16, ai_u16, const ai_i32*, ai_u8);
    struct Case {
        const char* what;
        void (*kernel)(ai_layer*);
        ai_u32 h, w, cin, cout, fh, pad;
        ai_i32 pad_value;
        bool depthwise;
        // The lite form of the kernel (one of the four, or none), given the generator's arguments.
        PadLite lite_pad;
        ZeroLite lite_zero;
        PwLite lite_pw;
        PlainLite lite_plain = nullptr;
    };
    const std::vector<Case> cases = {
        {"3x3 padded with +1, 40 outputs", forward_conv2d_is1os1ws1_bn_pad1, 5, 4, 7, 40, 3, 1, 1, false,
         forward_lite_conv2d_is1os1ws1_bn_pad1, nullptr, nullptr},
        {"3x3 padded with -1, optim2, 45 channels", forward_conv2d_is1os1ws1_bn_pad1_optim2, 4, 4, 45, 5, 3, 1, -1, false,
         forward_lite_conv2d_is1os1ws1_bn_pad1_optim2, nullptr, nullptr},
        {"3x3 zero-padded", forward_conv2d_is1os1ws1_bn_pad0, 5, 5, 9, 6, 3, 1, 0, false, nullptr,
         forward_lite_conv2d_is1os1ws1_bn_pad0, nullptr},
        {"3x3 zero-padded, optim0, 33 channels", forward_conv2d_is1os1ws1_bn_pad0_optim0, 4, 3, 33, 3, 3, 1, 0, false, nullptr,
         forward_lite_conv2d_is1os1ws1_bn_pad0_optim0, nullptr},
        {"3x3 unpadded", forward_conv2d_is1os1ws1_bn_pad1, 5, 5, 32, 4, 3, 0, 0, false, forward_lite_conv2d_is1os1ws1_bn_pad1,
         nullptr, nullptr},
        {"1x1, 70 channels", forward_pw_is1os1ws1_bn, 3, 3, 70, 33, 1, 0, 0, false, nullptr, nullptr, forward_lite_pw_is1os1ws1_bn},
        {"1x1 optim2", forward_pw_is1os1ws1_bn_optim2, 2, 4, 5, 8, 1, 0, 0, false, nullptr, nullptr,
         forward_lite_pw_is1os1ws1_bn_optim2},
        {"depthwise 3x3 zero-padded, 40 channels", forward_dw_is1os1ws1_bn_pad0, 4, 5, 40, 40, 3, 1, 0, true, nullptr,
         forward_lite_dw_is1os1ws1_bn_pad0, nullptr},
        {"depthwise 3x3 zero-padded, optim3", forward_dw_is1os1ws1_bn_pad0_optim3, 4, 4, 32, 32, 3, 1, 0, true, nullptr,
         forward_lite_dw_is1os1ws1_bn_pad0_optim3, nullptr},
        {"depthwise 3x3 padded with -1, optim3", forward_dw_is1os1ws1_bn_pad1_optim3, 4, 4, 33, 33, 3, 1, -1, true,
         forward_lite_dw_is1os1ws1_bn_pad1_optim3, nullptr, nullptr},
        {"depthwise 3x3 padded with +1", forward_dw_is1os1ws1_bn_pad1, 3, 5, 6, 6, 3, 1, 1, true, forward_lite_dw_is1os1ws1_bn_pad1,
         nullptr, nullptr},
        {"depthwise 3x3 unpadded", forward_dw_is1os1ws1_bn_pad1, 5, 5, 8, 8, 3, 0, 0, true, forward_lite_dw_is1os1ws1_bn_pad1,
         nullptr, nullptr},
        // The plain form (the in-sensor run time's): its call has no pad value and pads with +1;
        // its record reads the record's pad value.
        {"plain 3x3 padded with +1, 40 outputs", forward_conv2d_is1os1ws1_bn, 5, 4, 7, 40, 3, 1, 1, false, nullptr, nullptr, nullptr,
         forward_lite_conv2d_is1os1ws1_bn},
        {"plain 3x3 unpadded, 33 channels", forward_conv2d_is1os1ws1_bn, 5, 5, 33, 6, 3, 0, 0, false, nullptr, nullptr, nullptr,
         forward_lite_conv2d_is1os1ws1_bn},
        {"plain 5x5 padded by 2 with +1", forward_conv2d_is1os1ws1_bn, 4, 6, 3, 5, 5, 2, 1, false, nullptr, nullptr, nullptr,
         forward_lite_conv2d_is1os1ws1_bn},
        {"plain record padded with -1", forward_conv2d_is1os1ws1_bn, 4, 4, 9, 4, 3, 1, -1, false, nullptr, nullptr, nullptr},
    };
    unsigned seed = 500;
    SignCounts n;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        conv_test::ConvLayerSpec spec{conv_test::binary(), conv_test::binary(), conv_test::binary(), {k.fh, k.fh}, {1, 1},
                                      {k.pad, k.pad, k.pad, k.pad}, k.h, k.w, k.cin, k.cout};
        spec.pad_value = Value(k.pad_value);
        spec.depthwise = k.depthwise;
        // Biases around the middle of the sums' range: integers (ties possible) and fractions.
        const ai_u32 taps = k.fh * k.fh * (k.depthwise ? 1 : k.cin);
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> u(-0.3f * float(taps), 0.3f * float(taps));
        std::vector<float> bias(k.cout);
        for (ai_u32 o = 0; o < k.cout; ++o) bias[o] = o % 2 ? u(rng) : std::round(u(rng) / 2) * 2 + float(taps % 2);
        std::vector<ai_i32> threshold = compiler_thresholds(spec, bias, "conv2d_is1os1ws1");
        ASSERT_EQ(threshold.size(), k.cout);

        const ai_u32 oh = k.h + 2 * k.pad - k.fh + 1, ow = k.w + 2 * k.pad - k.fh + 1;
        const auto x = random_signs(std::size_t(k.h) * k.w * k.cin, seed++);
        // Regular: (cout, fh, fw, cin); depthwise: (fh, fw, ch), one row of channels a tap.
        const std::size_t rows = k.depthwise ? std::size_t(k.fh) * k.fh : std::size_t(k.cout) * k.fh * k.fh;
        const auto wt = random_signs(rows * k.cin, seed++);
        auto px = pack_rows(x, k.cin, false);
        auto pw = pack_rows(wt, k.cin, true);
        const std::size_t out_words = (k.cout + 31) / 32;
        std::vector<ai_pbits> y(std::size_t(oh) * ow * out_words, 0xA5A5A5A5u);
        Tensor tin = Tensor::make(px, LISIDUL_FORMAT_S1, 1, k.h, k.w, k.cin);
        Tensor tout = Tensor::make(y, LISIDUL_FORMAT_S1, 1, oh, ow, k.cout);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, k.depthwise ? 1 : k.cout, k.fh, k.fh, k.cin);
        Tensor tt = Tensor::make(threshold, LISIDUL_FORMAT_S32, 1, 1, 1, k.cout);
        Layer<ai_layer_conv2d_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &tt});
        l.l.filter_stride.w = l.l.filter_stride.h = 1;
        l.l.filter_pad.size = 4;
        for (int i = 0; i < 4; ++i) l.l.filter_pad.data[i] = ai_i32(k.pad);
        l.l.pad_value = k.pad_value;
        k.kernel(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        {
            // The lite form writes the same bits (the generator passes pad value +1 as 0).
            std::vector<ai_pbits> lite(y.size(), 0x5A5A5A5Au);
            const ai_i32 iw = ai_i32(k.w), ih = ai_i32(k.h), f = ai_i32(k.fh), p = ai_i32(k.pad);
            if (k.lite_pad)
                k.lite_pad(px.data(), lite.data(), pw.data(), nullptr, k.cin, k.cout, iw, ih, ai_i32(ow), ai_i32(oh), f, f, p, p, 1, 1,
                           threshold.data(), k.pad_value == 1 ? 0 : k.pad_value);
            else if (k.lite_zero)
                k.lite_zero(px.data(), lite.data(), pw.data(), nullptr, k.cin, k.cout, iw, ih, ai_i32(ow), ai_i32(oh), f, f, p, p, 1,
                            1, threshold.data());
            else if (k.lite_pw)
                k.lite_pw(px.data(), lite.data(), pw.data(), k.cin, k.cout, ai_i32(ow), ai_i32(oh), threshold.data());
            else if (k.lite_plain)
                k.lite_plain(px.data(), lite.data(), pw.data(), nullptr, ai_u16(k.cin), ai_u16(k.cout), ai_u16(iw), ai_u16(ih),
                             ai_u16(ow), ai_u16(oh), ai_u16(f), ai_u16(f), ai_u16(p), ai_u16(p), 1, 1, threshold.data(), 0);
            else
                lite = y;
            EXPECT_EQ(lite, y);
            if (k.lite_plain) {
                // A flattened output is not this library's layout: nothing is written.
                std::vector<ai_pbits> flat(y.size(), 0x5A5A5A5Au);
                k.lite_plain(px.data(), flat.data(), pw.data(), nullptr, ai_u16(k.cin), ai_u16(k.cout), ai_u16(iw), ai_u16(ih),
                             ai_u16(ow), ai_u16(oh), ai_u16(f), ai_u16(f), ai_u16(p), ai_u16(p), 1, 1, threshold.data(), 1);
                EXPECT_EQ(flat, std::vector<ai_pbits>(y.size(), 0x5A5A5A5Au));
            }
        }
        expect_signs(
            y, oh, ow, k.cout,
            [&](ai_u32 oy, ai_u32 ox, ai_u32 o) {
                double sum = 0;
                for (ai_u32 ky = 0; ky < k.fh; ++ky)
                    for (ai_u32 kx = 0; kx < k.fh; ++kx)
                        for (ai_u32 c = 0; c < k.cin; ++c) {
                            if (k.depthwise && c != o) continue;
                            const int iy = int(oy + ky) - int(k.pad), ix = int(ox + kx) - int(k.pad);
                            const bool inside = iy >= 0 && iy < int(k.h) && ix >= 0 && ix < int(k.w);
                            const double v = inside ? x[(std::size_t(iy) * k.w + std::size_t(ix)) * k.cin + c]
                                                    : (k.pad_value == 0 ? 0.0 : k.pad_value == -1 ? -1.0 : 1.0);
                            const std::size_t r = k.depthwise ? std::size_t(ky) * k.fh + kx : (std::size_t(o) * k.fh + ky) * k.fh + kx;
                            sum += v * wt[r * k.cin + c];
                        }
                return sum + double(bias[o]);
            },
            n);
    }
    EXPECT_GT(n.ties, 20);
}

// The binary-output kernels refuse records they cannot read, leaving the output untouched: a float
// output, a threshold tensor that is not 32-bit or too short, a depthwise layer whose output
// channels differ from its input's.
TEST(BinaryKernels, ConvIs1Os1Ws1RefusesRecordsItCannotRead) {
    std::vector<ai_pbits> px(4, 0), pw(18, 0), y(4, 7u);
    std::vector<ai_i32> th(2, 3);
    struct Case {
        const char* what;
        void (*kernel)(ai_layer*);
        ai_u32 out_format, th_format, n_th, out_ch;
    };
    for (const Case& k : {Case{"float output", forward_pw_is1os1ws1_bn, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S32, 2, 2},
                          Case{"8-bit thresholds", forward_conv2d_is1os1ws1_bn_pad1, LISIDUL_FORMAT_S1, LISIDUL_FORMAT_S8, 2, 2},
                          Case{"one threshold for two channels", forward_pw_is1os1ws1_bn, LISIDUL_FORMAT_S1, LISIDUL_FORMAT_S32, 1, 2},
                          Case{"depthwise, 2 outputs of 1 channel", forward_dw_is1os1ws1_bn_pad1, LISIDUL_FORMAT_S1, LISIDUL_FORMAT_S32, 2, 2}}) {
        SCOPED_TRACE(k.what);
        Tensor tin = Tensor::make(px, LISIDUL_FORMAT_S1, 1, 2, 2, 1);
        Tensor tout = Tensor::make(y, k.out_format, 1, 2, 2, k.out_ch);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, 2, 1, 1, 1);
        Tensor tt = Tensor::make(th, k.th_format, 1, 1, 1, k.n_th);
        Layer<ai_layer_conv2d_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &tt});
        k.kernel(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(y, std::vector<ai_pbits>(4, 7u));
    }
}

// 8-bit input, 1-bit output: the threshold the compiler makes of the bias (ceil(-bias / weight
// scale / input scale)) and the kernel's sum of (x - zx) * (w - zw) give the sign of the real
// sum plus the bias, sign(0) = +1. Scales are powers of two, so every real value is exact and a
// bias on the grid makes ties: the plain arithmetic here in double decides every bit.
TEST(BinaryKernels, ConvIs8Os1Ws8OnTheCompilersThresholdGivesTheSignOfTheRealSum) {
    using namespace corvane;
    struct Case {
        const char* what;
        void (*kernel)(ai_layer*);
        ai_u32 h, w, cin, cout, fh, stride, pad, dil;
        int zx, zw;         // input and weight zero points
        bool unsigned_in;   // input codes read as uint8
        int w_lo, w_hi;     // weight codes drawn from [w_lo, w_hi]
    };
    const std::vector<Case> cases = {
        {"3x3 valid, +-1 weights", forward_conv2d_is8os1ws8, 5, 6, 5, 9, 3, 1, 0, 1, 0, 0, false, -1, 1},
        {"3x3 zero-padded stride 2, 40 outputs", forward_conv2d_is8os1ws8, 7, 7, 3, 40, 3, 2, 1, 1, 0, 0, false, -1, 1},
        {"input zero point -5, 8-bit weights", forward_conv2d_is8os1ws8_optim2, 5, 5, 4, 6, 3, 1, 1, 1, -5, 0, false, -20, 20},
        {"uint8 input, zero point 130, weight zero point 3", forward_conv2d_dorefa_is8os1ws8, 4, 5, 3, 5, 2, 1, 0, 1, 130, 3,
         true, -9, 15},
        {"dilation 2, 1x1 stride", forward_conv2d_is8os1ws8, 6, 6, 2, 33, 3, 1, 2, 2, 7, 0, false, -1, 1},
    };
    const double si = 1.0 / 128, sw = 1.0 / 8;
    unsigned seed = 900;
    SignCounts n;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto s8 = [](double scale, int zero, bool is_unsigned) {
            return std::make_shared<const AIFormat>(is_unsigned ? AIFormatType::UNSIGNED : AIFormatType::SIGNED, 8,
                                                    std::vector<double>{scale}, std::vector<AIZeroPoint>{AIZeroPoint(zero)},
                                                    AIQuantizerType::UNIFORM);
        };
        const ai_u32 ext = (k.fh - 1) * k.dil + 1;
        const ai_u32 oh = (k.h + 2 * k.pad - ext) / k.stride + 1, ow = (k.w + 2 * k.pad - ext) / k.stride + 1;
        std::mt19937 rng(seed++);
        const int x_lo = k.unsigned_in ? 0 : -128, x_hi = k.unsigned_in ? 255 : 127;
        std::uniform_int_distribution<int> ux(x_lo, x_hi), uw(k.w_lo, k.w_hi);
        std::vector<ai_i8> x(std::size_t(k.h) * k.w * k.cin), w(std::size_t(k.cout) * k.fh * k.fh * k.cin);
        std::vector<int> xi(x.size()), wi(w.size());
        // uint8 codes are stored as their byte.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = ai_i8(ai_u8((xi[i] = ux(rng)) & 0xFF));
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = ai_i8(wi[i] = uw(rng));
        // The real sums without bias, to put biases on them (ties) and between them.
        const Window g{k.h, k.w, k.cin, k.fh, k.fh, k.stride, k.pad, k.dil};
        auto real_sum = [&](ai_u32 oy, ai_u32 ox, ai_u32 o) {
            return double(window_sum(g, oy, ox, [&](std::size_t at, ai_u32 ky, ai_u32 kx, ai_u32 c) {
                       return (long long)(xi[at] - k.zx) * (wi[((std::size_t(o) * k.fh + ky) * k.fh + kx) * k.cin + c] - k.zw);
                   })) *
                   si * sw;
        };
        std::vector<float> bias(k.cout);
        for (ai_u32 o = 0; o < k.cout; ++o) {
            const double at = real_sum(oh / 2, ow / 2, o);
            // Even channels: minus a real sum (a tie there); odd: half a step off it.
            bias[o] = float(o % 2 ? -at + 0.5 * si * sw : -at);
        }
        conv_test::ConvLayerSpec spec{s8(si, k.zx, k.unsigned_in), conv_test::binary(), s8(sw, k.zw, false),
                                      {k.fh, k.fh}, {k.stride, k.stride}, {k.pad, k.pad, k.pad, k.pad}, k.h, k.w, k.cin, k.cout};
        if (k.dil > 1) spec.dilation = Value(std::vector<std::int64_t>{k.dil, k.dil});
        std::vector<ai_i32> threshold = compiler_thresholds(spec, bias, "conv2d_is8os1ws8");
        ASSERT_EQ(threshold.size(), k.cout);

        const std::size_t out_words = (k.cout + 31) / 32;
        std::vector<ai_pbits> y(std::size_t(oh) * ow * out_words, 0xA5A5A5A5u);
        Tensor tin = Tensor::make(x, k.unsigned_in ? LISIDUL_FORMAT_U8 : LISIDUL_FORMAT_S8, 1, k.h, k.w, k.cin);
        tin.quant({float(si)}, k.zx);
        Tensor tout = Tensor::make(y, LISIDUL_FORMAT_S1, 1, oh, ow, k.cout);
        Tensor tw = Tensor::make(w, LISIDUL_FORMAT_S8, k.cout, k.fh, k.fh, k.cin);
        tw.quant({float(sw)}, k.zw);
        Tensor tt = Tensor::make(threshold, LISIDUL_FORMAT_S32, 1, 1, 1, k.cout);
        Layer<ai_layer_conv2d_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &tt});
        set_window(l, g);
        k.kernel(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        expect_signs(y, oh, ow, k.cout, [&](ai_u32 oy, ai_u32 ox, ai_u32 o) { return real_sum(oy, ox, o) + double(bias[o]); }, n);
    }
    EXPECT_GE(n.ties, int(cases.size()) * 2);
    EXPECT_GT(n.plus, 100);
    EXPECT_GT(n.minus, 100);
}

// 16-bit input codes, +-1 weights, 1-bit output: the compiler's threshold (ceil(-bias / input
// step)) and the kernel's sum of (x - zx) * w give the sign of the real sum plus the bias,
// sign(0) = +1, on the layer record and in the lite call alike. The step is a power of two, so
// every real value is exact; biases on a real sum make ties, others sit half a step off one.
// Non-square filters, channel counts past a word, zero padding, stride, dilation, a zero point.
TEST(BinaryKernels, ConvIs16Os1Ws1OnTheCompilersThresholdGivesTheSignOfTheRealSum) {
    using namespace corvane;
    struct Case {
        const char* what;
        ai_u32 h, w, cin, cout, fh, fw, stride, pad, dil;
        int zx;
        int range = 32768;  // codes drawn from [-range, range - 1]
    };
    const std::vector<Case> cases = {
        {"3x2 zero-padded, 33 channels, 40 outputs", 6, 5, 33, 40, 3, 2, 1, 1, 1, 0},
        {"3x3 valid stride 2, zero point -7", 7, 7, 4, 9, 3, 3, 2, 0, 1, -7},
        {"2x3 dilation 2, padded", 6, 6, 3, 5, 2, 3, 1, 2, 2, 0},
        {"1x1, 70 channels", 3, 3, 70, 3, 1, 1, 1, 0, 1, 5},
        // Small sums: a threshold a tolerance above them would turn their ties into -1.
        {"3x3 zero-padded, codes within 4 of 0", 5, 5, 3, 6, 3, 3, 1, 1, 1, 0, 4},
        // Zero points past a byte: the record holds 16-bit ones.
        {"3x3 zero-padded, zero point -1000", 6, 6, 5, 7, 3, 3, 1, 1, 1, -1000},
        {"2x2 valid, zero point 20000", 5, 5, 40, 6, 2, 2, 1, 0, 1, 20000},
    };
    const double si = 1.0 / 8192;
    unsigned seed = 1300;
    SignCounts n;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const ai_u32 eh = (k.fh - 1) * k.dil + 1, ew = (k.fw - 1) * k.dil + 1;
        const ai_u32 oh = (k.h + 2 * k.pad - eh) / k.stride + 1, ow = (k.w + 2 * k.pad - ew) / k.stride + 1;
        std::mt19937 rng(seed++);
        std::uniform_int_distribution<int> ux(-k.range, k.range - 1);
        std::vector<ai_i16> x(std::size_t(k.h) * k.w * k.cin);
        for (auto& v : x) v = ai_i16(ux(rng));
        // (cout, fh, fw, cin), one packed row of channels a tap.
        const auto wt = random_signs(std::size_t(k.cout) * k.fh * k.fw * k.cin, seed++);
        auto pw = pack_rows(wt, k.cin, true);
        const Window g{k.h, k.w, k.cin, k.fh, k.fw, k.stride, k.pad, k.dil};
        auto real_sum = [&](ai_u32 oy, ai_u32 ox, ai_u32 o) {
            return double(window_sum(g, oy, ox, [&](std::size_t at, ai_u32 ky, ai_u32 kx, ai_u32 c) {
                       return (long long)(x[at] - k.zx) * (long long)wt[((std::size_t(o) * k.fh + ky) * k.fw + kx) * k.cin + c];
                   })) *
                   si;
        };
        std::vector<float> bias(k.cout);
        for (ai_u32 o = 0; o < k.cout; ++o) {
            const double at = real_sum(oh / 2, ow / 2, o);
            bias[o] = float(o % 2 ? -at + 0.5 * si : -at);
        }
        const auto s16 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 16, std::vector<double>{si},
                                                          std::vector<AIZeroPoint>{AIZeroPoint(k.zx)}, AIQuantizerType::UNIFORM);
        conv_test::ConvLayerSpec spec{s16, conv_test::binary(), conv_test::binary(), {k.fh, k.fw}, {k.stride, k.stride},
                                      {k.pad, k.pad, k.pad, k.pad}, k.h, k.w, k.cin, k.cout};
        if (k.dil > 1) spec.dilation = Value(std::vector<std::int64_t>{k.dil, k.dil});
        std::vector<ai_i32> threshold = compiler_thresholds(spec, bias, "conv2d_is16os1ws1");
        ASSERT_EQ(threshold.size(), k.cout);

        const std::size_t out_words = (k.cout + 31) / 32;
        std::vector<ai_pbits> y(std::size_t(oh) * ow * out_words, 0xA5A5A5A5u);
        Tensor tin = Tensor::make(x, LISIDUL_FORMAT_S16, 1, k.h, k.w, k.cin);
        if (k.zx < -128 || k.zx > 127)
            tin.quant16({float(si)}, {k.zx});
        else
            tin.quant({float(si)}, k.zx);
        Tensor tout = Tensor::make(y, LISIDUL_FORMAT_S1, 1, oh, ow, k.cout);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, k.cout, k.fh, k.fw, k.cin);
        Tensor tt = Tensor::make(threshold, LISIDUL_FORMAT_S32, 1, 1, 1, k.cout);
        Layer<ai_layer_conv2d_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &tt});
        set_window(l, g);
        forward_conv2d_is16os1ws1_bn_fxp(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        expect_signs(y, oh, ow, k.cout, [&](ai_u32 oy, ai_u32 ox, ai_u32 o) { return real_sum(oy, ox, o) + double(bias[o]); }, n);
        // The lite call the generator writes: the same bits.
        std::vector<ai_pbits> lite(y.size(), 0x5A5A5A5Au);
        forward_lite_conv2d_is16os1ws1_bn_fxp(x.data(), lite.data(), pw.data(), threshold.data(), nullptr,
                                              k.cout * k.fh * k.fw * k.cin, ai_i16(k.w), ai_i16(k.h), ai_i16(ow), ai_i16(oh),
                                              ai_i16(k.cin), ai_i16(k.cout), ai_i16(k.fh), ai_i16(k.fw), ai_i32(k.pad),
                                              ai_i32(k.pad), ai_i16(k.stride), ai_i16(k.stride), ai_i16(k.dil), ai_i16(k.dil),
                                              ai_i16(k.zx));
        EXPECT_EQ(lite, y);
    }
    EXPECT_GE(n.ties, int(cases.size()) * 2);
    EXPECT_GT(n.plus, 100);
    EXPECT_GT(n.minus, 100);
}

// The dense form: signed codes times packed signs against the compiler's threshold (Dense's own
// ceil(-bias / (input scale x weight scale))), lite and layer-record forms alike.
TEST(BinaryKernels, DenseIs8Os1Ws1GivesTheSignOfTheRealSum) {
    struct Case {
        ai_u32 in, out;
    };
    unsigned seed = 950;
    int ties = 0;
    for (const Case& k : {Case{45, 6}, Case{32, 33}, Case{1, 3}, Case{100, 64}}) {
        SCOPED_TRACE(testing::Message() << k.in << " x " << k.out);
        std::mt19937 rng(seed++);
        std::uniform_int_distribution<int> ux(-128, 127);
        std::vector<ai_i8> x(k.in);
        for (auto& v : x) v = ai_i8(ux(rng));
        const auto wt = random_signs(std::size_t(k.in) * k.out, seed++);
        auto pw = pack_rows(wt, k.in, true);
        std::vector<ai_i32> th(k.out);
        std::vector<long long> acc(k.out, 0);
        for (ai_u32 o = 0; o < k.out; ++o) {
            for (ai_u32 i = 0; i < k.in; ++i) acc[o] += (long long)x[i] * (long long)wt[std::size_t(o) * k.in + i];
            // On the sum, one above and one below it.
            th[o] = ai_i32(acc[o]) + ai_i32(o % 3) - 1;
        }
        std::vector<ai_pbits> y((k.out + 31) / 32, 0xFFFFFFFFu), rec(y.size(), 0x12345678u);
        forward_lite_dense_is8os1ws1_bn_fxp(y.data(), x.data(), pw.data(), nullptr, 0, k.out, k.in, th.data());
        Tensor tin = Tensor::make(x, LISIDUL_FORMAT_S8, 1, 1, 1, k.in);
        tin.quant({1.0f / 128}, 0);
        Tensor tout = Tensor::make(rec, LISIDUL_FORMAT_S1, 1, 1, 1, k.out);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, k.out, 1, 1, k.in);
        Tensor tt = Tensor::make(th, LISIDUL_FORMAT_S32, 1, 1, 1, k.out);
        Layer<ai_layer_dense_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &tt});
        forward_dense_is8os1ws1_bn_fxp(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(rec, y);
        for (ai_u32 o = 0; o < k.out; ++o) {
            ties += acc[o] == th[o];
            EXPECT_EQ(bool((y[o / 32] >> (31 - o % 32)) & 1u), acc[o] < th[o]) << o;
        }
        if (k.out % 32) {
            EXPECT_EQ(y.back() & ~(0xFFFFFFFFu << (32 - k.out % 32)), 0u);
        }
    }
    EXPECT_GT(ties, 20);
}

// 16-bit codes in, 1-bit out: the sum of (x - zero point) * sign against the threshold, +1 on it
// (sign(0) = +1), for one position (lite) and several (the record, each position alone), zero
// points 0, -7 and 5; thresholds on each sum and one either side. Then 70000 inputs whose
// products are all +32767: a sum of 2.29e9, past 32 bits, against the largest int32 threshold.
TEST(BinaryKernels, DenseIs16Os1Ws1GivesTheSignOfTheRealSumOnEveryPosition) {
    struct Case {
        ai_u32 in, out, positions;
        int zero;
    };
    unsigned seed = 1200;
    int ties = 0;
    // Zero points past a byte (-1000, 20000) come from the record's 16-bit ones.
    for (const Case& k : {Case{45, 6, 1, 0}, Case{32, 33, 3, -7}, Case{1, 3, 1, 5}, Case{100, 64, 2, 5}, Case{70, 40, 4, 0},
                          Case{40, 9, 2, -1000}, Case{33, 5, 3, 20000}}) {
        SCOPED_TRACE(testing::Message() << k.in << " x " << k.out << " at " << k.positions);
        std::mt19937 rng(seed++);
        std::uniform_int_distribution<int> ux(-32768, 32767);
        std::vector<ai_i16> x(std::size_t(k.in) * k.positions);
        for (auto& v : x) v = ai_i16(ux(rng));
        x[0] = -32768;
        const auto wt = random_signs(std::size_t(k.in) * k.out, seed++);
        auto pw = pack_rows(wt, k.in, true);
        std::vector<ai_i32> th(k.out);
        std::vector<long long> acc(std::size_t(k.out) * k.positions, 0);
        for (ai_u32 p = 0; p < k.positions; ++p)
            for (ai_u32 o = 0; o < k.out; ++o)
                for (ai_u32 i = 0; i < k.in; ++i)
                    acc[p * k.out + o] += ((long long)x[std::size_t(p) * k.in + i] - k.zero) * (long long)wt[std::size_t(o) * k.in + i];
        // On the first position's sum, one above and one below it.
        for (ai_u32 o = 0; o < k.out; ++o) th[o] = ai_i32(acc[o]) + ai_i32(o % 3) - 1;
        const std::size_t words = (k.out + 31) / 32;
        std::vector<ai_pbits> rec(words * k.positions, 0x12345678u);
        Tensor tin = Tensor::make(x, LISIDUL_FORMAT_S16, 1, 1, k.positions, k.in);
        if (k.zero < -128 || k.zero > 127)
            tin.quant16({1.0f / 8192}, {k.zero});
        else
            tin.quant({1.0f / 8192}, k.zero);
        Tensor tout = Tensor::make(rec, LISIDUL_FORMAT_S1, 1, 1, k.positions, k.out);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, k.out, 1, 1, k.in);
        Tensor tt = Tensor::make(th, LISIDUL_FORMAT_S32, 1, 1, 1, k.out);
        Layer<ai_layer_dense_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &tt});
        forward_dense_is16os1ws1_bn_fxp(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        for (ai_u32 p = 0; p < k.positions; ++p) {
            std::vector<ai_pbits> y(words, 0xFFFFFFFFu);
            forward_lite_dense_is16os1ws1_bn_fxp(y.data(), x.data() + std::size_t(p) * k.in, pw.data(), k.out, k.in, th.data(),
                                                 ai_i16(k.zero));
            EXPECT_EQ(std::vector<ai_pbits>(rec.begin() + p * words, rec.begin() + (p + 1) * words), y) << p;
            for (ai_u32 o = 0; o < k.out; ++o) {
                ties += acc[p * k.out + o] == th[o];
                EXPECT_EQ(bool((y[o / 32] >> (31 - o % 32)) & 1u), acc[p * k.out + o] < th[o]) << p << " " << o;
            }
            if (k.out % 32) {
                EXPECT_EQ(y.back() & ~(0xFFFFFFFFu << (32 - k.out % 32)), 0u);
            }
        }
    }
    EXPECT_GT(ties, 20);
    {
        const std::size_t n = 70000;
        const auto wt = random_signs(n, 1299);
        std::vector<ai_i16> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = wt[i] > 0 ? 32767 : -32767;
        auto pw = pack_rows(wt, n, true);
        const std::vector<ai_i32> th{std::numeric_limits<ai_i32>::max()};
        ai_pbits y = 0xFFFFFFFFu;
        forward_lite_dense_is16os1ws1_bn_fxp(&y, x.data(), pw.data(), 1, ai_u32(n), th.data(), 0);
        EXPECT_EQ(y, 0u);  // +1: 2,293,690,000 >= 2,147,483,647
    }
}

// A 16-bit dense record with 8-bit codes, a float output or too few thresholds is refused, the
// output untouched.
TEST(BinaryKernels, DenseIs16Os1Ws1RefusesRecordsItCannotRead) {
    std::vector<ai_i16> x(4, 1);
    std::vector<ai_pbits> pw(2, 0), y(1, 7u);
    std::vector<ai_i32> th(2, 0);
    struct Case {
        const char* what;
        ai_u32 in_format, out_format, n_th;
    };
    for (const Case& k : {Case{"8-bit codes", LISIDUL_FORMAT_S8, LISIDUL_FORMAT_S1, 2}, Case{"float output", LISIDUL_FORMAT_S16,
                                                                                         LISIDUL_FORMAT_FLOAT, 2},
                          Case{"one threshold for two outputs", LISIDUL_FORMAT_S16, LISIDUL_FORMAT_S1, 1}}) {
        SCOPED_TRACE(k.what);
        Tensor tin = Tensor::make(x, k.in_format, 1, 1, 1, 4);
        Tensor tout = Tensor::make(y, k.out_format, 1, 1, 1, 2);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, 2, 1, 1, 4);
        Tensor tt = Tensor::make(th, LISIDUL_FORMAT_S32, 1, 1, 1, k.n_th);
        Layer<ai_layer_dense_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &tt});
        forward_dense_is16os1ws1_bn_fxp(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(y, std::vector<ai_pbits>(1, 7u));
    }
}

// The layer-record dense forms on inputs of several positions: each position's channels times
// the packed rows, against plain +-1 arithmetic; a packed +-1 bias or a float scale and offset;
// 1-bit or float output. A record with a float weights tensor or too short an output is refused.
TEST(BinaryKernels, DenseRecordsOnSeveralPositionsGiveEachPositionsSums) {
    struct Case {
        const char* what;
        void (*kernel)(ai_layer*);
        ai_u32 h, w, in, out;
        bool bias, bn, float_out;
    };
    const std::vector<Case> cases = {
        {"1-bit out, no bias, 3x4 positions", forward_dense_is1os1ws1, 3, 4, 40, 33, false, false, false},
        {"1-bit out, +-1 bias", forward_dense_is1os1ws1, 2, 3, 32, 5, true, false, false},
        {"1-bit out, scale and offset", forward_dense_is1os1ws1_bn, 3, 2, 7, 40, false, true, false},
        {"float out, +-1 bias", forward_dense_is1of32ws1, 2, 2, 45, 6, true, false, true},
        {"float out, scale and offset", forward_dense_is1of32ws1_bn, 1, 5, 33, 3, false, true, true},
    };
    unsigned seed = 970;
    int ties = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::size_t positions = std::size_t(k.h) * k.w;
        const auto x = random_signs(positions * k.in, seed++);
        const auto wt = random_signs(std::size_t(k.out) * k.in, seed++);
        const auto b = random_signs(k.out, seed++);
        std::vector<float> scale(k.out), offset(k.out);
        for (ai_u32 o = 0; o < k.out; ++o) {
            scale[o] = o % 4 == 0 ? 0.0f : (o % 2 ? 0.5f : -1.5f);
            offset[o] = o % 3 == 0 ? 0.0f : float(int(o % 5) - 2) * 0.75f;
        }
        auto px = pack_rows(x, k.in, false);
        auto pw = pack_rows(wt, k.in, true);
        auto pb = pack_rows(b, k.out, false);
        const std::size_t out_words = (k.out + 31) / 32;
        std::vector<ai_pbits> y1(positions * out_words, 0xA5A5A5A5u);
        std::vector<float> yf(positions * k.out, -99.0f);
        Tensor tin = Tensor::make(px, LISIDUL_FORMAT_S1, 1, k.h, k.w, k.in);
        Tensor tout = k.float_out ? Tensor::make(yf, LISIDUL_FORMAT_FLOAT, 1, k.h, k.w, k.out)
                                  : Tensor::make(y1, LISIDUL_FORMAT_S1, 1, k.h, k.w, k.out);
        Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, k.out, 1, 1, k.in);
        Tensor tb = Tensor::make(pb, LISIDUL_FORMAT_S1, 1, 1, 1, k.out);
        Tensor ts = Tensor::make(scale, LISIDUL_FORMAT_FLOAT, 1, 1, 1, k.out);
        Tensor to = Tensor::make(offset, LISIDUL_FORMAT_FLOAT, 1, 1, 1, k.out);
        Layer<ai_layer_dense_dqnn> l;
        if (k.bn) l.wire({&tin}, {&tout}, {&tw, &ts, &to});
        else if (k.bias) l.wire({&tin}, {&tout}, {&tw, &tb});
        else l.wire({&tin}, {&tout}, {&tw});
        k.kernel(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        for (std::size_t p = 0; p < positions; ++p)
            for (ai_u32 o = 0; o < k.out; ++o) {
                double sum = 0;
                for (ai_u32 i = 0; i < k.in; ++i) sum += double(x[p * k.in + i]) * wt[std::size_t(o) * k.in + i];
                const double z = k.bn ? double(scale[o]) * sum + double(offset[o]) : sum + (k.bias ? double(b[o]) : 0.0);
                if (k.float_out) {
                    EXPECT_EQ(double(yf[p * k.out + o]), z) << p << " " << o;
                } else {
                    ties += z == 0.0;
                    EXPECT_EQ(bool((y1[p * out_words + o / 32] >> (31 - o % 32)) & 1u), z < 0.0) << p << " " << o << ": " << z;
                }
            }
    }
    EXPECT_GT(ties, 10);
    // Refusals: float weights, an output of fewer positions than the input.
    std::vector<ai_pbits> px(6, 0), pw(2, 0), y(6, 7u);
    std::vector<float> wf(2, 1.0f);
    for (int bad = 0; bad < 2; ++bad) {
        SCOPED_TRACE(bad);
        Tensor tin = Tensor::make(px, LISIDUL_FORMAT_S1, 1, 2, 3, 8);
        Tensor tout = Tensor::make(y, LISIDUL_FORMAT_S1, 1, bad ? 1 : 2, 3, 2);
        Tensor tw = bad ? Tensor::make(pw, LISIDUL_FORMAT_S1, 2, 1, 1, 8) : Tensor::make(wf, LISIDUL_FORMAT_FLOAT, 2, 1, 1, 1);
        Layer<ai_layer_dense_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw});
        forward_dense_is1os1ws1(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(y, std::vector<ai_pbits>(6, 7u));
    }
}

// The 8- and 16-bit-input kernels refuse what they cannot read and leave the output alone: a float
// input, a 1-bit output that is float, an 8-bit threshold, grouped filters; the dense record an
// input zero point (its kernel takes none).
TEST(BinaryKernels, Is8Os1KernelsRefuseRecordsTheyCannotRead) {
    std::vector<ai_i8> x(8, 1), w(16, 1);
    std::vector<ai_pbits> y(4, 7u);
    std::vector<ai_i32> th(2, 0);
    struct Case {
        const char* what;
        ai_u32 in_format, out_format, th_format, groups;
    };
    for (const Case& k : {Case{"float input", LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S1, LISIDUL_FORMAT_S32, 1},
                          Case{"float output", LISIDUL_FORMAT_S8, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S32, 1},
                          Case{"8-bit thresholds", LISIDUL_FORMAT_S8, LISIDUL_FORMAT_S1, LISIDUL_FORMAT_S8, 1},
                          Case{"two groups", LISIDUL_FORMAT_S8, LISIDUL_FORMAT_S1, LISIDUL_FORMAT_S32, 2}}) {
        SCOPED_TRACE(k.what);
        Tensor tin = Tensor::make(x, k.in_format, 1, 2, 2, 2);
        Tensor tout = Tensor::make(y, k.out_format, 1, 2, 2, 2);
        Tensor tw = Tensor::make(w, LISIDUL_FORMAT_S8, 2, 1, 1, 2);
        Tensor tt = Tensor::make(th, k.th_format, 1, 1, 1, 2);
        Layer<ai_layer_conv2d_dqnn> l;
        l.wire({&tin}, {&tout}, {&tw, &tt});
        l.l.groups = k.groups;
        forward_conv2d_is8os1ws8(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(y, std::vector<ai_pbits>(4, 7u));
    }
    {
        // The 16-bit-input record: 8-bit codes in, 8-bit weights (it reads packed signs), one
        // threshold for two channels.
        std::vector<ai_i16> x16(8, 1);
        std::vector<ai_pbits> pw16(2, 0);
        struct Case16 {
            const char* what;
            bool s8_in, s8_weights;
            ai_u32 n_th;
        };
        for (const Case16& k : {Case16{"8-bit input", true, false, 2}, Case16{"8-bit weights", false, true, 2},
                                Case16{"one threshold for two channels", false, false, 1}}) {
            SCOPED_TRACE(k.what);
            Tensor tin = k.s8_in ? Tensor::make(x, LISIDUL_FORMAT_S8, 1, 2, 2, 2) : Tensor::make(x16, LISIDUL_FORMAT_S16, 1, 2, 2, 2);
            Tensor tout = Tensor::make(y, LISIDUL_FORMAT_S1, 1, 2, 2, 2);
            Tensor tw = k.s8_weights ? Tensor::make(w, LISIDUL_FORMAT_S8, 2, 1, 1, 2) : Tensor::make(pw16, LISIDUL_FORMAT_S1, 2, 1, 1, 2);
            Tensor tt = Tensor::make(th, LISIDUL_FORMAT_S32, 1, 1, 1, k.n_th);
            Layer<ai_layer_conv2d_dqnn> l;
            l.wire({&tin}, {&tout}, {&tw, &tt});
            forward_conv2d_is16os1ws1_bn_fxp(l.base());
            EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
            EXPECT_EQ(y, std::vector<ai_pbits>(4, 7u));
        }
    }
    std::vector<ai_pbits> pw(2, 0);
    Tensor tin = Tensor::make(x, LISIDUL_FORMAT_S8, 1, 1, 1, 8);
    tin.quant({1.0f}, 3);
    Tensor tout = Tensor::make(y, LISIDUL_FORMAT_S1, 1, 1, 1, 2);
    Tensor tw = Tensor::make(pw, LISIDUL_FORMAT_S1, 2, 1, 1, 8);
    Tensor tt = Tensor::make(th, LISIDUL_FORMAT_S32, 1, 1, 1, 2);
    Layer<ai_layer_dense_dqnn> l;
    l.wire({&tin}, {&tout}, {&tw, &tt});
    forward_dense_is8os1ws1_bn_fxp(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(y, std::vector<ai_pbits>(4, 7u));
}

}  // namespace

namespace {

// 4-bit codes, two a byte with the first element in the low nibble: quantize rounds x / scale half
// away from zero and saturates to the code range, dequantize gives scale x (code - zero point).
TEST(FourBitConversions, QuantizeAndDequantizeNibbleCodes) {
    struct Case {
        ai_u32 format;
        float scale;
        int zero;
        std::vector<float> x;
        std::vector<ai_u8> bytes;
        std::vector<float> back;
    };
    const std::vector<Case> cases = {
        // uint4, step 0.25: -1 -> 0, 0.125 -> 1 (a tie, away from zero), 3.7 -> 15, 9 -> 15 (saturated), 1 -> 4.
        {LISIDUL_FORMAT_U4, 0.25f, 0, {-1.0f, 0.125f, 3.7f, 9.0f, 1.0f}, {0x10, 0xFF, 0x04}, {0.0f, 0.25f, 3.75f, 3.75f, 1.0f}},
        // int4 with zero point 1: -5 -> -9, saturated to -8; 0.5 -> 2, 3 -> 7, -1 -> -1.
        {LISIDUL_FORMAT_S4, 0.5f, 1, {-5.0f, 0.5f, 3.0f, -1.0f}, {0x28, 0xF7}, {-4.5f, 0.5f, 3.0f, -1.0f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.format);
        std::vector<float> x = k.x;
        std::vector<ai_u8> codes(k.bytes.size(), 0xAA);
        Tensor in = Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
        Tensor q = Tensor::make(codes, k.format, 1, 1, 1, ai_u32(x.size()));
        q.quant({k.scale}, k.zero);
        Layer<ai_layer_quantize> ql;
        ql.wire({&in}, {&q});
        forward_quantize(ql.base());
        ASSERT_EQ(ql.l.status, AI_LAYER_STATUS_OK);
        // An odd count leaves the last high nibble as it was.
        std::vector<ai_u8> want = k.bytes;
        if (x.size() % 2) want.back() = ai_u8((want.back() & 0x0F) | 0xA0);
        EXPECT_EQ(codes, want);

        std::vector<float> back(x.size(), 99.0f);
        Tensor out = Tensor::make(back, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
        Layer<ai_layer_dequantize> dl;
        dl.wire({&q}, {&out});
        forward_dequantize(dl.base());
        ASSERT_EQ(dl.l.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(back, k.back);

        // A requantisation of 4-bit codes is not one the library makes.
        std::vector<ai_i8> s8(x.size(), 0);
        Tensor r = Tensor::make(s8, LISIDUL_FORMAT_S8, 1, 1, 1, ai_u32(x.size()));
        r.quant({0.1f}, 0);
        Layer<ai_layer_requantize> rl;
        rl.wire({&q}, {&r});
        forward_requantize(rl.base());
        EXPECT_EQ(rl.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    }
}

}  // namespace

// An 8-bit output code of a value out of range saturates, and a NaN (a NaN scale) reads as the
// low end, as the fixed-point binary kernels do: casting the NaN to an integer is undefined.
TEST(BinaryKernels, ConvIs1Os8Ws1SaturatesAndTakesNanAsTheLowEnd) {
    const struct {
        float scale;
        int want;
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), -128},
                 {std::numeric_limits<float>::infinity(), 127},
                 {-std::numeric_limits<float>::infinity(), -128},
                 {1e9f, 127},
                 {-1e9f, -128},
                 {20.0f, 20},
                 // Rounded half away from zero, then held to the range: 127.5 rounds to 128, which
                 // must hold at 127 (not wrap to -128); -128.5 to -129, held at -128.
                 {126.5f, 127},
                 {127.5f, 127},
                 {127.9f, 127},
                 {128.0f, 127},
                 {-127.5f, -128},
                 {-128.5f, -128},
                 {-129.0f, -128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        // One tap of one channel whose sign matches the weight's: m = 1, out = scale * 1 - 0.
        const ai_u32 in[1] = {0u}, w[1] = {0u};
        const ai_float scale[1] = {c.scale}, offset[1] = {0.0f};
        ai_i8 out[1] = {55};
        forward_lite_conv2d_is1os8ws1_bn_pad1_optim1(in, out, w, nullptr, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, scale, offset, 0);
        EXPECT_EQ(int(out[0]), c.want);
    }
}
