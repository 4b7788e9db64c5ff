// The conversion kernels (quantize, dequantize, requantize) against TFLite's formulas written
// again in numpy and plain Python integers: quantize divides in float32 and rounds half away from
// zero; requantize uses the fixed-point multiplier of in_scale / out_scale with TFLite's rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_python.hpp"

namespace {

// One case a line: "q <scale> <zp> <lo> <hi> <x...>" (float32 inputs as exact hex floats; "e" for
// the half-to-even rounding of ONNX's QuantizeLinear) or
// "r <in_scale> <in_zp> <out_scale> <out_zp> <lo> <hi> <codes...>" ("h" for ONNX's DequantizeLinear
// then QuantizeLinear: the real value in float32, its quotient rounded half to even). One line of
// codes out each.
const char* const kReference = R"(import sys, math
try:
    import numpy as np
except ImportError:
    sys.exit(3)
def rnd(v):  # std::round: half away from zero
    return math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)
def qm(real):  # TFLite QuantizeMultiplier
    if real == 0.0: return 0, 0
    q, e = math.frexp(real)
    f = rnd(q * (1 << 31))
    if f == (1 << 31): f //= 2; e += 1
    if e < -31: e, f = 0, 0
    return f, e
def wrap(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= (1 << 31) else v
def srdhm(a, b):  # SaturatingRoundingDoublingHighMul
    if a == b == -(1 << 31): return (1 << 31) - 1
    ab = a * b
    nudge = (1 << 30) if ab >= 0 else 1 - (1 << 30)
    t = ab + nudge
    return abs(t) // (1 << 31) * (1 if t >= 0 else -1)
def rdbp(x, e):  # RoundingDivideByPOT
    mask = (1 << e) - 1
    rem, thr = x & mask, (mask >> 1) + (1 if x < 0 else 0)
    return (x >> e) + (1 if rem > thr else 0)
def mbqm(x, m, s):
    return rdbp(srdhm(wrap(x << max(s, 0)), m), max(-s, 0))
for line in sys.stdin:
    w = line.split()
    if not w: continue
    if w[0] in ('q', 'e'):
        scale = np.float32(float.fromhex(w[1])); zp, lo, hi = int(w[2]), int(w[3]), int(w[4])
        out = []
        for h in w[5:]:
            x = np.float32(float.fromhex(h))
            with np.errstate(all='ignore'):
                r = float(np.float32(x / scale))
            # 'e': ONNX's QuantizeLinear, half to even
            # NaN has no code: the zero point's
            v = zp if r != r else hi if r > 1e9 else lo if r < -1e9 else (rnd(r) if w[0] == 'q' else int(np.rint(r))) + zp
            out.append(min(max(v, lo), hi))
    elif w[0] == 'h':
        si, zi = float(np.float32(float.fromhex(w[1]))), int(w[2])
        so, zo = np.float32(float.fromhex(w[3])), int(w[4])
        lo, hi = int(w[5]), int(w[6])
        out = []
        for c in w[7:]:
            real = np.float32(si * (int(c) - zi))
            with np.errstate(all='ignore'):
                r = float(np.float32(real / so))
            v = hi if r > 1e9 else lo if r < -1e9 else int(np.rint(r)) + zo
            out.append(min(max(v, lo), hi))
    else:
        si, zi = float(np.float32(float.fromhex(w[1]))), int(w[2])
        so, zo = float(np.float32(float.fromhex(w[3]))), int(w[4])
        lo, hi = int(w[5]), int(w[6])
        m, s = qm(si / so)
        out = [min(max(mbqm(wrap(int(c) - zi), m, s) + zo, lo), hi) for c in w[7:]]
    print(' '.join(str(v) for v in out))
)";

std::string hexf(float v) {
    char b[64];
    std::snprintf(b, sizeof b, "%a", double(v));
    return b;
}

// The inputs that tell rounding rules apart: for every code k in [-130, 130), the float32 nearest
// (k + 0.5) * scale and its two neighbours (exact ties and near ties, where a division in double
// rounds differently from one in float32), plus values far outside the code range, zero and NaN.
std::vector<float> telling_inputs(float scale) {
    std::vector<float> x = {0.0f, -0.0f, 1.0e6f, -1.0e6f, 3.0e38f, -3.0e38f, std::nanf(""), -std::nanf("")};
    for (int k = -130; k < 130; ++k) {
        const float t = float((k + 0.5) * double(scale));
        x.push_back(std::nextafter(t, -1.0e9f));
        x.push_back(t);
        x.push_back(std::nextafter(t, 1.0e9f));
    }
    return x;
}

struct Format {
    const char* name;
    ai_u32 code;
    int lo, hi;
};
const Format kS8{"int8", LISIDUL_FORMAT_S8, -128, 127};
const Format kU8{"uint8", LISIDUL_FORMAT_U8, 0, 255};

std::vector<int> read_codes(std::istream& lines) {
    std::string line;
    std::getline(lines, line);
    std::istringstream in(line);
    std::vector<int> v;
    for (int c; in >> c;) v.push_back(c);
    return v;
}

// A side of a requantisation: its element type, code range and bytes a code.
struct CodeSide {
    const char* name;
    ai_u32 code;
    std::int64_t lo, hi;
    int bytes;
};
const CodeSide kSideS8{"int8", LISIDUL_FORMAT_S8, -128, 127, 1}, kSideU8{"uint8", LISIDUL_FORMAT_U8, 0, 255, 1},
    kSideS16{"int16", LISIDUL_FORMAT_S16, -32768, 32767, 2},
    kSideS32{"int32", LISIDUL_FORMAT_S32, -2147483647 - 1, 2147483647, 4};

