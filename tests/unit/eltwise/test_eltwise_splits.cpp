// The element-wise splits on small graphs: what each leaves in the graph (names, operations,
// wiring by port, formats, constants, graph outputs), that a layer of another operation is left
// alone, and that a split which cannot be made leaves the graph as it was.
#include <gtest/gtest.h>

#include <map>

#include "core/exceptions.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "unit/eltwise/eltwise_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane::eltwise_test {
namespace unity_test_eltwise_splits {
namespace {

using testing_support::message_of;

// Builds small graphs around one element-wise layer, asks the layer to split itself through
// optimize, and reads the graph back as plain values. binary() makes the common graph; the mean
// and reshape tests build their own. optimize reports only true or false, so new layers are looked
// up by name with by_name, then checked with wiring and op_of. Where a split is declined or fails,
// snapshot text taken before and after must be equal. The shared standard factory is const while
// optimize takes a pointer to a mutable one, hence the cast here.
AILayerFactory& standard_factory_of_splits() { return const_cast<AILayerFactory&>(AILayerFactory::standard()); }

// Covers exactly the ports of a two-input layer. The failing-split test later takes one of these
// three entries away, so the splits are expected to need each port they look up.
void set_split_formats(AILayer& l, AIFormatPtr in0, AIFormatPtr in1, AIFormatPtr out) {
    l.set_format("in_0", std::move(in0));
    l.set_format("in_1", std::move(in1));
    l.set_format("out_0", std::move(out));
}

// A shape without height and width. The reshape test relies on this lower rank to have an operand
// that must be expanded against a four-axis one.
AIShapePtr bc(std::int64_t b, std::int64_t c) { return shape({b, c}, {AIShapeMap::BATCH, AIShapeMap::CH}); }

// Input port -> "producer:output port" (a constant record the layer holds: "param").
std::map<int, std::string> wiring(const AIGraph& g, const AILayerPtr& l) {
    // The pair on an edge is (producer's output port, reader's input port), so the map is keyed by
    // order.second and comes out sorted by input port. A port that no edge feeds has no entry,
    // which the absorbed-constant test uses through contains(1).
    std::map<int, std::string> out;
    for (const auto& [p, order] : g.get_predecessor_layers_with_ports(l.get()))
        out[order.second] = p->get_name() + ":" + std::to_string(order.first);
    return out;
}

// Gives the first layer of that name, or null when there is none, so callers assert on the result
// before they dereference it.
AILayerPtr by_name(const AIGraph& g, const std::string& name) {
    for (const AILayerPtr& l : g.get_layers())
        if (l->get_name() == name) return l;
    return nullptr;
}

// Sorted, so that a comparison does not depend on the order in which the graph keeps its layers.
// The sort is by character code: capitals come before small letters and before the underscore.
std::vector<std::string> names(const AIGraph& g) {
    std::vector<std::string> out;
    for (const AILayerPtr& l : g.get_layers()) out.push_back(l->get_name());
    std::sort(out.begin(), out.end());
    return out;
}

// Activations and casts are recognised by layer type first; whatever is left is read through its
// "operation" attribute, so this is meant for the element-wise, activation and cast layers a split
// creates.
std::string op_of(const AILayerPtr& l) {
    return l->get_type_enum() == AILayerType::NON_LINEARITY ? "nl:" + l->get_attribute("nonlinearity").as_string()
           : l->get_type_enum() == AILayerType::CAST        ? std::string("cast")
                                                            : l->get_attribute("operation").as_string();
}

// a (port 0), b (port 1) -> layer -> c (reading it on its port 1); the layer is graph output 1 of 2.
struct Binary {
    // The struct holds its own shared pointers to the layers, so h->layer and h->b can still be
    // inspected or passed to contains() after a split or a removal has taken them out of the
    // graph.
    AIGraph g;
    std::shared_ptr<StandInLayer> a, b, c, other;
    std::shared_ptr<Eltwise> layer;
};
// Builds the graph with the layer fully described: formats on its three ports, and 1x8 shapes on
// both sides. If b_layer is given, it takes the place of b on port 1; b is then still created but
// never enters the graph, and b_layer must bring its own output shape.
std::unique_ptr<Binary> binary(const std::string& operation, AIFormatPtr in, AIFormatPtr out, AILayerPtr b_layer = nullptr) {
    auto h = std::make_unique<Binary>();
    h->a = producer("a", in);
    h->b = producer("b", in);
    h->other = producer("other", f32());
    h->c = producer("c", f32());
    h->layer = eltwise(operation, "F");
    set_split_formats(*h->layer, in, in, out);
    h->layer->set_shapes({bc(1, 8), bc(1, 8)}, Direction::INPUT);
    h->layer->set_shapes({bc(1, 8)}, Direction::OUTPUT);
    for (const auto& p : {h->a, h->b}) p->set_shapes({bc(1, 8)}, Direction::OUTPUT);
    h->g.add_layer(h->a);
    h->g.add_layer(h->other);
    AILayerPtr second = b_layer ? b_layer : AILayerPtr(h->b);
    h->g.add_layer(second);
    // The position in the edge list is the input port. The reader takes the layer on port 1,
    // behind "other" on port 0, and the layer is also the second graph output. A split that
    // reconnects its result at the first position instead of the right one is thereby noticed.
    h->g.add_layer(h->layer, {{h->a, 0}, {second, 0}});
    h->g.add_layer(h->c, {{h->other, 0}, {h->layer, 0}});
    h->g.set_output_layers(std::vector<LayerOutput>{{h->other, 0}, {h->layer, 0}});
    return h;
}

// The graph's edges and outputs as text, to show that nothing changed.
std::string snapshot(const AIGraph& g) {
    // For an unsplit binary graph the text is
    // "F<-0=a:0,1=b:0,;a<-;b<-;c<-0=other:0,1=F:0,;other<-;out:other:0out:F:0". Formats,
    // attributes and constants do not appear in it, so a test that cares about those has to check
    // them separately. Layer names must be unique, since the wiring is looked up by name.
    std::string s;
    for (const std::string& n : names(g)) {
        s += n + "<-";
        for (const auto& [port, src] : wiring(g, by_name(g, n))) s += std::to_string(port) + "=" + src + ",";
        s += ";";
    }
    for (const auto& o : g.get_output_layers()) s += "out:" + o.first->get_name() + ":" + std::to_string(o.second);
    return s;
}

// ---------------------------------------------------------------- squared difference

TEST(EltwiseSplits, SquaredDifferenceBecomesSubtractionSquaredByAMultiplication) {
    // One real and one quantised format: the split has to hand on the scale and zero point as well
    // as the type.
    for (const AIFormatPtr& fmt : {f32(), qs8(0.05, 3)}) {
        auto h = binary("squared_diff", fmt, fmt);
        ASSERT_TRUE(h->layer->optimize(&h->g, RewriteKind::OPT_SPLIT_SQUAREDDIFFERENCE, &standard_factory_of_splits(), nullptr));
        const AILayerPtr sub = by_name(h->g, "Squared_diff_7_Sub"), mul = by_name(h->g, "Squared_diff_7_Mul");
        ASSERT_TRUE(sub && mul);
        EXPECT_FALSE(h->g.contains(h->layer));
        EXPECT_EQ(op_of(sub), "sub");
        EXPECT_EQ(op_of(mul), "mul");
        EXPECT_EQ(wiring(h->g, sub), (std::map<int, std::string>{{0, "a:0"}, {1, "b:0"}}));
        // Both ports of the multiplication read the same output of the subtraction, which makes
        // the product (a - b) * (a - b).
        EXPECT_EQ(wiring(h->g, mul), (std::map<int, std::string>{{0, "Squared_diff_7_Sub:0"}, {1, "Squared_diff_7_Sub:0"}}));
        EXPECT_EQ(wiring(h->g, h->c), (std::map<int, std::string>{{0, "other:0"}, {1, "Squared_diff_7_Mul:0"}}));
        // The new last layer must take over the old layer's place in the output list, not be
        // appended or moved to the front, since the order of graph outputs is visible to the user
        // of the network.
        EXPECT_EQ(h->g.get_output_layers(), (std::vector<LayerOutput>{{h->other, 0}, {mul, 0}}));
        for (const char* k : {"in_0", "in_1", "out_0"}) EXPECT_EQ(*mul->get_format(k), *fmt) << k;
        EXPECT_EQ(sub->get_original_id(), 7);
        EXPECT_EQ(*mul->get_shapes(Direction::OUTPUT)[0], *bc(1, 8));
    }
    // Another operation: nothing to split, nothing changed.
    auto h = binary("add", f32(), f32());
    // The text is taken before the call, because a declined split is reported by returning false
    // and must not leave a partly edited graph behind.
    const std::string before = snapshot(h->g);
    EXPECT_FALSE(h->layer->optimize(&h->g, RewriteKind::OPT_SPLIT_SQUAREDDIFFERENCE, &standard_factory_of_splits(), nullptr));
    EXPECT_EQ(snapshot(h->g), before);
}

// ---------------------------------------------------------------- mean

TEST(EltwiseSplits, MeanBecomesASumTimesTheFloat32NearestToOneOverN) {
    struct Case {
        int inputs;
        float factor;
    };
    // Each factor is the float32 nearest to 1/n, written with enough digits to name that float
    // exactly. A mean of one input is split too, with factor 1.
    for (const Case& c : std::vector<Case>{{1, 1.0f}, {2, 0.5f}, {3, 0.333333343f}, {5, 0.200000003f}}) {
        SCOPED_TRACE(c.inputs);
        AIGraph g;
        auto mean = eltwise("avg", "M");
        std::vector<LayerOutput> ins;
        ShapeList shapes;
        for (int i = 0; i < c.inputs; ++i) {
            auto p = producer("p" + std::to_string(i), f32());
            g.add_layer(p);
            ins.push_back({p, 0});
            shapes.push_back(bc(1, 4));
            mean->set_format("in_" + std::to_string(i), f32());
        }
        mean->set_format("out_0", f32());
        mean->set_shapes(shapes, Direction::INPUT);
        mean->set_shapes({bc(1, 4)}, Direction::OUTPUT);
        g.add_layer(mean, ins);
        // A consumer reading the mean on both its ports.
        auto both = producer("both", f32());
        // Two edges run between the same pair of layers here; rewiring that moves only one edge
        // per reader would leave the other port on the sum without the factor.
        g.add_layer(both, {{mean, 0}, {mean, 0}});
        g.set_output_layers(std::vector<LayerOutput>{{mean, 0}});
        ASSERT_TRUE(mean->optimize(&g, RewriteKind::OPT_SPLIT_REDUCEMEAN, &standard_factory_of_splits(), nullptr));
        // Unlike the other splits, this one keeps the layer: it turns into a "sum" in place, with
        // its name and input edges, and the multiplication is put behind it.
        EXPECT_EQ(op_of(mean), "sum");
        EXPECT_EQ(g.get_predecessor_layers(mean.get()).size(), static_cast<std::size_t>(c.inputs));
        const AILayerPtr mul = by_name(g, "M_Mul"), k = by_name(g, "M_Placeholder");
        ASSERT_TRUE(mul && k);
        EXPECT_EQ(wiring(g, mul), (std::map<int, std::string>{{0, "M:0"}, {1, "M_Placeholder:0"}}));
        EXPECT_EQ(wiring(g, both), (std::map<int, std::string>{{0, "M_Mul:0"}, {1, "M_Mul:0"}}));
        EXPECT_EQ(g.get_output_layers(), (std::vector<LayerOutput>{{mul, 0}}));
        const NdArray& v = *k->get_params()[0]->at("values").as_array();
        EXPECT_EQ(v.dtype(), DType::Float32);
        // One element on the output's axes (batch, channel).
        EXPECT_EQ(v.shape(), (NdShape{1, 1}));
        // The factor carries the same axes as the output, each of size 1, so it broadcasts over
        // the 1x4 result.
        EXPECT_EQ(k->get_shapes(Direction::OUTPUT)[0]->get_shape_map(), bc(1, 4)->get_shape_map());
        // get() is narrowed to float so that the comparison is made in single precision and is
        // exact.
        EXPECT_EQ(static_cast<float>(v.get(0)), c.factor);
        // Once the layer is a sum the rewrite no longer applies, so repeated optimisation passes
        // cannot scale the result twice.
        EXPECT_FALSE(mean->can_be_optimized(&g, RewriteKind::OPT_SPLIT_REDUCEMEAN, nullptr, nullptr, nullptr));
    }
}

// ---------------------------------------------------------------- floor division and modulo

TEST(EltwiseSplits, FloatFloorDivisionAndModuloBecomeDivisionFloorAndTheRemainderChain) {
    {
        auto h = binary("floor_div", f32(), f32());
        ASSERT_TRUE(h->layer->optimize(&h->g, RewriteKind::OPT_SPLIT_FLOOR_DIV, &standard_factory_of_splits(), nullptr));
        // One layer became two, so six names remain. The two new names spell their prefix
        // differently, and "FloorDiv" sorts first because "D" precedes the underscore.
        EXPECT_EQ(names(h->g), (std::vector<std::string>{"FloorDiv_7_Floor", "Floor_div_7_Div", "a", "b", "c", "other"}));
        const AILayerPtr floor = by_name(h->g, "FloorDiv_7_Floor");
        EXPECT_EQ(op_of(floor), "nl:floor");
        EXPECT_EQ(wiring(h->g, by_name(h->g, "Floor_div_7_Div")), (std::map<int, std::string>{{0, "a:0"}, {1, "b:0"}}));
        EXPECT_EQ(wiring(h->g, floor), (std::map<int, std::string>{{0, "Floor_div_7_Div:0"}}));
        EXPECT_EQ(wiring(h->g, h->c), (std::map<int, std::string>{{0, "other:0"}, {1, "FloorDiv_7_Floor:0"}}));
        EXPECT_EQ(h->g.get_output_layers(), (std::vector<LayerOutput>{{h->other, 0}, {floor, 0}}));
    }
    {
        auto h = binary("floor_mod", f32(), f32());
        ASSERT_TRUE(h->layer->optimize(&h->g, RewriteKind::OPT_SPLIT_FLOOR_MOD, &standard_factory_of_splits(), nullptr));
        // The chain computes a - floor(a / b) * b. With a = -7 and b = 2: -7 / 2 = -3.5, the floor
        // is -4, times 2 is -8, and -7 - (-8) = 1, which has the divisor's sign. So a is read by
        // the division and the subtraction, and b by the division and the multiplication.
        const std::map<std::string, std::map<int, std::string>> want{
            {"Floor_mod_7_Div", {{0, "a:0"}, {1, "b:0"}}},
            {"FloorMod_7_Floor", {{0, "Floor_mod_7_Div:0"}}},
            {"Floor_mod_7_Mul", {{0, "FloorMod_7_Floor:0"}, {1, "b:0"}}},
            {"Floor_mod_7_Sub", {{0, "a:0"}, {1, "Floor_mod_7_Mul:0"}}},
            {"c", {{0, "other:0"}, {1, "Floor_mod_7_Sub:0"}}},
        };
        for (const auto& [n, w] : want) {
            ASSERT_TRUE(by_name(h->g, n)) << n;
            EXPECT_EQ(wiring(h->g, by_name(h->g, n)), w) << n;
        }
        EXPECT_EQ(op_of(by_name(h->g, "Floor_mod_7_Sub")), "sub");
        EXPECT_EQ(op_of(by_name(h->g, "Floor_mod_7_Mul")), "mul");
        EXPECT_FALSE(h->g.contains(h->layer));
        EXPECT_EQ(h->g.get_output_layers()[1].first->get_name(), "Floor_mod_7_Sub");
        // The order runs producers first.
        const auto layers = h->g.get_layers();
        // The position in the layer order. For a name that is not found this would be the number
        // of layers; the loop above has already asserted that the new layers exist.
        auto pos = [&](const std::string& n) { return std::find(layers.begin(), layers.end(), by_name(h->g, n)) - layers.begin(); };
        EXPECT_LT(pos("Floor_mod_7_Div"), pos("FloorMod_7_Floor"));
        EXPECT_LT(pos("Floor_mod_7_Mul"), pos("Floor_mod_7_Sub"));
        EXPECT_LT(pos("Floor_mod_7_Sub"), pos("c"));
    }
}

// Integer operands: the division and the floor run in float32 between casts, an integer
// constant divisor becomes float32 data; an integer floor modulo is one "mod" (whose integer
// meaning takes the divisor's sign, as the floor modulo does).
TEST(EltwiseSplits, IntegerFloorDivisionRunsInFloatBetweenCasts) {
    // The second round gives the constant another reader, which decides whether it may leave the
    // graph after the split.
    for (bool shared_constant : {false, true}) {
        SCOPED_TRACE(shared_constant);
        auto k = constant("k", NdArray::full({8}, 3.0, DType::Int32), s(32));
        // binary() sets output shapes only on its own two producers, so the constant gets its
        // shape here.
        k->set_shapes({bc(1, 8)}, Direction::OUTPUT);
        auto h = binary("floor_div", s(32), s(32), k);
        auto reader = producer("reader", s(32));
        // The extra reader must be connected before the split runs, since the split looks at the
        // constant's readers at that moment.
        if (shared_constant) h->g.add_layer(reader, {{k, 0}});
        ASSERT_TRUE(h->layer->optimize(&h->g, RewriteKind::OPT_SPLIT_FLOOR_DIV, &standard_factory_of_splits(), nullptr));
        // Only input 0 gets a cast. The constant on port 1 is replaced by a converted copy, whose
        // name is made from the layer's name and the port.
        const AILayerPtr cast0 = by_name(h->g, "Floor_div_7_Cast_before_div_0"), div = by_name(h->g, "Floor_div_7_Div"),
                         floor = by_name(h->g, "Floor_div_7_Floor"), back = by_name(h->g, "Floor_div_7_Cast_after_floor"),
                         copy = by_name(h->g, "floordiv_div_placeholder_F_1");
        ASSERT_TRUE(cast0 && div && floor && back && copy);
        EXPECT_EQ(wiring(h->g, cast0), (std::map<int, std::string>{{0, "a:0"}}));
        EXPECT_EQ(wiring(h->g, div), (std::map<int, std::string>{{0, "Floor_div_7_Cast_before_div_0:0"},
                                                                  {1, "floordiv_div_placeholder_F_1:0"}}));
        EXPECT_EQ(wiring(h->g, back), (std::map<int, std::string>{{0, "Floor_div_7_Floor:0"}}));
        EXPECT_EQ(wiring(h->g, h->c)[1], "Floor_div_7_Cast_after_floor:0");
        EXPECT_EQ(*cast0->get_format("in_0"), *s(32));
        // The integer type ends at the first cast and returns at the last one; everything between
        // them runs in float32.
        for (const AILayerPtr& l : {cast0, div, floor}) EXPECT_EQ(*l->get_format("out_0"), *f32()) << l->get_name();
        EXPECT_EQ(*back->get_format("in_0"), *f32());
        EXPECT_EQ(*back->get_format("out_0"), *s(32));
        const NdArray& values = *copy->get_params()[0]->at("values").as_array();
        EXPECT_EQ(values.dtype(), DType::Float32);
        EXPECT_EQ(values.get(0), 3.0);
        // The shared constant stays for its other reader with its integer data; otherwise it goes.
        EXPECT_EQ(h->g.contains(k), shared_constant);
        // The conversion must work on a copy. Changing k's own data would hand float values to the
        // other reader, which still expects int32.
        EXPECT_EQ(k->get_params()[0]->at("values").as_array()->dtype(), DType::Int32);
    }
    auto h = binary("floor_mod", s(32), s(32));
    ASSERT_TRUE(h->layer->optimize(&h->g, RewriteKind::OPT_SPLIT_FLOOR_MOD, &standard_factory_of_splits(), nullptr));
    const AILayerPtr mod = by_name(h->g, "Floor_mod_7_Mod");
    ASSERT_TRUE(mod);
    EXPECT_EQ(op_of(mod), "mod");
    // One layer replaced by one: a, b, c, other and the "mod". No casts are added, as the integer
    // operation needs no float step.
    EXPECT_EQ(h->g.size(), 5u);
    EXPECT_EQ(wiring(h->g, mod), (std::map<int, std::string>{{0, "a:0"}, {1, "b:0"}}));
    EXPECT_EQ(*mod->get_format("out_0"), *s(32));
}

// A constant the layer absorbed (a record at the port no edge feeds) goes to every new layer
// that reads its operand, at the same port.
TEST(EltwiseSplits, AnAbsorbedConstantFollowsItsOperand) {
    auto h = binary("floor_mod", f32(), f32());
    // Takes away the producer of port 1 together with its edge, while the edge on port 0 stays.
    h->g.remove_layer(h->b.get(), false);
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::full({8}, 2.5, DType::Float32))));
    // The parameter list is only exposed as const, so the record is pushed through a cast to bring
    // the layer into the state that absorbing a constant leaves it in.
    const_cast<ParamList&>(h->layer->get_params()).push_back(record);
    ASSERT_TRUE(h->layer->optimize(&h->g, RewriteKind::OPT_SPLIT_FLOOR_MOD, &standard_factory_of_splits(), nullptr));
    for (const char* n : {"Floor_mod_7_Div", "Floor_mod_7_Mul"}) {
        const AILayerPtr l = by_name(h->g, n);
        ASSERT_EQ(l->get_params().size(), 1u) << n;
        EXPECT_EQ(l->get_params()[0]->at("values").as_array()->get(3), 2.5) << n;
        // The port must stay without an edge in the new layers as well, because that is what ties
        // the record to port 1.
        EXPECT_FALSE(wiring(h->g, l).contains(1)) << n;
    }
    // The subtraction reads a and the product, never the divisor itself; a record here would be a
    // third operand.
    EXPECT_TRUE(by_name(h->g, "Floor_mod_7_Sub")->get_params().empty());
    EXPECT_EQ(wiring(h->g, by_name(h->g, "Floor_mod_7_Sub")),
              (std::map<int, std::string>{{0, "a:0"}, {1, "Floor_mod_7_Mul:0"}}));
}

