// Finds the network outputs that the generated code cannot fill from a layer's own buffer: an
// output that is a network input itself, and a producer port listed twice among the outputs
// (each output has a buffer of its own). Such a graph needs copy layers, which are not built:
// the pass then stops with NotImplementedError naming the outputs. Any other graph (every plain
// network) is skipped.
#pragma once

#include <string>
#include <vector>

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class CopyAdder : public GraphPass {
public:
    CopyAdder() : GraphPass(AIPassType::COPY_ADDER) {}

    // The outputs that need a copy, as "<layer>:<port> (<why>)", in output order.
    static std::vector<std::string> outputs_needing_copy(const AIGraph& graph);

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
