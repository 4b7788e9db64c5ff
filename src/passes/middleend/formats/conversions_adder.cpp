#include "passes/middleend/formats/conversions_adder.hpp"

#include <algorithm>
#include <set>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

std::string key(const char* prefix, int index) { return fmt::format("{}{}", prefix, index); }

// The edges leaving `layer`, by output port (stable within a port).
std::vector<LayerWithPorts> edges_by_port(const AIGraph& graph, const AILayerPtr& layer) {
    std::vector<LayerWithPorts> edges = graph.get_successor_layers_with_ports(layer);
    std::stable_sort(edges.begin(), edges.end(),
                     [](const LayerWithPorts& a, const LayerWithPorts& b) { return a.second.first < b.second.first; });
    return edges;
}

// Codes a QuantizeLinear writes (8 or 16 bits): an ONNX QDQ graph rounds such a tensor to them
// even where its layer computes in float (a product by weights quantised per channel), so a
// quantize / dequantize pair stands for them. An int32 tensor is a dequantised constant (a bias),
// whose real values hold its codes already.
bool activation_codes(const AIFormat& f) { return f.is_quantized_integer(AIBitSizes{8, 16}); }

}  // namespace

void ConversionsAdder::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    static_assert(std::is_same_v<decltype(_created_conversions), ConversionCache>);
    AIPass::_initialize(ai_intermediate_representation);
    _graph = _network != nullptr ? _network->get_graph().get() : nullptr;
    _outputs_moved = false;
    const OptionValue qdq = _context->get_option("optimize.add_quantize_dequantize", OptionValue(false));
    // Keras models (the importer's "keras" as well as the dump and configuration forms) carry
    // quantisers as model formats around layers that may compute in float: the pair applies them.
    _add_quantize_dequantize = option_truthy(qdq) || _context->net_type == "keras" ||
                               _context->net_type == "keras_dump" || _context->net_type == "keras_conf";
    _onnx = _context->net_type == "onnx";
}

AIFormat ConversionsAdder::_get_supported_QCDQ_format(const AIFormat& in_fmt) {
    const int in_bit_size = in_fmt.get_bit_size();
    int supported_bit_size = 0;
    if (in_bit_size > 1 && in_bit_size < 8) supported_bit_size = 8;
    else if (in_bit_size > 8 && in_bit_size < 16) supported_bit_size = 16;
    else if (in_bit_size > 16 && in_bit_size < 32) supported_bit_size = 32;
    else throw AssertionError(fmt::format("Format \"{}\" not supported", in_fmt.str()));
    return AIFormat(in_fmt.is_signed() ? AIFormatType::SIGNED : AIFormatType::UNSIGNED, supported_bit_size,
                    in_fmt.get_scale(std::vector<double>{}), in_fmt.get_zero(std::vector<AIZeroPoint>{}),
                    in_fmt.get_quantizer_type());
}

void ConversionsAdder::_add_edge_conversions() {
    AILayerFactory& factory = AILayerFactory::standard();
    for (const AILayerPtr& layer : _graph->get_layers()) {
        _logger->debug(fmt::format("-->Considering layer {}", layer->get_name()));
        for (const auto& [successor, order] : edges_by_port(*_graph, layer)) {
            const auto [source_out_order, target_in_order] = order;
            _logger->debug(fmt::format("Considering edge order ({}, {}) (successor: {})", source_out_order,
                                       target_in_order, successor->get_name()));
            const AIFormatPtr c_output_format = layer->get_format(key("c_out_", source_out_order));
            const AIFormatPtr output_format = layer->get_format(key("out_", source_out_order));
            const AIFormatPtr c_input_format = successor->get_format(key("c_in_", target_in_order));
            // The layer's codes `output_format` on the edge first, then `to` from them.
            const auto through_codes = [&](const AIFormatPtr& to) {
                const AILayerPtr quantize = ConversionLayer::add_conversion(
                    _created_conversions, *_graph, factory, layer, successor, {source_out_order, target_in_order},
                    c_output_format, output_format, Implementation::C);
                ConversionLayer::add_conversion(_created_conversions, *_graph, factory, quantize, successor,
                                                {0, target_in_order}, output_format, to, Implementation::C);
            };
            // A layer computing in float whose model output is quantised (codes a QuantizeLinear
            // writes), read on other codes: the model rounds to its own codes first, then
            // requantises them. One rounding of the float onto the reader's codes lands a code off.
            const bool via_codes = _onnx && activation_codes(*output_format) &&
                                   c_output_format->is_float() && c_input_format->is_quantized_integer(AIBitSizes::any()) &&
                                   *c_input_format != *output_format;
            if (*c_output_format != *c_input_format && via_codes) {
                _logger->debug(fmt::format("{} vs. {} through {} - Conversions have to be added", c_output_format->str(),
                                           c_input_format->str(), output_format->str()));
                through_codes(c_input_format);
            } else if (*c_output_format != *c_input_format) {
                _logger->debug(fmt::format("{} vs. {} - Conversion has to be added", c_output_format->str(),
                                           c_input_format->str()));
                ConversionLayer::add_conversion(_created_conversions, *_graph, factory, layer, successor,
                                                {source_out_order, target_in_order}, c_output_format, c_input_format,
                                                Implementation::C);
            } else if ((_add_quantize_dequantize || (_onnx && activation_codes(*output_format))) &&
                       *c_output_format != *output_format) {
                _logger->debug(fmt::format("{} vs. {} - Conversion has to be added", c_output_format->str(),
                                           output_format->str()));
                through_codes(c_output_format);
            }
        }
        _logger->debug("<--");
    }
}

