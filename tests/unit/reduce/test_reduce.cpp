// Reduce: construction, shapes and complexity, the TFLite import on the shared models, and the
// mean over H and W that becomes a global average pool keeping MEAN's arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/eltwise/tflite_import_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/rt_host_build.hpp"

namespace unity_test_reduce {

using namespace corvane;
using namespace corvane::tflite_import_test;
using testing_support::message_of;

namespace {

// Keeps order and repeats as written, which the tests need: {"H", "H"} must reach the layer as two
// entries to be refused.
Value names(std::initializer_list<const char*> axes) {
    ValueList l;
    for (const char* a : axes) l.emplace_back(a);
    return Value(std::move(l));
}

// The least a Reduce needs to be built. The name "red" is the one that appears in the expected
// error texts. No original_id and no formats are set, so a test that depends on them adds them
// itself.
AILayerDescription description(const std::string& op, Value axes, std::int64_t keepdims = 1) {
    AILayerDescription d;
    d.name = "red";
    d.layer_type = AILayerType::REDUCE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("operation", Value(op));
    d.attributes->insert_or_assign("axes", std::move(axes));
    d.attributes->insert_or_assign("keepdims", Value(keepdims));
    return d;
}

// Goes through the standard factory, so the layer's own checks run and their exceptions pass
// through to the caller. The refusal tests depend on that: an unknown operation or a repeated axis
// is reported from this call.
std::shared_ptr<Reduce> reduce(const std::string& op, Value axes, std::int64_t keepdims = 1) {
    auto l = std::dynamic_pointer_cast<Reduce>(AILayerFactory::standard().create_layer(description(op, std::move(axes), keepdims)));
    if (!l) throw std::runtime_error("not a Reduce");
    return l;
}

// The sizes come in the order batch, height, width, channels, and the map labels them in that same
// order.
AIShapePtr bhwc(std::int64_t b, std::int64_t h, std::int64_t w, std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{b, h, w, c},
                                     ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

// Collects the model files below the tflite directory at any depth. A missing directory gives an
// empty list, which the caller turns into a skip. The sort is needed for a repeatable order, since
// directory iteration promises none.
std::vector<fs::path> shared_models() {
    std::vector<fs::path> out;
    const fs::path root = fs::path(CORVANE_SHARED_MODELS) / "tflite";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".tflite") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Covers the layer alone, without a graph: output shapes and axis labels, the operation count, and
// at which stage each bad setting is refused.
TEST(ReduceModel, ShapesComplexityAndRefusals) {
    struct Case {
        std::string what;
        Value axes;
        std::int64_t keepdims;
        ShapeValues out;
        ShapeMap out_map;
    };
    using M = AIShapeMap;
    // The input is 2x3x5x8 throughout. A kept axis shrinks to 1 and keeps its label; a dropped one
    // disappears. Without CH and W the remaining 3 of H is labelled CH, but when just the batch is
    // left it stays BATCH. The reversed {"W", "H"} shows that the order of naming does not alter
    // the result.
    const std::vector<Case> cases = {
        {"H and W kept", names({"H", "W"}), 1, {2, 1, 1, 8}, {M::BATCH, M::H, M::W, M::CH}},
        {"H and W dropped", names({"W", "H"}), 0, {2, 8}, {M::BATCH, M::CH}},
        // The innermost axis left becomes the channels a product behind contracts.
        {"channel dropped", names({"CH"}), 0, {2, 3, 5}, {M::BATCH, M::H, M::CH}},
        {"channel and W dropped", names({"CH", "W"}), 0, {2, 3}, {M::BATCH, M::CH}},
        {"all but the batch dropped", names({"H", "W", "CH"}), 0, {2}, {M::BATCH}},
        {"channel kept", names({"CH"}), 1, {2, 3, 5, 1}, {M::BATCH, M::H, M::W, M::CH}},
    };
    for (const auto& c : cases) {
        auto l = reduce("mean", c.axes, c.keepdims);
        const auto s = l->compute_shapes(nullptr, {bhwc(2, 3, 5, 8)}, std::nullopt);
        ASSERT_EQ(s.output_shapes.size(), 1u) << c.what;
        EXPECT_EQ(s.output_shapes[0]->get_values(), c.out) << c.what;
        EXPECT_EQ(s.output_shapes[0]->get_shape_map(), c.out_map) << c.what;
    }
    // One operation per input element.
    auto l = reduce("sum", names({"H"}));
    // The count follows the input, 1 * 3 * 5 * 8 = 120, and not the 40 elements of the output.
    const auto cx = l->_get_complexity({bhwc(1, 3, 5, 8)}, {bhwc(1, 1, 5, 8)});
    ASSERT_TRUE(cx);
    EXPECT_EQ(cx->at("n_macc").as_int(), 120);
    EXPECT_TRUE(l->is_reduce(Value("sum")));
    EXPECT_FALSE(l->is_reduce(Value("mean")));

    // These three are refused while the layer is being built, before it has seen an input.
    EXPECT_EQ(message_of<InvalidModelError>([] { reduce("median", names({"H"})); }),
              "Reduce red: unknown operation median");
    EXPECT_EQ(message_of<InvalidModelError>([] { reduce("max", Value(ValueList{})); }), "Reduce red: no axes to reduce");
    EXPECT_EQ(message_of<InvalidModelError>([] { reduce("min", names({"H", "H"})); }),
              "Reduce red: axis H is named twice");
    // Building this one succeeds, because whether an axis exists can be decided only against an
    // input. The error then comes from compute_shapes and lists the axes the input does have.
    auto d = reduce("prod", names({"D"}));
    EXPECT_EQ(message_of<InvalidModelError>([&] { d->compute_shapes(nullptr, {bhwc(1, 2, 2, 2)}, std::nullopt); }),
              "Reduce red: axis D is not in its input (BATCH: 1, H: 2, W: 2, CH: 2)");
    const auto s8 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                                     std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    // The c_ formats are set directly here, without check_c_implementation, so that the refusal of
    // get_c_functions itself is reached.
    d->set_format("c_in_0", s8);
    d->set_format("c_out_0", s8);
    EXPECT_EQ(message_of<NotImplementedError>([&] { d->get_c_functions(); }),
              "C kernel of reduce red (prod): no kernel for its formats");
}

// A float mean over any of BATCH, H, W and CH keeps its formats and runs forward_reduce_mean with
// the reduced axes as bits (BATCH 1, H 2, W 4, CH 8); an integer mean left in the graph (one over
// H and W became a pool before this) is refused by name.
TEST(ReduceC, FloatMeanKernelAxisBitsAndRefusals) {
    struct Case {
        std::vector<const char*> axes;
        std::int64_t keepdims;
        const char* bits;
    };
    // The bits of the named axes add up whatever their order: H and CH give 2 + 8 = 10, and W, H
    // and CH give 4 + 2 + 8 = 14. Rows with kept and with dropped axes are mixed, as the bits
    // describe the input and do not change with keepdims.
    const Case cases[] = {{{"CH"}, 1, "8u"}, {{"W"}, 0, "4u"}, {{"H", "CH"}, 1, "10u"}, {{"W", "H", "CH"}, 0, "14u"}};
    for (const Case& c : cases) {
        ValueList axes;
        for (const char* a : c.axes) axes.emplace_back(a);
        auto l = reduce("mean", Value(std::move(axes)), c.keepdims);
        SCOPED_TRACE(c.bits);
        l->set_format("in_0", AIFormat::get_default_float32());
        l->set_format("out_0", AIFormat::get_default_float32());
        l->set_shapes({bhwc(1, 3, 4, 5)}, Direction::INPUT);
        // The output shape is taken from the layer's own computation, so the rows that drop axes
        // get an output of lower rank.
        l->set_shapes(l->compute_shapes(nullptr, {bhwc(1, 3, 4, 5)}, std::nullopt).output_shapes, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        // c_in_0 and c_out_0 are never set by this test; they exist once check_c_implementation
        // has run, so these checks must follow it.
        EXPECT_TRUE(l->get_format("c_in_0")->is_float());
        EXPECT_TRUE(l->get_format("c_out_0")->is_float());
        EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"reduce", "forward_reduce_mean", "reduce", ""}));
        // The comparison is with a list of one entry, so the axis bits are the sole parameter
        // rendered for this kernel.
        EXPECT_EQ(l->render_layer_params({}).first, (std::vector<std::string>{std::string(".axes = ") + c.bits}));
    }
    // The axis is CH, which no pool can take over, so an integer mean of this kind does stay in
    // the graph until the kernel is chosen.
    auto q = reduce("mean", names({"CH"}));
    const auto q8 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                                     std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    q->set_format("in_0", q8);
    q->set_format("out_0", q8);
    q->set_shapes({bhwc(1, 3, 4, 5)}, Direction::INPUT);
    // Only the fixed part of the message is searched for; the description that follows "from" is
    // left open.
    EXPECT_NE(message_of<NotImplementedError>([&] { q->check_c_implementation(nullptr, nullptr); })
                  .find("C kernel of reduce red (mean) from"),
              std::string::npos);
    // A float maximum has its own kernel; an int8 one only for one quantisation on both sides.
    auto mx = reduce("max", names({"CH"}));
    mx->set_format("in_0", AIFormat::get_default_float32());
    mx->set_format("out_0", AIFormat::get_default_float32());
    mx->set_shapes({bhwc(1, 3, 4, 5)}, Direction::INPUT);
    mx->set_shapes(mx->compute_shapes(nullptr, {bhwc(1, 3, 4, 5)}, std::nullopt).output_shapes, Direction::OUTPUT);
    mx->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(mx->get_c_functions()[1], "forward_reduce_max");
    // Input scale 0.5 and output scale 0.25 differ, so the codes of the maximum could not be
    // copied through unchanged. Matching signedness and width is not enough for the int8 kernel.
    auto mq = reduce("max", names({"CH"}));
    mq->set_format("in_0", q8);
    mq->set_format("out_0", std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.25},
                                                            std::vector<AIZeroPoint>{AIZeroPoint(0)},
                                                            AIQuantizerType::UNIFORM));
    mq->set_shapes({bhwc(1, 3, 4, 5)}, Direction::INPUT);
    EXPECT_NE(message_of<NotImplementedError>([&] { mq->check_c_implementation(nullptr, nullptr); })
                  .find("C kernel of reduce red (max) from"),
              std::string::npos);
}

