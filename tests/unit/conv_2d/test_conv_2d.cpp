// The convolution layer on its own: construction checks, attribute normalisation, output shapes,
// pad resolution, multiply-accumulate counts and the W axis.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

using testing_support::message_of;
using V = std::vector<std::int64_t>;

// Drives single Conv2D layers without a graph and checks each result against numbers that can be
// worked out by hand. A ConvSpec is edited, conv() turns it into a layer description, and
// construction itself already refuses a bad one. The shape, complexity and attribute methods are
// then called directly on the layer or on a bare attribute map. Pad resolution keeps state: the
// first compute_shapes call turns pad_strategy into a stored pad attribute, and later calls use
// that stored value, so the order of calls matters in those tests.
Value pad_map(std::int64_t hb, std::int64_t he, std::int64_t wb, std::int64_t we) {
    ValueMap m;
    m.insert_or_assign("H", PaddingLayer::pad_pair(hb, he));
    m.insert_or_assign("W", PaddingLayer::pad_pair(wb, we));
    return Value(std::move(m));
}
// With std::nullopt the W key is left out altogether, which is not the same as W = 1: dil(2,
// std::nullopt) yields {H: 2}, for which _conv_shape gives no shape on a two-dimensional input,
// while normalisation completes it to W = 1.
Value dil(std::int64_t h, std::optional<std::int64_t> w = 1) {
    ValueMap m;
    m.insert_or_assign("H", Value(h));
    if (w) m.insert_or_assign("W", Value(*w));
    return Value(std::move(m));
}

// The defaults describe a plain unpadded 3x3 convolution with stride 1 and two filters, so a test
// changes just what it is about. An empty optional keeps its attribute out of the map, which the
// layer can tell from a zero pad. groups and grouped are independent: 32 filters with groups = 4
// give 32 output channels when grouped is set and 128 when it is not.
struct ConvSpec {
    V filter{3, 3};
    V stride{1, 1};
    std::optional<Value> pad = pad_map(0, 0, 0, 0);
    std::optional<Value> dilation;
    std::optional<std::string> strategy;
    std::int64_t num_filters = 2;
    std::int64_t groups = 1;
    bool grouped = false;
    bool depthwise = false;
    bool bias = false;
    std::optional<AIShape> weights;
};

// The attribute map is filled completely before make_layer runs, because construction checks it: a
// missing pad or a filter that disagrees with the weights throws from here, not from a later call.
// Weight shapes go in as the model view (weight_dl); no weight values are attached, since shapes
// and counts do not need them.
std::shared_ptr<Conv2D> conv(const ConvSpec& s, const std::string& name = "conv") {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONV_2D;
    d.attributes = std::make_shared<ValueMap>();
    auto& a = *d.attributes;
    a.insert_or_assign("filter_size", Value(s.filter));
    a.insert_or_assign("stride", Value(s.stride));
    a.insert_or_assign("use_bias", Value(s.bias));
    if (s.pad) a.insert_or_assign("pad", *s.pad);
    if (s.dilation) a.insert_or_assign("dilation", *s.dilation);
    if (s.strategy) a.insert_or_assign("pad_strategy", Value(*s.strategy));
    a.insert_or_assign("num_filters", Value(s.num_filters));
    a.insert_or_assign("groups", Value(s.groups));
    a.insert_or_assign("is_grouped_conv", Value(s.grouped));
    a.insert_or_assign("is_depthwise", Value(s.depthwise));
    if (s.weights) d.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(*s.weights));
    return make_layer<Conv2D>(std::move(d));
}

AIShape nhwc(std::int64_t h, std::int64_t w, std::int64_t c) { return AIShape(V{1, h, w, c}, true); }
AIShape weights(std::int64_t co, std::int64_t kh, std::int64_t kw, std::int64_t ci) {
    return AIShape(V{co, kh, kw, ci}, ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN});
}

