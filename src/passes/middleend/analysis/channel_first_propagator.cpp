#include "passes/middleend/analysis/channel_first_propagator.hpp"

#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"

namespace corvane {

bool ChannelFirstPropagator::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    if (!_graph->get_channel_first()) return _skip("the graph is channel-last");
    return true;
}

AIPassOutcome ChannelFirstPropagator::_exec() {
    throw NotImplementedError("pass ChannelFirstPropagator: channel-first layouts");
}

}  // namespace corvane
