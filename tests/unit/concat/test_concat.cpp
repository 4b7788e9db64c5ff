// The concatenation layer: axis and output shape, folding, formats, the generated-code view and
// kernel, the batch of one, removal, the quantised ONNX form and the class record.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/concat/concat.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using testing_support::message_of;

namespace {

// Takes Concat layers from the standard factory, alone or wired into small graphs, through shape
// inference, constant folding, format choice, the generated-code view, removal and the reading of
// quantised ONNX constants. Most tests set by hand the formats, shapes or attributes that earlier
// steps would have left, call one step and look at its result. The steps are tied together by the
// "axis" attribute: compute_shapes derives it from the model's "orig_axis", the later steps read
// it, and reset_shapes drops it so that it can be derived again. Refusals are checked by exception
// type and text.
const ShapeMap BHWC{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};

AIShapePtr bhwc(std::int64_t b, std::int64_t h, std::int64_t w, std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{b, h, w, c}, BHWC);
}

// Tests compare this pointer with EXPECT_EQ, that is by identity, so they expect the one shared
// object and not merely an equal float32 format.
AIFormatPtr f32() { return AIFormat::get_default_float32(); }
// Each call makes a new object: two qs8(0.5) are equal when dereferenced but differ as pointers, a
// difference the format tests rely on.
AIFormatPtr qs8(double scale, std::int64_t zero = 0) {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale}, std::vector<AIZeroPoint>{zero},
                                      AIQuantizerType::UNIFORM);
}
AIFormatPtr qu8(double scale, std::int64_t zero = 128) {
    return std::make_shared<AIFormat>(AIFormatType::UNSIGNED, 8, std::vector<double>{scale},
                                      std::vector<AIZeroPoint>{zero}, AIQuantizerType::UNIFORM);
}

// `original` is the source operator's name. It changes behaviour: with QLinearConcat the inputs
// are read as data mixed with scales and zero points.
std::shared_ptr<Concat> concat(Value orig_axis, const std::string& name = "cat",
                               std::optional<std::string> original = std::nullopt) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONCAT;
    d.original_layer_type = std::move(original);
    d.attributes = std::make_shared<ValueMap>();
    // The factory refuses a Concat description that lacks this attribute, so it has to be in place
    // before create_layer.
    d.attributes->insert_or_assign("orig_axis", std::move(orig_axis));
    auto l = std::dynamic_pointer_cast<Concat>(AILayerFactory::standard().create_layer(std::move(d)));
    // The cast gives null if the factory returns another layer class; throwing here fails the test
    // with a reason instead of a null access later.
    if (!l) throw std::runtime_error("not a Concat");
    return l;
}

// ValueArrays holds pointers, in which a null entry stands for an input that is not constant.
NdArrayPtr arr(const NdArray& a) { return std::make_shared<NdArray>(a); }

}  // namespace

TEST(ConcatShapes, AxisFromTheModelIndexNegativeToo) {
    // Of four axes, index 3 and index -1 (4 - 1 = 3) are both CH, where 3 + 5 = 8.
    for (std::int64_t orig : {3, -1}) {
        auto l = concat(orig);
        const auto r = l->compute_shapes(nullptr, {bhwc(1, 8, 8, 3), bhwc(1, 8, 8, 5)}, std::nullopt);
        ASSERT_EQ(r.output_shapes.size(), 1u);
        EXPECT_EQ(r.output_shapes[0]->get_values(), (ShapeValues{1, 8, 8, 8})) << orig;
        // Besides returning the shapes, the inference stores the resolved axis on the layer for
        // the later steps.
        EXPECT_TRUE(value_is_axis(l->get_attribute("axis"), AIShapeMap::CH)) << orig;
    }
    // -3 counts from the end: 4 - 3 = 1 is H, and three inputs join to 2 + 6 + 1 = 9.
    auto h = concat(-3);
    EXPECT_EQ(h->compute_shapes(nullptr, {bhwc(1, 2, 8, 3), bhwc(1, 6, 8, 3), bhwc(1, 1, 8, 3)}, std::nullopt)
                  .output_shapes[0]->get_values(),
              (ShapeValues{1, 9, 8, 3}));
    // A stored axis is kept; one the input lacks gives no shape.
    auto kept = concat(3);
    // The stored W wins over orig_axis 3, which would mean CH: W becomes 2 + 4 = 6 and CH stays 3.
    // Joined along CH, the differing widths would be refused.
    kept->set_attribute("axis", axis_value(AIShapeMap::W));
    EXPECT_EQ(kept->compute_shapes(nullptr, {bhwc(1, 2, 2, 3), bhwc(1, 2, 4, 3)}, std::nullopt)
                  .output_shapes[0]->get_values(),
              (ShapeValues{1, 2, 6, 3}));
    auto missing = concat(0);
    missing->set_attribute("axis", axis_value(AIShapeMap::D));
    EXPECT_EQ(missing->compute_shapes(nullptr, {bhwc(1, 2, 2, 3)}, std::nullopt).output_shapes.size(), 2u);
    // The input has four axes, so its last index is 3 and 4 is out of range.
    EXPECT_THROW(concat(4)->compute_shapes(nullptr, {bhwc(1, 2, 2, 3)}, std::nullopt), IndexError);
}

