// The matrix-product layer: construction, parameter names, MACC, output shapes, C side.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "unit/dense/dense_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "formats/import_calls.hpp"

using namespace corvane;
using namespace corvane::dense_test;
using testing_support::message_of;
using A = AIShapeMap;

namespace {

// Holds the attributes the layer is built with in these tests. Leaving one out can make
// construction fail, as the test with transout shows, so cases start from this map and change
// single entries. The transpose flags of the operands are integers, while transout and
// keep_num_dims are booleans.
ValueMap gemm_attributes(int transa = 0, int transb = 0, bool keep = true) {
    return {{"alpha", Value(1.0)},        {"beta", Value(1.0)},         {"transa", Value(transa)},
            {"transb", Value(transb)},    {"transout", Value(false)},   {"keep_num_dims", Value(keep)}};
}

// The source name is kept as the original layer type, and the layer's behaviour depends on it:
// FULLY_CONNECTED flattens its data, MatMul broadcasts leading axes, and BATCH_MATMUL uses another
// kernel. The map is taken by value, so moving it does not disturb the caller's copy. The name
// "mm" shows up in the expected error texts.
std::shared_ptr<Gemm> make_gemm(const std::string& source, ValueMap attributes = gemm_attributes()) {
    AILayerDescription d;
    d.name = "mm";
    d.layer_type = AILayerType::GEMM;
    d.original_layer_type = source;
    d.attributes = std::make_shared<ValueMap>(std::move(attributes));
    return make_layer<Gemm>(std::move(d));
}

// Derives the axis labels from the number of axes, for cases where the labels are not the point.
// One-axis operands that must count as a channel are written out with an explicit label instead.
AIShapePtr plain(ShapeValues v) { return std::make_shared<AIShape>(v, AIShape::build_shape_map(v.size(), true, true)); }

}  // namespace

// Covers which framework operators lead to this class, which attributes construction accepts, and
// how the parameter names follow from the number of parameter records.
TEST(Gemm, ConstructionAndParameterNames) {
    AILayerFactory& factory = AILayerFactory::standard();
    EXPECT_EQ(Gemm::class_record.supported_layers(DLFramework::ONNX),
              (std::vector<std::string>{"Gemm", "MatMul", "LinearRegressor", "QGemm"}));
    EXPECT_EQ(Gemm::class_record.supported_layers(DLFramework::TFLITE),
              (std::vector<std::string>{"FULLY_CONNECTED", "BATCH_MATMUL"}));
    // The lookup by operator name must land on the same class that lists the name among its
    // supported layers.
    EXPECT_EQ(factory.get_layer_class(DLFramework::ONNX, "MatMul", false).name, "Gemm");
    auto g = make_gemm("Gemm");
    EXPECT_TRUE(g->is_gemm());
    EXPECT_TRUE(g->get_param_names().empty());

    ValueMap extra = gemm_attributes();
    // use_bias is refused when it is passed to construction, yet it can be set on a finished
    // layer, as is done further down. The two routes are not interchangeable.
    extra.insert_or_assign("use_bias", Value(true));
    EXPECT_EQ(message_of<AssertionError>([&] { make_gemm("Gemm", extra); }), "Unexpected attribute use_bias in layer of type Gemm");
    ValueMap missing = gemm_attributes();
    missing.erase("transout");
    EXPECT_EQ(message_of<AssertionError>([&] { make_gemm("Gemm", missing); }), "transout not set for layer of type Gemm");

    // Makes a fresh record on each call, so that two parameters never share one map.
    auto r = [] {
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(array(NdArray::zeros({2}))));
        return rec;
    };
    g->set_params({r()});
    EXPECT_EQ(g->get_param_names(), std::vector<std::string>{"weights"});
    g->set_params({r(), r()});
    // Setting two parameters without the flag goes through. The mismatch is reported only when the
    // names are asked for.
    EXPECT_EQ(message_of<AssertionError>([&] { g->get_param_names(); }), "use_bias attribute should be True if there are two params");
    g->set_attribute("use_bias", true);
    EXPECT_EQ(g->get_param_names(), (std::vector<std::string>{"weights", "bias"}));
    // Three records have no naming, so the list is empty, and no error is raised even though
    // use_bias is set.
    g->set_params({r(), r(), r()});
    EXPECT_TRUE(g->get_param_names().empty());
}

