#include "passes/middleend/analysis/copy_adder.hpp"

#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/identity/identity.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// The port an identity kept as a network output passes on (fed on its input 0; its other
// readers, if any, read that port in its place): the identity has no kernel, so nothing would
// write the output's buffer, and that port is what the output really is. None for any other
// output.
std::optional<LayerOutput> identity_source(const AIGraph& graph, const AILayerPtr& layer) {
    if (!dynamic_cast<const Identity*>(layer.get())) return std::nullopt;
    const auto preds = graph.get_predecessor_layers_with_ports(layer.get());
    if (preds.size() != 1 || preds[0].second.second != 0) return std::nullopt;
    return LayerOutput{preds[0].first, preds[0].second.first};
}

// The producer port output `i` stands for.
LayerOutput source_of(const AIGraph& graph, const std::vector<LayerOutput>& outputs, std::size_t i) {
    return identity_source(graph, outputs[i].first).value_or(outputs[i]);
}

// Why output `i` cannot use its producer's buffer, or empty when it can. "an identity" needs no
// copy: the output moves to the identity's source port.
std::string copy_reason(const AIGraph& graph, const std::vector<LayerOutput>& outputs, std::size_t i) {
    const LayerOutput source = source_of(graph, outputs, i);
    const bool identity = source != outputs[i];
    if (source.first->is_input()) return "a network input";
    if (identity && source.first->is_placeholder()) return "a constant";
    for (std::size_t j = 0; j < i; ++j)
        if (source_of(graph, outputs, j) == source) return "listed twice";
    return identity ? "an identity" : "";
}

}  // namespace

std::vector<std::string> CopyAdder::outputs_needing_copy(const AIGraph& graph) {
    std::vector<std::string> found;
    const std::vector<LayerOutput>& outputs = graph.get_output_layers();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string why = copy_reason(graph, outputs, i);
        if (!why.empty()) found.push_back(fmt::format("{}:{} ({})", outputs[i].first->get_name(), outputs[i].second, why));
    }
    return found;
}

bool CopyAdder::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    if (outputs_needing_copy(*_graph).empty()) return _skip("every output has a buffer of its own");
    return true;
}

AIPassOutcome CopyAdder::_exec() {
    std::vector<LayerOutput> outputs = _graph->get_output_layers();
    // Every copy is described before the first change: a port without a shape or a format
    // leaves the graph as it was.
    struct Plan {
        std::size_t position;
        LayerOutput source;
        AILayerPtr replaced;  // the identity the copy (or the source itself) takes the place of, if any
        std::optional<AILayerDescription> description;  // none: the output is the source port itself
    };
    std::vector<Plan> plans;
    std::set<std::string> names;
    for (const AILayerPtr& l : _graph->get_layers()) names.insert(l->get_name());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string why = copy_reason(*_graph, outputs, i);
        if (why.empty()) continue;
        // An identity's output is copied from (or, when nothing else needs that port's buffer,
        // moved to) the identity's source: the identity has no kernel and goes.
        const std::optional<LayerOutput> behind = identity_source(*_graph, outputs[i].first);
        const LayerOutput source = behind.value_or(outputs[i]);
        if (why == "an identity") {
            plans.push_back({i, source, outputs[i].first, std::nullopt});
            continue;
        }
        const auto& [layer, port] = source;
        const ShapeList& shapes = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
        const std::string out_key = fmt::format("out_{}", port);
        if (port < 0 || static_cast<std::size_t>(port) >= shapes.size() || !shapes[static_cast<std::size_t>(port)] ||
            !layer->has_format(out_key))
            throw AssertionError(fmt::format("CopyAdder: output {} ({}:{}) has no shape or format to copy", i,
                                             layer->get_name(), port));
        const AIShapePtr& shape = shapes[static_cast<std::size_t>(port)];
        const AIFormatPtr format = layer->get_format(out_key);

        std::string name = fmt::format("{}_{}_copy", layer->get_name(), port);
        for (int counter = 2; names.count(name); ++counter) name = fmt::format("{}_{}_copy_{}", layer->get_name(), port, counter);
        names.insert(name);

        AILayerDescription d;
        d.name = name;
        d.layer_type = AILayerType::RESHAPE;
        d.original_layer_type = "";
        d.original_id = layer->get_original_id();
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("shape", Value(shape->get_values()));
        d.attributes->insert_or_assign(kCopyAttribute, Value(true));
        d.formats.insert_or_assign("in_0", format);
        d.formats.insert_or_assign("out_0", format);
        d.shapes.input_dl = {shape};
        d.shapes.output_dl = {shape};
        plans.push_back({i, source, behind ? outputs[i].first : nullptr, std::move(d)});
    }
    if (plans.empty()) return AIPassOutcome::UNCHANGED;

    AILayerFactory& factory = AILayerFactory::standard();
    for (Plan& p : plans) {
        const LayerOutput& source = p.source;
        if (!p.description) {
            outputs[p.position] = source;
            _logger->debug(fmt::format("Output {} ({}) is {}:{}", p.position, p.replaced->get_name(),
                                       source.first->get_name(), source.second));
            continue;
        }
        AILayerPtr copy = factory.create_layer(std::move(*p.description));
        copy->set_context(source.first->_context() != nullptr ? source.first->_context() : _context);
        _graph->add_layer(copy, {source});
        outputs[p.position] = {copy, 0};
        _logger->debug(fmt::format("Output {} ({}:{}) copied by {}", p.position, source.first->get_name(), source.second,
                                   copy->get_name()));
    }
    _graph->set_output_layers(outputs);
    for (const Plan& p : plans)
        if (p.replaced) {
            // Its readers move to its source; its place among the outputs is already taken.
            const bool read = !_graph->get_successor_layers(p.replaced.get()).empty();
            if (read) {
                std::vector<LayerOutput> kept = _graph->get_output_layers();
                std::erase_if(kept, [&](const LayerOutput& o) { return o.first == p.replaced; });
                _graph->set_output_layers(kept);
            }
            _graph->remove_layer(p.replaced, read);
            if (read) _graph->set_output_layers(outputs);
        }
    _graph->topological_sort();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
