#include "passes/middleend/analysis/copy_adder.hpp"

#include <fmt/format.h>

#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "utilities/logging.hpp"

namespace corvane {

std::vector<std::string> CopyAdder::outputs_needing_copy(const AIGraph& graph) {
    std::vector<std::string> found;
    const std::vector<LayerOutput>& outputs = graph.get_output_layers();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& [layer, port] = outputs[i];
        const std::string where = fmt::format("{}:{}", layer->get_name(), port);
        if (layer->is_input()) {
            found.push_back(where + " (a network input)");
            continue;
        }
        for (std::size_t j = 0; j < i; ++j)
            if (outputs[j].first == layer && outputs[j].second == port) {
                found.push_back(where + " (listed twice)");
                break;
            }
    }
    return found;
}

bool CopyAdder::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    if (outputs_needing_copy(*_graph).empty()) return _skip("every output has a buffer of its own");
    return true;
}

AIPassOutcome CopyAdder::_exec() {
    const std::vector<std::string> found = outputs_needing_copy(*_graph);
    if (found.empty()) return AIPassOutcome::UNCHANGED;
    std::string list;
    for (const std::string& f : found) list += (list.empty() ? "" : ", ") + f;
    throw NotImplementedError(fmt::format("pass CopyAdder: copy layers for the outputs {}", list));
}

}  // namespace corvane
