// Lets every layer of the default graph say which of its buffers may overlay another array
// (`add_overlay_info`); a wrapped layer is asked with its wrapper. SUCCESS when some array
// gained an overlay permission.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class OverlayInfoAdder : public AIPass {
public:
    OverlayInfoAdder() : AIPass(AIPassType::OVERLAY_INFO_ADDER) {}

protected:
    AIPassOutcome _exec() override;
    // Runs whenever the network has a default graph.
    bool _has_to_be_executed() override;
};

}  // namespace corvane
