// The small layer-family bases: data-movement and source layers (format transparency and the
// generated code's formats), layers with several output tensors (one tensor per output) and
// the class of dropped framework operators.
#include <gtest/gtest.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"
#include "irs/objects/layers/bases/multiple_output_layer.hpp"
#include "irs/objects/layers/no_layer.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "irs/objects/layers/bases/source_layers.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "core/logging.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/base/context.hpp"

#include <sstream>

namespace unity_test_layer_bases {

using namespace corvane;

namespace {

// A stand-in over the family bases `Bases`.
template <class... Bases>
using Probe = testing_support::StandInOf<Bases...>;

// The most derived class constructs the shared virtual base.
#define PROBE_CONSTRUCTOR(Name)                                                    \
    explicit Name(AILayerDescription d, int outputs = 1, bool placeholder = false) \
        : AILayer(d, {}, ValueMap{}), StandInOf(d), outputs_(outputs) {           \
        answers_placeholder = placeholder;                                         \
    }                                                                              \
    int outputs_ = 1;

// The using declaration puts _set_c_formats in the public section, so a test can call that single
// step directly.
class Mover : public Probe<DataMovementLayer> {
public:
    PROBE_CONSTRUCTOR(Mover)
    using DataMovementLayer::_set_c_formats;
};
class Source : public Probe<SourceLayer> {
public:
    PROBE_CONSTRUCTOR(Source)
};
class Plain : public Probe<ComputationLayer> {
public:
    PROBE_CONSTRUCTOR(Plain)
};
// The output count comes from the constructor argument, so one class serves graphs with one, two
// or three outputs.
class TopK : public Probe<MultipleOutputLayer> {
public:
    PROBE_CONSTRUCTOR(TopK)
    int _get_output_tensors_number() const override { return outputs_; }
};
// Two family bases over one layer, as SVC has.
class TwoFamilies : public Probe<MultipleOutputLayer, ComputationLayer> {
public:
    // AILayer is a virtual base, so both families refer to one layer object, which this class
    // constructs.
    PROBE_CONSTRUCTOR(TwoFamilies)
    int _get_output_tensors_number() const override { return 2; }
};

class NoOutputs : public Mover {
public:
    // AILayer is initialized here from the real description. As a virtual base it is built first
    // and by the most derived class, so the initializer that Mover has for it is skipped and the
    // empty description given to Mover doesn't replace the name or shapes.
    explicit NoOutputs(AILayerDescription d) : AILayer(std::move(d), {}, ValueMap{}), Mover(AILayerDescription{}) {}
    int get_output_tensors_number() const override { return 0; }
};

class LiteTopK : public Probe<MultipleOutputLayerLite> {
public:
    PROBE_CONSTRUCTOR(LiteTopK)
    int _get_output_tensors_number() const override { return 3; }
};

AIShapePtr shape(std::initializer_list<std::int64_t> v) { return std::make_shared<AIShape>(ShapeValues(v)); }
// A generated-code shape: no batch axis.
AIShapePtr c_shape(std::int64_t h, std::int64_t w, std::int64_t ch) {
    return std::make_shared<AIShape>(ShapeValues{h, w, ch}, ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}
// The zero point is fixed at 0, so two of these differ by bits and scale alone.
AIFormatPtr q(int bits, double scale) {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::vector<double>{scale},
                                      std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
}
// Carries no scale or zero point, and each call returns a separate object.
AIFormatPtr integer(int bits) { return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits); }
// Returns the shared default object, which is why the tests can compare addresses to see that a
// port was set to float.
AIFormatPtr f32() { return AIFormat::get_default_float32(); }

// Fills both views for each port. Output i gets i + 1 channels, so the outputs can be told apart
// by size: output 0 has 2 x 2 x 1 = 4 elements and output 1 has 2 x 2 x 2 = 8. The tests below
// rely on that 8.
AILayerDescription desc(const std::string& name, int n_in, int n_out) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::IDENTITY;
    for (int i = 0; i < n_in; ++i) {
        d.shapes.input_dl.push_back(shape({1, 4, 4, 2}));
        d.shapes.input_c.push_back(c_shape(4, 4, 2));
    }
    for (int i = 0; i < n_out; ++i) {
        d.shapes.output_dl.push_back(shape({1, 2, 2, i + 1}));
        d.shapes.output_c.push_back(c_shape(2, 2, i + 1));
    }
    return d;
}

// Shared check that a direction other than INPUT or OUTPUT is refused with this exact text.
void expect_direction_refused(const AILayer& layer) {
    try {
        layer.get_independent_formats_idx(Direction::WEIGHT);
        FAIL() << layer.get_name();
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Direction must be either INPUT or OUTPUT");
    }
}

}  // namespace

