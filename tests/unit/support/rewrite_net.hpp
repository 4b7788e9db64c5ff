// The layer rewrite tests' harness: a graph inside a network with a rewrite pass of one kind run
// over it, and the same rewrite applied layer by layer until nothing changes.
#pragma once

#include <gtest/gtest.h>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "passes/ai_pass_type.hpp"
#include "passes/middleend/ai_optimization_pass.hpp"
#include "unit/support/pass_test_support.hpp"
#include "passes/layer_rewrites.hpp"

namespace corvane::testing_support {

// A rewrite pass of any kind over the network's default graph.
class RewriteProbe : public AIOptimizationPass {
public:
    explicit RewriteProbe(AIPassType kind) : AIOptimizationPass(kind, "Probe", false) {}
    void give_network(AINetwork& network) { _network = &network; }
};

// A graph inside a network, and the pass of one kind run on it.
struct RewriteNet {
    PassRun run;
    AINetwork network{"net"};
    AIGraphPtr g = network.add_graph(&run.context(), "main", true);
    AIPassOutcome pass(AIPassType kind) {
        RewriteProbe p(kind);
        p.initialize(run.ir);
        p.give_network(network);
        return p.exec();
    }
    // The pass changes the graph the first time and finds nothing the second time.
    void settles(AIPassType kind) {
        EXPECT_EQ(pass(kind), AIPassOutcome::SUCCESS);
        EXPECT_EQ(pass(kind), AIPassOutcome::UNCHANGED);
    }
    bool check(AILayer& l, AIPassType kind) { return layer_can_be_optimized(l, g.get(), kind, nullptr, nullptr, nullptr); }
    bool apply(AILayer& l, AIPassType kind) { return layer_optimize(l, g.get(), kind, &AILayerFactory::standard(), nullptr); }
};

// Runs `kind` over the graph until no layer changes; the number of changes made.
inline int run_to_fixed_point(AIGraph& graph, AIPassType kind, AILayerFactory& factory) {
    int changes = 0;
    for (int round = 0; round < 20; ++round) {
        bool any = false;
        for (const AILayerPtr& l : graph.get_layers()) {
            if (!graph.contains(l)) continue;
            if (layer_can_be_optimized(*l, &graph, kind, nullptr, nullptr, nullptr) && layer_optimize(*l, &graph, kind, &factory, nullptr)) {
                any = true;
                ++changes;
            }
        }
        if (!any) return changes;
    }
    ADD_FAILURE() << "no fixed point after 20 rounds";
    return changes;
}

}  // namespace corvane::testing_support
