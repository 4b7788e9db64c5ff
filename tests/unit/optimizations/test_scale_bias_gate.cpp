// A declarative rewrite names the layer classes it creates: while one of them is not built the
// pass is not tried (the layers it would replace keep computing) and says why; a row that serves
// a feature the user asked for stops instead. The scale-and-bias rewrites are such rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "passes/middleend/optimizations/declarative_passes.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace {

// A declarative pass bound to a row of the test's own.
class StandInRewritePass final : public DeclarativeOptimizationPass {
public:
    explicit StandInRewritePass(const DeclarativePassRow& row) : DeclarativeOptimizationPass(row) {}
};

// A run over a network of one input layer, with debug lines on.
struct GateRun {
    testing_support::PassRun run;
    GateRun() {
        run.context().net_type = "tflite";
        auto net = make_owned<AINetwork>("net");
        AIGraphPtr graph = net->add_graph(&run.context(), "main", true);
        auto in = testing_support::stand_in("in", AILayerType::INPUT);
        in->set_context(&run.context());
        graph->add_layer(in);
        run.ir.set_network(std::move(net));
        run.debug_all();
    }
    bool runs(AIPass& pass) {
        AIPass::clear();
        pass.initialize(run.ir);
        return pass.has_to_be_executed();
    }
    bool runs(const std::string& name) { return runs(*pass_class(name).create()); }
};

DeclarativePassRow row(AIPassType kind, std::vector<AILayerType> products, std::optional<RunFeature> feature = {}) {
    return {"StandInRewrite", kind, {.flag = true, .optional = true}, DeclarativeGate::ALWAYS, "", feature,
            "a rewrite of the test", std::move(products)};
}

TEST(RewriteProducts, ARowWhoseProductIsNotBuiltSkipsWithTheReason) {
    // No layer class of this build makes strided slices.
    ASSERT_FALSE(standard_factory_builds(AILayerType::STRIDED_SLICE));
    ASSERT_TRUE(standard_factory_builds(AILayerType::RESHAPE));
    struct Case {
        const char* what;
        std::vector<AILayerType> products;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"no product declared", {}, true},
        {"a built product", {AILayerType::RESHAPE}, true},
        {"an unbuilt product", {AILayerType::STRIDED_SLICE}, false},
        {"an unbuilt product after a built one", {AILayerType::RESHAPE, AILayerType::STRIDED_SLICE}, false},
    };
    for (const Case& c : cases) {
        GateRun g;
        const DeclarativePassRow r = row(AIPassType::RADORIX, c.products);
        StandInRewritePass pass(r);
        EXPECT_EQ(g.runs(pass), c.runs) << c.what;
        const bool said = g.run.console.text().find("StandInRewrite: skipped, the StridedSlice layer class is not built") !=
                          std::string::npos;
        EXPECT_EQ(said, !c.runs) << c.what << ": " << g.run.console.text();
    }
}

TEST(RewriteProducts, AFeatureRowWhoseProductIsNotBuiltStops) {
    GateRun g;
    const DeclarativePassRow r = row(AIPassType::RADORIX, {AILayerType::STRIDED_SLICE}, RunFeature::FORMATS_FILE);
    StandInRewritePass pass(r);
    EXPECT_EQ(testing_support::message_of<NotImplementedError>([&] { (void)g.runs(pass); }),
              "a formats file (generate.quantization_conf)");
}

TEST(RewriteProducts, TheScaleAndBiasRewritesDeclareTheirClassAndRunNowItIsBuilt) {
    EXPECT_TRUE(standard_factory_builds(AILayerType::SCALE_BIAS));
    for (const char* name : {"OptEltwiseToScaleBias", "OptMergeAddMul"})
        EXPECT_EQ(declarative_pass_row(name).products, std::vector<AILayerType>{AILayerType::SCALE_BIAS}) << name;
    GateRun g;
    EXPECT_TRUE(g.runs("OptEltwiseToScaleBias")) << g.run.console.text();
    // The integer merge's row suits no objective: a plain run does not try it.
    EXPECT_FALSE(g.runs("OptMergeAddMul"));
    EXPECT_EQ(g.run.console.text().find("layer class is not built"), std::string::npos) << g.run.console.text();
}

}  // namespace
}  // namespace corvane
