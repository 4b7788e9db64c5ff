// The activation layer: construction and predicates, shapes and complexity, formats, the C
// check, kernel names and parameters, class-level tables, and the TFLite import over the shared
// activation models (read independently through flatc's JSON).
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "passes/ai_pass_type.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/quantization.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane {
namespace unity_test_nonlinearity {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::message_of;

// Follows the NonLinearity layer from its description to the C kernel chosen for it. Most tests
// create layers through AILayerFactory::standard() from what describe() builds, then set formats
// and shapes. check_c_implementation derives the C formats from these, and get_c_functions picks
// the kernel from the C formats, so the calls go in that order. Other tests cover shape inference,
// operation costs, the generated parameter block and the class's operator tables. The import tests
// turn TFLite operators into layers; those that need the shared models are skipped when these are
// absent.
const fs::path kModels = CORVANE_SHARED_MODELS;

using namespace testing_support::formats;

// An empty nl leaves the attribute out altogether, which is how the missing-kind error is provoked
// below. The extras are applied last, so an extra with the same key would replace the kind.
AILayerDescription describe(const std::string& nl, ValueMap extra = {}) {
    AILayerDescription d;
    d.name = "act";
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    if (!nl.empty()) d.attributes->insert_or_assign("nonlinearity", nl);
    for (auto& [k, v] : extra) d.attributes->insert_or_assign(k, v);
    return d;
}

// Attributes are checked while the layer is created, so a bad description throws from act()
// itself. The layer is always named "act", a name that returns in the expected messages and in the
// parameter array's name.
std::shared_ptr<NonLinearity> act(const std::string& nl, ValueMap extra = {}) {
    return std::dynamic_pointer_cast<NonLinearity>(AILayerFactory::standard().create_layer(describe(nl, extra)));
}

// Values and axis tags are paired by position, so the channel count is the last value and axis
// index 3.
AIShapePtr nhwc(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{n, h, w, c},
                                     ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

TEST(NonLinearity, ConstructionAndPredicates) {
    auto relu = act("relu");
    EXPECT_EQ(relu->get_type_enum(), AILayerType::NON_LINEARITY);
    // A relu without a slope keeps the attribute absent; no default is stored at creation.
    EXPECT_FALSE(relu->is_attribute("alpha"));
    EXPECT_TRUE(relu->is_nl());
    EXPECT_EQ(relu->get_type_name(), "nl");
    EXPECT_TRUE(dynamic_cast<InPlaceLayer*>(relu.get()));
    EXPECT_EQ(message_of<AssertionError>([] { act("", {{"alpha", Value(0.1)}}); }),
              "nonlinearity not set for layer of type Nonlinearity");
    // alpha is an accepted name and negative_slope is not: an unknown attribute stops creation and
    // is not silently ignored.
    EXPECT_EQ(message_of<AssertionError>([] { act("relu", {{"alpha", Value(0.1)}, {"negative_slope", Value(0.1)}}); }),
              "Unexpected attribute negative_slope in layer of type Nonlinearity");

    // Expected answers for one kind: op for is_op, passthrough for is_passthrough, removed for
    // to_be_removed, and params for the names of the weights the kind carries.
    struct Row {
        std::string kind;
        bool op, passthrough, removed;
        std::vector<std::string> params;
    };
    // Related names do not imply the same answers: relu is not an op while relu_generic,
    // relu_thresholded and relu_max are, and selu is a passthrough while elu is not. In this table
    // only identity is removed, and only prelu has a parameter.
    const std::vector<Row> rows = {
        {"relu", false, true, false, {}},          {"prelu", false, false, false, {"alpha"}},
        {"elu", false, false, false, {}},          {"selu", false, true, false, {}},
        {"softmax", false, false, false, {}},      {"hardmax", false, false, false, {}},
        {"log_softmax", false, false, false, {}},  {"relu_generic", true, false, false, {}},
        {"relu_thresholded", true, false, false, {}}, {"relu_max", true, false, false, {}},
        {"clip", true, false, false, {}},          {"hard_sigmoid", true, false, false, {}},
        {"identity", true, false, true, {}},       {"sigmoid", true, false, false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.kind);
        auto l = act(r.kind);
        EXPECT_EQ(l->is_op(), r.op);
        EXPECT_EQ(l->is_passthrough(), r.passthrough);
        // No graph is passed: for these kinds the answer comes from the layer alone.
        EXPECT_EQ(l->to_be_removed(nullptr), r.removed);
        EXPECT_EQ(l->_get_param_names(), r.params);
    }
    // Input 0 must stay, while the inputs after it may go.
    EXPECT_FALSE(relu->input_can_be_removed({0}));
    EXPECT_TRUE(relu->input_can_be_removed({1}));
    EXPECT_TRUE(relu->input_can_be_removed({2}));
    EXPECT_EQ(relu->get_json_input_layers().size(), 26u);

    struct Switch {
        AIFormatPtr in, out;
        bool to_first;
        std::optional<Direction> direction;
        bool expected;
    };
    // The first row is the one accepted combination: 8-bit input and output, a move to channel
    // first and no direction. The later rows each break a condition: a direction is named, the
    // move goes the other way, the input has 16 bits, or the output is float.
    const std::vector<Switch> switches = {
        {s8(), u8(), true, std::nullopt, true},
        {s8(), u8(), true, Direction::INPUT, false},
        {s8(), u8(), false, std::nullopt, false},
        {q(AIFormatType::SIGNED, 16, 0.1, 0), s8(), true, std::nullopt, false},
        {s8(), f32(), true, std::nullopt, false},
    };
    for (std::size_t i = 0; i < switches.size(); ++i) {
        SCOPED_TRACE(i);
        auto l = act("relu");
        l->set_format("in_0", switches[i].in);
        l->set_format("out_0", switches[i].out);
        EXPECT_EQ(l->can_switch_channel_position(switches[i].to_first, switches[i].direction), switches[i].expected);
    }
}

TEST(NonLinearity, ShapesAndComplexity) {
    auto relu = act("relu");
    const AIShapePtr in = nhwc(1, 4, 4, 8);
    const auto shapes = relu->compute_shapes(nullptr, {in}, std::nullopt);
    ASSERT_EQ(shapes.output_shapes.size(), 1u);
    // The output shape is the input's own shape pointer handed back, as a relu keeps its input's
    // shape.
    EXPECT_EQ(shapes.output_shapes[0], in);
    EXPECT_FALSE(relu->is_attribute("axis"));

    struct Axis {
        std::string kind;
        std::optional<std::string> original;
        std::int64_t orig_axis;
        AIShapeMap expected;
    };
    // Negative axes count from the end of the four dimensions: -1 becomes index 3, the channels,
    // and -2 becomes index 2, the width. The tag is then taken from the shape's map at that index.
    const std::vector<Axis> axes = {
        {"softmax", std::string("Softmax"), -1, AIShapeMap::CH},
        {"softmax", std::string("Softmax"), 3, AIShapeMap::CH},
        {"softmax", std::nullopt, 1, AIShapeMap::H},
        {"log_softmax", std::nullopt, -1, AIShapeMap::CH},
        {"hardmax", std::string("Hardmax"), -2, AIShapeMap::W},
    };
    for (const auto& a : axes) {
        SCOPED_TRACE(a.kind + " " + std::to_string(a.orig_axis));
        AILayerDescription d = describe(a.kind, {{"orig_axis", Value(a.orig_axis)}});
        d.original_layer_type = a.original;
        auto l = AILayerFactory::standard().create_layer(d);
        // The call matters for its side effect: it resolves orig_axis against the input shape and
        // stores the result as the "axis" attribute read on the next line. The relu above has no
        // orig_axis and gets no axis.
        l->compute_shapes(nullptr, {in}, std::nullopt);
        EXPECT_TRUE(value_is_axis(l->get_attribute("axis"), a.expected));
    }
    // Valid indices for four dimensions end at 3, so 4 is the first one too high. The layer is
    // still created, because the rank is not known until compute_shapes sees the input.
    auto out_of_range = act("softmax", {{"orig_axis", Value(4)}});
    EXPECT_EQ(message_of<IndexError>([&] { out_of_range->compute_shapes(nullptr, {in}, std::nullopt); }),
              "tuple index out of range");

    struct Cost {
        std::string kind;
        std::int64_t elements, macc;
    };
    // The cost is elements times a factor per kind: softmax 10 * 15 = 150, relu 1000 * 1, tan 7 *
    // 5 = 35, swish 3 * 11 = 33, hardmax 5 * 2 = 10. Identity has factor 0, which is still an
    // entry and not a missing cost.
    const std::vector<Cost> costs = {{"softmax", 10, 150}, {"relu", 1000, 1000}, {"identity", 10, 0},
                                     {"tan", 7, 35},       {"swish", 3, 33},     {"hardmax", 5, 10}};
    for (const auto& c : costs) {
        SCOPED_TRACE(c.kind);
        auto l = act(c.kind);
        const auto shape = std::make_shared<AIShape>(ShapeValues{1, c.elements}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH});
        const auto m = l->_get_complexity({shape}, {shape});
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->at(std::string(labels::N_MACC)).as_int(), c.macc);
    }
    // Pins the size of the cost table, so adding or dropping a kind has to be reflected here.
    EXPECT_EQ(NonLinearity::kOpCost.size(), 49u);
    // A kind without a cost names the layer and the kind.
    auto unknown = act("wavelet");
    // Four elements, used for both the unknown kind and the custom one. The unknown kind could be
    // created; it fails only once its cost is asked for.
    const auto shape = std::make_shared<AIShape>(ShapeValues{1, 4}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH});
    EXPECT_EQ(message_of<KeyError>([&] { unknown->_get_complexity({shape}, {shape}); }),
              "Activation layer act: no operation cost for kind 'wavelet'");
    // A merged ("custom") activation costs one per operation of its record.
    auto custom = act("custom");
    auto record = std::make_shared<ValueMap>();
    // The entries of "node" are empty because only their number counts: 3 operations on 4 elements
    // give the 12 expected below.
    record->insert_or_assign("node", Value(ValueList{Value(ValueMap{}), Value(ValueMap{}), Value(ValueMap{})}));
    custom->set_subgraph(record);
    const auto m = custom->_get_complexity({shape}, {shape});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->at(std::string(labels::N_MACC)).as_int(), 12);
}

