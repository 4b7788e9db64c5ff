// Removes the layers from which no network output can be reached: they would be computed and
// stored for nothing. Input layers stay (they are the network's interface), and a graph with no
// outputs is left alone rather than emptied.
#pragma once

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class UnreferencedNodePruner : public GraphPass {
public:
    UnreferencedNodePruner() : GraphPass(AIPassType::UNREFERENCED_NODES_PRUNER) {}

protected:
    bool _has_to_be_executed() override;
    // SUCCESS when a layer was removed, UNCHANGED otherwise.
    AIPassOutcome _exec() override;
};

}  // namespace corvane
