// Merging a neighbour's formats, replacement by a custom layer, format independence and the two
// shape views, on small test layers and graphs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/ai_layer_type.hpp"
#include "irs/objects/ai_network.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_layer_stores {
namespace {

// Test layer with a configurable output count, type name and answer about format independence, the
// properties that merging and replacement ask a layer for.
class StoreLayer : public testing_support::StandInLayer {
public:
    StoreLayer(AILayerDescription d, std::vector<std::string> params = {}, int outputs = 1,
               std::string type_name = "test", bool independent = true)
        : StandInLayer(std::move(d)), outputs_(outputs), type_name_(std::move(type_name)),
          independent_(independent) {
        param_names = std::move(params);
    }
    // Both helpers are inherited; the flag only picks between all port indices of the direction
    // and none.
    std::vector<int> get_independent_formats_idx(Direction d) const override {
        return independent_ ? _all_independent_formats(d) : _no_independent_formats(d);
    }
    int get_output_tensors_number() const override { return outputs_; }
    std::string get_type_name() const override { return type_name_; }

private:
    int outputs_;
    std::string type_name_;
    bool independent_;
};

// Returned by value, so a test can fill in further fields before it builds the layer, as the
// replacement test does.
AILayerDescription desc(std::string name, AILayerType type = AILayerType::CONV_2D) {
    AILayerDescription d;
    d.name = std::move(name);
    d.layer_type = type;
    return d;
}

// Leaves the independence flag at true; a dependent layer has to be built with make_layer
// directly.
std::shared_ptr<StoreLayer> make(const std::string& name, AILayerType type = AILayerType::CONV_2D,
                                 std::vector<std::string> params = {}, int outputs = 1,
                                 std::string type_name = "test") {
    return make_layer<StoreLayer>(desc(name, type), std::move(params), outputs, std::move(type_name));
}

// One scale and one zero point, and a new object on each call, so tests can follow a format by its
// pointer.
AIFormatPtr q(AIFormatType t, int bits, double scale = 0.5, int zero = 0) {
    return std::make_shared<AIFormat>(t, bits, std::vector<double>{scale}, std::vector<AIZeroPoint>{zero},
                                      AIQuantizerType::UNIFORM);
}
AIFormatPtr s8(double scale = 0.5) { return q(AIFormatType::SIGNED, 8, scale); }
AIFormatPtr u8(double scale = 0.5) { return q(AIFormatType::UNSIGNED, 8, scale, 128); }
// Unlike the helpers above, this returns a shared object, which is why two calls compare equal by
// pointer.
AIFormatPtr f32() { return AIFormat::get_default_float32(); }

// Wraps an array the way a layer stores a parameter: a map with the array under "values".
ValueMapPtr record(NdArray values) {
    auto r = std::make_shared<ValueMap>();
    r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(values))));
    return r;
}

// Two layers can merge if their output formats fit, each has one output and no layer of the
// neighbour's type was merged before.
TEST(LayerMergeTest, MergeableLayers) {
    struct Case {
        AIFormatPtr mine, theirs;
        bool expected;
    };
    // The width counts only when the format types differ: signed 8 with unsigned 8 passes, signed
    // 8 with unsigned 16 does not, but signed 8 with signed 16 does.
    const Case cases[] = {
        {s8(), u8(), true},                                   // both 8-bit quantised
        {f32(), s8(), false},                                 // float against integer
        {s8(), q(AIFormatType::UNSIGNED, 16), false},         // 16 bits on one side
        {s8(), q(AIFormatType::SIGNED, 16), true},            // same format type
        {f32(), f32(), true},
    };
    for (const auto& c : cases) {
        auto x = make("x");
        auto y = make("y", AILayerType::NON_LINEARITY);
        x->set_format("out_0", c.mine);
        y->set_format("out_0", c.theirs);
        EXPECT_EQ(x->mergeable_layers(*y), c.expected) << c.mine->str() << " / " << c.theirs->str();
    }
    // A type merged before, or a layer with two outputs on either side: never, whatever the formats.
    auto x = make("x");
    auto y = make("y", AILayerType::NON_LINEARITY);
    auto earlier = make("earlier", AILayerType::NON_LINEARITY);
    // Equal formats on both layers, so the refusal below can come only from the earlier merge.
    for (auto* l : {x.get(), y.get()}) l->set_format("out_0", s8());
    x->add_merged_layer(earlier, {});
    EXPECT_FALSE(x->mergeable_layers(*y));
    auto two = make("two", AILayerType::CONV_2D, {}, 2);
    two->set_format("out_0", s8());
    // Asked from both sides, because the output count must be checked on the calling layer and on
    // its neighbour.
    EXPECT_FALSE(two->mergeable_layers(*y));
    EXPECT_FALSE(y->mergeable_layers(*two));
}

