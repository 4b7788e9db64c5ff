#include "passes/middleend/formats/formats_computer.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

bool computed(const AILayer& layer, const std::string& key) {
    return layer.has_format(key) && layer.get_format(key) != nullptr;
}

// The first gap of the layer's record, in the order inputs, outputs, parameters.
std::optional<std::string> first_missing(AILayer& layer) {
    const std::size_t n_in = layer.get_shapes(Direction::INPUT).size();
    for (std::size_t i = 0; i < n_in; ++i)
        if (!computed(layer, fmt::format("in_{}", i))) return fmt::format("Format not computed for in_{}", i);
    for (int j = 0; j < layer.get_output_tensors_number(); ++j)
        if (!computed(layer, fmt::format("out_{}", j))) return fmt::format("Format not computed for out_{}", j);
    for (const auto& name : layer.get_param_names())
        if (!computed(layer, name))
            return fmt::format("Format not computed for {} of {} ({})", name, layer.get_name(), layer.get_type_name());
    return std::nullopt;
}

}  // namespace

AIPassOutcome FormatsComputer::_exec() {
    ai_assert(_network != nullptr && _network->get_graph() != nullptr,
              "FormatsComputer: the run holds no network graph");
    ai_assert(_input_output != nullptr, "FormatsComputer: the run holds no input/output record");
    AIGraph& graph = *_network->get_graph();
    for (const auto& layer : graph.get_layers()) {
        _logger->debug(fmt::format("-->Computing formats of {}", layer->get_name()));
        layer->set_formats(layer->compute_formats(graph));
        _logger->debug("-->Formats are");
        for (const auto& [key, format] : layer->get_formats())
            _logger->debug(fmt::format("{}: {}", key, format ? format->str() : std::string("None")));
        _logger->debug("<--");
        const auto missing = first_missing(*layer);
        // Close the layer's level first so that the log stays balanced when the run stops here.
        _logger->debug("<--");
        if (missing) throw AssertionError(*missing);
    }
    // Only once every layer has its formats.
    graph.set_original_inputs();
    graph.set_original_outputs();
    graph.set_original_transpose_inputs();
    graph.set_original_transpose_outputs();
    _input_output->transpose_input = std::vector<bool>(graph.get_head_layers().size(), false);
    _input_output->transpose_output = std::vector<bool>(graph.get_output_layers().size(), false);
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
