// Common-subexpression elimination: where a single-output layer feeds two equivalent layers
// (the layers' own `is_equivalent`), the earlier one is removed and its consumers read the later
// one at the same ports. A successor that is a network output is never merged away (the output
// list would lose it); it stays, and the scan goes on.
#pragma once

#include <memory>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIGraph;

class OptCSE : public AIPass {
public:
    OptCSE() : AIPass(AIPassType::FAVAGUN) {}

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;
    // Runs when the optimisation configuration gives this kind TRUE or AUTO.
    bool _has_to_be_executed() override;

    std::shared_ptr<AIGraph> _graph;
};

}  // namespace corvane
