// The ONNX import of Reshape, Flatten, Squeeze and Unsqueeze: what the hook records, the
// target worked out from the input shape and the constant inputs, refusals.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_node_record.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_reshape_onnx {
namespace {

using testing_support::message_of;
using testing_support::OnnxNodeRecord;
using Shape = std::vector<std::int64_t>;

// Runs the import hook alone, on a node named "r", which is why the refusal texts below say "node
// r". The hook leaves original_layer_type unset for its caller, so the helper fills it in before
// the record goes to the layer factory.
AILayerDescription import(const std::string& type, const OnnxNodeRecord& node) {
    const Value info = node.value();
    auto records = Reshape::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "r", type, info});
    // EXPECT, since a gtest ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(records.size(), 1u);
    records.at(0).original_layer_type = type;  // the importer's completion
    return records.at(0);
}

// Carries only the opset and input names; attributes are chained on by the caller through with().
// The opset decides whether Squeeze and Unsqueeze take their axes from an attribute (11) or from a
// second input (13).
OnnxNodeRecord node(std::int64_t opset, std::vector<std::string> inputs) {
    OnnxNodeRecord r;
    r.opset = opset;
    r.inputs = std::move(inputs);
    return r;
}

// Takes any rank, not only four: run also uses it for the one-dimensional constant.
AIShapePtr nchw(const Shape& dims) {
    return std::make_shared<AIShape>(dims, AIShape::build_shape_map(true, false, dims.size()));
}

// The layer of `type` on an input of `in`, with `constant` (if any) as its second input.
struct Outcome {
    // Kept beside the shapes so that a test can read the resolved "shape" attribute after the run.
    AILayerPtr layer;
    AILayer::ComputedShapes shapes;
};
// Goes through import, layer creation, constant absorption and shape computation in that order; a
// refusal may come from any of these steps. With no constant given, absorption is skipped, so a
// node that still names a second input stands for one computed in the graph.
Outcome run(const std::string& type, const OnnxNodeRecord& n, const Shape& in, std::optional<Shape> constant,
        NdArrayPtr data = nullptr) {
    Outcome r{AILayerFactory::standard().create_layer(import(type, n)), {}};
    // shapes and values run in parallel: entry 0 is the data, entry 1 the constant. A null data
    // value means that only its shape is known.
    ShapeList shapes = {nchw(in)};
    AILayer::ValueArrays values = {data};
    if (constant) {
        // The constant is an int64 vector, so the target [0, -1] has shape [2].
        shapes.push_back(nchw({static_cast<std::int64_t>(constant->size())}));
        values.push_back(std::make_shared<NdArray>(NdArray::from_values<std::int64_t>(
            *constant, {static_cast<std::int64_t>(constant->size())})));
        r.layer->absorb_constant_inputs(shapes, values);
    }
    // Only the data is passed on. The target or axes must already have been absorbed into the
    // layer, so this call has to come last.
    r.shapes = r.layer->compute_shapes(nullptr, {shapes[0]}, AILayer::ValueArrays{data});
    return r;
}

}  // namespace

