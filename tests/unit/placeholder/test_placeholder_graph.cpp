// The placeholder in its graph: shape reset, ONNX-export shapes, the unused-input test, the
// implicit reshape in front of element-wise consumers and the lambda constant parser.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/support/error_text.hpp"
#include "unit/placeholder/placeholder_fixture.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using corvane::testing_support::message_of;
using corvane::testing_support::stand_in;
using A = AIShapeMap;

namespace {

using placeholder_test::iota;
using placeholder_test::placeholder;
using placeholder_test::shape;

// An element-wise consumer with an output shape of `rank` axes.
class EltStandIn : public testing_support::StandInLayer {
public:
    using StandInLayer::StandInLayer;
    bool is_eltwise() const override { return true; }
};

std::shared_ptr<testing_support::StandInLayer> consumer(const std::string& name, std::size_t rank, bool eltwise = true) {
    auto l = eltwise ? std::static_pointer_cast<testing_support::StandInLayer>(make_layer<EltStandIn>(name))
                     : stand_in(name);
    // Each axis has size 2 whatever the constant holds, so what the tests steer with this shape is
    // its rank: rank 4 gives {2, 2, 2, 2}, batch first and channel last.
    l->set_shapes({std::make_shared<AIShape>(ShapeValues(rank, 2), AIShape::build_shape_map(true, true, rank))},
                  Direction::OUTPUT, Implementation::DL);
    return l;
}

// The layer feeding input `port` of `layer`.
AILayerPtr producer_of(const AIGraph& g, const AILayerPtr& layer, int port) {
    // The second number of the pair is compared as the port on the consumer's side, which tells
    // apart two edges coming from the same constant.
    for (const auto& [p, order] : g.get_predecessor_layers_with_ports(layer))
        if (order.second == port) return p;
    // An unconnected port gives null, so callers that go on to use the result assert on it first.
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- shapes and queries

TEST(PlaceholderGraph, ResetShapesClearsOnlyTheModelWeightShapesAndOnlyWhenConsumed) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    const AIShapePtr s = shape({1, 4}, {A::BATCH, A::CH});
    auto p = placeholder("w", iota({1, 4}), s);
    // Plants a C weight shape so that the test can tell clearing the model view from clearing both
    // views.
    p->get_weight_shapes(Implementation::C).insert_or_assign("out_0", s);
    g->add_layer(p);
    // The first reset runs with no consumer and must change nothing; the same call after the edge
    // is added clears the entry.
    p->reset_shapes();
    EXPECT_TRUE(p->get_weight_shapes(Implementation::DL).contains("out_0")) << "no consumer: kept";
    g->add_layer(stand_in("x"), {{p, 0}});
    p->reset_shapes();
    EXPECT_TRUE(p->get_weight_shapes(Implementation::DL).empty());
    EXPECT_TRUE(p->get_weight_shapes(Implementation::C).contains("out_0"));
    EXPECT_EQ(p->get_shapes(Direction::OUTPUT, Implementation::DL).size(), 1u) << "outputs stay";
}

TEST(PlaceholderGraph, OnnxExportShapesSkipAScatterConsumerAndNeedTheFlagOtherwise) {
    class Scatter : public testing_support::StandInLayer {
    public:
        using StandInLayer::StandInLayer;
        // Marks the consumer that makes the export keep the constant's channel-last order.
        bool is_scatter_nd() const override { return true; }
    };
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    auto p = placeholder("w", iota({1, 2, 3}), shape({1, 2, 3}, {A::BATCH, A::H, A::CH}));
    g->add_layer(p);
    // No consumer: the constant's own flag decides (the first-consumer look-up had nothing).
    OnnxChannelPositions w_first({{"w", false}});
    OnnxChannelPositions none;
    // The flag for "w" is false, so {BATCH, H, CH} becomes {BATCH, CH, H}. The last argument comes
    // back unchanged as the result.
    EXPECT_EQ(p->compute_onnx_exporter_shape(g.get(), nullptr, w_first, 5), 5);
    EXPECT_EQ(p->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_shape_map(),
              (ShapeMap{A::BATCH, A::CH, A::H}));
    // With no scatter consumer the name must be in the table, so an empty table is an error and
    // not a default.
    EXPECT_THROW(p->compute_onnx_exporter_shape(g.get(), nullptr, none, 0), KeyError);
    auto q = placeholder("q", iota({1, 2, 3}), shape({1, 2, 3}, {A::BATCH, A::H, A::CH}));
    g->add_layer(q);
    g->add_layer(make_layer<Scatter>("s"), {{q, 0}});
    // The same empty table that threw for w is accepted here, because the scatter consumer is
    // recognised before any lookup by name.
    EXPECT_EQ(q->compute_onnx_exporter_shape(g.get(), nullptr, none, 9), 9) << "the name is not looked up";
    EXPECT_EQ(q->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_shape_map(),
              (ShapeMap{A::BATCH, A::H, A::CH}));
}

TEST(PlaceholderGraph, UnusedInputMeansTheFirstAncestorIsAnInput) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    auto p = placeholder("w", iota({1, 2}), shape({1, 2}, {A::BATCH, A::CH}));
    g->add_layer(p);
    // Without a predecessor there is no ancestor to test, and the answer is false.
    EXPECT_FALSE(p->is_placeholder_of_unused_input(*g));
    auto in = stand_in("in", AILayerType::INPUT);
    g->add_layer(in);
    // Puts a network input upstream of the constant, which is the situation the query detects.
    g->add_edge(in, p, 0, 0);
    EXPECT_TRUE(p->is_placeholder_of_unused_input(*g));
    auto q = placeholder("q", iota({1, 2}), shape({1, 2}, {A::BATCH, A::CH}));
    auto mid = stand_in("mid");
    g->add_layer(mid);
    g->add_layer(q);
    g->add_edge(mid, q, 0, 0);
    // Having a predecessor is not enough: mid is not of the INPUT type.
    EXPECT_FALSE(q->is_placeholder_of_unused_input(*g));
}

