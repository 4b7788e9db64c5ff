#include "passes/middleend/allocation/scratch_tensors_adder.hpp"

#include <fmt/format.h>

#include "irs/allocation/memory_assets.hpp"
#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "utilities/logging.hpp"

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

            auto c_shape = std::make_shared<AIShape>(
                ShapeValues{shape.get_value(AIShapeMap::H, 1), shape.get_value(AIShapeMap::W, 1),
                            shape.get_value(AIShapeMap::CH), 1},
                ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::CH_IN});
            auto dl_shape = std::make_shared<AIShape>(shape);
            TensorShapes shapes;
            ViewShapes in_views;
            in_views.insert_or_assign(Implementation::C, ShapeEntry(c_shape));
            in_views.insert_or_assign(Implementation::DL, ShapeEntry(dl_shape));
            ViewShapes out_views;
            const ConsumerKey consumer{layer.get(), slot};
            out_views.insert_or_assign(Implementation::C,
                                       ShapeEntry(std::make_shared<OutputShapes>(OutputShapes{{consumer, c_shape}})));
            out_views.insert_or_assign(Implementation::DL,
                                       ShapeEntry(std::make_shared<OutputShapes>(OutputShapes{{consumer, dl_shape}})));
            shapes.insert_or_assign(Direction::INPUT, std::move(in_views));
            shapes.insert_or_assign(Direction::OUTPUT, std::move(out_views));
            const AITensorPtr tensor = graph.create_tensor(tensor_name, std::move(shapes), AITensor::TYPES::SCRATCH);

            ArrayAttributes attrs;
            attrs.insert_or_assign("elements", ArrayAttr(elements));
            attrs.insert_or_assign("padded_elements", ArrayAttr(shape.get_padded_sample_size(*entry.format)));
            attrs.insert_or_assign("fmt", ArrayAttr(entry.format));
            attrs.insert_or_assign("dynamic", ArrayAttr(true));
            attrs.insert_or_assign("params", ArrayAttr(Value()));
            attrs.insert_or_assign("prop", ArrayAttr(MemBufferProperty(MemThroughputLevel::HIGH, MemLatencyLevel::LOW)));
            tensor->add_array(tensor->create_array(tensor_name, std::move(attrs)));

            AILayerDescription d;
            d.name = tensor_name;
            d.layer_type = AILayerType::PLACEHOLDER;
            d.original_layer_type = std::string();
            d.original_id = layer->get_original_id();
            d.attributes = std::make_shared<ValueMap>();
            const AILayerPtr placeholder = _layer_factory->create_layer(std::move(d));
            placeholder->set_lite_graph_tag(layer->get_lite_graph_tag());

            // The scratch slot has no shape of its own in the layer: it lives in the tensor.
            LayerShapes record = layer->get_all_shapes();
            record.input_dl.push_back(nullptr);
            record.input_c.push_back(nullptr);
            layer->set_shapes(std::move(record));

            graph.add_layer(placeholder, {});
            // Just before its consumer, not at the end: the run order stays the layers' own.
            graph.move_layer_before(placeholder.get(), layer.get());
            graph.add_edge(placeholder.get(), layer.get(), 0, slot);
            graph.add_tensor(placeholder.get(), layer.get(), tensor);
        }
        _logger->debug("<--");
    }
    graph.topological_sort();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
