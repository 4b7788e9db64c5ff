// The matrix product's layout rewrites: the zero bias of the C form, and the checks of the
// export-side transpose and weight rewrites.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/dense/dense_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "passes/layer_rewrites.hpp"

namespace unity_test_gemm_layout {

using namespace corvane;
using namespace corvane::dense_test;
using testing_support::message_of;
using A = AIShapeMap;

namespace {

// layer_optimize takes the factory through a pointer to non-const, hence the cast.
AILayerFactory& standard() { return const_cast<AILayerFactory&>(AILayerFactory::standard()); }

// A small graph around one product: a feeds input 0, b input 1, an optional c input 2, and
// consumer reads the result. Without c that makes four layers, the count the refusal tests compare
// against to show that nothing was added.
struct Product {
    std::unique_ptr<AIGraph> graph;
    AILayerPtr a, b, c, consumer;
    std::shared_ptr<Gemm> gemm;

    // The defaults multiply (1, 4, 8) by (1, 8, 5) into (1, 4, 5), channel last, with no flags and
    // no bias. The tests override fields with designated initializers, which must follow
    // declaration order, so moving a field here breaks the tests that name it.
    struct Spec {
        std::string source = "BATCH_MATMUL";
        int transa = 0, transb = 0, transout = 0;
        bool channel_first = false;
        AIShapePtr a_shape = shape({1, 4, 8}, {A::BATCH, A::H, A::CH});
        AIShapePtr b_shape = shape({1, 8, 5}, {A::BATCH, A::H, A::CH});
        AIShapePtr out = shape({1, 4, 5}, {A::BATCH, A::H, A::CH});
        // Null means a product of two inputs. A shape here adds both the third input shape and the
        // layer c behind it.
        AIShapePtr c_shape = nullptr;
        // Gives the product a format of its own under "bias" that differs from its output format,
        // so a test can tell which of the two a new bias layer received.
        bool bias_format = false;
    };

    explicit Product(const Spec& s) {
        // The layout is a property of the graph, not of the product: the layer description below
        // is built the same way for both layouts.
        graph = std::make_unique<AIGraph>(s.channel_first);
        AILayerDescription d;
        d.name = "mm";
        d.layer_type = AILayerType::GEMM;
        d.original_layer_type = s.source;
        d.original_id = 3;
        d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                           {"beta", Value(1.0)},
                                                           {"transa", Value(s.transa)},
                                                           {"transb", Value(s.transb)},
                                                           {"transout", Value(s.transout)},
                                                           {"keep_num_dims", Value(true)}});
        d.formats.insert_or_assign("in_0", f32());
        d.formats.insert_or_assign("in_1", f32());
        d.formats.insert_or_assign("out_0", f32());
        d.shapes.input_dl = {s.a_shape, s.b_shape};
        if (s.c_shape) d.shapes.input_dl.push_back(s.c_shape);
        d.shapes.output_dl = {s.out};
        gemm = make_layer<Gemm>(std::move(d));
        if (s.bias_format) gemm->set_format("bias", s8(0.125));
        a = testing_support::stand_in("a");
        b = testing_support::stand_in("b");
        consumer = testing_support::stand_in("after");
        graph->add_layer(a);
        graph->add_layer(b);
        // The position in this list becomes the input port, so a must stay first and b second, and
        // c may only follow them.
        std::vector<LayerOutput> ins{{a, 0}, {b, 0}};
        if (s.c_shape) {
            c = testing_support::stand_in("c");
            graph->add_layer(c);
            ins.push_back({c, 0});
        }
        graph->add_layer(gemm, ins);
        graph->add_layer(consumer, {{gemm, 0}});
    }
    // Asks whether the pass has work on the product; apply below does not ask first. Tests of a
    // finished rewrite call check again and expect false, which keeps a pass that is run
    // repeatedly from stacking up layers.
    bool check(AIPassType k) { return layer_can_be_optimized(*gemm, graph.get(), k, nullptr, nullptr, nullptr); }
    bool apply(AIPassType k) { return layer_optimize(*gemm, graph.get(), k, &standard(), nullptr); }
};

