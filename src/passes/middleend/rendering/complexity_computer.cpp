/*
 * Asks each layer of the graph for its complexity, turns the answers into JSON and sums their
 * multiply-accumulates into one total. The per-layer list goes to the solution and the total to
 * its C configuration under "Macc". Layers that give no entry are left out, so positions in the
 * list need not match positions in the graph.
 */
#include "passes/middleend/rendering/complexity_computer.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// Lists and maps are converted recursively, and an empty value becomes JSON null. An array value
// matches no branch and ends in the TypeError.
nlohmann::ordered_json to_json(const Value& v) {
    if (v.is_none()) return nullptr;
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return v.as_int();
    if (v.is_double()) return v.as_double();
    if (v.is_string()) return v.as_string();
    if (v.is_list()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const Value& x : v.as_list()) out.push_back(to_json(x));
        return out;
    }
    if (v.is_map()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [key, x] : v.as_map()) out[key] = to_json(x);
        return out;
    }
    throw TypeError("A complexity entry holds no arrays");
}

}  // namespace

nlohmann::ordered_json ComplexityComputer::_get_complexity_by_layer(const AIGraph& graph) {
    nlohmann::ordered_json layers_complexity = nlohmann::ordered_json::array();
    for (const auto& layer : graph.get_layers()) {
        _logger->debug(fmt::format("-->Computing complexity of {}", layer->get_name()));
        // Shapes are requested for the C implementation, so the count follows the layout of the
        // generated code.
        const ShapeList in = layer->get_shapes(Direction::INPUT, Implementation::C);
        const ShapeList out = layer->get_shapes(Direction::OUTPUT, Implementation::C);
        const auto entry = layer->get_complexity(in, out);
        // A missing entry and an empty one are treated alike: neither adds a placeholder to the
        // list.
        if (entry && !entry->empty()) {
            nlohmann::ordered_json e = to_json(Value(*entry));
            _logger->debug(fmt::format("<--Complexity: {}", e.dump()));
            layers_complexity.push_back(std::move(e));
        } else {
            _logger->debug("<--Skipping");
        }
    }
    return layers_complexity;
}

AIPassOutcome ComplexityComputer::_exec() {
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) throw AssertionError("The network has no graph");
    nlohmann::ordered_json per_layer = _get_complexity_by_layer(*graph);
    long long macc = 0;
    // The key is tested before it is read because operator[] on a const JSON object requires it to
    // exist. Entries without a numeric count add nothing to the total.
    for (const auto& e : per_layer)
        if (e.is_object() && e.contains(std::string(labels::N_MACC)) && e[std::string(labels::N_MACC)].is_number()) macc += e[std::string(labels::N_MACC)].get<long long>();
    // The list is moved away here, so the sum above has to be finished first.
    _solution->set_complexity_per_layer(std::move(per_layer));
    // The multiply-accumulates per frame, which the summaries read from the network description.
    _solution->get_c_config()["Macc"] = macc;
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