TEST(Conv2D, ConstructionChecks) {
    ConvSpec s;
    s.pad.reset();
    EXPECT_EQ(message_of<AssertionError>([&] { conv(s, "c7"); }), "pad, orig_pad, pad_strategy not set for c7");
    s.strategy = "same";  // one of the three suffices
    EXPECT_NE(conv(s), nullptr);

    // A one-entry filter is compared as (3, 1), and a weight lacking W counts as W = 1, so both
    // sides agree. Swapping in a weight that does have W = 3 makes the same filter fail, since (3,
    // 1) is not (3, 3).
    ConvSpec one;
    one.filter = {3};
    one.weights = AIShape(V{2, 3, 4}, ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::CH_IN});
    EXPECT_NE(conv(one), nullptr);  // (3,) against a weight without W: (3, 1) both
    one.weights = weights(2, 3, 3, 4);
    EXPECT_EQ(message_of<AssertionError>([&] { conv(one); }),
              "Mismatch between filter size and weights: (3, 1) vs. (3, 3)");
    ConvSpec wide;
    wide.weights = weights(2, 3, 5, 4);
    EXPECT_EQ(message_of<AssertionError>([&] { conv(wide); }),
              "Mismatch between filter size and weights: (3, 3) vs. (3, 5)");

    // A mandatory attribute missing is the base's refusal.
    AILayerDescription d;
    d.name = "c";
    d.attributes = std::make_shared<ValueMap>();
    // pad_strategy is supplied so that the pad check is satisfied; that check throws the same
    // AssertionError type and would otherwise hide whether the missing filter, stride and the rest
    // are noticed.
    d.attributes->insert_or_assign("pad_strategy", Value("valid"));
    EXPECT_THROW(make_layer<Conv2D>(d), AssertionError);
    auto c = conv(ConvSpec{});
    EXPECT_FALSE(c->input_can_be_removed({0}));
    EXPECT_TRUE(c->input_can_be_removed({1}));
    EXPECT_TRUE(c->input_can_be_removed({2}));
    EXPECT_EQ(c->get_type_name(), "conv2d");
    EXPECT_TRUE(c->is_convolution());
}

// _normalize_attributes edits the map it is given. A one-entry stride gets 1 for W, so {2} becomes
// {2, 1}, an absent pad becomes zeros on both axes and an absent dilation becomes 1 on both, which
// lets later code read H and W without testing for them.
TEST(Conv2D, NormalizeAttributes) {
    ValueMap a;
    a.insert_or_assign("stride", Value(V{2}));
    Conv2D::_normalize_attributes(a);
    EXPECT_EQ(a.at("stride"), Value(V{2, 1}));
    EXPECT_EQ(a.at("pad"), pad_map(0, 0, 0, 0));
    EXPECT_EQ(a.at("dilation"), dil(1, 1));

    // Partial values are completed per axis: a dilation with H alone gains W = 1 and an empty pad
    // map gains both zero pairs. A stride with three entries is already longer than two and is
    // left as it is.
    ValueMap b;
    b.insert_or_assign("dilation", dil(2, std::nullopt));
    b.insert_or_assign("pad", Value(ValueMap{}));
    b.insert_or_assign("stride", Value(V{1, 2, 3}));
    const Value kept_dilation = b.at("dilation");
    ValueMap copy = b;
    Conv2D::_normalize_attributes(copy);
    EXPECT_EQ(copy.at("dilation"), dil(2, 1));
    EXPECT_EQ(copy.at("pad"), pad_map(0, 0, 0, 0));
    EXPECT_EQ(copy.at("stride"), Value(V{1, 2, 3}));
    EXPECT_EQ(b.at("dilation"), kept_dilation);  // the map normalised was a copy

    ValueMap p;
    p.insert_or_assign("pool_size", Value(V{2}));
    p.insert_or_assign("pool_stride", Value(V{2, 2}));
    Conv2D::_normalize_pool_attributes(p);
    EXPECT_EQ(p.at("pool_size"), Value(V{2, 1}));
    EXPECT_EQ(p.at("pool_stride"), Value(V{2, 2}));
    ValueMap q;
    q.insert_or_assign("pool_size", Value(V{2}));
    EXPECT_THROW(Conv2D::_normalize_pool_attributes(q), KeyError);
}

