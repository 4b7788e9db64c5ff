// The conversion of a matrix product with a constant second operand into a dense layer, and
// the explicit flattening of a fully connected input.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/dense/dense_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"

using namespace corvane;
using namespace corvane::dense_test;
using testing_support::message_of;
using testing_support::StandInLayer;
using A = AIShapeMap;

namespace {

// producer -> gemm(A, B[, C]) -> consumer, B and C constant stand-ins holding `b` and `c`.
struct Net {
    // Only the checks receive this context: check() and the direct can_be_optimized calls pass it
    // on, while optimize() is called without it.
    std::unique_ptr<Context> ctx = context_for("pelmof4");
    std::unique_ptr<AIGraph> graph;
    // Shared handles, so a test can still ask the graph about a layer after a rewrite has taken it
    // out. `bias` stays null unless the constructor is given `c`.
    AILayerPtr producer, weights, bias, consumer;
    std::shared_ptr<Gemm> gemm;

    // `c` and `c_shape` belong together: with `c` alone a null shape would enter the input list.
    // `channel_first` goes to the graph only, so the caller must pass shapes already laid out to
    // match it.
    Net(const std::string& source, int transb, const NdArray& b, AIShapePtr a_shape, AIShapePtr b_shape, AIShapePtr out_shape,
        std::optional<NdArray> c = std::nullopt, AIShapePtr c_shape = nullptr, bool channel_first = false) {
        graph = std::make_unique<AIGraph>(channel_first);
        AILayerDescription d;
        d.name = "fc";
        d.layer_type = AILayerType::GEMM;
        d.original_layer_type = source;
        d.original_id = 7;
        d.corresponding_name = {"model/fc"};
        d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                           {"beta", Value(1.0)},
                                                           {"transa", Value(0)},
                                                           {"transb", Value(transb)},
                                                           {"transout", Value(false)},
                                                           {"keep_num_dims", Value(false)}});
        d.formats.insert_or_assign("in_0", f32());
        d.formats.insert_or_assign("in_1", f32());
        d.formats.insert_or_assign("out_0", f32());
        d.shapes.input_dl = {a_shape, b_shape};
        d.shapes.output_dl = {out_shape};
        // Operands are listed three times in the same order A, B, C: here as shapes, below as
        // edges and as values. An operand added to one list must be added to the others. This has
        // to happen before the description is moved into the layer.
        if (c) d.shapes.input_dl.push_back(c_shape);
        gemm = make_layer<Gemm>(std::move(d));
        producer = testing_support::stand_in("input");
        weights = constant("weights", b, b_shape);
        consumer = testing_support::stand_in("softmax");
        graph->add_layer(producer);
        graph->add_layer(weights);
        std::vector<LayerOutput> ins{{producer, 0}, {weights, 0}};
        // The null first entry marks A as having no constant value; only B and C are known when
        // the rewrite looks at its operands.
        AILayer::ValueArrays values{nullptr, array(b)};
        if (c) {
            bias = constant("bias", *c, c_shape);
            graph->add_layer(bias);
            ins.push_back({bias, 0});
            values.push_back(array(*c));
        }
        graph->add_layer(gemm, ins);
        graph->add_layer(consumer, {{gemm, 0}});
        gemm->set_graph(graph.get());
        gemm->set_input_values(values);
    }

    static AILayerPtr constant(const std::string& name, const NdArray& v, AIShapePtr s) {
        auto l = testing_support::stand_in(name, AILayerType::PLACEHOLDER);
        l->param_names = {"values"};
        l->set_params({record(v)});
        l->set_format("out_0", f32());
        l->set_shapes({s}, Direction::OUTPUT);
        return l;
    }

    bool check() { return gemm->can_be_optimized(graph.get(), RewriteKind::OPT_CONVERT_GEMM_DENSE, nullptr, ctx.get(), nullptr); }
    // The factory supplies the layers a rewrite creates. The test factory is the default; a test
    // that wants the real Reshape class passes the standard one instead.
    bool apply(AILayerFactory& f = test_factory()) {
        return gemm->optimize(graph.get(), RewriteKind::OPT_CONVERT_GEMM_DENSE, &f, nullptr);
    }
    // Names come in the graph's list order, which need not follow the data flow: a layer inserted
    // in front of another may stand last here. Tests therefore check edges separately.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& l : graph->get_layers()) out.push_back(l->get_name());
        return out;
    }
};

// Fills the shape with 0, 1, 2, ... in row order, so a transposed or misread layout changes the
// values. For (3, 4) the element at (1, 0) is 4, while in its transpose it is 1.
NdArray seq(ShapeValues s) {
    std::int64_t n = 1;
    for (auto v : s) n *= v;
    return NdArray::arange(0.0, static_cast<double>(n), 1.0, DType::Float32).reshape(s);
}

}  // namespace

