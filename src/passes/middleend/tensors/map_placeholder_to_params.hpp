// The constants left in the graph for the ONNX export become parameters of the layers that read
// them (each placeholder folds itself into its consumers and leaves the graph).
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class AILayerFactory;

class MapPlaceholderToParams : public AIPass {
public:
    MapPlaceholderToParams() : AIPass(AIPassType::MAP_PLACEHOLDER_TO_PARAMS) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
