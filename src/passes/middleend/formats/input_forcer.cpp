/*
 * Gives each network input the requested type by storing a new format under "c_out_0", the format
 * the input shows outside, and then reconciles its outgoing edges. Parsing and the count check
 * come before the first format is touched. Each input is then left alone, refused with a
 * CliArgumentError, or changed; only a changed input has its edges walked, where conversions are
 * removed or inserted. "out_0" is read but not written here. One conversion cache serves all
 * inputs, and the graph is sorted once at the end.
 */
#include "passes/middleend/formats/input_forcer.hpp"

#include <algorithm>
#include <string>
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
#include "passes/middleend/formats/io_type_request.hpp"
#include "core/logging.hpp"

namespace corvane {

// An empty list is not null, so the pass still runs; each input then resolves to "null" and _exec
// reports UNCHANGED.
bool InputForcer::_has_to_be_executed() {
    return !_context->get_option("generate.inputs_type", OptionValue()).is_null();
}

AIPassOutcome InputForcer::_exec() {
    const std::vector<std::string> user_inputs_format =
        requested_io_types(_context->get_option("generate.inputs_type", OptionValue()), "generate.inputs_type");
    bool changed = false;
    ConversionCache created_conversions;
    if (_network == nullptr || _network->get_graph() == nullptr)
        throw AssertionError("InputForcer: the network has no default graph");
    AIGraph& graph = *_network->get_graph();
    AILayerFactory& factory = AILayerFactory::standard();

    // The model's inputs: a constant the graph still holds as a layer of its own (a QDQ model's
    // bias before its DequantizeLinear) is no input the application feeds.
    std::vector<AILayerPtr> heads = graph.get_head_layers();
    heads.erase(std::remove_if(heads.begin(), heads.end(), [](const AILayerPtr& l) { return l->is_placeholder(); }),
                heads.end());
    // Counted after the placeholders are gone, because names are matched by position: entry idx
    // belongs to the idx-th remaining head, in the order the graph returns them.
    check_requested_io_count(user_inputs_format, heads.size(), "--input-data-type", "input");
    for (std::size_t idx = 0; idx < heads.size(); ++idx) {
        const AILayerPtr& head_layer = heads[idx];
        _logger->debug(fmt::format("-->Checking input format of {} regarding arguments", head_layer->get_name()));
        const std::string input_type = requested_io_type(user_inputs_format, idx);
        // "null" keeps the input as it is, which lets a list such as "null,int8" change the second
        // input alone.
        if (input_type == "null") {
            _logger->debug("<--");
            continue;
        }
        // A "c_out_0" already stored on the layer wins over "out_0", so the request is judged
        // against the format currently in force.
        const AIFormatPtr input_format =
            head_layer->has_format("c_out_0") ? head_layer->get_format("c_out_0") : head_layer->get_format("out_0");
        if (input_format->is_float()) {
            _logger->debug("<--");
            if (input_type == "float32") continue;
            // The user's request cannot be met: an error of the option, not of the tool.
            throw CliArgumentError(fmt::format(
                "--input-data-type {} is refused for input '{}': The input of this model is not quantized, changing "
                "input data type from {} to {} is not supported",
                input_type, head_layer->get_name(), input_format->str(), input_type));
        }
        // The signedness already matches, so there is nothing to convert, but the width must still
        // be 8 bits: a signed 16-bit input asked for int8 ends in the error, while an 8-bit one
        // passes unchanged.
        if ((input_format->is_signed() && input_type == "int8") ||
            (input_format->is_unsigned() && input_type == "uint8")) {
            if (!input_format->is_quantized_integer(8))
                throw CliArgumentError(fmt::format("--input-data-type {} is refused for input '{}': {} :Input data type "
                                                   "not supported for this model (its format is {})",
                                                   input_type, head_layer->get_name(), input_type, input_format->str()));
            _logger->debug("<--");
            continue;
        }
        AIFormatPtr new_format;
        // Only a non-float input asked for float32 or for the opposite signedness gets a format
        // here. For example, a uint8 input with zero point 128 asked for int8 gets zero point 0,
        // so the real values stay the same.
        if (input_type == "float32") new_format = AIFormat::get_default_float32();
        else if (input_type == "uint8") new_format = std::make_shared<const AIFormat>(input_format->to_unsigned());
        else if (input_type == "int8") new_format = std::make_shared<const AIFormat>(input_format->to_signed());
        else {
            _logger->debug("<--");
            continue;
        }
        // Must precede the edge walk, which reads this format back from the layer to compare it
        // with each consumer's.
        head_layer->set_format("c_out_0", new_format);
        changed = true;

        // The edges are a local copy, so removing or adding layers inside the loop does not
        // disturb the iteration. Sorting by output port is stable, so edges of one port keep the
        // graph's order.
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
            // Formats are compared by value. With an input now float32 and a consumer reading
            // int8, the edge gets a float32 to int8 conversion; the consumer's own format is left
            // alone.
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
    // Layers may have been inserted or removed, so the order is rebuilt; an unchanged graph is not
    // touched.
    if (changed) graph.topological_sort();
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
