// The multiply-accumulate count of every layer, handed to the solution in layer order. Runs
// twice in a generate run (after the description and after the C compile step).
#pragma once

#include <nlohmann/json.hpp>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIGraph;

class ComplexityComputer : public AIPass {
public:
    ComplexityComputer() : AIPass(AIPassType::KUFEVOR) {}

    // One entry per layer that gives one ({N_MACC, LAYER_NAME[, LAYER_ID]}), in the graph's order.
    nlohmann::ordered_json _get_complexity_by_layer(const AIGraph& graph);

protected:
    bool _is_singleton() const override { return false; }
    AIPassOutcome _exec() override;
};

}  // namespace corvane
