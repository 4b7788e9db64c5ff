#include "passes/middleend/formats/to_sssa_converter.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

bool unsigned_quantised(const AIFormatPtr& f) {
    return f && f->is_quantized_integer(AIBitSizes::any()) && f->is_unsigned();
}

// Whether a layer of `graph` works on unsigned quantised codes: the integer kernels of the
// library are signed, so an ONNX model quantised in uint8 runs on its signed counterpart.
bool has_unsigned_quantisation(const AIGraph& graph) {
    for (const AILayerPtr& layer : graph.get_layers())
        for (const auto& [key, f] : layer->get_formats())
            if (unsigned_quantised(f)) return true;
    return false;
}

// A conversion added beside a per-axis conversion converts along the same axis of the same data.
void carry_quantised_axis(const AILayer& from, AILayer& conversion) {
    const Value axis = from.get_attribute("quantised_axis", Value());
    if (axis.is_int()) conversion.set_attribute("quantised_axis", axis);
}

}  // namespace

bool ToSssaConverter::_has_to_be_executed() {
    if (option_truthy(_context->get_option("generate.sssa", OptionValue(false)))) return true;
    _keep_unsigned_inputs = _context->net_type == "onnx" && _network != nullptr && _network->get_graph() != nullptr &&
                            has_unsigned_quantisation(*_network->get_graph());
    return _keep_unsigned_inputs;
}

AIPassOutcome ToSssaConverter::_exec() {
    AILayerFactory& factory = AILayerFactory::standard();
    bool changed = false;
    bool added_output_conversion = false;
    const bool user_outputs_format = option_truthy(_context->get_option("generate.outputs_type", OptionValue()));
    if (_network == nullptr || _network->get_graph() == nullptr)
        throw AssertionError("ToSssaConverter: the network has no default graph");
    AIGraph& graph = *_network->get_graph();
    ValueMap created_conversions;

    std::vector<LayerOutput> output_layers = graph.get_output_layers();
    _logger->debug("-->Adding output conversions if necessary");
    if (!user_outputs_format) {
        for (auto& entry : output_layers) {
            const auto [output_layer, output_tensor_index] = entry;
            const AIFormatPtr output_format = output_layer->get_format(fmt::format("out_{}", output_tensor_index));
            if (output_layer->is_vovenex() || !output_format->is_quantized_integer(AIBitSizes::any()) ||
                !output_format->is_unsigned())
                continue;
            const AILayerPtr conversion = ConversionLayer::create_vovenex(
                factory, graph, output_layer, output_tensor_index,
                std::make_shared<const AIFormat>(output_format->to_signed()), output_format, Implementation::DL);
            if (output_format->get_scale({}).size() > 1) carry_quantised_axis(*output_layer, *conversion);
            entry = {conversion, 0};
            added_output_conversion = true;
        }
    }
    if (added_output_conversion) graph.set_output_layers(output_layers);
    _logger->debug("<--");

    // An ONNX model's unsigned graph inputs stay what the model states: the user hands uint8
    // codes in, and an exact conversion to their signed counterpart follows each.
    std::set<const AILayer*> kept_inputs;
    if (_keep_unsigned_inputs) {
        for (const AILayerPtr& layer : graph.get_layers()) {
            if (!layer->is_input() || !layer->has_format("out_0") || !unsigned_quantised(layer->get_format("out_0")))
                continue;
            const AIFormatPtr given = layer->get_format("out_0");
            const std::vector<LayerWithPorts> readers = graph.get_successor_layers_with_ports(layer);
            const AILayerPtr conversion = ConversionLayer::create_vovenex(
                factory, graph, layer, 0, given, std::make_shared<const AIFormat>(given->to_signed()), Implementation::DL);
            for (const auto& [reader, order] : readers) {
                if (order.first != 0) continue;
                if (given->get_scale({}).size() > 1) carry_quantised_axis(*reader, *conversion);
                graph.remove_edge_order(layer, reader, order);
                graph.add_edge(conversion, reader, 0, order.second);
            }
            kept_inputs.insert(layer.get());
            kept_inputs.insert(conversion.get());
            changed = true;
        }
    }

    for (const AILayerPtr& layer : graph.get_layers()) {
        if (kept_inputs.contains(layer.get())) continue;
        _logger->debug(fmt::format("-->Converting {}", layer->get_name()));
        if (layer->to_sssa(&created_conversions, &factory, &factory)) changed = true;
        _logger->debug("<--");
    }
    // An added output conversion is a change of its own, even when no layer had to change.
    if (changed || added_output_conversion) {
        graph.topological_sort();
        return AIPassOutcome::SUCCESS;
    }
    return AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
