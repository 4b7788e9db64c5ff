// The depth-to-space and space-to-depth kernels: both channel orders and a batch of two in 1-, 2-
// and 4-byte formats against numpy's reshape/transpose of the same indices, and their refusals,
// which leave the output as it was.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace {

struct DepthSpaceDims {
    ai_u32 n, h, w, c;
};

// One kernel run over an input holding 0, 1, 2, ...; the output starts as all -1.
template <typename T>
std::pair<ai_i32, std::vector<T>> run_kernel(bool to_space, ai_u32 format, DepthSpaceDims in, DepthSpaceDims out, ai_u32 block, ai_u32 mode) {
    std::vector<T> x(std::size_t(in.n) * in.h * in.w * in.c), y(std::size_t(out.n) * out.h * out.w * out.c, T(-1));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = T(i);
    auto tx = rtfix::Tensor::make(x, format, in.n, in.h, in.w, in.c);
    auto ty = rtfix::Tensor::make(y, format, out.n, out.h, out.w, out.c);
    rtfix::Layer<ai_layer_depth_to_space> l;
    l.wire({&tx}, {&ty});
    l.l.block = block;
    l.l.mode = mode;
    if (to_space) forward_depth_to_space(l.base());
    else forward_space_to_depth(l.base());
    return {l.l.status, y};
}

template <typename T>
std::string joined(const std::vector<T>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(static_cast<long long>(v[i]));
    return s;
}

}  // namespace

