// The simplifier's three walks on small graphs, its run decision and its outcome.
#include <gtest/gtest.h>

#include "irs/base/context.hpp"
#include "passes/middleend/graph/simplifier.hpp"
#include "unit/graph_passes/graph_fixture.hpp"

namespace unity_test_simplifier {

using namespace corvane;
using namespace corvane::graph_test;

namespace {

// Goes through run_pass, so the outcome compared in these tests is the one the pass run reports,
// not a value read from the pass object.
AIPassOutcome run_simplifier(PassRun& r) { return run_pass<Simplifier>(r); }

}  // namespace

// Checks the run decision alone; no graph is walked. For EXPORT_ONNX the option must be true, 1 or
// "True": the lower-case text "true", 0, false and an unset value all keep the pass out. The other
// two commands run whatever the option holds, as ANALYZE with an unset value and GENERATE with
// false show.
TEST(Simplifier, RunsEverywhereButAnOnnxExportWithoutInferenceOptimisation) {
    struct Case {
        std::string command;
        OptionValue optimize_inference;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"EXPORT_ONNX", OptionValue(), false},     {"EXPORT_ONNX", false, false}, {"EXPORT_ONNX", "true", false},
        {"EXPORT_ONNX", 0, false},                 {"EXPORT_ONNX", true, true},   {"EXPORT_ONNX", 1, true},
        {"EXPORT_ONNX", "True", true},             {"ANALYZE", OptionValue(), true}, {"GENERATE", false, true},
    };
    for (const Case& c : cases) {
        PassRun r;
        Net n(r);
        r.context().set_option("general.command", c.command);
        r.context().set_option("export-onnx.optimize_inference", c.optimize_inference);
        Simplifier pass;
        // The options are set before initialize, so the decision sees them whether the pass reads
        // them here or in has_to_be_executed.
        pass.initialize(r.ir);
        EXPECT_EQ(pass.has_to_be_executed(), c.runs) << c.command << " " << c.optimize_inference.dump();
    }
}

