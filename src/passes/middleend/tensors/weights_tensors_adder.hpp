// Turns every layer's parameters into graph nodes (`build_weight_tensors`): one placeholder
// layer and one WEIGHTS tensor per parameter, on a new input port of the layer.
#pragma once

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class AILayerFactory;

class WeightsTensorsAdder : public GraphPass {
public:
    WeightsTensorsAdder() : GraphPass(AIPassType::WEIGHTS_NOBANUD) {}

    // The factory that makes the placeholder layers (the standard one unless set).
    void set_layer_factory(AILayerFactory* factory) { _layer_factory = factory; }

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    // SUCCESS when a layer's parameters became nodes, UNCHANGED otherwise.
    AIPassOutcome _exec() override;

    AILayerFactory* _layer_factory = nullptr;
};

}  // namespace corvane
