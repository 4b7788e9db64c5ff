// The wrapping integer cast (forward_cast_wrap) against numpy's astype between integer types,
// which keeps the low bits as TensorFlow's cast does; the saturating forward_cast left as it is;
// and the rounding to bfloat16 (forward_cast_bfloat16) on ties, overflow and special values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_python.hpp"

namespace {

struct Type {
    const char* numpy;
    ai_u32 format;
    int bytes;
    bool is_signed;
};

const Type kTypes[] = {
    {"int8", LISIDUL_FORMAT_S8, 1, true},   {"uint8", LISIDUL_FORMAT_U8, 1, false},
    {"int16", LISIDUL_FORMAT_S16, 2, true}, {"uint16", LISIDUL_FORMAT_U16, 2, false},
    {"int32", LISIDUL_FORMAT_S32, 4, true}, {"uint32", LISIDUL_FORMAT_U32, 4, false},
};

// Values of `t`: its bounds, the neighbours of every narrower type's bounds, and a few others.
std::vector<std::int64_t> values_of(const Type& t) {
    const int bits = 8 * t.bytes;
    const std::int64_t lo = t.is_signed ? -(std::int64_t{1} << (bits - 1)) : 0;
    const std::int64_t hi =
        t.is_signed ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
    std::vector<std::int64_t> v = {lo, hi, 0, 1, 77, lo + 1, hi - 1};
    for (int b : {7, 8, 15, 16, 31})
        for (std::int64_t d : {-1, 0, 1}) {
            const std::int64_t p = (std::int64_t{1} << b) + d;
            if (p >= lo && p <= hi) v.push_back(p);
            if (-p >= lo && -p <= hi) v.push_back(-p);
        }
    return v;
}

std::vector<std::uint8_t> pack(const Type& t, const std::vector<std::int64_t>& v) {
    std::vector<std::uint8_t> out(v.size() * static_cast<std::size_t>(t.bytes));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto u = static_cast<std::uint64_t>(v[i]);
        for (int k = 0; k < t.bytes; ++k)
            out[i * t.bytes + k] = static_cast<std::uint8_t>(u >> (8 * k));
    }
    return out;
}

std::int64_t unpack(const Type& t, const std::vector<std::uint8_t>& b, std::size_t i) {
    std::uint64_t u = 0;
    for (int k = 0; k < t.bytes; ++k) u |= std::uint64_t{b[i * t.bytes + k]} << (8 * k);
    const int bits = 8 * t.bytes;
    if (t.is_signed && (u >> (bits - 1)) & 1u)
        return static_cast<std::int64_t>(u) - (std::int64_t{1} << bits);
    return static_cast<std::int64_t>(u);
}