// A data-movement layer lists all its ports as independent of the format, because it passes values
// on unchanged. A source has no input to follow, so both of its lists are empty.
TEST(LayerBases, FormatTransparency) {
    auto mover = make_layer<Mover>(desc("concat", 3, 1));
    EXPECT_EQ(mover->get_independent_formats_idx(Direction::INPUT), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(mover->get_independent_formats_idx(Direction::OUTPUT), (std::vector<int>{0}));
    EXPECT_TRUE(mover->inputs_are_format_independent());
    auto source = make_layer<Source>(desc("const", 0, 1));
    EXPECT_TRUE(source->get_independent_formats_idx(Direction::INPUT).empty());
    EXPECT_TRUE(source->get_independent_formats_idx(Direction::OUTPUT).empty());
    EXPECT_FALSE(source->outputs_are_format_independent());
    for (const AILayer* l : std::initializer_list<const AILayer*>{mover.get(), source.get()})
        expect_direction_refused(*l);
    EXPECT_FALSE(mover->is_murafal());
}

// The model formats carry over to the generated code when all ports agree on one that is kept:
// signed 8 or 16 bits, or float. Otherwise every port falls back to float together, so that no
// port differs from the others.
TEST(LayerBases, DataMovementCodeFormats) {
    struct Case {
        const char* what;
        std::vector<AIFormatPtr> inputs;
        AIFormatPtr output;
        // Agreement is judged by value: the three 16-bit formats are separate but equal objects
        // and are kept, while scales 0.5 and 0.25 are not. The 4-bit and 64-bit rows agree too,
        // yet their widths send them to float.
        bool kept;  // true: model formats copied; false: all float
    } cases[] = {
        {"one 8-bit format", {q(8, 0.5)}, q(8, 0.5), true},
        {"8-bit, other scale", {q(8, 0.5)}, q(8, 0.25), false},
        {"two inputs, one 16-bit format", {integer(16), integer(16)}, integer(16), true},
        {"all float", {f32(), f32()}, f32(), true},
        {"one 4-bit format", {q(4, 0.5)}, q(4, 0.5), false},
        {"one 64-bit format", {integer(64)}, integer(64), false},
        {"float in, integer out", {f32()}, integer(8), false},
    };
    for (const auto& c : cases) {
        auto layer = make_layer<Mover>(desc("slice", static_cast<int>(c.inputs.size()), 1));
        for (std::size_t i = 0; i < c.inputs.size(); ++i) layer->set_format("in_" + std::to_string(i), c.inputs[i]);
        layer->set_format("out_0", c.output);
        layer->_set_c_formats();
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            const auto& got = layer->get_format("c_in_" + std::to_string(i));
            // Addresses are compared, so a kept format must be the model's own object and a
            // dropped one the shared float default.
            EXPECT_EQ(got.get(), c.kept ? c.inputs[i].get() : f32().get()) << c.what << " input " << i;
        }
        EXPECT_EQ(layer->get_format("c_out_0").get(), c.kept ? c.output.get() : f32().get()) << c.what;
    }
    // Nothing collected: no input shape and no output tensor.
    auto none = make_layer<NoOutputs>(desc("none", 0, 0));
    none->_set_c_formats();
    EXPECT_TRUE(none->get_formats("c_").empty());
    // A missing model format fails before any C format is written.
    auto partial = make_layer<Mover>(desc("partial", 2, 1));
    // Input 1 is left without a format on purpose. The old c_out_0 has scale 1.0 instead of 0.5,
    // so an early write to it would show up in the check after the throw.
    partial->set_format("in_0", q(8, 0.5));
    partial->set_format("out_0", q(8, 0.5));
    partial->set_format("c_out_0", q(8, 1.0));
    EXPECT_THROW(partial->_set_c_formats(), AssertionError);
    EXPECT_EQ(*partial->get_format("c_out_0"), *q(8, 1.0));
    EXPECT_FALSE(partial->has_format("c_in_0"));
}

