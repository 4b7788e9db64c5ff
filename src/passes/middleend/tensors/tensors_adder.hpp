// Brings the graph into the form the analysis passes after it rely on: a network output that is
// a constant (placeholder) gets a concatenation behind it; every network output is closed by an
// output placeholder "<L>_output[_k]", which becomes the output; every output port of a
// non-placeholder layer that feeds nothing gets a placeholder "<L>_output_<i>"; then every
// layer builds its output tensors and every edge leaving a non-placeholder carries its tensor.
// The option memory.allocate_inputs is handed on to c_conf["allocate_inputs"].
//
// Generated layer names never repeat an existing one ("_2", "_3", ... is appended). The outputs
// are checked before the first layer is added, so a refused output leaves the graph as it was.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "irs/objects/ai_tensor.hpp"
#include "passes/ai_pass.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class AILayerFactory;
using AILayerPtr = std::shared_ptr<AILayer>;
using AITensorPtr = std::shared_ptr<AITensor>;

class TensorsAdder : public AIPass {
public:
    TensorsAdder() : AIPass(AIPassType::NOBANUD) {}

    // The factory that makes the concat and placeholder layers (the standard one unless set).
    void set_layer_factory(const AILayerFactory* factory) { _layer_factory = factory; }

    // The consumers of `layer` (as the graph lists them) and, per output port, the input shapes
    // under which they read it: {C: (consumer, input) -> shape, DL: ...}.
    std::pair<std::vector<AILayerPtr>, std::vector<ViewShapes>> _get_layer_outputs(const AILayerPtr& layer) const;
    // Every layer's output tensors, in the graph's order (a placeholder builds none).
    std::vector<std::pair<AILayerPtr, std::map<int, AITensorPtr>>> _build_tensors();
    // The layers of the output entries, in output order.
    std::vector<AILayerPtr> _get_output_layers_list() const;

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;

private:
    void _add_output_concats();
    void _add_output_placeholders();
    void _add_unused_output_placeholders();
    void _place_tensors();

    std::shared_ptr<AIGraph> _graph;
    const AILayerFactory* _layer_factory = nullptr;
};

}  // namespace corvane