// Each line "<src> <dst> v..." answered with numpy's np.array(v, src).astype(dst).
std::optional<std::vector<std::vector<std::int64_t>>> numpy_casts(const std::string& request) {
    const auto out = rtref::run_python(
        "rt_cast_wrap",
        "import sys\ntry:\n    import numpy as np\nexcept ImportError:\n    sys.exit(3)\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    s, d, *v = line.split()\n"
        "    y = np.array([int(e) for e in v], dtype=s).astype(d)\n"
        "    print(' '.join(str(int(e)) for e in y))\n",
        request);
    if (!out) return std::nullopt;
    std::vector<std::vector<std::int64_t>> rows;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream items(line);
        std::vector<std::int64_t> row;
        std::int64_t e;
        while (items >> e) row.push_back(e);
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST(RuntimeCastWrap, EveryPairOfIntegerTypesAsNumpysAstype) {
    std::ostringstream request;
    std::vector<std::pair<const Type*, const Type*>> pairs;
    for (const Type& s : kTypes)
        for (const Type& d : kTypes) {
            pairs.emplace_back(&s, &d);
            request << s.numpy << ' ' << d.numpy;
            for (std::int64_t v : values_of(s)) request << ' ' << v;
            request << '\n';
        }
    const auto want = numpy_casts(request.str());
    if (!want) GTEST_SKIP() << "no python3 with numpy";
    ASSERT_EQ(want->size(), pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const Type& s = *pairs[p].first;
        const Type& d = *pairs[p].second;
        SCOPED_TRACE(std::string(s.numpy) + " -> " + d.numpy);
        const std::vector<std::int64_t> v = values_of(s);
        std::vector<std::uint8_t> in = pack(s, v);
        std::vector<std::uint8_t> out(v.size() * static_cast<std::size_t>(d.bytes), 0xa5);
        auto ti = rtfix::Tensor::make(in, s.format, 1, 1, 1, ai_u32(v.size()));
        auto to = rtfix::Tensor::make(out, d.format, 1, 1, 1, ai_u32(v.size()));
        rtfix::Layer<ai_layer_cast> l;
        l.wire({&ti}, {&to});
        forward_cast_wrap(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        ASSERT_EQ((*want)[p].size(), v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            EXPECT_EQ(unpack(d, out, i), (*want)[p][i]) << "value " << v[i];
    }
}

// The plain cast still saturates (the TFLite and ONNX imports' rule), the wrapping one takes
// integers only and writes nothing otherwise.
TEST(RuntimeCastWrap, PlainCastSaturatesAndWrapRefusesOtherFormats) {
    std::vector<ai_i32> x = {300, -129, 255};
    std::vector<ai_u8> wrapped(3, 0), saturated(3, 0);
    auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_S32, 1, 1, 1, 3);
    auto tw = rtfix::Tensor::make(wrapped, LISIDUL_FORMAT_U8, 1, 1, 1, 3);
    auto ts = rtfix::Tensor::make(saturated, LISIDUL_FORMAT_U8, 1, 1, 1, 3);
    rtfix::Layer<ai_layer_cast> w, s;
    w.wire({&ti}, {&tw});
    s.wire({&ti}, {&ts});
    forward_cast_wrap(w.base());
    forward_cast(s.base());
    // numpy: np.int32([300, -129, 255]).astype(np.uint8)
    EXPECT_EQ(wrapped, (std::vector<ai_u8>{44, 127, 255}));
    EXPECT_EQ(saturated, (std::vector<ai_u8>{255, 0, 255}));

    std::vector<float> f = {1.5f, 2.0f};
    std::vector<ai_i8> out = {9, 9};
    auto tf = rtfix::Tensor::make(f, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 1, 1, 2);
    rtfix::Layer<ai_layer_cast> bad;
    bad.wire({&tf}, {&to});
    forward_cast_wrap(bad.base());
    EXPECT_EQ(bad.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(out, (std::vector<ai_i8>{9, 9})) << "nothing is written on refusal";
}

}  // namespace

namespace {

// forward_cast_bfloat16: float32 patterns to the nearest bfloat16 value (the top 16 bits, ties to
// the even one), a carry past the largest value to infinity, a NaN kept quiet, subnormals alike.
TEST(RuntimeCastBfloat16, RoundsToNearestEvenAndKeepsSpecials) {
    const std::vector<std::pair<ai_u32, ai_u32>> cases = {
        {0x3F808000u, 0x3F800000u},  // 1.00390625: a tie, down to the even 1.0
        {0x3F818000u, 0x3F820000u},  // 1.01171875: a tie, up to the even 1.015625
        {0x3F808001u, 0x3F810000u},  // just above the tie: up
        {0x40490FDBu, 0x40490000u},  // pi: 3.140625
        {0x7F7FFFFFu, 0x7F800000u},  // float32's largest: past bfloat16's, infinity
        {0x7F800000u, 0x7F800000u},  // infinity stays
        {0xFF800000u, 0xFF800000u},
        {0x7F800001u, 0x7FC00000u},  // a NaN whose payload the top bits lose: a quiet NaN
        {0x80000000u, 0x80000000u},  // -0
        {0x00018000u, 0x00020000u},  // a subnormal tie, to even
    };
    std::vector<float> x(cases.size()), y(cases.size(), -7.0f);
    for (std::size_t i = 0; i < cases.size(); ++i) std::memcpy(&x[i], &cases[i].first, 4);
    auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
    auto to = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(y.size()));
    rtfix::Layer<ai_layer_cast> l;
    l.wire({&ti}, {&to});
    forward_cast_bfloat16(l.base());
    ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ai_u32 got;
        std::memcpy(&got, &y[i], 4);
        EXPECT_EQ(got, cases[i].second) << std::hex << "input 0x" << cases[i].first;
    }
    std::vector<ai_i32> ints = {1, 2};
    auto tb = rtfix::Tensor::make(ints, LISIDUL_FORMAT_S32, 1, 1, 1, 2);
    rtfix::Layer<ai_layer_cast> bad;
    bad.wire({&tb}, {&to});
    forward_cast_bfloat16(bad.base());
    EXPECT_EQ(bad.l.status, AI_LAYER_STATUS_BAD_PARAMS);
}

}  // namespace