// The second argument says whether the neighbour comes after this layer. It decides which tensor
// vanishes: the neighbour's output if it comes before, this layer's output if it comes after.
TEST(LayerMergeTest, UpdateFormatsMovesFormatsAndRecordsTheVanishingTensor) {
    // The neighbour before this layer: only opt formats change, the neighbour's first.
    {
        auto x = make("x");
        auto y = make("y");
        const AIFormatPtr x_out = s8(0.1), y_out = s8(0.2), y_c_out = s8(0.3);
        x->set_format("out_0", x_out);
        y->set_format("out_0", y_out);
        y->set_format("c_out_0", y_c_out);
        x->update_formats(*y, false);
        EXPECT_EQ(x->get_format("out_0"), x_out);
        // Both layers record the same two formats, the model view first and the code view second.
        EXPECT_EQ(y->get_opt_formats(), (std::vector<AIFormatPtr>{y_out, y_c_out}));
        EXPECT_EQ(x->get_opt_formats(), (std::vector<AIFormatPtr>{y_out, y_c_out}));
    }
    // The neighbour after: its output and parameter formats (shared objects) move to this layer.
    {
        auto x = make("x");
        auto y = make("y", AILayerType::NON_LINEARITY, {"slope"});
        // Separate objects, so each check below shows where a format came from, not just that its
        // content fits.
        const AIFormatPtr x_out = s8(0.1), y_out = s8(0.2), slope = f32(), c_slope = s8(0.4);
        x->set_format("out_0", x_out);
        y->set_format("out_0", y_out);
        y->set_format("slope", slope);
        y->set_format("c_slope", c_slope);
        x->update_formats(*y, true);
        // The order matters here: the old out_0 has to be recorded as the vanishing tensor's
        // format before the neighbour's format takes its place.
        EXPECT_EQ(x->get_format("out_0"), y_out);
        EXPECT_EQ(x->get_format("slope"), slope);
        EXPECT_EQ(x->get_format("c_slope"), c_slope);
        // The neighbour has no c_out_0, and none may be made up for this layer.
        EXPECT_FALSE(x->has_format("c_out_0"));
        // No code view on this layer: only the model-view format is recorded.
        EXPECT_EQ(x->get_opt_formats(), (std::vector<AIFormatPtr>{x_out}));
        EXPECT_EQ(y->get_opt_formats(), (std::vector<AIFormatPtr>{x_out}));
    }
    // A neighbour parameter without a model-view format is an error.
    auto x = make("x");
    auto y = make("y", AILayerType::NON_LINEARITY, {"slope"});
    x->set_format("out_0", s8());
    y->set_format("out_0", s8());
    // "slope" is listed as a parameter of y but was given no format.
    EXPECT_THROW(x->update_formats(*y, true), AssertionError);
}

