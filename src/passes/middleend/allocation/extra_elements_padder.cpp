/*
 * Grows activation arrays to cover what their consumers read or write beyond the plain elements.
 * For each layer, a first walk over the outgoing edges finds the winning request per output, and a
 * second walk applies it to the tensor on that output's first edge. The two walks share a map from
 * output index to request, from which entries are removed as they are used. The counts are raised
 * in place on the arrays, so sizes read earlier by other code do not include the extra.
 */
#include "passes/middleend/allocation/extra_elements_padder.hpp"

#include <map>

#include <fmt/format.h>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/elements_padding.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

// The run dereferences network and graph without further tests and relies on this gate.
bool ExtraElementsPadder::_has_to_be_executed() { return _network != nullptr && _network->get_graph() != nullptr; }

AIPassOutcome ExtraElementsPadder::_exec() {
    AIGraph& graph = *_network->get_graph();
    int changed = 0;
    for (const auto& layer : graph.get_layers()) {
        _logger->debug(fmt::format("-->Analyzing layer {}", layer->get_name()));
        std::map<int, ElementsPadding> held;
        const auto successors = graph.get_successor_layers(layer.get());
        for (const auto& succ : successors)
            for (const auto& [out_idx, in_idx] : graph.get_edge_order(layer.get(), succ.get())) {
                const ElementsPadding request = succ->get_extra_elements_padding(&graph, in_idx);
                // An output seen for the first time starts from a default request. The strict
                // comparison keeps the earlier of two equals: allocated counts 8, 16, 16 leave the
                // first 16 in place.
                auto it = held.try_emplace(out_idx).first;
                if (request.get_allocated() > it->second.get_allocated()) it->second = request;
            }
        // A second walk is needed because the winner is known only after all consumers of the
        // output have been asked.
        for (const auto& succ : successors) {
            const auto orders = graph.get_edge_order(layer.get(), succ.get());
            const auto tensors = graph.get_edge_tensors(layer.get(), succ.get());
            // Edge orders and edge tensors are paired by position, and the loop ends with the
            // shorter list.
            for (std::size_t i = 0; i < orders.size() && i < tensors.size(); ++i) {
                const auto [out_idx, in_idx] = orders[i];
                auto it = held.find(out_idx);
                if (it == held.end()) continue;  // applied already, on an earlier edge
                const ElementsPadding extra = it->second;
                // Removed even when the request is empty, so a later edge of the same output finds
                // nothing and cannot enlarge the array twice.
                held.erase(it);
                if (extra) {
                    ++changed;
                    const AIArrayPtr array = tensors[i]->get_array();
                    // The extra is added to the present counts. With 100 elements in both, a
                    // request of 4 padded and 8 allocated gives 104 and 108, and the difference is
                    // logged. Running again with the same requests would add them again.
                    const std::int64_t padded = array->get_attribute("padded_elements").as_int() + extra.get_padded();
                    const std::int64_t allocated =
                        array->get_attribute("allocated_elements").as_int() + extra.get_allocated();
                    array->set_attribute("padded_elements", padded);
                    array->set_attribute("allocated_elements", allocated);
                    if (allocated != padded)
                        _logger->debug(fmt::format("---allocated_elements != padded_elements: {} != {}", allocated,
                                                   padded));
                }
                _logger->debug(fmt::format("---For input {} of {} adding to {} {} elements", in_idx, succ->get_name(),
                                           out_idx, extra.str()));
            }
        }
        _logger->debug("<--");
    }
    _logger->debug(fmt::format("---Changed {} arrays", changed));
    // Success is reported only if an array really grew; empty requests do not count as a change.
    return changed > 0 ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
