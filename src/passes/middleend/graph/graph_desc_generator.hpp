// Builds the run report's model description from the freshly imported graph; skipped when the
// container holds no report.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class GraphDescGenerator : public AIPass {
public:
    GraphDescGenerator() : AIPass(AIPassType::GRAPH_DESC_GENERATOR) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override { return _report != nullptr; }
};

}  // namespace corvane