TEST(NonLinearity, SoftmaxOutputsFloat) {
    // The flag passed to compute_formats must make no difference to a softmax, so both values go
    // through the same expectations.
    for (bool skip : {false, true}) {
        AIGraph g;
        auto producer = testing_support::stand_in("producer");
        producer->set_format("out_0", s8(0.2, 3));
        producer->set_format("out_1", u8(0.3, 4));
        auto sm = act("softmax");
        g.add_layer(producer);
        // The softmax hangs on the producer's output 1, so its input format has to be the unsigned
        // one. Taking output 0 by mistake would give s8(0.2, 3).
        g.add_layer(sm, {{producer, 1}});
        // A format already on the layer that disagrees with the producer's: the computed result
        // must follow the producer and still leave this one in place.
        sm->set_format("in_0", f32());
        const AIFormatMap f = sm->compute_formats(g, skip);
        EXPECT_EQ(*f.at("in_0"), *u8(0.3, 4));
        EXPECT_EQ(f.at("out_0"), AIFormat::get_default_float32());
        // The layer's own formats are not changed.
        EXPECT_EQ(sm->get_format("in_0"), f32());
        EXPECT_FALSE(sm->has_format("out_0"));
    }
    // By contrast, a relu's output takes over the format of the producer's output instead of
    // turning to float.
    AIGraph g;
    auto producer = testing_support::stand_in("producer");
    producer->set_format("out_0", s8(0.2, 3));
    auto relu = act("relu");
    g.add_layer(producer);
    g.add_layer(relu, {{producer, 0}});
    EXPECT_EQ(*relu->compute_formats(g).at("out_0"), *s8(0.2, 3));
}

