// The slice kernel: windows of a batch of two in 1-, 2- and 4-byte formats against the element
// indices they must copy, windows of whole samples along n, and its refusals, which leave the output as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace unity_test_slice_kernel {

namespace {

struct Window {
    std::vector<ai_u8> axes;
    std::vector<ai_i16> starts, ends;
    std::vector<ai_i16> steps = {};  // none: no steps array (steps of 1)
};

// Runs forward_slice over an (n, h, w, c) input holding 0, 1, 2, ... and an output of (oh, ow, oc).
template <typename T>
std::pair<ai_i32, std::vector<T>> run_slice(ai_u32 format, ai_u32 n, ai_u32 h, ai_u32 w, ai_u32 c, ai_u32 oh, ai_u32 ow,
                                      ai_u32 oc, Window win) {
    std::vector<T> x(std::size_t(n) * h * w * c), out(std::size_t(n) * oh * ow * oc, T(-1));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = T(i);
    auto tx = rtfix::Tensor::make(x, format, n, h, w, c);
    auto to = rtfix::Tensor::make(out, format, n, oh, ow, oc);
    rtfix::Layer<ai_layer_slice> l;
    l.wire({&tx}, {&to});
    ai_array axes{LISIDUL_FORMAT_U8, ai_size(win.axes.size()), win.axes.data()};
    ai_array starts{LISIDUL_FORMAT_S16, ai_size(win.starts.size()), win.starts.data()};
    ai_array ends{LISIDUL_FORMAT_S16, ai_size(win.ends.size()), win.ends.data()};
    l.l.axes = win.axes.empty() ? nullptr : &axes;
    l.l.starts = win.axes.empty() ? nullptr : &starts;
    l.l.ends = win.axes.empty() ? nullptr : &ends;
    ai_array steps{LISIDUL_FORMAT_S16, ai_size(win.steps.size()), win.steps.data()};
    l.l.steps = win.steps.empty() ? nullptr : &steps;
    forward_slice(l.base());
    return {l.l.status, out};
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
    const auto [s32, f] = run_slice<float>(LISIDUL_FORMAT_FLOAT, 2, 5, 3, 6, 3, 3, 3, win);
    EXPECT_EQ(s32, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(f), want);
    const auto [s16, i16] = run_slice<ai_i16>(LISIDUL_FORMAT_S16, 2, 5, 3, 6, 3, 3, 3, win);
    EXPECT_EQ(s16, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(i16), want);
    // int8 codes wrap past 127: compare as the same wrapped codes.
    const auto [s8, i8] = run_slice<ai_u8>(LISIDUL_FORMAT_U8, 2, 5, 3, 6, 3, 3, 3, win);
    EXPECT_EQ(s8, AI_LAYER_STATUS_OK);
    std::vector<double> wrapped;
    for (double v : want) wrapped.push_back(double(ai_u8(int(v))));
    EXPECT_EQ(as_doubles(i8), wrapped);
    // No arrays: the whole input.
    const auto [whole, all] = run_slice<float>(LISIDUL_FORMAT_FLOAT, 1, 2, 2, 2, 2, 2, 2, Window{});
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
        const auto [status, out] = run_slice<float>(LISIDUL_FORMAT_FLOAT, 1, 5, 3, 6, b.oh, b.ow, b.oc, b.win);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : out) ASSERT_EQ(v, -1.0f);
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
        const auto [status, out] = run_slice<float>(LISIDUL_FORMAT_FLOAT, 2, 5, 3, 6, outs[i][0], outs[i][1], outs[i][2], wins[i]);
        EXPECT_EQ(status, AI_LAYER_STATUS_OK) << i;
        got += "[";
        for (std::size_t k = 0; k < out.size(); ++k) got += (k ? ", " : "") + std::to_string(int(out[k]));
        got += "]\n";
    }
    EXPECT_EQ(got, ref->out);
    // One byte elements step through the channels one by one too.
    const auto [s8, i8] = run_slice<ai_u8>(LISIDUL_FORMAT_U8, 1, 1, 1, 6, 1, 1, 3, Window{{2}, {0}, {6}, {2}});
    EXPECT_EQ(s8, AI_LAYER_STATUS_OK);
    EXPECT_EQ(as_doubles(i8), (std::vector<double>{0, 2, 4}));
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
        const auto [status, out] = run_slice<float>(LISIDUL_FORMAT_FLOAT, 1, 5, 3, 6, b.oh, b.ow, b.oc, b.win);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : out) ASSERT_EQ(v, -1.0f);
    }
}