// With two inputs the missing bias is reason enough to answer true in either layout. Once a bias
// is there, the layout and the flags decide: channel first has work until all three flags are 1,
// channel last with three axes has none, and four axes with transb set has some.
TEST(GemmMakeCCompliant, CheckTable) {
    using S = Product::Spec;
    // Operand B is (1, 8, 5), so N is 5: a bias of 5 fits the result's last axis and a bias of 3
    // does not.
    const AIShapePtr bias5 = shape({5}, {A::CH});
    const AIShapePtr bias3 = shape({3}, {A::CH});
    // Four axes for operand A alone; B keeps its default three axes in the row that uses this
    // shape.
    const AIShapePtr wide = shape({1, 2, 4, 8}, {A::BATCH, A::H, A::W, A::CH});
    struct Case {
        const char* what;
        S spec;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"two inputs, channel last", S{}, true},
        {"two inputs, channel first", S{.channel_first = true}, true},
        {"bias of N, channel last, three axes", S{.c_shape = bias5}, false},
        {"bias of N, channel first, flags unset", S{.channel_first = true, .c_shape = bias5}, true},
        {"bias of N, channel first, all flags", S{.transa = 1, .transb = 1, .transout = 1, .channel_first = true, .c_shape = bias5}, false},
        {"bias of N, four axes, transb", S{.transb = 1, .a_shape = wide, .c_shape = bias5}, true},
        // A bias the kernel cannot take is left to the C check instead of an assertion here.
        {"bias of 3 for N 5, channel first", S{.channel_first = true, .c_shape = bias3}, false},
    };
    // A new graph is built for each row, so no row depends on what an earlier one did.
    for (const Case& c : cases) {
        Product p(c.spec);
        EXPECT_EQ(p.check(AIPassType::OPT_MAKE_C_COMPLIANT), c.expected) << c.what;
    }
}

TEST(GemmMakeCCompliant, ZeroBiasOnTheThirdInputOnceInAChannelLastGraph) {
    for (bool with_bias_format : {false, true}) {
        SCOPED_TRACE(with_bias_format ? "bias format" : "no bias format");
        Product p({.bias_format = with_bias_format});
        // Read before the rewrite runs, because the rewrite removes the "bias" format from the
        // product and it could not be fetched afterwards.
        const AIFormatPtr expected_fmt = with_bias_format ? p.gemm->get_format("bias") : p.gemm->get_format("out_0");
        ASSERT_TRUE(p.check(AIPassType::OPT_MAKE_C_COMPLIANT));
        EXPECT_TRUE(p.apply(AIPassType::OPT_MAKE_C_COMPLIANT));
        const auto preds = p.graph->get_predecessor_layers_with_ports(p.gemm.get());
        ASSERT_EQ(preds.size(), 3u);
        const AILayerPtr bias = preds[2].first;
        // The pair is the producer's output port, then the product's input port: output 0 of the
        // new layer feeds input 2.
        EXPECT_EQ(preds[2].second, (EdgeOrder{0, 2}));
        EXPECT_EQ(bias->get_name(), "mm_bias");
        EXPECT_TRUE(bias->is_placeholder());
        const NdArray& v = *bias->get_params().at(0)->at("values").as_array();
        EXPECT_EQ(v.dtype(), DType::Float32);
        // One zero of shape (1) serves as the bias although N is 5, so the constant does not
        // depend on the size of the result.
        EXPECT_EQ(v.to_doubles(), std::vector<double>{0.0});
        EXPECT_EQ(bias->get_format("out_0"), expected_fmt);
        EXPECT_FALSE(p.gemm->has_format("bias"));
        // The reading side takes the output format in both rounds. In the round with a bias format
        // the two ends of this edge therefore differ: s8 on the bias layer's output, f32 on the
        // product's input 2.
        EXPECT_EQ(p.gemm->get_format("in_2"), p.gemm->get_format("out_0"));
        EXPECT_EQ(*p.gemm->get_shapes(Direction::INPUT)[2], AIShape({1}, {A::CH}));
        // Fixed point: the second visit finds nothing to do.
        EXPECT_FALSE(p.check(AIPassType::OPT_MAKE_C_COMPLIANT));
    }
}

// Reads the permutation of a transpose layer. Entry i names the input axis that becomes output
// axis i, so [0, 2, 1] turns (2, 3, 5) into (2, 5, 3).
std::vector<std::int64_t> perm_of(const AILayerPtr& t) {
    std::vector<std::int64_t> out;
    for (const auto& v : t->get_attribute("dl_remapping").as_list()) out.push_back(v.as_int());
    return out;
}