namespace {

// topk_1 with two outputs: output 0 feeds `consumer` on its input 1 (and input 0 through a
// second edge), output 1 feeds `both` and the output placeholder `ph`.
struct TopKGraph {
    AIGraph graph;
    // Each tensor the graph creates registers its array in this one collection, so a test can tell
    // from it whether anything was built.
    ArrayCollectionPtr arrays = std::make_shared<ArrayCollection>();
    std::shared_ptr<TopK> topk;
    std::shared_ptr<Plain> consumer, both;
    std::shared_ptr<Plain> ph;

    explicit TopKGraph(int outputs = 2) {
        // The callback captures this, so a TopKGraph must stay at the address where it was
        // constructed; a copy would go on using the collection of the first object.
        graph.set_tensor_creator([this](const std::string& name, TensorShapesPtr shapes, AITensor::TYPES kind) {
            return std::make_shared<AITensor>(name, std::move(shapes), kind, arrays);
        });
        // The count goes in twice, once for the shapes in the description and once as the number
        // the layer reports, and the two have to match.
        topk = make_layer<TopK>(desc("topk_1", 1, outputs), outputs);
        consumer = make_layer<Plain>(desc("consumer", 2, 1));
        both = make_layer<Plain>(desc("both", 2, 1));
        // Has no outputs and answers as a placeholder, which is what marks the topk output it
        // reads as a network output.
        ph = make_layer<Plain>(desc("ph", 1, 0), 1, true);
        graph.add_layer(topk);
        graph.add_layer(consumer, {{topk, 0}, {topk, 0}});
        // Uses output 1 whatever count was asked for. With a count of one the edge can still be
        // added, and build_tensor is where it fails.
        graph.add_layer(both, {{topk, 1}, {consumer, 0}});
        graph.add_layer(ph, {{topk, 1}});
        graph.set_output_layers(std::vector<AILayerPtr>{ph});
        // Output 0 gets an 8-bit format and the later ones plain 32-bit integers, so a tensor that
        // took the wrong output's format is noticed.
        for (int i = 0; i < outputs; ++i) topk->set_format("c_out_" + std::to_string(i), i == 0 ? q(8, 0.5) : integer(32));
    }
};

// Uses at, so a missing key throws and fails the test. The reference points into the tensor's
// array and is valid as long as that array lives.
const ArrayAttr& attr(const AITensorPtr& t, const std::string& key) { return t->get_array()->_attributes().at(key); }

}  // namespace

