// The integer multiplication by a constant whose only reader adds a constant: one scale-and-bias
// layer in the addition's place, computing with the multiplication's rounding kept.
#include <gtest/gtest.h>

#include <functional>

#include "irs/objects/layers/scale_bias/scale_bias.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/eltwise/eltwise_fixture.hpp"
#include "unit/support/rewrite_net.hpp"

namespace corvane {
namespace {

using namespace eltwise_test;

// The passes take a mutable factory while the accessor hands out a const one, hence the cast.
AILayerFactory& standard() { return const_cast<AILayerFactory&>(AILayerFactory::standard()); }

// The weight shape has the channel axis alone and its length is the number of stored values: {4}
// for k1 and {1} for k2. The single value of k2 is what later has to be spread over four channels.
std::shared_ptr<ConstantLayer> channel_constant(const std::string& name, const NdArray& values, AIFormatPtr fmt) {
    auto k = constant(name, values, std::move(fmt));
    WeightShapes w;
    w.insert_or_assign("out_0", shape({values.size()}, {AIShapeMap::CH}));
    k->set_weight_shapes(w, Implementation::DL);
    return k;
}

// x -> m = mul(k1, x) (the constant on port 0) -> a = add(m, k2) -> after; k2 may feed `other` too.
struct MulAdd {
    AIGraph g;
    std::shared_ptr<StandInLayer> x, after;
    std::shared_ptr<ConstantLayer> k1, k2;
    std::shared_ptr<Eltwise> m, a;
    // Every scale and zero point differs from the others, so a format that ends up under the wrong
    // key of the merged layer cannot pass by accident.
    AIFormatPtr x_fmt = qs8(0.05, -3), mid = qs8(0.1, 4), out = qs8(0.2, -7);
    explicit MulAdd(AIFormatPtr add_out = nullptr, NdArray scale = NdArray::full({4}, 3, DType::Int8)) {
        // Replacing out here, before any layer is built, keeps the addition's output and the
        // format of `after` in step.
        if (add_out) out = add_out;
        x = producer("x", x_fmt);
        // Code 3 with scale 0.02 and zero 1 stands for (3 - 1) * 0.02 = 0.04; code -5 of k2 with
        // scale 0.03 and zero 2 stands for (-5 - 2) * 0.03 = -0.21.
        k1 = channel_constant("k1", scale, qs8(0.02, 1));
        k2 = channel_constant("k2", NdArray::full({1}, -5, DType::Int8), qs8(0.03, 2));
        m = eltwise("mul", "m", std::string("MUL"));
        a = eltwise("add", "a", std::string("ADD"));
        // The formats follow the ports wired below: the constant on in_0, the data on in_1. If
        // they disagreed with the edges, the merge would be tested on a graph that contradicts
        // itself.
        m->set_format("in_0", k1->get_format("out_0"));
        m->set_format("in_1", x_fmt);
        m->set_format("out_0", mid);
        a->set_format("in_0", mid);
        a->set_format("in_1", k2->get_format("out_0"));
        a->set_format("out_0", out);
        // Port 0 has the broadcast constant and port 1 the full data, whose shape equals the
        // output. One refusal case below breaks just that equality.
        m->set_shapes({bhwc(1, 1, 1, 4), bhwc(1, 2, 2, 4)}, Direction::INPUT);
        a->set_shapes({bhwc(1, 2, 2, 4), bhwc(1, 1, 1, 4)}, Direction::INPUT);
        for (auto* l : {m.get(), a.get()}) l->set_shapes({bhwc(1, 2, 2, 4)}, Direction::OUTPUT);
        after = producer("after", out);
        // Layers go in from producers to readers, because each edge list names layers that are
        // already in the graph.
        g.add_layer(x);
        g.add_layer(k1);
        g.add_layer(k2);
        g.add_layer(m, {{k1, 0}, {x, 0}});
        g.add_layer(a, {{m, 0}, {k2, 0}});
        g.add_layer(after, {{a, 0}});
    }
    bool check() { return m->can_be_optimized(&g, RewriteKind::LORONAN, nullptr, nullptr, nullptr); }
};

TEST(EltwiseAddMulMerge, OneScaleAndBiasTakesTheAdditionsPlaceWithTheDataOnPortZero) {
    MulAdd s;
    auto other = producer("other", s.out);
    // The second reader of k2 is what makes the bias constant survive the merge, while k1, read by
    // the multiplication alone, goes away.
    s.g.add_layer(other, {{s.k2, 0}});
    ASSERT_TRUE(s.check());
    EXPECT_EQ(testing_support::run_to_fixed_point(s.g, AIPassType::LORONAN, standard()), 1);
    // The merged layer is a new object, so it is looked up through the layer that reads it; the
    // list holds the inputs of `after`.
    const auto readers = s.g.get_predecessor_layers(s.after.get());
    ASSERT_EQ(readers.size(), 1u);
    auto sb = std::dynamic_pointer_cast<ScaleBias>(readers[0]);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->get_name(), "a");
    // The two original types are joined in the order of computation, multiplication first,
    // although the layer takes the addition's name.
    EXPECT_EQ(sb->get_original_layer_type(), std::optional<std::string>("MUL,ADD"));
    // x fed port 1 of the multiplication and must now feed port 0, the one data input that the
    // merged layer has.
    EXPECT_EQ(s.g.get_edge_order(s.x.get(), sb.get()), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(s.g.get_predecessor_layers(sb.get()).size(), 1u);
    // The data's own format on port 0, not the scale constant's (which arrived on port 0).
    EXPECT_EQ(sb->get_format("in_0"), s.x_fmt);
    EXPECT_FALSE(sb->has_format("in_1"));
    EXPECT_EQ(sb->get_format("out_0"), s.out);
    EXPECT_EQ(sb->get_format("scale"), s.k1->get_format("out_0"));
    EXPECT_EQ(sb->get_format("bias"), s.k2->get_format("out_0"));
    // 0.1 and 4 are the scale and zero point of mid, the multiplication's output. They are kept as
    // attributes because mid no longer appears as any format of the layer, yet its rounding step
    // still needs them.
    EXPECT_DOUBLE_EQ(sb->get_attribute("scaled_scale").as_double(), 0.1);
    EXPECT_EQ(sb->get_attribute("scaled_zero").as_int(), 4);
    // The codes as stored; the single bias value once per channel.
    ASSERT_EQ(sb->get_params().size(), 2u);
    EXPECT_EQ(sb->get_params()[0]->at("values").as_array()->to_doubles(), std::vector<double>(4, 3.0));
    // k2 stored one code, -5. The merged layer holds it four times, to match the four scale codes,
    // and still as Int8 rather than as a real value.
    EXPECT_EQ(sb->get_params()[1]->at("values").as_array()->to_doubles(), std::vector<double>(4, -5.0));
    EXPECT_EQ(sb->get_params()[1]->at("values").as_array()->dtype(), DType::Int8);
    // The scale constant is gone; the shared bias constant still feeds its other reader.
    EXPECT_FALSE(s.g.contains(s.m));
    EXPECT_FALSE(s.g.contains(s.a));
    EXPECT_FALSE(s.g.contains(s.k1));
    // Only the edge to the removed addition is gone; a leftover edge would show up here as a
    // second reader.
    EXPECT_EQ(s.g.get_successor_layers(s.k2.get()), (std::vector<AILayerPtr>{other}));
    EXPECT_EQ(sb->get_shapes(Direction::INPUT).size(), 1u);
}

TEST(EltwiseAddMulMerge, RefusalsLeaveTheGraphAsItWas) {
    // Each change breaks one condition of a graph that otherwise merges, so a refusal can be put
    // down to that condition.
    struct Case {
        const char* what;
        std::function<void(MulAdd&)> change;
    };
    const std::vector<Case> cases = {
        {"the multiplication is also a graph output", [](MulAdd& s) { s.g.set_output_layers(std::vector<LayerOutput>{{s.m, 0}, {s.a, 0}}); }},
        {"unsigned output", [](MulAdd& s) { s.a->set_format("out_0", qu8(0.2, 128)); }},
        {"a constant of two scales",
         [](MulAdd& s) {
             // Only the constant's own output format changes. The multiplication's in_0 still has
             // the single scale set when the graph was built, so the refusal has to come from the
             // format on the constant.
             s.k1->set_format("out_0", std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.1, 0.2},
                                                                  std::vector<AIZeroPoint>{0, 0},
                                                                  AIQuantizerType::UNIFORM));
         }},
        {"the data input is broadcast", [](MulAdd& s) { s.m->set_shapes({bhwc(1, 1, 1, 4), bhwc(1, 1, 1, 4)}, Direction::INPUT); }},
    };
    for (const Case& c : cases) {
        // A fresh graph per case keeps one change from leaking into the next.
        MulAdd s;
        c.change(s);
        EXPECT_FALSE(s.check()) << c.what;
        // optimize is called although the check has already said no: it must refuse by itself and
        // leave the layers in place.
        EXPECT_FALSE(s.m->optimize(&s.g, RewriteKind::LORONAN, &standard(), nullptr)) << c.what;
        EXPECT_TRUE(s.g.contains(s.m) && s.g.contains(s.a) && s.g.contains(s.k1)) << c.what;
    }
}

}  // namespace
}  // namespace corvane