// c_in and c_out say what the C formats must be after check_c_implementation: "f32" for float,
// "model" for the same format as in or out. lite tells whether the lite implementation is
// expected.
struct CCase {
    std::string kind;
    AIFormatPtr in, out;
    ValueMap attributes;
    std::string c_in, c_out;  // "f32", "model"
    bool lite;
    std::string function;     // "" when get_c_functions fails
};

TEST(NonLinearity, CImplementationAndKernels) {
    // A scale of 1/256 with zero point -128 spreads the 256 codes over 0 to 255/256, the range of
    // a softmax: code -128 is 0 and code 127 is 0.99609375.
    const AIFormatPtr sm_out = q(AIFormatType::SIGNED, 8, 0.00390625, -128);
    // The integer softmax needs both a signed input and exactly the sm_out format: the unsigned
    // input and the output scale of 0.004 each fall back to the float kernel. A 16-bit sigmoid
    // also becomes float, while the 8-bit sigmoid and hardmax keep their formats and then find no
    // kernel in get_c_functions.
    const std::vector<CCase> cases = {
        {"relu", f32(), f32(), {}, "f32", "f32", true, "forward_relu"},
        {"softplus", f32(), f32(), {}, "f32", "f32", false, "forward_soft_plus"},
        {"relu", s8(), s8(), {}, "model", "model", false, "forward_relu_integer"},
        {"relu", u8(), u8(), {}, "model", "model", false, "forward_relu_integer"},
        {"softmax", u8(), sm_out, {{"axis", Value("CH")}}, "f32", "f32", true, "forward_sm"},
        {"softmax", s8(), sm_out, {{"axis", Value("CH")}}, "model", "model", true, "forward_sm_integer"},
        {"softmax", s8(), s8(0.004, -128), {{"axis", Value("CH")}}, "f32", "f32", true, "forward_sm"},
        {"hardmax", s8(), s8(), {{"axis", Value("CH")}}, "model", "model", false, ""},
        {"not", boolean(), boolean(), {}, "model", "model", false, "forward_not"},
        {"sign", f32(), q(AIFormatType::SIGNED, 1, 2.0, 0), {}, "model", "model", false, "forward_sign_if32o1"},
        {"sigmoid", q(AIFormatType::SIGNED, 16, 0.001, 0), q(AIFormatType::SIGNED, 16, 0.001, 0), {}, "f32", "f32",
         true, "forward_sigmoid"},
        {"sigmoid", s8(), s8(), {}, "model", "model", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.in->str());
        auto l = act(c.kind, c.attributes);
        l->set_format("in_0", c.in);
        l->set_format("out_0", c.out);
        // get_shapes returns a reference, so the assignment sets the layer's own DL shapes. The C
        // shapes are left for check_c_implementation to fill, as tested below.
        l->get_shapes(Direction::INPUT, Implementation::DL) = {nhwc(1, 2, 2, 4)};
        l->get_shapes(Direction::OUTPUT, Implementation::DL) = {nhwc(1, 2, 2, 4)};
        Context context;
        l->check_c_implementation(nullptr, &context);
        // The C formats exist only after check_c_implementation, and the kernel choice further
        // down rests on them.
        EXPECT_EQ(*l->get_format("c_in_0"), c.c_in == "f32" ? *f32() : *c.in);
        EXPECT_EQ(*l->get_format("c_out_0"), c.c_out == "f32" ? *f32() : *c.out);
        EXPECT_EQ(l->_c_implementation() == AILayerLite::CImplementations::LITE, c.lite);
        EXPECT_EQ(l->get_shapes(Direction::INPUT, Implementation::C).size(), 1u);
        if (c.function.empty()) {
            // message_of reports "<no error>" when nothing was thrown, so this demands a KeyError
            // without fixing its wording.
            EXPECT_NE(message_of<KeyError>([&] { l->get_c_functions(); }), "<no error>");
        } else {
            // Three names come back. The second is the forward function, and the first is the
            // family, "sm" for softmax and "nl" for the other kinds here.
            const auto fns = l->get_c_functions();
            ASSERT_EQ(fns.size(), 3u);
            EXPECT_EQ(fns[1], c.function);
            EXPECT_EQ(fns[0], c.kind == "softmax" ? "sm" : "nl");
        }
    }
    // A hardmax off the channel axis has no kernel.
    auto h = act("hardmax", {{"axis", Value("H")}, {"orig_axis", Value(1)}});
    h->set_format("in_0", f32());
    h->set_format("out_0", f32());
    // The message gives both forms of the axis, the original index 1 and the resolved tag H, and
    // needs no graph or context.
    EXPECT_EQ(message_of<NotImplementedError>([&] { h->check_c_implementation(nullptr, nullptr); }),
              "hardmax on axis 1(H) not supported");
    // The refusal comes before c_in_0 is written, so the layer is not left with this format half
    // decided.
    EXPECT_FALSE(h->has_format("c_in_0"));
    // An 8-bit input with a float output has no kernel.
    auto m = act("relu");
    // The C formats are set by hand, without check_c_implementation, so that get_c_functions meets
    // this pair directly.
    m->set_format("c_in_0", s8());
    m->set_format("c_out_0", f32());
    EXPECT_EQ(message_of<AssertionError>([&] { m->get_c_functions(); }),
              "Unsupported input-output types: " + s8()->str() + "-->" + f32()->str());
}