// Runs over whatever reductions the shared models contain and holds the computed output shape
// against the one stored in each model. The two totals at the end guard against an import that
// quietly finds fewer operators.
TEST(ReduceTflite, EverySharedReductionGetsTheModelsOwnShape) {
    const auto models = shared_models();
    if (models.empty()) GTEST_SKIP() << "shared models absent";
    int count = 0, over_hw = 0;
    for (const auto& path : models) {
        const auto model = TfliteModel::load(path.string());
        for (auto& op : import_operators(*model, Reduce::class_record)) {
            SCOPED_TRACE(path.filename().string() + " " + op.type);
            ASSERT_EQ(op.layers.size(), 1u);
            auto l = std::dynamic_pointer_cast<Reduce>(op.layers[0]);
            ASSERT_TRUE(l);
            const auto s = l->compute_shapes(nullptr, {op.in_shapes[0]}, std::nullopt);
            EXPECT_EQ(s.output_shapes[0]->get_values(), op.out_shape->get_values());
            // Both axis lists are sorted before they are compared, so neither the order in the
            // model nor the order of the enumerators matters.
            auto axes = l->axes();
            std::sort(axes.begin(), axes.end());
            std::vector<AIShapeMap> hw{AIShapeMap::H, AIShapeMap::W};
            std::sort(hw.begin(), hw.end());
            // The condition is added as 0 or 1. It counts rank 4 means over exactly H and W, the
            // form that the rewrite to a pool looks for.
            over_hw += l->operation() == "mean" && axes == hw && op.in_shapes[0]->size() == 4;
            ++count;
        }
    }
    // 4 glow MEANs over a rank-3 tensor, 8 models' global average pools written as MEAN.
    EXPECT_EQ(count, 12);
    EXPECT_EQ(over_hw, 8);
}

