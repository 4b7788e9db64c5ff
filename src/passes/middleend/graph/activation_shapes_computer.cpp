#include "passes/middleend/graph/activation_shapes_computer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/constant_origin.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// A parameter that holds a constant input's very array (not a rewritten copy) names where the
// constant comes from: the weights keep one copy of the arrays of one source.
void tag_param_origins(AILayer& layer, const AILayer::ValueArrays& values, const std::vector<std::string>& origins) {
    if (!layer.has_params()) return;
    for (const ValueMapPtr& rec : layer.get_params()) {
        if (!rec || rec->contains("origin") || !rec->contains("values")) continue;
        const Value& v = rec->at("values");
        if (!v.is_array() || !v.as_array()) continue;
        for (std::size_t k = 0; k < values.size(); ++k)
            if (values[k] && values[k].get() == v.as_array().get()) {
                rec->insert_or_assign("origin", Value(origins[k]));
                break;
            }
    }
}

}  // namespace

bool ActivationShapesComputer::_has_to_be_executed() {
    return _network != nullptr && _network->get_graph() != nullptr;
}

AIPassOutcome ActivationShapesComputer::_exec() {
    AIGraph& graph = *_network->get_graph();
    // A producer must be done before its consumers; the sort keeps an order that already is one.
    graph.topological_sort();
    const auto layers = graph.get_layers();
    for (const auto& layer : layers) {
        const auto preds = graph.get_predecessor_layers_with_ports(layer);
        std::size_t n_inputs = 0;
        for (const auto& [p, order] : preds) n_inputs = std::max<std::size_t>(n_inputs, static_cast<std::size_t>(order.second) + 1);
        ShapeList in_shapes(n_inputs, nullptr);
        AILayer::ValueArrays in_values(n_inputs, nullptr);
        std::vector<std::string> in_origins(n_inputs);
        bool any_constant = false;
        for (const auto& [p, order] : preds) {
            const auto [src, dst] = order;
            const ShapeList& out = p->get_shapes(Direction::OUTPUT, Implementation::DL);
            if (static_cast<std::size_t>(src) >= out.size() || !out[static_cast<std::size_t>(src)])
                throw InvalidModelError(fmt::format("Layer {} has no shape for its output {} feeding input {} of {}",
                                                    p->get_name(), src, dst, layer->get_name()));
            in_shapes[static_cast<std::size_t>(dst)] = out[static_cast<std::size_t>(src)];
            const auto& values = p->get_output_values();
            if (values && static_cast<std::size_t>(src) < values->size() && (*values)[static_cast<std::size_t>(src)]) {
                in_values[static_cast<std::size_t>(dst)] = (*values)[static_cast<std::size_t>(src)];
                in_origins[static_cast<std::size_t>(dst)] = constant_origin(graph, *p, src);
                any_constant = true;
            }
        }
        const std::optional<AILayer::ValueArrays> values_arg(in_values);
        _logger->debug(fmt::format("-->Computing shapes of {}", layer->get_name()));
        if (any_constant) {
            layer->absorb_constant_inputs(in_shapes, values_arg);
            tag_param_origins(*layer, in_values, in_origins);
            // The arrays the layer made from its constants (folded, reordered, reshaped) are of
            // those constants: two readers of the same ones that make the same bytes share them.
            std::string derived;
            for (const std::string& o : in_origins) derived = join_origins(derived, o);
            tag_untagged_params(*layer, derived);
        } else if (layer->is_placeholder() && preds.empty()) {
            // A constant of the model file: its readers' arrays and its own name it alike.
            tag_untagged_params(*layer, fmt::format("const:{}:0", layer->get_name()));
        }
        AILayer::ComputedShapes computed;
        try {
            computed = layer->compute_shapes(&graph, in_shapes, values_arg);
        } catch (const KeyError& e) {
            // In an export a layer may read an axis its producer's labels no longer name (the
            // channels a reduction without keepdims took away, read again by a Conv): no shape is
            // known, so the export stops on the layer by name rather than with an internal error.
            if (_context == nullptr || _context->get_command() != Command::EXPORT_ONNX) throw;
            std::string shapes;
            for (const auto& s : in_shapes) shapes += (shapes.empty() ? "" : ", ") + (s ? s->str() : std::string("none"));
            throw NotImplementedError(fmt::format(
                "ONNX export of {} {}: its inputs {} do not name the axes it reads ({})", layer->get_type_name(),
                layer->get_name(), shapes, e.what()));
        }
        ShapeList& outs = computed.output_shapes;
        if (outs.empty() || std::any_of(outs.begin(), outs.end(), [](const AIShapePtr& s) { return s == nullptr; }))
            throw InvalidModelError(
                fmt::format("The output shape of layer {} cannot be computed from its input shapes", layer->get_name()));
        // Only a layer all of whose inputs are known can fold its outputs.
        std::optional<AILayer::ValueArrays> out_values = std::move(computed.output_values);
        const bool all_constant = n_inputs > 0 && std::all_of(in_values.begin(), in_values.end(), [](const NdArrayPtr& v) {
                                      return v != nullptr;
                                  });
        if (!out_values && all_constant) out_values = layer->compute_out_values(in_shapes, values_arg, outs);
        AILayer::ValueArrays stored = out_values ? std::move(*out_values) : AILayer::ValueArrays{};
        stored.resize(outs.size(), nullptr);
        layer->set_shapes(computed.input_shapes.empty() ? in_shapes : std::move(computed.input_shapes),
                          Direction::INPUT, Implementation::DL);
        std::string text;
        for (const auto& s : outs) text += (text.empty() ? "" : ", ") + s->str();
        layer->set_shapes(std::move(outs), Direction::OUTPUT, Implementation::DL);
        layer->set_input_values(values_arg);
        layer->set_output_values(std::move(stored));
        _logger->debug(fmt::format("<--Output shapes [{}]", text));
    }
    return layers.empty() ? AIPassOutcome::UNCHANGED : AIPassOutcome::SUCCESS;
}

}  // namespace corvane
