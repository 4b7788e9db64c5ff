// Asks every layer's `rm_unuseful_cast` hook, walk after walk, until a whole walk changes
// nothing. SUCCESS when some hook changed the graph.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class RmUnusefulCast : public AIPass {
public:
    RmUnusefulCast() : AIPass(AIPassType::RM_UNUSEFUL_CAST) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
