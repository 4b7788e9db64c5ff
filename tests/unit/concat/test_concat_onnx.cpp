// The concatenation's ONNX import: the axis as the node states it, refusals.
#include <string>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/concat/concat.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_node_record.hpp"

namespace corvane {
namespace {
using testing_support::message_of;
using testing_support::OnnxNodeRecord;
}  // namespace

// The import copies the node's axis into orig_axis without normalising it, so -1 stays -1, and a
// node that states no axis gets 1. The second half makes a layer from an imported description and
// computes a shape, which shows how the kept -1 is resolved.
TEST(ConcatOnnx, AxisAsStatedAndOtherTypesRefused) {
    struct Case {
        const char* type;
        OnnxNodeRecord node;
        std::int64_t axis;
    };
    const std::vector<Case> cases = {
        {"Concat", OnnxNodeRecord{}.with("axis", Value(-1)), -1},
        {"Concat", OnnxNodeRecord{}.with("axis", Value(0)), 0},
        {"Concat", {}, 1},
        {"QLinearConcat", OnnxNodeRecord{}.with("axis", Value(2)), 2},
    };
    for (const Case& c : cases) {
        const Value info = c.node.value();
        const auto records = Concat::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "c", c.type, info});
        // A failed ASSERT ends the test here, before records[0] would index an empty result.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].name, "c");
        EXPECT_EQ(records[0].layer_type, AILayerType::CONCAT);
        // The whole attribute map is compared, so a surplus attribute fails the case just as a
        // wrong axis does.
        EXPECT_EQ(Value(*records[0].attributes), Value(ValueMap{{"orig_axis", Value(c.axis)}}));
        EXPECT_TRUE(records[0].formats.empty());
    }
    // The negative axis counts from the end of the channel-first input: -1 on (N, C, H, W) is W.
    const Value info = OnnxNodeRecord{}.with("axis", Value(-1)).value();
    AILayerDescription d = Concat::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "c", "Concat", info})[0];
    d.original_layer_type = "Concat";
    auto layer = AILayerFactory::standard().create_layer(std::move(d));
    const auto map = AIShape::build_shape_map(true, false, 4);
    const auto r = layer->compute_shapes(nullptr,
                                         {std::make_shared<AIShape>(ShapeValues{1, 3, 4, 5}, map),
                                          std::make_shared<AIShape>(ShapeValues{1, 3, 4, 2}, map)},
                                         std::nullopt);
    // Only the last axis grows, 5 + 2 = 7; the other three extents agree in both inputs and carry
    // over.
    EXPECT_EQ(r.output_shapes.at(0)->get_values(), (ShapeValues{1, 3, 4, 7}));
    // A node without attributes is accepted for Concat above, so the refusal here comes from the
    // type name alone.
    const Value none = OnnxNodeRecord{}.value();
    EXPECT_EQ(message_of<AssertionError>([&] {
                  Concat::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "c", "ConcatFromSequence", none});
              }),
              "Unexpected layer type: ConcatFromSequence");
}

}  // namespace corvane
