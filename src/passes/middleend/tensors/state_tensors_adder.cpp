#include "passes/middleend/tensors/state_tensors_adder.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/allocation/memory_assets.hpp"
#include "core/exceptions.hpp"
#include "passes/middleend/allocation/buffer_placeholder.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// The buffers a layer asks for that take memory; a malformed entry is refused by its position.
std::vector<ScratchEntry> state_request(AILayer& layer, AIGraph& graph, Context* context) {
    std::vector<ScratchEntry> kept;
    const std::vector<ScratchEntry> entries = layer.render_state(&graph, context, nullptr);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].shape || !entries[i].format)
            throw AssertionError(fmt::format("state entry {} of {} has no shape or no format", i, layer.get_name()));
        if (entries[i].shape->get_sample_size() > 0) kept.push_back(entries[i]);
    }
    return kept;
}

}  // namespace

void StateTensorsAdder::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    GraphPass::_initialize(ai_intermediate_representation);
    if (_layer_factory == nullptr) _layer_factory = &AILayerFactory::standard();
}

std::vector<std::string> StateTensorsAdder::stateful_layers() const {
    std::vector<std::string> names;
    for (const AILayerPtr& layer : _graph->get_layers())
        if (!state_request(*layer, *_graph, _context).empty()) names.push_back(layer->get_name());
    return names;
}

bool StateTensorsAdder::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    bool asked = false;
    for (const AILayerPtr& layer : _graph->get_layers()) {
        const std::size_t wanted = state_request(*layer, *_graph, _context).size();
        if (wanted == 0) continue;
        asked = true;
        if (layer->get_states_tensors(*_graph).size() != wanted) return true;
    }
    return _skip(asked ? "every layer that keeps a state has its state tensors" : "no layer keeps a state");
}

AIPassOutcome StateTensorsAdder::_exec() {
    AIGraph& graph = *_graph;
    // Every request is read and checked before the first tensor is added.
    std::vector<std::pair<AILayerPtr, std::vector<ScratchEntry>>> todo;
    for (const AILayerPtr& layer : graph.get_layers()) {
        std::vector<ScratchEntry> entries = state_request(*layer, graph, _context);
        if (entries.empty()) continue;
        const std::size_t have = layer->get_states_tensors(graph).size();
        if (have == entries.size()) continue;
        if (have != 0)
            throw AssertionError(fmt::format("{} has {} state tensor(s) but asks for {}", layer->get_name(), have,
                                             entries.size()));
        todo.emplace_back(layer, std::move(entries));
    }
    for (const auto& [layer, entries] : todo) {
        const std::string& name = layer->get_name();
        const int n = static_cast<int>(graph.get_predecessor_tensors(layer.get()).size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const AIShape& shape = *entries[k].shape;
            const AIFormatPtr& format = entries[k].format;
            const int slot = n + static_cast<int>(k);
            const std::string tensor_name = fmt::format("{}_state{}", name, k);
            _logger->debug(fmt::format("Creating state tensor {} ({} elements, {})", tensor_name, shape.get_sample_size(),
                                       format->str()));

            feed_buffer_placeholder(graph, *_layer_factory, layer, slot, tensor_name, shape, format,
                                    AITensor::TYPES::STATES);
        }
    }
    if (todo.empty()) return AIPassOutcome::UNCHANGED;
    graph.topological_sort();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
