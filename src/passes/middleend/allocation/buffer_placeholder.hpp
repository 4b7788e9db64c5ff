#pragma once

#include <memory>
#include <string>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_tensor.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class AILayerFactory;
class AIShape;
using AILayerPtr = std::shared_ptr<AILayer>;

// A run-time buffer a layer asks for (scratch, state): a tensor of `type` holding one dynamic
// array of `shape` and `format`, fed into the layer's input `slot` by a placeholder of the
// tensor's name placed just before the layer, so the run order stays the layers' own. The
// slot has no shape of its own in the layer: it lives in the tensor.
void feed_buffer_placeholder(AIGraph& graph, const AILayerFactory& factory, const AILayerPtr& layer, int slot,
                             const std::string& tensor_name, const AIShape& shape, const AIFormatPtr& format,
                             AITensor::TYPES type);

}  // namespace corvane
