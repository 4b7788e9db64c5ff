// The sampling kernels' refusals of what they read at run time: a RoiAlign box of an image the
// batch does not hold or of an endless (or NaN) adaptive sample grid, a MaxUnpool position
// outside the output (or negative) and a GridSample of sizes its tensors do not have stop the
// layer before it writes, the output left as it was; in range, the kernels compute (each case's
// sound twin).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace unity_test_sampling_kernels {

namespace {

// A RoiAlign over X (2, 1, 2, 2) = 0..7 of one box of image `image`, average of one bin (the
// box (0, 0) to (1, 1), sampled twice a side: the mean of the image's four pixels).
std::pair<ai_i32, float> roi_mean(std::int64_t image, std::vector<float> boxes = {0, 0, 1, 1}, ai_i32 ratio = 2) {
    std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7}, out = {-9};
    std::vector<std::int64_t> which = {image};
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 8);
    auto tb = rtfix::Tensor::make(boxes, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 4);
    auto ti = rtfix::Tensor::make(which, LISIDUL_FORMAT_S64, 1, 1, 1, 1);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1);
    rtfix::Layer<ai_layer_roi_align> l;
    l.wire({&tx, &tb, &ti}, {&to});
    l.l.n = 2;
    l.l.c = 1;
    l.l.h = 2;
    l.l.w = 2;
    l.l.rois = 1;
    l.l.oh = 1;
    l.l.ow = 1;
    l.l.sampling_ratio = ratio;
    l.l.mode = 0;
    l.l.spatial_scale = 1.0f;
    l.l.offset = 0.0f;
    const ai_i32 sx[4] = {4, 4, 2, 1}, sy[4] = {1, 1, 1, 1};
    std::copy(sx, sx + 4, l.l.sx);
    std::copy(sy, sy + 4, l.l.sy);
    l.l.sb[0] = 4;
    l.l.sb[1] = 1;
    l.l.si = 1;
    forward_roi_align(l.base());
    return {l.l.status, out[0]};
}

}  // namespace

TEST(RuntimeSampling, RoiAlignRefusesAnImageOutsideTheBatchOrAnEndlessGrid) {
    // Samples at 0.25 and 0.75 of a box from 0 to 1: bilinear means of the four pixels.
    EXPECT_EQ(roi_mean(1), std::make_pair(ai_i32(AI_LAYER_STATUS_OK), 5.5f));
    EXPECT_EQ(roi_mean(0), std::make_pair(ai_i32(AI_LAYER_STATUS_OK), 1.5f));
    for (const std::int64_t bad : std::vector<std::int64_t>{2, -1, std::int64_t{1} << 40}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(roi_mean(bad), std::make_pair(ai_i32(AI_LAYER_STATUS_BAD_PARAMS), -9.0f));
    }
    // A box drawn at run time whose adaptive grid (one sample a pixel) would be endless, or NaN.
    EXPECT_EQ(roi_mean(0, {0, 0, 1e9f, 1e9f}, 0), std::make_pair(ai_i32(AI_LAYER_STATUS_BAD_PARAMS), -9.0f));
    EXPECT_EQ(roi_mean(0, {0, 0, NAN, 1}, 0), std::make_pair(ai_i32(AI_LAYER_STATUS_BAD_PARAMS), -9.0f));
}