// The count is K, the size summed over, times the output elements of one sample, plus one more per
// output element. For (4, 16) x (16, 8) that is 16 x 8 + 8 = 136, and the batch of 4 is left out.
TEST(Gemm, MaccCountsTheContractedSize) {
    struct Case {
        ShapeList in;
        AIShapePtr out;
        // Tells where K stands in the second operand: its first axis with 0, its last with 1. The
        // weights (10, 5) with transb 1 give K = 5, not 10. With no second operand, as in the last
        // row, K comes from the first one.
        int transb;
        std::int64_t macc;
    };
    const std::vector<Case> cases{
        {{bc(4, 16), shape({16, 8}, {A::BATCH, A::CH})}, bc(4, 8), 0, 16 * 8 + 8},
        // A time axis in A is not a second contraction: 16 x 80 + 80.
        {{shape({1, 10, 16}, {A::BATCH, A::H, A::CH}), shape({16, 8}, {A::BATCH, A::CH})},
         shape({1, 10, 8}, {A::BATCH, A::H, A::CH}), 0, 1360},
        // hello_world's FC 2 as a product: the same count as the dense layer.
        {{bc(1, 16), shape({16, 16}, {A::BATCH, A::CH})}, bc(1, 16), 1, 272},
        // glow's fully_connected (2, 5) -> (2, 10): per sample 5 x 10 + 10.
        {{bc(2, 5), shape({10, 5}, {A::BATCH, A::CH})}, bc(2, 10), 1, 60},
        {{shape({5}, {A::BATCH})}, shape({1, 3}, {A::BATCH, A::CH}), 0, 5 * 3 + 3},
    };
    for (const Case& c : cases) {
        auto g = make_gemm("Gemm", gemm_attributes(0, c.transb));
        // The shapes are handed in directly, so the layer needs neither a graph nor stored shapes
        // for this.
        EXPECT_EQ(g->get_complexity(c.in, {c.out})->at("n_macc").as_int(), c.macc) << c.out->str();
    }
}