namespace {

// producer -> reduce -> consumer, the reduce as imported from a shared model.
struct MeanGraph {
    // The graph and the handles to its layers live together, so that a test can run the rewrite
    // and then walk from `producer` to find what took the reduce's place.
    AIGraph graph;
    std::shared_ptr<testing_support::StandInLayer> producer = testing_support::stand_in("producer");
    std::shared_ptr<testing_support::StandInLayer> consumer = testing_support::stand_in("consumer");
    AILayerPtr layer;
    AIShapePtr out_shape;

    // Shares the layer with `op` and changes it in place. Input format, input shape and computed
    // output shape are set here, but out_0 is not: it must already be on the layer, from the
    // import or from the test's own `make`.
    explicit MeanGraph(ImportedOperator& op) : layer(op.layers.at(0)), out_shape(op.out_shape) {
        layer->set_format("in_0", op.in_fmts[0]);
        layer->set_shapes({op.in_shapes[0]}, Direction::INPUT);
        layer->set_shapes(layer->compute_shapes(nullptr, {op.in_shapes[0]}, std::nullopt).output_shapes,
                          Direction::OUTPUT);
        // Layers are added from front to back, as each names the one before it as its input. The
        // consumer is made the graph's output, so the reduce sits between two neighbours that the
        // rewrite has to reconnect.
        graph.add_layer(producer);
        graph.add_layer(layer, {{producer, 0}});
        graph.add_layer(consumer, {{layer, 0}});
        graph.set_output_layers(std::vector<LayerOutput>{{consumer, 0}});
    }
    // Asks whether the rewrite would apply to a layer without carrying it out.
    bool check(const AILayerPtr& l) {
        return l->can_be_optimized(&graph, RewriteKind::TAMAHID, nullptr, nullptr, nullptr);
    }
};

}  // namespace

