// The input layer: a head layer with the importer's shapes and formats and no computation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/input_layer.hpp"

namespace unity_test_input_layer {

using namespace corvane;

namespace {

// No axis map is passed, so the AIShape constructor settles the axis names; the expected shape in
// the first test is built from values alone too, which keeps the comparison like for like.
AIShapePtr shape(std::initializer_list<std::int64_t> v) { return std::make_shared<AIShape>(ShapeValues(v)); }

// The smallest description an Input accepts and can compute shapes from: one output shape, no
// inputs, no parameters. The refusal test starts from it and breaks one thing at a time.
AILayerDescription input_description(const std::string& name) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::IDENTITY;  // replaced
    d.original_id = 0;
    d.shapes.output_dl = {shape({1, 8, 8, 3})};
    return d;
}

// Each call makes a new object, so a pointer comparison can tell this format from another one with
// equal values.
AIFormatPtr q8() {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                      std::vector<AIZeroPoint>{-3}, AIQuantizerType::UNIFORM);
}

}  // namespace

TEST(InputLayer, OffersTheImportersShapesAndFormats) {
    // Through the factory's class record, as the importers create it.
    const LayerClassInfo& cls = Input::class_record;
    // An assertion that stops the test, because the construct call below depends on the record
    // being built.
    ASSERT_TRUE(cls.is_built());
    AILayerDescription d = input_description("serving_input");
    d.formats.insert_or_assign("out_0", q8());
    const AILayerPtr layer = cls.construct(std::move(d));
    EXPECT_EQ(layer->get_name(), "serving_input");
    // The description said IDENTITY, so this shows that construction sets the type itself.
    EXPECT_EQ(layer->get_type_enum(), AILayerType::INPUT);
    EXPECT_TRUE(layer->is_input());
    EXPECT_TRUE(layer->get_param_names().empty());
    EXPECT_TRUE(layer->get_c_functions().empty());
    EXPECT_TRUE(layer->get_independent_formats_idx(Direction::OUTPUT).empty());
    EXPECT_EQ(cls.supported_layers(DLFramework::KERAS), std::vector<std::string>{"InputLayer"});
    EXPECT_TRUE(cls.supported_layers(DLFramework::ONNX).empty());

    AIGraph graph;
    graph.add_layer(layer);
    // No input shapes are passed in; the result comes from the output shape stored by the
    // description.
    const auto computed = layer->compute_shapes(&graph, {}, std::nullopt);
    EXPECT_TRUE(computed.input_shapes.empty());
    ASSERT_EQ(computed.output_shapes.size(), 1u);
    EXPECT_EQ(*computed.output_shapes[0], AIShape({1, 8, 8, 3}));
    EXPECT_FALSE(computed.output_values);

    // The given format is kept as it is (the same object).
    const AIFormatMap formats = layer->compute_formats(graph);
    ASSERT_TRUE(formats.contains("out_0"));
    // Both sides are shared pointers, so equality here means the same address, not merely equal
    // scale and zero point.
    EXPECT_EQ(formats.at("out_0"), layer->get_format("out_0"));
}

TEST(InputLayer, AnOutputWithoutFormatIsFloat) {
    auto layer = make_layer<Input>(input_description("x"));
    AIGraph graph;
    graph.add_layer(layer);
    const AIFormatMap formats = layer->compute_formats(graph);
    // A pointer comparison again: it passes because the float default is one shared object.
    EXPECT_EQ(formats.at("out_0"), AIFormat::get_default_float32());
    // With the second argument true the same layer reports nothing, so such a caller can't count
    // on an out_0 key.
    EXPECT_TRUE(layer->compute_formats(graph, true).empty());
}

// Inputs and parameters are refused while the layer is being built; a missing output shape gets
// through construction and fails later, in compute_shapes.
TEST(InputLayer, RefusesWhatAnInputCannotHave) {
    AILayerDescription with_inputs = input_description("a");
    with_inputs.shapes.input_dl = {shape({1, 2})};
    EXPECT_THROW(make_layer<Input>(std::move(with_inputs)), AssertionError);

    AILayerDescription with_params = input_description("b");
    with_params.params.emplace_back(Value(1.0));
    EXPECT_THROW(make_layer<Input>(std::move(with_params)), AssertionError);

    AILayerDescription no_shape = input_description("c");
    no_shape.shapes.output_dl.clear();
    auto layer = make_layer<Input>(std::move(no_shape));
    EXPECT_THROW(layer->compute_shapes(nullptr, {}, std::nullopt), AssertionError);
    auto fed = make_layer<Input>(input_description("d"));
    // This layer has its own shape and is refused for the input shape handed to it.
    EXPECT_THROW(fed->compute_shapes(nullptr, {shape({1})}, std::nullopt), AssertionError);
}

TEST(InputLayer, LayoutTransposeNeedsTheCodeViewAndChangesNothingWithoutIt) {
    auto input = make_layer<Input>(input_description("x"));
    auto next = make_layer<Input>(input_description("consumer"));  // any layer fed by x
    AIGraph graph;
    graph.add_layer(input);
    // Without a consumer the call returns before it looks for a code-view shape, which x lacks
    // here as well.
    EXPECT_EQ(input->add_input_transpose(&graph, nullptr), &graph);  // nothing to feed
    graph.add_layer(next, {{input, 0}});
    // Before the code view exists there is no layout to move to: refused by name, the graph as it was.
    try {
        input->add_input_transpose(&graph, nullptr);
        // FAIL returns from the test instead of throwing, so the catch below can't swallow it.
        FAIL() << "accepted";
    } catch (const IndexError& e) {
        EXPECT_EQ(e.message(), "Input x has no code-view output shape");
    }
    EXPECT_EQ(graph.size(), 2u);
    EXPECT_EQ(graph.get_successor_layers(input), std::vector<AILayerPtr>{next});
}

TEST(InputLayer, TheStandardFactoryCreatesIt) {
    const AILayerFactory& factory = AILayerFactory::standard();
    AILayerDescription by_type = input_description("in_by_type");
    // Creation by type needs the right type in the description; creation by operator name below
    // leaves IDENTITY in place and still yields an INPUT layer.
    by_type.layer_type = AILayerType::INPUT;
    const AILayerPtr a = factory.create_layer(std::move(by_type));
    EXPECT_EQ(a->get_type_enum(), AILayerType::INPUT);
    EXPECT_TRUE(a->is_input());
    const AILayerPtr b =
        factory.create_layer_for_operator(DLFramework::KERAS, "InputLayer", input_description("in_by_op"));
    EXPECT_EQ(b->get_name(), "in_by_op");
    EXPECT_EQ(b->get_type_enum(), AILayerType::INPUT);
}

}  // namespace unity_test_input_layer
