// Carries a channel-first layout through the generated-code view. A channel-last graph (every
// TFLite network) has nothing to carry and is skipped; a channel-first graph stops with
// NotImplementedError, since that propagation is not built.
#pragma once

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class ChannelFirstPropagator : public GraphPass {
public:
    ChannelFirstPropagator() : GraphPass(AIPassType::CHANNEL_FIRST_PROPAGATOR) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
