// The 1-bit ({-1, +1}) kernels: the float <-> packed sign conversions and the binary dense
// kernel, against plain +-1 arithmetic on floats; and the conversions of 4-bit codes. Channel counts that are not multiples of 32
// leave padding bits in each position's last word: activations are padded with 0 here, weight
// rows with 1 (as the generator writes them), and no result may depend on either.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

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
