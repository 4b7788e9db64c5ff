#include "passes/middleend/allocation/scratch_tensors_adder.hpp"

#include <fmt/format.h>

#include "irs/allocation/memory_assets.hpp"
#include "core/exceptions.hpp"
#include "passes/middleend/allocation/buffer_placeholder.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "core/logging.hpp"

namespace corvane {

void ScratchTensorsAdder::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    _graph = _network != nullptr ? _network->get_graph() : nullptr;
    if (_layer_factory == nullptr) _layer_factory = &AILayerFactory::standard();
}

bool ScratchTensorsAdder::_has_to_be_executed() { return _graph != nullptr; }

AIPassOutcome ScratchTensorsAdder::_exec() {
    AIGraph& graph = *_graph;
    // A snapshot: the placeholders added below are not visited.
    for (const AILayerPtr& layer : graph.get_layers()) {
        const std::string& name = layer->get_name();
        _logger->debug(fmt::format("-->Adding scratch tensors of {} ({})", name, layer->get_type()));
        const std::vector<ScratchEntry> entries = layer->render_scratch(&graph, _context, nullptr);
        if (entries.empty()) {
            _logger->debug(fmt::format("<--Skipping {}", name));
            continue;
        }
        const int n = static_cast<int>(graph.get_predecessor_tensors(layer.get()).size());
        int created = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ScratchEntry& entry = entries[i];
            if (!entry.shape || !entry.format)
                throw AssertionError(fmt::format("scratch entry {} of {} has no shape or no format", i, name));
            const AIShape& shape = *entry.shape;
            const std::int64_t elements = shape.get_sample_size();
            if (elements == 0) {
                _logger->debug(fmt::format("Skipping {} shape {} fmt {}", i, shape.str(), entry.format->str()));
                continue;
            }
            const int k = created++;
            const int slot = n + k;
            const std::string tensor_name = fmt::format("{}_scratch{}", name, k);
            _logger->debug(fmt::format("Creating tensor {}", tensor_name));

            feed_buffer_placeholder(graph, *_layer_factory, layer, slot, tensor_name, shape, entry.format,
                                    AITensor::TYPES::SCRATCH);
        }
        _logger->debug("<--");
    }
    graph.topological_sort();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
