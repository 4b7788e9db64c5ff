// Layout transposes at the edges of a channel-first model, so that its user feeds and receives
// data in the model's own layout while the generated code works channel-last. A network input
// that asks for it (its `to_add_transpose_layer`, with optimize.add_input_transpose on) gets the
// input layer's own transpose behind it, or, when it feeds nothing, a channel-last shape; a
// network output likewise gets a Transpose "<L>_Transpose_<index>" that becomes the output. The
// run's transpose_input / transpose_output flags record each.
//
// The transpose of output k is built from port k of its producer (shapes, remapping, formats),
// under a name no layer has yet, and the layer is made before any flag is set.
#pragma once

#include <memory>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIGraph;
class AILayerFactory;
class InputOutput;

class AddTransposeLayers : public AIPass {
public:
    AddTransposeLayers() : AIPass(AIPassType::ADD_TRANSPOSELAYERS) {}

    // The factory of the transpose layers (the standard one unless set).
    void set_layer_factory(AILayerFactory* factory) { _layer_factory = factory; }

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;

private:
    bool _add_output_transposes(AIGraph& graph, InputOutput& io, bool output_transpose);

    AILayerFactory* _layer_factory = nullptr;
};

}  // namespace corvane