// ---------------------------------------------------------------- implicit reshape

TEST(PlaceholderImplicitReshape, LowerRankConstantsGetACopyPerTargetRank) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    // One axis only, so the rank-4 and the rank-3 consumers both need leading axes added.
    auto p = placeholder("bias", iota({3}), shape({3}, {A::CH}));
    auto a = consumer("a", 4);
    auto b = consumer("b", 4);
    auto c = consumer("c", 3);
    auto twice = consumer("twice", 4);
    g->add_layer(p);
    g->add_layer(a, {{p, 0}});
    g->add_layer(b, {{p, 0}});
    g->add_layer(c, {{p, 0}});
    // One consumer reading the constant on two ports; both edges have to move, or the original
    // could not leave the graph.
    g->add_layer(twice, {{p, 0}, {p, 0}});
    ASSERT_TRUE(p->can_be_optimized(g.get(), RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, nullptr, nullptr, nullptr));
    EXPECT_TRUE(p->optimize(g.get(), RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, &AILayerFactory::standard(), nullptr));
    EXPECT_FALSE(g->contains(p)) << "every consumer moved";

    const AILayerPtr four = producer_of(*g, a, 0);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->get_name(), "bias_4D");
    // Consumers of equal rank share one copy, so three consumers and four edges produce a single
    // bias_4D.
    EXPECT_EQ(producer_of(*g, b, 0), four);
    EXPECT_EQ(producer_of(*g, twice, 0), four);
    EXPECT_EQ(producer_of(*g, twice, 1), four);
    const AILayerPtr three = producer_of(*g, c, 0);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->get_name(), "bias_3D");
    // Leading ones, the constant's sizes last, the axes of a batch-first channel-last map.
    const AIShapePtr s4 = std::dynamic_pointer_cast<Placeholder>(four)->value_shape();
    EXPECT_EQ(s4->get_values(), (ShapeValues{1, 1, 1, 3}));
    EXPECT_EQ(s4->get_shape_map(), AIShape::build_shape_map(true, true, 4));
    // The copy's output shape has to follow its value shape, or consumers would still see the old
    // rank.
    EXPECT_EQ(four->get_shapes(Direction::OUTPUT, Implementation::DL).at(0), s4);
    const NdArray& v4 = *four->get_value().as_array();
    EXPECT_EQ(v4.shape(), (NdShape{1, 1, 1, 3}));
    // Only the dimensions change; the elements keep their order.
    EXPECT_EQ(v4.to_doubles(), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(three->get_value().as_array()->shape(), (NdShape{1, 1, 3}));
    // Settled: nothing left to do for the copies.
    for (const auto& n : {four, three})
        EXPECT_FALSE(n->can_be_optimized(g.get(), RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, nullptr, nullptr, nullptr));
}

