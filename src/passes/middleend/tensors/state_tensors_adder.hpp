// Gives the layers that keep a persistent state between runs their state tensors. Each entry
// of a layer's `render_state` request (shape, format) becomes a STATES tensor
// "<layer>_state<k>" with one array "<layer>_state<k>_array", fed by a placeholder layer of the
// tensor's name into a new input slot behind the layer's existing inputs (scratch slots
// included): the form the scratch buffers take. The states allocator places those arrays, the
// layer finds them with `get_states_tensors`.
//
// A layer that already has its state tensors is left alone (a second run changes nothing); one
// that has some but not as many as it asks for is an inconsistent graph and stops the run, as
// does an entry without a shape or a format, before anything is added. A graph where no layer
// asks for state (every plain network) is skipped.
#pragma once

#include <string>
#include <vector>

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class AILayerFactory;

class StateTensorsAdder : public GraphPass {
public:
    StateTensorsAdder() : GraphPass(AIPassType::STATE_NOBANUD) {}

    // The factory that makes the placeholder layers (the standard one unless set).
    void set_layer_factory(const AILayerFactory* factory) { _layer_factory = factory; }

    // Names of the layers whose kernel asks for state buffers, in graph order.
    std::vector<std::string> stateful_layers() const;

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    const AILayerFactory* _layer_factory = nullptr;
};

}  // namespace corvane
