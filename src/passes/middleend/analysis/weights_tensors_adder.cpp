#include "passes/middleend/analysis/weights_tensors_adder.hpp"

#include <fmt/format.h>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "utilities/logging.hpp"

namespace corvane {

void WeightsTensorsAdder::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    GraphPass::_initialize(ai_intermediate_representation);
    if (_layer_factory == nullptr) _layer_factory = &AILayerFactory::standard();
}

AIPassOutcome WeightsTensorsAdder::_exec() {
    AIGraph& graph = *_graph;
    std::size_t changed = 0;
    // A snapshot: the placeholders added on the way are not visited.
    for (const AILayerPtr& layer : graph.get_layers()) {
        if (!layer->build_weight_tensors(_layer_factory, graph)) continue;
        _logger->debug(fmt::format("Weights of {} are graph nodes", layer->get_name()));
        ++changed;
    }
    if (changed == 0) return AIPassOutcome::UNCHANGED;
    // The placeholders were appended; they must come before their consumers.
    graph.topological_sort();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
