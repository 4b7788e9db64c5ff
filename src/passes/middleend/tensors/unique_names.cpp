#include "passes/middleend/tensors/unique_names.hpp"

#include <fmt/format.h>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

UniqueLayerNames::UniqueLayerNames(const AIGraph& graph) {
    for (const AILayerPtr& layer : graph.get_layers()) used_.insert(layer->get_name());
}

std::string UniqueLayerNames::take(const std::string& wanted) {
    std::string name = wanted;
    for (int n = 2; used_.count(name) != 0; ++n) name = fmt::format("{}_{}", wanted, n);
    used_.insert(name);
    return name;
}

}  // namespace corvane