TEST(Simplifier, AGraphWithNothingToRemoveIsUnchanged) {
    PassRun r;
    debug_quietly(r);
    Net n(r);
    auto in = n.probe("in", {}, AILayerType::INPUT);
    auto a = n.probe("a", {{in, 0}});
    n.outputs({{a, 0}});
    // Drops whatever building the net printed, so the lines checked below come from the run alone.
    r.console.clear();
    EXPECT_EQ(run_simplifier(r), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(n.names(), (std::vector<std::string>{"in", "a"}));
    // The three allowed texts are the headings of the walks, printed even when nothing goes.
    // Another line starting with "Removing", such as "Removing bad input zero", would report a
    // removal and fails the test.
    for (const auto& line : r.console.lines())
        EXPECT_TRUE(line.rfind("Removing", 0) != 0 || line == "Removing layers to be removed" || line == "Removing nops" ||
                    line == "Removing layer without successor")
            << line;
}

TEST(Simplifier, EveryRemovalIsReportedWhicheverWalkMadeIt) {
    // A flagged layer (walk 1) and a dead branch (walk 3): nothing for walk 2, yet both changed the graph.
    PassRun r;
    Net n(r);
    auto in = n.probe("in", {}, AILayerType::INPUT);
    auto flagged = n.probe("flagged", {{in, 0}});
    flagged->flagged = true;
    auto out = n.probe("out", {{flagged, 0}});
    n.outputs({{out, 0}});
    EXPECT_EQ(run_simplifier(r), AIPassOutcome::SUCCESS);
    EXPECT_EQ(n.names(), (std::vector<std::string>{"in", "out"}));
    // The reader of a removed layer must be wired to what that layer read: out now takes port 0 of
    // in.
    EXPECT_EQ(n.feeds(out).at(0), (std::pair<std::string, int>{"in", 0}));

    PassRun r2;
    Net m(r2);
    auto in2 = m.probe("in", {}, AILayerType::INPUT);
    auto a = m.probe("a", {{in2, 0}});
    // b reads a twice, so a is unread only when both of these links are gone.
    auto b = m.probe("b", {{a, 0}, {a, 0}});
    auto c = m.probe("c", {{b, 0}});
    auto kept = m.probe("kept", {{in2, 0}});
    m.outputs({{kept, 0}});
    EXPECT_EQ(run_simplifier(r2), AIPassOutcome::SUCCESS);
    EXPECT_EQ(m.names(), (std::vector<std::string>{"in", "kept"})) << "a chain nobody reads goes in one walk";
    // in2 fed a and kept; a removal that left a stale link behind would still count 2 here.
    EXPECT_EQ(m.graph->get_successor_layers(in2).size(), 1u);
}

// Once its neutral operand is dropped, add has a single input left and is bypassed as well, so out
// reads in directly. Both operand orders are tried, because the surviving input then sits at port
// 1 or at port 0.
TEST(Simplifier, ANeutralOperandGoesAndTheLayerWithIt) {
    struct Case {
        int zero_port;  // where the neutral constant feeds the addition
    };
    for (const Case& c : {Case{1}, Case{0}}) {
        PassRun r;
        debug_quietly(r);
        Net n(r);
        auto in = n.probe("in", {}, AILayerType::INPUT);
        auto zero = n.placeholder("zero", values({0}), ch(1));
        std::vector<LayerOutput> ins{{in, 0}, {zero, 0}};
        if (c.zero_port == 0) std::swap(ins[0], ins[1]);
        auto add = n.probe("add", ins);
        // The probe names zero as the input to drop; the value 0 alone is not what this test
        // relies on.
        add->bad = {zero};
        auto out = n.probe("out", {{add, 0}});
        n.outputs({{out, 0}});
        r.console.clear();
        EXPECT_EQ(run_simplifier(r), AIPassOutcome::SUCCESS);
        EXPECT_EQ(n.names(), (std::vector<std::string>{"in", "out"})) << "zero at port " << c.zero_port;
        EXPECT_EQ(n.feeds(out).at(0), (std::pair<std::string, int>{"in", 0}));
        EXPECT_NE(r.console.text().find("Removing bad input zero"), std::string::npos) << r.console.text();
    }
}

// Dropping an input and dropping a layer are separate steps. sum goes from three inputs to two, so
// it can't be replaced by one predecessor and stays, yet the outcome is SUCCESS because the graph
// changed.
TEST(Simplifier, ALayerLeftWithSeveralInputsStaysAndASharedConstantStaysForItsOtherUser) {
    PassRun r;
    Net n(r);
    auto in = n.probe("in", {}, AILayerType::INPUT);
    auto in2 = n.probe("in2", {}, AILayerType::INPUT);
    auto zero = n.placeholder("zero", values({0}), ch(1));
    auto sum = n.probe("sum", {{in, 0}, {zero, 0}, {in2, 0}});
    sum->bad = {zero};
    // mul has no bad input set, so its link to zero must survive the cut made for sum, at the same
    // port 1.
    auto mul = n.probe("mul", {{in, 0}, {zero, 0}});
    n.outputs({{sum, 0}, {mul, 0}});
    EXPECT_EQ(run_simplifier(r), AIPassOutcome::SUCCESS);
    EXPECT_TRUE(n.graph->contains(sum));
    EXPECT_EQ(n.graph->get_predecessor_layers(sum).size(), 2u);
    EXPECT_TRUE(n.graph->contains(zero)) << "mul still reads it";
    EXPECT_EQ(n.feeds(mul).at(1), (std::pair<std::string, int>{"zero", 0}));
}

// Having no successor is not enough to be removed: unused_in is kept as an input layer, and out as
// an output of the graph.
TEST(Simplifier, InputsAndOutputsWithoutSuccessorsStay) {
    PassRun r;
    Net n(r);
    auto unused_in = n.probe("unused_in", {}, AILayerType::INPUT);
    auto in = n.probe("in", {}, AILayerType::INPUT);
    auto out = n.probe("out", {{in, 0}});
    n.outputs({{out, 0}});
    EXPECT_EQ(run_simplifier(r), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(n.names(), (std::vector<std::string>{"unused_in", "in", "out"}));
}

// Both calls share one PassRun, so the first must leave nothing in it that stops or alters the
// second. The single layer is input and output at once.
TEST(Simplifier, SeveralInstancesRunInOneRun) {
    PassRun r;
    Net n(r);
    auto in = n.probe("in", {}, AILayerType::INPUT);
    n.outputs({{in, 0}});
    EXPECT_EQ(run_simplifier(r), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(run_simplifier(r), AIPassOutcome::UNCHANGED);
}

}  // namespace unity_test_simplifier