TEST(ConcatShapes, MismatchingInputsAreAModelError) {
    auto l = concat(3, "cat_bad");
    // The join is along CH, so every other axis has to agree; H is 8 in one input and 4 in the
    // other.
    const std::string msg = message_of<InvalidModelError>(
        [&] { l->compute_shapes(nullptr, {bhwc(1, 8, 8, 3), bhwc(1, 4, 8, 5)}, std::nullopt); });
    EXPECT_NE(msg.find("Concat layer cat_bad: input 1 has H 4 where input 0 has 8"), std::string::npos) << msg;
    // The axis is stored before the inputs are compared, so it remains on the layer after the
    // failure.
    EXPECT_TRUE(l->is_attribute("axis"));
    auto m = concat(3, "cat_map");
    // The same sizes as input 0 but with the channels first: inputs are not reordered to match, so
    // a different axis order is refused even though the sizes would fit.
    const auto other = std::make_shared<AIShape>(ShapeValues{1, 3, 8, 8},
                                                 ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W});
    EXPECT_NE(message_of<InvalidModelError>([&] { m->compute_shapes(nullptr, {bhwc(1, 8, 8, 3), other}, std::nullopt); })
                  .find("has axes (BATCH, CH, H, W) where input 0 has (BATCH, H, W, CH)"),
              std::string::npos);
    // Axes that differ where the batches do too (a batch of one put in front of rows of five,
    // beside a constant whose two rows are its batch): a form not built, not a wrong model.
    auto b = concat(0, "cat_batches");
    const auto rows =
        std::make_shared<AIShape>(ShapeValues{1, 5, 12}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH});
    const auto two = std::make_shared<AIShape>(ShapeValues{2, 12}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH});
    EXPECT_NE(message_of<NotImplementedError>([&] { b->compute_shapes(nullptr, {rows, two}, std::nullopt); })
                  .find("Concat layer cat_batches: input 1 (BATCH: 2, CH: 12) and input 0 (BATCH: 1, H: 5, CH: 12) hold "
                        "batches of different sizes"),
              std::string::npos);
}

