// The tile and reverse kernels: a batch of two in 1-, 2- and 4-byte formats against numpy's
// np.tile and np.flip of the same indices, and their refusals, which leave the output as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_table.hpp"

namespace {

// forward_tile over an (n, h, w, c) input holding 0, 1, 2, ... with the five counts `r`, into an
// output of n `on` (0: the input's), n's parts given by n_outer and e_outer.
template <typename T>
std::pair<ai_i32, std::vector<T>> tile(ai_u32 format, ai_u32 n, ai_u32 h, ai_u32 w, ai_u32 c, std::vector<ai_i16> r,
                                       ai_u32 oh, ai_u32 ow, ai_u32 oc, ai_u32 on = 0, ai_u32 n_outer = 0,
                                       ai_u32 e_outer = 0) {
    if (on == 0) on = n;
    std::vector<T> x(std::size_t(n) * h * w * c), out(std::size_t(on) * oh * ow * oc, T(-1));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = T(i);
    auto tx = rtfix::Tensor::make(x, format, n, h, w, c);
    auto to = rtfix::Tensor::make(out, format, on, oh, ow, oc);
    rtfix::Layer<ai_layer_tile> l;
    l.wire({&tx}, {&to});
    ai_array counts{LISIDUL_FORMAT_S16, ai_size(r.size()), r.data()};
    l.l.repeats = &counts;
    l.l.n_outer = n_outer;
    l.l.e_outer = e_outer;
    forward_tile(l.base());
    return {l.l.status, out};
}

template <typename T>
std::pair<ai_i32, std::vector<T>> reverse(ai_u32 format, ai_u32 n, ai_u32 h, ai_u32 w, ai_u32 c, ai_u32 axis) {
    std::vector<T> x(std::size_t(n) * h * w * c), out(x.size(), T(-1));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = T(i);
    auto tx = rtfix::Tensor::make(x, format, n, h, w, c);
    auto to = rtfix::Tensor::make(out, format, n, h, w, c);
    rtfix::Layer<ai_layer_reverse> l;
    l.wire({&tx}, {&to});
    l.l.axis = axis;
    forward_reverse(l.base());
    return {l.l.status, out};
}

}  // namespace

TEST(TileKernel, OutputsAreNumpysTileAndFlip) {
    // numpy's answers on arange(2*3*2*4).reshape(2, 3, 2, 4), in the kernel's (n, h, w, ch) order.
    const auto run = corvane::testing_support::python_script("tile_kernel_numpy", R"(
import numpy as np
x = np.arange(48).reshape(2, 3, 2, 4)
for r in [(1, 2, 3, 1), (1, 1, 1, 2), (1, 3, 1, 3), (3, 1, 2, 1)]:
    print(",".join(map(str, np.tile(x, r).ravel())))
for axis in (1, 2, 3):
    print(",".join(map(str, np.flip(x, axis).ravel())))
)");
    if (!run || run->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<std::string> want = run->lines();
    ASSERT_EQ(want.size(), 7u);
    // The last repeats the whole of n (the samples) three times as well.
    const std::vector<std::vector<ai_i16>> counts = {{2, 3, 1, 1, 1}, {1, 1, 2, 1, 1}, {3, 1, 3, 1, 1}, {1, 2, 1, 3, 1}};
    for (std::size_t k = 0; k < counts.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& r = counts[k];
        const ai_u32 oh = 3 * ai_u32(r[0]), ow = 2 * ai_u32(r[1]), oc = 4 * ai_u32(r[2]), on = 2 * ai_u32(r[3]);
        const auto f = tile<float>(LISIDUL_FORMAT_FLOAT, 2, 3, 2, 4, r, oh, ow, oc, on);
        EXPECT_EQ(f.first, AI_LAYER_STATUS_OK);
        EXPECT_EQ(rtfix::joined(f.second), want[k]);
        const auto s = tile<ai_i16>(LISIDUL_FORMAT_S16, 2, 3, 2, 4, r, oh, ow, oc, on);
        EXPECT_EQ(rtfix::joined(s.second), want[k]);
        const auto b = tile<ai_i8>(LISIDUL_FORMAT_S8, 2, 3, 2, 4, r, oh, ow, oc, on);
        EXPECT_EQ(rtfix::joined(b.second), want[k]);
    }
    const ai_u32 axes[] = {AI_AXIS_HEIGHT, AI_AXIS_WIDTH, AI_AXIS_CHANNEL};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(axes[k]);
        const auto f = reverse<float>(LISIDUL_FORMAT_FLOAT, 2, 3, 2, 4, axes[k]);
        EXPECT_EQ(f.first, AI_LAYER_STATUS_OK);
        EXPECT_EQ(rtfix::joined(f.second), want[4 + k]);
        EXPECT_EQ(rtfix::joined(reverse<ai_i8>(LISIDUL_FORMAT_S8, 2, 3, 2, 4, axes[k]).second), want[4 + k]);
        EXPECT_EQ(rtfix::joined(reverse<ai_i32>(LISIDUL_FORMAT_S32, 2, 3, 2, 4, axes[k]).second), want[4 + k]);
    }
}