// Both models drop the reduced axes, so the result takes two layers: the pool, which leaves
// 1x1x1xC, and a reshape down to 1xC.
TEST(ReduceToPool, MeansOfTheSharedModelsBecomeGlobalPoolsWithMeanArithmetic) {
    const fs::path dir = fs::path(CORVANE_SHARED_MODELS) / "tflite" / "tinymaix";
    if (!fs::exists(dir)) GTEST_SKIP() << "shared models absent";
    struct Row {
        std::string model;
        ShapeValues in, out;
    };
    for (const Row& row : {Row{"mnist_valid_q", {1, 2, 2, 16}, {1, 16}}, Row{"vww96_q", {1, 3, 3, 2}, {1, 2}}}) {
        SCOPED_TRACE(row.model);
        const auto model = TfliteModel::load((dir / (row.model + ".tflite")).string());
        auto ops = import_operators(*model, Reduce::class_record);
        ASSERT_EQ(ops.size(), 1u);
        MeanGraph g(ops[0]);
        // The question is asked before the rewrite because optimize changes the graph.
        ASSERT_TRUE(g.check(g.layer));
        EXPECT_TRUE(g.layer->optimize(&g.graph, RewriteKind::TAMAHID, &AILayerFactory::standard(), nullptr));

        // producer -> pool -> reshape -> consumer
        const auto pools = g.graph.get_successor_layers(g.producer);
        ASSERT_EQ(pools.size(), 1u);
        auto pool = std::dynamic_pointer_cast<Pool>(pools[0]);
        ASSERT_TRUE(pool);
        const auto after = g.graph.get_successor_layers(pool);
        ASSERT_EQ(after.size(), 1u);
        auto reshape = std::dynamic_pointer_cast<Reshape>(after[0]);
        ASSERT_TRUE(reshape);
        // The consumer must now hang on the reshape and on nothing else in between; together with
        // the successor checks above this fixes the whole chain.
        EXPECT_EQ(g.graph.get_successor_layers(reshape), std::vector<AILayerPtr>{g.consumer});
        // The reshape's name is made from the original id of the reduce, so the layer must carry
        // one here; the import supplies it.
        EXPECT_EQ(reshape->get_name(), "op" + std::to_string(*g.layer->get_original_id()) + "_0");
        EXPECT_EQ(reshape->target_shape().get_values(), row.out);
        EXPECT_EQ(pool->get_shapes(Direction::INPUT)[0]->get_values(), row.in);
        EXPECT_TRUE(pool->is_global());
        EXPECT_EQ(pool->get_attribute("pool_function").as_string(), "avg");
        // This attribute separates the pool from an ordinary average pool. It leads to the mean
        // kernel expected below, where the pools imported from average pool operators get
        // forward_ap.
        EXPECT_EQ(pool->get_attribute("pool_arithmetic").as_string(), "mean");
        // The pool's own shapes agree with what it was given: (1, 1, 1, C), as many elements as MEAN.
        const auto ps = pool->compute_shapes(nullptr, pool->get_shapes(Direction::INPUT), std::nullopt);
        // Shapes are recomputed and passed on from pool to reshape, so the two layers have to
        // agree with each other as well as with the model's final shape.
        EXPECT_EQ(ps.output_shapes[0]->get_values(), (ShapeValues{1, 1, 1, row.out[1]}));
        EXPECT_EQ(reshape->compute_shapes(nullptr, ps.output_shapes, std::nullopt).output_shapes[0]->get_values(), row.out);

        // The int8 pool takes the MEAN kernel.
        pool->set_shapes(ps.output_shapes, Direction::OUTPUT);
        pool->check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(pool->get_c_functions(), (std::vector<std::string>{"pool", "forward_ap_mean_integer_INT8", "pool", ""}));

        // Settled: nothing in the new graph answers the rewrite.
        for (const auto& l : g.graph.get_layers()) EXPECT_FALSE(g.check(l)) << l->get_name();
    }
}

