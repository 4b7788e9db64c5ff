// A convolution made from an ONNX Conv or QLinearConv node, on hand-made graphs: the node's
// constant inputs (weights, bias, quantisation scales and zero points) become the layer's
// parameters and formats, and the weights decide the attributes. Layouts follow the ONNX
// operator definitions: weights (M, C / group, kH[, kW]), pads (H begin, W begin, H end, W end).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

using testing_support::message_of;
using V = std::vector<std::int64_t>;

// Moves the array behind a shared pointer. Later checks compare such pointers, so they hold only
// if the layer keeps this very array and not a copy of equal content.
NdArrayPtr arr(NdArray a) { return std::make_shared<NdArray>(std::move(a)); }
// One scale and one zero point of 0, so a per-tensor symmetric format. Two calls give two separate
// objects, which lets a test tell by pointer which of them a layer took.
AIFormatPtr s8(double scale) {
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale}, std::vector<AIZeroPoint>{0},
                                            AIQuantizerType::UNIFORM);
}

// What the ONNX import leaves: no filter count, filter size or bias flag yet.
std::shared_ptr<Conv2D> onnx_conv(const std::string& type, std::optional<std::int64_t> groups = std::nullopt,
                                  V orig_pad = {}, std::optional<Value> dilation = std::nullopt) {
    AILayerDescription d;
    d.name = "conv";
    d.layer_type = AILayerType::CONV_2D;
    d.original_layer_type = type;
    d.attributes = std::make_shared<ValueMap>();
    auto& a = *d.attributes;
    // An empty Value means "not known yet". The key is present, but reads as none until the
    // weights give the filter size; the same holds for use_bias and orig_num_filters below.
    a.insert_or_assign("filter_size", Value());
    a.insert_or_assign("stride", Value(V{1, 1}));
    a.insert_or_assign("use_bias", Value());
    a.insert_or_assign("orig_num_filters", Value());
    // In ONNX, NOTSET means that the explicit pads count, so orig_pad is what the padding comes
    // from. With orig_pad empty, the layer ends up without a pad attribute.
    a.insert_or_assign("pad_strategy", Value("NOTSET"));
    a.insert_or_assign("orig_pad", Value(orig_pad));
    // Without a group count the key is left out instead of being set to 1, so the layer has to
    // work with a missing attribute. The same goes for dilation.
    if (groups) a.insert_or_assign("groups", Value(*groups));
    if (dilation) a.insert_or_assign("dilation", *dilation);
    return make_layer<Conv2D>(std::move(d));
}

// The convolution in a graph fed by the data input "x" and `producers` more stand-ins.
struct Graph {
    AIGraph graph;
    std::shared_ptr<Conv2D> conv;
    // Index 0 is the data input "x" and constants start at 1, so a producer's index equals that of
    // its value in the ValueArrays a test passes.
    std::vector<std::shared_ptr<testing_support::StandInLayer>> producers;
};

std::unique_ptr<Graph> graph_of(std::shared_ptr<Conv2D> conv, int producers) {
    auto g = std::make_unique<Graph>();
    g->conv = std::move(conv);
    std::vector<LayerOutput> inputs;
    for (int i = 0; i <= producers; ++i) {
        auto p = testing_support::stand_in(i == 0 ? "x" : "c" + std::to_string(i));
        g->graph.add_layer(p);
        g->producers.push_back(p);
        inputs.push_back({p, 0});
    }
    g->graph.add_layer(g->conv, inputs);
    return g;
}

// The per-axis form in which the layer holds its dilation: one entry for H and one for W.
Value axis_map(std::int64_t h, std::int64_t w) {
    ValueMap m;
    m.insert_or_assign("H", Value(h));
    m.insert_or_assign("W", Value(w));
    return Value(std::move(m));
}

