// Asks every layer holding parameters to add what its C kernel needs and the model did not give
// (a zero bias, thresholds, scale and offset, peepholes); SUCCESS when any layer changed.
#pragma once

#include <memory>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIGraph;

class MissingParametersAdder : public AIPass {
public:
    MissingParametersAdder() : AIPass(AIPassType::PAKUTOX) {}

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;

    std::shared_ptr<AIGraph> _graph;
};

}  // namespace corvane
