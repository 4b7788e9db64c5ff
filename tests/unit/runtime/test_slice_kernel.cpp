// The slice kernel: windows of a batch of two in 1-, 2- and 4-byte formats against the element
// indices they must copy, windows of whole samples along n, and its refusals, which leave the output as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_table.hpp"

namespace unity_test_slice_kernel {

namespace {

struct Window {
    std::vector<ai_u8> axes;
    std::vector<ai_i16> starts, ends;
    std::vector<ai_i16> steps = {};  // none: no steps array (steps of 1)
};

struct Dims {
    ai_u32 n, h, w, c;
};

// How a description reads n: (outer, first, mid, second, mid2, third, inner), 0 reading as 1.
struct NParts {
    ai_u32 outer = 0, mid = 0, second = 0, mid2 = 0, third = 0, inner = 0;
};

// Runs forward_slice over an input of `in` holding 0, 1, 2, ... (codes wrapping in 1-byte formats)
// into an output of `o` filled with -1, the description's n read with `p`. In place, the output
// is the input's own buffer and the whole buffer is returned.
template <typename T>
std::pair<ai_i32, std::vector<T>> run_slice(ai_u32 format, Dims in, Dims o, Window win, NParts p = {},
                                            bool in_place = false) {
    std::vector<T> x(std::size_t(in.n) * in.h * in.w * in.c), out(std::size_t(o.n) * o.h * o.w * o.c, T(-1));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = T(i);
    auto tx = rtfix::Tensor::make(x, format, in.n, in.h, in.w, in.c);
    auto to = rtfix::Tensor::make(in_place ? x : out, format, o.n, o.h, o.w, o.c);
    rtfix::Layer<ai_layer_slice> l;
    l.wire({&tx}, {&to});
    ai_array axes{LISIDUL_FORMAT_U8, ai_size(win.axes.size()), win.axes.data()};
    ai_array starts{LISIDUL_FORMAT_S16, ai_size(win.starts.size()), win.starts.data()};
    ai_array ends{LISIDUL_FORMAT_S16, ai_size(win.ends.size()), win.ends.data()};
    ai_array steps{LISIDUL_FORMAT_S16, ai_size(win.steps.size()), win.steps.data()};
    l.l.axes = win.axes.empty() ? nullptr : &axes;
    l.l.starts = win.axes.empty() ? nullptr : &starts;
    l.l.ends = win.axes.empty() ? nullptr : &ends;
    l.l.steps = win.steps.empty() ? nullptr : &steps;
    l.l.n_outer = p.outer;
    l.l.n_mid = ai_u16(p.mid);
    l.l.n_second = ai_u16(p.second);
    l.l.n_mid2 = ai_u16(p.mid2);
    l.l.n_third = ai_u16(p.third);
    l.l.n_inner = p.inner;
    forward_slice(l.base());
    return {l.l.status, in_place ? x : out};
}

// A numpy list as it prints: [a, b, c] and a new line.
template <typename T>
std::string numpy_list(const std::vector<T>& v) {
    return "[" + rtfix::joined(v, ", ") + "]\n";
}

// The flat input indices the window (h0..h1, w0..w1, c0..c1 exclusive) keeps, in output order.
std::vector<double> expected(ai_u32 n, ai_u32 h, ai_u32 w, ai_u32 c, ai_u32 h0, ai_u32 h1, ai_u32 w0, ai_u32 w1,
                             ai_u32 c0, ai_u32 c1) {
    std::vector<double> out;
    for (ai_u32 b = 0; b < n; ++b)
        for (ai_u32 y = h0; y < h1; ++y)
            for (ai_u32 x = w0; x < w1; ++x)
                for (ai_u32 k = c0; k < c1; ++k) out.push_back(double(((b * h + y) * w + x) * c + k));
    (void)h;
    return out;
}

template <typename T>
std::vector<double> as_doubles(const std::vector<T>& v) {
    return std::vector<double>(v.begin(), v.end());
}

}  // namespace

TEST(RuntimeSlice, WindowsCopyTheirElementsInEveryElementSize) {
    // H 1..4, W 0..2 and CH 2..5 of (2, 5, 3, 6), the axes listed in another order than h, w, ch.
    const Window win{{2, 0}, {2, 1}, {5, 4}};
    const auto want = expected(2, 5, 3, 6, 1, 4, 0, 3, 2, 5);
    const auto [s32, f] = run_slice<float>(LISIDUL_FORMAT_FLOAT, {2, 5, 3, 6}, {2, 3, 3, 3}, win);
    EXPECT_EQ(s32, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(f), want);
    const auto [s16, i16] = run_slice<ai_i16>(LISIDUL_FORMAT_S16, {2, 5, 3, 6}, {2, 3, 3, 3}, win);
    EXPECT_EQ(s16, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(i16), want);
    // int8 codes wrap past 127: compare as the same wrapped codes.
    const auto [s8, i8] = run_slice<ai_u8>(LISIDUL_FORMAT_U8, {2, 5, 3, 6}, {2, 3, 3, 3}, win);
    EXPECT_EQ(s8, AI_LAYER_STATUS_OK);
    std::vector<double> wrapped;
    for (double v : want) wrapped.push_back(double(ai_u8(int(v))));
    EXPECT_EQ(as_doubles(i8), wrapped);
    // No arrays: the whole input.
    const auto [whole, all] = run_slice<float>(LISIDUL_FORMAT_FLOAT, {1, 2, 2, 2}, {1, 2, 2, 2}, Window{});
    EXPECT_EQ(whole, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(all), expected(1, 2, 2, 2, 0, 2, 0, 2, 0, 2));
}

TEST(RuntimeSlice, RefusesWindowsOutsideTheTensorsAndWritesNothing) {
    struct Bad {
        const char* what;
        Window win;
        ai_u32 oh, ow, oc;
    };
    const Bad bad[] = {
        {"an end beyond the input", {{0}, {3}, {6}}, 3, 3, 6},
        {"a negative start", {{1}, {-1}, {2}}, 5, 3, 6},
        {"an output of another size than the window", {{2}, {0}, {3}}, 5, 3, 4},
        {"an axis listed twice", {{0, 0}, {0, 1}, {2, 3}}, 2, 3, 6},
        {"an axis number beyond n", {{4}, {0}, {1}}, 5, 3, 6},
        {"an empty window", {{0}, {2}, {2}}, 1, 3, 6},
        {"an axis left whole whose sizes differ", {{0}, {0}, {2}}, 2, 2, 6},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        rtfix::expect_refused(run_slice<float>(LISIDUL_FORMAT_FLOAT, {1, 5, 3, 6}, {1, b.oh, b.ow, b.oc}, b.win), -1.0f);
    }
}

TEST(RuntimeSlice, StepsTakeNumpysElementsForwardAndBackward) {
    // numpy's slices of arange(2 * 5 * 3 * 6).reshape(2, 5, 3, 6), the reference.
    const auto ref = corvane::testing_support::python_script("slice_kernel_steps", R"(
import numpy as np
x = np.arange(2 * 5 * 3 * 6).reshape(2, 5, 3, 6)
print(x[:, 0:5:2, 2::-1, 1:6:3].flatten().tolist())
print(x[:, :, :, 5::-2].flatten().tolist())
print(x[:, 3:0:-2, 1:3, :].flatten().tolist())
)");
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    // Each window as the code writes it: an end of -1 stops after index 0 going backwards.
    const Window wins[] = {
        {{0, 1, 2}, {0, 2, 1}, {5, -1, 6}, {2, -1, 3}},
        {{2}, {5}, {-1}, {-2}},
        {{1, 0}, {1, 3}, {3, 0}, {1, -2}},
    };
    const ai_u32 outs[][3] = {{3, 3, 2}, {5, 3, 3}, {2, 2, 6}};
    std::string got;
    for (std::size_t i = 0; i < std::size(wins); ++i) {
        const auto [status, out] =
            run_slice<float>(LISIDUL_FORMAT_FLOAT, {2, 5, 3, 6}, {2, outs[i][0], outs[i][1], outs[i][2]}, wins[i]);
        EXPECT_EQ(status, AI_LAYER_STATUS_OK) << i;
        got += numpy_list(out);
    }
    EXPECT_EQ(got, ref->out);
    // One byte elements step through the channels one by one too.
    const auto [s8, i8] = run_slice<ai_u8>(LISIDUL_FORMAT_U8, {1, 1, 1, 6}, {1, 1, 1, 3}, Window{{2}, {0}, {6}, {2}});
    EXPECT_EQ(s8, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(i8), (std::vector<double>{0, 2, 4}));
}

// The output written over its own input, as the planner places a slice whose input nothing reads
// later: forward steps give numpy's elements (runs of channels that overlap their source, and
// single stepped elements), a backward step is refused with the buffer as it was.
TEST(RuntimeSlice, WritesOverItsOwnInputWithForwardStepsAndRefusesBackwardOnes) {
    const auto ref = corvane::testing_support::python_script("slice_kernel_in_place", R"(
import numpy as np
x = np.arange(2 * 5 * 3 * 6).reshape(2, 5, 3, 6)
print(x[:, 1:4, 0:3, 2:5].flatten().tolist())
print(x[:, 0:5:2, 1:3, 1:6:3].flatten().tolist())
print(x[:, 2:5, 1:3, :].flatten().tolist())
)");
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const Window wins[] = {
        {{2, 0}, {2, 1}, {5, 4}},
        {{0, 1, 2}, {0, 1, 1}, {5, 3, 6}, {2, 1, 3}},
        {{0, 1}, {2, 1}, {5, 3}},
    };
    const ai_u32 outs[][3] = {{3, 3, 3}, {3, 2, 2}, {3, 2, 6}};
    std::string got;
    for (std::size_t i = 0; i < std::size(wins); ++i) {
        auto [status, buffer] = run_slice<float>(LISIDUL_FORMAT_FLOAT, {2, 5, 3, 6},
                                                 {2, outs[i][0], outs[i][1], outs[i][2]}, wins[i], {}, true);
        EXPECT_EQ(status, AI_LAYER_STATUS_OK) << i;
        buffer.resize(std::size_t(2) * outs[i][0] * outs[i][1] * outs[i][2]);
        got += numpy_list(buffer);
    }
    EXPECT_EQ(got, ref->out);
    // Backwards along W: the first element written would be one still to be read.
    const auto [status, buffer] =
        run_slice<float>(LISIDUL_FORMAT_FLOAT, {2, 5, 3, 6}, {2, 5, 3, 6}, Window{{1}, {2}, {-1}, {-1}}, {}, true);
    EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
    std::vector<float> untouched(buffer.size());
    for (std::size_t i = 0; i < untouched.size(); ++i) untouched[i] = float(i);
    EXPECT_EQ(buffer, untouched);
}

TEST(RuntimeSlice, RefusesStepsThatLeaveTheAxisOrMissTheOutputAndWritesNothing) {
    struct Bad {
        const char* what;
        Window win;
        ai_u32 oh, ow, oc;
    };
    const Bad bad[] = {
        {"a step of 0", {{0}, {0}, {4}, {0}}, 4, 3, 6},
        {"a last element beyond the axis", {{0}, {1}, {7}, {2}}, 3, 3, 6},
        {"a backward start beyond the axis", {{0}, {5}, {-1}, {-2}}, 3, 3, 6},
        {"an output of another count", {{0}, {0}, {5}, {2}}, 2, 3, 6},
        {"fewer steps than axes", {{0, 1}, {0, 0}, {5, 3}, {2}}, 3, 3, 6},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        rtfix::expect_refused(run_slice<float>(LISIDUL_FORMAT_FLOAT, {1, 5, 3, 6}, {1, b.oh, b.ow, b.oc}, b.win), -1.0f);
    }
}

// Axis 3 is n, the samples of a batch held as one outer axis: x[1:3], x[::-1] and x[0:4:2, 1:2]
// of four samples of two columns; a window outside n, and an output of fewer samples with n
// not listed, are refused and leave the output as it was.
TEST(RuntimeSlice, CutsWholeSamplesAlongNAndRefusesWhatNDoesNotHold) {
    struct Case {
        const char* what;
        ai_u32 on, ow;
        Window win;
        std::vector<float> want;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"x[1:3]", 2, 2, {{3}, {1}, {3}}, {2, 3, 4, 5}},
        {"x[::-1]", 4, 2, {{3}, {3}, {-1}, {-1}}, {6, 7, 4, 5, 2, 3, 0, 1}},
        {"x[0:4:2, 1:2]", 2, 1, {{3, 1}, {0, 1}, {4, 2}, {2, 1}}, {1, 5}},
        {"x[4:5]: past the last sample", 1, 2, {{3}, {4}, {5}}, {}},
        {"x[2:0:-1] into three samples", 3, 2, {{3}, {2}, {0}, {-1}}, {}},
        {"two samples out, n not listed", 2, 2, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = run_slice<float>(LISIDUL_FORMAT_FLOAT, {4, 1, 2, 1}, {c.on, 1, c.ow, 1}, c.win);
        if (c.want.empty()) {
            rtfix::expect_refused(got, -1.0f);
            continue;
        }
        EXPECT_EQ(got.first, 0);
        EXPECT_EQ(got.second, c.want);
    }
}

// Two axes of n cut at once: n of 48 read as (2, 3, 2, 4), the first axis stepped backwards
// [2::-2] and the second [1:4:2], its parts between and around taken whole; the same window
// without n_second, or with n_mid but no n_second, or a second axis that does not divide n, is
// refused and leaves the output as it was.
TEST(RuntimeSlice, CutsTwoAxesOfNWithThePartsAroundThemWhole) {
    const Window win{{3, 4}, {2, 1}, {-1, 4}, {-2, 2}};
    std::vector<ai_u8> want;
    for (ai_u32 o = 0; o < 2; ++o)
        for (ai_u32 a : {2u, 0u})
            for (ai_u32 m = 0; m < 2; ++m)
                for (ai_u32 b : {1u, 3u})
                    for (ai_u32 c = 0; c < 2; ++c) want.push_back(ai_u8((((o * 3 + a) * 2 + m) * 4 + b) * 2 + c));
    const auto [status, out] = run_slice<ai_u8>(LISIDUL_FORMAT_U8, {48, 1, 1, 2}, {16, 1, 1, 2}, win, {2, 2, 4});
    EXPECT_EQ(status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(out, want);
    struct Bad {
        const char* what;
        ai_u32 on, mid, second;
        Window win;
    };
    const std::vector<Bad> bad = {
        {"axis 4 without n_second", 16, 2, 0, win},
        // Read as (2, 12, 2) the window would fit 8 samples: n_mid means nothing without n_second.
        {"n_mid without n_second", 8, 2, 0, {{3}, {2}, {-1}, {-2}}},
        {"a second axis of 5 in n of 48", 16, 2, 5, win},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        rtfix::expect_refused(
            run_slice<ai_u8>(LISIDUL_FORMAT_U8, {48, 1, 1, 2}, {b.on, 1, 1, 2}, b.win, {2, b.mid, b.second}), ai_u8(0xFF));
    }
}

// Three axes of n cut at once: n of 576 read as (2, 3, 2, 4, 2, 3, 2), the first axis stepped
// backwards [2::-2], the second [1:4:2] and the third [2::-2], every part between and around
// them taken whole, against numpy's slice of the same axes; descriptions whose third axis has no
// place (axis 5 without n_third, n_mid2 without n_third, n_third without n_second, a third axis
// that does not divide n, a cut past it) are refused and leave the output as it was.
TEST(RuntimeSlice, CutsThreeAxesOfNAsNumpySlices) {
    const auto ref = corvane::testing_support::python_script("slice_kernel_three_axes", R"(
import numpy as np
x = np.arange(576 * 2).reshape(2, 3, 2, 4, 2, 3, 2, 2)
print(x[:, 2::-2, :, 1:4:2, :, 2::-2, :, 1:2].flatten().tolist())
print(x[:, 1:2, :, :, :, 0:3:2, :, :].flatten().tolist())
)");
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const NParts parts{2, 2, 4, 2, 3, 2};
    struct Cut {
        Window win;
        ai_u32 on, oc;
    };
    const Cut cuts[] = {
        // The axes listed out of order, CH cut as well.
        {{{5, 3, 2, 4}, {2, 2, 1, 1}, {-1, -1, 2, 4}, {-2, -2, 1, 2}}, 128, 1},
        // The second axis of n taken whole: the first and third only.
        {{{3, 5}, {1, 0}, {2, 3}, {1, 2}}, 128, 2},
    };
    std::string got;
    for (const Cut& c : cuts) {
        const auto [status, out] = run_slice<float>(LISIDUL_FORMAT_FLOAT, {576, 1, 1, 2}, {c.on, 1, 1, c.oc}, c.win, parts);
        EXPECT_EQ(status, AI_LAYER_STATUS_OK);
        got += numpy_list(out);
    }
    EXPECT_EQ(got, ref->out);
    struct Bad {
        const char* what;
        NParts parts;
        ai_u32 on;
        Window win;
    };
    const Window first_and_third = cuts[1].win;
    const std::vector<Bad> bad = {
        // Each of the next three would fit its output if the rule it breaks were not read.
        {"axis 5 without n_third", {2, 2, 4, 0, 0, 2}, 32, {{3, 5}, {1, 0}, {2, 1}}},
        {"n_mid2 without n_third", {2, 2, 4, 2, 0, 2}, 64, {{3}, {1}, {2}}},
        {"n_third without n_second", {2, 0, 0, 1, 3, 2}, 8, first_and_third},
        {"a third axis of 5 in n of 576", {2, 2, 4, 2, 5, 2}, 128, first_and_third},
        {"a third cut past its axis", parts, 128, {{3, 5}, {1, 1}, {2, 4}, {1, 2}}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        rtfix::expect_refused(run_slice<float>(LISIDUL_FORMAT_FLOAT, {576, 1, 1, 2}, {b.on, 1, 1, 2}, b.win, b.parts), -1.0f);
    }
}

}  // namespace unity_test_slice_kernel
