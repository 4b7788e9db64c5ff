// The element-wise rewrites on small graphs: each check as a table of cases, each apply on the
// graph it changes, and a second run to the fixed point that changes nothing.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/eltwise/eltwise_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/rewrite_net.hpp"

namespace corvane::eltwise_test {
namespace unity_test_eltwise_rewrites {
namespace {

using testing_support::message_of;

using testing_support::run_to_fixed_point;

// The const_cast hands out the one object that AILayerFactory::standard() refers to, not a copy,
// so the tests that call this share a single factory. They only build layers through it; a test
// that registered or changed a class here would alter what the others see.
AILayerFactory& standard_factory() { return const_cast<AILayerFactory&>(AILayerFactory::standard()); }

// A producer with two outputs.
std::shared_ptr<StandInLayer> two_outputs(const std::string& name, AIShapePtr s0, AIShapePtr s1) {
    // The helper is given a format for one output only, so out_1 needs its own before the layer
    // can feed anything from port 1. The two shapes follow port order: s0 belongs to output 0 and
    // s1 to output 1.
    auto p = producer(name, f32());
    p->set_format("out_1", f32());
    p->set_shapes({std::move(s0), std::move(s1)}, Direction::OUTPUT);
    return p;
}

// Builds a constant that also carries a weight shape, stored under "out_0" in the DL view. The
// weight shape is passed apart from the array and nothing here compares them, so the caller keeps
// them in step, as in 16 values with ch(16).
std::shared_ptr<ConstantLayer> channel_constant(const std::string& name, const NdArray& values, AIFormatPtr fmt,
                                                AIShapePtr weight) {
    auto k = constant(name, values, std::move(fmt));
    WeightShapes w;
    w.insert_or_assign("out_0", std::move(weight));
    k->set_weight_shapes(w, Implementation::DL);
    return k;
}

// Gives one format to in_0 up to in_(inputs-1) and to out_0. Ports beyond the count keep what they
// had, so a layer of three operands needs inputs = 3; a test that wants distinct formats
// overwrites single ports afterwards.
void set_formats(AILayer& l, std::size_t inputs, AIFormatPtr fmt) {
    for (std::size_t i = 0; i < inputs; ++i) l.set_format("in_" + std::to_string(i), fmt);
    l.set_format("out_0", fmt);
}

// A shape of rank 1 whose only axis is the channel. Beside a four-axis bhwc shape it is the short
// operand that the implicit reshape has to pad.
AIShapePtr ch(std::int64_t n) { return shape({n}, {AIShapeMap::CH}); }

// ---------------------------------------------------------------- implicit reshape

TEST(EltwiseImplicitReshape, CheckAsksForAnInputOfFewerAxesThanTheOutput) {
    struct Case {
        const char* what;
        ShapeList inputs;
        bool expected;
    };
    // The rule is about the number of axes, not their sizes: (1,1,1,8) broadcasts against
    // (1,4,4,8) but has the same rank, so it needs no reshape. The short operand counts on either
    // port, and an empty input list must answer false rather than fail.
    const std::vector<Case> cases = {
        {"same rank", {bhwc(1, 4, 4, 8), bhwc(1, 1, 1, 8)}, false},
        {"vector operand", {bhwc(1, 4, 4, 8), ch(8)}, true},
        {"vector first", {ch(8), bhwc(1, 4, 4, 8)}, true},
        {"no inputs", {}, false},
    };
    for (const Case& c : cases) {
        auto l = eltwise("add");
        l->set_shapes(c.inputs, Direction::INPUT);
        l->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT);
        // The layer stands alone with no edges, so the answer can come only from the shapes set on
        // the layer itself. The null arguments show that the check needs no factory.
        AIGraph g;
        g.add_layer(l);
        EXPECT_EQ(l->can_be_optimized(&g, RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, nullptr, nullptr, nullptr), c.expected)
            << c.what;
    }
}

TEST(EltwiseImplicitReshape, ReshapesOnlyTheEdgeIntoTheLayerFromItsOwnPort) {
    AIGraph g;
    auto conv = producer("conv", f32());
    conv->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT);
    // The short operand comes from output 1 of a two-output layer that also feeds another layer.
    auto v = two_outputs("v", bhwc(1, 2, 2, 2), ch(8));
    // A second reader of the same output 1. It is there to prove that the rewrite redirects a
    // single edge: if all readers of v were moved to the reshape, this layer would lose v as its
    // predecessor.
    auto other = producer("other", f32());
    auto l = eltwise("add", "conv_add");
    set_formats(*l, 2, f32());
    // A format unlike the f32 on the other ports. When the reshape later shows this very object on
    // both its input and its output, it must have come from in_1 and not from in_0 or out_0.
    const AIFormatPtr in1 = qs8(0.5, 0);
    l->set_format("in_1", in1);
    const AIShapePtr first = bhwc(1, 4, 4, 8);
    l->set_shapes({first, ch(8)}, Direction::INPUT);
    l->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT);
    g.add_layer(conv);
    g.add_layer(v);
    g.add_layer(other, {{v, 1}});
    // Each pair names a producer and its output port; the position in the list is the input port.
    // Output 1 of v therefore feeds in_1. Output 0 of v, shaped (1,2,2,2), also holds 8 elements,
    // so an element count alone would not expose a read from the wrong port.
    g.add_layer(l, {{conv, 0}, {v, 1}});

    EXPECT_EQ(run_to_fixed_point(g, AIPassType::OPT_ADD_IMPLICIT_RESHAPE, standard_factory()), 1);
    const auto preds = g.get_predecessor_layers_with_ports(l.get());
    ASSERT_EQ(preds.size(), 2u);
    AILayerPtr reshape;
    // Predecessors come with an edge order of (producer's output, this layer's input), so second
    // == 1 picks whatever now feeds in_1. If nothing does, reshape stays null and the ASSERT below
    // stops the test before it is dereferenced.
    for (const auto& [p, order] : preds)
        if (order.second == 1) reshape = p;
    ASSERT_TRUE(reshape);
    EXPECT_EQ(reshape->get_name(), "conv_add_reshape_1");
    EXPECT_EQ(reshape->get_type_enum(), AILayerType::RESHAPE);
    // The missing axes are filled with ones in front: the channel vector {8} becomes {1,1,1,8}, so
    // its 8 values line up with the last axis of (1,4,4,8).
    EXPECT_EQ(std::dynamic_pointer_cast<Reshape>(reshape)->target_shape().get_values(), (ShapeValues{1, 1, 1, 8}));
    EXPECT_EQ(reshape->get_format("in_0"), in1);
    EXPECT_EQ(reshape->get_format("out_0"), in1);
    // The reshape reads output 1 of v; the other consumer still reads v itself.
    EXPECT_EQ(g.get_edge_order(v.get(), reshape.get()), (std::vector<EdgeOrder>{{1, 0}}));
    EXPECT_EQ(g.get_predecessor_layers(other.get()), (std::vector<AILayerPtr>{v}));
    EXPECT_EQ(g.get_edge_order(conv.get(), l.get()), (std::vector<EdgeOrder>{{0, 0}}));
    const ShapeList& ins = l->get_shapes(Direction::INPUT);
    // Shapes are held by pointer, so this compares identity: the operand that already had full
    // rank keeps the very shape object it was given. The padded one is compared by its values and
    // its axis map, which has to be that of the output.
    EXPECT_EQ(ins[0], first);
    EXPECT_EQ(ins[1]->get_values(), (ShapeValues{1, 1, 1, 8}));
    EXPECT_EQ(ins[1]->get_shape_map(), bhwc(1, 4, 4, 8)->get_shape_map());
    // A second run finds nothing to do.
    EXPECT_EQ(run_to_fixed_point(g, AIPassType::OPT_ADD_IMPLICIT_RESHAPE, standard_factory()), 0);
    // The four layers added above plus one reshape. A rewrite that did not recognise its own
    // result would add another one on the second run.
    EXPECT_EQ(g.size(), 5u);
}

