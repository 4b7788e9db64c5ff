// Pools: TFLite's average rounding (half away from zero), padding, count_include_pad, and the
// lite max pool with requantisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_python.hpp"
#include "unit/support/rt_reference.hpp"

namespace unity_test_pool {

namespace {

// The output sizes are given, not computed, and must agree with the rest: 7 rows, pads of 1,
// window 3 and stride 2 give (7 + 2 - 3) / 2 + 1 = 4. Heights come before widths here, the reverse
// of the arguments of AI_SHAPE_2D_INIT below.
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
            // The window's position in input coordinates; with a pad of 1 the first tap of output
            // 0 is at -1 and is skipped.
            const int iy = y * p.sy - p.pad_y + a, ix = x * p.sx - p.pad_x + b;
            if (iy < 0 || ix < 0 || iy >= p.h || ix >= p.w) continue;
            sum += in[(iy * p.w + ix) * p.c + k];
            ++n;
        }
    // Taps on the padding add nothing to the sum but now count in the divisor. The corner window
    // of the padded 7x7 case covers 4 inputs, so its sum is divided by 9 instead of 4.
    if (p.include_pad) n = p.ph * p.pw;
    // Exact rational rounding, half away from zero.
    const double q = double(sum) / n;
    // std::floor(q + 0.5) alone would take -1.5 to -1, so negative quotients are rounded by
    // magnitude: -1.5 becomes 1.5, then 2, then -2. A quotient of k + 0.5 is exact in a double, so
    // ties are recognised as ties.
    return rtref::sat8(int64_t(q < 0 ? -std::floor(-q + 0.5) : std::floor(q + 0.5)));
}

int8_t ref_max(const std::vector<int8_t>& in, const PoolCase& p, int y, int x, int k) {
    // The lowest int8 code, so any input in the window can replace it. Padding takes no part in
    // the maximum, and include_pad has no bearing here.
    int m = -128;
    for (int a = 0; a < p.ph; ++a)
        for (int b = 0; b < p.pw; ++b) {
            const int iy = y * p.sy - p.pad_y + a, ix = x * p.sx - p.pad_x + b;
            if (iy < 0 || ix < 0 || iy >= p.h || ix >= p.w) continue;
            m = std::max(m, int(in[(iy * p.w + ix) * p.c + k]));
        }
    return int8_t(m);
}

// Runs the average (kind 0) and the maximum (kind 1) over the same random input and compares whole
// output arrays with the references above.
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
            // Input and output share one scale and zero point, so the expected codes come straight
            // from the input codes with no requantisation.
            ti.quant({0.1f}, -4);
            auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, p.oh, p.ow, p.c);
            to.quant({0.1f}, -4);
            rtfix::Layer<ai_layer_pool> l;
            l.wire({&ti}, {&to});
            // Width first, then height. The 4x5 global case would show a swap, as its window is
            // not square.
            l.l.pool_size = AI_SHAPE_2D_INIT(p.pw, p.ph);
            l.l.pool_stride = AI_SHAPE_2D_INIT(p.sx, p.sy);
            // The order is top, left, bottom, right; these cases pad both sides of an axis alike.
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

