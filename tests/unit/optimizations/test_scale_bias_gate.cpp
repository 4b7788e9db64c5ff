// The scale-and-bias rewrite makes a layer of a class this build does not hold yet: the pass is
// not tried then (its element-wise layers keep computing the broadcast), and says why.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "passes/middleend/optimizations/declarative_passes.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace {

bool runs(testing_support::PassRun& run, const std::string& name) {
    AIPass::clear();
    auto pass = pass_class(name).create();
    pass->initialize(run.ir);
    return pass->has_to_be_executed();
}

TEST(ScaleBiasGate, TheRewriteIsSkippedWhileItsLayerClassIsNotBuilt) {
    EXPECT_TRUE(standard_factory_builds(AILayerType::ELTWISE));
    EXPECT_TRUE(standard_factory_builds(AILayerType::PLACEHOLDER));
    ASSERT_FALSE(standard_factory_builds(AILayerType::SCALE_BIAS)) << "built now: the gate lets the pass run";

    testing_support::PassRun run;
    run.context().net_type = "tflite";
    auto net = make_owned<AINetwork>("net");
    AIGraphPtr graph = net->add_graph(&run.context(), "main", true);
    auto in = testing_support::stand_in("in", AILayerType::INPUT);
    in->set_context(&run.context());
    graph->add_layer(in);
    run.ir.set_network(std::move(net));
    run.debug_all();
    EXPECT_FALSE(runs(run, "OptEltwiseToScaleBias"));
    EXPECT_NE(run.console.text().find("OptEltwiseToScaleBias: skipped, the ScaleBias layer class is not built"),
              std::string::npos)
        << run.console.text();
    // Another rewrite of the same template gate still runs.
    EXPECT_TRUE(runs(run, "OptSplitEinsum"));
}

}  // namespace
}  // namespace corvane
