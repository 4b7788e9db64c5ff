/*
 * Marks, then sweeps: every output layer and its ancestors go into a set of live layers, and what
 * is outside the set is removed unless it is an input layer.
 */
#include "passes/middleend/graph/unreferenced_node_pruner.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

bool UnreferencedNodePruner::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    // Without outputs the live set would be empty and everything but the inputs would count as
    // dead.
    if (_graph->get_output_layers().empty()) return _skip("the graph names no output layer");
    return true;
}

AIPassOutcome UnreferencedNodePruner::_exec() {
    AIGraph& graph = *_graph;
    std::unordered_set<const AILayer*> live;
    for (const LayerOutput& out : graph.get_output_layers()) {
        live.insert(out.first.get());
        for (const AILayerPtr& a : graph.get_ancestors(out.first.get())) live.insert(a.get());
    }
    // Collected first and removed afterwards, so the graph does not change while it is being
    // walked.
    std::vector<AILayerPtr> dead;
    for (const AILayerPtr& layer : graph.get_layers())
        if (!live.contains(layer.get()) && !layer->is_input()) dead.push_back(layer);
    for (const AILayerPtr& layer : dead) {
        _logger->debug(fmt::format("Removing {} ({}): it feeds no output", layer->get_name(), layer->get_type()));
        graph.remove_layer(layer.get());
    }
    return dead.empty() ? AIPassOutcome::UNCHANGED : AIPassOutcome::SUCCESS;
}

}  // namespace corvane
