#include "passes/middleend/tensors/weights_tensors_adder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "core/logging.hpp"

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
        const auto before = graph.get_predecessor_layers(layer);
        if (!layer->build_weight_tensors(_layer_factory, graph)) continue;
        _logger->debug(fmt::format("Weights of {} are graph nodes", layer->get_name()));
        ++changed;
        // The placeholders were appended; each goes just before its consumer, so that the run
        // order stays the one the layers had (a placeholder at the end would hold its consumer
        // back behind every other ready layer).
        for (const AILayerPtr& p : graph.get_predecessor_layers(layer))
            if (std::find(before.begin(), before.end(), p) == before.end() &&
                graph.get_predecessor_layers(p).empty())
                graph.move_layer_before(p.get(), layer.get());
    }
    if (changed == 0) return AIPassOutcome::UNCHANGED;
    graph.topological_sort();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
