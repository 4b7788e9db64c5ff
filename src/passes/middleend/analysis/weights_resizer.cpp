#include "passes/middleend/analysis/weights_resizer.hpp"

#include <fmt/format.h>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

AIPassOutcome WeightsResizer::_exec() {
    std::size_t resized = 0;
    for (const AILayerPtr& layer : _graph->get_layers()) {
        // A layer without parameters (or whose parameters are already graph nodes) has nothing
        // to lay out.
        if (layer->get_param_names().empty() || layer->get_params().empty()) continue;
        _logger->debug(fmt::format("-->Resizing the weights of {}", layer->get_name()));
        layer->resize_weights(_context);
        _logger->debug("<--");
        ++resized;
    }
    _logger->debug(fmt::format("{} layer(s) resized", resized));
    return resized > 0 ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