TEST(ConcatFolding, JoinsConstantsAlongTheAxisOrDeclines) {
    auto l = concat(0);
    const ShapeList three = {std::make_shared<AIShape>(ShapeValues{3}, ShapeMap{AIShapeMap::CH})};
    const auto r = l->compute_out_values({}, AILayer::ValueArrays{arr(NdArray::from_values<float>({1, 2})),
                                                                  arr(NdArray::from_values<float>({3}))},
                                         three);
    EXPECT_EQ((*r)[0]->to_doubles(), (std::vector<double>{1, 2, 3}));
    // numpy.concatenate((a, b), axis=1) of (2, 3, 4) and (2, 5, 4) ones and twos.
    const ShapeList out = {std::make_shared<AIShape>(ShapeValues{2, 8, 4}, ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH})};
    // The layer's orig_axis is 0 and no axis is stored, yet the join runs along axis 1: folding
    // goes by the output shape, where the middle size 8 is 3 + 5.
    const auto r3 = l->compute_out_values(
        {}, AILayer::ValueArrays{arr(NdArray::ones({2, 3, 4})), arr(NdArray::full({2, 5, 4}, 2.0))}, out);
    EXPECT_EQ((*r3)[0]->shape(), (NdShape{2, 8, 4}));
    // Along the joined axis, index 2 is the last one of the first array and index 3 the first one
    // of the second, so these two reads pin the seam.
    EXPECT_EQ((*r3)[0]->at({1, 2, 3}), 1.0);
    EXPECT_EQ((*r3)[0]->at({1, 3, 0}), 2.0);
    const ShapeList same = {std::make_shared<AIShape>(ShapeValues{2, 3, 4}, ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH})};
    // An input of size 0 adds nothing, so the output shape equals the first input's and no axis
    // stands out; folding needs exactly one.
    EXPECT_EQ(message_of<AssertionError>([&] {
                  l->compute_out_values({}, AILayer::ValueArrays{arr(NdArray::ones({2, 3, 4})), arr(NdArray::ones({2, 0, 4}))}, same);
              }),
              "concatenation axis is expected to be an array with a single element");
    // With a non-constant input folding declines: a result list does come back, but its entry is a
    // null array.
    EXPECT_FALSE((*l->compute_out_values({}, AILayer::ValueArrays{arr(NdArray::ones({1})), nullptr}, three))[0]);

    // Constants of two quantisations: their codes cannot be joined as they are.
    AIGraph g;
    auto a = testing_support::stand_in("a");
    auto b = testing_support::stand_in("b");
    // The formats sit on the producing layers, so the concatenation must be wired into a graph
    // before it can compare them.
    a->set_format("out_0", qs8(0.5));
    b->set_format("out_0", qs8(0.25));
    auto q = concat(0);
    g.add_layer(a);
    g.add_layer(b);
    g.add_layer(q, {{a, 0}, {b, 0}});
    EXPECT_FALSE((*q->compute_out_values({}, AILayer::ValueArrays{arr(NdArray::ones({1})), arr(NdArray::ones({2}))}, three))[0]);
    // A new format object with the same scale is enough for folding to go ahead, so the
    // quantisations are compared by value.
    b->set_format("out_0", qs8(0.5));
    EXPECT_TRUE((*q->compute_out_values({}, AILayer::ValueArrays{arr(NdArray::ones({1})), arr(NdArray::ones({2}))}, three))[0]);
}

TEST(ConcatFormats, OutputFollowsInputZeroOrFloatForMixedInputs) {
    struct Case {
        std::string what;
        AIFormatPtr in0, in1, held_out;
        bool skip;
        AIFormatPtr expected;  // null: the shared float32
    };
    const auto a = qs8(0.5), b = qs8(0.25);
    // A float32 format distinct from the shared one: the row with two float inputs can then tell
    // input 0's own object from the default.
    const auto own_f32 = std::make_shared<AIFormat>(AIFormatType::FLOAT, 32);
    // Input 0's format is passed on if the inputs agree; otherwise the output is the shared
    // float32. The skip flag leaves out the comparison, so scales 0.5 and 0.25 still give input
    // 0's format. A format already held on the output matters too: an int8 one stays, a float one
    // gives way to the inputs' common int8.
    const std::vector<Case> cases = {
        {"same int8", a, qs8(0.5), nullptr, false, a},
        {"different scales", a, b, nullptr, false, nullptr},
        {"different scales, skipped", a, b, nullptr, true, a},
        {"held int8 output stays", a, b, qs8(0.1), false, nullptr},
        {"held float output replaced", a, a, f32(), false, a},
        {"two float inputs", own_f32, own_f32, nullptr, false, own_f32},
        {"int8 and float", a, own_f32, nullptr, false, nullptr},
    };
    for (const auto& c : cases) {
        AIGraph g;
        auto p0 = testing_support::stand_in("p0");
        auto p1 = testing_support::stand_in("p1");
        p0->set_format("out_0", c.in0);
        p1->set_format("out_0", c.in1);
        auto l = concat(3);
        if (c.held_out) l->set_format("out_0", c.held_out);
        g.add_layer(p0);
        g.add_layer(p1);
        g.add_layer(l, {{p0, 0}, {p1, 0}});
        const AIFormatMap f = l->compute_formats(g, c.skip);
        // This row is recognised by its text, so the string here and the one in the table have to
        // change together. Its null `expected` would otherwise be read as the shared float32.
        if (c.what == "held int8 output stays")
            EXPECT_EQ(f.at("out_0"), c.held_out) << c.what;
        else if (c.expected)
            EXPECT_EQ(f.at("out_0"), c.expected) << c.what;
        else
            EXPECT_EQ(f.at("out_0"), f32()) << c.what;
        // The map also lists the inputs, and their formats are passed through as the very same
        // objects.
        EXPECT_EQ(f.at("in_1"), c.in1) << c.what;
    }
}

