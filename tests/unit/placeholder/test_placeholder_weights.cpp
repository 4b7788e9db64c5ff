// The placeholder's weight side: tensors on its edges, the fold into consumers' parameters,
// its internal shape and the C layout of its constant.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "unit/support/error_text.hpp"
#include "unit/placeholder/placeholder_fixture.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_placeholder_weights {

using namespace corvane;
using corvane::testing_support::message_of;
using corvane::testing_support::stand_in;
using A = AIShapeMap;

namespace {

using placeholder_test::iota;
using placeholder_test::placeholder;
using placeholder_test::shape;

// A consumer reading `ports` inputs, each with the given C shape (and model shape, when given).
std::shared_ptr<testing_support::StandInLayer> consumer(const std::string& name, ShapeList c_shapes,
                                                        ShapeList dl_shapes = {}) {
    auto l = stand_in(name);
    l->set_shapes(c_shapes, Direction::INPUT, Implementation::C);
    l->set_shapes(dl_shapes, Direction::INPUT, Implementation::DL);
    // The weight-tensor build looks up a format under "c_in_<port>" for each edge and fails
    // without one. The loop follows the number of C shapes, so a consumer without shapes gets no
    // formats either.
    for (std::size_t k = 0; k < c_shapes.size(); ++k) l->set_format("c_in_" + std::to_string(k), AIFormat::get_default_float32());
    return l;
}

}  // namespace

// ---------------------------------------------------------------- weight tensors

TEST(PlaceholderWeightTensors, OneTensorPerCAxisOrderSharedByItsEdges) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    const AIShapePtr own = shape({1, 4}, {A::BATCH, A::CH});
    auto p = placeholder("w", iota({1, 4}), own);
    // The first two shapes agree in axis order and differ in sizes, while the third puts CH first.
    // Grouping by order must join the first two even though {1, 1, 4} and {2, 2, 1} are not equal.
    const AIShapePtr bhwc = shape({1, 1, 4}, {A::H, A::W, A::CH});
    const AIShapePtr bhwc_other = shape({2, 2, 1}, {A::H, A::W, A::CH});  // same axes, other sizes
    const AIShapePtr bch = shape({4, 1, 1}, {A::CH, A::H, A::W});
    const AIShapePtr dl = shape({1, 4}, {A::BATCH, A::CH});
    // a reads the constant on two ports; b in the same axis order; c in another; b has no model view.
    auto a = consumer("a", {bhwc, bhwc}, {dl, dl});
    auto b = consumer("b", {bhwc_other});
    auto c = consumer("c", {bch}, {dl});
    g->add_layer(p);
    // Edge order matters below: a's first edge supplies the C input shape of the shared tensor.
    g->add_layer(a, {{p, 0}, {p, 0}});
    g->add_layer(b, {{p, 0}});
    g->add_layer(c, {{p, 0}});

    EXPECT_TRUE(p->build_weight_tensors(nullptr, *g));

    const auto ta = g->get_edge_tensors(p, a);
    ASSERT_EQ(ta.size(), 2u);
    const AITensorPtr shared = ta[0];
    // Two edges to the same layer carry the same tensor object, not two equal ones.
    EXPECT_EQ(ta[1], shared);
    EXPECT_EQ(shared->get_name(), "w");
    EXPECT_EQ(shared->get_type(), AITensor::TYPES::PLACEHOLDER);
    EXPECT_EQ(g->get_edge_tensors(p, b).at(0), shared);
    const AITensorPtr other = g->get_edge_tensors(p, c).at(0);
    EXPECT_NE(other, shared);
    // The first tensor takes the constant's name unchanged and the next one gets a numbered
    // suffix, so names stay distinct.
    EXPECT_EQ(other->get_name(), "w_1");
    // Input shapes: the constant's own model shape and the first edge's C shape.
    EXPECT_EQ(shared->get_input_shape(Implementation::DL), own);
    // Though b's sizes differ, the tensor's input side keeps the shape of the edge that created
    // it.
    EXPECT_EQ(shared->get_input_shape(Implementation::C), bhwc);
    // Output shapes keyed by (consumer, port); b joins the C map only (no model view).
    const OutputShapesPtr c_out = shared->get_output_shapes(Implementation::C);
    const OutputShapesPtr dl_out = shared->get_output_shapes(Implementation::DL);
    ASSERT_TRUE(c_out && dl_out);
    // The key holds the layer's raw address, so an entry can be looked up only while that layer
    // object exists. The port keeps a's two edges apart.
    EXPECT_EQ(c_out->get(ConsumerKey{a.get(), 0}), bhwc);
    EXPECT_EQ(c_out->get(ConsumerKey{a.get(), 1}), bhwc);
    EXPECT_EQ(c_out->get(ConsumerKey{b.get(), 0}), bhwc_other);
    EXPECT_TRUE(dl_out->contains(ConsumerKey{a.get(), 1}));
    EXPECT_FALSE(dl_out->contains(ConsumerKey{b.get(), 0}));
    EXPECT_EQ(other->get_output_shapes(Implementation::C)->get(ConsumerKey{c.get(), 0}), bch);
    // The consumers' own shapes on those ports are cleared (the view b lacks stays empty).
    for (const auto& l : {a, c}) {
        // get_all_shapes shows what the layer itself stores. The slots stay in place but hold
        // null, so port numbers remain valid.
        for (const auto& s : l->get_all_shapes().input_c) EXPECT_EQ(s, nullptr) << l->get_name();
        for (const auto& s : l->get_all_shapes().input_dl) EXPECT_EQ(s, nullptr) << l->get_name();
    }
    EXPECT_EQ(b->get_all_shapes().input_c.at(0), nullptr);
    EXPECT_TRUE(b->get_all_shapes().input_dl.empty());
    // ... and are read from the tensors from then on.
    EXPECT_EQ(a->get_shapes(Direction::INPUT, Implementation::C).at(1), bhwc);
    EXPECT_EQ(b->get_shapes(Direction::INPUT, Implementation::C).at(0), bhwc_other);
    EXPECT_EQ(c->get_shapes(Direction::INPUT, Implementation::C).at(0), bch);
}