// Codes as the side's little-endian bytes, and back (uint8 unsigned, the others signed).
std::vector<ai_u8> pack_codes(const std::vector<std::int64_t>& v, const CodeSide& s) {
    std::vector<ai_u8> b;
    for (std::int64_t x : v)
        for (int i = 0; i < s.bytes; ++i) b.push_back(ai_u8((std::uint64_t(x) >> (8 * i)) & 0xFF));
    return b;
}
std::vector<int> unpack_codes(const std::vector<ai_u8>& b, const CodeSide& s) {
    std::vector<int> v;
    for (std::size_t i = 0; i + std::size_t(s.bytes) <= b.size(); i += std::size_t(s.bytes)) {
        std::uint32_t u = 0;
        for (int k = 0; k < s.bytes; ++k) u |= std::uint32_t(b[i + std::size_t(k)]) << (8 * k);
        const int shift = 32 - 8 * s.bytes;
        v.push_back(s.code == LISIDUL_FORMAT_U8 ? int(u) : int(std::int32_t(u << shift) >> shift));
    }
    return v;
}

std::vector<int> codes_of(const std::vector<ai_u8>& bytes, const Format& f) {
    std::vector<int> v;
    for (ai_u8 b : bytes) v.push_back(f.code == LISIDUL_FORMAT_S8 ? int(ai_i8(b)) : int(b));
    return v;
}

TEST(ConversionKernels, QuantizeIsTflitesFloatDivisionRoundedHalfAwayAndSaturated) {
    struct Case {
        float scale;
        int zp;
        Format out;
    };
    // mnist_resnet_q's input scale, hello_world_int8's input scale, a scale of 0.5 (exact ties),
    // an unsigned output with a zero point above 127.
    const std::vector<Case> cases = {{0.00392156886f, -128, kS8}, {0.0244801156f, -128, kS8}, {0.5f, 3, kS8},
                                     {0.00829095673f, 133, kU8}, {0.0131139066f, 125, kU8}};
    std::ostringstream request;
    std::vector<std::vector<float>> inputs;
    for (const Case& c : cases) {
        inputs.push_back(telling_inputs(c.scale));
        request << "q " << hexf(c.scale) << ' ' << c.zp << ' ' << c.out.lo << ' ' << c.out.hi;
        for (float v : inputs.back()) request << ' ' << hexf(v);
        request << '\n';
    }
    const auto reference = rtref::run_python("rt_conversion", kReference, request.str());
    if (!reference) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*reference);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " zp " << c.zp << " " << c.out.name);
        const std::vector<int> expected = read_codes(lines);
        ASSERT_EQ(expected.size(), inputs[i].size()) << *reference;
        std::vector<float> x = inputs[i];
        std::vector<ai_u8> q(x.size(), 0xAA);
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
        auto tq = rtfix::Tensor::make(q, c.out.code, 1, 1, 1, ai_u32(q.size()));
        tq.quant({c.scale}, c.zp);
        rtfix::Layer<ai_layer_quantize> l;
        l.wire({&tx}, {&tq});
        forward_quantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        EXPECT_EQ(codes_of(q, c.out), expected);
    }
}

// forward_quantize_half_even: the same float32 quotient rounded half to even (numpy's rint), on
// the inputs that tell the roundings apart, into int8, uint8 and int16; int16 with quotients
// past 2^23 (integers already) and the float extremes, which saturate.
TEST(ConversionKernels, QuantizeHalfEvenIsNumpysRintOfTheFloatQuotient) {
    const Format kS16{"int16", LISIDUL_FORMAT_S16, -32768, 32767};
    struct Case {
        float scale;
        int zp;
        Format out;
    };
    const std::vector<Case> cases = {{0.5f, 0, kS8},          {0.5f, 3, kS8},           {0.0244801156f, -128, kS8},
                                     {0.25f, 128, kU8},       {0.00829095673f, 133, kU8}, {0.5f, -1001, kS16},
                                     {1.0f / 4096.0f, 7, kS16}};
    std::ostringstream request;
    std::vector<std::vector<float>> inputs;
    for (const Case& c : cases) {
        inputs.push_back(telling_inputs(c.scale));
        if (c.out.code == LISIDUL_FORMAT_S16)
            for (const float big : {8388607.5f, 8388608.0f, 8388609.0f, 16777216.0f})
                for (const float sign : {1.0f, -1.0f}) inputs.back().push_back(sign * big * c.scale);
        request << "e " << hexf(c.scale) << ' ' << c.zp << ' ' << c.out.lo << ' ' << c.out.hi;
        for (float v : inputs.back()) request << ' ' << hexf(v);
        request << '\n';
    }
    const auto reference = rtref::run_python("rt_conversion", kReference, request.str());
    if (!reference) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*reference);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " zp " << c.zp << " " << c.out.name);
        const std::vector<int> expected = read_codes(lines);
        const std::vector<float>& x = inputs[i];
        ASSERT_EQ(expected.size(), x.size()) << *reference;
        const std::size_t bytes = c.out.code == LISIDUL_FORMAT_S16 ? 2 : 1;
        std::vector<ai_u8> q(x.size() * bytes, 0xAA);
        std::vector<float> xs = x;
        auto tx = rtfix::Tensor::make(xs, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
        auto tq = rtfix::Tensor::make(q, c.out.code, 1, 1, 1, ai_u32(x.size()));
        if (bytes == 2) tq.quant16({c.scale}, {c.zp});
        else tq.quant({c.scale}, c.zp);
        rtfix::Layer<ai_layer_quantize> l;
        l.wire({&tx}, {&tq});
        forward_quantize_half_even(l.base());
        EXPECT_EQ(l.l.status, 0);
        std::vector<int> got;
        for (std::size_t k = 0; k < x.size(); ++k) {
            if (bytes == 1) {
                got.push_back(codes_of({q[k]}, c.out).front());
            } else {
                ai_i16 v;
                std::memcpy(&v, q.data() + 2 * k, 2);
                got.push_back(v);
            }
        }
        EXPECT_EQ(got, expected);
    }
}

