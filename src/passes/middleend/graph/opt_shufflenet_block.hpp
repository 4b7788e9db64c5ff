// Folds the channel-shuffle block reshape (4 -> 5 axes) -> transpose (5 axes, channels second)
// -> reshape (5 -> 4 axes) into the transpose alone: it takes the first reshape's input under a
// new five-axis channel-first shape and permutation (seven supported permutations), and both
// reshapes leave the graph. Only a plain chain is folded: the first reshape has one input and
// feeds only the transpose, the transpose feeds only the second reshape, which has no other
// input, and the element counts agree along the chain. Everything is checked before the first
// change.
#pragma once

#include <memory>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIGraph;

class OptShufflenetBlock : public AIPass {
public:
    OptShufflenetBlock() : AIPass(AIPassType::REBIMUN) {}

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;

    std::shared_ptr<AIGraph> _graph;
};

}  // namespace corvane