TEST(GemmToDense, SimpleFormWithBias) {
    // ONNX Gemm, B (N, K) = (3, 4) transposed: 3 units of 4 inputs, bias of 3.
    Net net("Gemm", 1, seq({3, 4}), bc(1, 4), bc(3, 4), bc(1, 3), NdArray::from_values<float>({1, 2, 3}), shape({3}, {A::CH}));
    ASSERT_TRUE(net.check());
    ASSERT_TRUE(net.apply());
    // Both constants are gone, and the dense layer has the product's name and its place between
    // producer and consumer. Index 1 below relies on this order.
    EXPECT_EQ(net.names(), (std::vector<std::string>{"input", "fc", "softmax"}));
    auto dense = std::dynamic_pointer_cast<Dense>(net.graph->get_layers()[1]);
    ASSERT_NE(dense, nullptr);
    EXPECT_EQ(dense->get_attribute("num_units").as_int(), 3);
    EXPECT_TRUE(dense->get_attribute("use_bias").truthy());
    EXPECT_EQ(dense->get_corresponding_name(), std::vector<std::string>{"model/fc"});
    EXPECT_EQ(dense->get_original_id(), 7);
    // A transposed B is already held as (units, inputs), so the weights keep its shape (3, 4) and
    // its values are compared without any transposition.
    EXPECT_EQ(*dense->get_weight_shapes(Implementation::DL).at("weights"), AIShape({3, 4}, {A::CH, A::CH_IN}));
    EXPECT_EQ(*dense->get_params()[0]->at("values").as_array(), seq({3, 4}));
    EXPECT_EQ(dense->get_params()[1]->at("values").as_array()->to_doubles(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(net.graph->get_successor_layers(dense)[0]->get_name(), "softmax");
    // The dense layer's own shapes agree with what it computes.
    const auto computed = dense->compute_shapes(nullptr, dense->get_shapes(Direction::INPUT, Implementation::DL), std::nullopt);
    EXPECT_EQ(*computed.output_shapes[0], *bc(1, 3));
}

TEST(GemmToDense, UnitsAndWeightsLayout) {
    struct Case {
        int transb;
        ShapeValues b;
        std::int64_t units;
        ShapeMap map;
    };
    // Each row has 3 units and 4 inputs, so reading the wrong axis would give 4 units. The
    // expected map has two axes also for the three-axis operands: their leading axis of size 1 is
    // dropped.
    const std::vector<Case> cases{
        {0, {4, 3}, 3, {A::CH_IN, A::CH}},
        {0, {1, 4, 3}, 3, {A::CH_IN, A::CH}},
        {1, {1, 3, 4}, 3, {A::CH, A::CH_IN}},
        // A two-axis transposed B (N, K) has N units, not K.
        {1, {3, 4}, 3, {A::CH, A::CH_IN}},
    };
    for (const Case& c : cases) {
        const AIShapePtr b_shape = c.b.size() == 3 ? shape(c.b, {A::BATCH, A::H, A::CH}) : shape(c.b, {A::BATCH, A::CH});
        Net net("MatMul", c.transb, seq(c.b), bc(1, 4), b_shape, bc(1, 3));
        ASSERT_TRUE(net.check());
        ASSERT_TRUE(net.apply());
        auto dense = std::dynamic_pointer_cast<Dense>(net.graph->get_layers()[1]);
        ASSERT_NE(dense, nullptr);
        EXPECT_EQ(dense->get_attribute("num_units").as_int(), c.units);
        EXPECT_EQ(dense->get_weight_shapes(Implementation::DL).at("weights")->get_shape_map(), c.map);
        EXPECT_EQ(dense->get_param_names(), std::vector<std::string>{"weights"});
        // The constant producer fed nothing else: gone.
        EXPECT_FALSE(net.graph->contains(net.weights));
    }
}

TEST(GemmToDense, RefusalsLeaveTheGraphAsItWas) {
    struct Case {
        const char* what;
        NdArray bias;
        AIShapePtr bias_shape;
        double alpha;
        bool int_weights;
        bool converts;
    };
    // The weights are (10, 4) with transb 1, hence 10 units. Ten values, one value, or zeros of
    // another length convert; zeros over two axes do not. In the last row ten zeros fit the units,
    // which leaves alpha 0.5 on int8 weights as the reason to refuse.
    const std::vector<Case> cases{
        {"bias of one value per unit", NdArray::from_values<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), shape({1, 10}, {A::BATCH, A::CH}), 1.0, false, true},
        {"one value broadcast", NdArray::from_values<float>({0.5f}), shape({1}, {A::BATCH}), 1.0, false, true},
        {"zero bias of other length", NdArray::zeros({4}), shape({4}, {A::BATCH}), 1.0, false, true},
        // A bias of 4 values with one zero cannot be broadcast to 10 units.
        {"bias (1, 0, 2, 3)", NdArray::from_values<float>({1, 0, 2, 3}), shape({4}, {A::BATCH}), 1.0, false, false},
        {"bias over two axes", NdArray::zeros({2, 10}), shape({2, 10}, {A::BATCH, A::CH}), 1.0, false, false},
        {"alpha on int8 weights", NdArray::zeros({10}), shape({10}, {A::BATCH}), 0.5, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NdArray b = c.int_weights ? NdArray::zeros({10, 4}, DType::Int8) : seq({10, 4});
        Net net("Gemm", 1, b, bc(1, 4), bc(10, 4), bc(1, 10), c.bias, c.bias_shape);
        // Net builds every product with alpha 1.0, so the case's value is set afterwards, before
        // the check reads it.
        net.gemm->set_attribute("alpha", c.alpha);
        EXPECT_EQ(net.check(), c.converts);
        const auto before = net.names();
        // The rewrite is called even where the check said no: it must refuse by itself, returning
        // false and leaving the graph alone.
        EXPECT_EQ(net.apply(), c.converts);
        if (!c.converts) {
            EXPECT_EQ(net.names(), before);
            // The list of names would look the same if only an edge had been cut, so the edge from
            // the weights is checked too.
            EXPECT_TRUE(net.graph->has_edge(net.weights, net.gemm));
        } else {
            auto dense = std::dynamic_pointer_cast<Dense>(net.graph->get_layers()[1]);
            ASSERT_NE(dense, nullptr);
            // Whatever its length was, an accepted bias ends up with one value per unit: the
            // single 0.5 and the four zeros both become 10 values.
            EXPECT_EQ(dense->get_params()[1]->at("values").as_array()->size(), 10);
        }
    }
    // Transposed A and batch matrix products are never converted.
    Net ta("Gemm", 1, seq({10, 4}), bc(1, 4), bc(10, 4), bc(1, 10));
    ta.gemm->set_attribute("transa", 1);
    EXPECT_FALSE(ta.check());
    // A (4, 10) operand with transb 0 has the layout that converts for "MatMul" in the test above,
    // so here the source operator decides the refusal.
    Net bmm("BATCH_MATMUL", 0, seq({4, 10}), bc(1, 4), bc(4, 10), bc(1, 10));
    EXPECT_FALSE(bmm.check());
}

TEST(GemmToDense, FullyConnectedGetsAReshapeInFront) {
    // magic_wand: a (1, 14, 1, 16) input against weights (16, 224).
    const AIShapePtr in = shape({1, 14, 1, 16}, {A::BATCH, A::H, A::W, A::CH});
    // The input holds 14 * 16 = 224 elements, the 224 inputs that each of the 16 units has, so it
    // can be flattened to (1, 224).
    Net net("FULLY_CONNECTED", 1, seq({16, 224}), in, bc(16, 224), bc(1, 16));
    ASSERT_TRUE(net.check());
    EXPECT_TRUE(net.graph->has_edge(net.weights, net.gemm));
    // The standard factory's Reshape class makes the reshape in front.
    ASSERT_TRUE(net.apply(AILayerFactory::standard()));
    // The reshape was added last and is listed last, although it sits between the producer and the
    // dense layer. The lines below find it through the edges.
    EXPECT_EQ(net.names(), (std::vector<std::string>{"input", "fc", "softmax", "fc_reshape"}));
    const AILayerPtr reshape = net.graph->get_successor_layers(net.producer)[0];
    EXPECT_EQ(reshape->get_name(), "fc_reshape");
    EXPECT_EQ(reshape->get_type_enum(), AILayerType::RESHAPE);
    EXPECT_EQ(reshape->get_attribute("shape"), Value(std::vector<std::int64_t>{1, 224}));
    auto dense = net.graph->get_successor_layers(reshape)[0];
    EXPECT_EQ(dense->get_name(), "fc");
    EXPECT_EQ(*dense->get_shapes(Direction::INPUT, Implementation::DL)[0], *bc(1, 224));
    EXPECT_EQ(dense->get_attribute("num_units").as_int(), 16);

    // An input whose elements are not the weights' inputs times the batch is refused.
    Net wrong("FULLY_CONNECTED", 1, seq({16, 224}), shape({1, 7, 1, 16}, {A::BATCH, A::H, A::W, A::CH}), bc(16, 224), bc(1, 16));
    // 7 * 16 = 112 elements do not make a row of 224, yet the check accepts the product. The
    // mismatch surfaces in the rewrite, which must throw before it edits the graph.
    ASSERT_TRUE(wrong.check());
    const auto wrong_before = wrong.names();
    EXPECT_THROW(wrong.apply(), ValueError);
    EXPECT_EQ(wrong.names(), wrong_before);
}

TEST(GemmToDense, TransposedFormInAChannelFirstGraph) {
    // (BATCH, CH, H) = (1, 8, 16) input, 32 units: in-transpose, dense, out-transpose.
    const AIShapePtr in = shape({1, 8, 16}, {A::BATCH, A::CH, A::H});
    const AIShapePtr out = shape({1, 8, 32}, {A::BATCH, A::CH, A::H});
    Net net("MatMul", 0, seq({16, 32}), in, shape({1, 16, 32}, {A::BATCH, A::CH, A::H}), out, std::nullopt, nullptr, true);
    net.graph->set_output_layers(std::vector<LayerOutput>{{net.consumer, 0}});
    ASSERT_TRUE(net.check());
    ASSERT_TRUE(net.apply());
    // The in-transpose takes the list position of the product; the dense layer and the
    // out-transpose are appended after the consumer. The indices 1, 3 and 4 below depend on that
    // order.
    EXPECT_EQ(net.names(), (std::vector<std::string>{"input", "fc_gemm_to_dense_in_transpose", "softmax",
                                                     "fc_gemm_to_dense", "fc_gemm_to_dense_out_transpose"}));
    const auto layers = net.graph->get_layers();
    const AILayerPtr in_t = layers[1], dense = layers[3], out_t = layers[4];
    // The product runs over the last axis, of size 16, which is H here, while the dense layer
    // works on CH. So (1, 8, 16) becomes (1, 16, 8), the dense layer makes it (1, 32, 8), and the
    // second transpose restores (1, 8, 32).
    EXPECT_EQ(*in_t->get_shapes(Direction::OUTPUT, Implementation::DL)[0], AIShape({1, 16, 8}, {A::BATCH, A::CH, A::H}));
    EXPECT_EQ(*dense->get_shapes(Direction::OUTPUT, Implementation::DL)[0], AIShape({1, 32, 8}, {A::BATCH, A::CH, A::H}));
    EXPECT_EQ(*out_t->get_shapes(Direction::OUTPUT, Implementation::DL)[0], *out);
    EXPECT_EQ(net.graph->get_successor_layers(out_t)[0]->get_name(), "softmax");
    const ValueMap& remap = in_t->get_attribute("ir_remapping").as_map();
    EXPECT_EQ(remap.at("CH"), axis_value(A::H));
    EXPECT_EQ(remap.at("H"), axis_value(A::CH));
    // Unlike the simple form, where the dense layer inherits "model/fc", this one has no
    // counterpart in the model: its own output is still transposed.
    EXPECT_TRUE(dense->get_corresponding_name().empty());
}

TEST(GemmToDense, ExplicitFlattening) {
    // A (1, 2, 2, 8) data operand of an output (1, 4): a reshape to (1, 32) in front.
    const AIShapePtr in = shape({1, 2, 2, 8}, {A::BATCH, A::H, A::W, A::CH});
    // 2 * 2 * 8 = 32 elements match the 32 inputs of the (4, 32) weights. The layer stays a Gemm
    // in this rewrite; only its data operand changes.
    Net net("FULLY_CONNECTED", 1, seq({4, 32}), in, bc(4, 32), bc(1, 4));
    AILayerFactory& f = test_factory();
    ASSERT_TRUE(net.gemm->can_be_optimized(net.graph.get(), RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, nullptr, net.ctx.get(), nullptr));
    ASSERT_TRUE(net.gemm->optimize(net.graph.get(), RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, &f, nullptr));
    const AILayerPtr flatten = net.graph->get_successor_layers(net.producer)[0];
    EXPECT_EQ(flatten->get_name(), "fc_flatten");
    EXPECT_EQ(*net.gemm->get_shapes(Direction::INPUT)[0], *bc(1, 32));
    // With a two-axis input the check no longer applies, so running the rewrite repeatedly does
    // not stack up reshapes.
    EXPECT_FALSE(net.gemm->can_be_optimized(net.graph.get(), RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, nullptr, net.ctx.get(), nullptr));
    // The export-only weight absorption takes the constant operand in as (K, N) weights.
    EXPECT_TRUE(net.gemm->optimize(net.graph.get(), RewriteKind::TELIPAN, &f, nullptr));
    ASSERT_EQ(net.gemm->get_params().size(), 1u);  // two inputs: no bias
    EXPECT_EQ(net.gemm->get_params()[0]->at("values").as_array()->shape(), (NdShape{32, 4}));
    // Once the weights are parameters, their edge is gone and the flattening reshape is the only
    // layer still feeding the product.
    EXPECT_EQ(net.graph->get_predecessor_layers(net.gemm), std::vector<AILayerPtr>{flatten});
}
