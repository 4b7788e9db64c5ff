// DepthToSpace and SpaceToDepth shapes (channel last, as the TFLite import lays them out) and the
// refusals that name the layer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/depth_space/depth_space.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace {

// Leaves the mode attribute out when none is given, so the layer falls back on its own default.
// The attributes are checked while the layer is made, so a bad block or mode throws from here.
template <class T>
std::shared_ptr<T> depth_space(const std::string& name, Value block, std::optional<std::string> mode = std::nullopt) {
    AILayerDescription d;
    d.name = name;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("block_size", std::move(block));
    if (mode) d.attributes->insert_or_assign("mode", Value(*mode));
    return make_layer<T>(std::move(d));
}

// Passes the input shape straight to compute_shapes, so the layer needs no shapes of its own
// beforehand.
ShapeValues depth_space_out(AILayer& l, std::vector<std::int64_t> in) {
    const auto r = l.compute_shapes(nullptr, {std::make_shared<AIShape>(AIShape(in, true))}, std::nullopt);
    return r.output_shapes.at(0)->get_values();
}

TEST(DepthSpace, ShapesMoveBlocksBetweenChannelsAndSpace) {
    // The shared models' shapes: 1x1x2x12 by 2 is 1x2x4x3, and back.
    EXPECT_EQ(depth_space_out(*depth_space<DepthToSpace>("d", Value(2)), {1, 1, 2, 12}), (ShapeValues{1, 2, 4, 3}));
    // The batch of 2 stays, height and width grow to 2*3 and 1*3, and the channels shrink to 18 /
    // 9 = 2. The CRD order affects where elements go, not the shape.
    EXPECT_EQ(depth_space_out(*depth_space<DepthToSpace>("c", Value(3), "CRD"), {2, 2, 1, 18}), (ShapeValues{2, 6, 3, 2}));
    EXPECT_EQ(depth_space_out(*depth_space<SpaceToDepth>("s", Value(2)), {1, 2, 4, 3}), (ShapeValues{1, 1, 2, 12}));
}

TEST(DepthSpace, ShapesAndAttributesThatDoNotFitAreModelErrorsNamingTheLayer) {
    struct Case {
        const char* what;
        // Held as a function so that the error, whether from making the layer or from its shapes,
        // is thrown inside the try of the loop.
        std::function<void()> run;
        const char* text;
    };
    // 6 channels are not divisible by 2*2 = 4. In the second case the height of 4 fits and the
    // width of 3 alone does not, yet the message gives both.
    const std::vector<Case> cases{
        {"channels no multiple of block squared",
         [] { depth_space_out(*depth_space<DepthToSpace>("d", Value(2)), {1, 2, 2, 6}); },
         "d: 6 channels are no multiple of the block size 2 squared"},
        {"width no multiple of the block",
         [] { depth_space_out(*depth_space<SpaceToDepth>("s", Value(2)), {1, 4, 3, 1}); },
         "s: height 4 and width 3 are not both multiples of the block size 2"},
        {"block of zero", [] { depth_space<DepthToSpace>("z", Value(0)); }, "z: block size 0 is not a whole number"},
        {"unknown mode", [] { depth_space<DepthToSpace>("m", Value(2), "RCD"); }, "m: mode RCD is neither DCR nor CRD"},
        {"space to depth in CRD order", [] { depth_space<SpaceToDepth>("x", Value(2), "CRD"); },
         "x: SpaceToDepth has no CRD mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.run();
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const InvalidModelError& e) {
            // Looks for the text within the message, so the exception type may add words around
            // it.
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace corvane
