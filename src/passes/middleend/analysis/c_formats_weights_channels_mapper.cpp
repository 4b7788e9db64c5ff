#include "passes/middleend/analysis/c_formats_weights_channels_mapper.hpp"

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"

namespace corvane {

bool CFormatsWeightsChannelsMapper::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    if (!_graph->get_channel_first()) return _skip("the graph is channel-last: weight channels keep their order");
    return true;
}

AIPassOutcome CFormatsWeightsChannelsMapper::_exec() {
    throw NotImplementedError("pass CFormatsWeightsChannelsMapper: weight channels of a channel-first graph");
}

}  // namespace corvane