// The shape rules depend on the source operator, so each row names it. An impossible product
// yields an empty result and no exception; only a bad addend throws, as tested near the end.
TEST(Gemm, OutputShapes) {
    struct Case {
        std::string source;
        int transa, transb;
        bool keep;
        ShapeList in;
        // No value means that the product has no shape and the result list must be empty.
        std::optional<ShapeValues> out;
        // Compared only where the row gives one, mostly where flattening relabels the output as
        // batch and channel.
        std::optional<ShapeMap> map;
    };
    // In the plain products the summed sizes must match once the flags are applied: (4, 3) with
    // (5, 3) transposed gives (4, 5), while (4, 3) with (4, 5) has 3 against 4 and no shape. A
    // fully connected layer that does not keep its axes regroups the data into rows of K: (2, 5,
    // 8) holds 80 values, so K = 8 gives 10 rows. The count must divide evenly: the 120 values of
    // (1, 8, 15) make 4 rows of 30 but no whole number of rows of 25.
    const std::vector<Case> cases{
        {"Gemm", 0, 1, true, {plain({4, 3}), plain({5, 3})}, ShapeValues{4, 5}, std::nullopt},
        {"Gemm", 1, 0, true, {plain({3, 4}), plain({3, 5})}, ShapeValues{4, 5}, std::nullopt},
        {"MatMul", 0, 0, true, {plain({2, 4, 3}), plain({3, 5})}, ShapeValues{2, 4, 5}, std::nullopt},
        {"MatMul", 0, 0, true, {plain({1, 4, 3}), plain({1, 3, 5})}, ShapeValues{1, 4, 5}, std::nullopt},
        {"MatMul", 1, 0, true, {plain({2, 3, 4}), plain({3, 5})}, ShapeValues{2, 4, 5}, std::nullopt},
        {"Gemm", 0, 0, true, {plain({4, 3}), plain({4, 5})}, std::nullopt, std::nullopt},
        {"FULLY_CONNECTED", 0, 1, false, {plain({1, 8}), plain({16, 8})}, ShapeValues{1, 16}, std::nullopt},
        {"FULLY_CONNECTED", 0, 1, false, {plain({2, 5, 8}), plain({16, 8})}, ShapeValues{10, 16}, ShapeMap{A::BATCH, A::CH}},
        {"FULLY_CONNECTED", 0, 1, true, {plain({2, 5, 8}), plain({16, 8})}, ShapeValues{2, 5, 16}, std::nullopt},
        {"FULLY_CONNECTED", 0, 1, false, {plain({1, 4, 4, 2}), plain({10, 32})}, ShapeValues{1, 10}, ShapeMap{A::BATCH, A::CH}},
        {"FULLY_CONNECTED", 0, 1, true, {plain({2, 4, 4, 2}), plain({10, 32})}, std::nullopt, std::nullopt},
        // Flattened into numel / K rows: a batch of 2 gives 2 rows, (1, 8, 15) by K 30 gives 4;
        // keeping its axes, a last axis other than K has no shape.
        {"FULLY_CONNECTED", 0, 1, false, {plain({2, 4, 4, 2}), plain({10, 16})}, ShapeValues{4, 10}, ShapeMap{A::BATCH, A::CH}},
        {"FULLY_CONNECTED", 0, 1, false, {plain({2, 4, 5, 3}), plain({6, 60})}, ShapeValues{2, 6}, ShapeMap{A::BATCH, A::CH}},
        {"FULLY_CONNECTED", 0, 1, false, {plain({1, 8, 15}), plain({6, 30})}, ShapeValues{4, 6}, ShapeMap{A::BATCH, A::CH}},
        {"FULLY_CONNECTED", 0, 1, false, {plain({1, 8, 15}), plain({6, 25})}, std::nullopt, std::nullopt},
        {"FULLY_CONNECTED", 0, 1, true, {plain({1, 8, 15}), plain({6, 30})}, std::nullopt, std::nullopt},
        // A data operand of one axis: 16 values by K 8 are TFLite's 2 rows.
        {"FULLY_CONNECTED", 0, 1, false, {shape({16}, {A::CH}), plain({5, 8})}, ShapeValues{2, 5}, ShapeMap{A::BATCH, A::CH}},
        // Keeping its axes, a single row of K behind axes of one keeps them too (TFLite's output
        // is the input's shape with the last axis the units); flattened it is one row.
        {"FULLY_CONNECTED", 0, 1, true, {plain({1, 1, 1, 8}), plain({16, 8})}, ShapeValues{1, 1, 1, 16},
         plain({1, 1, 1, 16})->get_shape_map()},
        {"FULLY_CONNECTED", 0, 1, false, {plain({1, 1, 1, 8}), plain({16, 8})}, ShapeValues{1, 16}, ShapeMap{A::BATCH, A::CH}},
        // magic_wand: (1, 14, 1, 16) x (16, 224)^T... as TFLite stores it, weights (16, 224).
        {"FULLY_CONNECTED", 0, 1, false, {plain({1, 14, 1, 16}), plain({16, 224})}, ShapeValues{1, 16}, ShapeMap{A::BATCH, A::CH}},
        {"MatMul", 0, 0, true, {shape({3}, {A::CH}), plain({3, 5})}, ShapeValues{5}, ShapeMap{A::CH}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in[0]->str() + " x " + c.in[1]->str());
        auto g = make_gemm(c.source, gemm_attributes(c.transa, c.transb, c.keep));
        // Deep copies, since the list holds shared pointers: a shape changed in place by the layer
        // would otherwise change the expected value with it.
        const ShapeList before{std::make_shared<AIShape>(*c.in[0]), std::make_shared<AIShape>(*c.in[1])};
        // The last argument carries the operands' constant values. Without it no operand is known
        // to be constant, which matters for the labels in the cases at the end of the test.
        const auto r = g->compute_shapes(nullptr, c.in, std::nullopt);
        EXPECT_EQ(*c.in[0], *before[0]);
        if (!c.out) {
            EXPECT_TRUE(r.output_shapes.empty());
            continue;
        }
        // The size is asserted and not just expected, because the next line indexes the list.
        ASSERT_EQ(r.output_shapes.size(), 1u);
        EXPECT_EQ(r.output_shapes[0]->get_values(), *c.out);
        if (c.map) {
            EXPECT_EQ(r.output_shapes[0]->get_shape_map(), *c.map);
        }
    }
    // ONNX MatMul (numpy's matmul): the leading axes of both operands broadcast; a one-axis A
    // is a row and a one-axis B a column, and the output loses that axis.
    struct Mm {
        ShapeList in;
        // An empty list of values is a real answer here, the scalar from a product of two vectors.
        // Only a missing value stands for no shape.
        std::optional<ShapeValues> out;
    };
    // Leading axes are matched from the right, and a size of one stretches: (2, 1) against (1, 6)
    // gives (2, 6), while 2 against 3 fits nothing. A one-axis A adds no row axis to the output,
    // so (3) x (2, 3, 5) is (2, 5).
    const std::vector<Mm> products{
        {{plain({4, 3}), plain({2, 3, 5})}, ShapeValues{2, 4, 5}},
        {{plain({1, 4, 3}), plain({2, 6, 3, 5})}, ShapeValues{2, 6, 4, 5}},
        {{plain({2, 1, 4, 3}), plain({1, 6, 3, 5})}, ShapeValues{2, 6, 4, 5}},
        {{plain({2, 4, 3}), plain({3, 3, 5})}, std::nullopt},
        {{plain({4, 3}), shape({3}, {A::CH})}, ShapeValues{4}},
        {{plain({2, 4, 3}), shape({3}, {A::CH})}, ShapeValues{2, 4}},
        {{shape({3}, {A::CH}), plain({2, 3, 5})}, ShapeValues{2, 5}},
        {{shape({3}, {A::CH}), shape({3}, {A::CH})}, ShapeValues{}},
    };
    for (const Mm& m : products) {
        SCOPED_TRACE(m.in[0]->str() + " x " + m.in[1]->str());
        // A new layer for each product, because computing shapes can leave a mark on the layer, as
        // the column case below relies on.
        const auto r = make_gemm("MatMul")->compute_shapes(nullptr, m.in, std::nullopt);
        if (!m.out) {
            EXPECT_TRUE(r.output_shapes.empty());
            continue;
        }
        ASSERT_EQ(r.output_shapes.size(), 1u);
        EXPECT_EQ(r.output_shapes[0]->get_values(), *m.out);
        // Dropping an axis must drop its label too, down to the scalar, which has neither.
        EXPECT_EQ(r.output_shapes[0]->size(), r.output_shapes[0]->get_shape_map().size());
    }
    // A column stays a column once a later pass gives it a batch axis of one.
    auto column = make_gemm("MatMul");
    (void)column->compute_shapes(nullptr, {plain({2, 4, 3}), shape({3}, {A::CH})}, std::nullopt);
    // Taken at face value, (1, 3) would be a matrix with one row, and its 1 would not match the 3
    // of A. The result (1, 2, 4) is right only if the same layer object still knows the operand as
    // a column.
    const auto again = column->compute_shapes(nullptr, {plain({1, 2, 4, 3}), shape({1, 3}, {A::BATCH, A::CH})}, std::nullopt);
    ASSERT_EQ(again.output_shapes.size(), 1u);
    EXPECT_EQ(again.output_shapes[0]->get_values(), (ShapeValues{1, 2, 4}));
    // A Gemm's addend must broadcast over the output one way.
    auto gemm = make_gemm("Gemm", gemm_attributes(0, 0));
    // The product is (2, 4), and an addend of size 2 meets the last axis of 4. The search anchored
    // at position 0 tests only the start of the message, so the wording after it may change.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  gemm->compute_shapes(nullptr, {plain({2, 3}), plain({3, 4}), shape({2}, {A::CH})}, std::nullopt);
              }).rfind("Gemm layer mm: its addend C (CH: 2) does not broadcast to the output", 0),
              0u);
    // Each of these stretches to (2, 4) without enlarging it. One way means that the addend may
    // grow to fit the output, but never the output to fit the addend.
    for (const AIShapePtr& c : {shape({4}, {A::CH}), shape({1}, {A::CH}), plain({2, 1}), plain({1, 4}), plain({2, 4})})
        EXPECT_EQ(make_gemm("Gemm", gemm_attributes(0, 0))
                      ->compute_shapes(nullptr, {plain({2, 3}), plain({3, 4}), c}, std::nullopt)
                      .output_shapes.size(),
                  1u)
            << c->str();
    auto mm = make_gemm("MatMul");
    // A constant first operand gives the output no batch: a run-time second operand of as many
    // axes labels it (torch's W (4, 3) @ x (3, 5)); one of fewer axes than the output gives no shape.
    AILayer::ValueArrays values{array(NdArray::zeros({4, 3})), nullptr};
    const auto two = mm->compute_shapes(nullptr, {plain({4, 3}), shape({3, 5}, {A::H, A::CH})}, values);
    ASSERT_EQ(two.output_shapes.size(), 1u);
    EXPECT_EQ(two.output_shapes[0]->get_values(), (ShapeValues{4, 5}));
    // The output takes the labels of the run-time operand, H and CH, so its 4 rows are not
    // mistaken for a batch.
    EXPECT_EQ(two.output_shapes[0]->get_shape_map(), (shape({3, 5}, {A::H, A::CH})->get_shape_map()));
    // The output would have three axes and the run-time operand has only two, so it cannot label
    // them all.
    AILayer::ValueArrays batched{array(NdArray::zeros({2, 4, 3})), nullptr};
    EXPECT_TRUE(
        mm->compute_shapes(nullptr, {plain({2, 4, 3}), shape({3, 5}, {A::H, A::CH})}, batched).output_shapes.empty());
}

