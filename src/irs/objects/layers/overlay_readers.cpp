/*
 * Lets a layer's output array share memory with its input array where that loses no data still to
 * be read. Both public add functions run the same steps and differ in whether the output may hold
 * fewer elements than the input. The last condition, that nothing reads the input later, comes
 * from read_after_layer, which uses the thread's current ReadAfterIndex if it was built for the
 * same graph and otherwise scans the layers.
 */
#include "irs/objects/layers/overlay_readers.hpp"

#include <algorithm>

#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

namespace {

// The newest live index of this thread; each one remembers its predecessor, so they form a stack.
thread_local const ReadAfterIndex* current_index = nullptr;

// Both stored alike (format, C bit size); the output of as many elements as the input, or (a
// window of it) of no more.
bool same_storage(const AIArray& in, const AIArray& out, bool fewer_allowed) {
    const AIFormatPtr fi = in.get_attribute("fmt").as_format();
    const AIFormatPtr fo = out.get_attribute("fmt").as_format();
    if (!fi || !fo || fi->get_format_type() != fo->get_format_type()) return false;
    if (fi->get_c_bit_size() != fo->get_c_bit_size()) return false;
    const std::int64_t ei = in.get_attribute("elements").value().as_int();
    const std::int64_t eo = out.get_attribute("elements").value().as_int();
    // With 10 input elements, an output of 6 passes for a forward copy but not for an element-wise
    // layer, which needs exactly 10.
    if (fewer_allowed ? eo > ei : eo != ei) return false;
    if (fewer_allowed) return true;
    // Equal element counts can still differ in padding: an input padded to 12 is refused over an
    // output padded to 10.
    return in.get_attribute("padded_elements").value().as_int() <= out.get_attribute("padded_elements").value().as_int();
}

void add_overlay_on_input(AIGraph& graph, AILayer& layer, bool fewer_allowed) {
    const auto [ins, outs] = layer.get_io_tensors(graph);
    if (ins.size() != 1 || outs.size() != 1) return;
    const auto in_arrays = ins[0]->get_arrays();
    const auto out_arrays = outs[0]->get_arrays();
    if (in_arrays.size() != 1 || out_arrays.size() != 1) return;
    AIArray& in = *in_arrays[0];
    AIArray& out = *out_arrays[0];
    if (!in.get_attribute("dynamic").value().truthy() || !same_storage(in, out, fewer_allowed)) return;
    if (read_after_layer(graph, &layer, ins[0].get())) return;
    // The size difference is clamped at zero: 40 output bytes over 32 give 8, and 24 over 32 give
    // 0 instead of -8.
    const OverlayInfo overlay =
        AIArray::create_overlay(in.get_name(), std::max<std::int64_t>(0, out.get_byte_size() - in.get_byte_size()));
    const OverlayList present = out.get_overlays();
    // Makes a repeated call for the same layer harmless: an equal overlay is not added twice.
    if (std::find(present.begin(), present.end(), overlay) != present.end()) return;
    out.add_overlays(OverlayList{overlay});
}

}  // namespace

void add_element_wise_overlay(AIGraph& graph, AILayer& layer) { add_overlay_on_input(graph, layer, false); }

void add_forward_copy_overlay(AIGraph& graph, AILayer& layer) { add_overlay_on_input(graph, layer, true); }

ReadAfterIndex::ReadAfterIndex(const AIGraph& graph) : graph_(graph), previous_(current_index) {
    for (const auto& t : graph.get_output_tensors()) outputs_.insert(t.get());
    const auto layers = graph.get_layers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        position_.emplace(layers[i].get(), i);
        // Layers are visited in order, so a later reader overwrites an earlier one: a tensor read
        // at positions 2 and 5 ends with 5.
        for (const auto& t : graph.get_predecessor_tensors(layers[i].get())) last_reader_[t.get()] = i;
    }
    // Set last, once the tables are filled; were it set earlier, an exception above would leave it
    // pointing at an object that was never completed.
    current_index = this;
}

// Restoring the predecessor is right only if indexes end in the reverse order of their creation,
// as scoped locals do.
ReadAfterIndex::~ReadAfterIndex() { current_index = previous_; }

bool ReadAfterIndex::read_after(const AILayer* layer, const AITensor* tensor) const {
    if (outputs_.count(tensor) != 0) return true;
    // A layer outside the graph's order (a wrapped one) cannot tell which layers come after it:
    // the tensor is taken as read later, which only forgoes an overlay.
    const auto at = position_.find(layer);
    if (at == position_.end()) return true;
    const auto last = last_reader_.find(tensor);
    // Strictly greater, so the layer's own read does not count. A tensor without a reader gives
    // false.
    return last != last_reader_.end() && last->second > at->second;
}

bool read_after_layer(const AIGraph& graph, const AILayer* layer, const AITensor* tensor) {
    // Graphs are compared by address; an index built for another graph is ignored.
    if (current_index != nullptr && &current_index->graph() == &graph) return current_index->read_after(layer, tensor);
    const auto is_it = [&](const AITensorPtr& t) { return t.get() == tensor; };
    const auto outs = graph.get_output_tensors();
    if (std::any_of(outs.begin(), outs.end(), is_it)) return true;
    const auto layers = graph.get_layers();
    // Gives the same cautious answer as the index does for a layer outside the order.
    if (std::none_of(layers.begin(), layers.end(), [&](const AILayerPtr& l) { return l.get() == layer; })) return true;
    bool after = false;
    for (const auto& other : layers) {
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
