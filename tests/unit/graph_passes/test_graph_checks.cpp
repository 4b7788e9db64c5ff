// The smaller passes around the simplification: the sanity check, the report's model
// description, the cast-removal loop, the output forcer and the JSON format passes.
#include <gtest/gtest.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/report/report.hpp"
#include "passes/middleend/graph/graph_desc_generator.hpp"
#include "passes/middleend/graph/output_forcer.hpp"
#include "passes/middleend/graph/rm_unuseful_cast.hpp"
#include "passes/middleend/graph/sanity_checker.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "unit/graph_passes/graph_fixture.hpp"
#include "unit/support/error_text.hpp"

using namespace corvane;
using namespace corvane::graph_test;
using testing_support::message_of;

namespace {

// in -> a -> b, every output shaped, b the network output.
struct Sound {
    PassRun r;
    Net n{r};
    std::shared_ptr<Probe> in, a, b;
    Sound() {
        in = n.probe("in", {}, AILayerType::INPUT);
        a = n.probe("a", {{in, 0}});
        b = n.probe("b", {{a, 0}});
        for (auto& l : {in, a, b}) l->set_shapes({bc(1, 2)}, Direction::OUTPUT, Implementation::DL);
        n.outputs({{b, 0}});
    }
    std::string check_error() {
        SanityChecker pass;
        pass.initialize(r.ir);
        return message_of<InvalidModelError>([&] { pass.exec(); });
    }
};

}  // namespace

TEST(SanityChecker, ASoundGraphPassesUnchanged) {
    Sound s;
    EXPECT_EQ(run_pass<SanityChecker>(s.r), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(s.n.names(), (std::vector<std::string>{"in", "a", "b"}));
}

TEST(SanityChecker, EachFaultIsAModelErrorNamingTheLayer) {
    {
        Sound s;
        s.n.graph->add_edge(s.b, s.a, 0, 1);
        EXPECT_EQ(s.check_error(), "The graph has a cycle through layer a");
    }
    {
        Sound s;
        s.a->set_shapes({}, Direction::OUTPUT, Implementation::DL);
        EXPECT_EQ(s.check_error(), "Layer a has no output shape");
    }
    {
        Sound s;
        s.a->set_shapes({bc(1, 2), nullptr}, Direction::OUTPUT, Implementation::DL);
        EXPECT_EQ(s.check_error(), "Layer a has no shape for its output 1");
    }
    {
        Sound s;
        s.n.graph->add_edge(s.in, s.b, 1, 1);
        EXPECT_EQ(s.check_error(), "Layer in feeds b from its output 1, which has no shape");
    }
    {
        Sound s;
        s.n.graph->set_output_layers(std::vector<LayerOutput>{});
        EXPECT_EQ(s.check_error(), "The network has no output");
    }
    {
        Sound s;
        s.n.outputs({{s.b, 2}});
        EXPECT_EQ(s.check_error(), "Network output 2 of layer b does not exist");
    }
}

TEST(GraphDescGenerator, BuildsTheReportOnlyWhenThereIsOne) {
    {
        PassRun r;
        Net n(r);
        run_pass<GraphDescGenerator>(r, false);
    }
    PassRun r;
    Net n(r);
    auto in = n.probe("in", {}, AILayerType::INPUT);
    n.outputs({{in, 0}});
    ValueMap model;
    model.insert_or_assign("name", Value(std::string("net")));
    model.insert_or_assign("signature", Value(std::string("0x5eed")));
    n.network->set_model(std::move(model));
    r.ir.set_report(make_owned<Report>(r.context(), *r.ir.get_solution()));
    EXPECT_EQ(run_pass<GraphDescGenerator>(r), AIPassOutcome::SUCCESS);
    EXPECT_EQ(message_of<AssertionError>([&] { r.ir.get_report()->build(r.ir); }), "Already Built")
        << "the pass built it";
}

TEST(RmUnusefulCast, HooksAreAskedUntilAWholeWalkChangesNothing) {
    PassRun r;
    Net n(r);
    auto in = n.probe("in", {}, AILayerType::INPUT);
    auto cast = n.probe("cast", {{in, 0}});
    auto out = n.probe("out", {{cast, 0}});
    n.outputs({{out, 0}});
    // The first layer's hook has work only once the later cast is gone: a second walk is needed.
    cast->cast_hook = [&](AIGraph& g) {
        g.remove_layer(cast, true);
        return true;
    };
    int in_changes = 0;
    in->cast_hook = [&](AIGraph& g) {
        if (g.contains(cast) || in_changes > 0) return false;
        ++in_changes;
        return true;
    };
    EXPECT_EQ(run_pass<RmUnusefulCast>(r), AIPassOutcome::SUCCESS);
    EXPECT_EQ(cast->cast_calls, 1) << "a removed layer is not asked again";
    EXPECT_EQ(in->cast_calls, 3) << "walks: the cast goes, the input changes, nothing changes";
    EXPECT_EQ(in_changes, 1);
    EXPECT_EQ(n.names(), (std::vector<std::string>{"in", "out"}));

    PassRun r2;
    Net m(r2);
    auto only = m.probe("only", {}, AILayerType::INPUT);
    m.outputs({{only, 0}});
    EXPECT_EQ(run_pass<RmUnusefulCast>(r2), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(only->cast_calls, 1);
}

TEST(RmUnusefulCast, AHookThatNeverSettlesIsAnError) {
    PassRun r;
    Net n(r);
    auto in = n.probe("in", {}, AILayerType::INPUT);
    in->cast_hook = [](AIGraph&) { return true; };
    n.outputs({{in, 0}});
    RmUnusefulCast pass;
    pass.initialize(r.ir);
    EXPECT_EQ(message_of<AssertionError>([&] { pass.exec(); }), "Cast removal did not settle after 2 walks over the graph");
}

TEST(OutputForcer, SkippedWithoutAnOutputTypeElseRunsOnTheNetwork) {
    {
        PassRun r;
        run_pass<OutputForcer>(r, false);
    }
    PassRun r;
    r.context().set_option("generate.outputs_type", "uint8");
    OutputForcer pass;
    pass.initialize(r.ir);
    ASSERT_TRUE(pass.has_to_be_executed());
    // Built now (tests/unit/conversions/test_output_forcer.cpp): without a network it says so.
    EXPECT_EQ(message_of<AssertionError>([&] { pass.exec(); }), "OutputForcer: the network has no default graph");
}

// The formats file the user names (--quantize) is not applied yet: without one both passes are
// skipped; with one they run and stop the run by name rather than let it succeed without the
// user's formats.
TEST(FormatsJsonPasses, SkippedWithoutAFormatsFileAndRefusedWithOne) {
    PassRun r;
    run_pass<FormatsJsonImporter>(r, false);
    run_pass<FormatsJsonPropagator>(r, false);
    r.context().set_option("generate.quantization_conf", "q.json");
    AIPass::clear();
    FormatsJsonImporter importer;
    importer.initialize(r.ir);
    EXPECT_TRUE(importer.has_to_be_executed());
    EXPECT_EQ(message_of<NotImplementedError>([&] { importer.exec(); }),
              "a formats file (generate.quantization_conf)");
    FormatsJsonPropagator propagator;
    propagator.initialize(r.ir);
    EXPECT_TRUE(propagator.has_to_be_executed());
    EXPECT_EQ(message_of<NotImplementedError>([&] { propagator.exec(); }),
              "a formats file (generate.quantization_conf)");
}
