// The mirror pad kernel (reflect, symmetric, edge) on a small tensor, its refusals of what it
// cannot mirror (before a byte is written), and both pad kernels over whole samples of n, along
// one, two or three axes of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_table.hpp"

namespace {

TEST(RuntimeMirrorPad, RefusesAnUnknownModeAndAPadWiderThanTheMode) {
    std::vector<float> in = {1, 2, 3, 4, 5, 6}, out(12, -1.0f);
    auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_FLOAT, 1, 3, 2, 1);
    struct Case {
        const char* what;
        ai_u32 mode;
        ai_i32 top, bottom;
        bool ok;
        std::vector<float> want;
    };
    // Three rows and two columns, padded to six rows: (top, bottom) rows by the mode.
    const std::vector<Case> cases = {
        {"reflect 2, 1", AI_PAD_REFLECT, 2, 1, true, {5, 6, 3, 4, 1, 2, 3, 4, 5, 6, 3, 4}},
        {"symmetric 3, 0", AI_PAD_SYMMETRIC, 3, 0, true, {5, 6, 3, 4, 1, 2, 1, 2, 3, 4, 5, 6}},
        {"reflect 3, 0: one row too many", AI_PAD_REFLECT, 3, 0, false, {}},
        // The rows before the last fit: refused before they are written all the same.
        {"reflect 0, 3: one row too many after", AI_PAD_REFLECT, 0, 3, false, {}},
        {"symmetric 0, 3: the whole input again", AI_PAD_SYMMETRIC, 0, 3, true, {1, 2, 3, 4, 5, 6, 5, 6, 3, 4, 1, 2}},
        // numpy.pad(..., "edge"): the edge row repeats however wide the pad.
        {"edge 3, 0: wider than the input", AI_PAD_EDGE, 3, 0, true, {1, 2, 1, 2, 1, 2, 1, 2, 3, 4, 5, 6}},
        {"edge 1, 2", AI_PAD_EDGE, 1, 2, true, {1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 5, 6}},
        {"no mode", 0u, 2, 1, false, {}},
        {"a mode beyond edge", AI_PAD_EDGE + 1u, 2, 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(out.begin(), out.end(), -1.0f);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 6, 2, 1);
        rtfix::Layer<ai_layer_pad> p;
        p.wire({&ti}, {&to});
        p.l.pads = AI_SHAPE_INIT(4, c.top, 0, c.bottom, 0);
        p.l.mode = c.mode;
        forward_pad_mirror(p.base());
        if (!c.ok) {
            EXPECT_EQ(p.l.status, AI_LAYER_STATUS_BAD_PARAMS);
            EXPECT_EQ(out, std::vector<float>(out.size(), -1.0f));
            continue;
        }
        EXPECT_EQ(p.l.status, 0);
        EXPECT_EQ(out, c.want);
    }
}

}  // namespace