// Scales whose products with the codes fall below the normal floats or past the largest one as
// well: there the double product rounded to float must still be what the kernel writes.
TEST(ConversionKernels, DequantizeIsTheDoubleProductRoundedToFloat) {
    for (const auto& [scale, zp, f] :
         {std::tuple{0.00390625f, -128, kS8}, std::tuple{0.0131139066f, -3, kS8}, std::tuple{0.00829095673f, 133, kU8},
          std::tuple{1.0e-45f, 0, kS8}, std::tuple{3.7e-41f, 5, kS8}, std::tuple{1.17549e-38f, 17, kU8},
          std::tuple{2.9e36f, -128, kS8}, std::tuple{1.3e37f, 0, kU8}}) {
        SCOPED_TRACE(testing::Message() << scale << " " << zp << " " << f.name);
        std::vector<ai_u8> q(256);
        for (int i = 0; i < 256; ++i) q[std::size_t(i)] = ai_u8(i);
        std::vector<float> y(q.size());
        auto tq = rtfix::Tensor::make(q, f.code, 1, 1, 1, ai_u32(q.size()));
        tq.quant({scale}, zp);
        auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(y.size()));
        rtfix::Layer<ai_layer_dequantize> l;
        l.wire({&tq}, {&ty});
        forward_dequantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        for (int i = 0; i < 256; ++i) {
            const int code = f.code == LISIDUL_FORMAT_S8 ? int(ai_i8(ai_u8(i))) : i;
            ASSERT_EQ(y[std::size_t(i)], float(double(scale) * double(code - zp))) << "code " << code;
        }
    }
}

// int16: every code, at scales of an ordinary step, of products near ties of float's rounding
// (27 bits of scale times code) and of underflowing and overflowing products.
TEST(ConversionKernels, DequantizeInt16IsTheDoubleProductRoundedToFloat) {
    std::vector<ai_i16> q;
    for (int c = -32768; c < 32768; ++c) q.push_back(ai_i16(c));
    for (const auto& [scale, zp] : {std::pair{0.000123457f, 0}, std::pair{0.3333333f, -1001}, std::pair{1.0000001f, 32767},
                                    std::pair{7.0e-43f, 3}, std::pair{1.0e34f, -32768}}) {
        SCOPED_TRACE(testing::Message() << scale << " " << zp);
        std::vector<float> y(q.size(), -7.0f);
        auto tq = rtfix::Tensor::make(q, LISIDUL_FORMAT_S16, 1, 1, 1, ai_u32(q.size()));
        tq.quant16({scale}, {zp});
        auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(y.size()));
        rtfix::Layer<ai_layer_dequantize> l;
        l.wire({&tq}, {&ty});
        forward_dequantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        for (std::size_t i = 0; i < q.size(); ++i)
            ASSERT_EQ(y[i], float(double(scale) * double(int(q[i]) - zp))) << "code " << q[i];
    }
}

TEST(ConversionKernels, RequantizeShiftsBy128OrRescalesAsTflite) {
    struct Case {
        Format in;
        float in_scale;
        int in_zp;
        Format out;
        float out_scale;
        int out_zp;
    };
    const std::vector<Case> cases = {
        {kS8, 0.0131139066f, -3, kU8, 0.0131139066f, 125},    // the same scale: a shift of 128
        {kU8, 0.0078373532f, 127, kS8, 0.0078373532f, -1},    // and back
        {kS8, 0.00829095673f, 5, kU8, 0.00829095673f, 133},   // a zero point above 127
        {kS8, 0.02f, 3, kS8, 0.0537f, -7},                    // multiplier below one
        {kU8, 0.05f, 140, kS8, 0.0123f, 10},                  // above one: saturates
        {kS8, 0.00390625f, -128, kU8, 0.0078125f, 0},         // a power of two
        {kS8, 0.1f, 0, kU8, 0.1f, 100},                       // same scale, zero points not 128 apart
    };
    std::ostringstream request;
    for (const Case& c : cases) {
        request << "r " << hexf(c.in_scale) << ' ' << c.in_zp << ' ' << hexf(c.out_scale) << ' ' << c.out_zp << ' '
                << c.out.lo << ' ' << c.out.hi;
        for (int v = c.in.lo; v <= c.in.hi; ++v) request << ' ' << v;
        request << '\n';
    }
    const auto reference = rtref::run_python("rt_conversion", kReference, request.str());
    if (!reference) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*reference);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.name << " (" << c.in_scale << ", " << c.in_zp << ") -> " << c.out.name
                                        << " (" << c.out_scale << ", " << c.out_zp << ")");
        const std::vector<int> expected = read_codes(lines);
        std::vector<ai_u8> x, y(256, 0xAA);
        for (int v = c.in.lo; v <= c.in.hi; ++v) x.push_back(ai_u8(v));
        auto tx = rtfix::Tensor::make(x, c.in.code, 1, 1, 1, ai_u32(x.size()));
        tx.quant({c.in_scale}, c.in_zp);
        auto ty = rtfix::Tensor::make(y, c.out.code, 1, 1, 1, ai_u32(y.size()));
        ty.quant({c.out_scale}, c.out_zp);
        rtfix::Layer<ai_layer_requantize> l;
        l.wire({&tx}, {&ty});
        forward_requantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        EXPECT_EQ(codes_of(y, c.out), expected);
    }
}