TEST(DepthSpaceKernel, OutputsAreNumpysReshapeTranspose) {
    // Channel-last formulas: DCR splits the channels as (block row, block column, channel), CRD as
    // (channel, block row, block column); space to depth is DCR's inverse.
    const auto py = corvane::testing_support::python_script("depth_space_kernel_numpy", R"(
import numpy as np
def d2s(x, b, mode):
    n, h, w, c = x.shape
    if mode == 0:
        y = x.reshape(n, h, w, b, b, c // (b * b)).transpose(0, 1, 3, 2, 4, 5)
    else:
        y = x.reshape(n, h, w, c // (b * b), b, b).transpose(0, 1, 4, 2, 5, 3)
    return y.reshape(n, h * b, w * b, c // (b * b))
def s2d(x, b):
    n, h, w, c = x.shape
    return x.reshape(n, h // b, b, w // b, b, c).transpose(0, 1, 3, 2, 4, 5).reshape(n, h // b, w // b, b * b * c)
for shape, b, mode in [((2, 2, 3, 8), 2, 0), ((2, 2, 3, 8), 2, 1), ((1, 1, 2, 18), 3, 0), ((1, 1, 2, 18), 3, 1), ((1, 2, 2, 4), 1, 0)]:
    print(",".join(map(str, d2s(np.arange(np.prod(shape)).reshape(shape), b, mode).ravel())))
for shape, b in [((2, 4, 6, 2), 2), ((1, 3, 3, 2), 3)]:
    print(",".join(map(str, s2d(np.arange(np.prod(shape)).reshape(shape), b).ravel())))
)");
    if (!py || py->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(py->out);
    std::vector<std::string> want;
    for (std::string line; std::getline(lines, line);) want.push_back(line);
    ASSERT_EQ(want.size(), 7u);
    struct Case {
        bool to_space;
        DepthSpaceDims in, out;
        ai_u32 block, mode;
    };
    const std::vector<Case> cases = {
        {true, {2, 2, 3, 8}, {2, 4, 6, 2}, 2, 0}, {true, {2, 2, 3, 8}, {2, 4, 6, 2}, 2, 1},
        {true, {1, 1, 2, 18}, {1, 3, 6, 2}, 3, 0}, {true, {1, 1, 2, 18}, {1, 3, 6, 2}, 3, 1},
        {true, {1, 2, 2, 4}, {1, 2, 2, 4}, 1, 0},  {false, {2, 4, 6, 2}, {2, 2, 3, 8}, 2, 0},
        {false, {1, 3, 3, 2}, {1, 1, 1, 18}, 3, 0},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const Case& c = cases[k];
        const auto f = run_kernel<float>(c.to_space, LISIDUL_FORMAT_FLOAT, c.in, c.out, c.block, c.mode);
        EXPECT_EQ(f.first, AI_LAYER_STATUS_OK);
        EXPECT_EQ(joined(f.second), want[k]);
        EXPECT_EQ(joined(run_kernel<ai_i16>(c.to_space, LISIDUL_FORMAT_S16, c.in, c.out, c.block, c.mode).second), want[k]);
        // Values up to 95 fit int8 codes, which move unchanged.
        EXPECT_EQ(joined(run_kernel<ai_i8>(c.to_space, LISIDUL_FORMAT_S8, c.in, c.out, c.block, c.mode).second), want[k]);
    }
}

TEST(DepthSpaceKernel, DescriptionsThatDoNotFitAreRefusedUntouched) {
    struct Bad {
        const char* what;
        bool to_space;
        DepthSpaceDims in, out;
        ai_u32 block, mode;
    };
    const std::vector<Bad> cases = {
        {"output sizes of another block", true, {1, 2, 3, 8}, {1, 4, 6, 2}, 3, 0},
        {"a block of zero", true, {1, 2, 3, 8}, {1, 4, 6, 2}, 0, 0},
        {"an unknown mode", true, {1, 2, 3, 8}, {1, 4, 6, 2}, 2, 2},
        {"channels that do not divide", true, {1, 2, 3, 6}, {1, 4, 6, 1}, 2, 0},
        {"space to depth in CRD order", false, {1, 4, 6, 2}, {1, 2, 3, 8}, 2, 1},
        {"space to depth, height not a multiple", false, {1, 5, 6, 2}, {1, 2, 3, 8}, 2, 0},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = run_kernel<float>(c.to_space, LISIDUL_FORMAT_FLOAT, c.in, c.out, c.block, c.mode);
        EXPECT_EQ(got.first, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(got.second, std::vector<float>(got.second.size(), -1.0f));
    }
}

namespace {

struct SpaceBatchRun {
    ai_u32 batch, block_h, block_w, before_h, before_w;
    DepthSpaceDims spatial, blocked;  // the tensors' n, h, w, ch (a model batch may be a data axis: n 1)
    ai_u32 out_format = LISIDUL_FORMAT_FLOAT;
};

// One space-to-batch (or batch-to-space) run over float elements 0, 1, 2, ...; the output starts
// as all -1.
std::pair<ai_i32, std::vector<float>> run_space_batch(bool to_batch, const SpaceBatchRun& r, std::size_t spatial_elems,
                                                      std::size_t blocked_elems) {
    std::vector<float> s(spatial_elems, -1.0f), b(blocked_elems, -1.0f);
    std::vector<float>& x = to_batch ? s : b;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i);
    auto ts = rtfix::Tensor::make(s, to_batch ? LISIDUL_FORMAT_FLOAT : r.out_format, r.spatial.n, r.spatial.h,
                                  r.spatial.w, r.spatial.c);
    auto tb = rtfix::Tensor::make(b, to_batch ? r.out_format : LISIDUL_FORMAT_FLOAT, r.blocked.n, r.blocked.h,
                                  r.blocked.w, r.blocked.c);
    rtfix::Layer<ai_layer_space_to_batch> l;
    if (to_batch) l.wire({&ts}, {&tb});
    else l.wire({&tb}, {&ts});
    l.l.batch = r.batch;
    l.l.block_h = r.block_h;
    l.l.block_w = r.block_w;
    l.l.before_h = r.before_h;
    l.l.before_w = r.before_w;
    if (to_batch) forward_space_to_batch(l.base());
    else forward_batch_to_space(l.base());
    return {l.l.status, to_batch ? b : s};
}

}  // namespace

// The model's results of these kernels are compared with numpy and TFLite's recorded data by the
// generate tests; here the descriptions that do not fit: nothing of the output is written.
TEST(SpaceBatchKernel, DescriptionsThatDoNotFitAreRefusedUntouched) {
    struct Bad {
        const char* what;
        bool to_batch;
        SpaceBatchRun run;
        std::size_t spatial_elems, blocked_elems;
    };
    // The fitting form: a batch of 2 (a data axis, n 1) of 4x4x3, blocks 2x2, pads (2, 4) and (3, 5).
    const SpaceBatchRun fit{2, 2, 2, 2, 3, {1, 4, 4, 3}, {1, 5, 6, 3}};
    auto with = [&](auto change) {
        SpaceBatchRun r = fit;
        change(r);
        return r;
    };
    const std::vector<Bad> cases = {
        {"a spatial buffer of one sample", true, fit, 48, 720},
        {"a blocked buffer of another batch", true, fit, 96, 360},
        {"a batch of zero", true, with([](SpaceBatchRun& r) { r.batch = 0; }), 96, 720},
        {"a block of zero", true, with([](SpaceBatchRun& r) { r.block_w = 0; }), 96, 720},
        {"pads the grid does not hold", true, with([](SpaceBatchRun& r) { r.before_h = 7; }), 96, 720},
        {"channels that differ", true, with([](SpaceBatchRun& r) { r.blocked.c = 2; }), 96, 480},
        {"elements of another size", true, with([](SpaceBatchRun& r) { r.out_format = LISIDUL_FORMAT_S8; }), 96, 720},
        {"crops the grid does not hold", false, with([](SpaceBatchRun& r) { r.before_w = 9; }), 96, 720},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = run_space_batch(c.to_batch, c.run, c.spatial_elems, c.blocked_elems);
        EXPECT_EQ(got.first, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(got.second, std::vector<float>(got.second.size(), -1.0f));
    }
    // The fitting form runs, both ways round.
    EXPECT_EQ(run_space_batch(true, fit, 96, 720).first, AI_LAYER_STATUS_OK);
    EXPECT_EQ(run_space_batch(false, fit, 96, 720).first, AI_LAYER_STATUS_OK);
}
