// The rounding of float32 to binary16 values (forward_cast_float16) against numpy's float16
// conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_python.hpp"

namespace {

std::uint32_t bits_of(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

float float_of(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// The value of the non-negative finite half `h` (exact in float32).
float half_value(std::uint32_t h) {
    const int e = int(h >> 10), m = int(h & 0x3ffu);
    return e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(1024 + m), e - 25);
}

// numpy's x.astype(float16).astype(float32) of float32 bit patterns (hex, one a line), as bit
// patterns; nullopt without python or numpy.
std::optional<std::vector<std::uint32_t>> numpy_rounding(const std::vector<std::uint32_t>& in) {
    std::ostringstream text;
    text << std::hex;
    for (std::uint32_t b : in) text << b << '\n';
    const auto out = rtref::run_python(
        "rt_cast_float16",
        "import sys\ntry:\n    import numpy as np\nexcept ImportError:\n    sys.exit(3)\nnp.seterr(all='ignore')\n"
        "x = np.array([int(s, 16) for s in sys.stdin.read().split()], np.uint32).view(np.float32)\n"
        "y = x.astype(np.float16).astype(np.float32).view(np.uint32)\n"
        "sys.stdout.write('\\n'.join('%x' % v for v in y.tolist()) + '\\n')\n",
        text.str());
    if (!out) return std::nullopt;
    std::istringstream lines(*out);
    std::vector<std::uint32_t> got;
    std::string s;
    while (lines >> s) got.push_back(std::uint32_t(std::stoul(s, nullptr, 16)));
    return got;
}

std::vector<std::uint32_t> run_kernel(const std::vector<std::uint32_t>& in) {
    std::vector<float> x(in.size()), y(in.size(), -7.0f);
    for (std::size_t i = 0; i < in.size(); ++i) x[i] = float_of(in[i]);
    auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
    auto to = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(y.size()));
    rtfix::Layer<ai_layer_cast> l;
    l.wire({&ti}, {&to});
    forward_cast_float16(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
    std::vector<std::uint32_t> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) out[i] = bits_of(y[i]);
    return out;
}

// Every finite half of both signs, the midpoint between it and the next one up (a tie) and the
// float32 either side of that midpoint: every rounding decision there is, the ones into and out
// of the subnormals and to infinity included. Then what is left: infinities, NaNs (one with its
// payload in the bits a half drops only), float32s beyond the half range and below its
// subnormals.
TEST(RuntimeCastFloat16, EveryTieAndItsNeighboursRoundAsNumpyRounds) {
    std::vector<std::uint32_t> in;
    for (std::uint32_t h = 0; h < 0x7c00u; ++h) {
        const float lo = half_value(h);
        // Above the largest half the next value up would be 65536 (an exponent halves lack).
        const float hi = h == 0x7bffu ? 65536.0f : half_value(h + 1);
        const float mid = (lo + hi) / 2;  // exact: one more bit than a half
        for (float v : {lo, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e30f)}) {
            in.push_back(bits_of(v));
            in.push_back(bits_of(-v));
        }
    }
    for (std::uint32_t b : {0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff801fffu, 0x7fa00000u,
                            0x7f7fffffu, 0x47800000u, 0x00000001u, 0x80000001u, 0x00800000u, 0x33000000u, 0x32ffffffu,
                            0x33000001u, 0x3f7fffffu, 0x477fefffu, 0x477ff000u, 0x477ff001u})
        in.push_back(b);
    const auto want = numpy_rounding(in);
    if (!want) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    ASSERT_EQ(want->size(), in.size());
    const std::vector<std::uint32_t> got = run_kernel(in);
    int shown = 0;
    for (std::size_t i = 0; i < in.size() && shown < 20; ++i) {
        const float w = float_of((*want)[i]), g = float_of(got[i]);
        // NaN stays NaN; its payload and quiet bit are the conversion's business.
        const bool ok = std::isnan(w) ? std::isnan(g) : got[i] == (*want)[i];
        if (!ok) {
            ++shown;
            ADD_FAILURE() << std::hex << "x bits 0x" << in[i] << " (" << float_of(in[i]) << "): got 0x" << got[i] << " ("
                          << g << "), numpy 0x" << (*want)[i] << " (" << w << ")";
        }
    }
}

// In place (the cast's output on its input, as the compiler may place it), and refused for a
// tensor that is not float32.
TEST(RuntimeCastFloat16, RoundsInPlaceAndRefusesOtherFormats) {
    std::vector<float> x = {1.00048828125f, 2049.0f, 70000.0f, 0.1f};
    auto t = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 4);
    rtfix::Layer<ai_layer_cast> l;
    l.wire({&t}, {&t});
    forward_cast_float16(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
    // numpy: np.float32([1.00048828125, 2049, 70000, 0.1]).astype(np.float16)
    EXPECT_EQ(x, (std::vector<float>{1.0f, 2048.0f, INFINITY, 0.0999755859375f}));

    std::vector<ai_i32> ints = {5, 6};
    std::vector<float> out = {9.0f, 9.0f};
    auto ti = rtfix::Tensor::make(ints, LISIDUL_FORMAT_S32, 1, 1, 1, 2);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
    rtfix::Layer<ai_layer_cast> bad;
    bad.wire({&ti}, {&to});
    forward_cast_float16(bad.base());
    EXPECT_EQ(bad.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(out, (std::vector<float>{9.0f, 9.0f})) << "nothing is written on refusal";
}

}  // namespace
