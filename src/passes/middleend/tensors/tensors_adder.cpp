#include "passes/middleend/tensors/tensors_adder.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "passes/middleend/tensors/unique_names.hpp"
#include "core/logging.hpp"
#include "utilities/shape_maps.hpp"

namespace corvane {

namespace {

// The allocation options as the tensor builders take them: a flag is 0 or 1, a number (an
// alignment) stays itself.
std::int64_t option_as_int(const OptionValue& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
    return option_truthy(v) ? 1 : 0;
}

const AIShapePtr& tensors_adder_port_shape(const AILayer& layer, Direction direction, Implementation view, int port,
                             const char* what) {
    const ShapeList& shapes = layer.get_shapes(direction, view);
    if (port < 0 || static_cast<std::size_t>(port) >= shapes.size() || !shapes[static_cast<std::size_t>(port)])
        throw IndexError(fmt::format("{} {} has no {} {} shape at port {}", what, layer.get_name(),
                                     view == Implementation::C ? "C" : "model-view",
                                     direction == Direction::INPUT ? "input" : "output", port));
    return shapes[static_cast<std::size_t>(port)];
}

// An output's code-view shape with its time axis: (T, CH) reads as (H, CH); a T outermost, counted
// into n, stays so beside a depth (six axes, or a batch above one beside four) or where no sequence
// layer gives it (a model batch above one that a reduction of a five-axis tensor, or a gather and a
// reduction, left on T); any other map with T (a sequence's steps beside other axes, a batch left
// in the view) is refused by name.
AIShapePtr code_view_output_shape(const AILayer& layer, int port, const AIShapePtr& c_shape) {
    const ShapeMap& map = c_shape->get_shape_map();
    if (map == ShapeMap{AIShapeMap::T, AIShapeMap::CH})
        return std::make_shared<AIShape>(c_shape->get_values(map), ShapeMap{AIShapeMap::H, AIShapeMap::CH});
    const AILayerType type = layer.get_type_enum();
    const bool steps = type == AILayerType::LSTM || type == AILayerType::GRU || type == AILayerType::RNN ||
                       type == AILayerType::TIME_DISTRIBUTED || layer.get_wrapped_layer() != nullptr;
    const bool outer_t = folded_into_n(*c_shape, AIShapeMap::T) && !c_shape->has_axis(AIShapeMap::BATCH) &&
                         (folded_into_n(*c_shape, AIShapeMap::D) || folded_into_n(*c_shape, AIShapeMap::E) || !steps);
    if (std::find(map.begin(), map.end(), AIShapeMap::T) != map.end() && !outer_t)
        throw NotImplementedError(fmt::format(
            "NOT IMPLEMENTED: output {} of layer {} has the code shape {}: a network output holds a T axis only "
            "outermost, counted into n (a sequence layer's steps only beside a depth, as the outermost of six axes)",
            port, layer.get_name(), c_shape->str()));
    return c_shape;
}

// The model-view output shape: a layer that wraps another drops the time axis.
AIShapePtr model_view_output_shape(const AILayer& layer, const AIShapePtr& shape) {
    if (!layer.get_wrapped_layer() || !shape) return shape;
    const ShapeMap& map = shape->get_shape_map();
    return std::make_shared<AIShape>(shape->get_values(map), remap_shape_map_without_time_dim(map));
}

std::string output_name(const AILayer& layer, int k) {
    return k > 0 ? fmt::format("{}_output_{}", layer.get_name(), k) : fmt::format("{}_output", layer.get_name());
}

}  // namespace

void TensorsAdder::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    _graph = _network != nullptr ? _network->get_graph() : nullptr;
    if (_layer_factory == nullptr) _layer_factory = &AILayerFactory::standard();
}

std::vector<AILayerPtr> TensorsAdder::_get_output_layers_list() const {
    std::vector<AILayerPtr> layers;
    for (const auto& [layer, _port] : _graph->get_output_layers()) layers.push_back(layer);
    return layers;
}