// In a channel-first graph A, B and the result are taken transposed: each operand whose flag is
// unset reads its producer through a transpose, and the result goes through one that restores
// the former order, in front of every consumer and the graph output.
TEST(GemmMakeCCompliant, ChannelFirstOperandsAndResultGoThroughTransposes) {
    // The channel axis comes second here. The product is (2, 3, 5) by (2, 5, 4) into (2, 3, 4),
    // with sizes chosen so that a swapped pair of axes shows up in the checks below.
    const ShapeMap bch{A::BATCH, A::CH, A::H};
    Product p({.channel_first = true,
               .a_shape = shape({2, 3, 5}, bch),
               .b_shape = shape({2, 5, 4}, bch),
               .out = shape({2, 3, 4}, bch)});
    auto second = testing_support::stand_in("second");
    p.graph->add_layer(second);
    // The second consumer reads the product on its input 1 while the first reads on input 0, so
    // the test can see whether rerouting keeps the port of each consumer.
    p.graph->add_edge(p.gemm, second, 0, 1);
    // The product is also a graph output; the rewrite has to move that entry behind the new
    // transpose, or the graph would hand out the transposed result.
    p.graph->set_output_layers(std::vector<LayerOutput>{{p.gemm, 0}});
    ASSERT_TRUE(p.check(AIPassType::OPT_MAKE_C_COMPLIANT));
    ASSERT_TRUE(p.apply(AIPassType::OPT_MAKE_C_COMPLIANT));
    const auto preds = p.graph->get_predecessor_layers_with_ports(p.gemm.get());
    ASSERT_EQ(preds.size(), 3u);
    // Keyed by input port, so the checks do not rely on the order in which the predecessors are
    // listed.
    std::map<int, AILayerPtr> by_port;
    for (const auto& [l, order] : preds) by_port[order.second] = l;
    EXPECT_EQ(by_port.at(0)->get_name(), "transpose_amm_out");
    EXPECT_EQ(by_port.at(1)->get_name(), "transpose_bmm_out");
    EXPECT_EQ(by_port.at(2)->get_name(), "mm_bias");
    for (int port : {0, 1}) {
        const AILayerPtr& t = by_port.at(port);
        EXPECT_TRUE(t->is_transpose());
        EXPECT_EQ(perm_of(t), (std::vector<std::int64_t>{0, 2, 1}));
        EXPECT_EQ(p.graph->get_predecessor_layers(t.get()).at(0), port == 0 ? p.a : p.b);
    }
    // The sizes swap but the axis map keeps its order: A goes from (2, 3, 5) to (2, 5, 3), B from
    // (2, 5, 4) to (2, 4, 5), and the result is stored as (2, 4, 3) instead of (2, 3, 4).
    EXPECT_EQ(*p.gemm->get_shapes(Direction::INPUT)[0], AIShape({2, 5, 3}, bch));
    EXPECT_EQ(*p.gemm->get_shapes(Direction::INPUT)[1], AIShape({2, 4, 5}, bch));
    EXPECT_EQ(*p.gemm->get_shapes(Direction::OUTPUT)[0], AIShape({2, 4, 3}, bch));
    const auto after = p.graph->get_successor_layers(p.gemm.get());
    // Both consumers and the graph output share a single transpose; the product is left with one
    // reader.
    ASSERT_EQ(after.size(), 1u);
    const AILayerPtr out_t = after[0];
    EXPECT_EQ(out_t->get_name(), "transpose_outmm_out");
    EXPECT_EQ(perm_of(out_t), (std::vector<std::int64_t>{0, 2, 1}));
    EXPECT_EQ(*out_t->get_shapes(Direction::OUTPUT)[0], AIShape({2, 3, 4}, bch));
    EXPECT_EQ(p.graph->get_edge_order(out_t, p.consumer), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(p.graph->get_edge_order(out_t, second), (std::vector<EdgeOrder>{{0, 1}}));
    EXPECT_EQ(p.graph->get_output_layers(), (std::vector<LayerOutput>{{out_t, 0}}));
    // The flags tell the product that its operands and result are now transposed, which cancels
    // the new layers mathematically. They also mark the work as done: with all three set and a
    // bias present, the check below answers false.
    for (const char* f : {"transa", "transb", "transout"}) EXPECT_EQ(p.gemm->get_attribute(f).as_int(), 1) << f;
    EXPECT_FALSE(p.check(AIPassType::OPT_MAKE_C_COMPLIANT));
}

// The opposite direction to the channel-first case: a set flag is turned into a transpose and
// cleared. A (1, 2, 8, 4) becomes (1, 2, 4, 8), which multiplies (1, 2, 8, 5) into (1, 2, 4, 5)
// without any flag.
TEST(GemmMakeCCompliant, ChannelLastWideOperandsLoseTheirFlagsToTransposes) {
    const ShapeMap bhwc{A::BATCH, A::H, A::W, A::CH};
    Product p({.transa = 1,
               .a_shape = shape({1, 2, 8, 4}, bhwc),
               .b_shape = shape({1, 2, 8, 5}, bhwc),
               .out = shape({1, 2, 4, 5}, bhwc)});
    ASSERT_TRUE(p.check(AIPassType::OPT_MAKE_C_COMPLIANT));
    ASSERT_TRUE(p.apply(AIPassType::OPT_MAKE_C_COMPLIANT));
    const auto preds = p.graph->get_predecessor_layers_with_ports(p.gemm.get());
    // Stays null if no layer feeds input 0, which the assertion after the loop catches before the
    // pointer is used.
    AILayerPtr a_t;
    for (const auto& [l, order] : preds)
        if (order.second == 0) a_t = l;
    ASSERT_TRUE(a_t && a_t->is_transpose());
    // The swap touches the last two axes; the batch and the axis of size 2 stay where they are.
    EXPECT_EQ(perm_of(a_t), (std::vector<std::int64_t>{0, 1, 3, 2}));
    EXPECT_EQ(*p.gemm->get_shapes(Direction::INPUT)[0], AIShape({1, 2, 4, 8}, bhwc));
    EXPECT_EQ(p.gemm->get_attribute("transa").as_int(), 0);
    EXPECT_EQ(p.gemm->get_attribute("transb").as_int(), 0);
    // The result was not flagged as transposed, so the consumer still reads the product directly.
    EXPECT_EQ(p.graph->get_successor_layers(p.gemm.get()).at(0), p.consumer);
    EXPECT_FALSE(p.check(AIPassType::OPT_MAKE_C_COMPLIANT));
}

TEST(GemmMakeCCompliant, AResultTransposeThatDoesNotRestoreTheShapeIsRefusedBeforeAnyEdit) {
    // The stored output shape does not fit the operands' permutation: (2, 3, 4) is restored from
    // (2, 4, 3), but a positional rule on a displaced batch cannot restore it.
    const ShapeMap displaced{A::CH, A::BATCH, A::H};
    // Both operand flags are set already, so the operands need no transpose and the result is what
    // remains to be rewritten.
    Product p({.transa = 1,
               .transb = 1,
               .channel_first = true,
               .a_shape = shape({3, 1, 5}, displaced),
               .b_shape = shape({5, 1, 4}, displaced),
               .out = shape({3, 1, 4}, displaced)});
    // Calls the rewrite without asking the check first, since it is the rewrite itself that has to
    // refuse.
    const std::string msg = message_of<AssertionError>([&] { p.apply(AIPassType::OPT_MAKE_C_COMPLIANT); });
    // Searching backwards from position 0 makes this a test for the prefix; the rest of the
    // message is left open.
    EXPECT_EQ(msg.rfind("Error in updating output shape of mm: ", 0), 0u) << msg;
    // Still a, b, the product and the consumer. A zero bias or a transpose inserted before the
    // refusal would raise the count and leave the graph half rewritten.
    EXPECT_EQ(p.graph->size(), 4u);
    EXPECT_EQ(p.gemm->get_shapes(Direction::INPUT).size(), 2u);
    EXPECT_EQ(*p.gemm->get_shapes(Direction::OUTPUT)[0], AIShape({3, 1, 4}, displaced));
    EXPECT_EQ(p.gemm->get_attribute("transout").as_int(), 0);
}

TEST(GemmMakeCCompliant, AOneAxisOperandIsRefusedBeforeAnyEdit) {
    // Its permutation would name axis 0 twice.
    Product p({.channel_first = true,
               .a_shape = shape({8}, {A::CH}),
               .b_shape = shape({8, 5}, {A::BATCH, A::CH}),
               .out = shape({1, 5}, {A::BATCH, A::CH})});
    // The message names the rank and the input at fault. The graph has no bias either, so the
    // unchanged counts below also show that the refusal comes ahead of the zero bias.
    EXPECT_EQ(message_of<NotImplementedError>([&] { p.apply(AIPassType::OPT_MAKE_C_COMPLIANT); }),
              "Gemm mm: a transposed operand of rank 1 (input 0)");
    EXPECT_EQ(p.graph->size(), 4u);
    EXPECT_EQ(p.gemm->get_shapes(Direction::INPUT).size(), 2u);
}

TEST(GemmExportRewrites, TransposedBatchOperandsBecomeExplicitTransposes) {
    // transa on A (2, 5, 3): a swap of the last two axes in front of input 0, the flag cleared.
    const ShapeMap bhc{A::BATCH, A::H, A::CH};
    // With transa, A (2, 5, 3) counts as (2, 3, 5), and times B (2, 5, 4) that gives (2, 3, 4). B
    // has no flag and must keep its direct edge.
    Product p({.transa = 1,
               .a_shape = shape({2, 5, 3}, bhc),
               .b_shape = shape({2, 5, 4}, bhc),
               .out = shape({2, 3, 4}, bhc)});
    ASSERT_TRUE(p.check(AIPassType::BEGEMUTH));
    ASSERT_TRUE(p.apply(AIPassType::BEGEMUTH));
    std::map<int, AILayerPtr> by_port;
    for (const auto& [l, order] : p.graph->get_predecessor_layers_with_ports(p.gemm.get())) by_port[order.second] = l;
    EXPECT_EQ(by_port.at(0)->get_name(), "transpose_amm_out");
    EXPECT_EQ(perm_of(by_port.at(0)), (std::vector<std::int64_t>{0, 2, 1}));
    EXPECT_EQ(p.graph->get_predecessor_layers(by_port.at(0).get()).at(0), p.a);
    EXPECT_EQ(by_port.at(1), p.b);
    EXPECT_EQ(*p.gemm->get_shapes(Direction::INPUT)[0], AIShape({2, 3, 5}, bhc));
    EXPECT_EQ(*p.gemm->get_shapes(Direction::INPUT)[1], AIShape({2, 5, 4}, bhc));
    // If the flag stayed set, A would be transposed twice: once by the new layer and once by the
    // product.
    EXPECT_EQ(p.gemm->get_attribute("transa").as_int(), 0);
    EXPECT_FALSE(p.check(AIPassType::BEGEMUTH));
    // Here the rewrite itself also reports no work, so calling it without the check adds nothing.
    // The five layers are the original four and the one transpose.
    EXPECT_FALSE(p.apply(AIPassType::BEGEMUTH));
    EXPECT_EQ(p.graph->size(), 5u);
}

TEST(GemmExportRewrites, ChannelLastBatchProductWorksOnItsAxisOneMovedLast) {
    // Output (1, 6, 4, 5): operands through [0, 2, 3, 1], the product's output (1, 4, 5, 6), and a
    // transpose [0, 3, 1, 2] behind it in front of the consumer and the graph output. Operand B
    // has three axes: its own permutation [0, 2, 1].
    const ShapeMap bhwc{A::BATCH, A::H, A::W, A::CH};
    Product p({.a_shape = shape({1, 6, 4, 3}, bhwc),
               .b_shape = shape({1, 3, 5}, {A::BATCH, A::H, A::CH}),
               .out = shape({1, 6, 4, 5}, bhwc)});
    // The producers are given output shapes that match what the product says about its inputs,
    // because the constructor describes the inputs on the product alone.
    p.a->set_shapes({shape({1, 6, 4, 3}, bhwc)}, Direction::OUTPUT, Implementation::DL);
    p.b->set_shapes({shape({1, 3, 5}, {A::BATCH, A::H, A::CH})}, Direction::OUTPUT, Implementation::DL);
    p.graph->set_output_layers(std::vector<LayerOutput>{{p.gemm, 0}});
    ASSERT_TRUE(p.check(AIPassType::TATEVAR));
    ASSERT_TRUE(p.apply(AIPassType::TATEVAR));
    std::map<int, AILayerPtr> by_port;
    for (const auto& [l, order] : p.graph->get_predecessor_layers_with_ports(p.gemm.get())) by_port[order.second] = l;
    EXPECT_EQ(by_port.at(0)->get_name(), "in_transpose_0mm");
    // A (1, 6, 4, 3) becomes (1, 4, 3, 6): the axis of size 6 moves to the end. B (1, 3, 5) lacks
    // that axis, so its last two axes are swapped to (1, 5, 3).
    EXPECT_EQ(perm_of(by_port.at(0)), (std::vector<std::int64_t>{0, 2, 3, 1}));
    EXPECT_EQ(perm_of(by_port.at(1)), (std::vector<std::int64_t>{0, 2, 1}));
    EXPECT_EQ(*p.gemm->get_shapes(Direction::OUTPUT, Implementation::DL)[0], AIShape({1, 4, 5, 6}, bhwc));
    const AILayerPtr out_t = p.graph->get_successor_layers(p.gemm.get()).at(0);
    EXPECT_EQ(out_t->get_name(), "out_transpose_mm");
    // This is the inverse of [0, 2, 3, 1]: it takes (1, 4, 5, 6) back to (1, 6, 4, 5), so readers
    // behind it see the shape they had before.
    EXPECT_EQ(perm_of(out_t), (std::vector<std::int64_t>{0, 3, 1, 2}));
    EXPECT_EQ(*out_t->get_shapes(Direction::OUTPUT)[0], AIShape({1, 6, 4, 5}, bhwc));
    EXPECT_EQ(p.graph->get_predecessor_layers(p.consumer.get()).at(0), out_t);
    EXPECT_EQ(p.graph->get_output_layers(), (std::vector<LayerOutput>{{out_t, 0}}));
    // Once done, not again: a second visit would double every transpose.
    EXPECT_FALSE(p.check(AIPassType::TATEVAR));
}

TEST(GemmExportRewrites, ChecksAnswerOnTheirOwnLayersOnly) {
    using S = Product::Spec;
    struct Case {
        const char* what;
        AIPassType kind;
        S spec;
        bool expected;
    };
    // Beyond the flags, the answers depend on the source operation, the layout and the rank:
    // transb counts on a batch product but not on a fully connected one, and the axis move is
    // refused for a channel-first graph or an operand with two axes.
    const std::vector<Case> cases = {
        {"bmm adj_y", AIPassType::BEGEMUTH, S{.transb = 1}, true},
        {"bmm no flags", AIPassType::BEGEMUTH, S{}, false},
        {"fully connected transb", AIPassType::BEGEMUTH, S{.source = "FULLY_CONNECTED", .transb = 1}, false},
        {"bmm rank 3 channel last", AIPassType::TATEVAR, S{}, true},
        {"bmm channel first", AIPassType::TATEVAR, S{.channel_first = true}, false},
        {"bmm (1, 8) operand", AIPassType::TATEVAR, S{.a_shape = shape({1, 8}, {A::BATCH, A::CH})}, false},
        {"matmul without transposes", AIPassType::FUFOPEX_MATMUL, S{.source = "MatMul"}, false},
        {"no removed transpose", AIPassType::GAMEKOTH, S{}, false},
    };
    for (const Case& c : cases) {
        Product p(c.spec);
        EXPECT_EQ(p.check(c.kind), c.expected) << c.what;
    }
    Product p(S{.transb = 1});
    // FUFOPEX_MATMUL leaves this attribute when it takes a transpose out; setting it by hand lets
    // the check be tested without running that pass.
    p.gemm->set_attribute("removed_transpose", Value(true));
    EXPECT_TRUE(p.check(AIPassType::GAMEKOTH));
}

// An ONNX MatMul between two transposes, channel first: x (1, 8, 4) -> Transpose perm_in -> MatMul
// with a constant B (1, 4, 3) -> Transpose perm_out -> after.
struct OnnxMatMul {
    AIGraph graph{true};
    AILayerPtr x, t_in, b, t_out, after;
    std::shared_ptr<Gemm> mm;

    static AILayerPtr transpose(const std::string& name, std::vector<std::int64_t> perm) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = AILayerType::TRANSPOSE;
        d.original_layer_type = "Transpose";
        auto t = make_layer<testing_support::StandInLayer>(std::move(d));
        t->set_attribute("dl_remapping", Value(perm));
        return t;
    }

    OnnxMatMul(std::vector<std::int64_t> perm_in, std::vector<std::int64_t> perm_out) {
        const ShapeMap bch{A::BATCH, A::CH, A::H};
        AILayerDescription d;
        d.name = "mm";
        d.layer_type = AILayerType::GEMM;
        d.original_layer_type = "MatMul";
        d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                           {"beta", Value(1.0)},
                                                           {"transa", Value(0)},
                                                           {"transb", Value(0)},
                                                           {"transout", Value(false)},
                                                           {"keep_num_dims", Value(true)}});
        // Three input shapes are described although two layers are connected below; the shape of
        // the bias has no producer. The rewrite has to keep that third entry.
        d.shapes.input_dl = {shape({1, 4, 8}, bch), shape({1, 8, 3}, bch), shape({3}, {A::CH})};
        d.shapes.output_dl = {shape({1, 4, 3}, bch)};
        mm = make_layer<Gemm>(std::move(d));
        AILayerDescription pd;
        pd.name = "b";
        pd.layer_type = AILayerType::PLACEHOLDER;
        // 24 values for 1 * 8 * 3, counting up from 0, so that a change in their stored order
        // would be visible.
        std::vector<double> values(24);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = double(i);
        pd.params.emplace_back(Value(std::make_shared<NdArray>(NdArray::from_doubles(values, {1, 8, 3}, DType::Float32))));
        pd.formats.insert_or_assign("out_0", f32());
        // The constant's weight shape and its output shape are separate objects with equal
        // contents at this point; the rewrite is expected to make them one.
        pd.shapes.weight_dl.insert_or_assign("out_0", shape({1, 8, 3}, bch));
        b = standard().create_layer(std::move(pd));
        b->set_shapes({shape({1, 8, 3}, bch)}, Direction::OUTPUT, Implementation::DL);
        x = testing_support::stand_in("x");
        after = testing_support::stand_in("after");
        t_in = transpose("t_in", std::move(perm_in));
        t_out = transpose("t_out", std::move(perm_out));
        graph.add_layer(x);
        graph.add_layer(t_in, {{x, 0}});
        graph.add_layer(b);
        graph.add_layer(mm, {{t_in, 0}, {b, 0}});
        graph.add_layer(t_out, {{mm, 0}});
        graph.add_layer(after, {{t_out, 0}});
    }
    bool apply(AIPassType k) { return layer_optimize(*mm, &graph, k, &standard(), nullptr); }
    // Compares pointers rather than names, so it finds this very layer and not a replacement with
    // the same name.
    bool has(const AILayerPtr& l) {
        for (const auto& n : graph.get_layers())
            if (n == l) return true;
        return false;
    }
};

