// Turns the working buffers each layer's kernel asks for (`render_scratch`) into graph objects:
// per buffer a SCRATCH tensor "<layer>_scratch<k>" with one array "<layer>_scratch<k>_array",
// fed by a placeholder layer of the same name into a new input slot n + k of the layer, behind
// its n existing inputs. A buffer of no elements gets nothing; k counts the buffers actually
// created, so a layer's scratch arrays are numbered 0, 1, 2... in slot order whatever was
// skipped (the schedule rewrites name them that way).
#pragma once

#include <memory>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIGraph;
class AILayerFactory;

class ScratchTensorsAdder : public AIPass {
public:
    ScratchTensorsAdder() : AIPass(AIPassType::FIMOTIR) {}

    // The factory that makes the placeholder layers (the standard one unless set).
    void set_layer_factory(const AILayerFactory* factory) { _layer_factory = factory; }

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;
    // Runs whenever the network has a default graph.
    bool _has_to_be_executed() override;

    std::shared_ptr<AIGraph> _graph;
    const AILayerFactory* _layer_factory = nullptr;
};

}  // namespace corvane