TEST(NonLinearity, PreluSlopeFormats) {
    // One slope for each of the four channels, negative, zero and 1 included, so the fitted 8-bit
    // format has to cover both signs.
    auto alpha = std::make_shared<NdArray>(NdArray::from_values<float>({-0.5f, 0.25f, 1.0f, 0.0f}, {1, 1, 4}));
    // check_c_implementation writes formats into the layer, so each case builds its own. The name
    // "alpha" ties the slope's format to its weight shape, while the values travel in the "values"
    // entry of the parameter record.
    auto make = [&](AIFormatPtr slope_fmt) {
        AILayerDescription d = describe("prelu");
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(alpha));
        d.params = {ParamEntry(rec)};
        d.formats.insert_or_assign("in_0", s8());
        d.formats.insert_or_assign("out_0", s8());
        d.formats.insert_or_assign("alpha", slope_fmt);
        d.shapes.weight_dl.insert_or_assign(
            "alpha", std::make_shared<AIShape>(ShapeValues{1, 1, 4}, ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}));
        d.shapes.input_dl = {nhwc(1, 2, 2, 4)};
        d.shapes.output_dl = {nhwc(1, 2, 2, 4)};
        return std::dynamic_pointer_cast<NonLinearity>(AILayerFactory::standard().create_layer(d));
    };
    // A float slope of a TFLite model: an 8-bit signed format fitted to the slopes.
    auto l = make(f32());
    Context tflite;
    // The framework name decides what happens to a float slope next to 8-bit activations: "tflite"
    // quantises the slope, and "onnx" moves the activations to float.
    tflite.net_type = "tflite";
    l->check_c_implementation(nullptr, &tflite);
    // The expectation comes from the same fitting routine, 8 bits and signed, so the test checks
    // which fit is chosen and not its numbers.
    const AIFormat expected = quantization::int_format_find_params(*alpha, 8, true);
    EXPECT_EQ(*l->get_format("c_alpha"), expected);
    EXPECT_EQ(*l->get_format("c_in_0"), *s8());
    // The slope keeps its three dimensions in the C shapes; no batch axis is added.
    EXPECT_EQ(l->get_weight_shapes(Implementation::C).at("alpha")->get_values().size(), 3u);
    // ... of an ONNX model: all float.
    auto o = make(f32());
    Context onnx;
    onnx.net_type = "onnx";
    o->check_c_implementation(nullptr, &onnx);
    // in_0 was given as 8-bit signed, so the float here shows that the layer was switched over as
    // a whole and not only its slope.
    EXPECT_EQ(*o->get_format("c_in_0"), *f32());
    // An 8-bit slope keeps its format.
    auto i = make(s8(0.01, 0));
    i->check_c_implementation(nullptr, &tflite);
    EXPECT_EQ(*i->get_format("c_alpha"), *s8(0.01, 0));
}