// A tensor of an ONNX model whose leading axis is no batch (2, 3, 4, 5): its record holds
// (h, w, ch) = (3, 4, 5) and its byte size all 120 elements. Each conversion converts all of
// them, the second half as the first (the references are those of the tests above).
TEST(ConversionKernels, EveryElementOfATensorWithAnAxisBeforeHIsConverted) {
    constexpr int kElements = 120;
    const float scale = 0.0131139066f, out_scale = 0.0537f;
    const int zp = -3, out_zp = 7;
    std::vector<float> x(kElements);
    std::vector<ai_u8> codes(kElements);
    for (int i = 0; i < kElements; ++i) {
        x[std::size_t(i)] = float(i - 60) * 0.0171f;
        codes[std::size_t(i)] = ai_u8(i * 37 % 256);
    }
    std::ostringstream request;
    request << "q " << hexf(scale) << ' ' << zp << " -128 127";
    for (float v : x) request << ' ' << hexf(v);
    request << "\nr " << hexf(scale) << ' ' << zp << ' ' << hexf(out_scale) << ' ' << out_zp << " -128 127";
    for (ai_u8 c : codes) request << ' ' << int(ai_i8(c));
    request << '\n';
    const auto reference = rtref::run_python("rt_conversion", kReference, request.str());
    if (!reference) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*reference);
    const std::vector<int> quantized = read_codes(lines), requantized = read_codes(lines);
    ASSERT_EQ(quantized.size(), std::size_t(kElements));
    ASSERT_EQ(requantized.size(), std::size_t(kElements));

    std::vector<ai_u8> q(kElements, 0xAA);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 3, 4, 5);
    auto tq = rtfix::Tensor::make(q, LISIDUL_FORMAT_S8, 1, 3, 4, 5);
    tq.quant({scale}, zp);
    rtfix::Layer<ai_layer_quantize> lq;
    lq.wire({&tx}, {&tq});
    forward_quantize(lq.base());
    EXPECT_EQ(lq.l.status, 0);
    EXPECT_EQ(codes_of(q, kS8), quantized);

    std::vector<float> y(kElements, -99.0f);
    auto tc = rtfix::Tensor::make(codes, LISIDUL_FORMAT_S8, 1, 3, 4, 5);
    tc.quant({scale}, zp);
    auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 3, 4, 5);
    rtfix::Layer<ai_layer_dequantize> ld;
    ld.wire({&tc}, {&ty});
    forward_dequantize(ld.base());
    EXPECT_EQ(ld.l.status, 0);
    for (int i = 0; i < kElements; ++i)
        ASSERT_EQ(y[std::size_t(i)], float(double(scale) * double(int(ai_i8(codes[std::size_t(i)])) - zp))) << i;

    std::vector<ai_u8> r(kElements, 0xAA);
    auto tr = rtfix::Tensor::make(r, LISIDUL_FORMAT_S8, 1, 3, 4, 5);
    tr.quant({out_scale}, out_zp);
    rtfix::Layer<ai_layer_requantize> lr;
    lr.wire({&tc}, {&tr});
    forward_requantize(lr.base());
    EXPECT_EQ(lr.l.status, 0);
    EXPECT_EQ(codes_of(r, kS8), requantized);
}