// When an 8-bit convolution takes over a float alpha, the values are turned into integer codes
// using the format of the tensor between the two layers.
TEST(LayerMergeTest, AlphaOfAnEightBitConvolution) {
    // Sets both views in 8 bits; c_out_0 with scale 0.05 is the format the alpha values are
    // quantised with.
    auto conv = [] {
        auto x = make("conv", AILayerType::CONV_2D, {}, 1, "conv2d");
        for (const char* k : {"in_0", "out_0", "c_in_0", "c_out_0", "weights", "c_weights"})
            x->set_format(k, s8(0.05));
        return x;
    };
    auto prelu = [](NdArray alpha, ShapeMap axes) {
        auto y = make("prelu", AILayerType::NON_LINEARITY, {"alpha"});
        y->set_format("out_0", s8());
        y->set_format("alpha", f32());
        y->set_format("c_alpha", f32());
        // The sizes are copied now because the array is moved into the parameter record further
        // down.
        std::vector<std::int64_t> dims(alpha.shape().begin(), alpha.shape().end());
        WeightShapes ws;
        ws.insert_or_assign("alpha", std::make_shared<AIShape>(dims, axes));
        y->set_weight_shapes(ws, Implementation::DL);
        y->set_params({record(std::move(alpha))});
        return y;
    };
    // Multiples of the scale 0.05, so each value should give its own index as code: 0.15 / 0.05 =
    // 3.
    std::vector<float> ramp;
    for (int i = 0; i < 8; ++i) ramp.push_back(0.05f * static_cast<float>(i));

    // Channel last: moved to the front, quantised with the vanishing tensor's code format, moved back.
    auto x = conv();
    auto y = prelu(NdArray::from_values<float>(ramp, {1, 1, 8}), {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
    x->update_formats(*y, true);
    const AIFormatPtr& c_alpha = x->get_format("c_alpha");
    EXPECT_TRUE(c_alpha->is_unsigned());
    // Both layers must hold the same format object, not two equal ones.
    EXPECT_EQ(c_alpha, y->get_format("c_alpha"));
    // The codes replace the float values in the neighbour's own parameter, so they are read from
    // y.
    const NdArray& codes = *y->get_params()[0]->at("values").as_array();
    EXPECT_EQ(codes.shape(), (NdShape{1, 1, 8}));
    EXPECT_EQ(codes.dtype(), DType::Int8);
    // The channel axis has been moved to the front and back again; the rising codes show that the
    // order survived.
    EXPECT_EQ(codes.to_doubles(), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));

    // Two dimensions with the channel not first cannot be laid out: refused before any opt format.
    auto x2 = conv();
    // 32 values for 4 rows of 8 channels, with the channel as second axis.
    auto y2 = prelu(NdArray::from_values<float>(std::vector<float>(32, 0.1f), {4, 8}),
                    {AIShapeMap::H, AIShapeMap::CH});
    try {
        x2->update_formats(*y2, true);
        ADD_FAILURE() << "expected a refusal";
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "Unexpected shape (4, 8)");
    }
    // The refusal comes in the middle of the call: alpha's format has already moved to x2, while
    // the opt formats, recorded later, are still empty.
    EXPECT_TRUE(x2->get_opt_formats().empty());
    EXPECT_EQ(x2->get_format("alpha"), f32());

    // An alpha format that is neither float nor 8-bit integer is not supported.
    auto x3 = conv();
    auto y3 = prelu(NdArray::from_values<float>(ramp, {8}), {AIShapeMap::CH});
    // Overrides the float format set by the helper. The shape is acceptable here, so the refusal
    // is about the format alone.
    y3->set_format("alpha", q(AIFormatType::SIGNED, 16));
    EXPECT_THROW(x3->update_formats(*y3, true), NotImplementedError);
}

// The new layer takes over the identity, data and graph links of the old one, but not its
// attributes.
TEST(LayerReplaceTest, CustomLayerTakesThePlace) {
    // There is no row for CONV_2D, and the failing case at the end depends on that.
    std::vector<LayerClassRow> rows;
    for (AILayerType t : {AILayerType::ELTWISE, AILayerType::NON_LINEARITY}) {
        LayerClassInfo cls;
        cls.bases = {&AILayer::class_record};
        cls.name = to_string(t);
        cls.layer_type = t;
        // The new layer is built from its description alone, so parameters, shapes and formats
        // have to be carried over afterwards.
        cls.construct = [](AILayerDescription d) -> AILayerPtr { return make_layer<StoreLayer>(std::move(d)); };
        // Numbers the rows from 1: the size is read before the row is added, giving 1 for ELTWISE
        // and 2 for NON_LINEARITY.
        rows.push_back({cls, static_cast<int>(rows.size()) + 1, 0});
    }
    AILayerFactory factory(rows);

    struct Case {
        AILayerType type;
        const char* marker;
    };
    for (const Case& c : {Case{AILayerType::ELTWISE, "operation"}, Case{AILayerType::NON_LINEARITY, "nonlinearity"}}) {
        AINetwork net("net");
        auto g = net.add_graph(nullptr, "main", true);
        auto a = make("a");
        AILayerDescription d = desc("l", AILayerType::NON_LINEARITY);
        d.original_id = 7;
        d.original_layer_type = "Relu";
        d.corresponding_name = {"relu_1", "mul_2"};
        d.attributes = std::make_shared<ValueMap>();
        // Despite its name this attribute does not reach the new layer, whose only attribute is
        // the marker.
        d.attributes->insert_or_assign("kept", 1);
        auto l = make_layer<StoreLayer>(std::move(d), std::vector<std::string>{"alpha"});
        auto b = make("b");
        g->add_layer(a);
        g->add_layer(l, {{a, 0}});
        g->add_layer(b, {{l, 0}});
        const ValueMapPtr alpha = record(NdArray::from_values<float>({0.5f}));
        l->set_params({alpha});
        const AIShapePtr in = std::make_shared<AIShape>(AIShape{1, 4});
        l->set_shapes({in}, Direction::INPUT);
        l->set_format("out_0", s8());
        auto sub = std::make_shared<ValueMap>();

        AILayerPtr n = l->replace_this_layer(*g, c.type, sub, &factory);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->get_name(), "l");
        EXPECT_EQ(n->get_type_enum(), c.type);
        EXPECT_EQ(n->get_original_id(), std::optional<std::int64_t>(7));
        EXPECT_EQ(n->get_original_layer_type(), std::optional<std::string>("Relu"));
        EXPECT_EQ(n->get_attribute_names(), std::vector<std::string>{c.marker});
        EXPECT_EQ(n->get_attribute(c.marker).as_string(), "custom");
        ASSERT_EQ(n->get_params().size(), 1u);
        EXPECT_EQ(n->get_params()[0], alpha);
        EXPECT_EQ(n->get_shapes(Direction::INPUT), (ShapeList{in}));
        // The old layer is out of the graph but still held by l, so its formats can be compared.
        EXPECT_EQ(n->get_format("out_0"), l->get_format("out_0"));
        EXPECT_EQ(n->get_subgraph(), sub);
        EXPECT_EQ(n->get_corresponding_name(), (std::vector<std::string>{"relu_1", "mul_2"}));
        // The graph now holds the new layer between the same neighbours.
        const auto layers = g->get_layers();
        // Counting catches a layer entered twice as well as one left behind.
        EXPECT_EQ(std::count(layers.begin(), layers.end(), n), 1);
        EXPECT_EQ(std::count(layers.begin(), layers.end(), l), 0);
        EXPECT_EQ(g->get_predecessor_layers(n), (std::vector<AILayerPtr>{a}));
        EXPECT_EQ(g->get_successor_layers(n), (std::vector<AILayerPtr>{b}));
    }
    // A type the factory has no class for: the graph keeps the old layer.
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    auto l = make("l");
    g->add_layer(l);
    try {
        // The class lookup must fail before the graph is touched, or the graph would lose its
        // layer without getting a new one.
        l->replace_this_layer(*g, AILayerType::CONV_2D, nullptr, &factory);
        ADD_FAILURE() << "expected a KeyError";
    } catch (const KeyError& e) {
        EXPECT_EQ(e.message(), "CONV_2D");
    }
    EXPECT_EQ(g->get_layers(), (std::vector<AILayerPtr>{l}));
}