// Each case absorbs constants into a fresh layer, then checks the format picked, the stored weight
// shape with its axis meaning, the derived attributes, and whether a bias was taken.
TEST(Conv2DConstants, ConvTakesWeightsAndBiasFromItsProducers) {
    // Different scales on purpose: f goes on producers' inputs and g on their outputs, so the
    // format found on the layer shows which side it was read from.
    const auto f = s8(0.5), g = s8(0.25);
    struct Case {
        const char* what;
        NdShape weights;
        std::optional<std::int64_t> groups;
        int producers;  // besides the data input
        bool placeholder = false;
        bool in_format = false, out_format = false;
        // Differs from the given shape only for the one-dimensional kernel, where (16, 4, 5) gains
        // a trailing axis of 1 and becomes (16, 4, 5, 1).
        NdShape stored;  // the weights as the layer keeps them
        ShapeMap axes;
        bool depthwise = false;
        // Filters per group, that is, the first weight axis divided by the groups: 64 / 4 = 16 for
        // the grouped case, 32 / 32 = 1 for the depthwise one, and 8 with no groups given.
        std::int64_t num_filters = 0;
    };
    const ShapeMap regular{AIShapeMap::CH, AIShapeMap::CH_IN, AIShapeMap::H, AIShapeMap::W};
    // Depthwise weights keep their memory order but swap the meaning of the first two axes: in
    // (32, 1, 3, 3) the 32 counts input channels and the 1 is the filters for each of them.
    const ShapeMap dw{AIShapeMap::CH_IN, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};
    // A second weight axis of 1 does not make a convolution depthwise by itself: (8, 1, 3, 3)
    // without groups stays regular, while (32, 1, 3, 3) with 32 groups is depthwise.
    const std::vector<Case> cases{
        {"placeholder weights: their output format", {8, 3, 3, 3}, std::nullopt, 1, true, true, true, {8, 3, 3, 3}, regular, false, 8},
        {"constant weights: their input format", {8, 3, 3, 3}, std::nullopt, 1, false, true, true, {8, 3, 3, 3}, regular, false, 8},
        {"no format: float32", {8, 3, 3, 3}, std::nullopt, 1, false, false, true, {8, 3, 3, 3}, regular, false, 8},
        {"with a bias", {8, 3, 3, 3}, std::nullopt, 2, true, true, true, {8, 3, 3, 3}, regular, false, 8},
        {"depthwise", {32, 1, 3, 3}, 32, 1, true, true, true, {32, 1, 3, 3}, dw, true, 1},
        {"grouped", {64, 16, 3, 3}, 4, 1, true, true, true, {64, 16, 3, 3}, regular, false, 16},
        {"one input channel, one group", {8, 1, 3, 3}, std::nullopt, 1, true, true, true, {8, 1, 3, 3}, regular, false, 8},
        {"one-dimensional kernel", {16, 4, 5}, std::nullopt, 1, true, true, true, {16, 4, 5, 1}, regular, false, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto gr = graph_of(onnx_conv("Conv", c.groups), c.producers);
        // Starts at 1 to leave the data input without formats. Where there is a bias producer, it
        // gets the same settings as the weights producer.
        for (std::size_t i = 1; i < gr->producers.size(); ++i) {
            gr->producers[i]->answers_placeholder = c.placeholder;
            if (c.in_format) gr->producers[i]->set_format("in_0", f);
            if (c.out_format) gr->producers[i]->set_format("out_0", g);
        }
        // Zeros are enough, since only the shapes decide the attributes checked here. The bias has
        // one value per output channel, the first weight axis.
        const NdArrayPtr w = arr(NdArray::zeros(c.weights));
        const NdArrayPtr b = arr(NdArray::zeros({c.weights[0]}));
        // The null in slot 0 stands for the data input, which has no constant value. The bias is
        // passed in each case, even when the graph has no producer for it.
        gr->conv->absorb_constant_inputs({}, AILayer::ValueArrays{nullptr, w, b});
        Conv2D& l = *gr->conv;
        // A placeholder producer gives its output format and another one its input format. An
        // output format alone on a producer that is no placeholder does not count: the "no format"
        // case sets g there and still expects float32.
        const AIFormatPtr expected_fmt = !c.in_format && !c.out_format ? AIFormat::get_default_float32()
                                         : c.placeholder                 ? g
                                         : c.in_format                   ? f
                                                                         : AIFormat::get_default_float32();
        EXPECT_EQ(l.get_format("weights"), expected_fmt);
        const ParamList& p = l.get_params();
        ASSERT_EQ(p.size(), c.producers == 2 ? 2u : 1u);
        EXPECT_EQ(p[0]->at("values").as_array()->shape(), c.stored);
        EXPECT_EQ(*l.get_weight_shapes(Implementation::DL).at("weights"), AIShape(c.stored, c.axes));
        EXPECT_EQ(l.get_attribute("is_depthwise").as_bool(), c.depthwise);
        EXPECT_EQ(l.get_attribute("num_filters").as_int(), c.num_filters);
        EXPECT_EQ(l.get_attribute("filter_size").as_list().size(), 2u);
        // Read from the stored shape, so a one-dimensional kernel of 5 also gives two entries, {5,
        // 1}.
        EXPECT_EQ(l.get_attribute("filter_size"), Value(V{c.stored[2], c.stored[3]}));
        EXPECT_EQ(l.get_attribute("dilation"), axis_map(1, 1));
        EXPECT_FALSE(l.is_attribute("pad"));
        if (c.producers == 2) {
            // A bias only with a third producer; its format is that producer's.
            EXPECT_TRUE(l.get_attribute("use_bias").as_bool());
            // Pointer comparison: the layer must hold the array it was handed.
            EXPECT_EQ(p[1]->at("values").as_array(), b);
            EXPECT_EQ(l.get_format("bias"), expected_fmt);
            EXPECT_EQ(*l.get_weight_shapes(Implementation::DL).at("bias"), AIShape({c.weights[0]}, {AIShapeMap::CH}));
        } else {
            // The third value is ignored without its producer.
            EXPECT_FALSE(l.get_attribute("use_bias").as_bool());
            EXPECT_FALSE(l.has_format("bias"));
            EXPECT_FALSE(l.get_weight_shapes(Implementation::DL).contains("bias"));
        }
        // Complete now: a second call changes nothing.
        l.absorb_constant_inputs({}, AILayer::ValueArrays{nullptr, w, b});
        EXPECT_EQ(l.get_params().size(), p.size());
    }
}

// The explicit pads resolve with the filter; a given dilation stays; the layer then computes its
// ONNX output shape: H (10 + 1 + 3 - 5) / 1 + 1 = 10 with dilation 2 on a 3-tap filter, W
// (12 + 2 + 4 - 3) / 1 + 1 = 16.
TEST(Conv2DConstants, PadsAndDilationThenTheOutputShape) {
    // The pads are in ONNX order: 1 and 2 begin H and W, 3 and 4 end them. The four values differ,
    // so any mix-up of axis or side would show.
    auto gr = graph_of(onnx_conv("Conv", std::nullopt, {1, 2, 3, 4}, axis_map(2, 1)), 1);
    gr->conv->absorb_constant_inputs({}, AILayer::ValueArrays{nullptr, arr(NdArray::zeros({8, 3, 3, 3}))});
    Conv2D& l = *gr->conv;
    EXPECT_EQ(l.get_attribute("dilation"), axis_map(2, 1));
    ValueMap pad;
    // Pairs the begin and end of one axis, which lie two places apart in the ONNX list: entries 0
    // and 2 for H, 1 and 3 for W.
    pad.insert_or_assign("H", PaddingLayer::pad_pair(1, 3));
    pad.insert_or_assign("W", PaddingLayer::pad_pair(2, 4));
    EXPECT_EQ(l.get_attribute("pad"), Value(pad));
    const auto in = std::make_shared<AIShape>(AIShape(V{1, 3, 10, 12}, false));
    const auto out = l.compute_shapes(&gr->graph, {in}, std::nullopt).output_shapes;
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0]);
    EXPECT_EQ(out[0]->get_values({AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W}), (V{8, 10, 16}));
}