// The refused rows each miss one condition of the mapping: the operation, the exact pair of axes
// or the rank. The accepted case then shows the shorter result, in which a single layer replaces
// the reduce.
TEST(ReduceToPool, OnlyAMeanOverHAndWIsMappedAndKeptAxesNeedNoReshape) {
    // Builds by hand what the import would deliver, filling in the layer with its output format,
    // the input shape and the input format, which are what MeanGraph uses to set the layer up.
    auto make = [](const std::string& op, Value axes, std::int64_t keepdims, AIShapePtr in) {
        ImportedOperator o;
        AILayerDescription d = description(op, std::move(axes), keepdims);
        // Set before the description is moved into the factory.
        d.original_id = 7;
        o.layers = {AILayerFactory::standard().create_layer(std::move(d))};
        o.layers[0]->set_format("out_0", AIFormat::get_default_float32());
        o.in_shapes = {in};
        o.in_fmts = {AIFormat::get_default_float32()};
        return o;
    };
    struct Case {
        std::string what, op;
        Value axes;
        AIShapePtr in;
    };
    const std::vector<Case> refused = {
        {"sum", "sum", names({"H", "W"}), bhwc(1, 4, 4, 3)},
        {"max", "max", names({"H", "W"}), bhwc(1, 4, 4, 3)},
        {"over H only", "mean", names({"H"}), bhwc(1, 4, 4, 3)},
        {"over the channels", "mean", names({"CH"}), bhwc(1, 4, 4, 3)},
        {"over H, W and CH", "mean", names({"H", "W", "CH"}), bhwc(1, 4, 4, 3)},
        {"rank 3", "mean", names({"H"}),
         std::make_shared<AIShape>(ShapeValues{1, 2, 10}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH})},
    };
    for (const auto& c : refused) {
        // The axes are kept in each of these rows, so the refusals cannot be put down to a missing
        // reshape.
        auto o = make(c.op, c.axes, 1, c.in);
        MeanGraph g(o);
        EXPECT_FALSE(g.check(g.layer)) << c.what;
    }
    // Kept axes: the pool takes the reduce's place and name, and its output shape.
    auto o = make("mean", names({"H", "W"}), 1, bhwc(1, 4, 5, 3));
    MeanGraph g(o);
    ASSERT_TRUE(g.check(g.layer));
    EXPECT_TRUE(g.layer->optimize(&g.graph, RewriteKind::TAMAHID, &AILayerFactory::standard(), nullptr));
    const auto next = g.graph.get_successor_layers(g.producer);
    ASSERT_EQ(next.size(), 1u);
    auto pool = std::dynamic_pointer_cast<Pool>(next[0]);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->get_name(), "red");
    EXPECT_EQ(g.graph.get_successor_layers(pool), std::vector<AILayerPtr>{g.consumer});
    EXPECT_EQ(pool->get_attribute("pool_size"), Value::list({Value(4), Value(5)}));
    // The output shape is already on the pool after the rewrite; no compute_shapes call comes
    // before this line.
    EXPECT_EQ(pool->get_shapes(Direction::OUTPUT)[0]->get_values(), (ShapeValues{1, 1, 1, 3}));
    // A float mean is the float average pool.
    pool->check_c_implementation(nullptr, nullptr);
    // With float formats on both sides there is no requantisation, so the plain forward function
    // is used.
    EXPECT_EQ(pool->get_c_functions()[1], "forward_ap");
}

