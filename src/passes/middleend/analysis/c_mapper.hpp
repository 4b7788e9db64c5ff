// Asks every layer of the default graph, in graph order, for its generated-code view
// (`check_c_implementation`: C formats, C shapes, kernel flags) once shapes and formats are
// known. A layer whose check fails stops the run; the error keeps its kind and names the layer
// and its formats.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class CMapper : public AIPass {
public:
    CMapper() : AIPass(AIPassType::C_MAPPER) {}

protected:
    AIPassOutcome _exec() override;
    // Runs whenever the network has a default graph.
    bool _has_to_be_executed() override;
};

}  // namespace corvane
