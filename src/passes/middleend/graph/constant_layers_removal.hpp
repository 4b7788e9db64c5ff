// Folds the layers whose every output value is known. Walking from the last layer to the first,
// a constant layer is deleted when each consumer can do without the inputs it feeds; otherwise
// it becomes placeholders holding its values (one per output port that is read), unless it
// already is one. A constant network output is taken over by a placeholder and an identity.
// Consumers' remaining inputs are renumbered without gaps, and deleted layers' corresponding
// names go to the layers that consumed them.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class ConstantLayersRemoval : public AIPass {
public:
    ConstantLayersRemoval() : AIPass(AIPassType::RUMUTUTH) {}

protected:
    // SUCCESS only when the graph changed.
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
