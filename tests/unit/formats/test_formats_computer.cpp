// The format computation pass on small graphs: complete records, the first gap named, the
// state left by a failure, and the graph's recordings with the run's transpose flags.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/middleend/formats/formats_computer.hpp"
#include "unit/formats/formats_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

using namespace formats_testing;
using testing_support::message_of;

AIPassOutcome run_pass(Net& net) {
    FormatsComputer pass;
    pass.initialize(net.run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

// Input (s8) -> conv (weights, bias) -> add (second input a placeholder) -> graph output. Input
// ports take the producers' output formats, outputs follow the inputs, parameter formats stay.
TEST(FormatsComputer, EveryLayerGetsACompleteRecord) {
    Net net;
    auto in = net.add("in", opaque(0, 1), {}, {{"out_0", s8()}}, AILayerType::INPUT);
    auto conv = net.add("conv", opaque(1, 1), {{in, 0}}, {{"weights", s8(0.5)}, {"bias", q(AIFormatType::SIGNED, 32, 0.05, 0)}});
    conv->param_names = {"weights", "bias"};
    conv->set_format("c_out_0", f32());  // a generated-code key is neither checked nor dropped
    auto cst = net.add("cst", opaque(0, 1), {}, {{"out_0", f32()}}, AILayerType::PLACEHOLDER);
    auto add = net.add("add", opaque(2, 1), {{conv, 0}, {cst, 0}}, {});
    net.outputs({{add, 0}});
    net.debug();

    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
    // One computing line per layer, each entry of the stored map with its format's text.
    EXPECT_EQ(net.log_lines("Computing formats of").size(), 4u);
    const auto entries = net.log_lines("weights: ");
    EXPECT_NE(std::find(entries.begin(), entries.end(), "weights: " + s8(0.5)->str()), entries.end());
    EXPECT_EQ(*conv->get_format("in_0"), *s8());
    EXPECT_EQ(*conv->get_format("out_0"), *s8());
    EXPECT_EQ(*conv->get_format("weights"), *s8(0.5));
    EXPECT_EQ(*conv->get_format("c_out_0"), *f32());
    EXPECT_EQ(*add->get_format("in_0"), *s8());
    EXPECT_EQ(*add->get_format("in_1"), *f32());
    // Inputs that disagree give a float output under the base rule.
    EXPECT_EQ(*add->get_format("out_0"), *f32());

    // A graph whose layers carry complete formats is computed again and still reports SUCCESS.
    AIPass::clear();
    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
}

// The first gap, inputs before outputs before parameters; a present entry without a format is
// a gap; the ports counted from the input shapes and the output count, not from the edges.
TEST(FormatsComputer, NamesTheFirstFormatNotComputed) {
    struct Case {
        const char* what;
        int n_in, n_out;
        std::vector<std::pair<std::string, AIFormatPtr>> computed;
        std::vector<std::string> params;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"two input shapes, one edge", 2, 1, {{"in_0", s8()}, {"out_0", s8()}}, {}, "Format not computed for in_1"},
        {"empty entry", 1, 1, {{"in_0", nullptr}, {"out_0", s8()}}, {}, "Format not computed for in_0"},
        {"inputs first", 1, 1, {{"out_1", s8()}}, {"weights"}, "Format not computed for in_0"},
        {"second output", 1, 2, {{"in_0", s8()}, {"out_0", s8()}}, {}, "Format not computed for out_1"},
        {"parameter", 1, 1, {{"in_0", s8()}, {"out_0", s8()}, {"weights", s8()}}, {"weights", "bias"},
         "Format not computed for bias of layer (identity)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        auto in = net.add("in", opaque(0, 1), {}, {{"out_0", s8()}}, AILayerType::INPUT);
        auto layer = net.add("layer", opaque(c.n_in, c.n_out), {{in, 0}}, {});
        layer->param_names = c.params;
        AIFormatMap m;
        for (const auto& [k, f] : c.computed) m.insert_or_assign(k, f);
        layer->computed = m;
        EXPECT_EQ(message_of<AssertionError>([&] { run_pass(net); }), c.message);
        // The failing layer's map is stored before the check.
        EXPECT_EQ(layer->get_formats().keys(), m.keys());
    }
}

// A merged layer's parameters are the layer's too: each needs a format.
TEST(FormatsComputer, MergedLayersParametersAreChecked) {
    Net net;
    auto in = net.add("in", opaque(0, 1), {}, {{"out_0", s8()}}, AILayerType::INPUT);
    auto conv = net.add("conv", opaque(1, 1), {{in, 0}}, {{"weights", s8()}});
    conv->param_names = {"weights"};
    auto bn = testing_support::stand_in("bn");
    bn->param_names = {"scale"};
    conv->add_merged_layer(bn, {});
    EXPECT_EQ(message_of<AssertionError>([&] { run_pass(net); }), "Format not computed for scale of conv (identity)");
    AIPass::clear();
    conv->set_format("scale", f32());
    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
}

// When the third of five layers fails, the first two and the third hold their new maps, the
// last two their old ones, and neither the recordings nor the flags change.
TEST(FormatsComputer, AFailureLeavesTheLaterLayersAndTheRecordingsAlone) {
    Net net;
    auto in = net.add("in", opaque(0, 1), {}, {{"out_0", s8()}}, AILayerType::INPUT);
    auto a = net.add("a", opaque(1, 1), {{in, 0}}, {{"in_0", f32()}});
    auto bad = net.add("bad", opaque(1, 1), {{a, 0}}, {});
    bad->computed = AIFormatMap{};
    auto d = net.add("d", opaque(1, 1), {{bad, 0}}, {{"in_0", f32()}, {"out_0", f32()}});
    auto e = net.add("e", opaque(1, 1), {{d, 0}}, {{"in_0", f32()}, {"out_0", f32()}});
    net.outputs({{e, 0}});
    net.graph->set_original_transpose_outputs({true});
    net.run.ir.get_input_output()->transpose_output = {true};
    d->set_format("in_0", u8());

    EXPECT_EQ(message_of<AssertionError>([&] { run_pass(net); }), "Format not computed for in_0");
    EXPECT_EQ(*a->get_format("in_0"), *f32());  // its own entry kept
    EXPECT_EQ(*a->get_format("out_0"), *f32());  // derived from it
    EXPECT_TRUE(bad->get_formats().empty());
    EXPECT_EQ(*d->get_format("in_0"), *u8());
    EXPECT_EQ(e->get_formats().keys(), (std::vector<std::string>{"in_0", "out_0"}));
    EXPECT_TRUE(net.graph->get_original_inputs().empty());
    EXPECT_TRUE(net.graph->get_original_outputs().empty());
    EXPECT_EQ(net.graph->get_original_transpose_outputs(), std::vector<bool>{true});
    EXPECT_EQ(net.run.ir.get_input_output()->transpose_output, std::vector<bool>{true});
}

// After every layer: the graph records its head layers, outputs and the imported layout
// transposes there; the run's flags become new lists of false, one per input and output.
TEST(FormatsComputer, RecordsTheGraphAndResetsTheTransposeFlags) {
    Net net;
    ValueMap at_input;
    at_input.insert_or_assign("original_transpose_input", Value(true));
    ValueMap at_output;
    at_output.insert_or_assign("original_transpose_output", Value(true));
    auto in1 = net.add("in1", opaque(0, 1), {}, {{"out_0", f32()}}, AILayerType::INPUT);
    auto in2 = net.add("in2", opaque(0, 1), {}, {{"out_0", f32()}}, AILayerType::INPUT);
    auto t1 = net.add("t1", transparent(), {{in1, 0}}, {}, AILayerType::TRANSPOSE, at_input);
    auto add = net.add("add", opaque(2, 1), {{t1, 0}, {in2, 0}}, {});
    auto t2 = net.add("t2", transparent(), {{add, 0}}, {}, AILayerType::TRANSPOSE, at_output);
    // An unmarked transpose and a marked layer that is no transpose count as nothing.
    auto t3 = net.add("t3", transparent(), {{add, 0}}, {}, AILayerType::TRANSPOSE);
    auto id = net.add("id", transparent(), {{add, 0}}, {}, AILayerType::IDENTITY, at_output);
    net.outputs({{t3, 0}, {t2, 0}, {id, 0}});
    net.run.ir.get_input_output()->transpose_input = {true, true, true};

    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
    EXPECT_EQ(net.graph->get_original_inputs(), (std::vector<AILayerPtr>{in1, in2}));
    EXPECT_EQ(net.graph->get_original_outputs(), net.graph->get_output_layers());
    EXPECT_EQ(net.graph->get_original_transpose_inputs(), (std::vector<bool>{true, false}));
    EXPECT_EQ(net.graph->get_original_transpose_outputs(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(net.run.ir.get_input_output()->transpose_input, (std::vector<bool>{false, false}));
    EXPECT_EQ(net.run.ir.get_input_output()->transpose_output, (std::vector<bool>{false, false, false}));
}

// A graph without layers: nothing computed, the recordings and flags still made.
TEST(FormatsComputer, EmptyGraph) {
    Net net;
    net.run.ir.get_input_output()->transpose_input = {true};
    net.graph->set_original_transpose_inputs({true});
    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
    EXPECT_TRUE(net.graph->get_original_transpose_inputs().empty());
    EXPECT_TRUE(net.run.ir.get_input_output()->transpose_input.empty());
}

}  // namespace
}  // namespace corvane