namespace {

// Whole samples of n (a batch held as one outer axis) padded in: two samples of two columns,
// {1, 2} and {3, 4}, given `before` samples in front of them, as numpy.pad along the first axis
// gives them; a pad that n cannot hold, or a mirror wider than the samples, is refused before a
// byte is written.
TEST(RuntimeMirrorPad, PadsWholeSamplesOfNInEveryMode) {
    std::vector<float> in = {1, 2, 3, 4};
    auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_FLOAT, 2, 1, 2, 1);
    struct Case {
        const char* what;
        ai_u32 mode;  // 0: the constant pad
        ai_u32 before, out_n;
        std::vector<float> want;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"constant (1, 1)", 0u, 1, 4, {0, 0, 1, 2, 3, 4, 0, 0}},
        {"constant (0, 1)", 0u, 0, 3, {1, 2, 3, 4, 0, 0}},
        {"edge (1, 2)", AI_PAD_EDGE, 1, 5, {1, 2, 1, 2, 3, 4, 3, 4, 3, 4}},
        {"reflect (1, 0)", AI_PAD_REFLECT, 1, 3, {3, 4, 1, 2, 3, 4}},
        {"symmetric (2, 0)", AI_PAD_SYMMETRIC, 2, 4, {3, 4, 1, 2, 1, 2, 3, 4}},
        {"reflect (2, 0): wider than the samples", AI_PAD_REFLECT, 2, 4, {}},
        {"constant (3, 0) into four samples", 0u, 3, 4, {}},
        {"edge (3, 0) into four samples", AI_PAD_EDGE, 3, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> out(std::size_t(c.out_n) * 2, -1.0f);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, c.out_n, 1, 2, 1);
        rtfix::Layer<ai_layer_pad> p;
        p.wire({&ti}, {&to});
        p.l.pads = AI_SHAPE_INIT(4, 0, 0, 0, 0);
        p.l.mode = c.mode;
        p.l.n_before = c.before;
        if (c.mode == 0u) forward_pad(p.base());
        else forward_pad_mirror(p.base());
        if (c.want.empty()) {
            EXPECT_EQ(p.l.status, AI_LAYER_STATUS_BAD_PARAMS);
            EXPECT_EQ(out, std::vector<float>(out.size(), -1.0f));
            continue;
        }
        EXPECT_EQ(p.l.status, 0);
        EXPECT_EQ(out, c.want);
    }
}

}  // namespace

namespace {

// The n fields of a pad description, 0 reading as 1.
struct NPads {
    ai_u32 outer = 0, before = 0, mid = 0, second = 0, second_before = 0, second_after = 0;
    ai_u32 mid2 = 0, third = 0, third_before = 0, third_after = 0, inner = 0;
};

// forward_pad (mode 0) or forward_pad_mirror of an (n, 1, 1, 1) float input holding 0, 1, 2, ...
// into `out` of out_n samples filled with -1, n read with `f`; the layer's status.
ai_i32 pad_n(ai_u32 mode, ai_u32 n, const NPads& f, ai_u32 out_n, std::vector<float>& out) {
    std::vector<float> in(n);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i);
    out.assign(out_n, -1.0f);
    auto ti = rtfix::Tensor::make(in, LISIDUL_FORMAT_FLOAT, n, 1, 1, 1);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, out_n, 1, 1, 1);
    rtfix::Layer<ai_layer_pad> p;
    p.wire({&ti}, {&to});
    p.l.pads = AI_SHAPE_INIT(4, 0, 0, 0, 0);
    p.l.mode = mode;
    p.l.n_outer = f.outer;
    p.l.n_before = f.before;
    p.l.n_mid = ai_u16(f.mid);
    p.l.n_second = ai_u16(f.second);
    p.l.n_second_before = ai_u16(f.second_before);
    p.l.n_second_after = ai_u16(f.second_after);
    p.l.n_mid2 = ai_u16(f.mid2);
    p.l.n_third = ai_u16(f.third);
    p.l.n_third_before = ai_u16(f.third_before);
    p.l.n_third_after = ai_u16(f.third_after);
    p.l.n_inner = f.inner;
    if (mode == 0u) forward_pad(p.base());
    else forward_pad_mirror(p.base());
    return p.l.status;
}

const ai_u32 kModes[] = {0u, AI_PAD_EDGE, AI_PAD_REFLECT, AI_PAD_SYMMETRIC};

}  // namespace

