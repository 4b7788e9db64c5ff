#include "passes/middleend/analysis/state_tensors_adder.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

std::vector<std::string> StateTensorsAdder::stateful_layers() const {
    std::vector<std::string> names;
    for (const AILayerPtr& layer : _graph->get_layers())
        if (!layer->render_state(_graph.get(), _context, nullptr).empty()) names.push_back(layer->get_name());
    return names;
}

bool StateTensorsAdder::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    if (stateful_layers().empty()) return _skip("no layer keeps a state");
    return true;
}

AIPassOutcome StateTensorsAdder::_exec() {
    const std::vector<std::string> names = stateful_layers();
    if (names.empty()) return AIPassOutcome::UNCHANGED;
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    throw NotImplementedError(fmt::format("pass StateTensorsAdder: state tensors of {}", list));
}

}  // namespace corvane