// Calls the lite kernels directly with raw pointers and sizes, without a layer. The ratio passed
// is input scale over output scale, and its sign decides which of the two kernels applies.
TEST(RuntimePoolInt8, LiteMaxPoolRequantisesAndHandlesNegativeScale) {
    auto in = rtref::random_s8(6 * 6 * 2, 91);
    std::vector<ai_i8> out(3 * 3 * 2), expected(out.size());
    // Positive scale, ratio 0.75, zero points -3 -> 2.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 2; ++k) {
                // A positive ratio keeps the order of the codes, so the maximum can be taken first
                // and converted once.
                int m = -128;
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b) m = std::max(m, int(in[((2 * y + a) * 6 + 2 * x + b) * 2 + k]));
                // std::lround takes ties away from zero. A maximum of 127 gives 130 * 0.75 = 97.5,
                // then 98, then 100 with the output zero point; a maximum of -5 gives -1.5, then
                // -2, then 0.
                expected[(y * 3 + x) * 2 + k] = rtref::sat8(std::lround(float(m + 3) * 0.75f) + 2);
            }
    forward_lite_maxpool_is8os8_scalepos(in.data(), out.data(), 6, 6, 2, 2, 2, 0, 0, 2, 2, 3, 3, 0.75f, -3, 2);
    EXPECT_EQ(out, expected);
    // Equal formats: the plain maximum.
    std::vector<ai_i8> same(out.size());
    forward_lite_maxpool_is8os8_scalepos(in.data(), same.data(), 6, 6, 2, 2, 2, 0, 0, 2, 2, 3, 3, 1.0f, 0, 0);
    // The same geometry written as a PoolCase, so that ref_max can supply the expected values.
    const PoolCase p{"2x2", 6, 6, 2, 2, 2, 2, 2, 0, 0, 3, 3, false};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 2; ++k) EXPECT_EQ(same[(y * 3 + x) * 2 + k], ref_max(in, p, y, x, k));
    // Negative input scale: the largest real value is the smallest code.
    std::vector<ai_i8> neg(out.size()), neg_expected(out.size());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 2; ++k) {
                // Starts at the highest int8 code because this loop looks for the minimum.
                int m = 127;
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b) m = std::min(m, int(in[((2 * y + a) * 6 + 2 * x + b) * 2 + k]));
                // With both zero points 0 and ratio -0.5, a minimum of -100 becomes 50, and -3
                // becomes 1.5 and then 2.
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
    // One pad below and one to the right, none before: the windows in the last row and column hang
    // over the edge.
    l.l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 1, 1);
    forward_ap(l.base());
    // The windows hold {1, 2, 3, 4}, {2, 4}, {3, 4} and {4}, each divided by its own number of
    // inputs.
    EXPECT_EQ(out, (std::vector<float>{2.5f, 3.0f, 3.5f, 4.0f}));
    // The same layer and buffers run again with this flag alone changed, so every divisor is now
    // 4: 6 / 4, 7 / 4 and 4 / 4.
    l.l.count_include_pad = 1;
    forward_ap(l.base());
    EXPECT_EQ(out, (std::vector<float>{2.5f, 1.5f, 1.75f, 1.0f}));
    // The flag is still set. The maximum is 4 in each window, as the input 4 lies in all of them.
    forward_mp(l.base());
    EXPECT_EQ(out, (std::vector<float>{4, 4, 4, 4}));
}

// A ceil-mode window reaching past the pads after (1x2 stride 2 over a row of 3: the second window
// reads x = 2 and x = 3): counting the padding, it divides by its taps inside the padded row, as
// ONNX Runtime and torch do; none past the row gives 1, one pad after 2. Float and int8 codes.
TEST(RuntimePoolFloat, CountedPaddingEndsWithThePadsAfter) {
    // With 0 the second window's extra tap lies beyond the padded row and is not counted; with 1
    // it falls on a pad and is.
    for (const int pad_after : {0, 1}) {
        std::vector<float> in = {1, 2, 3}, out(2);
        // The last code is odd so that halving it gives a tie: 31 / 2 = 15.5, which rounds to 16.
        std::vector<ai_i8> in8 = {10, 20, 31}, out8(2);
        auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_FLOAT, 1, 1, 3, 1);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 2, 1);
        auto ti8 = rtfix::Tensor::make(in8, LISIDUL_FORMAT_S8, 1, 1, 3, 1);
        ti8.quant({0.1f}, 0);
        auto to8 = rtfix::Tensor::make(out8, LISIDUL_FORMAT_S8, 1, 1, 2, 1);
        to8.quant({0.1f}, 0);
        rtfix::Layer<ai_layer_pool> l, l8;
        l.wire({&ti}, {&to});
        l8.wire({&ti8}, {&to8});
        // Both layers get the same geometry, so the float and int8 kernels are held to the same
        // divisor rule.
        for (auto* p : {&l, &l8}) {
            p->l.pool_size = AI_SHAPE_2D_INIT(2, 1);
            p->l.pool_stride = AI_SHAPE_2D_INIT(2, 1);
            // The last value is the pad on the right, the side the second window reaches past.
            p->l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 0, pad_after);
            p->l.count_include_pad = 1;
        }
        forward_ap(l.base());
        EXPECT_EQ(out, (std::vector<float>{1.5f, pad_after ? 1.5f : 3.0f})) << pad_after;
        forward_ap_integer_INT8(l8.base());
        EXPECT_EQ(out8, (std::vector<ai_i8>{15, ai_i8(pad_after ? 16 : 31)})) << pad_after;
    }
}