TEST(PlaceholderWeightTensors, ALaterEdgeWithAModelShapeGetsAMapWhereTheFirstHadNone) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    auto p = placeholder("w", iota({1, 4}), shape({1, 4}, {A::BATCH, A::CH}));
    const AIShapePtr cs = shape({4}, {A::CH});
    const AIShapePtr ds = shape({1, 4}, {A::BATCH, A::CH});
    // This consumer must be attached first: the tensor is then created from an edge without a
    // model shape, and the map for that view has to be added when the second edge joins.
    auto first = consumer("first", {cs});        // no model-view shapes
    auto later = consumer("later", {cs}, {ds});  // a model-view shape
    g->add_layer(p);
    g->add_layer(first, {{p, 0}});
    g->add_layer(later, {{p, 0}});
    p->build_weight_tensors(nullptr, *g);
    const AITensorPtr t = g->get_edge_tensors(p, first).at(0);
    ASSERT_EQ(g->get_edge_tensors(p, later).at(0), t);
    // Without that late creation the pointer would be null here and the second consumer's model
    // shape would be lost.
    ASSERT_NE(t->get_output_shapes(Implementation::DL), nullptr);
    EXPECT_EQ(t->get_output_shapes(Implementation::DL)->get(ConsumerKey{later.get(), 0}), ds);
}

