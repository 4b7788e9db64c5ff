// Whether a layer's input is still needed once the layer has run: an output placed over such an
// input would overwrite data that a later layer (or the caller, for a network output) reads.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <unordered_set>

namespace corvane {

class AIGraph;
class AILayer;
class AITensor;

// True when `tensor` is a network output or a layer after `layer` in the graph's order (the
// order the activation schedule runs) reads it.
bool read_after_layer(const AIGraph& graph, const AILayer* layer, const AITensor* tensor);

// The answers of read_after_layer for one graph, computed once: asked for every layer, the scan
// of every later layer grew with the square of the graph. While an instance lives on a thread,
// read_after_layer on that graph answers from it, so it must not outlive a change of the
// graph's layers, edges or outputs (the overlay pass only adds overlays to arrays).
class ReadAfterIndex {
public:
    explicit ReadAfterIndex(const AIGraph& graph);
    ~ReadAfterIndex();
    ReadAfterIndex(const ReadAfterIndex&) = delete;
    ReadAfterIndex& operator=(const ReadAfterIndex&) = delete;

    bool read_after(const AILayer* layer, const AITensor* tensor) const;
    const AIGraph& graph() const { return graph_; }

private:
    const AIGraph& graph_;
    const ReadAfterIndex* previous_;
    std::unordered_set<const AITensor*> outputs_;
    std::unordered_map<const AILayer*, std::size_t> position_;
    std::unordered_map<const AITensor*, std::size_t> last_reader_;  // position of its last reader
};

// For a layer of one input and one output whose output element i is computed from input
// element i alone: its output overlays its input when both are stored alike (format, C bit size,
// element count) and nothing after the layer reads the input.
void add_element_wise_overlay(AIGraph& graph, AILayer& layer);

// For a layer of one input and one output that writes output element k, in increasing k, from
// an input element at an offset of k or above (a window taken with positive steps): its output
// overlays its input, from the input's first byte, when both hold one format and C bit size and
// nothing after the layer reads the input.
void add_forward_copy_overlay(AIGraph& graph, AILayer& layer);

}  // namespace corvane