namespace {

// x (int8 [1, 3, 4, 2]) -> `name` over the int32 axes `axes` (keep_dims as given) -> y.
std::shared_ptr<const TfliteModel> reduce_model(int code, const std::string& name, const std::vector<std::int32_t>& axes,
                                               bool keep_dims, const std::string& out_shape) {
    std::string bytes;
    // Writes each axis as four bytes, lowest first, the way the model's buffers hold an int32. The
    // cast to unsigned keeps the shift well defined for negative axes: -3 becomes 0xFFFFFFFD and
    // is written as 253,255,255,255.
    for (std::int32_t a : axes)
        for (int k = 0; k < 4; ++k)
            bytes += (bytes.empty() ? "" : ",") + std::to_string((static_cast<std::uint32_t>(a) >> (8 * k)) & 0xFF);
    // Tensor 1 refers to buffer 1, where the axis bytes are, while x and y name no buffer. The
    // operator reads tensors 0 and 1 and writes tensor 2. Input and output differ in scale and
    // zero point, so a test can tell whose format was recorded.
    const std::string json = R"({"version": 3,
      "operator_codes": [{"deprecated_builtin_code": )" + std::to_string(code) + R"(, "builtin_code": ")" + name + R"("}],
      "buffers": [{}, {"data": [)" + bytes + R"(]}],
      "subgraphs": [{
        "tensors": [
          {"name": "x", "shape": [1, 3, 4, 2], "type": "INT8", "quantization": {"scale": [0.5], "zero_point": [3]}},
          {"name": "axes", "shape": [)" + std::to_string(axes.size()) + R"(], "type": "INT32", "buffer": 1},
          {"name": "y", "shape": )" + out_shape + R"(, "type": "INT8", "quantization": {"scale": [0.25], "zero_point": [1]}}],
        "inputs": [0], "outputs": [2],
        "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                       "builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": )" +
                             std::string(keep_dims ? "true" : "false") + R"(}}]}]})";
    return TfliteModel::from_bytes(testing_support::tflite_from_json(json), name + ".tflite");
}

}  // namespace

// Follows the axis numbers of a model to the names the layer uses. Negative numbers count from the
// end, so on rank 4 -3 and -2 become 1 and 2, which are H and W.
TEST(ReduceTflite, AxesAreNamedFromTheInputAndBadOnesRefused) {
    struct Row {
        std::string what;
        int code;
        std::string name;
        std::vector<std::int32_t> axes;
        bool keep;
        std::string out_shape;
        std::string operation;
        std::vector<AIShapeMap> named;
    };
    using M = AIShapeMap;
    // In the second row 3 and -1 are the same axis, as -1 + 4 = 3. The duplicate is removed during
    // the import, whereas a layer built directly with a repeated name is refused.
    const std::vector<Row> rows = {
        {"negative axes, kept", 40, "MEAN", {-3, -2}, true, "[1, 1, 1, 2]", "mean", {M::H, M::W}},
        // An axis listed twice is reduced once.
        {"axis twice", 74, "SUM", {3, -1}, false, "[1, 3, 4]", "sum", {M::CH}},
        {"max over H", 82, "REDUCE_MAX", {1}, false, "[1, 4, 2]", "max", {M::H}},
        {"logical or over H", 91, "REDUCE_ANY", {1}, false, "[1, 4, 2]", "any", {M::H}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto model = reduce_model(row.code, row.name, row.axes, row.keep, row.out_shape);
        auto ops = import_operators(*model, Reduce::class_record);
        ASSERT_EQ(ops.size(), 1u);
        auto l = std::dynamic_pointer_cast<Reduce>(ops[0].layers.at(0));
        ASSERT_TRUE(l);
        EXPECT_EQ(l->operation(), row.operation);
        EXPECT_EQ(l->axes(), row.named);
        EXPECT_EQ(l->keepdims(), row.keep);
        EXPECT_EQ(l->compute_shapes(nullptr, {ops[0].in_shapes[0]}, std::nullopt).output_shapes[0]->get_values(),
                  ops[0].out_shape->get_values());
        // The operator's output format comes along: scale 0.25, zero point 1.
        ASSERT_TRUE(l->has_format("out_0"));
        // Exact comparison works here because 0.25 has an exact binary representation.
        EXPECT_EQ((*l->get_format("out_0")->get_scale())[0], 0.25);
    }
    // Rank 4 has the axes 0 to 3, so 4 is the first number past the end. The error arises in the
    // import and names the operator by its index.
    const auto far = reduce_model(40, "MEAN", {4}, false, "[1, 3, 4, 2]");
    EXPECT_EQ(message_of<InvalidModelError>([&] { import_operators(*far, Reduce::class_record); }),
              "Operator 0 (MEAN): axis 4 is out of range for [1, 3, 4, 2]");
}

TEST(ReduceToPool, AOneByOneMeanPoolIsARequantisationAndStays) {
    // A mean over a 1x1 extent with distinct scales changes the codes: its pool must not be
    // dropped as a 1x1 window would be.
    auto make = [](AIFormatPtr in, AIFormatPtr out) {
        // No original_id is needed here: the axes are kept, so the rewrite creates no reshape that
        // would be named from it.
        ImportedOperator o;
        AILayerDescription d = description("mean", names({"H", "W"}), 1);
        o.layers = {AILayerFactory::standard().create_layer(std::move(d))};
        o.layers[0]->set_format("out_0", out);
        o.in_shapes = {bhwc(1, 1, 1, 4)};
        o.in_fmts = {in};
        return o;
    };
    auto q8 = [](double scale, std::int64_t zero) {
        return std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale},
                                          std::vector<AIZeroPoint>{zero}, AIQuantizerType::UNIFORM);
    };
    struct Case {
        std::string what;
        AIFormatPtr in, out;
        bool removable;
    };
    // With distinct formats input code 5 means 0.5 * (5 + 3) = 4, which the output writes as 4 /
    // 0.25 + 1 = 17, so the pool has work to do. With one format on both sides code 5 stays 5 and
    // the pool can go.
    for (const Case& c : {Case{"distinct scales", q8(0.5, -3), q8(0.25, 1), false},
                          Case{"one format", q8(0.5, -3), q8(0.5, -3), true}}) {
        auto o = make(c.in, c.out);
        MeanGraph g(o);
        ASSERT_TRUE(g.layer->optimize(&g.graph, RewriteKind::TAMAHID, &AILayerFactory::standard(), nullptr)) << c.what;
        auto pool = std::dynamic_pointer_cast<Pool>(g.graph.get_successor_layers(g.producer).at(0));
        ASSERT_TRUE(pool) << c.what;
        // The two pools have the same 1x1 window, so the answer has to come from comparing the
        // formats.
        EXPECT_EQ(pool->to_be_removed(&g.graph), c.removable) << c.what;
    }
}

namespace {

using testing_support::run_shell;

// Reads the whole file, each byte as one signed code, so 0xFD becomes -3. A file that cannot be
// opened gives an empty vector; for the input tensor the size check in the test then fails.
std::vector<std::int8_t> read_codes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::int8_t>(std::istreambuf_iterator<char>(in), {});
}

// Nine significant digits are enough to identify any float32 value, so the scale compiled into the
// test program is the one the layer holds.
std::string c_float(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9gf", v);
    return buf;
}

}  // namespace