// TFLite's integer MEAN written out in Python from its published algorithm (the scale ratio as a
// Q31 multiplier, 1/n folded in with a shift of at most 32, applied to sum - n * zero point),
// independent of the library's C.
const char* kMeanReference = R"(
import math, sys
def qm(d):
    if d == 0: return 0, 0
    m, e = math.frexp(d); q = int(round(m * (1 << 31)))
    if q == (1 << 31): q //= 2; e += 1
    return q, e
def srdhm(a, b):
    if a == b == -(1 << 31): return (1 << 31) - 1
    ab = a * b; nudge = (1 << 30) if ab >= 0 else 1 - (1 << 30)
    v = ab + nudge
    return -((-v) >> 31) if v < 0 else v >> 31
def rdbpot(x, e):
    mask = (1 << e) - 1; rem = x & mask; th = (mask >> 1) + (1 if x < 0 else 0)
    return (x >> e) + (1 if rem > th else 0)
def mbqm(x, m, s):
    ls = s if s > 0 else 0; rs = 0 if s > 0 else -s
    x = ((x << ls) + (1 << 31)) % (1 << 32) - (1 << 31)
    return rdbpot(srdhm(x, m), rs)
for line in sys.stdin:
    f = line.split()
    isc, izp, osc, ozp, n = float(f[0]), int(f[1]), float(f[2]), int(f[3]), int(f[4])
    sums = [int(v) for v in f[5:]]
    m, sh = qm(isc / osc)
    shift = min(n.bit_length() - 1, 32, 31 + sh)
    m2 = (m << shift) // n; sh2 = sh - shift
    print(' '.join(str(max(-128, min(127, mbqm(s - izp * n, m2, sh2) + ozp))) for s in sums))
)";