// QLinearConv: inputs 1, 2 (input scale, zero point), 4, 5 (weights), 6, 7 (output) give the
// formats; 3 the weights; 8 the optional bias, at input scale x weight scale (float32 product).
TEST(Conv2DConstants, QLinearConvTakesItsQuantisationFromItsInputs) {
    // An empty shape makes a true scalar of rank 0, the form of a per-tensor scale, unlike a
    // one-element vector.
    auto scalar_f = [](float v) { return arr(NdArray::from_values<float>({v}, {})); };
    // Slot 0 stays null because the data input is not constant.
    AILayer::ValueArrays v(9);
    v[1] = scalar_f(0.05f);
    // A scale does not tell signedness, so the zero point's element type has to: int8 here goes
    // with a signed input format, uint8 in slot 7 with an unsigned output format.
    v[2] = arr(NdArray::from_values<std::int8_t>({-3}, {}));
    v[3] = arr(NdArray::zeros({2, 4, 3, 3}, DType::Int8));
    // Two scales for the two filters of the weights, so quantisation is per output channel and the
    // derived bias format needs two scales as well.
    v[4] = arr(NdArray::from_values<float>({0.2f, 0.3f}));
    v[5] = arr(NdArray::from_values<std::int8_t>({0, 0}));
    v[6] = scalar_f(0.5f);
    v[7] = arr(NdArray::from_values<std::uint8_t>({7}, {}));
    v[8] = arr(NdArray::from_values<std::int32_t>({10, -10}));
    // Nine values include the bias and eight stop before it. The graph has nine inputs both times,
    // so here the number of values decides on the bias, not the producers as for Conv.
    for (std::size_t n : {9u, 8u}) {
        SCOPED_TRACE(n);
        auto gr = graph_of(onnx_conv("QLinearConv"), 8);
        Conv2D& l = *gr->conv;
        l.absorb_constant_inputs({}, AILayer::ValueArrays(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)));
        const AIFormat& in = *l.get_format("in_0");
        EXPECT_TRUE(in.is_signed() && in.get_bit_size() == 8) << in.str();
        // The float is widened to double, not rounded back to decimal: 0.05f as a double is not
        // equal to 0.05, so the expected value needs the same cast.
        EXPECT_EQ(*in.get_scale(), (std::vector<double>{static_cast<double>(0.05f)}));
        EXPECT_EQ(in.get_zero(std::vector<AIZeroPoint>{}), (std::vector<AIZeroPoint>{-3}));
        const AIFormat& out = *l.get_format("out_0");
        EXPECT_TRUE(out.is_unsigned() && out.get_bit_size() == 8) << out.str();
        EXPECT_EQ(out.get_zero(std::vector<AIZeroPoint>{}), (std::vector<AIZeroPoint>{7}));
        const AIFormat& w = *l.get_format("weights");
        EXPECT_EQ(*w.get_scale(), (std::vector<double>{static_cast<double>(0.2f), static_cast<double>(0.3f)}));
        EXPECT_EQ(l.get_params()[0]->at("values").as_array(), v[3]);
        EXPECT_EQ(l.get_attribute("num_filters").as_int(), 2);
        EXPECT_EQ(l.get_attribute("filter_size"), Value(V{3, 3}));
        if (n == 9) {
            ASSERT_EQ(l.get_params().size(), 2u);
            EXPECT_TRUE(l.get_attribute("use_bias").as_bool());
            const AIFormat& b = *l.get_format("bias");
            EXPECT_TRUE(b.is_signed() && b.get_bit_size() == 32) << b.str();
            // numpy: np.float32(0.05) * np.float32([0.2, 0.3])
            EXPECT_EQ(*b.get_scale(), (std::vector<double>{0.010000000707805157, 0.015000000596046448}));
            EXPECT_EQ(b.get_zero(std::vector<AIZeroPoint>{}), (std::vector<AIZeroPoint>{0, 0}));
        } else {
            EXPECT_EQ(l.get_params().size(), 1u);
            EXPECT_FALSE(l.get_attribute("use_bias").as_bool());
            EXPECT_FALSE(l.has_format("bias"));
        }
    }
}