// int32 codes, in or out (TFLite's QUANTIZE from int32 to int16 or int8, and from int8 or int16
// to int32): the full int32 range, near-ties of the multiplier, saturation at both ends.
TEST(ConversionKernels, RequantizeFromAndToInt32AsTflite) {
    const CodeSide s8 = kSideS8, s16 = kSideS16, s32 = kSideS32;
    struct Case {
        CodeSide in;
        float in_scale;
        int in_zp;
        CodeSide out;
        float out_scale;
        int out_zp;
    };
    // The first is the int32 -> int16 QUANTIZE of TFLite Micro's int16 test models.
    const std::vector<Case> cases = {{s32, 1.49011612e-07f, 0, s16, 0.000921971456f, 0},
                                     {s32, 0.0003f, 3, s8, 0.05f, -5},
                                     {s32, 2.0f, 0, s16, 0.5f, 0},   // multiplier above one
                                     {s8, 0.02f, -3, s32, 0.0001f, 7},
                                     {s16, 0.001f, 0, s32, 1.5e-9f, 0}};  // an int32 output that saturates
    std::vector<std::int64_t> codes32 = {-2147483647 - 1, -2147483647, -1, 0, 1, 2147483646, 2147483647};
    for (std::int64_t k = -300; k <= 300; ++k) codes32.push_back(k * 3251 + (k % 7));
    for (std::int64_t k = -40; k <= 40; ++k) codes32.push_back(k * 53687091);
    const auto codes_for = [&](const CodeSide& in) {
        if (in.code == LISIDUL_FORMAT_S32) return codes32;
        std::vector<std::int64_t> v;
        for (std::int64_t c = in.lo; c <= in.hi; c += in.bytes == 1 ? 1 : 97) v.push_back(c);
        v.push_back(in.hi);
        return v;
    };
    std::ostringstream request;
    for (const Case& c : cases) {
        request << "r " << hexf(c.in_scale) << ' ' << c.in_zp << ' ' << hexf(c.out_scale) << ' ' << c.out_zp << ' '
                << c.out.lo << ' ' << c.out.hi;
        for (std::int64_t v : codes_for(c.in)) request << ' ' << v;
        request << '\n';
    }
    const auto reference = rtref::run_python("rt_conversion", kReference, request.str());
    if (!reference) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*reference);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.name << " (" << c.in_scale << ", " << c.in_zp << ") -> " << c.out.name
                                        << " (" << c.out_scale << ", " << c.out_zp << ")");
        const std::vector<int> expected = read_codes(lines);
        const std::vector<std::int64_t> in_codes = codes_for(c.in);
        ASSERT_EQ(expected.size(), in_codes.size()) << *reference;
        std::vector<ai_u8> x = pack_codes(in_codes, c.in), y(in_codes.size() * std::size_t(c.out.bytes), 0xAA);
        const ai_u32 n = ai_u32(in_codes.size());
        auto tx = rtfix::Tensor::make(x, c.in.code, 1, 1, 1, n);
        tx.quant({c.in_scale}, c.in_zp);
        auto ty = rtfix::Tensor::make(y, c.out.code, 1, 1, 1, n);
        ty.quant({c.out_scale}, c.out_zp);
        rtfix::Layer<ai_layer_requantize> l;
        l.wire({&tx}, {&ty});
        forward_requantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        EXPECT_EQ(unpack_codes(y, c.out), expected);
    }
}

// forward_requantize_half_even: ONNX's DequantizeLinear then QuantizeLinear in one pass, against
// numpy on every code of 8-bit inputs (scales whose ratio puts codes on ties and near them),
// int16 and int32 inputs that saturate the output, an int16 output, and a side quantised per
// channel; the same codes as forward_dequantize followed by forward_quantize_half_even.
TEST(ConversionKernels, RequantizeHalfEvenIsNumpysDequantisedValueRoundedToEven) {
    const CodeSide s8 = kSideS8, u8 = kSideU8, s16 = kSideS16, s32 = kSideS32;
    struct Case {
        CodeSide in;
        std::vector<float> in_scale;  // one a channel (three channels) or one for the tensor
        std::vector<int> in_zp;
        CodeSide out;
        std::vector<float> out_scale;
        std::vector<int> out_zp;
    };
    const std::vector<Case> cases = {
        {s8, {0.5f}, {0}, s8, {1.0f}, {3}},                  // every odd code a tie
        {u8, {0.25f}, {128}, s8, {0.5f}, {-1}},              // uint8 in, ties every fourth code
        {s8, {0.0131139066f}, {-3}, u8, {0.0537f}, {7}},     // no ties: the float quotient's rounding
        {s16, {0.5f}, {-7}, s8, {1.0f}, {0}},                // saturates both ways
        {s8, {0.25f}, {0}, s16, {0.5f}, {11}},               // int16 out
        {s32, {0.001f}, {5}, s8, {0.5f}, {0}},               // int32 in (a bias's codes)
        {s8, {0.5f, 0.25f, 1.5f}, {0, 2, -1}, s8, {1.0f}, {3}},  // per channel in
        {s8, {0.5f}, {1}, s8, {1.0f, 0.5f, 2.0f}, {3, -2, 0}},   // per channel out
    };
    constexpr ai_u32 kCh = 3;
    std::vector<std::int64_t> codes32 = {-2147483647 - 1, -2147483647, -1, 0, 1, 2147483646, 2147483647};
    for (std::int64_t k = -300; k <= 300; ++k) codes32.push_back(k * 500 + (k % 2 ? 250 : 0) + 5);
    const auto codes_for = [&](const CodeSide& in) {
        if (in.code == LISIDUL_FORMAT_S32) return codes32;
        std::vector<std::int64_t> v;
        for (std::int64_t c = in.lo; c <= in.hi; c += in.bytes == 1 ? 1 : 97) v.push_back(c);
        while (v.size() % kCh) v.push_back(in.hi);
        return v;
    };
    const auto at = [](const auto& v, std::size_t c) { return v.size() == 1 ? v[0] : v[c]; };
    // Per channel, each channel's elements (i % 3) on a line of their own.
    std::ostringstream request;
    for (const Case& c : cases) {
        const std::vector<std::int64_t> codes = codes_for(c.in);
        const ai_u32 lines = c.in_scale.size() > 1 || c.out_scale.size() > 1 ? kCh : 1;
        for (ai_u32 ch = 0; ch < lines; ++ch) {
            request << "h " << hexf(at(c.in_scale, ch)) << ' ' << at(c.in_zp, ch) << ' ' << hexf(at(c.out_scale, ch))
                    << ' ' << at(c.out_zp, ch) << ' ' << c.out.lo << ' ' << c.out.hi;
            for (std::size_t i = ch; i < codes.size(); i += lines) request << ' ' << codes[i];
            request << '\n';
        }
    }
    const auto reference = rtref::run_python("rt_conversion", kReference, request.str());
    if (!reference) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*reference);
    const auto quantised = [](rtfix::Tensor& t, const CodeSide& s, const std::vector<float>& scale, const std::vector<int>& zp) {
        if (s.bytes == 2) t.quant16(scale, zp);
        else if (zp.size() == 1) t.quant(scale, zp[0]);
        else t.quant(scale, zp);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.name << " (" << c.in_scale[0] << ", " << c.in_zp[0] << ") -> "
                                        << c.out.name << " (" << c.out_scale[0] << ", " << c.out_zp[0] << "), "
                                        << c.in_scale.size() << " and " << c.out_scale.size() << " scales");
        const std::vector<std::int64_t> in_codes = codes_for(c.in);
        const ai_u32 n_lines = c.in_scale.size() > 1 || c.out_scale.size() > 1 ? kCh : 1;
        std::vector<int> expected(in_codes.size());
        for (ai_u32 ch = 0; ch < n_lines; ++ch) {
            const std::vector<int> line = read_codes(lines);
            for (std::size_t k = 0; k < line.size(); ++k) expected[ch + k * n_lines] = line[k];
        }
        const ai_u32 n = ai_u32(in_codes.size());
        const ai_u32 ch = n_lines == kCh ? kCh : n, w = n_lines == kCh ? n / kCh : 1;
        std::vector<ai_u8> x = pack_codes(in_codes, c.in), y(in_codes.size() * std::size_t(c.out.bytes), 0xAA);
        auto tx = rtfix::Tensor::make(x, c.in.code, 1, 1, w, ch);
        quantised(tx, c.in, c.in_scale, c.in_zp);
        auto ty = rtfix::Tensor::make(y, c.out.code, 1, 1, w, ch);
        quantised(ty, c.out, c.out_scale, c.out_zp);
        rtfix::Layer<ai_layer_requantize> l;
        l.wire({&tx}, {&ty});
        forward_requantize_half_even(l.base());
        EXPECT_EQ(l.l.status, 0);
        EXPECT_EQ(unpack_codes(y, c.out), expected);
        // The two kernels it stands for, where forward_dequantize takes the input (not int32).
        if (c.in.bytes == 4) continue;
        std::vector<float> real(in_codes.size());
        std::vector<ai_u8> y2(y.size(), 0x55);
        auto tr = rtfix::Tensor::make(real, LISIDUL_FORMAT_FLOAT, 1, 1, w, ch);
        auto ty2 = rtfix::Tensor::make(y2, c.out.code, 1, 1, w, ch);
        quantised(ty2, c.out, c.out_scale, c.out_zp);
        rtfix::Layer<ai_layer_dequantize> dq;
        dq.wire({&tx}, {&tr});
        forward_dequantize(dq.base());
        rtfix::Layer<ai_layer_quantize> q;
        q.wire({&tr}, {&ty2});
        forward_quantize_half_even(q.base());
        EXPECT_EQ(y2, y);
    }
}