// The lite prelu kernel reads one slope per element and gets no shape: a float prelu takes the
// lite interface only when its slope has the input's size; a per-channel slope stays legacy
// (forward_prelu broadcasts it).
TEST(NonLinearity, FloatPreluIsLiteOnlyWithOneSlopePerElement) {
    struct Case {
        ShapeValues slope;
        bool lite;
    };
    // The input has 2 * 2 * 4 = 16 elements without the batch. The first slope also has 16, the
    // second has 4 (one per channel) and the third has 2 (one per row), so only the first
    // qualifies.
    const Case cases[] = {{{2, 2, 4}, true}, {{1, 1, 4}, false}, {{2, 1, 1}, false}};
    for (const Case& c : cases) {
        // The values are all alike because only their number and shape influence the choice of
        // interface.
        std::vector<float> values(std::size_t(c.slope[0] * c.slope[1] * c.slope[2]), 0.25f);
        auto alpha = std::make_shared<NdArray>(NdArray::from_values<float>(values, {c.slope[0], c.slope[1], c.slope[2]}));
        AILayerDescription d = describe("prelu");
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(alpha));
        d.params = {ParamEntry(rec)};
        d.formats.insert_or_assign("in_0", f32());
        d.formats.insert_or_assign("out_0", f32());
        d.formats.insert_or_assign("alpha", f32());
        d.shapes.weight_dl.insert_or_assign(
            "alpha", std::make_shared<AIShape>(c.slope, ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}));
        d.shapes.input_dl = {nhwc(1, 2, 2, 4)};
        d.shapes.output_dl = {nhwc(1, 2, 2, 4)};
        auto l = std::dynamic_pointer_cast<NonLinearity>(AILayerFactory::standard().create_layer(d));
        Context tflite;
        tflite.net_type = "tflite";
        l->check_c_implementation(nullptr, &tflite);
        const auto apis = l->get_internal_apis();
        // LITE has to be among the offered interfaces in the first case and missing in the other
        // two. The first two slope dimensions are printed on failure to tell the cases apart.
        EXPECT_EQ(std::find(apis.begin(), apis.end(), ApiType::LITE) != apis.end(), c.lite) << c.slope[0] << c.slope[1];
        // The forward function is the same in all three cases; only the interface differs.
        EXPECT_EQ(l->get_c_functions()[1], "forward_prelu");
    }
}