// A folded dequantisation holds real values; the array of 8-bit codes its consumer reads holds
// their codes, saturated (written as floats, the weights outgrew the array). The constant keeps
// its real values; a float consumer's array keeps them too.
TEST(PlaceholderWeightTensors, RealValuesBecomeTheCodesOfAQuantisedArray) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    const auto s8 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.25},
                                               std::vector<AIZeroPoint>{AIZeroPoint(1)}, AIQuantizerType::UNIFORM);
    NdArray real(DType::Float32, {5});
    // With scale 0.25 and zero point 1, the value 40 would need code 161, beyond the signed 8-bit
    // maximum. The other four fit.
    const std::vector<double> x = {-1.0, -0.5, 0.25, 0.75, 40.0};
    for (std::size_t i = 0; i < x.size(); ++i) real.set(static_cast<std::int64_t>(i), x[i]);
    const AIShapePtr cs = shape({5}, {A::CH});
    auto p = placeholder("w", real, cs, s8);
    auto q = consumer("q", {cs});
    // Replaces the float format that the helper gave the port; this format decides whether the
    // array holds codes or real values.
    q->set_format("c_in_0", s8);
    // A different axis name, so f falls into its own tensor. In the same axis order it would share
    // q's array and could not keep real values.
    auto f = consumer("f", {shape({5}, {A::H})});
    f->set_format("c_in_0", AIFormat::get_default_float32());
    g->add_layer(p);
    g->add_layer(q, {{p, 0}});
    g->add_layer(f, {{p, 0}});
    ASSERT_TRUE(p->build_weight_tensors(nullptr, *g));
    auto values_of = [&](const AILayerPtr& l) {
        const AIArrayPtr a = g->get_edge_tensors(p, l).at(0)->get_array();
        // Returns a copy of the array stored in the tensor's parameters, so the checks do not
        // touch the graph.
        return *a->get_attribute("params").value().as_map().at("values").as_array();
    };
    // round(x / 0.25) + 1, the last one saturated at 127.
    const NdArray codes = values_of(q);
    ASSERT_EQ(codes.dtype(), DType::Int8);
    EXPECT_EQ(codes.to_doubles(), (std::vector<double>{-3, -1, 2, 4, 127}));
    const NdArray floats = values_of(f);
    ASSERT_EQ(floats.dtype(), DType::Float32);
    EXPECT_EQ(floats.to_doubles(), x);
    // The codes are written to a separate array; the constant's own values must stay real, because
    // f's array is made from the same source.
    EXPECT_EQ(p->get_params().front()->at("values").as_array()->dtype(), DType::Float32);
}

TEST(PlaceholderWeightTensors, NoConsumerNoTensorAndFaultsNamed) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    auto p = placeholder("w", iota({1, 4}), shape({1, 4}, {A::BATCH, A::CH}));
    g->add_layer(p);
    // Having nothing to do counts as success, in contrast to the constant without data below.
    EXPECT_TRUE(p->build_weight_tensors(nullptr, *g));
    EXPECT_TRUE(g->get_successor_tensors(p).empty());

    // A placeholder without data (one behind a network output) builds nothing and says so.
    AILayerDescription od;
    od.name = "y_output";
    od.layer_type = AILayerType::PLACEHOLDER;
    od.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    // The description has no parameters, so the resulting layer has a format but no values.
    auto output = AILayerFactory::standard().create_layer(std::move(od));
    g->add_layer(output);
    EXPECT_FALSE(output->build_weight_tensors(nullptr, *g));

    // A consumer without its C input format: the format lookup's error, naming the key.
    auto bare = stand_in("bare");
    // Gives the layer a C shape and no format, so the build gets past the shape and fails on the
    // format.
    bare->set_shapes({shape({4}, {A::CH})}, Direction::INPUT, Implementation::C);
    g->add_layer(bare, {{p, 0}});
    EXPECT_EQ(message_of<AssertionError>([&] { p->build_weight_tensors(nullptr, *g); }), "c_in_0 not found in bare");
    // A port beyond the consumer's C shapes.
    auto short_list = consumer("short", {});
    // This consumer has neither shapes nor formats, so the expected IndexError also means that the
    // shape is read before the format.
    g->add_layer(short_list, {{p, 0}});
    // bare is still connected and would raise its own error first, so it has to go before the
    // second attempt.
    g->remove_layer(bare);
    EXPECT_THROW(p->build_weight_tensors(nullptr, *g), IndexError);
}

// ---------------------------------------------------------------- fold into consumers

