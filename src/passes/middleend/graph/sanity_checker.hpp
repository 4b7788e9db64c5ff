// Checks the imported graph before the formats are computed: no cycle, a model-view output shape
// on every output port of every layer, and network outputs that name layers of the graph. It
// changes nothing; a failed check is a model error naming the layer. A constant holding no element
// that is still read or is an output stops as not implemented (an empty tensor has no buffer).
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class SanityChecker : public AIPass {
public:
    SanityChecker() : AIPass(AIPassType::SANITY_CHECKER) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