// The C check does more than validate: it rewrites the transpose flags and sets the output format.
// The functions and parameters read afterwards depend on that, so the order of calls matters.
TEST(Gemm, CCheckKernelAndParameters) {
    AIGraph graph(true);  // channel first
    auto g = make_gemm("Gemm", gemm_attributes(1, 1));
    g->set_attribute("transout", 1);
    // With B transposed the sizes fit: (1, 8) by (4, 8) gives (1, 4).
    g->set_shapes({plain({1, 8}), plain({4, 8})}, Direction::INPUT, Implementation::DL);
    g->set_shapes({plain({1, 4})}, Direction::OUTPUT, Implementation::DL);
    auto a = testing_support::stand_in("a");
    auto b = testing_support::stand_in("b");
    graph.add_layer(a);
    graph.add_layer(b);
    graph.add_layer(g, {{a, 0}, {b, 0}});
    // The channel-first setting belongs to the graph, so the layer is given the graph before the
    // check runs.
    g->set_graph(&graph);
    g->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(g->get_format("c_out_0"), AIFormat::get_default_float32());
    // Both flags were 1 at construction. In a channel-first model the check turns them into what
    // the kernel expects, so they no longer describe the imported operator.
    EXPECT_EQ(g->get_attribute("transa").as_int(), 0);
    EXPECT_EQ(g->get_attribute("transb").as_int(), 0);
    // A second run of the check leaves the layer as it is (the flags are already the kernel's).
    EXPECT_NO_THROW(g->check_c_implementation(nullptr, nullptr));
    EXPECT_EQ(g->get_c_functions(), (std::vector<std::string>{"gemm", "forward_gemm", "gemm", "{}"}));
    g->set_attribute("beta", 0.5);
    // The scale factors are printed as C floating-point text and the flags as integers. The flags
    // shown are those left by the check, not those of the constructor.
    EXPECT_EQ(g->render_layer_params({}).first,
              (std::vector<std::string>{".alpha = 1.0", ".beta = 0.5", ".tA = 0", ".tB = 0"}));

    // Same graph setting but transb 0, which the check refuses. The sizes do fit, 8 against 8, so
    // the error is about the flag and not about the shapes.
    auto bad = make_gemm("Gemm", gemm_attributes(1, 0));
    bad->set_shapes({plain({1, 8}), plain({8, 4})}, Direction::INPUT, Implementation::DL);
    bad->set_shapes({plain({1, 4})}, Direction::OUTPUT, Implementation::DL);
    bad->set_graph(&graph);
    EXPECT_EQ(message_of<AssertionError>([&] { bad->check_c_implementation(nullptr, nullptr); }),
              "Gemm mm in channel first model with B not transposed");

    // A batch matrix product runs on the matrix kernel with its float formats.
    auto bmm = make_gemm("BATCH_MATMUL");
    bmm->set_shapes({plain({1, 4, 8}), plain({1, 8, 3})}, Direction::INPUT, Implementation::DL);
    bmm->set_shapes({plain({1, 4, 3})}, Direction::OUTPUT, Implementation::DL);
    bmm->check_c_implementation(nullptr, nullptr);
    // Entry 1 of the list is the forward function. It follows from the source operator and differs
    // from the forward_gemm seen above.
    EXPECT_EQ(bmm->get_c_functions()[1], "forward_matmul");
    EXPECT_EQ(bmm->render_layer_params({}).first,
              (std::vector<std::string>{".alpha = 1.0", ".beta = 1.0", ".tA = 0", ".tB = 0"}));
    // The format is changed after a successful check, which shows that the operand types are
    // examined when the functions are asked for and not remembered from the check.
    bmm->set_format("c_out_0", std::make_shared<AIFormat>(AIFormatType::BOOL, 8));
    EXPECT_EQ(message_of<AssertionError>([&] { bmm->get_c_functions(); }), "Unsupported operands type: BOOL");
}

