// The element-wise choice kernel: int16 elements (no model test reaches them) read through
// broadcast strides (n as one axis, two runs, or each of its axes) against numpy's where, and descriptions that do not fit its tensors, which
// it refuses leaving the output as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace unity_test_where_kernel {

namespace {

struct Run {
    ai_i32 status;
    std::vector<ai_i16> y;
};

struct Dims {
    ai_u32 n, h, w, ch;
};

// forward_where of int16 x and y into `out` elements (filled with 99 first) under `strides`;
// `tweak` spoils one part of the description first.
template <typename F>
Run run_where(std::vector<ai_u8> c, Dims dc, std::vector<ai_i16> x, Dims dx, std::vector<ai_i16> y, Dims dy, Dims d,
              std::vector<ai_i32> strides, F tweak) {
    std::vector<ai_i16> out(std::size_t(d.n) * d.h * d.w * d.ch, 99);
    auto tc = rtfix::Tensor::make(c, LISIDUL_FORMAT_BOOL, dc.n, dc.h, dc.w, dc.ch);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_S16, dx.n, dx.h, dx.w, dx.ch);
    auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_S16, dy.n, dy.h, dy.w, dy.ch);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S16, d.n, d.h, d.w, d.ch);
    ai_array s{LISIDUL_FORMAT_S32, ai_size(strides.size()), strides.data()};
    rtfix::Layer<ai_layer_where> l;
    l.wire({&tc, &tx, &ty}, {&to});
    l.l.strides = &s;
    tweak(tc.t, tx.t, ty.t, s);
    forward_where(l.base());
    return {l.l.status, out};
}

// cond (1, 2, 1, 1), x (1, 2, 3, 4) = 0, 1, 2, ..., y (1, 1, 1, 4) = -1, -2, -3, -4 into (1, 2, 3, 4)
// with the given strides; `tweak` spoils one part of the description first.
template <typename F>
Run run(std::vector<ai_i32> strides, F tweak) {
    std::vector<ai_i16> x(24);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = ai_i16(i);
    return run_where({1, 0}, {1, 2, 1, 1}, x, {1, 2, 3, 4}, {-1, -2, -3, -4}, {1, 1, 1, 4}, {1, 2, 3, 4},
                     std::move(strides), tweak);
}

std::string joined(const std::vector<ai_i16>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// Strides along (n, h, w, ch): the condition varies along h, x everywhere, y along ch.
const std::vector<ai_i32> kStrides = {0, 1, 0, 0, 12, 12, 4, 1, 0, 0, 0, 1};

}  // namespace