TEST(ConcatCCheck, ConvertsInputsStoredOtherwiseThanTheOutput) {
    struct Case {
        std::string what;
        AIFormatPtr in0, in1, out;
        bool kept;
    };
    const auto a = qs8(0.5), b = qs8(0.25);
    // `kept` tells which of two outcomes a row has. When true, the C output keeps its int8 format
    // and the inputs are brought to it, whether they are float or int8 of another scale. When
    // false, output and inputs alike go to float32, as for int8 inputs with a float output or
    // uint8 inputs with an int8 one.
    const std::vector<Case> cases = {
        {"int8, one quantisation", a, qs8(0.5), qs8(0.5), true},
        {"int8, scales differ", a, b, a, true},
        {"float inputs, int8 output", f32(), f32(), a, true},
        {"int8 inputs, float output", a, a, f32(), false},
        {"uint8 inputs, int8 output", qu8(0.5), qu8(0.5), a, false},
    };
    for (const auto& c : cases) {
        auto l = concat(3);
        // Stands in for compute_shapes, which is not called here; the parameter rendered below is
        // derived from this axis.
        l->set_attribute("axis", axis_value(AIShapeMap::CH));
        l->set_format("in_0", c.in0);
        l->set_format("in_1", c.in1);
        l->set_format("out_0", c.out);
        l->set_shapes({bhwc(1, 2, 2, 3), bhwc(1, 2, 2, 5)}, Direction::INPUT);
        l->set_shapes({bhwc(1, 2, 2, 8)}, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        if (c.kept) {
            // The output must be the same object, while the inputs below are compared by value, as
            // equal formats will do there.
            EXPECT_EQ(l->get_format("c_out_0"), c.out) << c.what;
            // Every input reaches the kernel in the output's format: the copy is a plain one.
            EXPECT_EQ(*l->get_format("c_in_0"), *c.out) << c.what;
            EXPECT_EQ(*l->get_format("c_in_1"), *c.out) << c.what;
        } else {
            EXPECT_EQ(l->get_format("c_out_0"), f32()) << c.what;
            EXPECT_EQ(l->get_format("c_in_1"), f32()) << c.what;
        }
        // Both outcomes use the same kernel and the same axis parameter; what differs is the
        // format the inputs are converted to.
        EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"concat", "forward_concat", "concat", ""}));
        EXPECT_EQ(l->render_layer_params({}).first, std::vector<std::string>{".axis = 1"});
    }
    // Booleans are one byte each, copied as any other; strings have no kernel.
    auto l = concat(3);
    // Setting the C output format alone is enough: the choice of functions needs neither shapes
    // nor input formats.
    l->set_format("c_out_0", std::make_shared<AIFormat>(AIFormatType::BOOL, 8));
    EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"concat", "forward_concat", "concat", ""}));
    l->set_format("c_out_0", std::make_shared<AIFormat>(AIFormatType::STRING, 0));
    EXPECT_EQ(message_of<AssertionError>([&] { l->get_c_functions(); }), "Unsupported operands type: STRING");
}

