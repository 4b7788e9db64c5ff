// An optimisation the user turns on (optimize.merge_eltwise_chains): each float chain of a
// two-input element-wise layer followed by scalar activations and operations with one scalar
// constant, and preceded by scalar activations that feed only its operands, becomes one
// element-wise layer computed by one generated C function. Off, it changes nothing.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class OptMergeEltwiseChains : public AIPass {
public:
    OptMergeEltwiseChains() : AIPass(AIPassType::OPT_MERGE_ELTWISE_CHAINS) {}
    static constexpr const char* kOption = "optimize.merge_eltwise_chains";

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
