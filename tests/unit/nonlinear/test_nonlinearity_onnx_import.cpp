// The activation layer's ONNX import: kinds and attributes per operator and operator set, the
// softmax axis before and from operator set 13, the clip bounds, refusals.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_node_record.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

using testing_support::message_of;
using testing_support::OnnxNodeRecord;
using Shape = std::vector<std::int64_t>;

constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

std::vector<AILayerDescription> import(const std::string& type, const OnnxNodeRecord& node,
                                       const std::string& name = "n1") {
    const Value info = node.value();
    return NonLinearity::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, name, type, info});
}

OnnxNodeRecord at(std::int64_t opset, std::vector<std::string> inputs = {"x"},
                  std::vector<std::optional<Shape>> shapes = {}) {
    OnnxNodeRecord r;
    r.opset = opset;
    r.inputs = std::move(inputs);
    r.shapes = std::move(shapes);
    return r;
}

ValueMap attrs(std::initializer_list<std::pair<const char*, Value>> entries) {
    ValueMap m;
    for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
    return m;
}

}  // namespace

// Readable values in failure messages.
void PrintTo(const Value& v, std::ostream* os) { *os << v.str(); }

TEST(NonLinearityOnnx, KindAndAttributesPerOperator) {
    struct Case {
        const char* label;
        const char* type;
        OnnxNodeRecord node;
        ValueMap expected;
    };
    const std::vector<Case> cases = {
        {"relu", "Relu", at(13), attrs({{"nonlinearity", Value("relu")}})},
        {"leaky default", "LeakyRelu", at(13), attrs({{"nonlinearity", Value("relu")}, {"alpha", Value(0.01)}})},
        {"leaky 0.2", "LeakyRelu", at(13).with("alpha", Value(0.2)),
         attrs({{"nonlinearity", Value("relu")}, {"alpha", Value(0.2)}})},
        {"thresholded", "ThresholdedRelu", at(13), attrs({{"nonlinearity", Value("relu")}, {"threshold", Value(1.0)}})},
        {"elu", "Elu", at(13), attrs({{"nonlinearity", Value("selu")}, {"alpha", Value(1.0)}, {"scale", Value(1.0)}})},
        {"selu default", "Selu", at(13),
         attrs({{"nonlinearity", Value("selu")}, {"alpha", Value(1.6732631921768188)}, {"scale", Value(1.0507010221481323)}})},
        {"selu gamma", "Selu", at(13).with("gamma", Value(2.0)),
         attrs({{"nonlinearity", Value("selu")}, {"alpha", Value(1.6732631921768188)}, {"scale", Value(2.0)}})},
        {"hard sigmoid", "HardSigmoid", at(13),
         attrs({{"nonlinearity", Value("hard_sigmoid")}, {"alpha", Value(0.2)}, {"beta", Value(0.5)}})},
        {"hard swish", "HardSwish", at(14), attrs({{"nonlinearity", Value("hard_swish")}})},
        {"gelu", "Gelu", at(20), attrs({{"nonlinearity", Value("gelu")}, {"approximate", Value("none")}})},
        {"softplus", "Softplus", at(13), attrs({{"nonlinearity", Value("softplus")}})},
        {"prelu", "PRelu", at(13, {"x", "slope"}), attrs({{"nonlinearity", Value("prelu")}})},
        // Clip: bounds are attributes before operator set 11 ...
        {"clip 10 open", "Clip", at(10), attrs({{"nonlinearity", Value("clip")}, {"min", Value(-kFloatMax)}, {"max", Value(kFloatMax)}})},
        {"clip 10 relu6", "Clip", at(10).with("min", Value(0.0)).with("max", Value(6.0)),
         attrs({{"nonlinearity", Value("clip")}, {"min", Value(0.0)}, {"max", Value(6.0)}})},
        {"clip 10 one-element list", "Clip", at(10).with("max", Value(ValueList{Value(6.0)})),
         attrs({{"nonlinearity", Value("clip")}, {"min", Value(-kFloatMax)}, {"max", Value(6.0)}})},
        // ... and inputs from 11 on: a given bound comes with the constant inputs, whatever
        // attributes the node carries; one left out is open and the other keeps its place.
        {"clip 13 both inputs", "Clip", at(13, {"x", "lo", "hi"}).with("min", Value(0.0)).with("max", Value(1.0)),
         attrs({{"nonlinearity", Value("clip")}, {"min", Value()}, {"max", Value()}})},
        {"clip 13 max only", "Clip", at(13, {"x", "", "hi"}),
         attrs({{"nonlinearity", Value("clip")}, {"min", Value(-kFloatMax)}, {"max", Value()}})},
        {"clip 11 min only", "Clip", at(11, {"x", "lo"}),
         attrs({{"nonlinearity", Value("clip")}, {"min", Value()}, {"max", Value(kFloatMax)}})},
        {"clip 13 no bound", "Clip", at(13), attrs({{"nonlinearity", Value("clip")}, {"min", Value(-kFloatMax)}, {"max", Value(kFloatMax)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto records = import(c.type, c.node);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].layer_type, AILayerType::NON_LINEARITY);
        EXPECT_EQ(records[0].name, "n1");
        EXPECT_TRUE(records[0].formats.empty());
        ASSERT_TRUE(records[0].attributes);
        EXPECT_EQ(Value(*records[0].attributes), Value(c.expected));
    }
    const auto not_records = import("Not", at(13));
    EXPECT_EQ(not_records[0].attributes->at("nonlinearity"), Value("not"));
    ASSERT_EQ(not_records[0].formats.size(), 1u);
    EXPECT_TRUE(*not_records[0].formats.at("out_0") == AIFormat::build_from_numpy(DType::Bool));
}

// From operator set 13 the softmax family works on one axis, the last by default; before 13 on
// the input flattened from `axis` (default 1), which is one axis only when at most one of the
// sizes from there on is larger than 1.
TEST(NonLinearityOnnx, SoftmaxAxisFollowsTheOperatorSet) {
    struct Case {
        const char* label;
        const char* type;
        OnnxNodeRecord node;
        std::int64_t orig_axis;
    };
    const std::vector<Case> cases = {
        {"13 default is the last axis", "Softmax", at(13, {"x"}, {Shape{1, 3, 4, 5}}), -1},
        {"13 default without a shape", "Softmax", at(13), -1},
        {"13 explicit", "Softmax", at(13).with("axis", Value(1)), 1},
        {"13 hardmax", "Hardmax", at(13).with("axis", Value(-1)), -1},
        {"11 default on a vector", "Softmax", at(11, {"x"}, {Shape{1, 10}}), 1},
        {"11 default, the one long axis last", "Softmax", at(11, {"x"}, {Shape{1, 1, 1, 6}}), 3},
        {"11 default, the one long axis first", "Softmax", at(11, {"x"}, {Shape{1, 6, 1, 1}}), 1},
        {"11 negative axis", "Softmax", at(11, {"x"}, {Shape{1, 3, 4, 5}}).with("axis", Value(-1)), -1},
        {"11 negative axis before the last", "Softmax", at(11, {"x"}, {Shape{1, 3, 4, 1}}).with("axis", Value(-2)), 2},
        {"11 all ones", "Hardmax", at(11, {"x"}, {Shape{2, 1, 1}}), 2},
        {"11 before the last", "Softmax", at(11, {"x"}, {Shape{2, 3, 4, 1}}).with("axis", Value(2)), 2},
        // Flattened from the last axis: that axis, whatever the shape.
        {"11 last axis, shape unknown", "Softmax", at(11, {"x"}, {std::nullopt}).with("axis", Value(-1)), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto records = import(c.type, c.node);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].attributes->at("orig_axis"), Value(c.orig_axis));
    }
    // LogSoftmax: one log_softmax layer on the axis (a softmax then a log gives -inf for wide rows).
    const auto ls = import("LogSoftmax", at(13, {"x"}, {Shape{1, 3, 4, 5}}), "ls");
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0].name, "ls");
    EXPECT_EQ(Value(*ls[0].attributes), Value(attrs({{"nonlinearity", Value("log_softmax")}, {"orig_axis", Value(-1)}})));
    EXPECT_EQ(import("LogSoftmax", at(12, {"x"}, {Shape{1, 1, 7}}))[0].attributes->at("orig_axis"), Value(2));

    // Over several axes the layer decides (a constant's folds); any other input is refused in the
    // node's words once its shape is computed.
    struct Flattened {
        const char* type;
        OnnxNodeRecord node;
        ShapeValues shape;
        const char* message;
    };
    const std::vector<Flattened> flattened = {
        {"Softmax", at(11, {"x"}, {Shape{1, 3, 4, 5}}), {1, 3, 4, 5},
         "Softmax node n1 at operator set 11: it normalises over the axes 1 to 3 of the input shape "
         "[1, 3, 4, 5] flattened together, not over one axis"},
        {"LogSoftmax", at(7, {"x"}, {Shape{1, 2, 2}}).with("axis", Value(0)), {1, 2, 2},
         "LogSoftmax node n1 at operator set 7: it normalises over the axes 0 to 2 of the input shape "
         "[1, 2, 2] flattened together, not over one axis"},
    };
    for (const Flattened& f : flattened) {
        SCOPED_TRACE(f.type);
        AILayerDescription d = import(f.type, f.node).front();
        d.original_layer_type = f.type;
        auto layer = AILayerFactory::standard().create_layer(std::move(d));
        const auto in = std::make_shared<AIShape>(f.shape, AIShape::build_shape_map(true, true, f.shape.size()));
        EXPECT_EQ(message_of<NotImplementedError>([&] { layer->compute_shapes(nullptr, {in}, std::nullopt); }), f.message);
    }
    EXPECT_EQ(message_of<InvalidModelError>([&] { import("Softmax", at(11, {"x"}, {Shape{1, 4}}).with("axis", Value(2))); }),
              "Softmax node n1: axis 2 is out of range for the input shape [1, 4]");
}

