/*
 * Checks the pass catalogue, the placeholder passes that stop with an error, and the template
 * shared by graph-rewriting passes. The catalogue tests create each class once and compare its
 * name, kind and C++ type with counts taken from the declaration macros. The template tests feed
 * scripted layers to a probe pass through a replaceable layer source, so the rewrite loop runs
 * without a real graph. That source and the layer list are process-wide state, which the fixture
 * resets after each test. In these tests a pass is initialised before it is queried or executed.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/exceptions.hpp"
#include "irs/objects/ai_network.hpp"
#include "passes/middleend/ai_optimization_pass.hpp"
#include "passes/pass_registry.hpp"
#include "passes/frontend/import_run_conditions.hpp"
#include "passes/middleend/optimizations/declarative_passes.hpp"
#include "passes/outside_passes.hpp"
#include "passes/pending_passes.hpp"
#include "passes/unbuilt_pass.hpp"
#include "unit/support/pass_test_support.hpp"

namespace corvane {
namespace unity_test_pass_registry {
namespace {

using testing_support::PassRun;

TEST(PassRegistry, CatalogueHasEveryClassOnceWithItsKind) {
    PassRun run;
    const auto& catalogue = pass_catalogue();
    ASSERT_EQ(catalogue.size(), 216u);
    std::set<std::string_view> names;
    std::size_t rewrites = 0, unbuilt = 0;
    for (const PassClass& c : catalogue) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        // Comparing addresses, not contents, shows that a lookup by name hands out the catalogue's
        // own entry and not a copy.
        EXPECT_EQ(&pass_class(c.name), &c);
        const std::unique_ptr<AIPass> pass = c.create();
        EXPECT_EQ(pass->get_type(), c.kind) << c.name;
        if (dynamic_cast<AIOptimizationPass*>(pass.get())) {
            ++rewrites;
            // MissingInputsAdder is bound to the template under a kind outside the rewrite range.
            EXPECT_TRUE(is_optimization_kind(c.kind) || c.name == "MissingInputsAdder") << c.name;
        }
        if (dynamic_cast<UnbuiltPass*>(pass.get())) ++unbuilt;
    }
    // The count matches only because each entry is created once in the loop and the lookup by name
    // creates nothing.
    EXPECT_EQ(AIPass::id_counter(), 216u) << "one object per creation";
    // 60 declarative rewrites and OptTime, which weighs its optimisations itself, and the
    // bound declarative passes (OptRmFlatten among them).
#define CORVANE_COUNT_DECLARATIVE(Name, Kind) +1
    // The macro turns each list entry into "+1", so the argument expands to 61u + 1u +1 +1 ... and
    // follows the list when an entry is added.
    EXPECT_EQ(rewrites, 61u + 1u CORVANE_DECLARATIVE_PASSES(CORVANE_COUNT_DECLARATIVE));
#undef CORVANE_COUNT_DECLARATIVE
    // Exactly the classes of the two unbuilt lists answer as unbuilt (the pending list shrinks as
    // passes get built; counting it here keeps this test out of every such change).
#define CORVANE_COUNT_PENDING(Name, Kind, Gated) +1
    // The leading 0 gives the expansions something to add to, so the expression still compiles
    // when a list is empty.
    constexpr std::size_t pending = 0 CORVANE_PENDING_PASSES(CORVANE_COUNT_PENDING)
        CORVANE_OUTSIDE_UNBUILT_PASSES(CORVANE_COUNT_PENDING) CORVANE_GATED_IMPORT_PASSES(CORVANE_COUNT_PENDING)
            CORVANE_FEATURE_GATED_PASSES(CORVANE_COUNT_PENDING);
#undef CORVANE_COUNT_PENDING
    EXPECT_EQ(unbuilt, pending);
}

TEST(PassRegistry, NamesAreKeptAsSpelt) {
    struct Case {
        const char* name;
        AIPassType kind;
    };
    for (const Case& c : {Case{"OptMergeConsetcutiveConversions", AIPassType::OPT_MERGE_CONSECUTIVE_CONVERSIONS},
                          Case{"OptTransposeScatterND_OE", AIPassType::OPT_TRANSPOSE_SCATTER_ND_OE},
                          Case{"OptTransposeGatherOE", AIPassType::RAMEVOK_OE},
                          Case{"ZaruzoReport", AIPassType::FUTARUK}, Case{"ReportsGenerator", AIPassType::FUTARUK},
                          Case{"KwarnEpochControllerPostProcess", AIPassType::KWARN_PP_EPOCH_CTRL},
                          Case{"UnreferencedNodePruner", AIPassType::UNREFERENCED_NODES_PRUNER},
                          Case{"ActivationsAllocator", AIPassType::VUVULAD}}) {
        // The table pairs registered spellings with kinds whose own spelling may differ, and two
        // names may share one kind, so neither can be derived from the other.
        EXPECT_EQ(pass_class(c.name).kind, c.kind) << c.name;
    }
    for (const char* wrong : {"OptMergeConsecutiveConversions", "OptTransposeScatterNDOE", ""}) {
        try {
            pass_class(wrong);
            // ADD_FAILURE records the failure without throwing, so the handler below cannot
            // swallow it.
            ADD_FAILURE() << wrong;
        } catch (const KeyError& e) {
            EXPECT_NE(e.message().find(wrong), std::string::npos);
        }
    }
}

TEST(PassRegistry, NamesTextIsAListOfQuotedNames) {
    EXPECT_EQ(pass_names_text({}), "[]");
    EXPECT_EQ(pass_names_text(pass_classes({"SupportedOps"})), "['SupportedOps']");
    // Order and repeats survive both steps: asking for Merge twice lists it twice.
    EXPECT_EQ(pass_names_text(pass_classes({"Merge", "CutModel", "Merge"})), "['Merge', 'CutModel', 'Merge']");
}

TEST(UnbuiltPass, RunsWhenReachedAndFailsNamingItsFeature) {
    PassRun run;
    // The stop names what the user asked for, never the pass.
    for (const auto& [name, feature] :
         {std::pair{"KwarnCodeCompiler", "the NPU compiler flow (an NPU target such as pelmokinpu, or --qv-kwarn)"},
          std::pair{"ZaruzoCodeCompiler", "code generation for the pelmozar MPU family"}}) {
        AIPass::clear();
        auto pass = pass_class(name).create();
        pass->initialize(run.ir);
        EXPECT_TRUE(pass->has_to_be_executed()) << name;
        try {
            pass->exec();
            ADD_FAILURE() << name << " reported success";
        } catch (const NotImplementedError& e) {
            // Comparing the whole message, not a part of it, is what proves that the pass name
            // does not appear.
            EXPECT_EQ(e.message(), feature);
        }
    }
}

// Layers whose answers the test scripts.
struct FakeLayer : OptimizableLayer {
    // Rewrites this layer still offers; each optimize call uses one up, so 2 means two successful
    // rewrites and then a refusal.
    int rewrites_left = 0;
    // Makes the layer offer a rewrite forever, whatever rewrites_left says.
    bool always = false;
    // Starts at a kind the probe does not use, so a later match proves that the layer was really
    // asked.
    AIPassType asked = AIPassType::VUVULAD;
    int optimize_calls = 0;
    bool declares(AIPassType) const override { return true; }
    bool can_be_optimized(AIPassType kind, const Context&) override {
        asked = kind;
        return always || rewrites_left > 0;
    }
    bool optimize(AIPassType) override {
        ++optimize_calls;
        // Returns before the countdown, so an endless layer does not drive rewrites_left below
        // zero.
        if (always) return true;
        --rewrites_left;
        return true;
    }
};
// Non-owning pointers to layers on a test's stack. They live at namespace scope because the layer
// source is a plain function and cannot capture them.
std::vector<OptimizableLayer*> g_layers;
std::vector<OptimizableLayer*> fake_layers_of(AINetwork&) { return g_layers; }

// A rewrite pass that sees a network (the tests never look inside it).
class RewriteProbe : public AIOptimizationPass {
public:
    RewriteProbe() : AIOptimizationPass(AIPassType::OPT_MERGE_SCALE_BIAS, "RewriteProbe", false) {}
    // Sets the inherited pointer directly; the network must outlive the pass's use of it.
    void give_network(AINetwork& network) { _network = &network; }
};

class OptimizationTemplate : public ::testing::Test {
protected:
    // The layer source is static and would carry over into later tests. The fake layers are
    // already gone at this point, so their pointers are dropped without being followed.
    void TearDown() override {
        AIOptimizationPass::set_layers_of(nullptr);
        g_layers.clear();
    }
    PassRun run;
    AINetwork network{"net"};
};

TEST_F(OptimizationTemplate, NoNetworkMeansNothingToRewrite) {
    auto pass = pass_class("OptMergeScaleBias").create();
    pass->initialize(run.ir);
    EXPECT_FALSE(pass->has_to_be_executed());
    EXPECT_EQ(pass->exec(), AIPassOutcome::UNCHANGED);
}

TEST_F(OptimizationTemplate, ANetworkWithoutAGraphHasNothingToRewrite) {
    RewriteProbe pass;
    pass.initialize(run.ir);
    pass.give_network(network);
    // Having a network is enough to be scheduled; the missing graph shows up only as an UNCHANGED
    // outcome.
    EXPECT_TRUE(pass.has_to_be_executed());
    EXPECT_EQ(pass.exec(), AIPassOutcome::UNCHANGED);
}

TEST_F(OptimizationTemplate, AsksEveryLayerForItsKindUntilNothingChanges) {
    FakeLayer a, b, c;
    // With two rewrites in a, none in b and one in c, a single exec has to return to a after its
    // first rewrite and still reach c.
    a.rewrites_left = 2;
    c.rewrites_left = 1;
    g_layers = {&a, &b, &c};
    AIOptimizationPass::set_layers_of(&fake_layers_of);
    RewriteProbe pass;
    pass.initialize(run.ir);
    pass.give_network(network);
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(a.optimize_calls, 2);
    EXPECT_EQ(b.optimize_calls, 0);
    EXPECT_EQ(c.optimize_calls, 1);
    // b never rewrote anything, yet it was asked, and with the pass's own kind.
    EXPECT_EQ(b.asked, AIPassType::OPT_MERGE_SCALE_BIAS);

    FakeLayer idle;
    g_layers = {&idle};
    RewriteProbe quiet;
    quiet.initialize(run.ir);
    quiet.give_network(network);
    EXPECT_EQ(quiet.exec(), AIPassOutcome::UNCHANGED);
}

TEST_F(OptimizationTemplate, ARewriteThatNeverSettlesIsStopped) {
    FakeLayer endless;
    endless.always = true;
    g_layers = {&endless};
    AIOptimizationPass::set_layers_of(&fake_layers_of);
    RewriteProbe pass;
    pass.initialize(run.ir);
    pass.give_network(network);
    // The layer never refuses, so without a limit inside exec this call would not return.
    EXPECT_THROW(pass.exec(), RuntimeError);
}

}  // namespace
}  // namespace unity_test_pass_registry
}  // namespace corvane
