// The mirror pad kernel (reflect, symmetric, edge) on a small tensor, and its refusals of what it
// cannot mirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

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
            continue;
        }
        EXPECT_EQ(p.l.status, 0);
        EXPECT_EQ(out, c.want);
    }
}

}  // namespace