TEST(WhereKernel, StridedBroadcastEqualsNumpysWhere) {
    const auto py = corvane::testing_support::python_script("where_kernel_numpy", R"(
import numpy as np
c = np.array([1, 0], dtype=bool).reshape(1, 2, 1, 1)
x = np.arange(24, dtype=np.int16).reshape(1, 2, 3, 4)
y = -np.arange(1, 5, dtype=np.int16).reshape(1, 1, 1, 4)
print(",".join(map(str, np.where(c, x, y).ravel())))
)");
    if (!py || py->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto got = run(kStrides, [](ai_tensor&, ai_tensor&, ai_tensor&, ai_array&) {});
    EXPECT_EQ(got.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(joined(got.y), py->lines().front());
}

// Two axes in n, (T: 2, D: 3), beside ch 2: the condition broadcasts along T, x along D, y reads
// both; the 16 strides (n's inner run of 3, then per input outer n, inner n, h, w, ch). A single
// n stride an input cannot say this: before the form, such a Where was refused. An inner run
// that does not divide n is refused untouched.
TEST(WhereKernel, InputsBroadcastAlongOneOfTheTwoAxesNHoldsEqualNumpysWhere) {
    const auto py = corvane::testing_support::python_script("where_kernel_two_runs_numpy", R"(
import numpy as np
c = np.array([1, 0, 0, 1, 1, 0], dtype=bool).reshape(1, 3, 2)
x = np.arange(4, dtype=np.int16).reshape(2, 1, 2)
y = -np.arange(1, 13, dtype=np.int16).reshape(2, 3, 2)
print(",".join(map(str, np.where(c, x, y).ravel())))
)");
    if (!py || py->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    auto run_two = [](std::vector<ai_i32> strides) {
        std::vector<ai_i16> y(12);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = ai_i16(-1 - ai_i16(i));
        return run_where({1, 0, 0, 1, 1, 0}, {3, 1, 1, 2}, {0, 1, 2, 3}, {2, 1, 1, 2}, y, {6, 1, 1, 2}, {6, 1, 1, 2},
                         std::move(strides), [](ai_tensor&, ai_tensor&, ai_tensor&, ai_array&) {});
    };
    const auto got = run_two({3, 0, 2, 0, 0, 1, 2, 0, 0, 0, 1, 6, 2, 0, 0, 1});
    EXPECT_EQ(got.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(joined(got.y), py->lines().front());
    const auto bad = run_two({4, 0, 2, 0, 0, 1, 2, 0, 0, 0, 1, 6, 2, 0, 0, 1});
    EXPECT_EQ(bad.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(bad.y, std::vector<ai_i16>(12, 99));
}

// Three axes in n, (A: 2, B: 3, C: 2), beside ch 2: the condition (2, 1, 2, 1) broadcasts along B
// and ch, x (1, 3, 1, 2) along A and C, y reads all: no two runs of n's axes fit every input, so
// the strides name n's axes one by one (3, their sizes, then per input A, B, C, h, w, ch). Sizes
// whose product is not n, and a count that does not match the values given, are refused untouched.
TEST(WhereKernel, InputsBroadcastAlongAnyOfThreeAxesNHoldsEqualNumpysWhere) {
    const auto py = corvane::testing_support::python_script("where_kernel_n_axes_numpy", R"(
import numpy as np
c = np.array([1, 0, 0, 1], dtype=bool).reshape(2, 1, 2, 1)
x = np.arange(6, dtype=np.int16).reshape(1, 3, 1, 2)
y = -np.arange(1, 25, dtype=np.int16).reshape(2, 3, 2, 2)
print(",".join(map(str, np.where(c, x, y).ravel())))
)");
    if (!py || py->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    auto run_three = [](std::vector<ai_i32> strides) {
        std::vector<ai_i16> y(24);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = ai_i16(-1 - ai_i16(i));
        return run_where({1, 0, 0, 1}, {4, 1, 1, 1}, {0, 1, 2, 3, 4, 5}, {3, 1, 1, 2}, y, {12, 1, 1, 2},
                         {12, 1, 1, 2}, std::move(strides), [](ai_tensor&, ai_tensor&, ai_tensor&, ai_array&) {});
    };
    const std::vector<ai_i32> good = {3, 2, 3, 2, 2, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 1, 12, 4, 2, 0, 0, 1};
    const auto got = run_three(good);
    EXPECT_EQ(got.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(joined(got.y), py->lines().front());
    std::vector<ai_i32> wrong_sizes = good, short_list = good, zero_size = good;
    wrong_sizes[3] = 3;
    short_list.pop_back();
    zero_size[2] = 0;
    for (const auto& bad : {wrong_sizes, short_list, zero_size}) {
        const auto r = run_three(bad);
        EXPECT_EQ(r.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(r.y, std::vector<ai_i16>(24, 99));
    }
}

TEST(WhereKernel, DescriptionsThatDoNotFitAreRefusedUntouched) {
    using Tweak = void (*)(ai_tensor&, ai_tensor&, ai_tensor&, ai_array&);
    struct Bad {
        const char* what;
        std::vector<ai_i32> strides;
        Tweak tweak;
    };
    const Tweak none = [](ai_tensor&, ai_tensor&, ai_tensor&, ai_array&) {};
    const std::vector<Bad> cases = {
        {"y read beyond its four elements", {0, 1, 0, 0, 12, 12, 4, 1, 0, 4, 0, 1}, none},
        {"a negative stride", {0, 1, 0, 0, 12, 12, 4, 1, 0, 0, 0, -1}, none},
        {"eleven strides", {0, 1, 0, 0, 12, 12, 4, 1, 0, 0, 0}, none},
        {"x of another format than the output", kStrides,
         [](ai_tensor&, ai_tensor& x, ai_tensor&, ai_array&) { x.format = LISIDUL_FORMAT_U16; }},
        {"a condition of two-byte elements", kStrides,
         [](ai_tensor& c, ai_tensor&, ai_tensor&, ai_array&) { c.format = LISIDUL_FORMAT_S16; }},
        {"no strides data", kStrides, [](ai_tensor&, ai_tensor&, ai_tensor&, ai_array& s) { s.data = nullptr; }},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = run(c.strides, c.tweak);
        EXPECT_EQ(got.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(got.y, std::vector<ai_i16>(24, 99));
    }
}

}  // namespace unity_test_where_kernel