// Along one axis the size is (in + pads - dilation x (filter - 1) - 1) / stride + 1. With dilation
// 2 that is 32 - 4 - 1 + 1 = 28, with stride 2 it is (7 - 3) / 2 + 1 = 3, and a 3x3 filter on a
// 2x2 input gives 0 rather than an error. An axis that the filter or dilation does not describe,
// or a third spatial axis, makes the result nullopt.
TEST(Conv2D, OutputShapeTable) {
    struct Case {
        const char* what;
        ConvSpec spec;
        AIShape in;
        std::optional<V> out;  // values of the output shape
    };
    auto with = [](auto f) {
        ConvSpec s;
        f(s);
        return s;
    };
    const std::vector<Case> cases{
        {"same 3x3", with([](ConvSpec& s) { s.pad = pad_map(1, 1, 1, 1); s.num_filters = 16; }), nhwc(32, 32, 3), V{1, 32, 32, 16}},
        {"dilated 2", with([](ConvSpec& s) { s.dilation = dil(2, 2); s.num_filters = 16; }), nhwc(32, 32, 3), V{1, 28, 28, 16}},
        {"stride 2", with([](ConvSpec& s) { s.stride = {2, 2}; }), nhwc(7, 7, 1), V{1, 3, 3, 2}},
        {"grouped", with([](ConvSpec& s) { s.num_filters = 32; s.groups = 4; s.grouped = true; }), nhwc(5, 5, 8), V{1, 3, 3, 32}},
        {"not grouped", with([](ConvSpec& s) { s.num_filters = 32; s.groups = 4; }), nhwc(5, 5, 8), V{1, 3, 3, 128}},
        {"three spatial axes", ConvSpec{}, AIShape(V{1, 4, 4, 4, 2}, true), std::nullopt},
        {"one filter entry on 2-D", with([](ConvSpec& s) { s.filter = {3}; }), nhwc(5, 5, 1), std::nullopt},
        {"one filter entry on 1-D", with([](ConvSpec& s) { s.filter = {3}; s.stride = {1}; }), AIShape(V{1, 8, 4}, true), V{1, 6, 2}},
        {"dilation without W", with([](ConvSpec& s) { s.dilation = dil(2, std::nullopt); }), nhwc(9, 9, 1), std::nullopt},
        {"kernel larger than input", ConvSpec{}, nhwc(2, 2, 1), V{1, 0, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = conv(c.spec)->_conv_shape(c.in);
        ASSERT_EQ(out.has_value(), c.out.has_value());
        if (out) {
            EXPECT_EQ(out->get_values(), *c.out);
        }
    }
    // Channel-first in, channel-first out, batch kept.
    ConvSpec s;
    const AIShape first(V{4, 3, 7, 7}, false);
    const auto out = conv(s)->_conv_shape(first);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->get_shape_map(), first.get_shape_map());
    EXPECT_EQ(out->get_values(), (V{4, 2, 5, 5}));

    const auto padded = Conv2D::_pad_conv_output_shape(AIShape(V{1, 10, 12, 3}, true), Value(), Value(), pad_map(1, 2, 0, 3));
    EXPECT_EQ(padded, (std::vector<std::pair<AIShapeMap, std::int64_t>>{{AIShapeMap::H, 13}, {AIShapeMap::W, 15}}));
}

// compute_shapes reports a shape it cannot give as an empty output list; an unknown strategy is
// what throws. Its lasting effect is the pad attribute, so a layer that has been asked once
// behaves as if it had been built with explicit pads.
TEST(Conv2D, ComputeShapesResolvesThePadOnce) {
    auto shapes_of = [](Conv2D& c, const AIShape& in) {
        return c.compute_shapes(nullptr, {std::make_shared<AIShape>(in)}, std::nullopt).output_shapes;
    };
    // Causal padding goes in front of H and nowhere else: dilation x (filter - 1) = 2 x 2 = 4. H
    // therefore stays 10 (10 + 4 - 4), while the unpadded W shrinks to 10 - 2 = 8.
    ConvSpec causal;
    causal.pad.reset();
    causal.strategy = "causal";
    causal.dilation = dil(2, 1);
    causal.weights = weights(2, 3, 3, 1);
    auto c = conv(causal);
    auto out = shapes_of(*c, nhwc(10, 10, 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(c->get_attribute("pad"), pad_map(4, 0, 0, 0));
    EXPECT_EQ(out[0]->get_values(), (V{1, 10, 8, 2}));

    ConvSpec same = causal;
    same.strategy = "same";
    same.dilation = dil(1, 1);
    same.stride = {2, 2};
    auto s = conv(same);
    out = shapes_of(*s, nhwc(7, 8, 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->get_values(), (V{1, 4, 4, 2}));  // ceil(7/2), ceil(8/2)
    // Once resolved, the pad stays whatever the strategy says.
    s->set_attribute("pad_strategy", Value("valid"));
    // Had "valid" been resolved afresh, 7x8 with a 3x3 filter and stride 2 would give 3x3; the
    // unchanged 4x4 shows that the stored pad is used.
    out = shapes_of(*s, nhwc(7, 8, 1));
    EXPECT_EQ(out[0]->get_values(), (V{1, 4, 4, 2}));

    ConvSpec bad = causal;
    for (const char* word : {"SAME", "Valid", "full"}) {
        bad.strategy = word;
        auto b = conv(bad, "cb");
        EXPECT_EQ(message_of<AssertionError>([&] { shapes_of(*b, nhwc(5, 5, 1)); }),
                  std::string("Unexpected pattern strategy for cb: ") + word);
        EXPECT_FALSE(b->is_attribute("pad"));
    }

    // Channel check before pad check: a mismatch gives no shape and no error.
    ConvSpec groups;
    // With 4 groups over 16 channels a weight must have 16 / 4 = 4 input channels, so 5 is a
    // mismatch. The depthwise weight further down is laid out (1, H, W, channels x filters), 8 x 8
    // = 64 in its last axis, and passes as well.
    groups.groups = 4;
    groups.weights = weights(2, 3, 3, 5);
    EXPECT_TRUE(shapes_of(*conv(groups), nhwc(5, 5, 16)).empty());
    groups.weights = weights(2, 3, 3, 4);
    EXPECT_EQ(shapes_of(*conv(groups), nhwc(5, 5, 16)).size(), 1u);
    ConvSpec dw;
    dw.depthwise = true;
    dw.num_filters = 8;
    dw.groups = 8;
    dw.weights = weights(1, 3, 3, 64);
    EXPECT_EQ(shapes_of(*conv(dw), nhwc(5, 5, 8)).size(), 1u);

    // "valid" on a 3-D input: no shape, the pad is stored nonetheless.
    ConvSpec three;
    three.pad.reset();
    three.strategy = "valid";
    three.weights = weights(2, 3, 3, 2);
    auto t = conv(three);
    EXPECT_TRUE(shapes_of(*t, AIShape(V{1, 4, 4, 4, 2}, true)).empty());
    EXPECT_EQ(t->get_attribute("pad"), pad_map(0, 0, 0, 0));

    const auto values = conv(ConvSpec{})->compute_out_values({}, std::nullopt, {});
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ((*values)[0], nullptr);
}

std::int64_t macc(Conv2D& c, const AIShape& in) {
    auto r = c._get_complexity({std::make_shared<AIShape>(in)}, {});
    if (!r) return -1;
    return r->at(std::string(labels::N_MACC)).as_int();
}

// The count is input channels x filter area x num_filters x output height x width: 3 x 9 x 2 x 16
// = 864 for the first row. A bias adds one per filter, 864 + 2 = 866, not one per output element.
// Neither groups nor dilation enters the product; dilation acts through the smaller output alone,
// 6 - 4 = 2 per axis.
TEST(Conv2D, ComplexityTable) {
    struct Case {
        const char* what;
        ConvSpec spec;
        AIShape in;
        std::int64_t expected;
    };
    auto with = [](auto f) {
        ConvSpec s;
        f(s);
        return s;
    };
    const std::vector<Case> cases{
        {"3x3 same", with([](ConvSpec& s) { s.pad = pad_map(1, 1, 1, 1); }), nhwc(4, 4, 3), 3 * 9 * 2 * 16},
        {"with bias", with([](ConvSpec& s) { s.pad = pad_map(1, 1, 1, 1); s.bias = true; }), nhwc(4, 4, 3), 866},
        {"groups do not count", with([](ConvSpec& s) { s.num_filters = 1; s.groups = 8; }), nhwc(4, 4, 8), 8 * 9 * 1 * 4},
        {"grouped", with([](ConvSpec& s) { s.groups = 2; s.grouped = true; }), nhwc(4, 4, 4), 4 * 9 * 2 * 4},
        {"dilated: smaller output only", with([](ConvSpec& s) { s.dilation = dil(2, 2); s.num_filters = 1; }), nhwc(6, 6, 1), 9 * 2 * 2},
        {"one-dimensional", with([](ConvSpec& s) { s.filter = {3}; s.stride = {1}; s.num_filters = 1; }), AIShape(V{1, 10, 4}, true), 4 * 3 * 8},
        // No output shape: no figure rather than a made-up one.
        {"no output shape", ConvSpec{}, AIShape(V{1, 4, 4, 4, 2}, true), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(macc(*conv(c.spec), c.in), c.expected);
    }
    ValueMap total;
    total.insert_or_assign(std::string(labels::N_MACC), Value(10));
    Conv2D::_merge_complexity(total, std::nullopt);
    Conv2D::_merge_complexity(total, ValueMap{});
    ValueMap five;
    five.insert_or_assign(std::string(labels::N_MACC), Value(5));
    Conv2D::_merge_complexity(total, five);
    EXPECT_EQ(total.at(std::string(labels::N_MACC)), Value(15));
}

// Turning a one-dimensional layer into a two-dimensional one touches shapes, weight values and
// four attributes together. The new weight axis is appended at the end, (8, 3, 4) to (8, 3, 4, 1),
// which keeps the order of the elements, whereas the activation gets W between H and CH. The
// second round must find W already there and change nothing.
TEST(Conv2D, AddWDimension) {
    ConvSpec s;
    s.filter = {3};
    s.stride = {2};
    s.pad = [] {
        ValueMap m;
        m.insert_or_assign("H", PaddingLayer::pad_pair(1, 1));
        return Value(std::move(m));
    }();
    s.dilation = dil(2, std::nullopt);
    s.weights = AIShape(V{8, 3, 4}, ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::CH_IN});
    auto c = conv(s);
    ParamList params;
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::zeros({8, 3, 4}))));
    params.push_back(rec);
    c->set_params(params);
    c->set_shapes({std::make_shared<AIShape>(AIShape(V{1, 10, 4}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH}))},
                  Direction::INPUT, Implementation::DL);
    EXPECT_TRUE(c->can_w_be_added());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        c->add_w_dimension();
        EXPECT_EQ(c->get_shapes(Direction::INPUT, Implementation::DL)[0]->get_shape_map(),
                  (ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}));
        const auto& w = *c->get_weight_shapes(Implementation::DL).at("weights");
        EXPECT_EQ(w.get_values(), (V{8, 3, 4, 1}));
        EXPECT_EQ(w.get_shape_map().back(), AIShapeMap::W);
        EXPECT_EQ(c->get_params()[0]->at("values").as_array()->shape(), (V{8, 3, 4, 1}));
        EXPECT_EQ(c->get_attribute("filter_size"), Value(V{3, 1}));
        EXPECT_EQ(c->get_attribute("stride"), Value(V{2, 1}));
        EXPECT_EQ(c->get_attribute("pad"), pad_map(1, 1, 0, 0));
        EXPECT_EQ(c->get_attribute("dilation"), dil(2, 1));
    }
    // An existing W pad or dilation is kept.
    ConvSpec w2;
    w2.pad = pad_map(0, 0, 2, 1);
    w2.dilation = dil(1, 3);
    auto k = conv(w2);
    k->add_w_dimension();
    EXPECT_EQ(k->get_attribute("pad"), pad_map(0, 0, 2, 1));
    EXPECT_EQ(k->get_attribute("dilation"), dil(1, 3));
}