TEST(ReshapeOnnx, TargetFromTheInputAndTheConstants) {
    struct Case {
        const char* label;
        const char* type;
        OnnxNodeRecord node;
        Shape in;
        std::optional<Shape> constant;
        // Expected both as the computed output shape and as the layer's "shape" attribute.
        Shape out;
    };
    // Flatten multiplies the sizes on each side of the axis: axis -1 of [1, 3, 4, 5] is axis 3,
    // giving 1 * 3 * 4 = 12 and 5. Unsqueeze axes count in the output: two axes on [1, 3] make
    // rank 4, so -1 is position 3 and the result is [1, 1, 3, 1].
    const std::vector<Case> cases = {
        {"0 copies, -1 takes the rest", "Reshape", node(13, {"x", "s"}), {1, 3, 4, 5}, Shape{0, -1}, {1, 60}},
        {"0 at two places", "Reshape", node(13, {"x", "s"}), {2, 3, 4}, Shape{0, 0, -1}, {2, 3, 4}},
        {"-1 first", "Reshape", node(13, {"x", "s"}), {2, 3, 4}, Shape{-1, 2}, {12, 2}},
        {"allowzero without a zero", "Reshape", node(14, {"x", "s"}).with("allowzero", Value(1)), {2, 3, 4}, Shape{4, 6}, {4, 6}},
        {"flatten default axis", "Flatten", node(13, {"x"}), {1, 3, 4, 5}, std::nullopt, {1, 60}},
        {"flatten axis 0", "Flatten", node(13, {"x"}).with("axis", Value(0)), {2, 3, 4}, std::nullopt, {1, 24}},
        {"flatten axis -1", "Flatten", node(13, {"x"}).with("axis", Value(-1)), {1, 3, 4, 5}, std::nullopt, {12, 5}},
        {"flatten axis = rank", "Flatten", node(13, {"x"}).with("axis", Value(3)), {2, 3, 4}, std::nullopt, {24, 1}},
        {"squeeze 11 attribute", "Squeeze", node(11, {"x"}).with("axes", Value(Shape{1})), {1, 1, 5}, std::nullopt, {1, 5}},
        {"squeeze 11 every 1", "Squeeze", node(11, {"x"}), {1, 3, 1, 1}, std::nullopt, {3}},
        {"squeeze 13 input", "Squeeze", node(13, {"x", "axes"}), {1, 5, 1}, Shape{-1}, {1, 5}},
        {"squeeze 13 no input", "Squeeze", node(13, {"x"}), {1, 5, 1}, std::nullopt, {5}},
        // Before 13 the attribute rules even when a second input is named.
        {"squeeze 11 two axes", "Squeeze", node(11, {"x"}).with("axes", Value(Shape{2, -1})), {1, 5, 1, 1}, std::nullopt, {1, 5}},
        {"unsqueeze 11 attribute", "Unsqueeze", node(11, {"x"}).with("axes", Value(Shape{0})), {3}, std::nullopt, {1, 3}},
        {"unsqueeze 13 input, negative", "Unsqueeze", node(13, {"x", "axes"}), {1, 3}, Shape{1, -1}, {1, 1, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome r = run(c.type, c.node, c.in, c.constant);
        // Stops here on a wrong count, as the next line indexes the first output.
        ASSERT_EQ(r.shapes.output_shapes.size(), 1u);
        EXPECT_EQ(r.shapes.output_shapes[0]->get_values(), c.out);
        // The attribute holds the resolved target, with no 0 or -1 left: [1, 60] in the first row,
        // not [0, -1].
        EXPECT_EQ(r.layer->get_attribute("shape"), Value(c.out));
    }
}

TEST(ReshapeOnnx, ConstantDataIsReshapedAlong) {
    auto data = std::make_shared<NdArray>(NdArray::from_values<float>({1, 2, 3, 4, 5, 6}, {1, 2, 3}));
    // -1 resolves to 6 / 3 = 2; the elements keep their order and only the shape changes.
    const Outcome r = run("Reshape", node(13, {"x", "s"}), {1, 2, 3}, Shape{3, -1}, data);
    ASSERT_TRUE(r.shapes.output_values && r.shapes.output_values->at(0));
    EXPECT_EQ(r.shapes.output_values->at(0)->shape(), (NdShape{3, 2}));
    EXPECT_EQ(r.shapes.output_values->at(0)->to_doubles(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(ReshapeOnnx, OnlyTheDataGetsAPlaceholder) {
    for (int i = 0; i < 3; ++i) {
        // Index 2 lies past both inputs of a Reshape and is answered like the constant at index 1.
        const auto answer = Reshape::class_record.onnx_placeholder(nullptr, i, AILayerType::RESHAPE, nullptr);
        EXPECT_EQ(answer.first, i == 0);
        EXPECT_FALSE(answer.second.has_value());
    }
}

// Whole messages are compared, so a change of wording fails here. Refusals that depend on the
// input shape or the constant go through run; those decided by the node alone need only import.
TEST(ReshapeOnnx, RefusalsNameTheNodeAndTheReason) {
    // A target or axes that the graph computes cannot be known here.
    EXPECT_EQ(message_of<NotImplementedError>([&] { run("Reshape", node(13, {"x", "shape_of_y"}), {1, 6}, std::nullopt); }),
              "Reshape node r: its target shape is not a constant (computed in the graph)");
    EXPECT_EQ(message_of<NotImplementedError>([&] { run("Squeeze", node(13, {"x", "a"}), {1, 6, 1}, std::nullopt); }),
              "Squeeze node r: its axes are not a constant (computed in the graph)");
    // With allowzero the 0 is a literal size; without it the same target would copy 2 and resolve
    // to [2, 3].
    EXPECT_EQ(message_of<NotImplementedError>([&] {
                  run("Reshape", node(14, {"x", "s"}).with("allowzero", Value(1)), {2, 3}, Shape{0, -1});
              }),
              "Reshape node r: target shape [0, -1] makes an empty tensor");
    // 6 is not a multiple of 4, so -1 has no whole size to take.
    EXPECT_EQ(message_of<InvalidModelError>([&] { run("Reshape", node(13, {"x", "s"}), {2, 3}, Shape{4, -1}); }),
              "Reshape node r: 6 elements cannot take the target shape [4, -1]");
    // The first 0 copies the 6; the input has no second axis for the other.
    EXPECT_EQ(message_of<InvalidModelError>([&] { run("Reshape", node(13, {"x", "s"}), {6}, Shape{0, 0}); }),
              "Reshape node r: size 0 at position 1 of [0, 0] copies no size of the input [6]");
    EXPECT_EQ(message_of<InvalidModelError>([&] { run("Squeeze", node(13, {"x", "a"}), {1, 6, 1}, Shape{1}); }),
              "Squeeze node r: axis 1 of the input [1, 6, 1] is not of size 1");
    // Rank 3 has axes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(message_of<InvalidModelError>([&] { run("Squeeze", node(13, {"x", "a"}), {1, 6, 1}, Shape{3}); }),
              "Squeeze node r: axis 3 is out of range for rank 3");
    EXPECT_EQ(message_of<InvalidModelError>([&] { run("Unsqueeze", node(13, {"x", "a"}), {3}, Shape{0, 0}); }),
              "Unsqueeze node r: axis 0 is given twice");
    // Flatten also accepts the rank itself, 3 here, as the table above shows; 4 is one too many.
    EXPECT_EQ(message_of<InvalidModelError>([&] { run("Flatten", node(13, {"x"}).with("axis", Value(4)), {1, 2, 3}, std::nullopt); }),
              "Flatten node r: axis 4 is out of range for the input [1, 2, 3]");
    EXPECT_EQ(message_of<InvalidModelError>([&] { import("Reshape", node(13, {"x"})); }),
              "Reshape node r has no target shape input");
    // ONNX writes an omitted optional input as an empty name, so this counts as no axes at all.
    EXPECT_EQ(message_of<InvalidModelError>([&] { import("Unsqueeze", node(13, {"x", ""})); }),
              "Unsqueeze node r has no axes input");
    EXPECT_EQ(message_of<InvalidModelError>([&] { import("Unsqueeze", node(11, {"x"})); }),
              "Unsqueeze node r has no axes attribute");
    // A type that the hook does not handle raises AssertionError, not the InvalidModelError used
    // for a faulty model.
    EXPECT_EQ(message_of<AssertionError>([&] { import("Expand", node(13, {"x", "s"})); }),
              "Unexpected onnx layer Expand");
}

}  // namespace unity_test_reshape_onnx
}  // namespace corvane