TEST(LayerBases, MultipleOutputTensors) {
    // Run once without and once with allocated outputs, since that argument changes the tensor
    // feeding the placeholder and must leave the other one alone.
    for (std::int64_t allocate_outputs : {0, 8}) {
        TopKGraph g;
        // One entry per output. Entry 0 stays empty, so the first tensor must end up with no
        // consumer shapes, and entry 1 receives out1.
        std::vector<ViewShapes> consumer_shapes(2);
        auto out1 = std::make_shared<OutputShapes>();
        out1->set({g.ph.get(), 0}, shape({1, 2, 2, 2}));
        consumer_shapes[1].insert_or_assign(Implementation::DL, ShapeEntry(out1));

        const auto tensors = g.topk->build_tensor(5, allocate_outputs, Value("ignored"), consumer_shapes);
        ASSERT_EQ(tensors.size(), 2u);
        EXPECT_EQ(tensors.at(0)->get_name(), "topk_1_output0");
        EXPECT_EQ(tensors.at(1)->get_name(), "topk_1_output1");
        EXPECT_EQ(tensors.at(1)->get_array()->_name(), "topk_1_output1_array");
        EXPECT_EQ(tensors.at(0)->get_type(), AITensor::TYPES::ACTIVATIONS);
        // Output 0 feeds ordinary layers only; output 1 feeds the output placeholder.
        EXPECT_EQ(attr(tensors.at(0), "fmt").as_format().get(), g.topk->get_format("c_out_0").get());
        EXPECT_EQ(attr(tensors.at(1), "fmt").as_format().get(), g.topk->get_format("c_out_1").get());
        // Output 1 has the shape 1, 2, 2, 2, hence 8 elements.
        EXPECT_EQ(attr(tensors.at(1), "elements").as_int(), 8);
        EXPECT_EQ(attr(tensors.at(0), "dynamic").value(), Value(true));
        EXPECT_FALSE(tensors.at(0)->get_array()->_attributes().contains("alignment"));
        // A network output becomes dynamic when allocate_outputs is above zero, and that number is
        // then its alignment. Output 0 stays inside the network, so it is dynamic in both runs and
        // gets no alignment.
        EXPECT_EQ(attr(tensors.at(1), "dynamic").value(), Value(allocate_outputs > 0)) << allocate_outputs;
        EXPECT_EQ(tensors.at(1)->get_array()->_attributes().contains("alignment"), allocate_outputs > 0);
        if (allocate_outputs > 0) {
            EXPECT_EQ(attr(tensors.at(1), "alignment").as_int(), 8);
        }
        for (const auto& [i, t] : tensors) {
            EXPECT_EQ(attr(t, "read_only").value(), Value(false));
            EXPECT_TRUE(attr(t, "params").is_none());
        }
        // Producer shapes in both views; consumer shapes exactly as given.
        EXPECT_EQ(tensors.at(1)->get_input_shape(Implementation::C).get(), g.topk->get_all_shapes().output_c[1].get());
        // The very object passed in, not a rebuilt equal one.
        EXPECT_EQ(tensors.at(1)->get_output_shapes(Implementation::DL).get(), out1.get());
        EXPECT_EQ(tensors.at(0)->get_output_shapes(Implementation::DL), nullptr);

        // The tensors hold the shapes now: the layer's and the consumers' fed ports are unset.
        EXPECT_EQ(g.topk->get_all_shapes().output_dl, ShapeList(2));
        // ShapeList(2) is two null entries: the ports are emptied but the list keeps its length,
        // so port indices still hold.
        EXPECT_EQ(g.consumer->get_all_shapes().input_dl, ShapeList(2));
        // Input 0 comes from topk and is cleared; input 1 comes from another layer, whose own
        // tensors have not been built yet, so its shape has to survive.
        EXPECT_EQ(g.both->get_all_shapes().input_dl[0], nullptr);
        EXPECT_NE(g.both->get_all_shapes().input_dl[1], nullptr);  // fed by consumer
        EXPECT_EQ(g.ph->get_all_shapes().input_dl, ShapeList(1));
        EXPECT_NE(g.consumer->get_all_shapes().input_c[0], nullptr);  // C view left as it was
    }
}

TEST(LayerBases, MultipleOutputTensorsLog) {
    TopKGraph g;
    std::ostringstream out;
    Logger logger("layer_bases_test");
    logger.setLevel(LogLevel::DEBUG);
    // Keeps the records from also reaching the parent logger's handlers; the stream below is the
    // one handler attached here.
    logger.propagate = false;
    logger.addHandler(std::make_shared<StreamHandler>(&out));
    g.topk->set_logger(&logger);
    g.topk->build_tensor(0, 0, Value(), Value());
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Stops the test before the fixed indices below could run past the end.
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[0], "-->Building tensors for topk_1 (multiple outputs)");
    EXPECT_EQ(lines[1], "-->Building topk_1_output0");
    EXPECT_EQ(lines[2], "Not Read Only");
    EXPECT_EQ(lines[3], "Dynamic");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The rest of the line depends on how shapes are printed and is left open.
    EXPECT_EQ(lines[4].rfind("Output shape is [", 0), 0u);
    EXPECT_EQ(lines[5].rfind("topk_1_output0 ", 0), 0u);
    EXPECT_EQ(lines[6], "<--");
    EXPECT_EQ(lines[9], "Not Dynamic");  // output 1 feeds the network output
    // Searched for anywhere in the log, so the test doesn't fix the order in which the consumers'
    // shapes are cleared.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Setting to None shape 0 of ph"), lines.end());
    EXPECT_EQ(lines.back(), "<--");
}

