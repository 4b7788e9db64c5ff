// Channel-first activations reach a reshape in the generated code laid out channel last. The
// weight rows of a matrix product reading the flattened vector follow that layout; a reshape
// read by anything else gets a code-only transpose back to the model's order. Expected weights
// come from numpy (W.reshape(C, S, N).transpose(1, 0, 2).reshape(C * S, N)).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/objects/layers/transpose/transpose.hpp"
#include "passes/middleend/analysis/c_formats_weights_channels_mapper.hpp"
#include "passes/middleend/analysis/opt_fold_transpose_dense_rows.hpp"
#include "unit/analysis/analysis_fixture.hpp"

using namespace corvane;
using namespace corvane::testing_support;

namespace {

using Mapper = CFormatsWeightsChannelsMapper;

void wire(const AILayerPtr& src, const AILayerPtr& dst, const AIShapePtr& dl, const AIShapePtr& c) {
    src->get_all_shapes().output_dl = {dl};
    src->get_all_shapes().output_c = {c};
    if (dst) {
        dst->get_all_shapes().input_dl = {dl};
        dst->get_all_shapes().input_c = {c};
    }
}

AILayerPtr reshape_layer(const std::string& name, const ShapeValues& target) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::RESHAPE;
    d.original_layer_type = std::string("Flatten");
    d.original_id = 2;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("shape", Value(target));
    d.formats.insert_or_assign("in_0", float_fmt());
    d.formats.insert_or_assign("out_0", float_fmt());
    AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
    l->set_format("c_in_0", float_fmt());
    l->set_format("c_out_0", float_fmt());
    return l;
}

// A product of `rows` inputs and 2 units; `transposed` keeps the weights as (units, inputs).
AILayerPtr dense_layer(const std::string& name, std::int64_t rows, bool transposed) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::DENSE;
    d.original_layer_type = std::string("Gemm");
    d.original_id = 3;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("num_units", Value(std::int64_t{2}));
    d.attributes->insert_or_assign("use_bias", Value(false));
    AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
    const NdShape shape = transposed ? NdShape{2, rows} : NdShape{rows, 2};
    l->set_params({record(iota(shape))});
    const ShapeMap map = transposed ? ShapeMap{SM::CH, SM::CH_IN} : ShapeMap{SM::CH_IN, SM::CH};
    l->get_weight_shapes(Implementation::DL).insert_or_assign("weights", shp(shape, map));
    return l;
}

std::vector<double> weights_of(const AILayerPtr& l) {
    return l->get_params().at(0)->at("values").as_array()->to_doubles();
}

// An activation of `n` values, small integers of both signs (their products add up exactly).
std::vector<float> activation(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>((i * 7 + 3) % 11) - 5.0f;
    return x;
}

// The two units' products of the vector `x` with weights `w` of two columns, one row a value of x.
template <typename T>
std::vector<double> products(const std::vector<T>& x, const std::vector<double>& w) {
    std::vector<double> out(2, 0.0);
    for (std::size_t u = 0; u < 2; ++u)
        for (std::size_t i = 0; i < x.size(); ++i) out[u] += x[i] * w[i * 2 + u];
    return out;
}

// in -> conv -> flat -> fc [-> more readers], the conv's output channel first (2 channels of
// 2 x 3) in the model and channel last in the code.
struct FlatGraph {
    FlatGraph(PassRun& run, bool transposed_weights = false, ShapeValues target = {1, 12}) : net(run) {
        net.graph->set_channel_first(true);
        net.add(stand_in("in", AILayerType::INPUT));
        conv = net.layer("conv", {"in"});
        flat = net.add(reshape_layer("flat", target), {"conv"});
        wire(conv, flat, shp({1, 2, 2, 3}, {SM::BATCH, SM::CH, SM::H, SM::W}), shp({2, 3, 2}, {SM::H, SM::W, SM::CH}));
        const bool vector = target.size() == 2;
        const AIShapePtr flat_dl =
            vector ? shp(target, {SM::BATCH, SM::CH}) : shp(target, {SM::BATCH, SM::CH, SM::H});
        const AIShapePtr flat_c = vector ? shp({12}, {SM::CH}) : shp({target[2], target[1]}, {SM::H, SM::CH});
        fc = net.add(dense_layer("fc", 12, transposed_weights), {"flat"});
        wire(flat, fc, flat_dl, flat_c);
        net.graph->set_output_layers(std::vector<AILayerPtr>{fc});
    }
    Net net;
    AILayerPtr conv, flat, fc;
};