TEST(TileKernel, DescriptionsThatDoNotFitAreRefusedUntouched) {
    struct Bad {
        const char* what;
        std::vector<ai_i16> r;
        ai_u32 oh, ow, oc;
    };
    const std::vector<Bad> cases = {
        {"counts that do not give the output", {2, 1, 1, 1, 1}, 3, 2, 4},
        {"a wrapped count", {-32768, 1, 1, 1, 1}, 3, 2, 4},
        {"a count of n that does not give the output's n", {1, 1, 1, 2, 1}, 3, 2, 4},
        {"a count of e that does not give the output's n", {1, 1, 1, 1, 2}, 3, 2, 4},
        {"four counts", {1, 1, 1, 1}, 3, 2, 4},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        rtfix::expect_refused(tile<float>(LISIDUL_FORMAT_FLOAT, 1, 3, 2, 4, c.r, c.oh, c.ow, c.oc), -1.0f);
    }
    for (ai_u32 axis : {0u, 4u, ai_u32(AI_AXIS_BATCH)}) {
        SCOPED_TRACE(axis);
        rtfix::expect_refused(reverse<float>(LISIDUL_FORMAT_FLOAT, 1, 3, 2, 4, axis), -1.0f);
    }
}

// Two axes held in n repeated at once: n of 12 read as (2, 3, 2), its last axis repeated twice
// (n_outer 6) and its middle one three times (e_outer 2), against numpy's np.tile of the same
// axes; an e_outer that does not divide n, or an e count that does not give the output's n, is
// refused and leaves the output as it was.
TEST(TileKernel, TwoAxesOfNRepeatedAreNumpysTile) {
    const auto run = corvane::testing_support::python_script("tile_kernel_two_axes_numpy", R"(
import numpy as np
x = np.arange(12 * 2).reshape(2, 3, 2, 2)
print(",".join(map(str, np.tile(x, (1, 3, 2, 2)).ravel())))
)");
    if (!run || run->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<std::string> lines = run->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& want = lines[0];
    const std::vector<ai_i16> r = {1, 1, 2, 2, 3};
    const auto b = tile<ai_i8>(LISIDUL_FORMAT_S8, 12, 1, 1, 2, r, 1, 1, 4, 72, 6, 2);
    EXPECT_EQ(b.first, AI_LAYER_STATUS_OK);
    // int8 codes wrap past 127: the input holds 0..23 only.
    EXPECT_EQ(rtfix::joined(b.second), want);
    const auto f = tile<float>(LISIDUL_FORMAT_FLOAT, 12, 1, 1, 2, r, 1, 1, 4, 72, 6, 2);
    EXPECT_EQ(f.first, AI_LAYER_STATUS_OK);
    EXPECT_EQ(rtfix::joined(f.second), want);
    rtfix::expect_refused(tile<float>(LISIDUL_FORMAT_FLOAT, 12, 1, 1, 2, r, 1, 1, 4, 72, 6, 5), -1.0f);
    rtfix::expect_refused(tile<float>(LISIDUL_FORMAT_FLOAT, 12, 1, 1, 2, r, 1, 1, 4, 24, 6, 2), -1.0f);
}

// Three axes held in n repeated at once: n of 12 read as (2, 3, 2), its last axis repeated twice
// (n_outer 6), the middle one three times (e_outer 2) and the first twice (the sixth count, over
// the whole of n), the channels twice, against numpy's np.tile of the same axes; a sixth count
// that does not give the output's n, or of 0, and seven counts are refused and leave the output
// as it was.
TEST(TileKernel, ThreeAxesOfNRepeatedAreNumpysTile) {
    const auto run = corvane::testing_support::python_script("tile_kernel_three_axes_numpy", R"(
import numpy as np
x = np.arange(12 * 2).reshape(2, 3, 2, 2)
print(",".join(map(str, np.tile(x, (2, 3, 2, 2)).ravel())))
print(",".join(map(str, np.tile(x, (3, 1, 1, 1)).ravel())))
)");
    if (!run || run->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<std::string> want = run->lines();
    ASSERT_EQ(want.size(), 2u);
    const auto all = tile<float>(LISIDUL_FORMAT_FLOAT, 12, 1, 1, 2, {1, 1, 2, 2, 3, 2}, 1, 1, 4, 144, 6, 2);
    EXPECT_EQ(all.first, AI_LAYER_STATUS_OK);
    EXPECT_EQ(rtfix::joined(all.second), want[0]);
    // The outermost of the three alone through the sixth count: the others repeat once.
    const auto outer_only = tile<float>(LISIDUL_FORMAT_FLOAT, 12, 1, 1, 2, {1, 1, 1, 1, 1, 3}, 1, 1, 2, 36, 6, 2);
    EXPECT_EQ(outer_only.first, AI_LAYER_STATUS_OK);
    EXPECT_EQ(rtfix::joined(outer_only.second), want[1]);
    struct Bad {
        const char* what;
        std::vector<ai_i16> r;
        ai_u32 on;
    };
    const std::vector<Bad> bad = {
        {"a sixth count that does not give the output's n", {1, 1, 2, 2, 3, 3}, 144},
        {"a sixth count of 0", {1, 1, 2, 2, 3, 0}, 144},
        {"seven counts", {1, 1, 2, 2, 3, 2, 1}, 144},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        rtfix::expect_refused(tile<float>(LISIDUL_FORMAT_FLOAT, 12, 1, 1, 2, b.r, 1, 1, 4, b.on, 6, 2), -1.0f);
    }
}