TEST(NonLinearityOnnx, RefusesOtherTypesAndRecordsWithoutOperatorSet) {
    // "Max" is an element-wise operator: no activation kind computes it.
    for (const char* type : {"relu", "Swish", "Max", "Shrink"})
        EXPECT_EQ(message_of<NotImplementedError>([&] { import(type, at(13)); }),
                  std::string("Non supported non linearity layer ") + type);
    const Value no_opsets = Value(ValueMap{});
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  NonLinearity::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "c", "Clip", no_opsets});
              }),
              "Clip node c: the model states no version of the default operator set");
}

// A clip node that leaves one bound input out: the other bound's constant is that bound, on
// its own port or on the one the importer closed the gap to, and a later absorption with the
// same producers changes nothing.
TEST(NonLinearityOnnx, AClipWithOneBoundInputTakesItAsThatBound) {
    auto value = [](float v) { return std::make_shared<NdArray>(NdArray::from_values<float>({v}, {})); };
    struct Case {
        const char* label;
        std::vector<std::string> inputs;
        AILayer::ValueArrays values;
        double lo, hi;
    };
    const std::vector<Case> cases = {
        {"max only, on port 2", {"x", "", "hi"}, {nullptr, nullptr, value(0.5f)}, -kFloatMax, 0.5},
        {"max only, moved to port 1", {"x", "", "hi"}, {nullptr, value(0.5f)}, -kFloatMax, 0.5},
        {"min only", {"x", "lo"}, {nullptr, value(-0.25f)}, -0.25, kFloatMax},
        {"both", {"x", "lo", "hi"}, {nullptr, value(-0.25f), value(0.5f)}, -0.25, 0.5},
    };
    const auto shape = std::make_shared<AIShape>(ShapeValues{1, 8}, AIShape::build_shape_map(true, true, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AILayerDescription d = import("Clip", at(13, c.inputs))[0];
        d.original_layer_type = "Clip";
        auto layer = AILayerFactory::standard().create_layer(std::move(d));
        const ShapeList shapes(c.values.size(), shape);
        for (int pass = 0; pass < 2; ++pass) {
            layer->absorb_constant_inputs(shapes, c.values);
            EXPECT_DOUBLE_EQ(layer->get_attribute("min").as_double(), c.lo) << "pass " << pass;
            EXPECT_DOUBLE_EQ(layer->get_attribute("max").as_double(), c.hi) << "pass " << pass;
        }
    }
}

// Before operator set 13, with an input shape the import does not know, the layer decides on
// the shape it computes: one axis above 1 from `axis` on is that axis, two are refused.
TEST(NonLinearityOnnx, SoftmaxBefore13DecidesOnTheComputedShape) {
    const auto records = import("LogSoftmax", at(11, {"x"}, {std::nullopt}), "ls");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Value(*records[0].attributes),
              Value(attrs({{"nonlinearity", Value("log_softmax")}, {"orig_axis", Value(1)}, {"flatten_axis", Value(1)}})));
    auto layer_of = [&] {
        AILayerDescription d = records[0];
        d.attributes = std::make_shared<ValueMap>(*records[0].attributes);  // a layer of its own
        d.original_layer_type = "LogSoftmax";
        return AILayerFactory::standard().create_layer(std::move(d));
    };
    auto shape = [](ShapeValues v) {
        return std::make_shared<AIShape>(v, AIShape::build_shape_map(true, true, v.size()));
    };
    struct Case {
        ShapeValues in;
        std::int64_t orig_axis;
    };
    for (const Case& c : std::vector<Case>{{{1, 1, 1, 6}, 3}, {{1, 6, 1, 1}, 1}, {{1, 1, 1}, 2}}) {
        auto layer = layer_of();
        layer->compute_shapes(nullptr, {shape(c.in)}, std::nullopt);
        EXPECT_EQ(layer->get_attribute("orig_axis"), Value(c.orig_axis));
        EXPECT_TRUE(layer->get_attribute("flatten_axis", Value()).is_none());
        EXPECT_EQ(layer->get_attribute("axis"), axis_value(shape(c.in)->get_shape_map()[static_cast<std::size_t>(c.orig_axis)]));
    }
    auto layer = layer_of();
    EXPECT_EQ(message_of<NotImplementedError>([&] { layer->compute_shapes(nullptr, {shape({1, 3, 4, 5})}, std::nullopt); }),
              "LogSoftmax layer ls: it normalises over the axes 1 to 3 of the input shape [1, 3, 4, 5] "
              "flattened together, not over one axis");
}

}  // namespace corvane