TEST(EltwiseImplicitReshape, ConstantOperandsArePaddedWithoutALayerAndAMissingFormatChangesNothing) {
    {
        AIGraph g;
        auto x = producer("x", f32());
        // An operand held in a constant can be padded by changing its shape alone, since its eight
        // values keep their order. The run still counts as one change, yet the graph stays at
        // three layers and k remains the direct predecessor.
        auto k = constant("k", NdArray::zeros({8}), f32());
        auto l = eltwise("mul", "m");
        set_formats(*l, 2, f32());
        l->set_shapes({bhwc(1, 4, 4, 8), ch(8)}, Direction::INPUT);
        l->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT);
        g.add_layer(x);
        g.add_layer(k);
        g.add_layer(l, {{x, 0}, {k, 0}});
        EXPECT_EQ(run_to_fixed_point(g, AIPassType::OPT_ADD_IMPLICIT_RESHAPE, standard_factory()), 1);
        EXPECT_EQ(g.size(), 3u);
        EXPECT_EQ(g.get_predecessor_layers(l.get()), (std::vector<AILayerPtr>{x, k}));
        EXPECT_EQ(l->get_shapes(Direction::INPUT)[1]->get_values(), (ShapeValues{1, 1, 1, 8}));
    }
    {
        // Two short inputs, the second without a format: nothing is inserted, the shapes stay.
        AIGraph g;
        auto a = producer("a", f32());
        auto b = producer("b", f32());
        auto l = eltwise("add", "e");
        l->set_format("in_0", f32());
        l->set_format("out_0", f32());
        // Both operands are short, and only the first has a format. A rewrite that handled them
        // one after the other would already have inserted a reshape on in_0 when it failed on
        // in_1, so the size and shape checks below demand that the formats are verified first.
        const ShapeList before{ch(8), ch(8)};
        l->set_shapes(before, Direction::INPUT);
        l->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT);
        g.add_layer(a);
        g.add_layer(b);
        g.add_layer(l, {{a, 0}, {b, 0}});
        EXPECT_THROW(l->optimize(&g, RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, &standard_factory(), nullptr), AssertionError);
        EXPECT_EQ(g.size(), 3u);
        EXPECT_EQ(l->get_shapes(Direction::INPUT), before);
    }
}

// ---------------------------------------------------------------- n-ary split

TEST(EltwiseSplitElementwise, CheckAsksForMoreThanTwoInputsExceptAnAverage) {
    struct Case {
        const char* op;
        std::size_t inputs;
        bool expected;
    };
    // An average must not be split, because averaging in pairs changes the weights: for 0, 0 and 3
    // the mean is 1, but avg(avg(0, 0), 3) gives 1.5. The other operations here can be chained,
    // and one or two inputs leave nothing to split.
    const std::vector<Case> cases = {{"avg", 3, false}, {"sum", 2, false}, {"sum", 3, true}, {"sub", 5, true}, {"max", 1, false}};
    for (const Case& c : cases) {
        auto l = eltwise(c.op);
        // This constructor repeats one shape pointer c.inputs times, so the number of operands is
        // known from the shape list alone; no producers are connected.
        l->set_shapes(ShapeList(c.inputs, bhwc(1, 2, 2, 3)), Direction::INPUT);
        AIGraph g;
        g.add_layer(l);
        EXPECT_EQ(l->can_be_optimized(&g, RewriteKind::OPT_SPLIT_ELEMENTWISE, nullptr, nullptr, nullptr), c.expected)
            << c.op << " " << c.inputs;
    }
}

