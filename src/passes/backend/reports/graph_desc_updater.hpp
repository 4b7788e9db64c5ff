// Brings the run report's model description up to the generated code: once the C info of the
// run is written, the report's store describes the C graph from it (layers, buffers, memory).
// Skipped when the container holds no report, when the model description was never built, or
// when no C info was written.
#pragma once

#include <string>

#include "passes/ai_pass.hpp"

namespace corvane {

class GraphDescUpdater : public AIPass {
public:
    GraphDescUpdater() : AIPass(AIPassType::GRAPH_DESC_UPDATER) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    bool _skip(const std::string& reason);
};

}  // namespace corvane