AIPassOutcome TensorsAdder::_exec() {
    if (!_graph) throw AssertionError("TensorsAdder: the network has no graph");
    if (_solution == nullptr) throw AssertionError("TensorsAdder: the run has no solution to hold c_conf");
    _solution->get_c_config()["allocate_inputs"] = _context->get_option("memory.allocate_inputs");

    // What the output phases will ask of each output, asked before the first of them changes
    // anything.
    for (const auto& [l, k] : _graph->get_output_layers()) {
        (void)code_view_output_shape(*l, k, tensors_adder_port_shape(*l, Direction::OUTPUT, Implementation::C, k, "Output layer"));
        // A constant's concat reads port k with the constant's port-0 formats.
        if (!l->is_placeholder()) (void)l->get_format(fmt::format("c_out_{}", k));
        if (l->is_placeholder()) {
            (void)l->get_format("out_0");
            (void)l->get_format("c_out_0");
            (void)tensors_adder_port_shape(*l, Direction::OUTPUT, Implementation::DL, k, "Placeholder");
        }
    }

    _add_output_concats();
    _add_output_placeholders();
    _add_unused_output_placeholders();

    _logger->debug("-->Modified graph:");
    _logger->debug(_graph->dump());
    _logger->debug("<--");

    _place_tensors();
    return AIPassOutcome::SUCCESS;
}

// ---------------------------------------------------------------- constant outputs

void TensorsAdder::_add_output_concats() {
    AIGraph& graph = *_graph;
    UniqueLayerNames names(graph);
    struct Planned {
        std::size_t entry;
        AILayerPtr concat;
    };
    std::vector<Planned> planned;
    const std::vector<LayerOutput> old_outputs = graph.get_output_layers();
    for (std::size_t i = 0; i < old_outputs.size(); ++i) {
        const auto& [p, k] = old_outputs[i];
        if (!p->is_placeholder()) continue;
        _logger->debug(fmt::format("-->Adding concat after {} ({})", p->get_name(), k));
        AIShapePtr shape = model_view_output_shape(*p, tensors_adder_port_shape(*p, Direction::OUTPUT, Implementation::DL, k, "Placeholder"));
        AIShapePtr c_shape = code_view_output_shape(*p, k, tensors_adder_port_shape(*p, Direction::OUTPUT, Implementation::C, k, "Placeholder"));
        const AIFormatPtr& fmt_out = p->get_format("out_0");
        const AIFormatPtr& fmt_c_out = p->get_format("c_out_0");

        AILayerDescription d;
        d.name = names.take(output_name(*p, k));
        d.layer_type = AILayerType::CONCAT;
        d.original_layer_type = std::string();
        d.original_id = p->get_original_id();
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("orig_axis", Value());
        d.attributes->insert_or_assign("axis", axis_value(AIShapeMap::CH));
        d.attributes->insert_or_assign("c_axis", axis_value(AIShapeMap::CH));
        d.formats.insert_or_assign("in_0", fmt_out);
        d.formats.insert_or_assign("out_0", fmt_out);
        d.formats.insert_or_assign("c_in_0", fmt_c_out);
        d.formats.insert_or_assign("c_out_0", fmt_c_out);
        d.shapes.input_dl = {shape};
        d.shapes.input_c = {c_shape};
        d.shapes.output_dl = {shape};
        d.shapes.output_c = {c_shape};
        planned.push_back({i, _layer_factory->create_layer(std::move(d))});
        _logger->debug("<--");
    }
    std::vector<LayerOutput> new_outputs = old_outputs;
    for (const Planned& p : planned) {
        graph.add_layer(p.concat, {old_outputs[p.entry]});
        p.concat->set_context(_context);
        new_outputs[p.entry] = {p.concat, 0};
    }
    graph.set_output_layers(std::move(new_outputs));
}

// ---------------------------------------------------------------- output placeholders