TEST(PlaceholderToParams, ChannelFirstDequantisedRecordForEveryConsumerThenTheConstantLeaves) {
    struct Case {
        const char* what;
        NdShape dims;
        ShapeMap axes;
        NdShape expected_dims;
        AIFormatPtr fmt;
    };
    const auto per_tensor = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                                       std::vector<AIZeroPoint>{10}, AIQuantizerType::UNIFORM);
    // One scale and one zero point for each of the eight channels, all scales different, so a
    // value dequantised with a neighbour's pair gives a wrong number.
    const auto per_channel = std::make_shared<AIFormat>(
        AIFormatType::SIGNED, 8, std::vector<double>{0.5, 0.25, 1, 2, 4, 8, 0.125, 3},
        std::vector<AIZeroPoint>{0, 1, 2, 3, 4, 5, 6, 7}, AIQuantizerType::UNIFORM);
    // Each case must end as {8, 3, 5}: a batch axis of one is dropped and the channel axis moves
    // to the front.
    const std::vector<Case> cases = {
        {"BHWC int8", {1, 3, 5, 8}, {A::BATCH, A::H, A::W, A::CH}, {8, 3, 5}, per_tensor},
        {"HWC int8 per channel", {3, 5, 8}, {A::H, A::W, A::CH}, {8, 3, 5}, per_channel},
        {"BHWC float", {1, 3, 5, 8}, {A::BATCH, A::H, A::W, A::CH}, {8, 3, 5}, AIFormat::get_default_float32()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AINetwork net("net");
        auto g = net.add_graph(nullptr, "main", true);
        const DType t = c.fmt->is_float() ? DType::Float32 : DType::Int8;
        NdArray w(t, c.dims);
        // Gives values from -40 to 56, which fit the 8-bit type; they start again after 97 of the
        // 120 elements.
        for (std::int64_t i = 0; i < w.size(); ++i) w.set(i, static_cast<double>(i % 97) - 40);
        ShapeValues sizes(c.dims.begin(), c.dims.end());
        auto p = placeholder("w", w, shape(sizes, c.axes), c.fmt);
        auto x = stand_in("x");
        auto y = stand_in("y");
        g->add_layer(p);
        g->add_layer(x, {{p, 0}});
        g->add_layer(y, {{p, 0}});
        EXPECT_TRUE(p->map_placeholder_to_params(nullptr, *g));
        // The layer has left the graph, but p still holds it, so it can be named in this check.
        EXPECT_FALSE(g->contains(p));

        // Reference: element (ch, h, w) is input (h, w, ch) dequantised with its channel's pair.
        const auto scales = c.fmt->get_scale(std::vector<double>{1.0});
        const auto zeros = c.fmt->get_zero(std::vector<AIZeroPoint>{0});
        const std::int64_t H = 3, W = 5, CH = 8;
        for (const auto& l : {x, y}) {
            ASSERT_EQ(l->get_params().size(), 1u);
            const ValueMap& rec = *l->get_params().back();
            const NdArray& got = *rec.at("values").as_array();
            ASSERT_EQ(got.dtype(), DType::Float32);
            ASSERT_EQ(got.shape(), c.expected_dims);
            for (std::int64_t ch = 0; ch < CH; ++ch)
                for (std::int64_t h = 0; h < H; ++h)
                    for (std::int64_t ww = 0; ww < W; ++ww) {
                        // Reads the channel-last source. For channel 2, row 1, column 3 the index
                        // is (1 * 5 + 3) * 8 + 2 = 66 and the value 66 - 40 = 26. Dequantised per
                        // tensor, that is (26 - 10) * 0.5 = 8, expected at result index (2 * 3 +
                        // 1) * 5 + 3 = 38.
                        const double q = w.get((h * W + ww) * CH + ch);
                        const std::size_t k = scales.size() == 1 ? 0 : static_cast<std::size_t>(ch);
                        // A float constant is compared unchanged, since there is nothing to
                        // dequantise.
                        const double expected = c.fmt->is_float() ? q : (q - zeros[k].value()) * scales[k];
                        ASSERT_FLOAT_EQ(got.get((ch * H + h) * W + ww), static_cast<float>(expected))
                            << ch << "," << h << "," << ww;
                    }
            const ValueMap& s = rec.at("shape").as_map();
            // The record's shape must describe the transposed array, so its sizes and axes are
            // checked in the new order.
            EXPECT_EQ(s.at("shape"), Value(ValueList{Value(std::int64_t{8}), Value(std::int64_t{3}), Value(std::int64_t{5})}));
            EXPECT_EQ(s.at("axes"), Value(ValueList{axis_value(A::CH), axis_value(A::H), axis_value(A::W)}));
        }
        // One record each: a change to one consumer's stays its own.
        EXPECT_NE(x->get_params().back(), y->get_params().back());
        // Separate records could still point at one shared array, so the arrays are compared as
        // well.
        EXPECT_NE(x->get_params().back()->at("values").as_array(), y->get_params().back()->at("values").as_array());
    }
}