// Per-axis quantisation (ONNX per-axis Q/DQ): along the channel axis element i is of channel
// i % ch, along another axis of step (i / q_stride) % steps; each step converted with its own
// scale and zero point, as the per-tensor reference does on that step's elements alone; a scale
// count that does not divide the tensor so is refused.
TEST(ConversionKernels, PerChannelSidesConvertEachChannelWithItsOwnParameters) {
    constexpr ai_u32 kH = 4, kW = 5, kCh = 3;
    const std::vector<float> qs = {0.02f, 0.5f, 0.00390625f}, rs = {0.0131139066f, 0.05f, 0.0078373532f};
    const std::vector<int> qz = {-3, 7, -128}, uz = {140, 0, 255}, rz = {-1, 10, 3};
    std::vector<float> x;
    for (ai_u32 i = 0; i < kH * kW * kCh; ++i) x.push_back(float((int(i) * 37 % 101) - 50) * 0.0137f);
    std::vector<ai_u8> u(x.size());
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = ai_u8(i * 53 % 256);
    // Channel c's elements, one request line each: quantize (int8 out), then requantize of the
    // uint8 codes with per-channel input and per-tensor output, then per-channel on both sides.
    std::ostringstream request;
    for (ai_u32 c = 0; c < kCh; ++c) {
        request << "q " << hexf(qs[c]) << ' ' << qz[c] << " -128 127";
        for (std::size_t i = c; i < x.size(); i += kCh) request << ' ' << hexf(x[i]);
        request << '\n';
    }
    for (const bool per_channel_out : {false, true})
        for (ai_u32 c = 0; c < kCh; ++c) {
            request << "r " << hexf(rs[c]) << ' ' << uz[c] << ' ' << hexf(per_channel_out ? qs[c] : 0.03f) << ' '
                    << (per_channel_out ? qz[c] : 5) << " -128 127";
            for (std::size_t i = c; i < u.size(); i += kCh) request << ' ' << int(u[i]);
            request << '\n';
        }
    const auto reference = rtref::run_python("rt_conversion", kReference, request.str());
    if (!reference) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*reference);
    const auto by_channel = [&](const std::vector<ai_u8>& codes) {
        std::vector<std::vector<int>> v(kCh);
        for (std::size_t i = 0; i < codes.size(); ++i) v[i % kCh].push_back(int(ai_i8(codes[i])));
        return v;
    };
    {
        std::vector<ai_u8> q(x.size(), 0xAA);
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, kH, kW, kCh);
        auto tq = rtfix::Tensor::make(q, LISIDUL_FORMAT_S8, 1, kH, kW, kCh);
        tq.quant(qs, qz);
        rtfix::Layer<ai_layer_quantize> l;
        l.wire({&tx}, {&tq});
        forward_quantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        const auto got = by_channel(q);
        for (ai_u32 c = 0; c < kCh; ++c) EXPECT_EQ(got[c], read_codes(lines)) << "quantize, channel " << c;
    }
    for (const bool per_channel_out : {false, true}) {
        std::vector<ai_u8> y(u.size(), 0xAA);
        auto tu = rtfix::Tensor::make(u, LISIDUL_FORMAT_U8, 1, kH, kW, kCh);
        tu.quant(rs, uz);
        auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_S8, 1, kH, kW, kCh);
        if (per_channel_out) ty.quant(qs, qz);
        else ty.quant({0.03f}, 5);
        rtfix::Layer<ai_layer_requantize> l;
        l.wire({&tu}, {&ty});
        forward_requantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        const auto got = by_channel(y);
        for (ai_u32 c = 0; c < kCh; ++c)
            EXPECT_EQ(got[c], read_codes(lines)) << "requantize, per-channel output " << per_channel_out << ", channel " << c;
    }
    {
        std::vector<float> y(u.size());
        auto tu = rtfix::Tensor::make(u, LISIDUL_FORMAT_U8, 1, kH, kW, kCh);
        tu.quant(rs, uz);
        auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, kH, kW, kCh);
        rtfix::Layer<ai_layer_dequantize> l;
        l.wire({&tu}, {&ty});
        forward_dequantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        for (std::size_t i = 0; i < u.size(); ++i)
            ASSERT_EQ(y[i], float(double(rs[i % kCh]) * double(int(u[i]) - uz[i % kCh]))) << "dequantize, element " << i;
    }
    // Along another axis the layer gives the stride of that axis: H of (1, 4, 5, 3) steps every
    // 15 elements, W every 3.
    {
        const std::vector<float> hs = {0.02f, 0.5f, 0.00390625f, 0.05f};
        const std::vector<int> hz = {140, 0, 255, 17};
        std::vector<float> y(u.size());
        auto tu = rtfix::Tensor::make(u, LISIDUL_FORMAT_U8, 1, kH, kW, kCh);
        tu.quant(hs, hz);
        auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, kH, kW, kCh);
        rtfix::Layer<ai_layer_dequantize> l;
        l.l.q_stride = kW * kCh;
        l.wire({&tu}, {&ty});
        forward_dequantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        for (std::size_t i = 0; i < u.size(); ++i) {
            const std::size_t h = i / (kW * kCh);
            ASSERT_EQ(y[i], float(double(hs[h]) * double(int(u[i]) - hz[h]))) << "dequantize along H, element " << i;
        }
    }
    {
        const std::vector<float> ws = {0.02f, 0.5f, 0.00390625f, 0.05f, 0.0131139066f};
        const std::vector<int> wz = {-3, 7, -128, 0, 100};
        std::ostringstream along_w;
        for (ai_u32 c = 0; c < kW; ++c) {
            along_w << "q " << hexf(ws[c]) << ' ' << wz[c] << " -128 127";
            for (std::size_t i = 0; i < x.size(); ++i)
                if (i / kCh % kW == c) along_w << ' ' << hexf(x[i]);
            along_w << '\n';
        }
        const auto ref_w = rtref::run_python("rt_conversion", kReference, along_w.str());
        ASSERT_TRUE(ref_w);
        std::istringstream w_lines(*ref_w);
        std::vector<ai_u8> q(x.size(), 0xAA);
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, kH, kW, kCh);
        auto tq = rtfix::Tensor::make(q, LISIDUL_FORMAT_S8, 1, kH, kW, kCh);
        tq.quant(ws, wz);
        rtfix::Layer<ai_layer_quantize> l;
        l.l.q_stride = kCh;
        l.wire({&tx}, {&tq});
        forward_quantize(l.base());
        EXPECT_EQ(l.l.status, 0);
        for (ai_u32 c = 0; c < kW; ++c) {
            std::vector<int> got;
            for (std::size_t i = 0; i < q.size(); ++i)
                if (i / kCh % kW == c) got.push_back(int(ai_i8(q[i])));
            EXPECT_EQ(got, read_codes(w_lines)) << "quantize along W, column " << c;
        }
    }
    // Two scales for three channels: every kernel refuses the tensor.
    std::vector<float> f(x.size());
    std::vector<ai_u8> b(x.size());
    auto tf = rtfix::Tensor::make(f, LISIDUL_FORMAT_FLOAT, 1, kH, kW, kCh);
    auto two = rtfix::Tensor::make(b, LISIDUL_FORMAT_S8, 1, kH, kW, kCh);
    two.quant({0.5f, 0.25f}, std::vector<int>{0, 1});
    auto one = rtfix::Tensor::make(u, LISIDUL_FORMAT_S8, 1, kH, kW, kCh);
    one.quant({0.5f}, 0);
    struct Refused {
        const char* what;
        void (*kernel)(ai_layer*);
        rtfix::Tensor *in, *out;
    };
    for (const Refused& c : {Refused{"quantize", forward_quantize, &tf, &two},
                             Refused{"dequantize", forward_dequantize, &two, &tf},
                             Refused{"requantize", forward_requantize, &two, &one}}) {
        rtfix::Layer<ai_layer_requantize> l;
        l.wire({c.in}, {c.out});
        c.kernel(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS) << c.what;
    }
}

