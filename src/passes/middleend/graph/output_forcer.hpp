// Forces the network outputs to the data type of "generate.outputs_type". Without that option
// there is nothing to do and the pass is skipped; the forcing itself is not built yet.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class OutputForcer : public AIPass {
public:
    OutputForcer() : AIPass(AIPassType::OUTPUT_FORCER) {}

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override {
        AIPass::_initialize(ai_intermediate_representation);
    }
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
