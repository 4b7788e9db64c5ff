// Carries a channel-first layout of the generated code up to the layers that must write it.
// The C view is channel-last, except where a layer's C implementation reads an input channel
// first (an 8-bit 3x3 depthwise convolution on its channel-first implementation). Its producer
// must then write that tensor channel first: a layer that can switch its output
// (`can_switch_channel_position(true, OUTPUT)`) switches it; a layer that can only switch both
// sides (`can_switch_channel_position(true)`, an 8-bit activation) switches both and hands the
// demand on to its own producers. The layers answer for themselves; the pass knows no class.
//
// The whole plan is checked before the first shape changes: a producer that can switch neither,
// or one of whose consumers would still read the switched output channel last, stops the run
// with an AssertionError naming the layers, and the graph stays as it was. A graph where no
// layer reads a channel-first input from a channel-last producer (every plain graph, and a
// second run) is skipped.
#pragma once

#include <string>
#include <vector>

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class ChannelFirstPropagator : public GraphPass {
public:
    ChannelFirstPropagator() : GraphPass(AIPassType::CHANNEL_FIRST_PROPAGATOR) {}

    // The edges whose consumer reads its C input channel first while the producer writes it
    // channel last, as "producer:out -> consumer:in", in graph order.
    static std::vector<std::string> channel_first_demands(AIGraph& graph);
    // Switches the producers those edges call for; the names of the layers switched, in the
    // order they were planned.
    static std::vector<std::string> propagate(AIGraph& graph);

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