void TensorsAdder::_add_output_placeholders() {
    AIGraph& graph = *_graph;
    UniqueLayerNames names(graph);
    const std::vector<LayerOutput> old_outputs = graph.get_output_layers();
    std::vector<AILayerPtr> placeholders;
    for (const auto& [l, k] : old_outputs) {
        _logger->debug(fmt::format("-->Adding placeholder after {} ({})", l->get_name(), k));
        AIShapePtr c_shape = code_view_output_shape(*l, k, tensors_adder_port_shape(*l, Direction::OUTPUT, Implementation::C, k, "Output layer"));
        const ShapeList& dl = l->get_shapes(Direction::OUTPUT, Implementation::DL);
        AIShapePtr shape = static_cast<std::size_t>(k) < dl.size() ? dl[static_cast<std::size_t>(k)] : nullptr;
        shape = model_view_output_shape(*l, shape);

        AILayerDescription d;
        d.name = names.take(output_name(*l, k));
        d.layer_type = AILayerType::PLACEHOLDER;
        d.original_layer_type = std::string();
        d.original_id = l->get_original_id();
        d.attributes = std::make_shared<ValueMap>();
        d.formats.insert_or_assign("c_in_0", l->get_format(fmt::format("c_out_{}", k)));
        const std::string out_key = fmt::format("out_{}", k);
        if (l->has_format(out_key)) d.formats.insert_or_assign("in_0", l->get_format(out_key));
        d.shapes.input_dl = {shape};
        d.shapes.input_c = {c_shape};
        placeholders.push_back(_layer_factory->create_layer(std::move(d)));
        _logger->debug("<--");
    }
    std::vector<LayerOutput> new_outputs;
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < old_outputs.size(); ++i) {
        graph.add_layer(placeholders[i], {old_outputs[i]});
        placeholders[i]->set_context(_context);
        new_outputs.emplace_back(placeholders[i], 0);
        shown.push_back(fmt::format("'{}'", placeholders[i]->get_name()));
    }
    graph.set_output_layers(std::move(new_outputs));
    _logger->debug(fmt::format("New outputs are [{}]", fmt::join(shown, ", ")));
}

void TensorsAdder::_add_unused_output_placeholders() {
    AIGraph& graph = *_graph;
    UniqueLayerNames names(graph);
    struct Planned {
        AILayerPtr layer;
        int port;
        AILayerPtr placeholder;
    };
    std::vector<Planned> planned;
    for (const AILayerPtr& layer : graph.get_layers()) {
        if (layer->is_placeholder()) continue;
        std::set<int> used;
        for (const auto& [_succ, order] : graph.get_successor_layers_with_ports(layer)) used.insert(order.first);
        for (int i = 0; i < layer->get_output_tensors_number(); ++i) {
            if (used.count(i) != 0) continue;
            _logger->debug(fmt::format("Adding placeholder for unused ({}, {})", layer->get_name(), i));
            const AIShapePtr& shape = tensors_adder_port_shape(*layer, Direction::OUTPUT, Implementation::DL, i, "Layer");
            const AIShapePtr& c_shape = tensors_adder_port_shape(*layer, Direction::OUTPUT, Implementation::C, i, "Layer");
            AILayerDescription d;
            d.name = names.take(fmt::format("{}_output_{}", layer->get_name(), i));
            d.layer_type = AILayerType::PLACEHOLDER;
            d.original_layer_type = std::string();
            d.original_id = layer->get_original_id();
            d.attributes = std::make_shared<ValueMap>();
            d.formats.insert_or_assign("in_0", layer->get_format(fmt::format("out_{}", i)));
            d.formats.insert_or_assign("c_in_0", layer->get_format(fmt::format("c_out_{}", i)));
            d.shapes.input_dl = {shape};
            d.shapes.input_c = {c_shape};
            d.shapes.output_dl = {shape};
            d.shapes.output_c = {c_shape};
            planned.push_back({layer, i, _layer_factory->create_layer(std::move(d))});
        }
    }
    for (const Planned& p : planned) {
        graph.add_layer(p.placeholder, {{p.layer, p.port}});
        p.placeholder->set_context(_context);
    }
}

// ---------------------------------------------------------------- tensors on edges