// The kernel runs on all cases first, while the parameters and channel sums are gathered as text.
// One Python process then computes the expected codes for the whole batch, one line per case.
TEST(RuntimePoolInt8, MeanArithmeticAgainstTfLitesIntegerMean) {
    struct MeanCase {
        const char* name;
        int h, w, c;
        float in_scale;
        int in_zp;
        float out_scale;
        int out_zp;
    };
    // Windows of 4, 9, 49 (not a power of two: the truncated 1/n multiplier shows), scale ratios
    // below and above one, shared and distinct zero points.
    const MeanCase cases[] = {
        {"2x2, ratio 2.53", 2, 2, 16, 0.0566492267f, -128, 0.0223513264f, -128},
        {"3x3, ratio 1.19", 3, 3, 8, 0.0235294122f, -128, 0.019848261f, -128},
        {"7x7, equal scales", 7, 7, 5, 0.05f, 3, 0.05f, 3},
        {"5x4, ratio 0.31", 5, 4, 6, 0.0125f, -7, 0.04f, 11},
    };
    std::ostringstream input;
    std::vector<std::vector<ai_i8>> ins, outs;
    for (const auto& c : cases) {
        // Kept in `ins` because the channel sums below are taken from the same codes the kernel
        // read.
        ins.push_back(rtref::random_s8(size_t(c.h) * c.w * c.c, 1234 + c.h));
        std::vector<ai_i8> out(size_t(c.c));
        auto ti = rtfix::Tensor::make(ins.back(), LISIDUL_FORMAT_S8, 1, c.h, c.w, c.c);
        ti.quant({c.in_scale}, c.in_zp);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 1, 1, c.c);
        to.quant({c.out_scale}, c.out_zp);
        rtfix::Layer<ai_layer_pool> l;
        l.wire({&ti}, {&to});
        // Window and stride cover the whole input, so there is one output position with a code per
        // channel.
        l.l.pool_size = AI_SHAPE_2D_INIT(c.w, c.h);
        l.l.pool_stride = AI_SHAPE_2D_INIT(c.w, c.h);
        l.l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 0, 0);
        forward_ap_mean_integer_INT8(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK) << c.name;
        // Stored after the kernel has run, since push_back copies the codes as they are at that
        // moment.
        outs.push_back(out);
        char scales[128];
        // The field order is the one the script unpacks: input scale and zero point, output scale
        // and zero point, then the number of averaged positions. Nine digits keep the float scales
        // exact.
        std::snprintf(scales, sizeof scales, "%.9g %d %.9g %d %d", double(c.in_scale), c.in_zp, double(c.out_scale),
                      c.out_zp, c.h * c.w);
        input << scales;
        for (int k = 0; k < c.c; ++k) {
            int sum = 0;
            // Sums of raw codes, with no zero point taken off: the script subtracts izp * n
            // itself.
            for (int i = 0; i < c.h * c.w; ++i) sum += ins.back()[size_t(i) * c.c + k];
            input << ' ' << sum;
        }
        input << '\n';
    }
    // The script folds 1/n into the multiplier m. For n = 4 the shift is 2 and (m << 2) // 4 is m
    // again; for n = 9 the shift is 3 and 8m // 9 drops a fraction, which the kernel has to
    // reproduce.
    const auto got = rtref::run_python("rt_mean", kMeanReference, input.str());
    // Without Python the codes go unchecked, but the status of each kernel call has already been
    // asserted above.
    if (!got) GTEST_SKIP() << "no /usr/bin/python3";
    std::istringstream lines(*got);
    // Answers are matched to cases by position, so the script must print exactly one line per
    // input line.
    for (size_t i = 0; i < outs.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << *got;
        std::istringstream codes(line);
        std::vector<ai_i8> expected;
        // The script has already clamped to -128..127, so the narrowing keeps the value.
        for (int v; codes >> v;) expected.push_back(ai_i8(v));
        EXPECT_EQ(outs[i], expected) << cases[i].name;
    }
}

