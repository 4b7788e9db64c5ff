/*
 * Gives each non-empty buffer that a layer's render_state asks for its own states tensor, fed into
 * the layer by a new placeholder on an input port after the existing ones. The check, the name
 * list and the run all ask through state_request, so they count the same entries. The run first
 * gathers and validates the requests of all layers, and only then changes the graph and sorts it
 * again. A layer that already has as many state tensors as it asks for is left alone.
 */
#include "passes/middleend/analysis/state_tensors_adder.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/allocation/memory_assets.hpp"
#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "utilities/logging.hpp"

namespace corvane {

namespace {

// The buffers a layer asks for that take memory; a malformed entry is refused by its position.
std::vector<ScratchEntry> state_request(AILayer& layer, AIGraph& graph, Context* context) {
    std::vector<ScratchEntry> kept;
    // The check and the run each ask afresh, so a layer has to give the same answer both times for
    // their counts to agree.
    const std::vector<ScratchEntry> entries = layer.render_state(&graph, context, nullptr);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].shape || !entries[i].format)
            throw AssertionError(fmt::format("state entry {} of {} has no shape or no format", i, layer.get_name()));
        // Empty buffers drop out here, so later indexes count kept entries only: requests of 0, 16
        // and 8 elements give two tensors, _state0 with 16 and _state1 with 8. The error above
        // counts positions in the full answer.
        if (entries[i].shape->get_sample_size() > 0) kept.push_back(entries[i]);
    }
    return kept;
}

}  // namespace

void StateTensorsAdder::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    GraphPass::_initialize(ai_intermediate_representation);
    // A factory set beforehand is kept; the standard one only fills a null.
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
        // Any difference in count starts the run, a partial set included; _exec then refuses that
        // one.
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
        // The tensors present are not matched to entries, only counted, so a set of one where two
        // are asked for cannot be completed and stops the pass.
        if (have != 0)
            throw AssertionError(fmt::format("{} has {} state tensor(s) but asks for {}", layer->get_name(), have,
                                             entries.size()));
        todo.emplace_back(layer, std::move(entries));
    }
    // The graph grows only in this loop, which walks the gathered list and not the graph's own
    // layers.
    for (const auto& [layer, entries] : todo) {
        const std::string& name = layer->get_name();
        // Read once, before any state of this layer is attached, because each one adds a
        // predecessor tensor. With 2 tensors before and 2 entries, the states take slots 2 and 3;
        // a count taken afresh for the second entry would already include the first.
        const int n = static_cast<int>(graph.get_predecessor_tensors(layer.get()).size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const AIShape& shape = *entries[k].shape;
            const AIFormatPtr& format = entries[k].format;
            const int slot = n + static_cast<int>(k);
            const std::string tensor_name = fmt::format("{}_state{}", name, k);
            _logger->debug(fmt::format("Creating state tensor {} ({} elements, {})", tensor_name, shape.get_sample_size(),
                                       format->str()));

            // The C view has four axes whatever the request carries: height and width fall back to
            // 1, while the channels are read without a fallback. A request with only 32 channels
            // becomes 1 x 1 x 32 x 1.
            auto c_shape = std::make_shared<AIShape>(
                ShapeValues{shape.get_value(AIShapeMap::H, 1), shape.get_value(AIShapeMap::W, 1),
                            shape.get_value(AIShapeMap::CH), 1},
                ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::CH_IN});
            auto dl_shape = std::make_shared<AIShape>(shape);
            // The same layer and slot must be used for the edge below, since a consumer's shape is
            // looked up by this pair.
            const ConsumerKey consumer{layer.get(), slot};
            ViewShapes in_views;
            in_views.insert_or_assign(Implementation::C, ShapeEntry(c_shape));
            in_views.insert_or_assign(Implementation::DL, ShapeEntry(dl_shape));
            ViewShapes out_views;
            out_views.insert_or_assign(Implementation::C,
                                       ShapeEntry(std::make_shared<OutputShapes>(OutputShapes{{consumer, c_shape}})));
            out_views.insert_or_assign(Implementation::DL,
                                       ShapeEntry(std::make_shared<OutputShapes>(OutputShapes{{consumer, dl_shape}})));
            TensorShapes shapes;
            shapes.insert_or_assign(Direction::INPUT, std::move(in_views));
            shapes.insert_or_assign(Direction::OUTPUT, std::move(out_views));
            const AITensorPtr tensor = graph.create_tensor(tensor_name, std::move(shapes), AITensor::TYPES::STATES);

            ArrayAttributes attrs;
            attrs.insert_or_assign("elements", ArrayAttr(shape.get_sample_size()));
            attrs.insert_or_assign("padded_elements", ArrayAttr(shape.get_padded_sample_size(*format)));
            attrs.insert_or_assign("fmt", ArrayAttr(format));
            attrs.insert_or_assign("dynamic", ArrayAttr(true));
            // The array comes with no values: it is marked dynamic and its params are an empty
            // Value.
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

            // The state slot has no shape of its own in the layer: it lives in the tensor.
            LayerShapes record = layer->get_all_shapes();
            // One null for each state lets the input lists grow along with the slots.
            // TensorConsistencyChecker takes a null input shape as nothing to compare.
            record.input_dl.push_back(nullptr);
            record.input_c.push_back(nullptr);
            layer->set_shapes(std::move(record));

            // The placeholder has to be in the graph before it can be moved or linked, and the
            // edge goes in before the tensor that it carries.
            graph.add_layer(placeholder, {});
            graph.move_layer_before(placeholder.get(), layer.get());
            graph.add_edge(placeholder.get(), layer.get(), 0, slot);
            graph.add_tensor(placeholder.get(), layer.get(), tensor);
        }
    }
    if (todo.empty()) return AIPassOutcome::UNCHANGED;
    graph.topological_sort();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