TEST(NonLinearity, ParameterBlock) {
    auto plain = act("relu");
    // The first result holds the initialiser lines for the layer's C struct, the second the arrays
    // those lines refer to. Without a "params" attribute the pointer is an explicit NULL and there
    // is no array.
    auto [f1, a1] = plain->render_layer_params(CConf::object());
    EXPECT_EQ(f1, (std::vector<std::string>{".nl_params = NULL"}));
    EXPECT_TRUE(a1.empty());

    auto sm = act("softmax", {{"axis", Value("CH")}});
    auto [f2, a2] = sm->render_layer_params(CConf::object());
    ASSERT_EQ(f2.size(), 2u);
    EXPECT_EQ(f2[0], ".nl_params = NULL");
    // With the axis attribute set, the generated code names the axis in a second field, after the
    // parameter pointer.
    EXPECT_EQ(f2[1], fmt::format(".axis = {}", to_c(AIShapeMap::CH)));

    auto empty = act("relu");
    // An empty list is not the same as no list: the nl_params field is left out entirely instead
    // of being set to NULL.
    empty->set_attribute("params", Value(ValueList{}));
    auto [f3, a3] = empty->render_layer_params(CConf::object());
    EXPECT_TRUE(f3.empty());
    EXPECT_TRUE(a3.empty());

    auto clip = act("clip");
    clip->set_attribute("params", Value(ValueList{Value(0.0), Value(6.0)}));
    auto [f4, a4] = clip->render_layer_params(CConf::object());
    ASSERT_EQ(f4.size(), 1u);
    // The array is named after the layer, "act" plus "_nl_params", which keeps the arrays of
    // differently named layers apart in the generated code.
    EXPECT_EQ(f4[0], ".nl_params = &act_nl_params");
    ASSERT_EQ(a4.size(), 1u);
    // Two parameters, 0 and 6, give an array of size 2, stored with the C type of the float
    // format.
    EXPECT_EQ(a4[0]["size"], 2);
    EXPECT_EQ(a4[0]["c_type"], f32()->get_c_type());
}

TEST(NonLinearity, ClassLevelTables) {
    const auto keras = NonLinearity::get_supported_layers(DLFramework::KERAS);
    // The counts and the indexed entries pin both the contents and the order of the lists: moving
    // "Tanh" from index 34 would fail here even if no name were lost.
    ASSERT_EQ(keras.size(), 54u);
    EXPECT_EQ(keras[34], "Tanh");
    EXPECT_EQ(keras[35], "CustomAbs");
    const auto onnx = NonLinearity::get_supported_layers(DLFramework::ONNX);
    ASSERT_EQ(onnx.size(), 42u);
    EXPECT_EQ(onnx.back(), "Mish");
    EXPECT_NE(std::find(onnx.begin(), onnx.end(), "Celu"), onnx.end());  // spelt out at import, listed
    const auto tfl = NonLinearity::get_supported_layers(DLFramework::TFLITE);
    ASSERT_EQ(tfl.size(), 28u);
    EXPECT_EQ(tfl[8], "FlexErf");
    // PRELU has one parameter, its slope, and FlexErf has none. Names must match exactly: the
    // lower-case "prelu" is refused below, and the message repeats the number passed in.
    EXPECT_EQ(NonLinearity::get_tflite_params_count("PRELU", 3), 1);
    EXPECT_EQ(NonLinearity::get_tflite_params_count("FlexErf", 1), 0);
    EXPECT_EQ(message_of<AssertionError>([] { NonLinearity::get_tflite_params_count("ADD", 2); }),
              "Unexpected tflite layer type: ADD(2)");
    EXPECT_EQ(message_of<AssertionError>([] { NonLinearity::get_tflite_params_count("prelu", 1); }),
              "Unexpected tflite layer type: prelu(1)");
    // The prefix depends on the operator: "ops." with a snake-case name, "layers.", "qkeras.", or
    // a "(Custom)" suffix in place of the Custom prefix. Relu6 and relu6 share one short name.
    const std::vector<std::pair<std::string, std::string>> short_names = {
        {"Relu6", "ops.relu6"},       {"relu6", "ops.relu6"},           {"LogicalNot", "ops.logical_not"},
        {"HardSilu", "ops.hard_silu"}, {"QActivation", "qkeras.QActivation"}, {"ELU", "layers.ELU"},
        {"CustomClip", "Clip(Custom)"}, {"CustomReciprocal", "Reciprocal(Custom)"}};
    for (const auto& [name, expected] : short_names) EXPECT_EQ(NonLinearity::_get_keras_short_name(name), expected);
    // A name without an entry raises; it is not passed through unchanged.
    EXPECT_EQ(message_of<AssertionError>([] { NonLinearity::_get_keras_short_name("Sigmoid"); }),
              "_get_keras_short_name to be set for Sigmoid");
    // The factory's operator maps hold each name once.
    for (DLFramework fw : {DLFramework::KERAS, DLFramework::ONNX, DLFramework::TFLITE})
        EXPECT_NO_THROW(AILayerFactory::standard().get_dl_layer_int_layer(fw, false));
    // A lookup by TFLite operator name has to lead to this class, as LOGISTIC does although its
    // kind is called sigmoid.
    EXPECT_EQ(AILayerFactory::standard().get_layer_class(DLFramework::TFLITE, "LOGISTIC", false).name, "NonLinearity");
}