TEST(RuntimePoolInt8, MeanRoundsOtherwiseThanTheAveragePool) {
    // One window of two codes, -1 and -2, equal scales, zero point 0: the average pool rounds
    // -1.5 away from zero to -2; MEAN's fixed-point multiply rounds it up to -1.
    std::vector<ai_i8> in = {-1, -2}, avg(1), mean(1);
    // Both kernels get the same input, quantisation and geometry, so a difference in the result
    // comes from their rounding.
    for (int kind = 0; kind < 2; ++kind) {
        std::vector<ai_i8>& out = kind ? mean : avg;
        auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, 2, 1, 1);
        ti.quant({0.5f}, 0);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 1, 1, 1);
        to.quant({0.5f}, 0);
        rtfix::Layer<ai_layer_pool> l;
        l.wire({&ti}, {&to});
        // Width 1 and height 2: the two codes lie along H.
        l.l.pool_size = AI_SHAPE_2D_INIT(1, 2);
        l.l.pool_stride = AI_SHAPE_2D_INIT(1, 2);
        l.l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 0, 0);
        if (kind) forward_ap_mean_integer_INT8(l.base());
        else forward_ap_integer_INT8(l.base());
    }
    EXPECT_EQ(avg[0], -2);
    // In the script's arithmetic above, the sum -3 meets the multiplier 2^30 with no shift left.
    // Adding the nudge 1 - 2^30 gives -2^32 + 1, and dividing by 2^31 with truncation toward zero
    // leaves -1.
    EXPECT_EQ(mean[0], -1);

    // Refused: padding (a window partly outside the input) and an unquantised output.
    std::vector<ai_i8> out(4);
    auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, 2, 1, 1);
    ti.quant({0.5f}, 0);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 2, 2, 1);
    to.quant({0.5f}, 0);
    rtfix::Layer<ai_layer_pool> padded;
    padded.wire({&ti}, {&to});
    padded.l.pool_size = AI_SHAPE_2D_INIT(1, 2);
    padded.l.pool_stride = AI_SHAPE_2D_INIT(1, 1);
    padded.l.pool_pad = AI_SHAPE_INIT(4, 0, 1, 0, 0);
    forward_ap_mean_integer_INT8(padded.base());
    EXPECT_EQ(padded.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    // No quant call is made on this tensor. The geometry below repeats the one used in the loop
    // above, so the missing output quantisation is what sets this run apart.
    auto plain = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 1, 1, 1);
    rtfix::Layer<ai_layer_pool> unquantised;
    unquantised.wire({&ti}, {&plain});
    unquantised.l.pool_size = AI_SHAPE_2D_INIT(1, 2);
    unquantised.l.pool_stride = AI_SHAPE_2D_INIT(1, 2);
    unquantised.l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 0, 0);
    forward_ap_mean_integer_INT8(unquantised.base());
    EXPECT_EQ(unquantised.l.status, AI_LAYER_STATUS_BAD_PARAMS);
}

// ONNX's max pool onto another quantisation: the largest code dequantised, divided by the output
// scale, rounded half to even (numpy's rint), plus the output zero point, saturated. Windows of
// two along W; the lite kernel's ratio of scales rounds the ties away from zero instead.
TEST(RuntimePoolHalfEven, MaxPoolRequantisesTiesToEven) {
    // The input is listed as pairs, one pair per window, and the codes are plain ints so that one
    // table can hold both signed and unsigned cases.
    struct Case {
        const char* name;
        bool is_signed;
        float in_scale, out_scale;
        int in_zp, out_zp;
        std::vector<int> in, expected;
    };
    // Ties tell the two roundings apart: an int8 maximum of 2 is 2.5, which goes to 2 and code 4,
    // where rounding away from zero would give 3 and code 5.
    const std::vector<Case> cases = {
        // int8 0.5/-3 -> 1.0/2: maxima 0, 2, -2, -4, -6, 127 are 1.5, 2.5, 0.5, -0.5, -1.5, 65.
        {"int8", true, 0.5f, 1.0f, -3, 2, {0, -1, 2, 1, -2, -3, -5, -4, -6, -8, 127, 0}, {4, 4, 2, 2, 0, 67}},
        // uint8 0.25/128 -> 0.5/120: maxima 129, 131, 133, 127, 0, 255 are 0.5, 1.5, 2.5, -0.5, -64, 63.5.
        {"uint8", false, 0.25f, 0.5f, 128, 120, {129, 3, 131, 130, 133, 0, 127, 126, 0, 0, 255, 1},
         {120, 122, 122, 120, 56, 184}},
        // Saturated at both ends: 0.5/0 -> 0.25/10 doubles the codes.
        {"int8 saturating", true, 0.5f, 0.25f, 0, 10, {100, 0, -100, -128, 3, -3, -5, -7, 0, 0, 60, 0},
         {127, -128, 16, 0, 10, 127}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.expected.size();
        // Both signed and unsigned buffers are built for each case; the pair that does not match
        // is_signed is not wired to the layer, so its converted values do not matter.
        std::vector<ai_i8> in8(c.in.begin(), c.in.end()), out8(n);
        std::vector<ai_u8> inu(c.in.begin(), c.in.end()), outu(n);
        auto ti = c.is_signed ? rtfix::Tensor::make(in8, LISIDUL_FORMAT_S8, 1, 1, 2 * n, 1)
                              : rtfix::Tensor::make(inu, LISIDUL_FORMAT_U8, 1, 1, 2 * n, 1);
        ti.quant({c.in_scale}, c.in_zp);
        auto to = c.is_signed ? rtfix::Tensor::make(out8, LISIDUL_FORMAT_S8, 1, 1, n, 1)
                              : rtfix::Tensor::make(outu, LISIDUL_FORMAT_U8, 1, 1, n, 1);
        to.quant({c.out_scale}, c.out_zp);
        rtfix::Layer<ai_layer_pool> l;
        l.wire({&ti}, {&to});
        l.l.pool_size = AI_SHAPE_2D_INIT(2, 1);
        l.l.pool_stride = AI_SHAPE_2D_INIT(2, 1);
        l.l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 0, 0);
        if (c.is_signed) forward_mp_integer_half_even_INT8(l.base());
        else forward_mp_integer_half_even_UINT8(l.base());
        std::vector<int> got;
        // Widened to int so that one comparison serves both types and a failure prints numbers,
        // not characters.
        for (std::size_t i = 0; i < n; ++i) got.push_back(c.is_signed ? int(out8[i]) : int(outu[i]));
        EXPECT_EQ(got, c.expected);
    }
}

