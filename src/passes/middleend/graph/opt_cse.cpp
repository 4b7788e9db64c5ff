#include "passes/middleend/graph/opt_cse.hpp"

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

void OptCSE::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    _graph = _network != nullptr ? _network->get_graph() : nullptr;
}

bool OptCSE::_has_to_be_executed() {
    const EnabledOptimization state = get_ir()->get_optimizations_configuration().check_optimization(_type);
    return state == EnabledOptimization::TRUE || state == EnabledOptimization::AUTO;
}

AIPassOutcome OptCSE::_exec() {
    if (!_graph) throw AssertionError("OptCSE: the network has no graph");
    AIGraph& graph = *_graph;
    bool modified = false;
    for (const AILayerPtr& layer : graph.get_layers()) {
        // A layer merged away earlier in the walk is no longer asked about.
        if (!graph.contains(layer)) continue;
        _logger->debug(fmt::format("-->Considering layer {}", layer->get_name()));
        const std::vector<AILayerPtr> successors = graph.get_successor_layers(layer);
        if (successors.size() < 2 || layer->get_output_tensors_number() > 1) {
            _logger->debug("<--");
            continue;
        }
        for (std::size_t i = 0; i < successors.size(); ++i) {
            const AILayerPtr& first = successors[i];
            for (std::size_t j = i + 1; j < successors.size(); ++j) {
                const AILayerPtr& second = successors[j];
                if (!first->is_equivalent(*second)) {
                    _logger->debug(fmt::format("{} and {} are not equivalent", first->get_name(), second->get_name()));
                    continue;
                }
                if (graph.is_output_layer(first)) {
                    _logger->debug(fmt::format("{} is a network output: kept", first->get_name()));
                    break;
                }
                // The consumers of `first`, with every edge order, before it goes.
                std::vector<std::pair<AILayerPtr, std::vector<EdgeOrder>>> consumers;
                for (const AILayerPtr& c : graph.get_successor_layers(first))
                    consumers.emplace_back(c, graph.get_edge_order(first, c));
                graph.remove_layer(first, false);
                for (const auto& [c, orders] : consumers)
                    for (const EdgeOrder& e : orders) graph.add_edge(second, c, e.first, e.second);
                modified = true;
                break;
            }
        }
        _logger->debug(fmt::format("<--Considered layer {}", layer->get_name()));
    }
    return modified ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