TEST(EltwiseSplitElementwise, ChainsLeftToRightFromEachOperandsOwnPort) {
    AIGraph g;
    // a feeds ports 0 and 2; b is output 1 of a two-output layer.
    auto a = producer("a", f32());
    a->set_shapes({bhwc(1, 2, 2, 3)}, Direction::OUTPUT);
    auto b = two_outputs("b", bhwc(1, 9, 9, 9), bhwc(1, 2, 2, 3));
    auto d = producer("d", f32());
    d->set_shapes({bhwc(1, 1, 1, 3)}, Direction::OUTPUT);
    auto after = producer("after", f32());
    // Subtraction is used because the order of its operands matters: an addition would hide a
    // chain that took them in the wrong order or swapped the sides of a step.
    auto l = eltwise("sub", "s");
    // Five formats with different scales, so that each port of the resulting chain can be traced
    // to the operand, or to the output, its format came from.
    const AIFormatPtr out = qs8(1.0, 0), f0 = qs8(0.1, 0), f1 = qs8(0.2, 0), f2 = qs8(0.3, 0), f3 = qs8(0.4, 0);
    l->set_format("in_0", f0);
    l->set_format("in_1", f1);
    l->set_format("in_2", f2);
    l->set_format("in_3", f3);
    l->set_format("out_0", out);
    l->set_shapes({bhwc(1, 2, 2, 3), bhwc(1, 2, 2, 3), bhwc(1, 2, 2, 3), bhwc(1, 1, 1, 3)}, Direction::INPUT);
    l->set_shapes({bhwc(1, 2, 2, 3)}, Direction::OUTPUT);
    g.add_layer(a);
    g.add_layer(b);
    g.add_layer(d);
    // The operands are a, output 1 of b, a again and d. The repeated a means that one producer has
    // two edges into the layer, and the split has to give each of them its own place in the chain.
    g.add_layer(l, {{a, 0}, {b, 1}, {a, 0}, {d, 0}});
    g.add_layer(after, {{l, 0}});

    // The count is 1 although two layers are added: four operands need three binary steps, and the
    // original layer is kept as the last of them. That leaves its name and its edge to the reader
    // untouched.
    EXPECT_EQ(run_to_fixed_point(g, AIPassType::OPT_SPLIT_ELEMENTWISE, standard_factory()), 1);
    // Finds the first new layer by name, returning null when there is none so that the ASSERT
    // reports it. The second is then reached as the only reader of the first, which also proves
    // that they are linked.
    const AILayerPtr left0 = [&] {
        for (const auto& x : g.get_layers())
            if (x->get_name() == "s_left_0") return x;
        return AILayerPtr();
    }();
    ASSERT_TRUE(left0);
    const auto left1s = g.get_successor_layers(left0.get());
    ASSERT_EQ(left1s.size(), 1u);
    const AILayerPtr left1 = left1s[0];
    EXPECT_EQ(left1->get_name(), "s_left_1");
    // ((a - b) - a) - d, every operand read from the port that fed it.
    EXPECT_EQ(g.get_edge_order(a.get(), left0.get()), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(g.get_edge_order(b.get(), left0.get()), (std::vector<EdgeOrder>{{1, 1}}));
    EXPECT_EQ(g.get_edge_order(left0.get(), left1.get()), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(g.get_edge_order(a.get(), left1.get()), (std::vector<EdgeOrder>{{0, 1}}));
    EXPECT_EQ(g.get_edge_order(left1.get(), l.get()), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(g.get_edge_order(d.get(), l.get()), (std::vector<EdgeOrder>{{0, 1}}));
    // Both of a's edges have moved to the new layers. A leftover edge from port 0 or port 2 would
    // make the layer read a once more.
    EXPECT_FALSE(g.has_edge(a, l));
    EXPECT_EQ(g.get_predecessor_layers(after.get()), (std::vector<AILayerPtr>{l}));
    EXPECT_EQ(left0->get_attribute("operation").as_string(), "sub");
    EXPECT_EQ(left0->get_format("in_0"), f0);
    EXPECT_EQ(left0->get_format("in_1"), f1);
    // An intermediate result carries the format of the original output, on the port that reads it
    // as well. Fresh operands keep their own, renumbered to the second port: in_2 becomes in_1 of
    // the middle step, and in_3 becomes in_1 of the last.
    EXPECT_EQ(left1->get_format("in_0"), out);
    EXPECT_EQ(left1->get_format("in_1"), f2);
    // Two inputs and one output are left. Stale entries for in_2 and in_3 would describe ports
    // that no longer exist.
    EXPECT_EQ(l->get_formats("").size(), 3u);
    EXPECT_EQ(l->get_format("in_0"), out);
    EXPECT_EQ(l->get_format("in_1"), f3);
    EXPECT_EQ(left1->get_shapes(Direction::OUTPUT)[0]->get_values(), (ShapeValues{1, 2, 2, 3}));
    EXPECT_EQ(l->get_shapes(Direction::INPUT).size(), 2u);
    EXPECT_EQ(run_to_fixed_point(g, AIPassType::OPT_SPLIT_ELEMENTWISE, standard_factory()), 0);
}

TEST(EltwiseSplitElementwise, OperandsThatCannotBroadcastAreRefusedBeforeAnyEdit) {
    AIGraph g;
    auto a = producer("a", f32()), b = producer("b", f32()), c = producer("c", f32());
    auto l = eltwise("add", "e");
    set_formats(*l, 3, f32());
    // The first two operands differ in CH, 3 against 4, and neither is 1, so no common shape
    // exists for the first step of the chain. The third operand would fit the first.
    l->set_shapes({bhwc(1, 2, 2, 3), bhwc(1, 2, 2, 4), bhwc(1, 2, 2, 3)}, Direction::INPUT);
    l->set_shapes({bhwc(1, 2, 2, 3)}, Direction::OUTPUT);
    g.add_layer(a);
    g.add_layer(b);
    g.add_layer(c);
    g.add_layer(l, {{a, 0}, {b, 0}, {c, 0}});
    EXPECT_EQ(message_of<InvalidModelError>([&] { l->optimize(&g, RewriteKind::OPT_SPLIT_ELEMENTWISE, &standard_factory(), nullptr); }),
              "e: input shapes (BATCH: 1, H: 2, W: 2, CH: 3) and (BATCH: 1, H: 2, W: 2, CH: 4) cannot broadcast");
    // Still the four layers added above, with the three operands in their old order: the shapes
    // must be examined for the whole chain before a layer is added or an edge is moved.
    EXPECT_EQ(g.size(), 4u);
    EXPECT_EQ(g.get_predecessor_layers(l.get()), (std::vector<AILayerPtr>{a, b, c}));
}

// ---------------------------------------------------------------- scale and bias

// The scale-and-bias class of these tests (the factory's own is not built yet).
class TestScaleBias : public StandInLayer {
public:
    explicit TestScaleBias(AILayerDescription d) : StandInLayer(std::move(d)) {}
    // The order is the order of the parameter list: the tests below read the scale at index 0 and
    // the bias at index 1. A layer built from a multiplication has the scale alone.
    std::vector<std::string> _get_param_names() const override { return {"scale", "bias"}; }
    CORVANE_LAYER_CLASS_RECORD()
};
const LayerClassInfo TestScaleBias::class_record{
    .name = "ScaleBias",
    .layer_type = AILayerType::SCALE_BIAS,
    .construct = &construct_layer<TestScaleBias>,
    .bases = {&AILayer::class_record},
};
AILayerFactory& scale_bias_factory() {
    // A function-local static is built on the first call and then shared, so each test that uses
    // it gets the same factory, with one class in it.
    static AILayerFactory f({LayerClassRow{TestScaleBias::class_record, 1, 0}});
    return f;
}

struct ScaleBiasGraph {
    // The layers are held here as well as in the graph. After a rewrite has removed l or k, a test
    // can still ask whether the graph contains them and read the constant's format.
    AIGraph g;
    std::shared_ptr<StandInLayer> x;
    std::shared_ptr<ConstantLayer> k;
    std::shared_ptr<Eltwise> l;
};

// x (1,4,4,16) op k on `const_port`; k holds `values` with weight shape `weight`.
std::unique_ptr<ScaleBiasGraph> scale_bias_graph(const std::string& op, const NdArray& values, AIShapePtr weight,
                                                 int const_port = 1, AIFormatPtr out = f32(),
                                                 AIShapePtr data = bhwc(1, 4, 4, 16)) {
    auto s = std::make_unique<ScaleBiasGraph>();
    s->x = producer("x", f32());
    // The constant's own format differs from both input formats of the layer set below. This lets
    // a test tell whether the bias took its format from the constant or from the port the constant
    // was connected to.
    s->k = channel_constant("k", values, qs8(0.5, 0), std::move(weight));
    s->l = eltwise(op, "e", "Mul");
    s->l->set_format("in_0", qs8(0.25, 1));
    s->l->set_format("in_1", qs8(0.75, 2));
    s->l->set_format("out_0", std::move(out));
    // The layer always states 16 channels for the constant, whatever values and weight shape were
    // passed. A constant of 8 channels is thus refused because of what it holds, not because of
    // the layer's input shape.
    const AIShapePtr ks = bhwc(1, 1, 1, 16);
    // The shape order here and the edge order below must agree on const_port, or a port would
    // describe the wrong operand. Any value other than 1 puts the constant on port 0.
    s->l->set_shapes(const_port == 1 ? ShapeList{data, ks} : ShapeList{ks, data}, Direction::INPUT);
    s->l->set_shapes({bhwc(1, 4, 4, 16)}, Direction::OUTPUT);
    s->g.add_layer(s->x);
    s->g.add_layer(s->k);
    if (const_port == 1)
        s->g.add_layer(s->l, {{s->x, 0}, {s->k, 0}});
    else
        s->g.add_layer(s->l, {{s->k, 0}, {s->x, 0}});
    return s;
}

TEST(EltwiseScaleBias, CheckTable) {
    struct Case {
        const char* what;
        std::string op;
        NdArray values;
        AIShapePtr weight;
        AIFormatPtr out;
        AIShapePtr data;
        bool expected;
    };
    // Only mul and add are accepted, with a float output and one value or one per channel. The
    // output is fixed at (1,4,4,16), so data of (1,1,1,16) would itself have to be broadcast,
    // which a per-channel scale of the data cannot do.
    const std::vector<Case> cases = {
        {"mul per channel", "mul", NdArray::ones({16}), ch(16), f32(), bhwc(1, 4, 4, 16), true},
        {"add one value", "add", NdArray::ones({1}), ch(1), f32(), bhwc(1, 4, 4, 16), true},
        {"sub", "sub", NdArray::ones({16}), ch(16), f32(), bhwc(1, 4, 4, 16), false},
        {"int8 output", "mul", NdArray::ones({16}), ch(16), qs8(1, 0), bhwc(1, 4, 4, 16), false},
        {"data broadcast", "mul", NdArray::ones({16}), ch(16), f32(), bhwc(1, 1, 1, 16), false},
        {"constant of 8 channels", "mul", NdArray::ones({8}), ch(8), f32(), bhwc(1, 4, 4, 16), false},
    };
    for (const Case& c : cases) {
        auto s = scale_bias_graph(c.op, c.values, c.weight, 1, c.out, c.data);
        EXPECT_EQ(s->l->can_be_optimized(&s->g, RewriteKind::OPT_ELTWISETOSCALEBIAS, nullptr, nullptr, nullptr), c.expected)
            << c.what;
    }
    // A scalar (a lone batch axis) has no channel for the kernel to scale.
    {
        const AIShapePtr scalar = shape({1}, {AIShapeMap::BATCH});
        auto sc = scale_bias_graph("add", NdArray::ones({1}), scalar, 1, f32(), scalar);
        // The helper always writes (1,4,4,16) as the output. Without this line the case would be
        // refused as a broadcast of the data, and the missing channel axis would not be what is
        // tested.
        sc->l->set_shapes({scalar}, Direction::OUTPUT);
        EXPECT_FALSE(sc->l->can_be_optimized(&sc->g, RewriteKind::OPT_ELTWISETOSCALEBIAS, nullptr, nullptr, nullptr));
    }
    // A sum of two data tensors and a constant has two data inputs: no single scale-and-bias.
    auto s = scale_bias_graph("sum", NdArray::ones({16}), ch(16));
    auto y = producer("y", f32());
    s->g.add_layer(y);
    // The extra producer goes from its output 0 to input 2 of the layer. The shape list is then
    // replaced by one of three entries, so that shapes and edges describe the same operands.
    s->g.add_edge(y.get(), s->l.get(), 0, 2);
    s->l->set_shapes({bhwc(1, 4, 4, 16), bhwc(1, 1, 1, 16), bhwc(1, 4, 4, 16)}, Direction::INPUT);
    EXPECT_FALSE(s->l->can_be_optimized(&s->g, RewriteKind::OPT_ELTWISETOSCALEBIAS, nullptr, nullptr, nullptr));
}

TEST(EltwiseScaleBias, AdditionOfOneValueOnPortZeroBecomesScaleAndBias) {
    // An addition is written as scale * x + bias with a scale of one: 1 * x + 2.5. The single
    // constant sits on port 0, so the data arrives on port 1 and has to move.
    auto s = scale_bias_graph("add", NdArray::full({1}, 2.5, DType::Float32), ch(1), 0);
    // Taken before the run, while the layer still has both inputs. It is compared by pointer
    // afterwards with the format on port 0 of the new layer.
    const AIFormatPtr data_fmt = s->l->get_format("in_1");
    auto after = producer("after", f32());
    s->g.add_layer(after, {{s->l, 0}});
    EXPECT_EQ(run_to_fixed_point(s->g, AIPassType::OPT_ELTWISETOSCALEBIAS, scale_bias_factory()), 1);
    EXPECT_FALSE(s->g.contains(s->l));
    EXPECT_FALSE(s->g.contains(s->k));
    const auto preds = s->g.get_predecessor_layers(after.get());
    ASSERT_EQ(preds.size(), 1u);
    const AILayerPtr sb = preds[0];
    EXPECT_EQ(sb->get_name(), "e");
    EXPECT_EQ(sb->get_type_enum(), AILayerType::SCALE_BIAS);
    EXPECT_EQ(s->g.get_edge_order(s->x.get(), sb.get()), (std::vector<EdgeOrder>{{0, 0}}));
    const ParamList& p = sb->get_params();
    ASSERT_EQ(p.size(), 2u);
    // The one value is spread over the channels: 16 scales of 1.0 and 16 biases of 2.5, with the
    // bias still in Float32. The weight shape grows with them, from the {1} of the constant to the
    // {16} checked further down.
    EXPECT_EQ(p[0]->at("values").as_array()->to_doubles(), std::vector<double>(16, 1.0));
    EXPECT_EQ(p[1]->at("values").as_array()->to_doubles(), std::vector<double>(16, 2.5));
    EXPECT_EQ(p[1]->at("values").as_array()->dtype(), DType::Float32);
    EXPECT_TRUE(sb->get_attribute("use_bias").truthy());
    // The data input's own format moves to port 0; scale and bias take the constant's.
    EXPECT_EQ(sb->get_format("in_0"), data_fmt);
    EXPECT_FALSE(sb->has_format("in_1"));
    EXPECT_EQ(sb->get_format("bias"), s->k->get_format("out_0"));
    EXPECT_EQ(sb->get_weight_shapes(Implementation::DL).at("scale")->get_values(), (ShapeValues{16}));
    EXPECT_EQ(sb->get_shapes(Direction::INPUT).size(), 1u);
    EXPECT_EQ(run_to_fixed_point(s->g, AIPassType::OPT_ELTWISETOSCALEBIAS, scale_bias_factory()), 0);
}

TEST(EltwiseScaleBias, ASharedConstantStaysAndAnUnbuiltClassLeavesTheGraphAsItWas) {
    {
        auto s = scale_bias_graph("mul", NdArray::full({16}, 3.0, DType::Float32), ch(16));
        auto other = producer("other", f32());
        s->g.add_layer(other, {{s->k, 0}});
        // A multiplication needs no bias, so the new layer has one parameter, use_bias is false
        // and no bias format is set. The constant has a second reader here and may lose only its
        // edge into the replaced layer.
        EXPECT_TRUE(s->l->optimize(&s->g, RewriteKind::OPT_ELTWISETOSCALEBIAS, &scale_bias_factory(), nullptr));
        EXPECT_TRUE(s->g.contains(s->k));
        EXPECT_EQ(s->g.get_successor_layers(s->k.get()), (std::vector<AILayerPtr>{other}));
        const AILayerPtr sb = s->g.get_successor_layers(s->x.get()).at(0);
        EXPECT_EQ(sb->get_params().size(), 1u);
        EXPECT_FALSE(sb->get_attribute("use_bias").truthy());
        EXPECT_FALSE(sb->has_format("bias"));
    }
    {
        // A factory whose ScaleBias class is not built refuses before the graph is touched.
        static AILayerFactory unbuilt(
            {LayerClassRow{pending_layer_class("ScaleBias", AILayerType::SCALE_BIAS, {}), 1, 0}});
        auto s = scale_bias_graph("mul", NdArray::full({16}, 3.0, DType::Float32), ch(16));
        // The error must be raised while the replacement is being built, ahead of any edit. Layer,
        // edges and the in_1 format are all looked at afterwards, since a rewrite that first moved
        // formats would leave the layer half changed even with its edges intact.
        EXPECT_EQ(message_of<NotImplementedError>(
                      [&] { s->l->optimize(&s->g, RewriteKind::OPT_ELTWISETOSCALEBIAS, &unbuilt, nullptr); }),
                  "layer class ScaleBias");
        EXPECT_TRUE(s->g.contains(s->l));
        EXPECT_EQ(s->g.get_predecessor_layers(s->l.get()), (std::vector<AILayerPtr>{s->x, s->k}));
        EXPECT_TRUE(s->l->has_format("in_1"));
    }
}

// ---------------------------------------------------------------- checks of the other kinds

TEST(EltwiseMergeAddMul, CheckAsksForAQuantisedMulThenAddWithChannelConstants) {
    struct Case {
        const char* what;
        std::string first, second;
        AIFormatPtr fmt;
        // The rounding marks after this field default to null, so the rows that leave them out
        // describe unmarked layers.
        bool expected;
        // The rounding marks of the multiplication and of the addition (none: TFLite's).
        const char* m_rounding = nullptr;
        const char* a_rounding = nullptr;
    };
    // The merged kernel rounds ties away from zero, as TFLite's MUL and ADD: a pair that rounds
    // half to even (ONNX's QDQ or QLinear arithmetic) stays two layers.
    const std::vector<Case> cases = {
        {"int8 mul then add", "mul", "add", qs8(0.1, 0), true},
        {"add then mul", "add", "mul", qs8(0.1, 0), false},
        {"float", "mul", "add", f32(), false},
        {"int16", "mul", "add", qs16(0.1, 0), false},
        {"both half to even", "mul", "add", qs8(0.1, 0), false, rounding::kHalfEven, rounding::kHalfEven},
        {"both half to even, zero point first", "mul", "add", qs8(0.1, 0), false, rounding::kHalfEvenWithZero,
         rounding::kHalfEvenWithZero},
        {"only the addition half to even", "mul", "add", qs8(0.1, 0), false, nullptr, rounding::kHalfEven},
        {"only the multiplication half to even", "mul", "add", qs8(0.1, 0), false, rounding::kHalfEven, nullptr},
    };
    // The rounding rows matter on ties: 2.5 goes to 3 when rounded away from zero but to 2 when
    // rounded half to even. One marked layer is enough to refuse the pair, so each side is also
    // marked alone.
    for (const Case& c : cases) {
        AIGraph g;
        auto x = producer("x", c.fmt);
        auto k1 = channel_constant("k1", NdArray::ones({4}), c.fmt, ch(4));
        auto k2 = channel_constant("k2", NdArray::ones({4}), c.fmt, ch(4));
        auto m = eltwise(c.first, "m");
        auto a = eltwise(c.second, "a");
        for (auto* l : {m.get(), a.get()}) {
            set_formats(*l, 2, c.fmt);
            l->set_shapes({bhwc(1, 2, 2, 4), bhwc(1, 1, 1, 4)}, Direction::INPUT);
            l->set_shapes({bhwc(1, 2, 2, 4)}, Direction::OUTPUT);
        }
        // A null mark means that the attribute is not written at all, which is a different input
        // from a layer marked with some rounding. Marks are set before the check, which has to see
        // them.
        if (c.m_rounding) rounding::mark(m->get_attributes(), c.m_rounding);
        if (c.a_rounding) rounding::mark(a->get_attributes(), c.a_rounding);
        g.add_layer(x);
        g.add_layer(k1);
        g.add_layer(k2);
        g.add_layer(m, {{x, 0}, {k1, 0}});
        g.add_layer(a, {{m, 0}, {k2, 0}});
        // The check is asked on the multiplication, the first layer of the pair, which has to find
        // the addition through its successor. The result, however, takes the addition's name, as
        // that is the layer whose value later readers know.
        EXPECT_EQ(m->can_be_optimized(&g, RewriteKind::LORONAN, nullptr, nullptr, nullptr), c.expected) << c.what;
        if (c.expected) {
            // The pair becomes one scale-and-bias layer named after the addition.
            EXPECT_TRUE(m->optimize(&g, RewriteKind::LORONAN, &standard_factory(), nullptr));
            ASSERT_EQ(g.get_successor_layers(x.get()).size(), 1u);
            const AILayerPtr sb = g.get_successor_layers(x.get())[0];
            EXPECT_EQ(sb->get_type_enum(), AILayerType::SCALE_BIAS);
            EXPECT_EQ(sb->get_name(), "a");
            EXPECT_FALSE(g.contains(m));
            EXPECT_FALSE(g.contains(a));
        }
    }
}

// x -> add(+c3) -> relu6 -> div(c6) or mul(c1/6) -> mul(x, .)
struct HardSwish {
    AIGraph g;
    // The addition is the entry point of the pattern: both the check and the rewrite are called on
    // it and follow the chain downwards.
    std::shared_ptr<Eltwise> add;
};
// The chain computes x * min(max(x + 3, 0), 6) / 6; for x = 1 that is 4 / 6, about 0.667. The
// parameters bend one element at a time: the added constant, the scaling step, the clamp as a
// layer or left to add_out, and the operand of the last multiplication.
std::unique_ptr<HardSwish> hard_swish(double three, const std::string& scale_op, double scale, bool relu_layer,
                                      AIFormatPtr add_out = f32(), bool final_reads_x = true) {
    auto h = std::make_unique<HardSwish>();
    auto x = producer("x", f32());
    auto c3 = constant("c3", NdArray::full({1, 1, 1, 4}, three, DType::Float32), f32());
    auto cs = constant("cs", NdArray::full({1}, scale, DType::Float32), f32());
    h->add = eltwise("add", "add");
    h->add->set_format("out_0", std::move(add_out));
    auto sc = eltwise(scale_op, "scale");
    // This producer is always in the graph, but it is read only when final_reads_x is false. It
    // therefore counts in the graph sizes of the tests below.
    auto y = producer("y", f32());
    auto mul = eltwise("mul", "mul");
    h->g.add_layer(x);
    h->g.add_layer(y);
    h->g.add_layer(c3);
    h->g.add_layer(cs);
    // The constant is on port 0 and x on port 1, the reverse of the usual order, so a match must
    // look at both ports. Later tests rely on this when they take predecessor 0 as the constant
    // and predecessor 1 as x.
    h->g.add_layer(h->add, {{c3, 0}, {x, 0}});
    // Holds the layer that feeds the scaling step: the clamp if there is one, otherwise the
    // addition itself, whose output format then has to limit the range.
    AILayerPtr before = h->add;
    if (relu_layer) {
        AILayerDescription d;
        d.name = "relu6";
        d.layer_type = AILayerType::NON_LINEARITY;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("nonlinearity", Value(std::string("relu")));
        // The upper limit is stored as a one-element Float32 array, not as a plain number, so the
        // check has to read it from an array.
        d.attributes->insert_or_assign("max_value", Value(std::make_shared<NdArray>(NdArray::full({1}, 6.0, DType::Float32))));
        auto r = make_layer<StandInLayer>(std::move(d));
        h->g.add_layer(r, {{h->add, 0}});
        before = r;
    }
    h->g.add_layer(sc, {{before, 0}, {cs, 0}});
    h->g.add_layer(mul, {{final_reads_x ? AILayerPtr(x) : AILayerPtr(y), 0}, {sc, 0}});
    return h;
}

TEST(EltwiseHardSwish, CheckFindsTheExpandedPatternWithinThreeDecimals) {
    struct Case {
        const char* what;
        double three;
        std::string op;
        double scale;
        bool relu_layer;
        AIFormatPtr add_out;
        bool final_reads_x;
        bool expected;
    };
    // Constants are compared after rounding to three decimals: 3.0004 gives 3.000 but 3.0006 gives
    // 3.001, and 0.1667 gives 0.167 like 1/6, while 0.166 stays apart. A quantised range can
    // replace the clamp: uint8 with scale 6/255 and zero 0 spans 0 to 255 * 6/255 = 6, and int8
    // with zero -128 spans (-128 + 128) to (127 + 128) times 6/255, again 0 to 6.
    const std::vector<Case> cases = {
        {"div by 6", 3.0, "div", 6.0, true, f32(), true, true},
        {"3.0004 rounds to 3", 3.0004, "div", 6.0, true, f32(), true, true},
        {"3.0006 does not", 3.0006, "div", 6.0, true, f32(), true, false},
        {"mul by 0.1667", 3.0, "mul", 0.1667, true, f32(), true, true},
        {"mul by 0.166", 3.0, "mul", 0.166, true, f32(), true, false},
        {"mul by 6", 3.0, "mul", 6.0, true, f32(), true, false},
        {"no relu6 in float", 3.0, "div", 6.0, false, f32(), true, false},
        {"implicit relu6 uint8 6/255", 3.0, "div", 6.0, false, qu8(6.0 / 255, 0), true, true},
        {"implicit relu6 int8 zero -128", 3.0, "div", 6.0, false, qs8(6.0 / 255, -128), true, true},
        {"implicit range to 5", 3.0, "div", 6.0, false, qu8(5.0 / 255, 0), true, false},
        {"final mul on another operand", 3.0, "div", 6.0, true, f32(), false, false},
    };
    for (const Case& c : cases) {
        auto h = hard_swish(c.three, c.op, c.scale, c.relu_layer, c.add_out, c.final_reads_x);
        EXPECT_EQ(h->add->can_be_optimized(&h->g, RewriteKind::OPT_BUILD_HARD_SWISH, nullptr, nullptr, nullptr), c.expected)
            << c.what;
    }
}

// The float chain becomes one activation fed by x, feeding the chain's readers; an int8 chain
// (relu6 implicit in its range) keeps its layers: one int8 activation would round differently
// from the chain of int8 layers the framework runs.
TEST(EltwiseHardSwish, TheFloatChainBecomesOneActivationAndAnInt8ChainStays) {
    struct Case {
        const char* what;
        AIFormatPtr fmt;
        bool relu_layer;
        bool built;
    };
    const std::vector<Case> cases{{"float", f32(), true, true}, {"int8, implicit relu6", qs8(6.0 / 255, -128), false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = hard_swish(3.0, "div", 6.0, c.relu_layer, c.fmt);
        AIGraph& g = h->g;
        // Replaces the formats the helper set, on both inputs and the output of each element-wise
        // layer. In the int8 case this gives the whole chain one format, including the addition
        // whose range stands in for the clamp.
        for (const AILayerPtr& l : g.get_layers())
            if (l->is_eltwise()) set_formats(*l, 2, c.fmt);
        const AILayerPtr x = g.get_predecessor_layers(h->add.get())[1];
        // x feeds the addition and the last multiplication, which were added in that order, so the
        // last successor is the end of the chain.
        const AILayerPtr mul = g.get_successor_layers(x.get()).back();
        auto after = producer("after", f32());
        g.add_layer(after, {{mul, 0}});
        // The end of the chain is a graph output as well as the input of a reader. The rewrite has
        // to move both to the activation, or the graph would name a removed layer as its output.
        g.set_output_layers(std::vector<LayerOutput>{{mul, 0}});
        // The pattern is recognised in both cases. The int8 chain is turned down only by the
        // rewrite itself, which returns false and must leave the graph at its old size.
        ASSERT_TRUE(h->add->can_be_optimized(&g, RewriteKind::OPT_BUILD_HARD_SWISH, nullptr, nullptr, nullptr));
        const std::size_t before = g.size();
        EXPECT_EQ(h->add->optimize(&g, RewriteKind::OPT_BUILD_HARD_SWISH, &standard_factory(), nullptr), c.built);
        if (!c.built) {
            EXPECT_EQ(g.size(), before);
            EXPECT_TRUE(g.contains(h->add));
            continue;
        }
        // x, y, the activation and its reader: the chain and both constants are gone.
        EXPECT_EQ(g.size(), 4u);
        // In the float case nine layers shrink to four: the addition, clamp, division,
        // multiplication and two constants go, and one activation comes. It must be the first
        // successor of x, since both old edges from x are gone.
        const AILayerPtr hs = g.get_successor_layers(x.get()).at(0);
        EXPECT_EQ(hs->get_name(), "x_hard_swish");
        EXPECT_EQ(hs->get_type_enum(), AILayerType::NON_LINEARITY);
        EXPECT_EQ(hs->get_attribute("nonlinearity").as_string(), "hard_swish");
        EXPECT_EQ(g.get_predecessor_layers(after.get()), std::vector<AILayerPtr>{hs});
        EXPECT_EQ(g.get_output_layers(), (std::vector<LayerOutput>{{hs, 0}}));
        // The activation stands for the whole chain but inherits the original id of its first
        // layer, the addition.
        EXPECT_EQ(hs->get_original_id(), h->add->get_original_id());
    }
    // A constant 3 another layer also reads stays for it.
    auto h = hard_swish(3.0, "mul", 1.0 / 6.0, true);
    // The scale is 1/6 through a multiplication this time, so the rewrite itself is exercised on
    // that form too, not just the check.
    for (const AILayerPtr& l : h->g.get_layers())
        if (l->is_eltwise()) set_formats(*l, 2, f32());
    const AILayerPtr c3 = h->g.get_predecessor_layers(h->add.get())[0];
    auto reader = producer("reader", f32());
    h->g.add_layer(reader, {{c3, 0}});
    // Only the edge from the constant into the chain may go. Removing the constant because the
    // chain is done with it would leave the other reader without its input.
    ASSERT_TRUE(h->add->optimize(&h->g, RewriteKind::OPT_BUILD_HARD_SWISH, &standard_factory(), nullptr));
    EXPECT_TRUE(h->g.contains(c3));
    EXPECT_EQ(h->g.get_successor_layers(c3.get()), std::vector<AILayerPtr>{reader});
}

TEST(EltwiseSplitChecks, FloorAndSquaredDifferenceAnswerOnlyForTheirOperation) {
    struct Case {
        RewriteKind kind;
        std::string op;
        AIFormatPtr fmt;
        bool expected;
        std::string error;
    };
    // The operation is tested before the format: a quantised div asked about the floor_div split
    // is simply false, while a quantised floor_div raises an error. Plain 32-bit integers, from
    // s(32), are accepted like floats.
    const std::vector<Case> cases = {
        {RewriteKind::OPT_SPLIT_FLOOR_DIV, "floor_div", f32(), true, ""},
        {RewriteKind::OPT_SPLIT_FLOOR_DIV, "floor_div", s(32), true, ""},
        {RewriteKind::OPT_SPLIT_FLOOR_DIV, "div", qs8(1, 0), false, ""},
        {RewriteKind::OPT_SPLIT_FLOOR_DIV, "floor_div", qs8(1, 0), false, "Quantized FloorDiv is not supported"},
        {RewriteKind::OPT_SPLIT_FLOOR_MOD, "floor_mod", f32(), true, ""},
        {RewriteKind::OPT_SPLIT_FLOOR_MOD, "floor_mod", qu8(1, 3), false, "Quantized FloorMod is not supported"},
        {RewriteKind::OPT_SPLIT_SQUAREDDIFFERENCE, "squared_diff", f32(), true, ""},
        {RewriteKind::OPT_SPLIT_SQUAREDDIFFERENCE, "add", f32(), false, ""},
        {RewriteKind::OPT_SPLIT_REDUCEMEAN, "avg", f32(), true, ""},
        {RewriteKind::OPT_SPLIT_REDUCEMEAN, "sum", f32(), false, ""},
    };
    for (const Case& c : cases) {
        auto l = eltwise(c.op);
        set_formats(*l, 2, c.fmt);
        AIGraph g;
        g.add_layer(l);
        // A row with an error text expects an exception instead of an answer, so its expected
        // field is not looked at and the loop moves on.
        if (!c.error.empty()) {
            EXPECT_EQ(message_of<NotImplementedError>([&] { l->can_be_optimized(&g, c.kind, nullptr, nullptr, nullptr); }),
                      c.error);
            continue;
        }
        EXPECT_EQ(l->can_be_optimized(&g, c.kind, nullptr, nullptr, nullptr), c.expected) << c.op;
    }
}

namespace {

// Reads the mapping of a code-view transpose as output axis to input axis. The result is an
// ordered map, so comparisons don't depend on how the attribute stores its entries. It is meant
// for layers that carry c_remapping.
std::map<std::string, std::string> remap_of(const AILayerPtr& t) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : t->get_attribute("c_remapping").as_map()) out[k] = v.as_string();
    return out;
}

}  // namespace

// An operand broadcast on the last axis: rotating the code-view layout by one puts the broadcast
// in front, where the kernels take it; transposes around the layer keep every neighbour's data.
TEST(EltwiseTransposeAndReshape, TrailingBroadcastIsRotatedToTheFront) {
    const ShapeMap hwc{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    // A code-view shape has no batch axis here, so (1,4,4,8) in the DL view goes with (4,4,8) in
    // the C view. Both views are set on the layers below, because the rewrite changes one and must
    // keep the other.
    auto c3 = [&](std::int64_t h, std::int64_t w, std::int64_t c) { return std::make_shared<AIShape>(ShapeValues{h, w, c}, hwc); };
    AIGraph g;
    auto a = testing_support::stand_in("a"), b = testing_support::stand_in("b"), after = testing_support::stand_in("after");
    a->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT, Implementation::DL);
    a->set_shapes({c3(4, 4, 8)}, Direction::OUTPUT, Implementation::C);
    b->set_shapes({bhwc(1, 4, 4, 1)}, Direction::OUTPUT, Implementation::DL);
    b->set_shapes({c3(4, 4, 1)}, Direction::OUTPUT, Implementation::C);
    auto l = eltwise("add");
    set_formats(*l, 2, f32());
    l->set_shapes({bhwc(1, 4, 4, 8), bhwc(1, 4, 4, 1)}, Direction::INPUT, Implementation::DL);
    l->set_shapes({c3(4, 4, 8), c3(4, 4, 1)}, Direction::INPUT, Implementation::C);
    l->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT, Implementation::DL);
    l->set_shapes({c3(4, 4, 8)}, Direction::OUTPUT, Implementation::C);
    g.add_layer(a);
    g.add_layer(b);
    g.add_layer(l, {{a, 0}, {b, 0}});
    g.add_layer(after, {{l, 0}});
    g.set_output_layers(std::vector<LayerOutput>{{l, 0}});
    ASSERT_TRUE(l->can_be_optimized(&g, RewriteKind::TAGAPIR, nullptr, nullptr, nullptr));
    ASSERT_TRUE(l->optimize(&g, RewriteKind::TAGAPIR, &standard_factory(), nullptr));
    // Once the broadcast is in front, the check must say no; otherwise repeated runs would go on
    // rotating the layer.
    EXPECT_FALSE(l->can_be_optimized(&g, RewriteKind::TAGAPIR, nullptr, nullptr, nullptr));
    // Each size moves one place to the right and the last comes first: (4,4,1) becomes (1,4,4) and
    // the output (4,4,8) becomes (8,4,4). All operands turn together, so the full-size one gets a
    // transpose as well. The DL shape does not change.
    EXPECT_EQ(*l->get_shapes(Direction::INPUT, Implementation::C)[1], AIShape({1, 4, 4}, hwc));
    EXPECT_EQ(*l->get_shapes(Direction::OUTPUT, Implementation::C)[0], AIShape({8, 4, 4}, hwc));
    EXPECT_EQ(*l->get_shapes(Direction::OUTPUT, Implementation::DL)[0], *bhwc(1, 4, 4, 8));
    std::map<int, AILayerPtr> by_port;
    for (const auto& [p, order] : g.get_predecessor_layers_with_ports(l.get())) by_port[order.second] = p;
    EXPECT_EQ(by_port.at(1)->get_name(), "elt_transpose_in1");
    EXPECT_TRUE(by_port.at(1)->is_transpose());
    EXPECT_EQ(g.get_predecessor_layers(by_port.at(1).get()).at(0), b);
    // Out H reads in CH: the sizes move right by one; the output transpose moves them back.
    EXPECT_EQ(remap_of(by_port.at(0)), (std::map<std::string, std::string>{{"W", "H"}, {"CH", "W"}, {"H", "CH"}}));
    // The output mapping undoes the input one. With (8,4,4) coming out of the layer, H reads W =
    // 4, W reads CH = 4 and CH reads H = 8, which restores (4,4,8) for the reader and for the
    // graph output.
    const AILayerPtr out_t = g.get_successor_layers(l.get()).at(0);
    EXPECT_EQ(out_t->get_name(), "elt_transpose_out");
    EXPECT_EQ(remap_of(out_t), (std::map<std::string, std::string>{{"CH", "H"}, {"H", "W"}, {"W", "CH"}}));
    EXPECT_EQ(*out_t->get_shapes(Direction::OUTPUT, Implementation::C)[0], AIShape({4, 4, 8}, hwc));
    EXPECT_EQ(g.get_predecessor_layers(after.get()).at(0), out_t);
    EXPECT_EQ(g.get_output_layers(), (std::vector<LayerOutput>{{out_t, 0}}));
    // Each code-view transpose reads sizes that fit its mapping.
    for (const AILayerPtr& t : {by_port.at(0), by_port.at(1), out_t}) {
        const AIShape& in = *t->get_shapes(Direction::INPUT, Implementation::C)[0];
        const AIShape& out = *t->get_shapes(Direction::OUTPUT, Implementation::C)[0];
        // For each pair k to v, the output size on axis k must equal the input size on axis v.
        // This ties the mapping to the shapes: either could be right alone while the two disagree.
        for (const auto& [k, v] : remap_of(t))
            EXPECT_EQ(out.get_value(value_axis(Value(k))), in.get_value(value_axis(Value(v)))) << t->get_name() << " " << k;
    }

    // A broadcast on W stays behind a shared axis after one rotation: refused before any change.
    auto w = eltwise("add", "elt_w");
    set_formats(*w, 2, f32());
    w->set_shapes({bhwc(1, 4, 4, 8), bhwc(1, 4, 1, 8)}, Direction::INPUT, Implementation::DL);
    w->set_shapes({c3(4, 4, 8), c3(4, 1, 8)}, Direction::INPUT, Implementation::C);
    w->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT, Implementation::DL);
    w->set_shapes({c3(4, 4, 8)}, Direction::OUTPUT, Implementation::C);
    AIGraph g2;
    g2.add_layer(w);
    // The check accepts this layer too, since it only asks whether a broadcast lies behind a
    // shared axis. One rotation turns (4,1,8) into (8,4,1), with the size-1 axis still last, so
    // the rewrite has to refuse it by itself.
    ASSERT_TRUE(w->can_be_optimized(&g2, RewriteKind::TAGAPIR, nullptr, nullptr, nullptr));
    EXPECT_EQ(message_of<NotImplementedError>([&] { w->optimize(&g2, RewriteKind::TAGAPIR, &standard_factory(), nullptr); }),
              "rewrite TAGAPIR of Eltwise elt_w: a broadcast on an axis before the last");
    EXPECT_EQ(g2.size(), 1u);
    EXPECT_EQ(*w->get_shapes(Direction::INPUT, Implementation::C)[1], *c3(4, 1, 8));
}