// The order of the names is fixed, with weights at index 0 and bias at index 1 whatever else is
// switched on. use_scale_offset is one flag that contributes two names.
TEST(Conv2D, ParamNames) {
    auto c = conv(ConvSpec{});
    EXPECT_EQ(c->_get_param_names(), (std::vector<std::string>{"weights"}));
    c->set_attribute("use_bias", Value(true));
    c->set_attribute("use_scale_offset", Value(true));
    c->set_attribute("use_threshold", Value(true));
    EXPECT_EQ(c->_get_param_names(), (std::vector<std::string>{"weights", "bias", "scale", "offset", "threshold"}));
}

TEST(Conv2D, OperatorTablesAndDescription) {
    EXPECT_EQ(Conv2D::get_supported_layers(DLFramework::KERAS),
              (std::vector<std::string>{"Conv1D", "Conv2D", "SeparableConv1D", "SeparableConv2D", "DepthwiseConv1D",
                                        "DepthwiseConv2D", "QConv1D", "QConv2D", "QDepthwiseConv2D", "QuantConv2D", "QuantDepthwiseConv2D"}));
    EXPECT_EQ(Conv2D::get_supported_layers(DLFramework::ONNX), (std::vector<std::string>{"Conv", "QLinearConv"}));
    EXPECT_EQ(Conv2D::get_supported_layers(DLFramework::TFLITE), (std::vector<std::string>{"CONV_2D", "DEPTHWISE_CONV_2D"}));
    for (auto fw : {DLFramework::KERAS, DLFramework::ONNX, DLFramework::TFLITE})
        EXPECT_EQ(Conv2D::get_supported_layers(fw), Conv2D::class_record.operators.of(fw));

    EXPECT_EQ(Conv2D::get_tflite_params_count("DEPTHWISE_CONV_2D", 6), 2);
    EXPECT_EQ(Conv2D::get_tflite_params_count("CONV_2D", 1), 2);
    EXPECT_EQ(message_of<AssertionError>([] { Conv2D::get_tflite_params_count("TRANSPOSE_CONV", 3); }),
              "Unexpected tflite layer type: TRANSPOSE_CONV(3)");
    EXPECT_THROW(Conv2D::get_tflite_params_count("conv_2d", 1), AssertionError);

    auto short_name = [](const char* n) { return Conv2D::_get_keras_short_name(OperatorDescriptor(n, DLFramework::KERAS)); };
    EXPECT_EQ(short_name("DepthwiseConv2D"), "layers.DepthwiseConv2D");
    EXPECT_EQ(short_name("QDepthwiseConv2D"), "qkeras.QDepthwiseConv2D");
    EXPECT_EQ(short_name("QuantDepthwiseConv2D"), "larq.layers.QuantDepthwiseConv2D");
    EXPECT_EQ(message_of<AssertionError>([&] { short_name("Conv2DTranspose"); }),
              "_get_keras_short_name to be set for Conv2DTranspose");

    // Notes accumulate in a fixed order: these two general ones first, then what is particular to
    // the operator. An operator without a remark of its own, such as the ONNX Conv, ends up with
    // exactly these two.
    const std::vector<std::string> general{"arbitrary strides, provided that they are smaller than the input size",
                                           "arbitrary filter kernel sizes, provided that they are smaller than the input size"};
    OperatorDescriptor larq("QuantConv2D", DLFramework::KERAS);
    Conv2D::get_description(larq);
    auto notes = general;
    notes.push_back("Custom Keras layer from **LARQ** framework");
    EXPECT_EQ(larq.get_notes(), notes);
    EXPECT_EQ(larq.get_input_data_types(), (std::vector<std::string>{"float32", "int8", "binary"}));
    EXPECT_TRUE(larq.get_integer_schemes().empty());
    EXPECT_TRUE(larq.get_fused_activations().empty());
    EXPECT_EQ(larq.get_external_refs(), (std::vector<std::string>{"X_MARLO_AI_DQNN"}));
    OperatorDescriptor qk("QConv2D", DLFramework::KERAS);
    Conv2D::get_description(qk);
    EXPECT_EQ(qk.get_notes().back(), "Custom Keras layer from **QKeras** framework");

    OperatorDescriptor dw("DEPTHWISE_CONV_2D", DLFramework::TFLITE);
    Conv2D::get_description(dw);
    notes = general;
    notes.push_back("dilation factors different from 1 are not supported for int8 model");
    EXPECT_EQ(dw.get_notes(), notes);
    EXPECT_EQ(dw.get_category(), "convolutional layer");
    EXPECT_EQ(dw.get_input_data_types(), (std::vector<std::string>{"float32", "int8", "uint8"}));
    EXPECT_EQ(dw.get_integer_schemes(), (std::vector<std::string>{"SSSA", "SSSA_CH", "SSUA", "SSUA_CH", "UAUA", "UAUA_CH"}));
    EXPECT_EQ(dw.get_fused_activations().size(), 18u);
    EXPECT_EQ(dw.get_fused_activations().front(), "gelu");

    OperatorDescriptor onnx("Conv", DLFramework::ONNX);
    Conv2D::get_description(onnx);
    EXPECT_EQ(onnx.get_notes(), general);
    EXPECT_EQ(onnx.get_input_data_types(), (std::vector<std::string>{"float32"}));
    OperatorDescriptor ql("QLinearConv", DLFramework::ONNX);
    Conv2D::get_description(ql);
    EXPECT_EQ(ql.get_description(), "Consumes a quantized input tensor");
    EXPECT_EQ(ql.get_input_data_types(), (std::vector<std::string>{"int8", "uint8"}));
    EXPECT_EQ(ql.get_notes().size(), 2u);
}

}  // namespace
}  // namespace corvane
