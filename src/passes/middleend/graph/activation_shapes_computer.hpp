// Computes every layer's model-view shapes and constant output values, in graph order: each
// layer takes its input shapes and values from its producers' outputs, absorbs the constant
// ones, and stores its input shapes, output shapes and output values (one per output port, null
// where the output is not constant). A layer whose output shape cannot be computed is a model
// error naming it.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class ActivationShapesComputer : public AIPass {
public:
    ActivationShapesComputer() : AIPass(AIPassType::ACTIVATION_SHAPES_COMPUTER) {}

protected:
    AIPassOutcome _exec() override;
    // Runs whenever the network has a default graph.
    bool _has_to_be_executed() override;
};

}  // namespace corvane