// TFLite activation operators of the shared models: layers, kinds, output shapes, kernels.
TEST(NonLinearity, TfliteImportOfTheSharedActivationModels) {
    const fs::path dir = kModels / "tflite" / "glow-ops";
    if (!fs::exists(dir)) GTEST_SKIP() << "no shared models at " << dir;
    struct Case {
        std::string model;
        std::vector<std::string> kinds;  // of the layers, in order
        std::string kernel;              // float kernel of the last layer
    };
    // Kind and kernel need not share a name: relu6 is a relu with an upper bound and runs on the
    // clip kernel, while leaky_relu stays a relu and keeps the relu kernel. The model logical_not
    // gives the kind "not".
    const std::vector<Case> cases = {
        {"relu", {"relu"}, "forward_relu"},
        {"relu6", {"relu"}, "forward_clip"},
        {"relu_n1to1", {"clip"}, "forward_clip"},
        {"sigmoid", {"sigmoid"}, "forward_sigmoid"},
        {"tanh", {"tanh"}, "forward_tanh"},
        {"leaky_relu", {"relu"}, "forward_relu"},
        {"prelu", {"prelu"}, "forward_prelu"},
        {"hardSwish", {"hard_swish"}, "forward_hard_swish"},
        {"exp", {"exp"}, "forward_exp"},
        {"log", {"log"}, "forward_log"},
        {"abs", {"abs"}, "forward_abs"},
        {"neg", {"neg"}, "forward_neg"},
        {"sqrt", {"sqrt"}, "forward_sqrt"},
        {"rsqrt", {"rsqrt"}, "forward_rsqrt"},
        {"sin", {"sin"}, "forward_sin"},
        {"cos", {"cos"}, "forward_cos"},
        {"floor", {"floor"}, "forward_floor"},
        {"ceil", {"ceil"}, "forward_ceil"},
        {"round", {"round"}, "forward_round"},
        {"square", {"square"}, "forward_square"},
        {"softmax", {"softmax"}, "forward_sm"},
        {"log_softmax", {"log_softmax"}, "forward_log_sm"},
        {"logical_not", {"not"}, "forward_not"},
    };
    const TfliteHelper helper;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path file = dir / (c.model + ".tflite");
        // Once the folder exists, each listed model must be in it; a missing file is a failure and
        // not a skip.
        ASSERT_TRUE(fs::exists(file));
        const auto model = TfliteModel::load(file.string());
        const ordered_json json = ordered_json::parse(testing_support::tflite_to_json(file));
        const auto& sub = json["subgraphs"][0];
        // A single operator per model lets the whole result be judged from op(0).
        ASSERT_EQ(sub["operators"].size(), 1u);
        const auto& op_json = sub["operators"][0];
        Context context;
        const auto& op = model->op(0);
        // The importer expects the output formats keyed out_0, out_1 and so on, so they are read
        // from the operator's output tensors first.
        const auto outputs = extract_tensors(*model, op.outputs());
        std::vector<std::pair<std::string, AIFormatPtr>> out_fmts;
        for (std::size_t i = 0; i < outputs.size(); ++i)
            out_fmts.emplace_back(fmt::format("out_{}", i), helper.to_ir_format(context, outputs[i]));
        auto imported = NonLinearity::import_tflite_layer(TfliteImportCall{nullptr, context, *model, op, helper, 0, out_fmts});
        ASSERT_EQ(imported.size(), c.kinds.size());
        // Shapes from flatc's reading of the model: input of the operator, and its output.
        auto shape_of = [&](int tensor) {
            ShapeValues v;
            for (const auto& d : sub["tensors"][tensor]["shape"]) v.push_back(d.get<std::int64_t>());
            return std::make_shared<AIShape>(v, true);
        };
        // Operand 0 is the data input. For prelu the slope is a further operand and has no part in
        // the shape.
        AIShapePtr shape = shape_of(op_json["inputs"][0].get<int>());
        const AIShapePtr expected = shape_of(op_json["outputs"][0].get<int>());
        AILayerPtr last;
        for (std::size_t i = 0; i < imported.size(); ++i) {
            // The importer returns the description and the parameter records separately, without
            // name, type or id. They are joined here because create_layer needs the complete
            // description.
            AILayerDescription d = imported[i].first;
            d.name = fmt::format("{}_{}", c.model, i);
            d.original_layer_type = helper.get_layer_type(*model, op);
            d.original_id = 0;
            for (const auto& rec : imported[i].second) d.params.emplace_back(rec);
            auto layer = AILayerFactory::standard().create_layer(d);
            EXPECT_EQ(layer->get_attribute("nonlinearity").as_string(), c.kinds[i]);
            // shape is overwritten with this layer's output, so the next layer starts from it and
            // the value left after the loop is the output of the whole chain.
            shape = layer->compute_shapes(nullptr, {shape}, std::nullopt).output_shapes.at(0);
            layer->set_shapes({shape}, Direction::INPUT, Implementation::DL);
            layer->set_shapes({shape}, Direction::OUTPUT, Implementation::DL);
            last = layer;
        }
        EXPECT_EQ(shape->get_values(), expected->get_values());
        // Float model: float formats, then the activation's final form and its float kernel.
        auto nl = std::dynamic_pointer_cast<NonLinearity>(last);
        // Formats the import has already set are kept; float is filled in only where none exists.
        if (!nl->has_format("in_0")) nl->set_format("in_0", f32());
        if (!nl->has_format("out_0")) nl->set_format("out_0", f32());
        // The slope needs a format of its own before check_c_implementation, which decides the
        // slope's C format too.
        if (nl->has_format("alpha") == false && c.model == "prelu") nl->set_format("alpha", f32());
        nl->check_c_implementation(nullptr, &context);
        AIGraph g;
        g.add_layer(nl);
        // The kernel is read only after the C formats are set and this rewrite has run, since the
        // rewrite can change the form the activation ends in.
        nl->optimize(&g, RewriteKind::OPT_CONVERT_NON_LINEARITY, nullptr, nullptr);
        EXPECT_EQ(nl->get_c_functions().at(1), c.kernel);
    }
}

