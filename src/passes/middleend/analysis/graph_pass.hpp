// Base of the analysis passes that work on the network's default graph: it caches the graph,
// and a pass that skips says why on its debug log.
#pragma once

#include <memory>
#include <string>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIGraph;

class GraphPass : public AIPass {
protected:
    explicit GraphPass(AIPassType this_type) : AIPass(this_type) {}

    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    // Runs whenever the network has a default graph.
    bool _has_to_be_executed() override;
    // Logs "Skipped: <reason>" and answers false, for the gates.
    bool _skip(const std::string& reason);

    std::shared_ptr<AIGraph> _graph;
};

}  // namespace corvane
