#include "passes/middleend/tensors/add_w_dimension.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

bool AddWDimension::_has_to_be_executed() { return _network != nullptr && _network->get_graph() != nullptr; }

AIPassOutcome AddWDimension::_exec() {
    for (const AILayerPtr& layer : _network->get_graph()->get_layers()) {
        if (!layer->can_w_be_added()) continue;
        for (const AIShapePtr& s : layer->get_shapes(Direction::INPUT, Implementation::DL))
            if (s && s->has_axis(AIShapeMap::H) && !s->has_axis(AIShapeMap::W))
                throw NotImplementedError(fmt::format(
                    "pass AddWDimension: the W axis of the one-dimensional layer {} ({})", layer->get_name(),
                    layer->class_info().name));
    }
    return AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