TEST(PlaceholderImplicitReshape, KeptEdgesKeepTheConstant) {
    struct Case {
        const char* what;
        std::size_t rank;
        bool eltwise;
        bool candidate;
    };
    // A lower-rank element-wise result does not come from broadcasting the constant: kept.
    const std::vector<Case> cases = {
        {"same rank", 2, true, false},
        {"not element-wise", 4, false, false},
        {"lower rank", 1, true, false},
    };
    // The case's layer is always the kept edge; a rank-4 element-wise layer joins it later as the
    // edge that moves.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AINetwork net("net");
        auto g = net.add_graph(nullptr, "main", true);
        auto p = placeholder("w", iota({2, 3}), shape({2, 3}, {A::BATCH, A::CH}));
        auto kept = consumer("kept", c.rank, c.eltwise);
        auto moved = consumer("moved", 4);
        g->add_layer(p);
        g->add_layer(kept, {{p, 0}});
        // Asked before the second consumer is attached, so the answer rests on the kept edge
        // alone.
        EXPECT_EQ(p->can_be_optimized(g.get(), RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, nullptr, nullptr, nullptr),
                  c.candidate);
        g->add_layer(moved, {{p, 0}});
        EXPECT_TRUE(p->optimize(g.get(), RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, &AILayerFactory::standard(), nullptr));
        // The original must stay because one edge still reads it, unlike the case where all
        // consumers move.
        EXPECT_TRUE(g->contains(p));
        EXPECT_EQ(producer_of(*g, kept, 0), p);
        EXPECT_EQ(producer_of(*g, moved, 0)->get_name(), "w_4D");
        // {2, 3} under a rank-4 result gains two leading ones: {1, 1, 2, 3}.
        EXPECT_EQ(producer_of(*g, moved, 0)->get_value().as_array()->shape(), (NdShape{1, 1, 2, 3}));
    }
    // Nothing fed: removed, and still an answer of true.
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    auto lone = placeholder("lone", iota({2}), shape({2}, {A::CH}));
    g->add_layer(lone);
    EXPECT_FALSE(lone->can_be_optimized(g.get(), RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, nullptr, nullptr, nullptr));
    // Called directly because the query has just refused a constant without consumers.
    EXPECT_TRUE(lone->_opt_add_implicit_reshape(&AILayerFactory::standard()));
    EXPECT_FALSE(g->contains(lone));
}