TEST(RuntimeSampling, MaxUnpoolRefusesAPositionOutsideTheOutput) {
    struct Case {
        std::vector<ai_i32> positions;
        ai_i32 status;
        std::vector<float> out;
    };
    const std::vector<Case> cases = {
        {{5, 0}, AI_LAYER_STATUS_OK, {2, 0, 0, 0, 0, 1}},
        {{3, 3}, AI_LAYER_STATUS_OK, {0, 0, 0, 2, 0, 0}},  // one place twice: the later value
        {{6, 0}, AI_LAYER_STATUS_BAD_PARAMS, {9, 9, 9, 9, 9, 9}},
        {{0, -1}, AI_LAYER_STATUS_BAD_PARAMS, {9, 9, 9, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        std::vector<float> x = {1, 2}, out(6, 9.0f);
        std::vector<ai_i32> i = c.positions;
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
        auto ti = rtfix::Tensor::make(i, LISIDUL_FORMAT_S32, 1, 1, 1, 2);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 6);
        rtfix::Layer<ai_layer_max_unpool> l;
        l.wire({&tx, &ti}, {&to});
        l.l.rank = 1;
        l.l.xdims[0] = 2;
        l.l.ydims[0] = 6;
        l.l.sx[0] = l.l.si[0] = l.l.sy[0] = 1;
        forward_max_unpool(l.base());
        EXPECT_EQ(l.l.status, c.status) << c.positions[0] << "," << c.positions[1];
        EXPECT_EQ(out, c.out) << c.positions[0] << "," << c.positions[1];
    }
}

TEST(RuntimeSampling, GridSampleRefusesSizesItsTensorsDoNotHave) {
    // X (1, 1, 2, 2), one grid point at the centre: bilinear mean of the four pixels.
    for (const ai_i32 h : {2, 3}) {
        std::vector<float> x = {0, 1, 2, 3}, grid = {0, 0}, out = {-9};
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 4);
        auto tg = rtfix::Tensor::make(grid, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1);
        rtfix::Layer<ai_layer_grid_sample> l;
        l.wire({&tx, &tg}, {&to});
        l.l.n = l.l.c = 1;
        l.l.h = h;
        l.l.w = 2;
        l.l.oh = l.l.ow = 1;
        const ai_i32 sx[4] = {4, 4, 2, 1}, sg[4] = {2, 2, 2, 1}, sy[4] = {1, 1, 1, 1};
        std::copy(sx, sx + 4, l.l.sx);
        std::copy(sg, sg + 4, l.l.sg);
        std::copy(sy, sy + 4, l.l.sy);
        forward_grid_sample(l.base());
        EXPECT_EQ(l.l.status, h == 2 ? AI_LAYER_STATUS_OK : AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(out[0], h == 2 ? 1.5f : -9.0f);
    }
}

// The volumetric form on X (1, 1, 2, 2, 2) holding 0 .. 7 (z, y, x): trilinear at the centre is
// the mean of the eight, at the corner (-1, -1, -1) with corners aligned the first voxel, nearest
// rounds 0.5 to even (the first voxel); a cubic mode or a grid of other than three numbers a point
// is refused, the output left as it was.
TEST(RuntimeSampling, VolumetricGridSampleReadsTheEightNeighbours) {
    struct Case {
        ai_i32 mode, align;
        std::vector<float> grid;
        ai_i32 status;
        float want;
    };
    const std::vector<Case> cases = {
        {0, 0, {0, 0, 0}, AI_LAYER_STATUS_OK, 3.5f},
        {0, 1, {-1, -1, -1}, AI_LAYER_STATUS_OK, 0.0f},
        {0, 1, {1, 0, -1}, AI_LAYER_STATUS_OK, 2.0f},   // x = 1, y = 0.5, z = 0: between voxels 1 and 3
        {1, 1, {0, 0, 0}, AI_LAYER_STATUS_OK, 0.0f},    // 0.5 on each axis, to even: voxel 0
        {2, 0, {0, 0, 0}, AI_LAYER_STATUS_BAD_PARAMS, -9.0f},
        {0, 0, {0, 0}, AI_LAYER_STATUS_BAD_PARAMS, -9.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode * 10 + c.align);
        std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7}, grid = c.grid, out = {-9};
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 8);
        auto tg = rtfix::Tensor::make(grid, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(grid.size()));
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1);
        rtfix::Layer<ai_layer_grid_sample> l;
        l.wire({&tx, &tg}, {&to});
        l.l.volumetric = 1;
        l.l.n = l.l.c = 1;
        l.l.d = l.l.h = l.l.w = 2;
        l.l.od = l.l.oh = l.l.ow = 1;
        l.l.mode = c.mode;
        l.l.align_corners = c.align;
        const ai_i32 sx[5] = {8, 8, 4, 2, 1}, sg[5] = {3, 3, 3, 3, 1}, sy[5] = {1, 1, 1, 1, 1};
        std::copy(sx, sx + 5, l.l.sx);
        std::copy(sg, sg + 5, l.l.sg);
        std::copy(sy, sy + 5, l.l.sy);
        forward_grid_sample(l.base());
        EXPECT_EQ(l.l.status, c.status);
        EXPECT_FLOAT_EQ(out[0], c.want);
    }
}

}  // namespace unity_test_sampling_kernels