TEST(ConcatBatchOne, TheAxisStaysOnItsDataAxis) {
    struct Case {
        std::string what;
        AIShapePtr in, out;
        AIShapeMap axis, expected;
    };
    const ShapeMap hwc{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    // In the first row the shapes gain a batch of one in front of H. In the last row a batch of
    // four has to become one as well, while the join must stay on W.
    const std::vector<Case> cases = {
        {"no batch axis", std::make_shared<AIShape>(ShapeValues{2, 2, 3}, hwc),
         std::make_shared<AIShape>(ShapeValues{2, 2, 6}, hwc), AIShapeMap::CH, AIShapeMap::CH},
        // Batch sizes of one already: the shapes keep their axes, so does the concatenation.
        {"batch one", bhwc(1, 2, 2, 3), bhwc(1, 2, 2, 6), AIShapeMap::CH, AIShapeMap::CH},
        {"batch four", bhwc(4, 2, 2, 3), bhwc(4, 2, 2, 6), AIShapeMap::W, AIShapeMap::W},
    };
    for (const auto& c : cases) {
        auto l = concat(-1);
        AIGraph g;
        g.add_layer(l);
        // Set directly, because the last row needs W although the layer's orig_axis of -1 would
        // give CH.
        l->set_attribute("axis", axis_value(c.axis));
        l->set_shapes({c.in, c.in}, Direction::INPUT, Implementation::DL);
        l->set_shapes({c.out}, Direction::OUTPUT, Implementation::DL);
        EXPECT_TRUE(l->_optimize_add_batch_one()) << c.what;
        EXPECT_TRUE(value_is_axis(l->get_attribute("axis"), c.expected)) << c.what;
        const auto& in = l->get_shapes(Direction::INPUT, Implementation::DL);
        EXPECT_EQ(in[0]->get_value(AIShapeMap::BATCH), 1) << c.what;
        // The size along the joined axis must be the one it had before: for the batch of four, W
        // is still 2, so the four went to another axis.
        EXPECT_EQ(in[0]->get_value(c.expected), c.in->get_value(c.axis)) << c.what;
    }
}

TEST(ConcatRemoval, SingleInputUnlessBothEndsAreOutputs) {
    AIGraph g;
    auto p = testing_support::stand_in("p");
    auto l = concat(0);
    g.add_layer(p);
    g.add_layer(l, {{p, 0}});
    // Joining a single input gives that input back, so the layer does no work.
    EXPECT_TRUE(l->to_be_removed(&g));
    g.set_output_layers(std::vector<LayerOutput>{{l, 0}});
    EXPECT_TRUE(l->to_be_removed(&g));
    // Now both the layer and its producer are graph outputs. With the layer gone, the two outputs
    // would be one and the same tensor, so it stays.
    g.set_output_layers(std::vector<LayerOutput>{{l, 0}, {p, 0}});
    EXPECT_FALSE(l->to_be_removed(&g));
    AIGraph g2;
    auto a = testing_support::stand_in("a");
    auto b = testing_support::stand_in("b");
    auto two = concat(0);
    g2.add_layer(a);
    g2.add_layer(b);
    g2.add_layer(two, {{a, 0}, {b, 0}});
    EXPECT_FALSE(two->to_be_removed(&g2));
}

TEST(ConcatQLinear, DataPortsAndFormatsFromConstants) {
    auto l = concat(3, "qcat", "QLinearConcat");
    // The eight ports are the output's scale and zero point, then data, scale and zero point for
    // each input. Shapes are thus given at ports 2 and 5 and may be null elsewhere; the channels
    // join to 3 + 4 = 7.
    const auto r = l->compute_shapes(nullptr,
                                     {nullptr, nullptr, bhwc(1, 2, 2, 3), nullptr, nullptr, bhwc(1, 2, 2, 4), nullptr, nullptr},
                                     std::nullopt);
    EXPECT_EQ(r.output_shapes[0]->get_values(), (ShapeValues{1, 2, 2, 7}));
    std::vector<bool> removable;
    // Scales and zero points can go once they are turned into formats; the data ports 2 and 5 have
    // to stay. A plain Concat, checked next, has data at port 1, so nothing may be dropped there.
    for (int port = 0; port < 8; ++port) removable.push_back(l->input_can_be_removed({port}));
    EXPECT_EQ(removable, (std::vector<bool>{true, true, false, true, true, false, true, true}));
    EXPECT_FALSE(concat(0)->input_can_be_removed({1}));

    auto sc = [](float v) { return arr(NdArray::from_values<float>({v}, {})); };
    auto zp = [](std::uint8_t v) { return arr(NdArray::from_values<std::uint8_t>({v}, {})); };
    l->absorb_constant_inputs({}, AILayer::ValueArrays{sc(0.5f), zp(128), nullptr, sc(0.25f), zp(120), nullptr, sc(1.0f), zp(3)});
    // Each format is stored under the port of its data input, hence in_2 and in_5, not in_0 and
    // in_1. The uint8 zero points make the formats unsigned.
    EXPECT_EQ(*l->get_format("out_0"), *qu8(0.5, 128));
    EXPECT_EQ(*l->get_format("in_2"), *qu8(0.25, 120));
    EXPECT_EQ(*l->get_format("in_5"), *qu8(1.0, 3));
    l->reset_shapes();
    EXPECT_FALSE(l->is_attribute("axis"));
}

TEST(ConcatRecord, OperatorsAndSmallAnswers) {
    const LayerClassInfo& cls = Concat::class_record;
    EXPECT_EQ(cls.supported_layers(DLFramework::ONNX), (std::vector<std::string>{"Concat", "QLinearConcat"}));
    EXPECT_EQ(cls.supported_layers(DLFramework::TFLITE), std::vector<std::string>{"CONCATENATION"});
    for (DLFramework f : {DLFramework::KERAS, DLFramework::ONNX, DLFramework::TFLITE})
        EXPECT_NO_THROW(AILayerFactory::standard().get_dl_layer_int_layer(f, false));
    EXPECT_EQ(cls.tflite_params_count("CONCATENATION", 2), 0);
    EXPECT_TRUE(cls.lambda_operators().contains("ConcatV2"));
    auto l = concat(1);
    EXPECT_TRUE(l->is_concat());
    EXPECT_TRUE(l->is_passthrough());
    EXPECT_FALSE(l->get_complexity({bhwc(1, 1, 1, 1)}, {bhwc(1, 1, 1, 1)}));
    // The same description that concat() builds, but without orig_axis: the layer is refused at
    // creation, not later during shape inference.
    EXPECT_EQ(message_of<AssertionError>([] {
                  AILayerDescription d;
                  d.name = "c";
                  d.layer_type = AILayerType::CONCAT;
                  AILayerFactory::standard().create_layer(d);
              }),
              "orig_axis not set for layer of type Concat");
    l->set_format("in_0", f32());
    l->set_format("in_1", f32());
    l->set_format("out_0", f32());
    // 24 + 40 float elements in, 64 out: the other input plus the output.
    l->set_shapes({std::make_shared<AIShape>(ShapeValues{1, 24}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH}),
                   std::make_shared<AIShape>(ShapeValues{1, 40}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH})},
                  Direction::INPUT);
    l->set_shapes({std::make_shared<AIShape>(ShapeValues{1, 64}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH})},
                  Direction::OUTPUT);
    // In bytes, at four per float: 40 * 4 = 160 for input 1 and 64 * 4 = 256 for the output. Input
    // 0, the smaller one, is not counted.
    EXPECT_EQ(l->estimate_activations_size(nullptr), 160 + 256);
}