// Entries that are not constant, too few inputs or weights of the wrong rank are refused before
// anything is written.
TEST(Conv2DConstants, RefusedEntriesLeaveTheLayerUnchanged) {
    const NdArrayPtr w = arr(NdArray::zeros({8, 3, 3, 3}));
    AILayer::ValueArrays q(9);
    q[1] = arr(NdArray::from_values<float>({0.05f}, {}));
    q[2] = arr(NdArray::from_values<std::int8_t>({0}, {}));
    q[3] = arr(NdArray::zeros({2, 4, 3, 3}, DType::Int8));
    q[4] = nullptr;  // the weight scale is computed by another node
    q[5] = arr(NdArray::from_values<std::int8_t>({0}, {}));
    // The output shares the input's scale and zero point arrays, so slot 4 is the one constant
    // after the data input that is absent.
    q[6] = q[1];
    q[7] = q[2];
    q[8] = arr(NdArray::zeros({2}, DType::Int32));
    const std::string not_constant = "Convolution with multiple not constant inputs not supported";
    struct Case {
        const char* what;
        std::string type;
        int producers;
        AILayer::ValueArrays values;
        std::string kind, message;
    };
    // The seven-input case still contains the null in slot 4 but expects the message about the
    // count, so the count has to be tested before the entries. The missing bias case has good
    // weights, which must not be stored before the bias is looked at.
    const std::vector<Case> cases{
        {"Conv weights not constant", "Conv", 1, {nullptr, nullptr}, "not implemented", not_constant},
        {"Conv bias not constant", "Conv", 2, {nullptr, w, nullptr}, "not implemented", not_constant},
        {"QLinearConv weight scale not constant", "QLinearConv", 8, q, "not implemented",
         not_constant + ": input 4 of conv is not constant"},
        {"QLinearConv with seven inputs", "QLinearConv", 6, AILayer::ValueArrays(q.begin(), q.begin() + 7), "model",
         "The QLinearConv conv has 7 inputs: 8 or 9 are needed"},
        {"weights of two axes", "Conv", 1, {nullptr, arr(NdArray::zeros({8, 27}))}, "model",
         "The weights of the convolution conv have 2 axes, not 3 or 4: (8, 27)"},
        {"Conv without a weights producer", "Conv", 0, {nullptr, w}, "model", "The convolution conv has no weights input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto gr = graph_of(onnx_conv(c.type), c.producers);
        Conv2D& l = *gr->conv;
        // Gives the producers a format the layer could copy, so that a format written before the
        // refusal would be found below.
        for (std::size_t i = 1; i < gr->producers.size(); ++i) gr->producers[i]->set_format("in_0", s8(0.5));
        // A copy and not a reference, or the comparison at the end would compare the attributes
        // with themselves.
        const ValueMap attributes_before = l.get_attributes();
        auto absorb = [&] { l.absorb_constant_inputs({}, c.values); };
        // The exception type is a template argument fixed at compile time, so the case's kind
        // selects between two calls.
        if (c.kind == "model") {
            EXPECT_EQ(message_of<InvalidModelError>(absorb), c.message);
        } else {
            EXPECT_EQ(message_of<NotImplementedError>(absorb), c.message);
        }
        EXPECT_TRUE(l.get_params().empty());
        EXPECT_TRUE(l.get_formats().empty());
        EXPECT_TRUE(l.get_weight_shapes(Implementation::DL).empty());
        EXPECT_EQ(l.get_attributes(), attributes_before);
    }
}

// A layer that knows its filter count is complete: nothing is taken. One whose count the import
// kept takes only that. Any other original type derives the attributes from the weights it holds.
TEST(Conv2DConstants, CompleteLayersAndOtherOrigins) {
    const AILayer::ValueArrays values{nullptr, arr(NdArray::zeros({8, 3, 3, 3}))};
    auto done = graph_of(onnx_conv("Conv"), 1);
    // 4 differs from the 8 that the weights would give, so an overwritten count would be noticed.
    done->conv->set_attribute("num_filters", Value(4));
    done->conv->absorb_constant_inputs({}, values);
    EXPECT_TRUE(done->conv->get_params().empty());
    EXPECT_FALSE(done->conv->has_format("weights"));
    EXPECT_EQ(done->conv->get_attribute("num_filters").as_int(), 4);

    // This layer is in no graph: with the count already kept, the call must finish without
    // producers to look at.
    auto kept = onnx_conv("Conv");
    kept->set_attribute("orig_num_filters", Value(16));
    kept->absorb_constant_inputs({}, values);
    EXPECT_EQ(kept->get_attribute("num_filters").as_int(), 16);
    EXPECT_TRUE(kept->get_params().empty());
    EXPECT_TRUE(kept->get_attribute("filter_size").is_none());

    auto other = onnx_conv("Conv2D", 2);
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(arr(NdArray::zeros({6, 2, 5, 3}))));
    other->set_params({rec});
    other->absorb_constant_inputs({}, values);
    ASSERT_EQ(other->get_params().size(), 1u);
    // Six filters over 2 groups give 3 per group. The values passed in play no part: their weights
    // would have given a 3x3 filter, not 5x3.
    EXPECT_EQ(other->get_attribute("num_filters").as_int(), 3);
    EXPECT_EQ(other->get_attribute("filter_size"), Value(V{5, 3}));
    // The layer holds a single parameter record, the weights, so there is no bias.
    EXPECT_FALSE(other->get_attribute("use_bias").as_bool());

    auto empty = onnx_conv("Conv2D");
    EXPECT_EQ(message_of<AssertionError>([&] { empty->absorb_constant_inputs({}, values); }),
              "conv (Conv2D) has no weights to take its filters from");

    EXPECT_EQ(other->get_json_input_layers(),
              (std::set<std::string>{"Conv1D", "Conv2D", "DepthwiseConv1D", "DepthwiseConv2D", "SeparableConv1D", "SeparableConv2D"}));
}

}  // namespace
}  // namespace corvane