TEST(GemmOnnxMatMul, TransposesOfTheListedPermutationsLeaveAndTheShapesTurnChannelLast) {
    struct Case {
        std::vector<std::int64_t> perm_in, perm_out;
        bool in_removed, out_removed;
    };
    const std::vector<Case> cases = {
        {{0, 2, 1}, {0, 2, 1}, true, true},
        // The identity leaves after the product only; (0, 1, 3, 2) is on neither list.
        {{0, 1, 2, 3}, {0, 1, 2, 3}, false, true},
        {{0, 1, 3, 2}, {0, 1, 3, 2}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.perm_in) + " / " + ::testing::PrintToString(c.perm_out));
        OnnxMatMul m(c.perm_in, c.perm_out);
        // True in all three rows, even the one in which no transpose can leave, because the
        // constant operand still has to be relabelled.
        ASSERT_TRUE(layer_can_be_optimized(*m.mm, &m.graph, AIPassType::FUFOPEX_MATMUL, nullptr, nullptr, nullptr));
        ASSERT_TRUE(m.apply(AIPassType::FUFOPEX_MATMUL));
        EXPECT_EQ(m.has(m.t_in), !c.in_removed);
        EXPECT_EQ(m.has(m.t_out), !c.out_removed);
        // The default covers the last row, where nothing is removed and the attribute may be
        // absent.
        EXPECT_EQ(m.mm->get_attribute("removed_transpose", Value(false)).truthy(), c.in_removed || c.out_removed);
        const ShapeList& ins = m.mm->get_shapes(Direction::INPUT, Implementation::DL);
        ASSERT_EQ(ins.size(), 3u);
        const ShapeMap bhc = AIShape::build_shape_map(true, true, 3);
        // Only the axis map changes: the sizes stay (1, 4, 8). If the transpose in front is kept,
        // the old channel-first map must stay as well.
        EXPECT_EQ(*ins[0], c.in_removed ? AIShape({1, 4, 8}, bhc) : AIShape({1, 4, 8}, {A::BATCH, A::CH, A::H}));
        // The constant operand is relabelled in every case, and the product reads the same shape.
        EXPECT_EQ(*ins[1], AIShape({1, 8, 3}, bhc));
        // Compares the pointers, not the contents: the product's input, the constant's output and
        // its weight entry must be the same shape object.
        EXPECT_EQ(ins[1], m.b->get_shapes(Direction::OUTPUT).at(0));
        EXPECT_EQ(ins[1], m.b->get_weight_shapes().at("out_0"));
        const AIShape out = *m.mm->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
        EXPECT_EQ(out, c.out_removed ? AIShape({1, 4, 3}, bhc) : AIShape({1, 4, 3}, {A::BATCH, A::CH, A::H}));
        // The producer and the consumer meet the product where a transpose left.
        if (c.in_removed) {
            EXPECT_EQ(m.graph.get_predecessor_layers(m.mm.get()).at(0), m.x);
        }
        if (c.out_removed) {
            EXPECT_EQ(m.graph.get_predecessor_layers(m.after.get()).at(0), m.mm);
        }
    }
}