namespace {

using A = AIShapeMap;

// Counts 0, 1, 2 and so on, so that any change of element order shows. An empty shape leaves the
// product at 1, giving the one element a rank 0 array holds.
NdArray iota(const NdShape& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    return NdArray::from_values<float>(v, shape);
}

// A target whose generated-code sizes cannot be taken (D of 7 has no place in the view): a
// row that must not consult the target shows it by not failing.
const AIShape kUnreadable(ShapeValues{1, 7, 2, 3}, ShapeMap{A::BATCH, A::D, A::H, A::CH});

}  // namespace

TEST(ConcatPlaceholder, ReshapeByRankAndTarget) {
    // `values` is the expected shape of the returned array, `axes` the axis names of the returned
    // shape; the sizes of that shape are those of `param`.
    struct Row {
        const char* what;
        NdShape param;
        AIShape target;
        NdShape values;
        ShapeMap axes;
    };
    // Where the target is read, the array takes its four-axis view: H 2 and CH 3 give (1, 2, 1,
    // 3), and CH 4 with CH_IN 3 gives (4, 1, 1, 3). At rank 3 a target lacking H or CH cannot
    // supply one, so the parameter's own sizes are used with a 1 appended, (2, 3, 4, 1). In the
    // channel-first row (4, 2, 3) becomes (1, 2, 3, 4) by relabelling alone, as the elements are
    // not moved.
    const std::vector<Row> rows{
        {"rank 1, target not read", {5}, kUnreadable, {1, 1, 5, 1}, {A::CH}},
        {"rank 2, activation target", {2, 3}, AIShape({1, 2, 3}, {A::BATCH, A::H, A::CH}), {1, 2, 1, 3}, {A::H, A::CH}},
        {"rank 2, weight target", {4, 3}, AIShape({4, 3}, {A::CH, A::CH_IN}), {4, 1, 1, 3}, {A::H, A::CH}},
        {"rank 3, target with H and CH", {2, 3, 4}, AIShape({1, 2, 3, 4}, {A::BATCH, A::H, A::W, A::CH}), {1, 2, 3, 4},
         {A::BATCH, A::H, A::CH}},
        {"rank 3, channel-first target", {4, 2, 3}, AIShape({1, 4, 2, 3}, {A::BATCH, A::CH, A::H, A::W}), {1, 2, 3, 4},
         {A::BATCH, A::H, A::CH}},
        {"rank 3, target without H", {2, 3, 4}, AIShape({1, 7, 24}, {A::BATCH, A::D, A::CH}), {2, 3, 4, 1},
         {A::H, A::W, A::CH}},
        {"rank 3, target without CH", {2, 3, 4}, AIShape({7, 2, 12}, {A::D, A::H, A::W}), {2, 3, 4, 1},
         {A::H, A::W, A::CH}},
        // The weight view of this target would refuse the batch of 2: the activation view is asked.
        {"rank 4, activation view", {2, 3, 4, 1}, AIShape({2, 3, 4, 1}, {A::BATCH, A::H, A::CH, A::CH_IN}), {2, 3, 1, 4},
         {A::H, A::W, A::CH, A::CH_IN}},
    };
    // One layer serves all rows, so a result must not depend on the row before it.
    auto l = concat(1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const NdArray param = iota(r.param);
        const auto out = l->reshape_placeholder(nullptr, 1, param, r.target);
        EXPECT_EQ(out.values->shape(), r.values);
        EXPECT_EQ(out.values->flatten(), param.flatten());  // row-major order kept
        // The returned shape keeps the parameter's rank and sizes, unlike the array, which has
        // four axes in every row.
        EXPECT_EQ(out.shape.get_values(), ShapeValues(r.param.begin(), r.param.end()));
        EXPECT_EQ(out.shape.get_shape_map(), r.axes);
        EXPECT_EQ(param.shape(), r.param);
    }
    // Reshaping a parameter must not store an axis, or a later compute_shapes would keep it
    // instead of deriving one from orig_axis.
    EXPECT_FALSE(l->is_attribute("axis"));
}