// The method edits the stored DL shapes in place and reports whether it changed anything.
TEST(Gemm, BatchOfOne) {
    // Operands and output get a leading batch of one; a (H, CH) bias of H 1 becomes (BATCH, CH).
    auto g = make_gemm("Gemm");
    // The three operands have different needs: the data has no batch and gains one, the weights
    // gain a leading one before H and CH, and the bias already has a leading axis of one that only
    // needs another label.
    g->set_shapes({shape({4}, {A::CH}), shape({4, 3}, {A::H, A::CH}), shape({1, 3}, {A::H, A::CH})}, Direction::INPUT,
                  Implementation::DL);
    g->set_shapes({shape({3}, {A::CH})}, Direction::OUTPUT, Implementation::DL);
    ASSERT_TRUE(g->_optimize_add_batch_one());
    const ShapeList& ins = g->get_shapes(Direction::INPUT, Implementation::DL);
    EXPECT_EQ(*ins[0], AIShape({1, 4}, {A::BATCH, A::CH}));
    EXPECT_EQ(ins[1]->get_value(A::BATCH), 1);
    // The values stay (1, 3) and H is merely renamed. Adding an axis here as well would give the
    // bias three axes against the two of the output.
    EXPECT_EQ(*ins[2], AIShape({1, 3}, {A::BATCH, A::CH}));
    EXPECT_EQ(*g->get_shapes(Direction::OUTPUT, Implementation::DL)[0], AIShape({1, 3}, {A::BATCH, A::CH}));
    // Nothing left to do the second time.
    EXPECT_FALSE(g->_optimize_add_batch_one());
}

