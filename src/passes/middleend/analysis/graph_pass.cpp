#include "passes/middleend/analysis/graph_pass.hpp"

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "core/logging.hpp"

namespace corvane {

void GraphPass::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    _graph = _network != nullptr ? _network->get_graph() : nullptr;
}

bool GraphPass::_has_to_be_executed() {
    if (_graph == nullptr) return _skip("the network has no graph");
    return true;
}

bool GraphPass::_skip(const std::string& reason) {
    if (_logger != nullptr) _logger->debug("Skipped: " + reason);
    return false;
}

}  // namespace corvane