// From the model to the codes: the shared models' MEAN imported, rewritten to a pool, checked and
// rendered, then compiled with the run-time library and run on the tensor TFLite Micro fed it,
// gives TFLite Micro's output bytes.
TEST(ReduceToPool, RenderedPoolRunsAsTfLiteMicrosMean) {
    // Needs the models, the recorded tensors and a C compiler. If the recordings or the compiler
    // are absent the test is skipped.
    const fs::path models = fs::path(CORVANE_SHARED_MODELS);
    const fs::path layers = models / "reference" / "layers";
    if (!fs::exists(layers) || !fs::exists("/usr/bin/cc")) GTEST_SKIP() << "no reference data or cc";
    struct Row {
        std::string model;
        // The tensor numbers select the recorded files: 12 becomes s1.t12.bin in the model's
        // directory.
        int in_tensor, out_tensor;
    };
    // Shared by both rows. The second overwrites the source and the program of the first, which
    // has been run by then.
    testing_support::TempDir dir;
    for (const Row& row : {Row{"mnist_valid_q", 12, 13}, Row{"vww96_q", 85, 86}}) {
        SCOPED_TRACE(row.model);
        const auto model = TfliteModel::load((models / "tflite" / "tinymaix" / (row.model + ".tflite")).string());
        auto ops = import_operators(*model, Reduce::class_record);
        ASSERT_EQ(ops.size(), 1u);
        MeanGraph g(ops[0]);
        ASSERT_TRUE(g.layer->optimize(&g.graph, RewriteKind::TAMAHID, &AILayerFactory::standard(), nullptr));
        auto pool = std::dynamic_pointer_cast<Pool>(g.graph.get_successor_layers(g.producer).at(0));
        ASSERT_TRUE(pool);
        pool->set_shapes(pool->compute_shapes(nullptr, pool->get_shapes(Direction::INPUT), std::nullopt).output_shapes,
                         Direction::OUTPUT);
        pool->check_c_implementation(nullptr, nullptr);
        const auto functions = pool->get_c_functions();
        std::string init;
        // Joins the rendered parameters into one C initialiser, so the program uses the same text
        // that generated code would carry.
        for (const auto& s : pool->render_layer_params({}).first) init += (init.empty() ? "" : ", ") + s;

        const auto x = read_codes(layers / "tinymaix" / row.model / ("s1.t" + std::to_string(row.in_tensor) + ".bin"));
        const auto expected = read_codes(layers / "tinymaix" / row.model / ("s1.t" + std::to_string(row.out_tensor) + ".bin"));
        const auto& in = *pool->get_shapes(Direction::INPUT)[0];
        const AIFormat& fi = *pool->get_format("c_in_0");
        const AIFormat& fo = *pool->get_format("c_out_0");
        // The recording must have one byte per element of the pool's input, or the array in the
        // program would not match the tensor's dimensions.
        ASSERT_EQ(static_cast<std::int64_t>(x.size()), in.get_sample_size());
        std::ostringstream src;
        src << "#include <stdio.h>\n#include \"ai_kernels.h\"\nstatic ai_i8 in_data[] = {";
        // The conversion to int matters: an int8_t sent to a stream is written as a character, not
        // as a number. The text built after the loop copies the input tensor to the output one and
        // then replaces its data, height, width, scale and zero point, so format and channels
        // carry over. A kernel that sets the layer's status ends the program with 3 before
        // anything is printed, and the output comparison then fails.
        for (std::size_t i = 0; i < x.size(); ++i) src << (i ? "," : "") << int(x[i]);
        src << "};\nstatic ai_i8 out_data[" << expected.size() << "];\n"
            << "static const ai_float in_scale[1] = {" << c_float((*fi.get_scale())[0]) << "};\n"
            << "static const ai_float out_scale[1] = {" << c_float((*fo.get_scale())[0]) << "};\n"
            << "static const ai_i8 in_zero[1] = {" << (*fi.get_zero())[0].as_int() << "};\n"
            << "static const ai_i8 out_zero[1] = {" << (*fo.get_zero())[0].as_int() << "};\n"
            << "int main(void) {\n  unsigned i;\n  ai_tensor ti = {0}, to = {0};\n"
            << "  ti.data = in_data; ti.format = LISIDUL_FORMAT_S8; ti.n = 1; ti.h = " << in.get_values()[1]
            << "; ti.w = " << in.get_values()[2] << "; ti.ch = " << in.get_values()[3] << ";\n"
            << "  ti.intq.size = 1; ti.intq.scale = in_scale; ti.intq.zeropoint = in_zero;\n"
            << "  to = ti; to.data = out_data; to.h = 1; to.w = 1; to.intq.scale = out_scale; to.intq.zeropoint = out_zero;\n"
            << "  ai_tensor* ins[1] = {&ti};\n  ai_tensor* outs[1] = {&to};\n"
            << "  ai_layer_" << functions[0] << " l = {" << init << "};\n"
            << "  l.in = ins; l.n_in = 1; l.out = outs; l.n_out = 1;\n"
            << "  " << functions[1] << "((ai_layer*)&l);\n  if (l.status) return 3;\n"
            << "  for (i = 0; i < sizeof out_data; ++i) printf(\"%d \", out_data[i]);\n  return 0;\n}\n";
        testing_support::write_text(dir.path() / "main.c", src.str());
        const std::string exe = (dir.path() / "mean").string();
        const std::string built = testing_support::build_with_runtime(dir.path() / "main.c", exe);
        // rfind with position 0 can match only at the start, so this tests for the prefix
        // "failed". The generated source is added to the failure text, because it is not otherwise
        // visible.
        ASSERT_EQ(built.rfind("failed", 0), std::string::npos) << built << "\n" << src.str();
        std::string want;
        // Each code is followed by a blank, the last one too, to match the program's "%d " output
        // character for character.
        for (auto v : expected) want += std::to_string(int(v)) + " ";
        EXPECT_EQ(run_shell("'" + exe + "'"), want);
    }
}

}  // namespace unity_test_reduce