TEST(LayerBases, MultipleOutputEdgeCases) {
    {  // An output nothing consumes still gets its tensor; it is not a network output.
        TopKGraph g(3);
        // Replaces the 32-bit format the graph gave to every output after the first.
        g.topk->set_format("c_out_2", q(8, 0.5));
        // The untyped form takes one entry per output, and an empty entry stands for no consumer
        // shapes.
        const auto tensors = g.topk->build_tensor(0, 0, Value(), Value::list({Value(), Value(), Value()}));
        ASSERT_EQ(tensors.size(), 3u);
        // allocate_outputs is 0, yet the tensor is dynamic: that argument matters for outputs
        // feeding a placeholder, and this one feeds nothing.
        EXPECT_EQ(attr(tensors.at(2), "dynamic").value(), Value(true));
        EXPECT_EQ(g.topk->get_all_shapes().output_dl, ShapeList(3));
    }
    {  // A missing C output format fails after the tensors below it exist.
        TopKGraph g;
        g.topk->get_formats().erase("c_out_1");
        EXPECT_THROW(g.topk->build_tensor(0, 0, Value(), Value()), AssertionError);
        // Shapes are cleared on the layers after the last tensor is made, so a failure in between
        // leaves the layer's own shapes usable.
        EXPECT_NE(g.topk->get_all_shapes().output_dl[0], nullptr);  // nothing handed over
    }
    {  // An edge from an output beyond the count fails before any tensor is made.
        // The layer reports one output while two edges of the graph read output 1. The empty
        // collection below shows that the edges are checked before the first tensor is created.
        TopKGraph g(1);
        EXPECT_THROW(g.topk->build_tensor(0, 0, Value(), Value()), IndexError);
        EXPECT_TRUE(g.arrays->empty());
    }
    {  // The untyped protocol form refuses shapes it cannot carry.
        TopKGraph g;
        // A plain number in an output's place can't be read as shapes and raises TypeError, unlike
        // the empty value next to it.
        EXPECT_THROW(g.topk->build_tensor(0, 0, Value(), Value::list({Value(1), Value()})), TypeError);
    }
    TopKGraph g;
    EXPECT_EQ(g.topk->get_output_tensors_number(), 2);
}

TEST(LayerBases, TwoFamiliesShareOneLayer) {
    auto svc = make_layer<TwoFamilies>(desc("svc", 1, 2));
    // Binding to AILayer compiles because both families share a single virtual base; with two
    // separate copies the conversion would be ambiguous.
    AILayer& as_layer = *svc;
    EXPECT_EQ(as_layer.get_output_tensors_number(), 2);
    EXPECT_TRUE(as_layer.is_murafal());
    EXPECT_TRUE(as_layer.get_independent_formats_idx(Direction::INPUT).empty());
    // Goes down from the shared base to each family, which works because AILayer is polymorphic
    // and both families are present in the object.
    EXPECT_NE(dynamic_cast<ComputationLayer*>(&as_layer), nullptr);
    EXPECT_NE(dynamic_cast<MultipleOutputLayer*>(&as_layer), nullptr);
    svc->set_format("c_out_1", q(8, 0.5));
    // The lite form keeps one layer too, with the lite base's operations and the count rule.
    auto lite = make_layer<LiteTopK>(desc("lite", 1, 3));
    const AILayer& lite_layer = *lite;
    EXPECT_EQ(lite_layer.get_output_tensors_number(), 3);
    EXPECT_NE(dynamic_cast<const AILayerLite*>(&lite_layer), nullptr);
    // Compares the run-time type that the layer names for its C implementations, proving that the
    // lite base's version is the one in effect.
    EXPECT_EQ(lite_layer.c_implementations_type(), std::type_index(typeid(AILayerLite::CImplementations)));
    // Output 1 has 2 x 2 x 2 = 8 elements, and at the 8 bits set through c_out_1 that makes 8
    // bytes.
    EXPECT_EQ(dynamic_cast<ComputationLayer&>(as_layer).get_io_byte_size("out_1"), 8);
}

