#include "irs/objects/layers/overlay_readers.hpp"

#include <algorithm>

#include "irs/objects/ai_graph.hpp"

namespace corvane {

bool read_after_layer(const AIGraph& graph, const AILayer* layer, const AITensor* tensor) {
    const auto is_it = [&](const AITensorPtr& t) { return t.get() == tensor; };
    const auto outs = graph.get_output_tensors();
    if (std::any_of(outs.begin(), outs.end(), is_it)) return true;
    bool after = false;
    for (const auto& other : graph.get_layers()) {
        if (other.get() == layer) {
            after = true;
            continue;
        }
        if (!after) continue;
        const auto ins = graph.get_predecessor_tensors(other.get());
        if (std::any_of(ins.begin(), ins.end(), is_it)) return true;
    }
    return false;
}

}  // namespace corvane
