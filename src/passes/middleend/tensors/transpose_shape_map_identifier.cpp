#include "passes/middleend/tensors/transpose_shape_map_identifier.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

using LayerSet = std::set<const AILayer*>;

bool is_recurrent(const AILayer& l) {
    return l.get_type_enum() == AILayerType::LSTM || l.get_type_enum() == AILayerType::GRU;
}

// A batch-first (layout 1) layer takes its batch in front already: the transpose before it
// brings none there, and is marked for no one.
bool takes_batch_first(const AILayer& l) { return l.get_attribute("onnx_layout", Value(std::int64_t{0})) == Value(std::int64_t{1}); }

std::string set_text(const LayerSet& s) {
    std::vector<std::string> names;
    for (const AILayer* l : s) names.push_back(fmt::format("'{}'", l->get_name()));
    std::sort(names.begin(), names.end());
    return fmt::format("{{{}}}", fmt::join(names, ", "));
}

}  // namespace

bool TransposeShapeMapIdentifier::_has_to_be_executed() { return _context != nullptr && _context->net_type == "onnx"; }

AIPassOutcome TransposeShapeMapIdentifier::_exec() {
    if (_network == nullptr || !_network->get_graph())
        throw AssertionError("TransposeShapeMapIdentifier: the network has no graph");
    AIGraph& graph = *_network->get_graph();

    // reach(X): the recurrent layers whose first input X feeds, directly or through layers that
    // pass data on. A DAG: each layer is computed once from all of its consumers.
    std::map<const AILayer*, LayerSet> reach;
    std::set<const AILayer*> in_progress;
    std::function<const LayerSet&(const AILayerPtr&)> reach_of = [&](const AILayerPtr& layer) -> const LayerSet& {
        if (auto it = reach.find(layer.get()); it != reach.end()) return it->second;
        if (!in_progress.insert(layer.get()).second)
            throw AssertionError(fmt::format("The graph has a cycle through {}", layer->get_name()));
        LayerSet result;
        for (const auto& [consumer, order] : graph.get_successor_layers_with_ports(layer)) {
            const AILayerType type = consumer->get_type_enum();
            if (is_recurrent(*consumer)) {
                if (order.second == 0 && !takes_batch_first(*consumer)) result.insert(consumer.get());
            } else if (type == AILayerType::TRANSPOSE || type == AILayerType::SHAPE) {
                // The chain ends here.
            } else if (!layer->is_placeholder()) {
                const LayerSet& further = reach_of(consumer);
                result.insert(further.begin(), further.end());
            }
        }
        in_progress.erase(layer.get());
        return reach.emplace(layer.get(), std::move(result)).first->second;
    };

    bool modified = false;
    const std::vector<AILayerPtr> layers = graph.get_layers();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        const AILayerPtr& layer = *it;
        _logger->debug(fmt::format("-->Considering {}", layer->get_name()));
        const AILayerType type = layer->get_type_enum();
        const LayerSet& current = reach_of(layer);
        if (type == AILayerType::TRANSPOSE && !current.empty()) {
            const Value& remapping = layer->get_attribute("dl_remapping");
            if (!remapping.is_list() || remapping.as_list().empty())
                throw AssertionError(fmt::format("Transpose {} has no dl_remapping to check", layer->get_name()));
            // One that keeps the first axis moves no batch to the front: an ordinary transpose
            // (torch's (0, 2, 1, 3) between two layers of both directions), left unmarked; the
            // chain still ends here.
            if (remapping.as_list()[0].is_int() && remapping.as_list()[0].as_int() == 0) {
                _logger->debug("<--");
                continue;
            }
            // The data above a marked transpose must not reach a recurrent layer otherwise.
            for (const AILayerPtr& p : graph.get_predecessor_layers(layer))
                if (!reach_of(p).empty())
                    throw AssertionError(fmt::format(
                        "Error in identification of transpose before recurrent layers during analysis of {}",
                        p->get_name()));
            layer->set_attribute("transpose_shape_map", Value(true));
            modified = true;
        } else if (type != AILayerType::TRANSPOSE && type != AILayerType::SHAPE && !is_recurrent(*layer) &&
                   !current.empty()) {
            for (const AILayerPtr& p : graph.get_predecessor_layers(layer)) {
                if (p->is_placeholder()) continue;
                const LayerSet& theirs = reach_of(p);
                if (theirs != current)
                    throw AssertionError(fmt::format(
                        "Error in identification of transpose before recurrent layers during analysis of {}: {} vs. {}",
                        p->get_name(), set_text(theirs), set_text(current)));
            }
        }
        _logger->debug("<--");
    }
    return modified ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