TEST(ConcatPlaceholder, RanksWithoutARuleAndSizeMismatchAreRefused) {
    auto l = concat(1);
    const AIShape target({1, 2, 3}, {A::BATCH, A::H, A::CH});
    // Ranks 1 to 4 have a rule; this takes the rank just below, 0, and two above, 5 and 6.
    for (const NdShape& d : {NdShape{}, NdShape{1, 1, 1, 1, 2}, NdShape{1, 1, 1, 1, 1, 1}})
        EXPECT_EQ(message_of<AssertionError>([&] { l->reshape_placeholder(nullptr, 0, iota(d), target); }),
                  fmt::format("Unexpected number of dimensions in param: {}", d.size()));
    // Sizes are not compared up front: the reshape itself refuses 8 elements for 6.
    EXPECT_EQ(message_of<ValueError>([&] { l->reshape_placeholder(nullptr, 0, iota({2, 4}), target); }),
              "cannot reshape array of size 8 into shape (1, 2, 1, 3)");
}

TEST(ConcatResetShapes, DropsTheDerivedAxisAndEveryShape) {
    // Without the axis there is nothing to drop, and the reset has to work just the same.
    for (bool with_axis : {true, false}) {
        SCOPED_TRACE(with_axis ? "with axis" : "without axis");
        auto l = concat(-1);
        // A neighbouring attribute that the reset must leave alone, as it must orig_axis.
        l->set_attribute("c_axis", axis_value(A::CH));
        if (with_axis) l->compute_shapes(nullptr, {bhwc(1, 2, 2, 3), bhwc(1, 2, 2, 4)}, std::nullopt);
        ASSERT_EQ(l->is_attribute("axis"), with_axis);
        for (Implementation impl : {Implementation::DL, Implementation::C}) {
            // Both implementations and both directions are filled first, so that finding them
            // empty afterwards proves something.
            l->set_shapes({bhwc(1, 2, 2, 3), bhwc(1, 2, 2, 4)}, Direction::INPUT, impl);
            l->set_shapes({bhwc(1, 2, 2, 7)}, Direction::OUTPUT, impl);
        }
        // A list of null entries still counts as set; after the reset the list itself must be
        // gone.
        l->set_input_values(AILayer::ValueArrays{nullptr, nullptr});
        l->set_output_values(AILayer::ValueArrays{nullptr});
        l->reset_shapes();
        EXPECT_FALSE(l->is_attribute("axis"));
        EXPECT_EQ(l->get_attribute("orig_axis"), Value(-1));
        EXPECT_EQ(l->get_attribute("c_axis"), axis_value(A::CH));
        for (Implementation impl : {Implementation::DL, Implementation::C})
            for (Direction d : {Direction::INPUT, Direction::OUTPUT}) EXPECT_TRUE(l->get_shapes(d, impl).empty());
        EXPECT_FALSE(l->get_input_values());
        EXPECT_FALSE(l->get_output_values());
        // The next inference derives the axis again from the model's index.
        l->compute_shapes(nullptr, {bhwc(1, 2, 2, 3), bhwc(1, 2, 2, 4)}, std::nullopt);
        // -1 leads to CH again, which works only because the reset kept orig_axis.
        EXPECT_EQ(l->get_attribute("axis"), axis_value(A::CH));
    }
}

