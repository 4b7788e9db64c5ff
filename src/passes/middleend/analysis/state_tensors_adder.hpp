// Gives the layers that keep a persistent state between runs (`render_state` answers buffers)
// their state tensors. No built layer class keeps state, and the state tensors themselves are
// not built: a graph with such a layer stops with NotImplementedError naming the layers, and
// every other graph (every plain network) is skipped.
#pragma once

#include <string>
#include <vector>

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class StateTensorsAdder : public GraphPass {
public:
    StateTensorsAdder() : GraphPass(AIPassType::STATE_NOBANUD) {}

    // Names of the layers whose kernel asks for state buffers, in graph order.
    std::vector<std::string> stateful_layers() const;

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