// Two axes held in n padded at once: n of 24 read as (2, 2, 3, 2), its second axis padded by
// (1, 0) and its last by (1, 1), in each mode, against numpy.pad of the same axes; n_second_before
// without n_second, and an output n the pads do not give, are refused before a byte is written.
TEST(RuntimeMirrorPad, PadsTwoAxesOfNAsNumpyPads) {
    const auto run = corvane::testing_support::python_script("pad_two_axes_numpy", R"(
import numpy as np
x = np.arange(24, dtype=np.float32).reshape(2, 2, 3, 2)
for mode in ("constant", "edge", "reflect", "symmetric"):
    print(",".join("%g" % v for v in np.pad(x, ((0, 0), (1, 0), (0, 0), (1, 1)), mode=mode).ravel()))
)");
    if (!run || run->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<std::string> want = run->lines();
    ASSERT_EQ(want.size(), 4u);
    // n_mid without n_second would be refused: a second of 0 leaves it out.
    auto padded = [](ai_u32 mode, ai_u32 second, ai_u32 out_n, std::vector<float>& out) {
        return pad_n(mode, 24, {.outer = 2, .before = 1, .mid = second ? 3u : 0u, .second = second, .second_before = 1,
                                .second_after = 1},
                     out_n, out);
    };
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        std::vector<float> out;
        EXPECT_EQ(padded(kModes[k], 2, 72, out), 0);
        EXPECT_EQ(rtfix::joined(out), want[k]);
        // Without n_second the second pad has no axis (26 would fit the first pad alone); 48 samples
        // are not what the pads give.
        for (const auto& [second, n] : {std::pair<ai_u32, ai_u32>{0, 26}, {2, 48}}) {
            EXPECT_NE(padded(kModes[k], second, n, out), 0) << second << " " << n;
            EXPECT_EQ(out, std::vector<float>(out.size(), -1.0f));
        }
    }
}

// Three axes held in n padded at once: n of 192 read as (2, 2, 2, 2, 2, 3, 2), its first axis
// padded by (1, 0), its second by (0, 1) and its third by (1, 1), in each mode, against numpy.pad
// of the same axes; descriptions whose third pad has no axis (n_third_before or n_mid2 without
// n_third, n_third without n_second) or whose output n the pads do not give are refused before a
// byte is written.
TEST(RuntimeMirrorPad, PadsThreeAxesOfNAsNumpyPads) {
    const auto run = corvane::testing_support::python_script("pad_three_axes_numpy", R"(
import numpy as np
x = np.arange(192, dtype=np.float32).reshape(2, 2, 2, 2, 2, 3, 2)
for mode in ("constant", "edge", "reflect", "symmetric"):
    pads = ((0, 0), (1, 0), (0, 0), (0, 1), (0, 0), (1, 1), (0, 0))
    print(",".join("%g" % v for v in np.pad(x, pads, mode=mode).ravel()))
)");
    if (!run || run->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<std::string> want = run->lines();
    ASSERT_EQ(want.size(), 4u);
    struct Fields {
        ai_u32 second, mid2, third, third_before;
    };
    auto padded = [](ai_u32 mode, Fields f, ai_u32 out_n, std::vector<float>& out) {
        return pad_n(mode, 192,
                     {.outer = 2, .before = 1, .mid = f.second ? 2u : 0u, .second = f.second,
                      .second_after = f.second ? 1u : 0u, .mid2 = f.mid2, .third = f.third,
                      .third_before = f.third_before, .third_after = f.third ? 1u : 0u, .inner = 2},
                     out_n, out);
    };
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        std::vector<float> out;
        EXPECT_EQ(padded(kModes[k], {2, 2, 3, 1}, 720, out), 0);
        EXPECT_EQ(rtfix::joined(out), want[k]);
        struct Bad {
            const char* what;
            Fields f;
            ai_u32 out_n;
        };
        // Each but the last would fit its output if the rule it breaks were not read.
        const Bad bad[] = {
            {"n_third_before without n_third", {2, 0, 0, 1}, 312},
            {"n_mid2 without n_third", {2, 6, 0, 0}, 432},
            {"n_third without n_second", {0, 1, 3, 1}, 340},
            {"an output n the pads do not give", {2, 2, 3, 1}, 576},
        };
        for (const Bad& b : bad) {
            EXPECT_NE(padded(kModes[k], b.f, b.out_n, out), 0) << b.what;
            EXPECT_EQ(out, std::vector<float>(out.size(), -1.0f)) << b.what;
        }
    }
}
