// Gives every network output a buffer of its own. The generated code hands the user one buffer
// per output (and may take the user's own), so an output cannot share its buffer with a network
// input or with an earlier output: a network input named as an output, and a producer port listed
// again among the outputs, get a copy layer (a Reshape to the same shape, whose kernel moves the
// bytes) between the port and the output. The first listing of a port keeps the producer's
// buffer. An identity kept as an output (the import keeps one after a placeholder, and ONNX
// Identity nodes are kept where they are outputs) has no kernel: the output is its source port,
// copied where that port is a constant, a network input or already an output, and the identity
// goes. Any other graph (every plain network) is skipped.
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

    // The attribute that marks a copy layer: its output never takes its input's buffer.
    static constexpr const char* kCopyAttribute = "output_copy";

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
