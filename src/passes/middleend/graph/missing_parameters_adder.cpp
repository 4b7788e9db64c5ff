#include "passes/middleend/graph/missing_parameters_adder.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

void MissingParametersAdder::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    _graph = _network != nullptr ? _network->get_graph() : nullptr;
}

AIPassOutcome MissingParametersAdder::_exec() {
    if (!_graph) throw AssertionError("MissingParametersAdder: the network has no graph");
    bool modified = false;
    for (const AILayerPtr& layer : _graph->get_param_layers()) {
        _logger->debug(fmt::format("-->Analyzing {}", layer->get_name()));
        if (layer->add_missing_parameters()) modified = true;
        _logger->debug("<--");
    }
    return modified ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
