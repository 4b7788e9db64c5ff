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
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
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

// A convolution on unsigned codes with unsigned weights: the library has no kernel for it, but
// its signed twin (the uint8-weight kernels, which round as the layer asks) computes the same codes.
bool unsigned_convolution(const AILayer& layer) {
    if (dynamic_cast<const Conv2D*>(&layer) == nullptr || layer.is_convtranspose()) return false;
    for (const char* key : {"in_0", "out_0", "weights"})
        if (!layer.has_format(key) || !unsigned_quantised(layer.get_format(key)) ||
            !layer.get_format(key)->is_quantized_integer(8))
            return false;
    return true;
}

// A clamp of the codes (a ReLU, ReLU6 or clip split from a convolution's fused activation) on one
// quantisation, the convolution's output: on the top-bit-flipped codes its bounds flip too, so it
// gives the same codes flipped, and it can run inside the convolution's signed twin.
bool flips_exactly(const AILayer& layer, const AIFormatPtr& codes) {
    if (layer.get_type_enum() != AILayerType::NON_LINEARITY || !layer.has_format("in_0") || !layer.has_format("out_0") ||
        layer.get_shapes(Direction::INPUT).size() != 1 || layer.get_output_tensors_number() != 1)
        return false;
    const Value kind = layer.get_attribute("nonlinearity", Value());
    if (!kind.is_string() || (kind.as_string() != "relu" && kind.as_string() != "clip")) return false;
    for (const char* bent : {"alpha", "threshold"}) {
        const Value v = layer.get_attribute(bent, Value());
        if (!v.is_none() && !(v.is_number() && v.as_double() == 0.0)) return false;
    }
    if (layer.get_attribute("bounds_are_codes", Value(false)).truthy()) return false;
    return *layer.get_format("in_0") == *codes && *layer.get_format("out_0") == *codes;
}

bool has_unsigned_convolution(const AIGraph& graph) {
    for (const AILayerPtr& layer : graph.get_layers())
        if (unsigned_convolution(*layer)) return true;
    return false;
}

}  // namespace

bool ToSssaConverter::_has_to_be_executed() {
    _keep_unsigned_inputs = false;
    _convolutions_only = false;
    if (option_truthy(_context->get_option("generate.sssa", OptionValue(false)))) return true;
    const bool has_graph = _network != nullptr && _network->get_graph() != nullptr;
    _keep_unsigned_inputs = _context->net_type == "onnx" && has_graph && has_unsigned_quantisation(*_network->get_graph());
    // Elsewhere only the convolutions go signed: the other uint8 layers have kernels of their own,
    // some of which round as TFLite does where a signed twin would not.
    _convolutions_only = !_keep_unsigned_inputs && has_graph && has_unsigned_convolution(*_network->get_graph());
    return _keep_unsigned_inputs || _convolutions_only;
}

// Each uint8 convolution runs on its signed twin between two exact conversions (the codes' top
// bit flipped); the graph's other layers and its interface keep their unsigned formats.
AIPassOutcome ToSssaConverter::_convert_convolutions(AIGraph& graph) {
    AILayerFactory& factory = AILayerFactory::standard();
    ConversionCache conversions;
    std::vector<AILayerPtr> convolutions;
    for (const AILayerPtr& layer : graph.get_layers())
        if (unsigned_convolution(*layer)) convolutions.push_back(layer);
    ValueMap unused;
    for (const AILayerPtr& conv : convolutions) {
        const AIFormatPtr in_u = conv->get_format("in_0");
        const AIFormatPtr out_u = conv->get_format("out_0");
        const auto in_s = std::make_shared<const AIFormat>(in_u->to_signed());
        const auto out_s = std::make_shared<const AIFormat>(out_u->to_signed());
        // Where the codes come from and go, read before the graph changes.
        std::vector<std::pair<AILayerPtr, EdgeOrder>> feeds;
        for (const auto& [producer, order] : graph.get_predecessor_layers_with_ports(conv))
            if (order.second == 0) feeds.emplace_back(producer, order);
        if (feeds.size() != 1)
            throw AssertionError(fmt::format("{}: {} producers of its input", conv->get_name(), feeds.size()));
        // The signed codes end behind the convolution, or behind its clamp when that alone reads it.
        AILayerPtr last = conv;
        const std::vector<LayerWithPorts> conv_readers = graph.get_successor_layers_with_ports(conv);
        bool conv_is_output = false;
        for (const auto& [layer, port] : graph.get_output_layers()) conv_is_output |= layer == conv && port == 0;
        if (!conv_is_output && conv_readers.size() == 1 && conv_readers.front().second == EdgeOrder{0, 0} &&
            flips_exactly(*conv_readers.front().first, out_u))
            last = conv_readers.front().first;
        const std::vector<LayerWithPorts> readers = graph.get_successor_layers_with_ports(last);
        std::vector<bool> is_output;
        for (const auto& [layer, port] : graph.get_output_layers()) is_output.push_back(layer == last && port == 0);

        _logger->debug(fmt::format("-->Converting {} alone", conv->get_name()));
        conv->to_sssa(&unused, &factory, &factory);
        if (last != conv) last->to_sssa(&unused, &factory, &factory);
        const auto& [producer, order] = feeds.front();
        ConversionLayer::add_conversion(conversions, graph, factory, producer, conv, {order.first, 0}, in_u, in_s,
                                        Implementation::DL);
        for (const auto& [reader, port] : readers)
            if (port.first == 0)
                ConversionLayer::add_conversion(conversions, graph, factory, last, reader, {0, port.second}, out_s,
                                                out_u, Implementation::DL);
        for (std::size_t i = 0; i < is_output.size(); ++i)
            if (is_output[i])
                ConversionLayer::add_conversion(conversions, graph, factory, last, nullptr, {0, std::nullopt}, out_s,
                                                out_u, Implementation::DL);
        _logger->debug("<--");
    }
    graph.topological_sort();
    return AIPassOutcome::SUCCESS;
}

AIPassOutcome ToSssaConverter::_exec() {
    AILayerFactory& factory = AILayerFactory::standard();
    bool changed = false;
    bool added_output_conversion = false;
    const bool user_outputs_format = option_truthy(_context->get_option("generate.outputs_type", OptionValue()));
    if (_network == nullptr || _network->get_graph() == nullptr)
        throw AssertionError("ToSssaConverter: the network has no default graph");
    AIGraph& graph = *_network->get_graph();
    if (_convolutions_only) return _convert_convolutions(graph);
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