// Two questions are covered: whether one operand can be dropped from the product, and whether a
// layer left with a single input still does anything.
TEST(Gemm, RemovalHooks) {
    auto g = make_gemm("MatMul");
    // The summed size is 1: A is a column of four values for the batch and B a row of three. If A
    // is all ones, each output row is just B.
    g->set_shapes({shape({1, 4, 1, 1}, {A::BATCH, A::H, A::W, A::CH}), plain({1, 3})}, Direction::INPUT, Implementation::DL);
    // The first operand is a constant and the second is known only at run time, so only the first
    // can be judged by its values.
    g->set_input_values(AILayer::ValueArrays{array(NdArray::ones({1, 4, 1, 1})), nullptr});
    EXPECT_TRUE(g->input_can_be_removed({0}));
    EXPECT_FALSE(g->input_can_be_removed({1}));
    EXPECT_FALSE(g->input_can_be_removed({0, 1}));
    // A factor of two scales the result, so the operand is no longer neutral although its shape is
    // the same.
    g->set_input_values(AILayer::ValueArrays{array(NdArray::full({1, 4, 1, 1}, 2.0)), nullptr});
    EXPECT_FALSE(g->input_can_be_removed({0}));

    // One input left: removable only when nothing else enters the product.
    AIGraph graph;
    auto in = testing_support::stand_in("in");
    graph.add_layer(in);
    auto single = make_gemm("MatMul");
    single->set_shapes({plain({1, 3})}, Direction::INPUT, Implementation::DL);
    graph.add_layer(single, {{in, 0}});
    single->set_graph(&graph);
    // With one input, alpha 1, no transposition and no parameters, the output equals the input.
    EXPECT_TRUE(single->to_be_removed(&graph));
    single->set_attribute("alpha", 2.0);
    EXPECT_FALSE(single->to_be_removed(&graph));
    // Each obstacle is undone before the next one is set, so every refusal below has a single
    // cause.
    single->set_attribute("alpha", 1.0);
    single->set_attribute("transb", 1);
    EXPECT_FALSE(single->to_be_removed(&graph));
    single->set_attribute("transb", 0);
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(array(NdArray::ones({3, 3}))));
    // A parameter is a second factor even though it is no input edge. A matrix full of ones is not
    // the identity: it sums the elements of a row.
    single->set_params({rec});
    EXPECT_FALSE(single->to_be_removed(&graph));
}