TEST(LayerBases, DroppedOperators) {
    // The framework can be given as an enum value or by name, and both forms must give the same
    // answer. ONNX Constant is the one operator claimed.
    EXPECT_EQ(NoLayer::get_supported_layers(DLFramework::ONNX), (std::vector<std::string>{"Constant"}));
    EXPECT_TRUE(NoLayer::get_supported_layers(DLFramework::KERAS).empty());
    EXPECT_TRUE(NoLayer::get_supported_layers(DLFramework::TFLITE).empty());
    EXPECT_EQ(NoLayer::get_supported_layers(std::string("ONNX")), (std::vector<std::string>{"Constant"}));
    EXPECT_TRUE(NoLayer::get_supported_layers(std::string("KERAS")).empty());

    CustomLayersInformation info;
    // An empty result means that the operator leaves no layer behind. The call gets null pointers
    // here, so it has to return without needing a model.
    EXPECT_TRUE(NoLayer::import_onnx_layer(OnnxImportCall{nullptr, nullptr, "const_1", "Constant", Value()}).empty());
    EXPECT_TRUE(NoLayer::import_keras_layer(KerasImportCall{nullptr, true, Value(), Value("Dropout"), Value::list({}), nullptr, &info, Value()})
                    .empty());
    try {
        // The TFLite import works on an operator of a loaded model, so a small one is built in
        // memory. As no TFLite operator is claimed, reaching this import counts as an error, and
        // the message names the operator type.
        const auto model = TfliteModel::from_bytes(testing_support::tflite_from_json(
                                                       testing_support::one_operator_json("Xop")), "x.tflite");
        Context context;
        NoLayer::import_tflite_layer(TfliteImportCall{nullptr, context, *model, model->op(0), TfliteHelper(), 0, {}});
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Unexpected raw layer type: Xop");
    }
    // Both registration hooks run without adding anything, so the custom-object and operator-layer
    // tables of info stay empty.
    NoLayer::add_equivalence_to_custom_objects(&info, false);
    NoLayer::add_keras_tensorflow_op_layer(&info);
    EXPECT_TRUE(info.get_keras_custom_objects().empty());
    EXPECT_TRUE(info.get_tensorflow_op_layers().empty());
    EXPECT_TRUE(NoLayer::get_lambda_operators().empty());
}

// One framework operator may belong to one layer class. A factory with two claimants can still be
// constructed; the clash comes up when the operator table for that framework is requested.
TEST(LayerBases, DroppedOperatorClaimIsExclusive) {
    AILayerFactory alone({LayerClassRow{NoLayer::class_record, 1, 0}});
    EXPECT_EQ(alone.get_dl_layer_int_layer(DLFramework::ONNX, false).at("Constant")->name, "NoLayer");
    EXPECT_TRUE(alone.get_dl_layer_int_layer(DLFramework::KERAS, false).empty());
    AILayerFactory twice({LayerClassRow{NoLayer::class_record, 1, 0},
                          LayerClassRow{pending_layer_class("Folder", std::nullopt, {{}, {"Constant"}, {}}), 2, 0}});
    EXPECT_THROW(twice.get_dl_layer_int_layer(DLFramework::ONNX, false), AssertionError);
}

TEST(LayerBases, DroppedOperatorDescriptions) {
    struct Case {
        DLFramework toolbox;
        std::string category, description;
        bool dropped;
        std::vector<std::string> types, notes;
    } cases[] = {
        {DLFramework::KERAS, "regularization layer", "Performs regularization during the training phase", true,
         {"float32"}, {"earlier note"}},
        {DLFramework::TFLITE, "core layers", "Split a tensor into a list of tensor", false,
         {"float32", "int8", "uint8"}, {"earlier note", "only the case where num_splits is 1 is supported"}},
        {DLFramework::ONNX, "", "", false, {"float32"}, {"earlier note"}},
    };
    for (const auto& c : cases) {
        OperatorDescriptor d("Op", c.toolbox);
        // Added first, so the expected lists show that get_description appends its notes after
        // existing ones and doesn't replace them.
        d.add_notes(std::string("earlier note"));
        // Fills in the descriptor it is given. For Keras it marks the operator as dropped, for
        // TFLite it adds data types and a restriction without that mark, and for ONNX the
        // category, description and notes stay as they were.
        NoLayer::get_description(d);
        EXPECT_EQ(d.get_category(), c.category) << to_string(c.toolbox);
        EXPECT_EQ(d.get_description(), c.description) << to_string(c.toolbox);
        EXPECT_EQ(d.is_dropped(), c.dropped) << to_string(c.toolbox);
        EXPECT_EQ(d.get_input_data_types(), c.types) << to_string(c.toolbox);
        EXPECT_EQ(d.get_notes(), c.notes) << to_string(c.toolbox);
    }
}

#undef PROBE_CONSTRUCTOR
}  // namespace unity_test_layer_bases