TEST(LayerFormatStoreTest, IndependenceAndTheTwoShapeViews) {
    // Format independence follows the class's answer and the number of ports of each side.
    auto dep = make_layer<StoreLayer>(desc("d"), std::vector<std::string>{}, 1, "test", false);
    auto ind = make("i");
    for (auto* l : {dep.get(), ind.get()}) {
        // Two inputs and one output, so the index list has to follow the ports of the side asked
        // for: {0, 1} for the inputs.
        l->set_shapes({std::make_shared<AIShape>(AIShape{1, 3}), std::make_shared<AIShape>(AIShape{1, 3})},
                      Direction::INPUT);
        l->set_shapes({std::make_shared<AIShape>(AIShape{1, 3})}, Direction::OUTPUT);
    }
    EXPECT_EQ(ind->get_independent_formats_idx(Direction::INPUT), (std::vector<int>{0, 1}));
    EXPECT_TRUE(ind->is_format_independent());
    EXPECT_TRUE(dep->get_independent_formats_idx(Direction::OUTPUT).empty());
    EXPECT_FALSE(dep->inputs_are_format_independent());
    EXPECT_FALSE(dep->is_format_independent());
    // Weights have no ports to number, so the helper refuses that direction.
    EXPECT_THROW(ind->_all_independent_formats(Direction::WEIGHT), AssertionError);

    // The model and code views are separate stores; no view named means the model view.
    auto l = make("l");
    const AIShapePtr dl = std::make_shared<AIShape>(AIShape{1, 8, 8, 3});
    const AIShapePtr c = std::make_shared<AIShape>(AIShape{1, 3, 8, 8});
    l->set_shapes({dl}, Direction::OUTPUT);
    l->set_shapes({c}, Direction::OUTPUT, Implementation::C);
    EXPECT_EQ(l->get_shapes(Direction::OUTPUT), (ShapeList{dl}));
    EXPECT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::DL), (ShapeList{dl}));
    EXPECT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::C), (ShapeList{c}));
    // A view that was never filled gives an empty list, not an error and not the shapes of the
    // other view.
    EXPECT_TRUE(l->get_shapes(Direction::INPUT, Implementation::C).empty());

    // Format keys: a stored format is found, a missing one without a default is an error.
    l->set_format("c_out_0", s8());
    EXPECT_EQ(l->get_formats("c_").size(), 1u);
    // Only c_out_0 is stored, and it does not stand in for out_0.
    EXPECT_THROW(l->get_format("out_0"), AssertionError);
    EXPECT_EQ(l->get_format("out_0", f32()), f32());
    // An activation key needs its port number, and a null format is refused when it is set.
    EXPECT_THROW(l->set_format("out", s8()), AssertionError);
    EXPECT_THROW(l->set_format("in_0", nullptr), AssertionError);
}

}  // namespace
}  // namespace unity_test_layer_stores
}  // namespace corvane