// Every TFLite operator the class lists, imported from a one-operator model: each layer it gives
// has an operation cost, so no imported activation stops the complexity count.
// PRELU needs its slope operand and is imported from the shared model above.
TEST(NonLinearity, EveryImportedTfliteOperatorHasACost) {
    const TfliteHelper helper;
    std::size_t layers = 0;
    for (const std::string& name : NonLinearity::class_record.operators.tflite) {
        // Operators are taken from the class's own list, so a newly listed one is tested here
        // without a change to the loop.
        if (name == "PRELU") continue;
        SCOPED_TRACE(name);
        const auto model = TfliteModel::from_bytes(
            testing_support::tflite_from_json(testing_support::one_operator_json(name)), name + ".tflite");
        Context context;
        const auto& op = model->op(0);
        const std::vector<std::pair<std::string, AIFormatPtr>> out_fmts = {{"out_0", f32()}};
        const auto imported = NonLinearity::import_tflite_layer(TfliteImportCall{nullptr, context, *model, op, helper, 0, out_fmts});
        // Stops at an operator that yields no layers. The total at the end relies on this.
        ASSERT_FALSE(imported.empty());
        for (std::size_t i = 0; i < imported.size(); ++i) {
            AILayerDescription d = imported[i].first;
            d.name = fmt::format("act_{}", i);
            d.original_layer_type = name;
            d.original_id = 0;
            const auto layer = std::dynamic_pointer_cast<NonLinearity>(AILayerFactory::standard().create_layer(d));
            ASSERT_NE(layer, nullptr);
            SCOPED_TRACE(layer->get_attribute("nonlinearity").as_string());
            // Two elements are enough: the question is whether a cost exists for the kind, not how
            // large it is.
            const auto shape = std::make_shared<AIShape>(ShapeValues{1, 2}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH});
            // Declared outside the macro so that the value assigned inside EXPECT_NO_THROW can be
            // checked on the next line. A kind missing from the table would raise a KeyError here,
            // as "wavelet" does above.
            std::optional<ValueMap> macc;
            EXPECT_NO_THROW(macc = layer->_get_complexity({shape}, {shape}));
            EXPECT_TRUE(macc.has_value());
            ++layers;
        }
    }
    // As each operator gave at least one layer, a total equal to the number of operators also
    // means that none gave more than one.
    EXPECT_EQ(layers, NonLinearity::class_record.operators.tflite.size() - 1);  // less PRELU
}

TEST(NonLinearity, TfliteImportRefusals) {
    const fs::path file = kModels / "tflite" / "glow-ops" / "add.tflite";
    if (!fs::exists(file)) GTEST_SKIP() << "no shared models";
    const auto model = TfliteModel::load(file.string());
    const TfliteHelper helper;
    Context context;
    // ADD is not an activation. The output formats are left empty because the operator type alone
    // is enough for the refusal, and the message names that type.
    EXPECT_EQ(message_of<AssertionError>(
                  [&] { NonLinearity::import_tflite_layer(TfliteImportCall{nullptr, context, *model, model->op(0), helper, 0, {}}); }),
              "Unexpected layer type ADD");
}

}  // namespace
}  // namespace unity_test_nonlinearity
}  // namespace corvane