TEST(PlaceholderToParams, OtherLayoutsOnlyChangeTypeAndNoConsumerStillRemoves) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    // Channel first: the layout stays; a value 20 at zero point 10, scale 0.5 is 5.
    const auto q = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                              std::vector<AIZeroPoint>{10}, AIQuantizerType::UNIFORM);
    // This layout keeps even its batch axis of one, unlike the channel-last cases, where that axis
    // is dropped.
    auto p = placeholder("w", NdArray::from_values<std::int8_t>({20, 10, 12, 0}, {1, 4, 1}),
                         shape({1, 4, 1}, {A::BATCH, A::CH, A::H}), q);
    auto x = stand_in("x");
    g->add_layer(p);
    g->add_layer(x, {{p, 0}});
    p->map_placeholder_to_params(nullptr, *g);
    const NdArray& got = *x->get_params().back()->at("values").as_array();
    EXPECT_EQ(got.shape(), (NdShape{1, 4, 1}));
    // By the same rule 10 gives 0, 12 gives 1 and 0 gives -5.
    EXPECT_EQ(got.to_doubles(), (std::vector<double>{5, 0, 1, -5}));
    // Real values under that format (a folded dequantisation) are taken as they are, not
    // dequantised a second time (which gave (v - 10) * 0.5).
    auto real = placeholder("real", NdArray::from_values<float>({5, 0, 1, -5}, {1, 4, 1}),
                            shape({1, 4, 1}, {A::BATCH, A::CH, A::H}), q);
    auto y = stand_in("y");
    g->add_layer(real);
    g->add_layer(y, {{real, 0}});
    real->map_placeholder_to_params(nullptr, *g);
    // The array's element type decides, not the format: a second conversion would turn the first
    // value, 5, into -2.5.
    EXPECT_EQ(y->get_params().back()->at("values").as_array()->to_doubles(), (std::vector<double>{5, 0, 1, -5}));

    auto lone = placeholder("lone", iota({2}), shape({2}, {A::CH}));
    g->add_layer(lone);
    // With no consumer there is nowhere to copy the values, but the constant is still removed and
    // the call reports success.
    EXPECT_TRUE(lone->map_placeholder_to_params(nullptr, *g));
    EXPECT_FALSE(g->contains(lone));
}

// ---------------------------------------------------------------- internal shape

