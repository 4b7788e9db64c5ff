// Enlarges each activation array by the extra elements its consumers ask for: of all requests
// on one output, the one with the largest allocated count wins (the first on a tie; requests
// are never added together), and it is applied once, to the output's tensor's first array.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class ExtraElementsPadder : public AIPass {
public:
    ExtraElementsPadder() : AIPass(AIPassType::SENOHIK) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
