/*
 * Cleans the graph in three walks whose order matters. The first two take out layers that pass
 * their input through, using one helper that reconnects producer and consumers; the last one drops
 * layers left without a reader, including those the earlier walks orphaned. A walk can meet a
 * layer that a previous step has already removed, hence the `contains` tests. All three record
 * their changes in `_modified`, which decides the outcome.
 */
#include "passes/middleend/graph/simplifier.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// True, a number equal to 1 or the text "True" (exactly) ask for inference optimisation.
bool asks_optimization(const OptionValue& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() == 1.0;
    if (v.is_string()) return v.get<std::string>() == "True";
    // An unset option arrives as the null default and ends here, as do lists and objects.
    return false;
}

// Removes a layer, its producer on input 0 feeding its consumers. The graph reconnects through
// input 0 only, so a lone producer on another input is moved there first; a layer without a
// producer just goes.
void remove_through(AIGraph& graph, const AILayerPtr& layer) {
    const auto preds = graph.get_predecessor_layers_with_ports(layer);
    if (preds.empty()) {
        graph.remove_layer(layer, false);
        return;
    }
    // In each entry `second` is the pair (producer output, layer input). A lone producer on edge
    // (1, 2) is moved to (1, 0), keeping its output port. With several producers nothing is moved
    // and the one on input 0 takes over.
    if (preds.size() == 1 && preds[0].second.second != 0) {
        // These names refer into `preds`, a local copy, so they stay valid once the edge is gone.
        const auto& [producer, order] = preds[0];
        graph.remove_edge_order(producer, layer, order);
        graph.add_edge(producer, layer, order.first, 0);
    }
    graph.remove_layer(layer, true);
}

}  // namespace

bool Simplifier::_has_to_be_executed() {
    if (asks_optimization(_context->get_option("export-onnx.optimize_inference", OptionValue()))) return true;
    return _context->get_command() != Command::EXPORT_ONNX;
}

AIPassOutcome Simplifier::_exec() {
    AIGraph& graph = *_network->get_graph();

    _logger->debug("-->Removing layers to be removed");
    for (const auto& layer : graph.get_layers()) {
        if (!graph.contains(layer) || !layer->to_be_removed(&graph)) continue;
        _logger->debug(fmt::format("Removing {}", layer->get_name()));
        remove_through(graph, layer);
        _modified = true;
    }
    _logger->debug("<--");

    _logger->debug("-->Removing nops");
    for (const auto& layer : graph.get_layers()) {
        if (!graph.contains(layer)) continue;
        const std::vector<AILayerPtr> bad = layer->get_bad_inputs(&graph);
        if (bad.empty()) continue;
        _logger->debug(fmt::format("-->Remove nops {}", layer->get_name()));
        for (const auto& input : bad) {
            // The input may be gone already, for example when the layer names it twice.
            if (!graph.contains(input)) continue;
            _logger->debug(fmt::format("---Removing bad input {}", input->get_name()));
            // Only this layer loses the input: another consumer of the same constant keeps it.
            for (const auto& order : graph.get_edge_order(input, layer)) graph.remove_edge_order(input, layer, order);
            // Removed without reconnecting, and only once nobody reads it and it is not a network
            // output itself.
            if (graph.get_successor_layers(input).empty() && !graph.is_output_layer(input)) graph.remove_layer(input, false);
            _modified = true;
        }
        // For x + 0 the zero goes first, then the sum has one predecessor left and x feeds its
        // consumers directly. For 0 + x the helper first moves x from input 1 to input 0. With two
        // predecessors left the layer still computes something and stays.
        if (graph.get_predecessor_layers(layer).size() == 1) {
            remove_through(graph, layer);
            _modified = true;
        }
        _logger->debug("<--");
    }
    _logger->debug("<--");

    _logger->debug("-->Removing layer without successor");
    auto layers = graph.get_layers();
    // Going backwards meets consumers before their producers when the list runs producers first,
    // so a dead chain a -> b -> c goes in one walk: c, then b, then a.
    std::reverse(layers.begin(), layers.end());
    for (const auto& layer : layers) {
        if (graph.is_output_layer(layer) || !graph.get_successor_layers(layer).empty() || layer->is_input()) continue;
        _logger->debug(fmt::format("Removing {}", layer->get_name()));
        const auto preds = graph.get_predecessor_layers_with_ports(layer);
        // The edges go first, so a producer visited later in this walk no longer counts this layer
        // as a successor.
        for (const auto& [producer, order] : preds) graph.remove_edge_order(producer, layer, order);
        graph.remove_layer(layer, false);
        _modified = true;
    }
    _logger->debug("<--");

    return _modified ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