std::pair<std::vector<AILayerPtr>, std::vector<ViewShapes>> TensorsAdder::_get_layer_outputs(
    const AILayerPtr& layer) const {
    _logger->debug(fmt::format("-->Computing outputs of {}", layer->get_name()));
    std::vector<AILayerPtr> outputs = _graph->get_successor_layers(layer);
    const int n = layer->get_output_tensors_number();
    std::vector<ViewShapes> tensor_out_shapes;
    std::vector<OutputShapesPtr> c_maps, dl_maps;
    for (int i = 0; i < n; ++i) {
        ViewShapes views;
        c_maps.push_back(std::make_shared<OutputShapes>());
        dl_maps.push_back(std::make_shared<OutputShapes>());
        views.insert_or_assign(Implementation::C, ShapeEntry(c_maps.back()));
        views.insert_or_assign(Implementation::DL, ShapeEntry(dl_maps.back()));
        tensor_out_shapes.push_back(std::move(views));
    }
    for (const AILayerPtr& consumer : outputs) {
        _logger->debug(fmt::format("-->Considering successor {}", consumer->get_name()));
        for (const EdgeOrder& order : _graph->get_edge_order(layer, consumer)) {
            _logger->debug(fmt::format("-->Edge order is ({}, {})", order.first, order.second));
            if (order.first < 0 || order.first >= n)
                throw IndexError(fmt::format("The edge from {} to {} leaves output {}, but {} has {} output tensors",
                                             layer->get_name(), consumer->get_name(), order.first,
                                             layer->get_name(), n));
            const auto out = static_cast<std::size_t>(order.first);
            const auto in = static_cast<std::size_t>(order.second);
            const ConsumerKey key{consumer.get(), order.second};
            const ShapeList& dl = consumer->get_shapes(Direction::INPUT, Implementation::DL);
            if (!dl.empty()) {
                if (in >= dl.size())
                    throw IndexError(fmt::format("{} has no model-view input shape at input {}", consumer->get_name(), in));
                dl_maps[out]->set(key, dl[in]);
            }
            const ShapeList& c = consumer->get_shapes(Direction::INPUT, Implementation::C);
            if (in >= c.size())
                throw IndexError(fmt::format("{} has no C input shape at input {}", consumer->get_name(), in));
            c_maps[out]->set(key, c[in]);
            _logger->debug("<--");
        }
        _logger->debug("<--");
    }
    _logger->debug("<--");
    return {std::move(outputs), std::move(tensor_out_shapes)};
}

std::vector<std::pair<AILayerPtr, std::map<int, AITensorPtr>>> TensorsAdder::_build_tensors() {
    _logger->debug("-->Building tensors");
    const std::int64_t allocate_inputs = option_as_int(_context->get_option("memory.allocate_inputs"));
    const std::int64_t allocate_outputs = option_as_int(_context->get_option("memory.allocate_outputs"));
    std::vector<std::pair<AILayerPtr, std::map<int, AITensorPtr>>> result;
    for (const AILayerPtr& layer : _graph->get_layers()) {
        _logger->debug(fmt::format("-->Building tensors for {}", layer->get_name()));
        // A placeholder's data is its own parameter: it has no activation tensor.
        std::map<int, AITensorPtr> tensors;
        if (!layer->is_placeholder()) {
            auto [outputs, tensor_out_shapes] = _get_layer_outputs(layer);
            tensors = layer->build_tensor(allocate_inputs, allocate_outputs, Value(), tensor_out_shapes);
        }
        result.emplace_back(layer, std::move(tensors));
        _logger->debug("<--");
    }
    _logger->debug("<--");
    return result;
}

void TensorsAdder::_place_tensors() {
    AIGraph& graph = *_graph;
    const auto layer_to_output_tensors = _build_tensors();
    UniqueLayerNames names(graph);
    for (const auto& [layer, tensors] : layer_to_output_tensors) {
        if (layer->is_placeholder()) continue;
        const std::vector<AILayerPtr> successors = graph.get_successor_layers(layer);
        for (const AILayerPtr& succ : successors)
            for (const EdgeOrder& order : graph.get_edge_order(layer, succ)) {
                auto it = tensors.find(order.first);
                if (it == tensors.end())
                    throw IndexError(fmt::format("{} built no tensor for its output {}, which feeds {}",
                                                 layer->get_name(), order.first, succ->get_name()));
                _logger->debug(fmt::format("Adding {} on the edge from {} to {}", it->second->get_name(),
                                           layer->get_name(), succ->get_name()));
                graph.add_tensor(layer, succ, it->second);
            }
        if (layer->is_input() && successors.empty()) {
            auto it = tensors.find(0);
            if (it == tensors.end())
                throw IndexError(fmt::format("Input {} built no tensor for its output 0", layer->get_name()));
            AILayerDescription d;
            d.name = names.take(it->second->get_name());
            d.layer_type = AILayerType::PLACEHOLDER;
            d.original_layer_type = std::string();
            d.original_id = layer->get_original_id();
            d.attributes = std::make_shared<ValueMap>();
            AILayerPtr placeholder = _layer_factory->create_layer(std::move(d));
            graph.add_layer(placeholder, {{layer, 0}});
            placeholder->set_context(_context);
            graph.add_tensor(layer, placeholder, it->second);
        }
    }
}

}  // namespace corvane