TEST(ChannelOrderMapping, WeightRowsFollowTheCodesChannelLastOrder) {
    struct Case {
        const char* what;
        bool transposed;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {"weights (inputs, units)", false,
         {0, 1, 12, 13, 2, 3, 14, 15, 4, 5, 16, 17, 6, 7, 18, 19, 8, 9, 20, 21, 10, 11, 22, 23}},
        {"weights (units, inputs)", true,
         {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11, 12, 18, 13, 19, 14, 20, 15, 21, 16, 22, 17, 23}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PassRun run;
        FlatGraph g(run, k.transposed);
        const Ran r = gated_run<Mapper>(run);
        ASSERT_TRUE(r.gate);
        EXPECT_EQ(r.outcome, AIPassOutcome::SUCCESS);
        EXPECT_EQ(weights_of(g.fc), k.want);
        // No layer is added: the product reads the reshape's buffer as it is.
        EXPECT_EQ(g.net.graph->size(), 4u);
        EXPECT_EQ(*g.fc->get_weight_shapes(Implementation::DL).at("weights"),
                  *shp(k.transposed ? NdShape{2, 12} : NdShape{12, 2},
                       k.transposed ? ShapeMap{SM::CH, SM::CH_IN} : ShapeMap{SM::CH_IN, SM::CH}));
    }
}

// The product over the code's buffer with the new rows equals the model's product: the buffer
// is the model's activation transposed (C, H, W) -> (H, W, C) by numpy's rule.
TEST(ChannelOrderMapping, TheReorderedProductEqualsTheModelsOnAnyActivation) {
    PassRun run;
    FlatGraph g(run);
    const std::vector<double> model_w = weights_of(g.fc);
    ASSERT_TRUE(gated_run<Mapper>(run).gate);
    const std::vector<double> code_w = weights_of(g.fc);
    const std::vector<float> x = activation(12);
    const std::vector<double> buffer = NdArray::from_values(x, {2, 2, 3}).transpose({1, 2, 0}).to_doubles();
    EXPECT_EQ(products(x, model_w), products(buffer, code_w));
}

// A flattened vector that is a network output, or that some reader other than a product with
// weights takes, keeps the model's order: a transpose in the code view sits before the reshape,
// and no weight changes.
TEST(ChannelOrderMapping, AVectorNoWeightCanTakeGetsTheModelsOrderBack) {
    struct Case {
        const char* what;
        std::function<void(FlatGraph&)> shape;
    };
    const std::vector<Case> cases = {
        {"the vector is a network output",
         [](FlatGraph& g) {
             g.net.graph->set_output_layers(std::vector<LayerOutput>{{g.fc, 0}, {g.flat, 0}});
         }},
        {"another reader", [](FlatGraph& g) { g.net.layer("softmax", {"flat"}); }},
        {"the product reads it as its second operand",
         [](FlatGraph& g) {
             const AILayerPtr other = g.net.add(dense_layer("fc2", 12, false), {"conv", "flat"});
             (void)other;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PassRun run;
        FlatGraph g(run);
        k.shape(g);
        const std::vector<double> before = weights_of(g.fc);
        const Ran r = gated_run<Mapper>(run);
        ASSERT_TRUE(r.gate);
        EXPECT_EQ(r.outcome, AIPassOutcome::SUCCESS);
        EXPECT_EQ(weights_of(g.fc), before);
        const auto preds = g.net.graph->get_predecessor_layers(g.flat);
        ASSERT_EQ(preds.size(), 1u);
        const AILayerPtr t = preds[0];
        EXPECT_EQ(t->get_name(), "flat_model_order");
        EXPECT_TRUE(t->is_transpose());
        EXPECT_EQ(g.net.graph->get_predecessor_layers(t), (std::vector<AILayerPtr>{g.conv}));
        // Output H carries the channels, W the rows, CH the columns: (C, H, W) order in memory.
        EXPECT_EQ(mapping_text(axis_mapping_of(t->get_attribute("c_remapping"))), "{H <- CH, W <- H, CH <- W}");
        const AIShape model = AIShape({1, 2, 2, 3}, {SM::BATCH, SM::CH, SM::H, SM::W});
        EXPECT_EQ(*t->get_shapes(Direction::INPUT, Implementation::DL).at(0), model);
        EXPECT_EQ(*t->get_shapes(Direction::OUTPUT, Implementation::DL).at(0), model);
        EXPECT_EQ(*t->get_shapes(Direction::INPUT, Implementation::C).at(0), AIShape({2, 3, 2}, {SM::H, SM::W, SM::CH}));
        const AIShape moved({2, 2, 3}, {SM::H, SM::W, SM::CH});
        EXPECT_EQ(*t->get_shapes(Direction::OUTPUT, Implementation::C).at(0), moved);
        EXPECT_EQ(*g.flat->get_shapes(Direction::INPUT, Implementation::C).at(0), moved);
        EXPECT_EQ(*t->get_format("c_out_0"), *float_fmt());
    }
}

// Nothing to map: channel-last shapes in a channel-last graph, one channel, one element per channel, a buffer
// already channel first, a reshape that keeps the channels in front of the same spatial
// elements (merged, or with an axis of one added). Each skips with its reason and leaves the
// weights alone.
TEST(ChannelOrderMapping, SkipsWhereBothOrdersAreTheSame) {
    struct Case {
        const char* what;
        std::function<void(FlatGraph&)> change;
        const char* reason;
    };
    const auto model_in = [](FlatGraph& g, ShapeValues v, ShapeMap m, ShapeValues cv, ShapeMap cm) {
        g.conv->get_all_shapes().output_dl = {shp(v, m)};
        g.flat->get_all_shapes().input_dl = {shp(v, m)};
        g.conv->get_all_shapes().output_c = {shp(cv, cm)};
        g.flat->get_all_shapes().input_c = {shp(cv, cm)};
    };
    const std::vector<Case> cases = {
        {"channel-last graph and shapes",
         [&](FlatGraph& g) {
             g.net.graph->set_channel_first(false);
             model_in(g, {1, 2, 3, 2}, {SM::BATCH, SM::H, SM::W, SM::CH}, {2, 3, 2}, {SM::H, SM::W, SM::CH});
         },
         "no reshape reads a channel-first activation with spatial axes"},
        {"one channel",
         [&](FlatGraph& g) { model_in(g, {1, 1, 3, 4}, {SM::BATCH, SM::CH, SM::H, SM::W}, {3, 4, 1}, {SM::H, SM::W, SM::CH}); },
         "no reshape reads a channel-first activation with spatial axes"},
        {"one element per channel",
         [&](FlatGraph& g) { model_in(g, {1, 12, 1, 1}, {SM::BATCH, SM::CH, SM::H, SM::W}, {1, 1, 12}, {SM::H, SM::W, SM::CH}); },
         "no reshape reads a channel-first activation with spatial axes"},
        {"buffer already channel first",
         [&](FlatGraph& g) { model_in(g, {1, 2, 2, 3}, {SM::BATCH, SM::CH, SM::H, SM::W}, {2, 2, 3}, {SM::CH, SM::H, SM::W}); },
         "no reshape reads a channel-first activation with spatial axes"},
        {"spatial axes merged, channels kept",
         [](FlatGraph& g) {
             g.flat->get_all_shapes().output_dl = {shp({1, 2, 6}, {SM::BATCH, SM::CH, SM::H})};
             g.flat->get_all_shapes().output_c = {shp({6, 2}, {SM::H, SM::CH})};
         },
         "no reshape reads a channel-first activation with spatial axes"},
        {"an axis of one added, channels kept",
         [](FlatGraph& g) {
             g.flat->get_all_shapes().output_dl = {shp({1, 2, 2, 3, 1}, {SM::BATCH, SM::CH, SM::D, SM::H, SM::W})};
             g.flat->get_all_shapes().output_c = {shp({2, 3, 1, 2}, {SM::D, SM::H, SM::W, SM::CH})};
         },
         "no reshape reads a channel-first activation with spatial axes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PassRun run;
        FlatGraph g(run);
        k.change(g);
        run.debug_all();
        const std::vector<double> before = weights_of(g.fc);
        EXPECT_FALSE(gated_run<Mapper>(run).gate);
        EXPECT_NE(run.console.text().find(std::string("Skipped: ") + k.reason), std::string::npos) << run.console.text();
        EXPECT_EQ(weights_of(g.fc), before);
    }
}

// A reshape of two channels of 2 x 3 into four channels of three leaves the model's order on
// both sides: a code transpose in front puts the model's (C, H, W) order back, one behind lays
// the copy out (H, CH) as the product reads it. No weight changes.
TEST(ChannelOrderMapping, AReshapeToSeveralAxesGetsTheModelsOrderOnEitherSide) {
    PassRun run;
    FlatGraph g(run, false, {1, 4, 3});
    const std::vector<double> before = weights_of(g.fc);
    const Ran r = gated_run<Mapper>(run);
    ASSERT_TRUE(r.gate);
    EXPECT_EQ(r.outcome, AIPassOutcome::SUCCESS);
    EXPECT_EQ(weights_of(g.fc), before);
    const auto preds = g.net.graph->get_predecessor_layers(g.flat);
    ASSERT_EQ(preds.size(), 1u);
    EXPECT_EQ(preds[0]->get_name(), "flat_model_order");
    EXPECT_EQ(mapping_text(axis_mapping_of(preds[0]->get_attribute("c_remapping"))), "{H <- CH, W <- H, CH <- W}");
    const auto behind = g.net.graph->get_successor_layers(g.flat);
    ASSERT_EQ(behind.size(), 1u);
    EXPECT_EQ(behind[0]->get_name(), "flat_code_order");
    EXPECT_EQ(mapping_text(axis_mapping_of(behind[0]->get_attribute("c_remapping"))), "{H <- CH, CH <- H}");
    EXPECT_EQ(g.net.graph->get_predecessor_layers(g.fc), (std::vector<AILayerPtr>{behind[0]}));
    // The copy holds the model's (4, 3) order; the product reads (H: 3, CH: 4).
    EXPECT_EQ(*g.flat->get_shapes(Direction::OUTPUT, Implementation::C).at(0), AIShape({4, 3}, {SM::H, SM::CH}));
    EXPECT_EQ(*behind[0]->get_shapes(Direction::OUTPUT, Implementation::C).at(0), AIShape({3, 4}, {SM::H, SM::CH}));
}

// A model batch of 3 kept as a data axis D in front of each sample: each sample's elements are
// put back in the model's order, the samples stay where they are (numpy:
// arange(12).reshape(2, 2, 3).transpose(0, 2, 1) for two samples of two channels of three).
TEST(ChannelOrderMapping, ARelabelledBatchStaysInFrontOfEachSample) {
    EXPECT_EQ(Mapper::channel_last_rows(2, 3, 2), (std::vector<std::int64_t>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
    PassRun run;
    Net net(run);
    net.graph->set_channel_first(true);
    net.add(stand_in("in", AILayerType::INPUT));
    const AILayerPtr conv = net.layer("conv", {"in"});
    const AILayerPtr flat = net.add(reshape_layer("flat", {1, 36}), {"conv"});
    const AIShapePtr model_in = shp({1, 3, 2, 2, 3}, {SM::BATCH, SM::D, SM::CH, SM::H, SM::W});
    wire(conv, flat, model_in, shp({3, 2, 3, 2}, {SM::D, SM::H, SM::W, SM::CH}));
    const AILayerPtr softmax = net.layer("softmax", {"flat"});
    wire(flat, softmax, shp({1, 36}, {SM::BATCH, SM::CH}), shp({36}, {SM::CH}));
    net.graph->set_output_layers(std::vector<AILayerPtr>{softmax});

    const Ran r = gated_run<Mapper>(run);
    ASSERT_TRUE(r.gate);
    EXPECT_EQ(r.outcome, AIPassOutcome::SUCCESS);
    const auto preds = net.graph->get_predecessor_layers(flat);
    ASSERT_EQ(preds.size(), 1u);
    const AILayerPtr t = preds[0];
    EXPECT_EQ(t->get_name(), "flat_model_order");
    EXPECT_EQ(mapping_text(axis_mapping_of(t->get_attribute("c_remapping"))), "{D <- D, H <- CH, W <- H, CH <- W}");
    EXPECT_EQ(*t->get_shapes(Direction::INPUT, Implementation::DL).at(0), *model_in);
    EXPECT_EQ(*t->get_shapes(Direction::OUTPUT, Implementation::C).at(0),
              AIShape({3, 2, 2, 3}, {SM::D, SM::H, SM::W, SM::CH}));
    EXPECT_TRUE(net.graph->get_successor_layers(flat) == (std::vector<AILayerPtr>{softmax}));
}

// One channel of 3 x 4 in a buffer of the model's order, reshaped to three channels of four:
// the copy keeps the model's (CH, H) order, its readers read (H, CH). A transpose of the code
// behind the reshape takes over both readers and the output entry.
TEST(ChannelOrderMapping, OneChannelIntoSeveralGetsTheCodesOrderBehind) {
    PassRun run;
    Net net(run);
    net.graph->set_channel_first(true);
    net.add(stand_in("in", AILayerType::INPUT));
    const AILayerPtr conv = net.layer("conv", {"in"});
    const AILayerPtr squeeze = net.add(reshape_layer("squeeze", {1, 3, 4}), {"conv"});
    wire(conv, squeeze, shp({1, 1, 3, 4}, {SM::BATCH, SM::CH, SM::H, SM::W}), shp({3, 4, 1}, {SM::H, SM::W, SM::CH}));
    const AILayerPtr relu = net.layer("relu", {"squeeze"});
    const AILayerPtr softmax = net.layer("softmax", {"squeeze"});
    const AIShapePtr model_out = shp({1, 3, 4}, {SM::BATCH, SM::CH, SM::H});
    const AIShapePtr code_out = shp({4, 3}, {SM::H, SM::CH});
    wire(squeeze, relu, model_out, code_out);
    wire(squeeze, softmax, model_out, code_out);
    net.graph->set_output_layers(std::vector<LayerOutput>{{relu, 0}, {squeeze, 0}});

    const Ran r = gated_run<Mapper>(run);
    ASSERT_TRUE(r.gate);
    EXPECT_EQ(r.outcome, AIPassOutcome::SUCCESS);
    const auto behind = net.graph->get_successor_layers(squeeze);
    ASSERT_EQ(behind.size(), 1u);
    const AILayerPtr t = behind[0];
    EXPECT_EQ(t->get_name(), "squeeze_code_order");
    EXPECT_TRUE(t->is_transpose());
    for (const AILayerPtr& reader : {relu, softmax})
        EXPECT_EQ(net.graph->get_predecessor_layers(reader), (std::vector<AILayerPtr>{t}));
    EXPECT_EQ(net.graph->get_output_layers(), (std::vector<LayerOutput>{{relu, 0}, {t, 0}}));
    // out[h][c] = in[c][h]: output H takes the input's CH axis, CH its H axis.
    EXPECT_EQ(mapping_text(axis_mapping_of(t->get_attribute("c_remapping"))), "{H <- CH, CH <- H}");
    const AIShape model({1, 3, 4}, {SM::BATCH, SM::CH, SM::H});
    EXPECT_EQ(*t->get_shapes(Direction::INPUT, Implementation::DL).at(0), model);
    EXPECT_EQ(*t->get_shapes(Direction::OUTPUT, Implementation::DL).at(0), model);
    const AIShape copied({3, 4}, {SM::H, SM::CH});
    EXPECT_EQ(*t->get_shapes(Direction::INPUT, Implementation::C).at(0), copied);
    EXPECT_EQ(*squeeze->get_shapes(Direction::OUTPUT, Implementation::C).at(0), copied);
    EXPECT_EQ(*t->get_shapes(Direction::OUTPUT, Implementation::C).at(0), *code_out);
}

// in -> conv -> t -> flat -> fc: a model transpose (H, W, C) -> (C, H, W) of a channel-last graph
// (2 x 3 x 4 elements, the code view moving the data the same way), flattened for a product of 2
// units. The fold gives the product the rows of the transpose's input order and drops it.
struct TransposeFlatGraph {
    explicit TransposeFlatGraph(PassRun& run) : net(run) {
        net.add(stand_in("in", AILayerType::INPUT));
        conv = net.layer("conv", {"in"});
        AILayerDescription d;
        d.name = "t";
        d.layer_type = AILayerType::TRANSPOSE;
        d.original_layer_type = std::string("Conv2D");
        d.original_id = 1;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign(
            "c_remapping", axis_mapping_value({{SM::H, SM::CH}, {SM::W, SM::H}, {SM::CH, SM::W}}));
        d.attributes->insert_or_assign("transpose_shape_map", Value(false));
        for (const char* port : {"in_0", "out_0", "c_in_0", "c_out_0"}) d.formats.insert_or_assign(port, float_fmt());
        t = net.add(AILayerFactory::standard().create_layer(std::move(d)), {"conv"});
        wire(conv, t, shp({1, 2, 3, 4}, {SM::BATCH, SM::H, SM::W, SM::CH}), shp({2, 3, 4}, {SM::H, SM::W, SM::CH}));
        flat = net.add(reshape_layer("flat", {1, 24}), {"t"});
        wire(t, flat, shp({1, 4, 2, 3}, {SM::BATCH, SM::H, SM::W, SM::CH}), shp({4, 2, 3}, {SM::H, SM::W, SM::CH}));
        fc = net.add(dense_layer("fc", 24, false), {"flat"});
        wire(flat, fc, shp({1, 24}, {SM::BATCH, SM::CH}), shp({24}, {SM::CH}));
        net.graph->set_output_layers(std::vector<AILayerPtr>{fc});
    }
    Net net;
    AILayerPtr conv, t, flat, fc;
};

// Row p of the new weights is the old row at the position in the transpose's output of element p
// of its input: numpy's np.arange(24).reshape(4, 2, 3).transpose(1, 2, 0).ravel() gives the rows.
// The product over the input buffer with them equals the old product over the transposed buffer.
TEST(TransposeDenseRowsFold, TheProductReadsTheTransposesInputWithItsRowsReordered) {
    PassRun run;
    TransposeFlatGraph g(run);
    const std::vector<double> model_w = weights_of(g.fc);
    const Ran r = gated_run<OptFoldTransposeDenseRows>(run);
    ASSERT_TRUE(r.gate);
    EXPECT_EQ(r.outcome, AIPassOutcome::SUCCESS);
    const std::vector<std::int64_t> rows = {0, 6, 12, 18, 1, 7, 13, 19, 2, 8, 14, 20,
                                            3, 9, 15, 21, 4, 10, 16, 22, 5, 11, 17, 23};
    std::vector<double> want;
    for (const std::int64_t row : rows)
        for (int u = 0; u < 2; ++u) want.push_back(model_w[static_cast<std::size_t>(row * 2 + u)]);
    const std::vector<double> code_w = weights_of(g.fc);
    EXPECT_EQ(code_w, want);
    EXPECT_EQ(g.net.graph->get_predecessor_layers(g.flat), (std::vector<AILayerPtr>{g.conv}));
    EXPECT_EQ(g.net.graph->size(), 4u);
    EXPECT_EQ(*g.flat->get_shapes(Direction::INPUT, Implementation::C).at(0), AIShape({2, 3, 4}, {SM::H, SM::W, SM::CH}));
    EXPECT_EQ(*g.flat->get_shapes(Direction::INPUT, Implementation::DL).at(0),
              AIShape({1, 2, 3, 4}, {SM::BATCH, SM::H, SM::W, SM::CH}));
    const std::vector<float> x = activation(24);
    const std::vector<double> moved = NdArray::from_values(x, {2, 3, 4}).transpose({2, 0, 1}).to_doubles();
    EXPECT_EQ(products(moved, model_w), products(x, code_w));
}

// The transpose stays, and no weight changes, where something else needs its copy: it is a
// network output or has another reader, the vector has a reader other than a product with
// weights, or the transpose converts a format.
TEST(TransposeDenseRowsFold, ATransposeWhoseCopyIsReadElsewhereStays) {
    struct Case {
        const char* what;
        std::function<void(TransposeFlatGraph&)> change;
    };
    const std::vector<Case> cases = {
        {"the transpose is a network output",
         [](TransposeFlatGraph& g) {
             g.net.graph->set_output_layers(std::vector<LayerOutput>{{g.fc, 0}, {g.t, 0}});
         }},
        {"the transpose has another reader", [](TransposeFlatGraph& g) { g.net.layer("relu", {"t"}); }},
        {"the vector has another reader", [](TransposeFlatGraph& g) { g.net.layer("softmax", {"flat"}); }},
        {"the vector is a network output",
         [](TransposeFlatGraph& g) {
             g.net.graph->set_output_layers(std::vector<LayerOutput>{{g.fc, 0}, {g.flat, 0}});
         }},
        {"the transpose converts its format",
         [](TransposeFlatGraph& g) { g.t->set_format("c_out_0", std::make_shared<AIFormat>(AIFormatType::SIGNED, 8)); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PassRun run;
        TransposeFlatGraph g(run);
        k.change(g);
        const std::vector<double> before = weights_of(g.fc);
        const Ran r = gated_run<OptFoldTransposeDenseRows>(run);
        EXPECT_FALSE(r.gate);
        EXPECT_EQ(weights_of(g.fc), before);
        EXPECT_EQ(g.net.graph->get_predecessor_layers(g.flat), (std::vector<AILayerPtr>{g.t}));
    }
}

}  // namespace