void ConversionsAdder::_add_output_conversions(std::vector<LayerOutput>& outputs) {
    AILayerFactory& factory = AILayerFactory::standard();
    for (auto& entry : outputs) {
        const auto [output_layer, output_tensor_index] = entry;
        const AIFormatPtr out_fmt = output_layer->get_format(key("out_", output_tensor_index));
        const AIFormatPtr c_out_fmt = output_layer->get_format(key("c_out_", output_tensor_index));
        if (*out_fmt == *c_out_fmt) continue;
        _logger->debug(fmt::format("Conversion has to be added on the output {}({})", output_layer->get_name(),
                                   output_tensor_index));
        const auto required_conversion = std::make_tuple(output_layer, output_tensor_index, out_fmt->str());
        auto found = _created_conversions.find(required_conversion);
        if (found == _created_conversions.end() || !_graph->contains(found->second))
            found = _created_conversions
                        .insert_or_assign(required_conversion,
                                          ConversionLayer::create_vovenex(factory, *_graph, output_layer,
                                                                          output_tensor_index, c_out_fmt, out_fmt,
                                                                          Implementation::C))
                        .first;
        entry = {found->second, 0};
        _outputs_moved = true;
    }
}

// One clip per narrow conversion output: every consumer of that output, and every network
// output naming it, reads the clip, so none reads the widened codes unclipped.
void ConversionsAdder::_add_clips(std::vector<LayerOutput>& outputs) {
    const AIBitSizes supported_conv_bits{1, 8, 16, 32};
    AILayerFactory& factory = AILayerFactory::standard();
    for (const AILayerPtr& layer : _graph->get_layers()) {
        if (!layer->is_vovenex()) continue;
        const std::vector<LayerWithPorts> edges = edges_by_port(*_graph, layer);
        std::set<int> ports;
        for (const auto& [successor, order] : edges) ports.insert(order.first);
        // A port that only the network reads needs its clip as much: the user gets those codes.
        for (const auto& [output_layer, port] : outputs)
            if (output_layer == layer) ports.insert(port);
        for (const int source_out_order : ports) {
            const AIFormatPtr c_out_fmt = layer->get_format(key("c_out_", source_out_order));
            if (!c_out_fmt->is_quantized_integer(AIBitSizes::any()) ||
                c_out_fmt->is_quantized_integer(supported_conv_bits))
                continue;
            const auto intermediate = std::make_shared<const AIFormat>(_get_supported_QCDQ_format(*c_out_fmt));

            std::string clip_layer_name = fmt::format("{}_{}_Clip", layer->get_name(), source_out_order);
            std::set<std::string> names;
            for (const auto& l : _graph->get_layers()) names.insert(l->get_name());
            for (int suffix = 0; names.count(clip_layer_name); ++suffix) clip_layer_name += fmt::format("_{}", suffix);

            const AIValueRange range = c_out_fmt->get_value_range(false);
            auto attributes = std::make_shared<ValueMap>();
            attributes->insert_or_assign("nonlinearity", Value("clip"));
            attributes->insert_or_assign("min", Value(static_cast<std::int64_t>(range.int_low)));
            attributes->insert_or_assign("max", Value(static_cast<std::int64_t>(range.int_high)));
            // The bounds are codes of the widened format: the activation's C form must not quantise them again.
            attributes->insert_or_assign("bounds_are_codes", Value(true));
            AILayerDescription d;
            d.name = clip_layer_name;
            d.layer_type = AILayerType::NON_LINEARITY;
            d.original_layer_type = "";
            d.original_id = layer->get_original_id();
            d.attributes = attributes;
            d.formats.insert_or_assign("c_in_0", intermediate);
            d.formats.insert_or_assign("c_out_0", intermediate);
            AILayerPtr clip = factory.create_layer(std::move(d));
            clip->set_shapes(layer->get_all_shapes());
            clip->set_context(layer->_context() != nullptr ? layer->_context() : _context);

            _graph->add_layer(clip, {{layer, source_out_order}});
            for (const auto& [successor, order] : edges) {
                if (order.first != source_out_order) continue;
                _graph->remove_edge_order(layer, successor, order);
                _graph->add_edge(clip, successor, 0, order.second);
                successor->set_format(key("c_in_", order.second), intermediate);
            }
            for (auto& entry : outputs)
                if (entry.first == layer && entry.second == source_out_order) {
                    entry = {clip, 0};
                    _outputs_moved = true;
                }
            layer->set_format(key("c_out_", source_out_order), intermediate);
        }
    }
}

AIPassOutcome ConversionsAdder::_exec() {
    if (_graph == nullptr) throw AssertionError("ConversionsAdder: the network has no default graph");
    const std::size_t layers_before = _graph->size();
    _add_edge_conversions();
    std::vector<LayerOutput> outputs = _graph->get_output_layers();
    _add_output_conversions(outputs);
    _add_clips(outputs);
    _graph->set_output_layers(outputs);
    _graph->topological_sort();
    // The pass only adds layers, so the growth of the graph is what it added.
    const std::size_t added = _graph->size() - layers_before;
    _logger->debug(fmt::format("---Added {} conversions nodes", added));
    return added > 0 || _outputs_moved ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
