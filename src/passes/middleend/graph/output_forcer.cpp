/*
 * Reads the requested output types from one option and works in two phases. The first loop pairs
 * each network output with the request at the same index and either throws, finds nothing to do,
 * or records a plan holding the layer, its port and both formats. The second loop turns each plan
 * into a conversion layer, after which the graph is sorted again. Lookups and refusals belong to
 * the first loop and graph edits to the second, so a new check should go before the plan is
 * recorded.
 */
#include "passes/middleend/graph/output_forcer.hpp"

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

// Looks at the option only, so a run without a network still reaches `_exec`.
bool OutputForcer::_has_to_be_executed() { return option_truthy(_context->get_option("generate.outputs_type", OptionValue())); }

AIPassOutcome OutputForcer::_exec() {
    const std::vector<std::string> user_outputs_format =
        requested_io_types(_context->get_option("generate.outputs_type", OptionValue()), "generate.outputs_type");
    // Since the gate does not test the network, a missing one ends here as an error and not as a
    // skipped pass.
    if (_network == nullptr || _network->get_graph() == nullptr)
        throw AssertionError("OutputForcer: the network has no default graph");
    AIGraph& graph = *_network->get_graph();
    AILayerFactory& factory = AILayerFactory::standard();
    // Starts empty for each run and is shared by all the conversions the second loop adds.
    ConversionCache created_conversions;

    // Every output is judged before the first change: a refused request leaves the graph as it was.
    struct Plan {
        AILayerPtr layer;
        int port;
        AIFormatPtr from, to;
    };
    std::vector<Plan> plans;
    const std::vector<LayerOutput> outputs = graph.get_output_layers();
    // Must come before the loop, which reads the requested types by output index.
    check_requested_io_count(user_outputs_format, outputs.size(), "--output-data-type", "output");
    for (std::size_t idx = 0; idx < outputs.size(); ++idx) {
        const auto& [layer, port] = outputs[idx];
        const std::string output_type = requested_io_type(user_outputs_format, idx);
        _logger->debug(fmt::format("-->Checking output format of {}({}) regarding arguments: {}", layer->get_name(),
                                   port, output_type));
        // The `c_out_` entry wins when the layer has one. For port 0 the lookup tries `c_out_0`
        // first and falls back to `out_0`.
        const std::string c_key = fmt::format("c_out_{}", port);
        const AIFormatPtr output_format =
            layer->has_format(c_key) ? layer->get_format(c_key) : layer->get_format(fmt::format("out_{}", port));
        // Shared start of the three error texts below, so each names the option value and the
        // output.
        const std::string refused =
            fmt::format("--output-data-type {} is refused for output '{}'", output_type, layer->get_name());
        AIFormatPtr new_format;
        if (output_type == "null") {
        } else if (output_format->is_float()) {
            // A float output can only stay as it is: float32 passes without a plan, while int8 or
            // uint8 throws.
            if (output_type != "float32")
                throw CliArgumentError(fmt::format("{}: The output of this model is not quantized, changing output "
                                                   "data type from {} to {} is not supported",
                                                   refused, output_format->str(), output_type));
        } else if ((output_format->is_signed() && output_type == "int8") ||
                   (output_format->is_unsigned() && output_type == "uint8")) {
            // The signedness already matches, so no conversion is planned, but the width still has
            // to be checked: a signed 16-bit output asked for int8 is refused here.
            if (!output_format->is_quantized_integer(8))
                throw CliArgumentError(fmt::format("{}: {} :Output data type not supported for this model (its "
                                                   "format is {})",
                                                   refused, output_type, output_format->str()));
        } else if (output_type == "float32") {
            // Reached by non-float outputs only, and with no test of their width.
            new_format = AIFormat::get_default_float32();
        } else if (output_type == "uint8" || output_type == "int8") {
            // The quantised integer of the other signedness, same scale, zero point moved by 128.
            if (!output_format->is_quantized_integer(8))
                throw CliArgumentError(fmt::format("{}: {} :Output data type not supported for this model (its "
                                                   "format is {})",
                                                   refused, output_type, output_format->str()));
            // With the same scale, moving stored values and zero point together keeps the real
            // value: int8 zero point -3 becomes uint8 125, and -128 becomes 0.
            new_format = std::make_shared<const AIFormat>(output_type == "uint8" ? output_format->to_unsigned()
                                                                                 : output_format->to_signed());
        }
        // Stays null for "null" and for an output that already has the requested type, so neither
        // gets a conversion.
        if (new_format) plans.push_back({layer, port, output_format, new_format});
        _logger->debug("<--");
    }

    for (const Plan& p : plans) {
        const AILayerPtr conversion = ConversionLayer::add_conversion(created_conversions, graph, factory, p.layer,
                                                                      nullptr, {p.port, std::nullopt}, p.from, p.to,
                                                                      Implementation::DL);
        _logger->debug(fmt::format("Output {}({}) delivered as {} by {}", p.layer->get_name(), p.port, p.to->str(),
                                   conversion->get_name()));
    }
    if (plans.empty()) return AIPassOutcome::UNCHANGED;
    // The conversions are new layers, so the order is computed again before a later pass walks the
    // graph.
    graph.topological_sort();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
