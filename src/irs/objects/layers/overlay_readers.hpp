// Whether a layer's input is still needed once the layer has run: an output placed over such an
// input would overwrite data that a later layer (or the caller, for a network output) reads.
#pragma once

namespace corvane {

class AIGraph;
class AILayer;
class AITensor;

// True when `tensor` is a network output or a layer after `layer` in the graph's order (the
// order the activation schedule runs) reads it.
bool read_after_layer(const AIGraph& graph, const AILayer* layer, const AITensor* tensor);

}  // namespace corvane