// uint16 codes (a 16-bit unsigned quantised activation after a float layer, and back): quantize
// against the reference's float division rounded half away and saturated to [0, 65535], with
// inputs at and beside every tie near 0, around 32768 and at the top; dequantize against the
// double product. A zero point above 127 must be read unsigned; one past a byte (ONNX's uint16
// quantisation puts it at 32768) from the 16-bit zero points of the record, 200 in either form.
TEST(ConversionKernels, Uint16QuantizeAndDequantizeAsTheFormulas) {
    struct Case {
        float scale;
        int zp;
        bool wide;
    };
    for (const auto& [scale, zp, wide] : {Case{0.0009765625f, 0, false}, Case{0.00731f, 200, false}, Case{0.00731f, 200, true},
                                          Case{0.0009765625f, 32768, true}, Case{0.00731f, 40000, true}}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale << " zp " << zp << (wide ? " (16-bit record)" : ""));
        auto quantise = [&, scale = scale, zp = zp, wide = wide](rtfix::Tensor& t) {
            if (wide)
                t.quant16({scale}, {zp});
            else
                t.quant({scale}, zp);
        };
        std::vector<float> x = {0.0f, -1.0f, 1.0e6f, -1.0e6f, 3.0e38f};
        for (int base : {-4, 32760, 65530})
            for (int k = base; k < base + 10; ++k) {
                const float t = float((k - zp + 0.5) * double(scale));
                x.push_back(std::nextafter(t, -1.0e9f));
                x.push_back(t);
                x.push_back(std::nextafter(t, 1.0e9f));
            }
        std::ostringstream request;
        request << "q " << hexf(scale) << ' ' << zp << " 0 65535";
        for (float v : x) request << ' ' << hexf(v);
        request << '\n';
        const auto reference = rtref::run_python("rt_conversion_u16", kReference, request.str());
        if (!reference) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
        std::istringstream lines(*reference);
        const std::vector<int> expected = read_codes(lines);
        ASSERT_EQ(expected.size(), x.size()) << *reference;
        std::vector<ai_u16> q(x.size(), 0xAAAA);
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
        auto tq = rtfix::Tensor::make(q, LISIDUL_FORMAT_U16, 1, 1, 1, ai_u32(q.size()));
        quantise(tq);
        rtfix::Layer<ai_layer_quantize> lq;
        lq.wire({&tx}, {&tq});
        forward_quantize(lq.base());
        EXPECT_EQ(lq.l.status, 0);
        EXPECT_EQ(std::vector<int>(q.begin(), q.end()), expected);

        std::vector<ai_u16> codes = {0, 1, 127, 128, 200, 255, 256, 32767, 32768, 40000, 65534, 65535};
        std::vector<float> y(codes.size(), -7.0f);
        auto tc = rtfix::Tensor::make(codes, LISIDUL_FORMAT_U16, 1, 1, 1, ai_u32(codes.size()));
        quantise(tc);
        auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(y.size()));
        rtfix::Layer<ai_layer_dequantize> ld;
        ld.wire({&tc}, {&ty});
        forward_dequantize(ld.base());
        EXPECT_EQ(ld.l.status, 0);
        for (std::size_t i = 0; i < codes.size(); ++i)
            EXPECT_EQ(y[i], float(double(scale) * double(int(codes[i]) - zp))) << "code " << codes[i];
    }
}

