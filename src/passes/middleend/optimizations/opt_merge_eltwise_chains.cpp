/*
 * Walks the graph once and replaces each element-wise chain that eltwise_merge accepts with a
 * layer computed by a generated function. The guard runs first, so the body can dereference the
 * network and its graph unchecked. Refused chains stay as they are, and the pass reports a change
 * only if a merge did.
 */
#include "passes/middleend/optimizations/opt_merge_eltwise_chains.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/eltwise/eltwise_merge.hpp"

namespace corvane {

bool OptMergeEltwiseChains::_has_to_be_executed() {
    return _context != nullptr && option_truthy(_context->get_option(kOption, OptionValue())) && _network != nullptr &&
           _network->get_graph() != nullptr;
}

AIPassOutcome OptMergeEltwiseChains::_exec() {
    AIGraph& graph = *_network->get_graph();
    // Function names are the generated code's own: a counter, never a model's layer name.
    int next = 0;
    // Numbering continues after functions already in the graph: with ai_custom_fn_0 and
    // ai_custom_fn_1 present, the next merge is named ai_custom_fn_2.
    for (const AILayerPtr& l : graph.get_layers()) {
        const Value fn = l->get_attribute("fn", Value());
        if (fn.is_string() && fn.as_string().rfind("ai_custom_fn_", 0) == 0) ++next;
    }
    bool changed = false;
    for (const AILayerPtr& layer : graph.get_layers()) {
        // An earlier merge may have taken this layer out of the graph, so membership is tested
        // before it is examined.
        if (!graph.contains(layer) || !layer->is_eltwise()) continue;
        const std::string why = eltwise_merge::refusal(graph, *layer);
        if (!why.empty()) {
            if (_logger) _logger->debug(fmt::format("{} is not merged: {}", layer->get_name(), why));
            continue;
        }
        const std::string fn = fmt::format("ai_custom_fn_{}", next++);
        // The call stands left of the || so that it still runs once changed is true.
        changed = eltwise_merge::merge_chain(graph, *layer, AILayerFactory::standard(), fn) || changed;
        if (_logger) _logger->debug(fmt::format("Merged the chain from {} into {}", layer->get_name(), fn));
    }
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