TEST(EltwiseTransposeAndReshape, RightBroadcastAndLowerRankOperandChecks) {
    struct Case {
        AIShapePtr in;
        bool expected;
    };
    // A broadcast is wanted in front of the shared axes: (1,1,1,8) and (1,1,4,8) are fine as they
    // are. (1,4,4,1) and (1,4,1,8) have a size-1 axis behind an H that is shared. The batch axis
    // is 1 on both sides and so is no broadcast.
    const std::vector<Case> cases = {
        {bhwc(1, 4, 4, 8), false}, {bhwc(1, 1, 1, 8), false}, {bhwc(1, 1, 4, 8), false},
        {bhwc(1, 4, 4, 1), true},  {bhwc(1, 4, 1, 8), true},
    };
    for (const Case& c : cases) {
        auto l = eltwise("add");
        // Only the C view is filled in, so the answer has to come from the code-view shapes.
        l->set_shapes({bhwc(1, 4, 4, 8), c.in}, Direction::INPUT, Implementation::C);
        l->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT, Implementation::C);
        AIGraph g;
        g.add_layer(l);
        EXPECT_EQ(l->can_be_optimized(&g, RewriteKind::TAGAPIR, nullptr, nullptr, nullptr), c.expected) << c.in->str();
    }
    // The operand's rank is the one its producer delivers on the feeding port.
    for (bool constant_low : {false, true}) {
        AIGraph g;
        auto big = producer("big", f32());
        big->set_shapes({bhwc(1, 4, 4, 8)}, Direction::OUTPUT);
        // Output 0 has full rank and output 1 is a vector. A check that looked at output 0
        // regardless of the edge would find equal ranks and miss the low one.
        auto v = two_outputs("v", bhwc(1, 4, 4, 8), ch(8));
        auto k = constant("k", NdArray::zeros({8}), f32());
        k->set_shapes({ch(8)}, Direction::OUTPUT);
        auto l = eltwise("add");
        g.add_layer(big);
        g.add_layer(v);
        g.add_layer(k);
        // The layer gets no shapes of its own, so ranks must be read from the producers. The
        // vector counts when it comes from v on output 1, but the same shape held in a constant
        // does not.
        g.add_layer(l, {{big, 0}, {constant_low ? AILayerPtr(k) : AILayerPtr(v), constant_low ? 0 : 1}});
        EXPECT_EQ(l->can_be_optimized(&g, RewriteKind::LUZONAK, nullptr, nullptr, nullptr), !constant_low);
    }
}

}  // namespace
}  // namespace unity_test_eltwise_rewrites
}  // namespace corvane::eltwise_test
