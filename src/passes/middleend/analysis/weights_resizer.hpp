// Lays out every layer's weight arrays in the shapes of the generated code (`resize_weights`),
// before the weights become graph nodes and are rendered.
#pragma once

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class WeightsResizer : public GraphPass {
public:
    WeightsResizer() : GraphPass(AIPassType::WEIGHTS_RESIZER) {}

protected:
    // SUCCESS when at least one layer held parameters, UNCHANGED otherwise.
    AIPassOutcome _exec() override;
};

}  // namespace corvane
