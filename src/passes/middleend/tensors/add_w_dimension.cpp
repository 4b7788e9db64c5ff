#include "passes/middleend/tensors/add_w_dimension.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

namespace {

// Classes whose ONNX node takes its window from the output's spatial axes and its filter at the
// model's own rank: a layer of one spatial axis is written as it stands (Conv, ConvTranspose and
// pools of one axis), so nothing is widened.
bool written_at_own_rank(const AILayer& layer) {
    static const std::set<std::string> classes = {"Conv2D", "ConvTranspose", "Pool"};
    return classes.contains(layer.class_info().name);
}

}  // namespace

bool AddWDimension::_has_to_be_executed() { return _network != nullptr && _network->get_graph() != nullptr; }

AIPassOutcome AddWDimension::_exec() {
    // Every layer is checked before anything is decided: no graph is left partly widened.
    for (const AILayerPtr& layer : _network->get_graph()->get_layers()) {
        if (!layer->can_w_be_added()) continue;
        for (const AIShapePtr& s : layer->get_shapes(Direction::INPUT, Implementation::DL)) {
            if (!s || !s->has_axis(AIShapeMap::H) || s->has_axis(AIShapeMap::W)) continue;
            if (written_at_own_rank(*layer)) continue;
            throw NotImplementedError(fmt::format("pass AddWDimension: the W axis of the one-dimensional layer {} ({})",
                                                  layer->get_name(), layer->class_info().name));
        }
    }
    return AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