TEST(PlaceholderImplicitReshape, NormalisationScalesLandOnTheChannelAxis) {
    struct Case {
        const char* name;
        const char* original;
        bool channel_first;
        ShapeValues sizes;
    };
    // The three sizes land on the channel axis of a rank-4 shape: index 1 when the graph is
    // channel first, index 3 when it is channel last. The last row keeps a normalisation name but
    // changes the operator type, which shows that the name alone does not select this placement.
    const std::vector<Case> cases = {
        {"ln_gamma", "LayerNormalization", true, {1, 3, 1, 1}},
        {"ln_beta", "LayerNormalization", false, {1, 1, 1, 3}},
        {"ln_beta", "Add", true, {1, 1, 1, 3}},  // another type: leading ones
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.original);
        AINetwork net("net");
        auto g = net.add_graph(nullptr, "main", true);
        // Set before the rewrite, because the new shape's axis order follows this flag of the
        // graph.
        g->set_channel_first(c.channel_first);
        auto p = placeholder(c.name, iota({3}), shape({3}, {A::CH}), std::string(c.original));
        auto e = consumer("e", 4);
        g->add_layer(p);
        g->add_layer(e, {{p, 0}});
        p->_opt_add_implicit_reshape(&AILayerFactory::standard());
        const auto n = std::dynamic_pointer_cast<Placeholder>(producer_of(*g, e, 0));
        ASSERT_NE(n, nullptr);
        // The axis map follows the graph's channel order in all three cases. In the Add case only
        // the sizes ignore it, so the three values end up on the last axis of a channel-first map.
        EXPECT_EQ(n->value_shape()->get_shape_map(), AIShape::build_shape_map(true, !c.channel_first, 4));
        EXPECT_EQ(n->value_shape()->get_values(), c.sizes);
        // The array has to be reshaped along with its declared shape; checking one would not catch
        // a mismatch with the other.
        EXPECT_EQ(n->get_value().as_array()->shape(), NdShape(c.sizes.begin(), c.sizes.end()));
    }
}

// ---------------------------------------------------------------- lambda constants

TEST(PlaceholderLambda, ConstantNodesBecomePlaceholdersByRank) {
    struct Case {
        NdShape dims;
        ShapeMap axes;
    };
    // Axes are assigned by rank alone: a single axis counts as BATCH, CH joins as the last axis
    // from rank 2 on, and H and then W fill the middle.
    const std::vector<Case> cases = {
        {{}, {}},
        {{3}, {A::BATCH}},
        {{3, 4}, {A::BATCH, A::CH}},
        {{2, 3, 4}, {A::BATCH, A::H, A::CH}},
        {{2, 5, 6, 7}, {A::BATCH, A::H, A::W, A::CH}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_str(c.dims));
        // An integer type that differs from the float format expected below, so the two cannot be
        // confused.
        auto value = std::make_shared<NdArray>(NdArray(DType::Int32, c.dims));
        const auto [d, array] = Placeholder::tf_const_layer(value);
        EXPECT_EQ(d.layer_type, AILayerType::PLACEHOLDER);
        EXPECT_TRUE(d.attributes && d.attributes->empty());
        EXPECT_EQ(d.formats.at("out_0"), AIFormat::get_default_float32()) << "whatever the element type";
        const AIShapePtr& s = d.shapes.weight_dl.at("out_0");
        EXPECT_EQ(s->get_values(), ShapeValues(c.dims.begin(), c.dims.end()));
        EXPECT_EQ(s->get_shape_map(), c.axes);
        // Compares pointers: the array is passed through, not copied.
        EXPECT_EQ(array, value);
        EXPECT_EQ(array->dtype(), DType::Int32) << "the element type stays";
        // The description builds a placeholder.
        AILayerDescription made = d;
        made.name = "k";
        made.params.emplace_back(Value(array));
        EXPECT_TRUE(AILayerFactory::standard().create_layer(std::move(made))->is_placeholder());
    }
    // Rank 5 is the first one without an axis assignment, and it is refused rather than guessed.
    EXPECT_EQ(message_of<AssertionError>(
                  [] { Placeholder::tf_const_layer(std::make_shared<NdArray>(NdArray(DType::Float32, {1, 1, 1, 1, 2}))); }),
              "Length of constant shape is 5");

    const LambdaOperators ops = Placeholder::get_lambda_operators();
    ASSERT_EQ(ops.size(), 2u);
    ValueMap node;
    node.insert_or_assign("value", Value(std::make_shared<NdArray>(NdArray::from_values<float>({0.5f}, {}))));
    // The operator answers with a list holding one pair: the description as a map, then a list
    // with the array. The checks below unpack it in that order.
    const Value out = ops.at("Const")(Value(node));
    ASSERT_TRUE(out.is_list());
    ASSERT_EQ(out.as_list().size(), 1u);
    const ValueList& pair = out.as_list().front().as_list();
    const ValueMap& desc = pair.at(0).as_map();
    EXPECT_EQ(desc.at("layer_type"), Value(std::string("PLACEHOLDER")));
    // A zero-dimensional value has no axes, so the list is present but empty.
    EXPECT_EQ(desc.at("shapes").as_map().at("WEIGHT").as_map().at("DL").as_map().at("out_0").as_map().at("axes"),
              Value(ValueList{}));
    EXPECT_EQ(pair.at(1).as_list().at(0).as_array()->item(), 0.5);
    // A graph input carries no constant, so this operator yields no layers even when the node has
    // a value.
    EXPECT_EQ(ops.at("Placeholder")(Value(node)), Value(ValueList{}));
    // A constant node without its "value" entry is an error, not an empty result.
    EXPECT_THROW(ops.at("Const")(Value(ValueMap{})), KeyError);
    // The factory merges the class's parsers with the others'.
    EXPECT_TRUE(Placeholder::class_record.lambda_operators().contains("Const"));
}