TEST(ConcatQLinear, ConstantsBecomeFormatsPerDataInput) {
    // These helpers make rank 0 arrays of one element, and the element type matters: that of the
    // zero point decides the type of the format.
    auto sc = [](float v) { return arr(NdArray::from_values<float>({v}, {})); };
    auto s8 = [](std::int8_t v) { return arr(NdArray::from_values<std::int8_t>({v}, {})); };
    auto u8 = [](std::uint8_t v) { return arr(NdArray::from_values<std::uint8_t>({v}, {})); };
    // Output scale and zero, then per data input: data, scale, zero. The output zero's type
    // (int8 here) gives every format, the inputs' too.
    const AILayer::ValueArrays eight{sc(0.5f), s8(-3), nullptr, sc(0.25f), u8(7), nullptr, sc(2.0f), s8(4)};
    struct Row {
        const char* what;
        std::optional<std::string> original;
        std::size_t n_values;
        std::vector<std::pair<std::string, AIFormatPtr>> expected;  // in storing order
    };
    // `n_values` cuts the list of eight short. With 7, input 5 has a scale but no zero point, so
    // its whole triple is passed over and in_5 gets no format. In the first row the zero point 7
    // arrives as uint8 and still gives a signed format. The last two rows hand over all eight
    // arrays, but without the QLinearConcat source type none is read.
    const std::vector<Row> rows{
        {"two data inputs", "QLinearConcat", 8, {{"out_0", qs8(0.5, -3)}, {"in_2", qs8(0.25, 7)}, {"in_5", qs8(2.0, 4)}}},
        {"second triple incomplete", "QLinearConcat", 7, {{"out_0", qs8(0.5, -3)}, {"in_2", qs8(0.25, 7)}}},
        {"output constants only", "QLinearConcat", 2, {{"out_0", qs8(0.5, -3)}}},
        {"plain ONNX concat", "Concat", 8, {}},
        {"no source type", std::nullopt, 8, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto l = concat(3, "qcat", r.original);
        l->absorb_constant_inputs({}, AILayer::ValueArrays(eight.begin(), eight.begin() + r.n_values));
        // Exactly these keys, the output's first.
        std::vector<std::string> keys, expected_keys;
        // Compares the complete key list, order included, so a format stored in excess fails as
        // well as a missing one.
        for (const auto& [k, f] : l->get_formats()) keys.push_back(k);
        for (const auto& [k, f] : r.expected) expected_keys.push_back(k);
        ASSERT_EQ(keys, expected_keys);
        for (const auto& [k, f] : r.expected) EXPECT_EQ(*l->get_format(k), *f) << k;
    }
    // A scale or zero that is not a constant is named, not read.
    auto l = concat(3, "qcat", "QLinearConcat");
    // Five values make one full triple by count, but its scale at index 3 is null; the message
    // gives that port, not the data input's.
    EXPECT_EQ(message_of<ValueError>(
                  [&] { l->absorb_constant_inputs({}, AILayer::ValueArrays{sc(0.5f), s8(0), nullptr, nullptr, s8(1)}); }),
              "qcat: input 3 of QLinearConcat is not constant");
    // A list that ends before the output's zero point is treated like a null entry at index 1.
    EXPECT_EQ(message_of<ValueError>([&] { l->absorb_constant_inputs({}, AILayer::ValueArrays{sc(0.5f)}); }),
              "qcat: input 1 of QLinearConcat is not constant");
    // A zero point of a type no format stands for.
    EXPECT_EQ(message_of<NotImplementedError>([&] {
                  l->absorb_constant_inputs({}, AILayer::ValueArrays{sc(0.5f), arr(NdArray::zeros({}, DType::Float16))});
              }),
              "Unexpected numpy.dtype: float16 (['int4', 'uint8', 'int8', 'uint16', 'int16', 'uint32', 'int32', "
              "'uint64', 'int64', 'float32', 'float64', 'bool'])");
    EXPECT_EQ(concat(0)->get_json_input_layers(), std::set<std::string>{"Concat"});
}