namespace {

// forward_slice of an (n, 1, w, 1) float input holding 0, 1, 2, ... into an output of on samples
// of ow columns.
std::pair<ai_i32, std::vector<float>> run_samples(ai_u32 n, ai_u32 w, ai_u32 on, ai_u32 ow, Window win) {
    std::vector<float> x(std::size_t(n) * w), out(std::size_t(on) * ow, -1.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, n, 1, w, 1);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, on, 1, ow, 1);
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
    forward_slice(l.base());
    return {l.l.status, out};
}

}  // namespace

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
        const auto [status, out] = run_samples(4, 2, c.on, c.ow, c.win);
        if (c.want.empty()) {
            EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
            EXPECT_EQ(out, std::vector<float>(out.size(), -1.0f));
            continue;
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.want);
    }
}

namespace {

// forward_slice of an (n, 1, 1, 2) input of 1-byte codes 0, 1, 2, ... whose n is read as (outer,
// first, mid, second) with the description's n fields, into on samples.
std::pair<ai_i32, std::vector<ai_u8>> run_two_axes(ai_u32 n, ai_u32 on, ai_u32 outer, ai_u32 mid, ai_u32 second,
                                                   Window win) {
    std::vector<ai_u8> x(std::size_t(n) * 2), out(std::size_t(on) * 2, 0xEE);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = ai_u8(i);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_U8, n, 1, 1, 2);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_U8, on, 1, 1, 2);
    rtfix::Layer<ai_layer_slice> l;
    l.wire({&tx}, {&to});
    ai_array axes{LISIDUL_FORMAT_U8, ai_size(win.axes.size()), win.axes.data()};
    ai_array starts{LISIDUL_FORMAT_S16, ai_size(win.starts.size()), win.starts.data()};
    ai_array ends{LISIDUL_FORMAT_S16, ai_size(win.ends.size()), win.ends.data()};
    ai_array steps{LISIDUL_FORMAT_S16, ai_size(win.steps.size()), win.steps.data()};
    l.l.axes = &axes;
    l.l.starts = &starts;
    l.l.ends = &ends;
    l.l.steps = win.steps.empty() ? nullptr : &steps;
    l.l.n_outer = outer;
    l.l.n_mid = mid;
    l.l.n_second = second;
    forward_slice(l.base());
    return {l.l.status, out};
}

}  // namespace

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
    const auto [status, out] = run_two_axes(48, 16, 2, 2, 4, win);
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
        const auto [s, o] = run_two_axes(48, b.on, 2, b.mid, b.second, b.win);
        EXPECT_EQ(s, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(o, std::vector<ai_u8>(o.size(), 0xEE));
    }
}

}  // namespace unity_test_slice_kernel

namespace unity_test_slice_kernel {

namespace {

// How a description reads n: (outer, first, mid, second, mid2, third, inner), 0 reading as 1.
struct NParts {
    ai_u32 outer, mid, second, mid2, third, inner;
};

// forward_slice of an (n, 1, 1, 2) float input holding 0, 1, 2, ... whose n is read with the
// description's n fields `p`, into on samples of oc channels.
std::pair<ai_i32, std::vector<float>> run_three_axes(ai_u32 n, ai_u32 on, ai_u32 oc, NParts p, Window win) {
    std::vector<float> x(std::size_t(n) * 2), out(std::size_t(on) * oc, -1.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, n, 1, 1, 2);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, on, 1, 1, oc);
    rtfix::Layer<ai_layer_slice> l;
    l.wire({&tx}, {&to});
    ai_array axes{LISIDUL_FORMAT_U8, ai_size(win.axes.size()), win.axes.data()};
    ai_array starts{LISIDUL_FORMAT_S16, ai_size(win.starts.size()), win.starts.data()};
    ai_array ends{LISIDUL_FORMAT_S16, ai_size(win.ends.size()), win.ends.data()};
    ai_array steps{LISIDUL_FORMAT_S16, ai_size(win.steps.size()), win.steps.data()};
    l.l.axes = &axes;
    l.l.starts = &starts;
    l.l.ends = &ends;
    l.l.steps = win.steps.empty() ? nullptr : &steps;
    l.l.n_outer = p.outer;
    l.l.n_mid = p.mid;
    l.l.n_second = p.second;
    l.l.n_mid2 = p.mid2;
    l.l.n_third = p.third;
    l.l.n_inner = p.inner;
    forward_slice(l.base());
    return {l.l.status, out};
}

}  // namespace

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
        const auto [status, out] = run_three_axes(576, c.on, c.oc, parts, c.win);
        EXPECT_EQ(status, AI_LAYER_STATUS_OK);
        got += "[";
        for (std::size_t k = 0; k < out.size(); ++k) got += (k ? ", " : "") + std::to_string(int(out[k]));
        got += "]\n";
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
        const auto [s, o] = run_three_axes(576, b.on, 2, b.parts, b.win);
        EXPECT_EQ(s, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(o, std::vector<float>(o.size(), -1.0f));
    }
}

}  // namespace unity_test_slice_kernel
