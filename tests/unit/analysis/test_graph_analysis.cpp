// The graph analysis passes on small graphs: pruning of layers that feed no output, the tensor
// consistency check, and the passes that act only on a graph that calls for them (copies of
// outputs, the weight-channel mapping), which skip on a plain channel-last graph.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "passes/middleend/analysis/c_formats_weights_channels_mapper.hpp"
#include "passes/middleend/analysis/copy_adder.hpp"
#include "passes/middleend/analysis/tensor_consistency_checker.hpp"
#include "passes/middleend/graph/unreferenced_node_pruner.hpp"
#include "unit/analysis/analysis_fixture.hpp"

using namespace corvane;
using namespace corvane::testing_support;

namespace {

std::vector<std::string> names(const AIGraph& g) {
    std::vector<std::string> n;
    for (const auto& l : g.get_layers()) n.push_back(l->get_name());
    return n;
}

// in -> a -> out (the output); in -> dead1 -> dead2 <- w; unused_in feeds nothing.
TEST(UnreferencedNodePruner, RemovesWhatFeedsNoOutputAndKeepsInputs) {
    PassRun run;
    Net net(run);
    net.add(stand_in("in", AILayerType::INPUT));
    net.add(stand_in("unused_in", AILayerType::INPUT));
    net.layer("a", {"in"});
    net.layer("out", {"a"});
    net.layer("dead1", {"in"});
    net.layer("w");
    net.layer("dead2", {"dead1", "w"});
    net.graph->set_output_layers(std::vector<AILayerPtr>{net.layers.at("out")});

    const Ran first = gated_run<UnreferencedNodePruner>(run);
    ASSERT_TRUE(first.gate);
    EXPECT_EQ(first.outcome, AIPassOutcome::SUCCESS);
    EXPECT_EQ(names(*net.graph), (std::vector<std::string>{"in", "unused_in", "a", "out"}));
    EXPECT_EQ(net.graph->get_successor_layers(net.layers.at("in")).size(), 1u);

    const Ran second = gated_run<UnreferencedNodePruner>(run);
    EXPECT_EQ(second.outcome, AIPassOutcome::UNCHANGED);
}

TEST(UnreferencedNodePruner, AGraphWithoutOutputsIsNotEmptied) {
    PassRun run;
    Net net(run);
    net.add(stand_in("in", AILayerType::INPUT));
    net.layer("a", {"in"});
    EXPECT_FALSE(gated_run<UnreferencedNodePruner>(run).gate);
    EXPECT_EQ(net.graph->size(), 2u);
}

// in -x-> conv -y-> out, shapes in both views and int8 formats on every end.
struct Chain {
    explicit Chain(PassRun& run) : net(run) {
        in = net.add(stand_in("in", AILayerType::INPUT));
        conv = net.layer("conv", {"in"});
        out = net.layer("out", {"conv"});
        link(*net.graph, in, 0, conv, 0, shp({1, 4, 4, 2}, {SM::BATCH, SM::H, SM::W, SM::CH}), int8_fmt(), "x");
        link(*net.graph, conv, 0, out, 0, shp({1, 4, 4, 8}, {SM::BATCH, SM::H, SM::W, SM::CH}), int8_fmt(), "y");
        net.graph->set_output_layers(std::vector<AILayerPtr>{out});
    }
    Net net;
    AILayerPtr in, conv, out;
};

std::string check_error(PassRun& run) {
    return error_of<AssertionError>([&] { gated_run<TensorConsistencyChecker>(run); });
}

TEST(TensorConsistencyChecker, AnAgreeingGraphPassesUnchanged) {
    PassRun run;
    Chain c(run);
    const Ran r = gated_run<TensorConsistencyChecker>(run);
    EXPECT_EQ(r.outcome, AIPassOutcome::UNCHANGED);
}

TEST(TensorConsistencyChecker, EachDisagreementIsNamedWithItsEdge) {
    struct Case {
        const char* what;
        std::function<void(Chain&)> spoil;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"producer shape",
         [](Chain& c) { c.conv->get_all_shapes().output_c[0] = shp({4, 4, 6}, {SM::H, SM::W, SM::CH}); },
         "tensor y on edge conv:0 -> out:0: C shape (H: 4, W: 4, CH: 8) differs from the producer's output shape (H: 4, W: 4, CH: 6)"},
        {"consumer shape",
         [](Chain& c) { c.conv->get_all_shapes().input_dl[0] = shp({1, 2, 2, 2}, {SM::BATCH, SM::H, SM::W, SM::CH}); },
         "tensor x on edge in:0 -> conv:0: model shape (BATCH: 1, H: 4, W: 4, CH: 2) differs from the consumer's input shape (BATCH: 1, H: 2, W: 2, CH: 2)"},
        {"consumer format", [](Chain& c) { c.out->set_format("c_in_0", float_fmt()); },
         "tensor y on edge conv:0 -> out:0: format (SIGNED, 8 bit, C Size: 8 bits) differs from the consumer's c_in_0 "
         "(FLOAT, 32 bit, C Size: 32 bits)"},
        {"producer format", [](Chain& c) { c.in->set_format("c_out_0", float_fmt()); },
         "tensor x on edge in:0 -> conv:0: format (SIGNED, 8 bit, C Size: 8 bits) differs from the producer's c_out_0 "
         "(FLOAT, 32 bit, C Size: 32 bits)"},
        {"edge without tensor",
         [](Chain& c) {
             c.net.layer("extra", {"conv"});
         },
         "1 of the 1 edge(s) conv -> extra carry no tensor"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PassRun run;
        Chain c(run);
        k.spoil(c);
        const std::string text = check_error(run);
        EXPECT_TRUE(text.starts_with("1 tensor disagreement(s):\n  ")) << text;
        EXPECT_NE(text.find(k.fault), std::string::npos) << text;
    }
}

TEST(TensorConsistencyChecker, AConsumerMissingFromTheTensorIsAFault) {
    PassRun run;
    Chain c(run);
    const AITensorPtr y = c.net.graph->get_edge_tensors(c.conv, c.out).front();
    y->set_shapes(ShapeEntry(std::make_shared<OutputShapes>()), Direction::OUTPUT, Implementation::C);
    EXPECT_NE(check_error(run).find("tensor y on edge conv:0 -> out:0: no C shape for its consumer"),
              std::string::npos);
}

// A constant's tensor carries its reader's view of it (an element-wise layer merges the axes it
// broadcasts along alike): a view that merges neighbouring axes or drops axes of one holds the
// constant's bytes in their order and agrees; one that reorders its sizes, or the same merge on an
// activation's tensor, is a fault.
TEST(TensorConsistencyChecker, AConstantReadThroughAMergedViewAgreesAndAReorderedOneDoesNot) {
    struct Case {
        const char* what;
        AIShapePtr record;
        AIShapePtr view;
        AITensor::TYPES type;
        bool agrees;
    };
    const std::vector<Case> cases = {
        {"axes merged", shp({5, 5, 4}, {SM::H, SM::W, SM::CH}), shp({1, 1, 100}, {SM::H, SM::W, SM::CH}),
         AITensor::TYPES::PLACEHOLDER, true},
        {"an axis of one dropped", shp({1, 3, 1, 1}, {SM::D, SM::H, SM::W, SM::CH}), shp({1, 3, 1}, {SM::H, SM::W, SM::CH}),
         AITensor::TYPES::PLACEHOLDER, true},
        {"sizes reordered", shp({4, 5, 1}, {SM::H, SM::W, SM::CH}), shp({5, 4, 1}, {SM::H, SM::W, SM::CH}),
         AITensor::TYPES::PLACEHOLDER, false},
        {"an activation merged", shp({5, 5, 4}, {SM::H, SM::W, SM::CH}), shp({1, 1, 100}, {SM::H, SM::W, SM::CH}),
         AITensor::TYPES::ACTIVATIONS, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PassRun run;
        Chain c(run);
        const AILayerPtr w = c.net.layer("w");
        c.conv->get_all_shapes().input_dl.resize(2);
        c.conv->get_all_shapes().input_c = {c.conv->get_all_shapes().input_c[0], k.view};
        w->get_all_shapes().output_c = {k.record};
        TensorShapes ts;
        ViewShapes iv, ov;
        iv.insert_or_assign(Implementation::C, ShapeEntry(k.view));
        ov.insert_or_assign(Implementation::C,
                            ShapeEntry(std::make_shared<OutputShapes>(OutputShapes{{ConsumerKey{c.conv.get(), 1}, k.view}})));
        ts.insert_or_assign(Direction::INPUT, iv);
        ts.insert_or_assign(Direction::OUTPUT, ov);
        c.net.graph->add_edge(w.get(), c.conv.get(), 0, 1);
        c.net.graph->add_tensor(w.get(), c.conv.get(), c.net.graph->create_tensor("k", std::move(ts), k.type));
        if (k.agrees) {
            EXPECT_EQ(gated_run<TensorConsistencyChecker>(run).outcome, AIPassOutcome::UNCHANGED);
        } else {
            EXPECT_NE(check_error(run).find("tensor k on edge w:0 -> conv:1: C shape " + k.view->str() +
                                            " differs from the producer's output shape " + k.record->str()),
                      std::string::npos);
        }
    }
}

// A network input among the outputs and a port listed again each get a copy layer of their own
// (a Reshape to the same shape, marked so that it is never overlaid); the first listing of a
// port keeps it; a plain graph is skipped with its reason.
TEST(CopyAdder, GivesEachOutputABufferOfItsOwn) {
    {
        PassRun run;
        Chain plain(run);
        run.debug_all();
        EXPECT_FALSE(gated_run<CopyAdder>(run).gate);
        EXPECT_NE(run.console.text().find("Skipped: every output has a buffer of its own"), std::string::npos);
    }
    PassRun run;
    Chain c(run);
    // The model's formats, which are what the graph holds when the pass runs (two kinds, so that
    // each copy is seen to take its own source's).
    c.in->set_format("out_0", int8_fmt());
    c.conv->set_format("out_0", float_fmt());
    // outputs: conv, in, conv again, in again
    c.net.graph->set_output_layers(std::vector<LayerOutput>{{c.conv, 0}, {c.in, 0}, {c.conv, 0}, {c.in, 0}});
    EXPECT_EQ(CopyAdder::outputs_needing_copy(*c.net.graph),
              (std::vector<std::string>{"in:0 (a network input)", "conv:0 (listed twice)", "in:0 (a network input)"}));
    const Ran first = gated_run<CopyAdder>(run);
    ASSERT_TRUE(first.gate);
    EXPECT_EQ(first.outcome, AIPassOutcome::SUCCESS);
    const std::vector<LayerOutput> outputs = c.net.graph->get_output_layers();
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_EQ(outputs[0].first, c.conv);
    struct Want {
        std::size_t position;
        const char* name;
        AILayerPtr source;
    };
    for (const Want& w : {Want{1, "in_0_copy", c.in}, Want{2, "conv_0_copy", c.conv}, Want{3, "in_0_copy_2", c.in}}) {
        SCOPED_TRACE(w.name);
        const AILayerPtr& copy = outputs[w.position].first;
        EXPECT_EQ(copy->get_name(), w.name);
        EXPECT_EQ(outputs[w.position].second, 0);
        EXPECT_EQ(copy->get_type_name(), "reshape");
        EXPECT_TRUE(copy->get_attribute(CopyAdder::kCopyAttribute, Value(false)).as_bool());
        const auto preds = c.net.graph->get_predecessor_layers_with_ports(copy.get());
        ASSERT_EQ(preds.size(), 1u);
        EXPECT_EQ(preds[0].first, w.source);
        EXPECT_EQ(preds[0].second, (EdgeOrder{0, 0}));
        const AIShapePtr& from = w.source->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
        EXPECT_EQ(*copy->get_shapes(Direction::INPUT, Implementation::DL).at(0), *from);
        EXPECT_EQ(*copy->get_shapes(Direction::OUTPUT, Implementation::DL).at(0), *from);
        EXPECT_EQ(*copy->get_format("in_0"), *w.source->get_format("out_0"));
        EXPECT_EQ(*copy->get_format("out_0"), *w.source->get_format("out_0"));
    }
    // Every output now has a producer port of its own: the pass has nothing left to do.
    EXPECT_TRUE(CopyAdder::outputs_needing_copy(*c.net.graph).empty());
    EXPECT_FALSE(gated_run<CopyAdder>(run).gate);
}

// An Identity kept as a network output has no kernel: the output becomes the port it passes on,
// copied where that port needs a buffer of its own (a network input, a constant, a port listed
// before), and the identity goes.
TEST(CopyAdder, AnIdentityOutputTakesItsSourcePortOrACopyOfIt) {
    struct Case {
        const char* what;
        std::vector<std::string> outputs;  // "id_<source>" is an Identity fed by that layer
        std::vector<std::string> reasons;  // outputs_needing_copy
        std::vector<std::string> after;    // the output layers once the pass ran
    };
    const std::vector<Case> cases = {
        {"after a computing layer", {"id_conv"}, {"id_conv:0 (an identity)"}, {"conv"}},
        {"of a network input", {"id_in"}, {"id_in:0 (a network input)"}, {"in_0_copy"}},
        {"of a constant", {"id_w"}, {"id_w:0 (a constant)"}, {"w_0_copy"}},
        {"after the port listed before it", {"conv", "id_conv"}, {"id_conv:0 (listed twice)"}, {"conv", "conv_0_copy"}},
        {"before the port listed again", {"id_conv", "conv"}, {"id_conv:0 (an identity)", "conv:0 (listed twice)"},
         {"conv", "conv_0_copy"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PassRun run;
        Chain c(run);
        c.in->set_format("out_0", float_fmt());
        c.conv->set_format("out_0", float_fmt());
        auto w = std::make_shared<AnaPlaceholder>(AILayerDescription{.name = "w", .layer_type = AILayerType::PLACEHOLDER});
        w->finish_construction();
        c.net.add(w);
        w->get_all_shapes().output_dl = {shp({1, 4}, {SM::BATCH, SM::CH})};
        w->set_format("out_0", float_fmt());
        std::vector<LayerOutput> outputs;
        for (const std::string& o : k.outputs) {
            if (!o.starts_with("id_")) {
                outputs.push_back({c.net.layers.at(o), 0});
                continue;
            }
            AILayerDescription d;
            d.name = o;
            d.layer_type = AILayerType::IDENTITY;
            outputs.push_back({c.net.add(AILayerFactory::standard().create_layer(std::move(d)), {o.substr(3)}), 0});
        }
        c.net.graph->set_output_layers(outputs);
        EXPECT_EQ(CopyAdder::outputs_needing_copy(*c.net.graph), k.reasons);
        const Ran ran = gated_run<CopyAdder>(run);
        if (!ran.gate) {
            ADD_FAILURE() << "skipped";
            continue;
        }
        EXPECT_EQ(ran.outcome, AIPassOutcome::SUCCESS);
        std::vector<std::string> after;
        for (const auto& [layer, port] : c.net.graph->get_output_layers()) {
            after.push_back(layer->get_name());
            EXPECT_EQ(port, 0);
        }
        EXPECT_EQ(after, k.after);
        for (const std::string& n : names(*c.net.graph)) EXPECT_FALSE(n.starts_with("id_")) << n;
        EXPECT_TRUE(CopyAdder::outputs_needing_copy(*c.net.graph).empty());
    }
}

// The weight-channel mapping answers "skip" on the plain channel-last graph: no reshape there
// reads a channel-first activation (a relabelled model input would be one).
TEST(GatedAnalysisPasses, SkipOnAPlainGraph) {
    PassRun run;
    Chain plain(run);
    run.debug_all();
    EXPECT_FALSE(gated_run<CFormatsWeightsChannelsMapper>(run).gate);
    EXPECT_NE(run.console.text().find("Skipped: no reshape reads a channel-first activation"), std::string::npos);
}

}  // namespace