TEST(ConversionKernels, FormatsWithoutAConversionAreRefused) {
    std::vector<float> f(4);
    std::vector<ai_u8> b(4);
    auto tf = rtfix::Tensor::make(f, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 4);
    auto tq = rtfix::Tensor::make(b, LISIDUL_FORMAT_S8, 1, 1, 1, 4);
    auto plain = rtfix::Tensor::make(b, LISIDUL_FORMAT_S8, 1, 1, 1, 4);  // no quantisation
    tq.quant({0.5f}, 0);
    auto sign = rtfix::Tensor::make(b, LISIDUL_FORMAT_S1, 1, 1, 1, 4);  // ONNX has no 1-bit codes
    sign.quant({1.0f}, 0);
    struct Case {
        const char* what;
        void (*kernel)(ai_layer*);
        rtfix::Tensor *in, *out;
    };
    for (const Case& c : {Case{"quantize float -> float", forward_quantize, &tf, &tf},
                          Case{"quantize to an unquantised tensor", forward_quantize, &tf, &plain},
                          Case{"quantize half to even to {-1, +1}", forward_quantize_half_even, &tf, &sign},
                          Case{"dequantize from float", forward_dequantize, &tf, &tf},
                          Case{"requantize from float", forward_requantize, &tf, &tq},
                          Case{"requantize from an unquantised tensor", forward_requantize, &plain, &tq}}) {
        rtfix::Layer<ai_layer_requantize> l;
        l.wire({c.in}, {c.out});
        c.kernel(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS) << c.what;
    }
}

}  // namespace