// ---------------------------------------------------------------- QDQ hand-over

TEST(PlaceholderQdq, ADequantisedConstantHandsItsFormatToEveryInputItFeeds) {
    const auto q16 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 16, std::vector<double>{0.5},
                                                std::vector<AIZeroPoint>{0}, AIQuantizerType::UNIFORM);
    struct Case {
        const char* original;
        AIFormatPtr fmt;
        bool candidate;
    };
    // Both conditions are needed: the constant must come from a DequantizeLinear and carry a
    // format that is not float. The second and third rows each break one of them.
    const std::vector<Case> cases = {
        {"DequantizeLinear", q16, true},
        {"DequantizeLinear", AIFormat::get_default_float32(), false},
        {"Add", q16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.original) + " " + c.fmt->str());
        AINetwork net("net");
        auto g = net.add_graph(nullptr, "main", true);
        auto p = placeholder("w", iota({2}), shape({2}, {A::CH}), std::string(c.original));
        // The fixture overload used above builds the constant in float, so the case's format is
        // put in place afterwards.
        p->set_format("out_0", c.fmt);
        auto in = stand_in("in", AILayerType::INPUT);
        auto a = stand_in("a");
        auto b = stand_in("b");
        g->add_layer(p);
        g->add_layer(in);
        // The constant sits on ports 0 and 2 with another producer between them, so a hand-over
        // that stops at the first edge or formats all ports is caught.
        g->add_layer(a, {{p, 0}, {in, 0}, {p, 0}});
        g->add_layer(b, {{in, 0}, {p, 0}});
        EXPECT_EQ(p->can_be_optimized(g.get(), RewriteKind::DENIKIL, nullptr, nullptr, nullptr), c.candidate);
        if (!c.candidate) continue;
        EXPECT_TRUE(p->optimize(g.get(), RewriteKind::DENIKIL, &AILayerFactory::standard(), nullptr));
        EXPECT_EQ(a->get_format("in_0"), c.fmt);
        EXPECT_EQ(a->get_format("in_2"), c.fmt);
        // Port 1 is fed by the input layer and must not receive the constant's format.
        EXPECT_FALSE(a->has_format("in_1"));
        EXPECT_EQ(b->get_format("in_1"), c.fmt);
        // In b the ports are the other way round, so the format has to follow the edge and not a
        // fixed port number.
        EXPECT_FALSE(b->has_format("in_0"));
    }
}