// A split that cannot be made fails before its first edit: the graph stays as it was.
TEST(EltwiseSplits, AFailingSplitLeavesTheGraphAsItWas) {
    struct Case {
        std::string operation;
        RewriteKind kind;
        std::string missing;  // the format taken away
    };
    // Formats are removed on the output as well as on the second input, so a split has to look up
    // what it needs on both sides before it edits anything.
    const std::vector<Case> cases{
        {"floor_div", RewriteKind::OPT_SPLIT_FLOOR_DIV, "out_0"},
        {"floor_mod", RewriteKind::OPT_SPLIT_FLOOR_MOD, "in_1"},
        {"squared_diff", RewriteKind::OPT_SPLIT_SQUAREDDIFFERENCE, "in_1"},
        {"avg", RewriteKind::OPT_SPLIT_REDUCEMEAN, "out_0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        auto h = binary(c.operation, s(32), s(32));
        h->layer->pop_format(c.missing);
        const std::string before = snapshot(h->g);
        EXPECT_EQ(message_of<AssertionError>([&] { h->layer->optimize(&h->g, c.kind, &standard_factory_of_splits(), nullptr); }),
                  c.missing + " not found in F");
        EXPECT_EQ(snapshot(h->g), before);
        // The snapshot does not show operations. This matters most for "avg", which a successful
        // split rewrites to "sum" in place.
        EXPECT_EQ(op_of(h->layer), c.operation);
    }
    // An input with neither an edge nor a constant record.
    auto h = binary("floor_div", f32(), f32());
    // The same removal as in the absorbed-constant test but with no record pushed, so nothing at
    // all supplies port 1.
    h->g.remove_layer(h->b.get(), false);
    const std::string before = snapshot(h->g);
    EXPECT_EQ(message_of<AssertionError>(
                  [&] { h->layer->optimize(&h->g, RewriteKind::OPT_SPLIT_FLOOR_DIV, &standard_factory_of_splits(), nullptr); }),
              "F: input 1 has neither a producer nor a constant");
    EXPECT_EQ(snapshot(h->g), before);
}

// ---------------------------------------------------------------- reshape before the layer

TEST(EltwiseSplits, ALowerRankOperandIsReshapedOnItsEdgeIntoTheLayer) {
    struct Case {
        bool low_first;
        AIShapePtr big;
        ShapeValues target;
    };
    // The sizes are placed by the meaning of the axes, not by position. For the channel-first
    // shape, aligning {1, 16} from the right would set 16 against a width of 8, which cannot
    // broadcast; the right target is {1, 16, 1, 1}.
    const std::vector<Case> cases{
        {false, bhwc(1, 8, 8, 16), {1, 1, 1, 16}},
        {true, shape({1, 16, 8, 8}, {AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W}), {1, 16, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.low_first);
        AIGraph g;
        auto big = producer("big", f32());
        big->set_shapes({c.big}, Direction::OUTPUT);
        auto low = producer("low", f32());
        low->set_shapes({bc(1, 16)}, Direction::OUTPUT);
        auto also = producer("also", f32());
        auto l = eltwise("add", "E");
        l->set_original_id(12);
        set_split_formats(*l, f32(), f32(), f32());
        // The input shapes must be listed in the same order as the edges added below, since both
        // are indexed by port.
        l->set_shapes(c.low_first ? ShapeList{bc(1, 16), c.big} : ShapeList{c.big, bc(1, 16)}, Direction::INPUT);
        l->set_shapes({c.big}, Direction::OUTPUT);
        g.add_layer(big);
        g.add_layer(low);
        g.add_layer(l, c.low_first ? std::vector<LayerOutput>{{low, 0}, {big, 0}} : std::vector<LayerOutput>{{big, 0}, {low, 0}});
        g.add_layer(also, {{low, 0}});
        ASSERT_TRUE(l->can_be_optimized(&g, RewriteKind::LUZONAK, nullptr, nullptr, nullptr));
        ASSERT_TRUE(l->optimize(&g, RewriteKind::LUZONAK, &standard_factory_of_splits(), nullptr));
        const AILayerPtr r = by_name(g, "Reshape_eltwise12");
        ASSERT_TRUE(r);
        const int port = c.low_first ? 0 : 1;
        EXPECT_EQ(wiring(g, l).at(port), "Reshape_eltwise12:0");
        EXPECT_EQ(wiring(g, l).at(1 - port), "big:0");
        EXPECT_EQ(wiring(g, r), (std::map<int, std::string>{{0, "low:0"}}));
        // The producer's other reader keeps its tensor.
        EXPECT_EQ(wiring(g, also), (std::map<int, std::string>{{0, "low:0"}}));
        // The reshape's output and the layer's own record of that input have to change together,
        // or the layer would keep computing with the two-axis shape.
        EXPECT_EQ(l->get_shapes(Direction::INPUT)[static_cast<std::size_t>(port)]->get_values(), c.target);
        EXPECT_EQ(r->get_shapes(Direction::OUTPUT)[0]->get_values(), c.target);
        // With both operands at the same rank there is nothing left to do, so the rewrite settles
        // after one round.
        EXPECT_FALSE(l->can_be_optimized(&g, RewriteKind::LUZONAK, nullptr, nullptr, nullptr));
    }
}

}  // namespace
}  // namespace unity_test_eltwise_splits
}  // namespace corvane::eltwise_test
