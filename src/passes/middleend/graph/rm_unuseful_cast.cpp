#include "passes/middleend/graph/rm_unuseful_cast.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

bool RmUnusefulCast::_has_to_be_executed() { return _network != nullptr && _network->get_graph() != nullptr; }

AIPassOutcome RmUnusefulCast::_exec() {
    AIGraph& graph = *_network->get_graph();
    // Each change removes a cast, so there are at most as many changing walks as layers; a hook
    // that keeps answering true without that would otherwise never let the pass end.
    const std::size_t max_walks = graph.size() + 1;
    bool any = false;
    for (std::size_t walk = 0;; ++walk) {
        if (walk == max_walks)
            throw AssertionError(fmt::format("Cast removal did not settle after {} walks over the graph", max_walks));
        bool changed = false;
        for (const auto& layer : graph.get_layers()) {
            if (!graph.contains(layer) || !layer->rm_unuseful_cast(&graph)) continue;
            _logger->debug(fmt::format("Removed the cast at {}", layer->get_name()));
            changed = true;
        }
        if (!changed) break;
        any = true;
    }
    return any ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