// The array steps of the pooled convolutions: the first array is copied, later ones combined;
// the int8 average keeps its sum in 32 bits, so rows of large codes add past 127.
TEST(RuntimePoolArrays, FirstArrayCopiedLaterOnesCombined) {
    // The columns sum to 320, -129, 12 and -19, so two of them leave the int8 range. Their maxima
    // are 120, 127, 9 and -3.
    const std::vector<std::vector<int8_t>> rows = {{100, -128, 5, -7}, {100, -128, 9, -3}, {120, 127, -2, -9}};
    // The accumulators start with leftovers that would show if the first array were combined
    // instead of copied: 0x55 is 85, above the true maxima 9 and -3, and 12345 would shift each
    // sum.
    std::vector<int8_t> max8(4, 0x55);
    std::vector<int32_t> sum8(4, 12345);
    std::vector<float> maxf(4, 99.0f), sumf(4, 99.0f);
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<float> rowf(rows[r].begin(), rows[r].end());
        // A quarter of a small integer is exact in binary, so the float sums and maxima carry no
        // rounding of their own.
        for (float& v : rowf) v *= 0.25f;
        // Set for row 0 alone; this flag is what makes the kernels overwrite the accumulator.
        const ai_bool first = r == 0;
        pool_func_mp_array_integer_INT8(max8.data(), rows[r].data(), 4, first);
        pool_func_ap_array_integer_INT8(sum8.data(), rows[r].data(), 4, first);
        pool_func_mp_array_f32(maxf.data(), rowf.data(), 4, first);
        pool_func_ap_array_f32(sumf.data(), rowf.data(), 4, first);
    }
    for (int i = 0; i < 4; ++i) {
        // Below any int8 code, so the first row replaces it.
        int mx = -1000, sum = 0;
        for (const auto& row : rows) {
            mx = std::max(mx, int(row[i]));
            sum += row[i];
        }
        EXPECT_EQ(max8[i], mx) << i;
        // The plain sum is expected: these steps accumulate and do not divide by the number of
        // arrays.
        EXPECT_EQ(sum8[i], sum) << i;
        EXPECT_FLOAT_EQ(maxf[i], 0.25f * float(mx)) << i;
        EXPECT_FLOAT_EQ(sumf[i], 0.25f * float(sum)) << i;
    }
}

}  // namespace

}  // namespace unity_test_pool