TEST(PlaceholderInternalShape, OneElementFillsOneDimensionTakesTheNonBatchSizes) {
    struct Case {
        const char* what;
        NdArray values;
        AIShapePtr internal;
        NdShape expected_dims;
        std::vector<double> expected;
    };
    // A single element is repeated over the non-batch sizes, so 2.5 under {-1, 4} becomes four
    // values and the batch of -1 never enters a size calculation. A 1-D array is cut into the
    // non-batch sizes without reordering: 12 elements become {3, 4} or {4, 3}. An array that
    // already has two dimensions keeps them, even where the shape says {3, 4}.
    const std::vector<Case> cases = {
        {"one element, batch of no value", NdArray::from_values<float>({2.5f}), shape({-1, 4}, {A::BATCH, A::CH}),
         {4}, {2.5, 2.5, 2.5, 2.5}},
        {"zero-dimensional", NdArray::from_values<float>({7}, {}), shape({2, 3}, {A::H, A::CH}), {2, 3},
         std::vector<double>(6, 7)},
        {"no axes", NdArray::from_values<float>({3}), std::make_shared<AIShape>(), {}, {3}},
        {"1-D, channel last", iota({12}), shape({1, 3, 4}, {A::BATCH, A::H, A::CH}), {3, 4}, iota({12}).to_doubles()},
        {"1-D, channel first", iota({12}), shape({1, 4, 3}, {A::BATCH, A::CH, A::H}), {4, 3}, iota({12}).to_doubles()},
        {"1-D, one non-batch axis", iota({4}), shape({1, 4}, {A::BATCH, A::CH}), {4}, iota({4}).to_doubles()},
        {"2-D stays", iota({2, 6}), shape({1, 3, 4}, {A::BATCH, A::H, A::CH}), {2, 6}, iota({12}).to_doubles()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a flat shape that matches the element count, so the dimensions seen
        // afterwards come from the internal shape alone.
        auto p = placeholder("w", c.values, shape({static_cast<std::int64_t>(c.values.size())}, {A::CH}));
        p->set_internal_shape(c.internal);
        // The given shape is stored as it is, batch axis included, although the array drops that
        // axis.
        EXPECT_EQ(p->get_weight_shapes(Implementation::DL).at("out_0"), c.internal);
        ASSERT_EQ(p->get_params().size(), 1u);
        const NdArray& got = *p->get_params().front()->at("values").as_array();
        EXPECT_EQ(got.shape(), c.expected_dims);
        EXPECT_EQ(got.to_doubles(), c.expected);
    }
    // A null shape is refused with an error that names the layer.
    auto p = placeholder("w", iota({2}), shape({2}, {A::CH}));
    EXPECT_EQ(message_of<AssertionError>([&] { p->set_internal_shape(nullptr); }),
              "Passing None(NoneType) as internal shape of w");
}

// ---------------------------------------------------------------- C layout

TEST(PlaceholderResizeWeights, BatchOfOneDroppedAxesInCOrder) {
    struct Case {
        const char* what;
        AIShapePtr model, c;
        NdShape expected_dims;
    };
    // The model order is channel first and the C order channel last. A batch of -1 behaves like a
    // batch of one, and the result takes its leading 1 from the C shape.
    const std::vector<Case> cases = {
        {"batch 1", shape({1, 8, 3, 3}, {A::BATCH, A::CH, A::H, A::W}), shape({1, 3, 3, 8}, {A::BATCH, A::H, A::W, A::CH}),
         {1, 3, 3, 8}},
        {"batch of no value", shape({-1, 8, 3, 3}, {A::BATCH, A::CH, A::H, A::W}),
         shape({1, 3, 3, 8}, {A::BATCH, A::H, A::W, A::CH}), {1, 3, 3, 8}},
        {"no batch axis", shape({8, 3, 3}, {A::CH, A::H, A::W}), shape({3, 3, 8}, {A::H, A::W, A::CH}), {3, 3, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool batch = c.model->has_axis(A::BATCH);
        // The array always has a real batch size of 1, even where the model shape declares -1.
        NdArray in = iota(batch ? NdShape{1, 8, 3, 3} : NdShape{8, 3, 3});
        auto p = placeholder("w", in, c.model);
        // The target layout comes from the C weight shape, so it has to be in place before
        // resize_weights is called.
        p->get_weight_shapes(Implementation::C).insert_or_assign("out_0", c.c);
        p->resize_weights(nullptr);
        const NdArray& got = *p->get_params().front()->at("values").as_array();
        ASSERT_EQ(got.shape(), c.expected_dims);
        // Element (h, w, ch) of the C layout is element (ch, h, w) of the model's.
        for (int ch = 0; ch < 8; ++ch)
            for (int h = 0; h < 3; ++h)
                for (int w = 0; w < 3; ++w) ASSERT_EQ(got.get((h * 3 + w) * 8 + ch), in.get((ch * 3 + h) * 3 + w));
    }
    // A batch of two keeps its axis and moves by name with the others.
    auto two = placeholder("w", iota({2, 4, 3}), shape({2, 4, 3}, {A::BATCH, A::CH, A::H}));
    two->get_weight_shapes(Implementation::C).insert_or_assign("out_0", shape({2, 3, 4}, {A::BATCH, A::H, A::CH}));
    two->resize_weights(nullptr);
    const NdArray& moved = *two->get_params().front()->at("values").as_array();
    ASSERT_EQ(moved.shape(), (NdShape{2, 3, 4}));
    // The source counts up from zero, so each value is its own old index. Batch 0, row 1, channel
    // 2 lands at index 6 and must hold (0 * 4 + 2) * 3 + 1 = 7.
    for (int b = 0; b < 2; ++b)
        for (int h = 0; h < 3; ++h)
            for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(moved.get((b * 3 + h) * 4 + ch), (b * 4 + ch) * 3 + h);

    // The array ends in 2 where the declared shape ends in 3, a mismatch that a reshape must not
    // hide.
    auto bad = placeholder("w", iota({1, 8, 3, 2}), shape({1, 8, 3, 3}, {A::BATCH, A::CH, A::H, A::W}));
    bad->get_weight_shapes(Implementation::C).insert_or_assign("out_0", shape({1, 3, 3, 8}, {A::BATCH, A::H, A::W, A::CH}));
    // The message prints the declared shape with its batch axis, but the array's shape after that
    // axis was dropped, hence four sizes against three.
    EXPECT_EQ(message_of<AssertionError>([&] { bad->resize_weights(nullptr); }),
              "IR shape and numpy shape are different: (1, 8, 3, 3) vs. (8, 3, 2)");
    // The batch axis is still there, so the failed call worked on a separate value and did not
    // store a half-finished result.
    EXPECT_EQ(bad->get_params().front()->at("values").as_array()->shape(), (NdShape{1, 8, 3, 2})) << "kept as it was";
}

}  // namespace unity_test_placeholder_weights