TEST(Gemm, OnnxRecords) {
    // Packs the node's attributes under the key "attr", the layout in which the importer looks for
    // them.
    auto info = [](ValueMap attr) { return Value(ValueMap{{"attr", Value(std::move(attr))}}); };
    // The node has no attributes, so every value in the record below is a default filled in by the
    // import.
    const auto mm = Gemm::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "mm", "MatMul", info({})});
    ASSERT_EQ(mm.size(), 1u);
    EXPECT_EQ(mm[0].name, "mm");
    EXPECT_EQ(mm[0].layer_type, AILayerType::GEMM);
    // The half-even rounding: its dense form requantises as ONNX Runtime does.
    EXPECT_EQ(*mm[0].attributes, (ValueMap{{"alpha", Value(1.0)}, {"beta", Value(1.0)}, {"transa", Value(0)},
                                          {"transb", Value(0)}, {"transout", Value(false)}, {"keep_num_dims", Value(true)},
                                          {"rounding", Value(std::string("half_even"))}}));
    const auto g = Gemm::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "g", "Gemm", info({{"transA", Value(1)}, {"transB", Value(1)}, {"alpha", Value(0.5)}, {"beta", Value(0.0)}})});
    EXPECT_EQ(g[0].attributes->at("alpha").as_double(), 0.5);
    // A beta of zero is a valid setting and must survive; it may not be taken for a missing value
    // and replaced by the default 1.
    EXPECT_EQ(g[0].attributes->at("beta").as_double(), 0.0);
    EXPECT_EQ(g[0].attributes->at("transa").as_int(), 1);
    // The records make layers.
    EXPECT_NO_THROW(make_layer<Gemm>(g[0]));

    const auto lr = Gemm::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "lr", "LinearRegressor", info({{"coefficients", Value(std::vector<double>{1, 2, 3, 4, 5, 6})},
              {"targets", Value(2)},
              {"intercepts", Value(std::vector<double>{0.5, -0.5})},
              {"post_transform", Value("NONE")}})});
    const ValueMap& a = *lr[0].attributes;
    EXPECT_EQ(a.at("transb").as_int(), 1);
    // The flat list of six coefficients is cut into one row per target: (1, 2, 3) and (4, 5, 6).
    // With targets as rows the matrix must be transposed in the product, hence transb 1, and
    // element (1, 0) is 4.
    EXPECT_EQ(a.at("coefficients").as_array()->shape(), (NdShape{2, 3}));
    EXPECT_EQ(a.at("coefficients").as_array()->at({1, 0}), 4.0);
    EXPECT_EQ(a.at("intercepts").as_array()->to_doubles(), (std::vector<double>{0.5, -0.5}));
    EXPECT_NO_THROW(make_layer<Gemm>(lr[0]));
    // Three coefficients cannot be split evenly over two targets, and the import refuses them
    // instead of cutting or padding the list.
    EXPECT_THROW(Gemm::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "lr", "LinearRegressor", info({{"coefficients", Value(std::vector<double>{1, 2, 3})}, {"targets", Value(2)}})}),
                 ValueError);
}