TEST(GemmOnnxMatMul, AfterTheRemovalTheConstantOperandTakesTheCodeViewSizes) {
    OnnxMatMul m({0, 2, 1}, {0, 2, 1});
    // Must run first: it removes the transposes and leaves the attribute that the next check looks
    // for.
    ASSERT_TRUE(m.apply(AIPassType::FUFOPEX_MATMUL));
    ASSERT_TRUE(layer_can_be_optimized(*m.mm, &m.graph, AIPassType::GAMEKOTH, nullptr, nullptr, nullptr));
    // The code-view shapes are set by hand, with K 8 before N 3, so the test can see which of them
    // the rewrite turns round.
    m.b->set_shapes({shape({8, 3}, {A::H, A::CH})}, Direction::OUTPUT, Implementation::C);
    m.b->set_weight_shapes(WeightShapes{{"out_0", shape({8, 3}, {A::CH_IN, A::CH})}}, Implementation::C);
    ASSERT_TRUE(m.apply(AIPassType::GAMEKOTH));
    // A batch and three axes: (1, K, N) weights give (N, K) code-view sizes, the values in their
    // stored order.
    const NdArray& v = *m.b->get_params().at(0)->at("values").as_array();
    EXPECT_EQ(v.shape(), (NdShape{3, 8}));
    std::vector<double> stored(24);
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = double(i);
    // The array goes from (1, 8, 3) to (3, 8) by a new shape alone; a real transpose would have
    // moved the values 0 to 23.
    EXPECT_EQ(v.to_doubles(), stored);
    EXPECT_EQ(m.b->get_weight_shapes(Implementation::C).at("out_0")->get_values(), (ShapeValues{3, 8}));
    // The weight shape is turned to (3, 8), while the output shape of the same constant keeps the
    // (8, 3) set above.
    EXPECT_EQ(m.b->get_shapes(Direction::OUTPUT, Implementation::C).at(0)->get_values(), (ShapeValues{8, 3}));
    EXPECT_EQ(m.mm->get_shapes(Direction::INPUT, Implementation::DL).at(1),
              m.b->get_shapes(Direction::OUTPUT, Implementation::DL).at(0));
    // A product whose second operand is no constant is left as it is.
    OnnxMatMul n({0, 1, 3, 2}, {0, 1, 3, 2});
    n.mm->set_attribute("removed_transpose", Value(true));
    // Replaces the constant on input 1 with a layer that has no values, keeping the port so that
    // the product still has two connected operands.
    n.graph.remove_layer(n.b.get(), false);
    n.graph.add_layer(n.b = testing_support::stand_in("not_constant"));
    n.graph.add_edge(n.b.get(), n.mm.get(), 0, 1);
    // A copy of the list, taken before the rewrite, so the comparison below is not made against
    // the list itself.
    const ShapeList before = n.mm->get_shapes(Direction::INPUT, Implementation::DL);
    // The rewrite returns true although the input shapes stay as they were, so here its result
    // does not mean that they changed.
    EXPECT_TRUE(n.apply(AIPassType::GAMEKOTH));
    EXPECT_EQ(n.mm->get_shapes(Direction::INPUT, Implementation::DL), before);
}

}  // namespace

}  // namespace unity_test_gemm_layout
