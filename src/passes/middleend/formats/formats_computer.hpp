// Gives every layer of the network's graph its complete format record (one format per input
// port, output port and parameter, the layer's own rule deciding), checks that none is missing,
// then has the graph record its inputs, outputs and transposes and clears the run's transpose
// flags. A missing format is an AssertionError naming the port or parameter.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class FormatsComputer : public AIPass {
public:
    FormatsComputer() : AIPass(AIPassType::POTAPUK) {}

protected:
    // Runs wherever a pass list holds it.
    // SUCCESS always: every map is recomputed and stored, changed or not.
    AIPassOutcome _exec() override;
};

}  // namespace corvane
