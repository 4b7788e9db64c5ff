// The passes around the ONNX export that are not layer rewrites: the W-axis check at the head
// of the list, and the constants folded into their readers.
#include <gtest/gtest.h>

#include "irs/base/exceptions.hpp"
#include "passes/middleend/tensors/add_w_dimension.hpp"
#include "unit/support/error_text.hpp"
#include "unit/tensor_passes/tensor_fixture.hpp"

using namespace corvane;
using namespace corvane::testing_support;
using A = AIShapeMap;

namespace {

// A layer that takes a W axis, as convolutions and pools do.
class Widenable : public StandInLayer {
public:
    using StandInLayer::StandInLayer;
    bool can_w_be_added() const override { return true; }
};

AIPassOutcome run_pass(PassRun& run) {
    AddWDimension pass;
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

}  // namespace

TEST(AddWDimension, TwoSpatialAxesNeedNothingAndOneStopsByName) {
    {
        PassRun run;
        ShapedNet net(run);
        auto in = net.add("in", AILayerType::INPUT, {}, shape({1, 8, 8, 3}, {A::BATCH, A::H, A::W, A::CH}));
        net.add(make_layer<Widenable>("conv", AILayerType::CONV_2D), {{in, 0}},
                shape({1, 8, 8, 3}, {A::BATCH, A::H, A::W, A::CH}), f32());
        EXPECT_EQ(run_pass(run), AIPassOutcome::UNCHANGED);
    }
    PassRun run;
    ShapedNet net(run);
    auto in = net.add("in", AILayerType::INPUT, {}, shape({1, 8, 3}, {A::BATCH, A::H, A::CH}));
    // A one-dimensional layer that cannot take the axis is not this pass's concern.
    net.add("other", AILayerType::ELTWISE, {{in, 0}}, shape({1, 8, 3}, {A::BATCH, A::H, A::CH}));
    net.add(make_layer<Widenable>("conv1d", AILayerType::CONV_2D), {{in, 0}}, shape({1, 8, 3}, {A::BATCH, A::H, A::CH}),
            f32());
    EXPECT_EQ(message_of<NotImplementedError>([&] { run_pass(run); }),
              "pass AddWDimension: the W axis of the one-dimensional layer conv1d (AILayer)");
}
