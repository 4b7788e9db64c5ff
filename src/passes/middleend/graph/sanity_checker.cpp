#include "passes/middleend/graph/sanity_checker.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/constant_origin.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

bool SanityChecker::_has_to_be_executed() { return _network != nullptr && _network->get_graph() != nullptr; }

AIPassOutcome SanityChecker::_exec() {
    const AIGraph& graph = *_network->get_graph();
    const auto layers = graph.get_layers();

    // Kahn's walk without touching the graph's order: a layer never freed lies on a cycle.
    std::map<const AILayer*, std::size_t> waiting;
    std::vector<const AILayer*> ready;
    for (const auto& l : layers) {
        waiting[l.get()] = graph.in_degree(l);
        if (waiting[l.get()] == 0) ready.push_back(l.get());
    }
    std::size_t freed = 0;
    while (!ready.empty()) {
        const AILayer* l = ready.back();
        ready.pop_back();
        ++freed;
        for (const auto& [succ, order] : graph.get_successor_layers_with_ports(l))
            if (--waiting[succ.get()] == 0) ready.push_back(succ.get());
    }
    if (freed != layers.size())
        for (const auto& l : layers)
            if (waiting[l.get()] != 0)
                throw InvalidModelError(fmt::format("The graph has a cycle through layer {}", l->get_name()));

    for (const auto& l : layers) {
        const ShapeList& outs = std::as_const(*l).get_shapes(Direction::OUTPUT, Implementation::DL);
        if (outs.empty()) throw InvalidModelError(fmt::format("Layer {} has no output shape", l->get_name()));
        for (std::size_t k = 0; k < outs.size(); ++k)
            if (!outs[k]) throw InvalidModelError(fmt::format("Layer {} has no shape for its output {}", l->get_name(), k));
        for (const auto& [succ, order] : graph.get_successor_layers_with_ports(l))
            if (static_cast<std::size_t>(order.first) >= outs.size())
                throw InvalidModelError(fmt::format("Layer {} feeds {} from its output {}, which has no shape",
                                                    l->get_name(), succ->get_name(), order.first));
    }

    const auto& outputs = graph.get_output_layers();
    if (outputs.empty()) throw InvalidModelError("The network has no output");
    for (const auto& [layer, port] : outputs) {
        if (!layer || !graph.contains(layer))
            throw InvalidModelError(fmt::format("A network output names layer {}, which is not in the graph",
                                                layer ? layer->get_name() : std::string("None")));
        const ShapeList& outs = std::as_const(*layer).get_shapes(Direction::OUTPUT, Implementation::DL);
        if (port < 0 || static_cast<std::size_t>(port) >= outs.size())
            throw InvalidModelError(fmt::format("Network output {} of layer {} does not exist", port, layer->get_name()));
    }
    // A constant holding no element that a layer still reads, or that is an output, is an empty
    // tensor: the generated code has no buffer for one. Checked here, once the import has dropped
    // the empty parameter lists its layers absorb (a Resize's roi, a Reduce's axes).
    for (const auto& l : layers) {
        if (!l->is_placeholder()) continue;
        const auto& values = std::as_const(*l).get_output_values();
        if (!values || values->empty() || !values->front() || values->front()->size() != 0) continue;
        const bool is_output = std::any_of(outputs.begin(), outputs.end(), [&](const auto& o) { return o.first == l; });
        if (graph.get_successor_layers(l).empty() && !is_output) continue;
        // Named as the model stores it ("onnx:e" -> 'e'); the shape is the one read, which a fold
        // of the stored tensor (a Transpose of it) may have changed.
        std::string origin = constant_origin(graph, *l, 0);
        if (origin.starts_with("const:") || origin.find(':') == std::string::npos) origin = l->get_name();
        else origin = origin.substr(origin.find(':') + 1);
        const std::string file = _context && !_context->input_files.empty() ? _context->input_files.front() + ": " : "";
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {}the constant '{}' makes a tensor of shape [{}], an "
                                              "empty tensor (it holds no element); empty tensors are not supported",
                                              file, origin, fmt::join(values->front()->shape(), ", ")));
    }
    _logger->debug(fmt::format("{} layers, {} outputs: graph is sound", layers.size(), outputs.size()));
    return AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
