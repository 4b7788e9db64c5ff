#include "passes/middleend/formats/input_forcer.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "utilities/logging.hpp"

namespace corvane {

namespace {

// The requested names, one per input: a list, or the comma-separated text the command line
// takes. TypeError for any other value.
std::vector<std::string> requested_types(const OptionValue& value) {
    std::vector<std::string> names;
    if (value.is_array()) {
        for (const auto& v : value) names.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        for (std::size_t start = 0;;) {
            const std::size_t comma = text.find(',', start);
            names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else {
        throw TypeError(fmt::format("generate.inputs_type: expected a list of data type names, got {}", value.dump()));
    }
    return names;
}

}  // namespace

bool InputForcer::_has_to_be_executed() {
    return !_context->get_option("generate.inputs_type", OptionValue()).is_null();
}

AIPassOutcome InputForcer::_exec() {
    const std::vector<std::string> user_inputs_format =
        requested_types(_context->get_option("generate.inputs_type", OptionValue()));
    bool changed = false;
    ConversionCache created_conversions;
    if (_network == nullptr || _network->get_graph() == nullptr)
        throw AssertionError("InputForcer: the network has no default graph");
    AIGraph& graph = *_network->get_graph();
    AILayerFactory& factory = AILayerFactory::standard();

    const std::vector<AILayerPtr> heads = graph.get_head_layers();
    for (std::size_t idx = 0; idx < heads.size(); ++idx) {
        const AILayerPtr& head_layer = heads[idx];
        _logger->debug(fmt::format("-->Checking input format of {} regarding arguments", head_layer->get_name()));
        std::string input_type = "null";
        if (idx < user_inputs_format.size()) input_type = user_inputs_format[idx];
        else if (user_inputs_format.size() == 1) input_type = user_inputs_format.front();
        if (input_type == "null") {
            _logger->debug("<--");
            continue;
        }
        const AIFormatPtr input_format =
            head_layer->has_format("c_out_0") ? head_layer->get_format("c_out_0") : head_layer->get_format("out_0");
        if (input_format->is_float()) {
            _logger->debug("<--");
            if (input_type == "float32") continue;
            throw AssertionError(fmt::format(
                "The input of this model is not quantized, changing input data type from {} to {} is not supported",
                input_format->str(), input_type));
        }
        if ((input_format->is_signed() && input_type == "int8") ||
            (input_format->is_unsigned() && input_type == "uint8")) {
            if (!input_format->is_quantized_integer(8))
                throw AssertionError(fmt::format("{} :Input data type not supported for this model", input_type));
            _logger->debug("<--");
            continue;
        }
        AIFormatPtr new_format;
        if (input_type == "float32") new_format = AIFormat::get_default_float32();
        else if (input_type == "uint8") new_format = std::make_shared<const AIFormat>(input_format->to_unsigned());
        else if (input_type == "int8") new_format = std::make_shared<const AIFormat>(input_format->to_signed());
        else {
            _logger->debug("<--");
            continue;
        }
        head_layer->set_format("c_out_0", new_format);
        changed = true;

        std::vector<LayerWithPorts> edges = graph.get_successor_layers_with_ports(head_layer);
        std::stable_sort(edges.begin(), edges.end(), [](const LayerWithPorts& a, const LayerWithPorts& b) {
            return a.second.first < b.second.first;
        });
        for (const auto& [successor, order] : edges) {
            const auto [source_out_order, target_in_order] = order;
            // A conversion that already produces the new format is no longer needed: the input
            // feeds its consumers directly.
            if (successor->is_vovenex() && *new_format == *successor->get_format("out_0")) {
                graph.remove_layer(successor, true);
                continue;
            }
            _logger->debug(fmt::format("Considering edge order ({}, {})", source_out_order, target_in_order));
            const AIFormatPtr c_output_format = head_layer->get_format(fmt::format("c_out_{}", source_out_order));
            const AIFormatPtr c_input_format = successor->get_format(fmt::format("in_{}", target_in_order));
            if (*c_output_format != *c_input_format) {
                _logger->debug(fmt::format("{} vs. {} - Conversion has to be added", c_output_format->str(),
                                           c_input_format->str()));
                ConversionLayer::add_conversion(created_conversions, graph, factory, head_layer, successor,
                                                {source_out_order, target_in_order}, c_output_format, c_input_format,
                                                Implementation::DL);
            }
        }
        _logger->debug("<--");
    }
    if (changed) graph.topological_sort();
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
