#include "passes/middleend/allocation/overlay_info_adder.hpp"

#include <set>

#include <fmt/format.h>

#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layers/overlay_readers.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// Overlay permissions held by the arrays of the graph's tensors.
std::size_t count_overlays(const AIGraph& graph) {
    std::set<const AIArray*> seen;
    std::size_t n = 0;
    for (const auto& layer : graph.get_layers())
        for (const auto& t : graph.get_successor_tensors(layer.get()))
            for (const auto& a : t->get_arrays())
                if (seen.insert(a.get()).second) n += a->get_overlays().size();
    return n;
}

}  // namespace

bool OverlayInfoAdder::_has_to_be_executed() { return _network != nullptr && _network->get_graph() != nullptr; }

AIPassOutcome OverlayInfoAdder::_exec() {
    AIGraph& graph = *_network->get_graph();
    const std::size_t before = count_overlays(graph);
    const ReadAfterIndex readers(graph);
    for (const auto& layer : graph.get_layers()) {
        if (layer->has_wrapped_layer()) {
            _logger->debug(fmt::format("Adding overlay info of {} wrapped by {}", layer->get_wrapped_layer()->get_name(),
                                       layer->get_name()));
            layer->get_wrapped_layer()->add_overlay_info(&graph, _context, layer.get());
        } else {
            _logger->debug(fmt::format("Adding overlay info of {}", layer->get_name()));
            layer->add_overlay_info(&graph, _context, nullptr);
        }
    }
    const std::size_t after = count_overlays(graph);
    _logger->debug(fmt::format("{} overlay permission(s) added", after - before));
    return after != before ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
