// Maps the per-channel quantisation of weight formats onto the channel order of the generated
// code. In a channel-last graph the model's channel axis is the generated code's, so there is
// nothing to map and the pass is skipped; a channel-first graph stops with NotImplementedError.
#pragma once

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class CFormatsWeightsChannelsMapper : public GraphPass {
public:
    CFormatsWeightsChannelsMapper() : GraphPass(AIPassType::C_FORMATS_WEIGHTS_CHANNELS_MAPPER) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
