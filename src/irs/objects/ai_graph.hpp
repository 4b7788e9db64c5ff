// The network graph: layers in insertion order and directed edges from an output port of one
// layer to an input port of another, each edge carrying the tensor that flows on it.
//
// An edge order is the pair (source output port, target input port). Several edges may join
// the same two layers (a layer feeding both inputs of an addition). Every rewrite checks its
// preconditions first and changes the graph only when it will succeed; refusals are
// AssertionError. Look-ups are O(1) and neighbour queries O(degree).
//
// The graph owns its layers through shared handles (a removed layer lives on with whoever
// still holds it, e.g. as a merged layer); neighbour queries take plain pointers so that a
// layer can ask about itself. A layer added to a graph is bound to it (`set_graph`) and
// unbound when it leaves it or the graph goes.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "irs/objects/ai_tensor.hpp"

namespace corvane {

class AILayer;
class AINetwork;
class Context;
class Logger;

using AILayerPtr = std::shared_ptr<AILayer>;
using AITensorPtr = std::shared_ptr<AITensor>;
// Builds a tensor on the arrays of the network that owns the graph.
using TensorCreator =
    std::function<AITensorPtr(const std::string& name, TensorShapesPtr shapes, AITensor::TYPES tensor_type)>;

// (source output port, target input port)
using EdgeOrder = std::pair<int, int>;
// A neighbour with the order of the connecting edge.
using LayerWithPorts = std::pair<AILayerPtr, EdgeOrder>;
// A producer output: (layer, output port). Also the entries of the graph's output list.
using LayerOutput = std::pair<AILayerPtr, int>;

// What `merge_layers` carries from the neighbour into the layer that stays.
struct MergeLayersOptions {
    bool input_shapes = false;   // take the neighbour's input shapes
    bool output_shapes = false;  // take the neighbour's output shapes
    std::vector<std::string> attributes;  // attributes copied over (absent ones are skipped)
    bool skip_removal = false;   // leave the neighbour in the graph
    bool is_after = true;        // the neighbour follows the layer (false: it precedes it)
};

// Joining two models: the consumers of `Input_layer` are fed by `Output_layer` instead.
struct MergeModelEnds {
    AILayerPtr Output_layer;
    AILayerPtr Input_layer;
};

class AIGraph {
public:
    explicit AIGraph(bool channel_first = false);
    // A named graph of a run (the context is not owned).
    AIGraph(Context* context, std::string name, bool channel_first = false);
    ~AIGraph();
    AIGraph(const AIGraph&) = delete;
    AIGraph& operator=(const AIGraph&) = delete;

    // ---- layers ----
    // Adds `layer` at the end of the layer order; each entry of `inputs` (producer, output
    // port) feeds the input port of its position. With `insert`, `inputs` holds exactly one
    // producer output: the new layer is placed behind it, takes over every edge that left that
    // output (and its place in the output list), and sits right after the producer in the
    // layer order.
    void add_layer(const AILayerPtr& layer, const std::vector<LayerOutput>& inputs = {},
                   bool insert = false);
    // Moves `layer` in the layer order to just before `anchor`; edges are unchanged.
    void move_layer_before(const AILayer* layer, const AILayer* anchor);
    bool contains(const AILayer* layer) const { return nodes_.count(layer) != 0; }
    bool contains(const AILayerPtr& layer) const { return contains(layer.get()); }
    std::size_t size() const { return nodes_.size(); }
    // The owning handle of a layer of the graph (AssertionError when absent).
    const AILayerPtr& get_layer_ptr(const AILayer* layer) const;

    // All layers in the graph's order, or those for which `condition` holds.
    std::vector<AILayerPtr> get_layers() const;
    std::vector<AILayerPtr> get_layers(const std::function<bool(const AILayer&)>& condition) const;
    // Every layer from which `layer` can be reached, nearest first (breadth first, each
    // layer's producers by input port).
    std::vector<AILayerPtr> get_ancestors(const AILayer* layer) const;
    std::vector<AILayerPtr> get_ancestors(const AILayerPtr& layer) const { return get_ancestors(layer.get()); }
    // The layers that hold parameters, in the graph's order.
    std::vector<AILayerPtr> get_param_layers() const;
    // Layers without any incoming edge, in the graph's order: the network inputs (and the
    // placeholders that hold constants, which answer `is_input` false).
    std::vector<AILayerPtr> get_head_layers() const;

    // Removes the layer and its edges (and its entries in the output list). With
    // `fix_connectivity`, the producer feeding its input port 0 feeds its consumers instead,
    // on the same consumer ports, and takes its place in the output list; refused when the
    // layer has no producer on input port 0.
    void remove_layer(const AILayer* layer, bool fix_connectivity = false);
    // Whether removing the layer with its connectivity fixed would give its output place to a
    // producer that is already a model output, so that two model outputs became one buffer.
    bool removal_merges_outputs(const AILayer* layer) const;
    void remove_layer(const AILayerPtr& layer, bool fix_connectivity = false) {
        remove_layer(layer.get(), fix_connectivity);
    }
    // `new_layer` (not yet in the graph) takes the old layer's place in the order, its edges
    // with their ports and tensors, and its output-list entries.
    void replace_layer(const AILayer* old_layer, const AILayerPtr& new_layer);
    void replace_layer(const AILayerPtr& old_layer, const AILayerPtr& new_layer) {
        replace_layer(old_layer.get(), new_layer);
    }
    // Inserts `layer` (added when not yet in the graph) on the edges from `source` to
    // `target`: source feeds layer's input 0 from the edges' output port, layer's output 0
    // feeds target on each edge's input port. The edges must share one source output port.
    void add_layer_between_layers(const AILayerPtr& layer, const AILayer* source,
                                  const AILayer* target);
    void add_layer_between_layers(const AILayerPtr& layer, const AILayerPtr& source,
                                  const AILayerPtr& target) {
        add_layer_between_layers(layer, source.get(), target.get());
    }

    // Merges `neighbour` into `layer` (copies the listed attributes, records the neighbour as
    // a merged layer, optionally takes its shapes) and, unless `skip_removal`, removes the
    // neighbour: its consumers are fed by `layer` (is_after) or its producer feeds `layer`
    // (not is_after). Checks everything before changing anything.
    void merge_layers(Logger* logger, const AILayerPtr& layer, const AILayerPtr& neighbour,
                      const MergeLayersOptions& options);
    void merge_layers(const MergeModelEnds& ends);

    // Re-orders the layers so that each follows all its producers, keeping the current order
    // wherever the edges allow. AssertionError on a cycle (the order is left unchanged).
    void topological_sort();
    // Same as topological_sort; kept for the rewrites that call it by this name.
    void update_graph_order() { topological_sort(); }
    // Position of a layer in the current order (O(1) after a sort, O(n) otherwise).
    std::size_t get_layer_index(const AILayer* layer) const;
    std::size_t get_layer_index(const AILayerPtr& layer) const { return get_layer_index(layer.get()); }

    // ---- edges ----
    // Refused: a layer not in the graph, a self-loop, a negative port, an exact duplicate.
    void add_edge(const AILayer* source, const AILayer* target, int source_out_order = 0,
                  int target_in_order = 0);
    void add_edge(const AILayerPtr& source, const AILayerPtr& target, int source_out_order = 0,
                  int target_in_order = 0) {
        add_edge(source.get(), target.get(), source_out_order, target_in_order);
    }
    bool has_edge(const AILayer* source, const AILayer* target) const;
    bool has_edge(const AILayerPtr& source, const AILayerPtr& target) const {
        return has_edge(source.get(), target.get());
    }
    // The orders of the edges from source to target, by output port then input port.
    std::vector<EdgeOrder> get_edge_order(const AILayer* source, const AILayer* target) const;
    std::vector<EdgeOrder> get_edge_order(const AILayerPtr& source, const AILayerPtr& target) const {
        return get_edge_order(source.get(), target.get());
    }
    // Removes one edge (AssertionError when there is none with that order). `remove_edge`
    // false is accepted for callers that re-attach the pair at once; the edge goes either way.
    void remove_edge_order(const AILayer* source, const AILayer* target, const EdgeOrder& order,
                           bool remove_edge = true);
    void remove_edge_order(const AILayerPtr& source, const AILayerPtr& target,
                           const EdgeOrder& order, bool remove_edge = true) {
        remove_edge_order(source.get(), target.get(), order, remove_edge);
    }
    // Removes every edge from source to target (AssertionError when there is none).
    void remove_layer_edge(const AILayer* source, const AILayer* target);
    void remove_layer_edge(const AILayerPtr& source, const AILayerPtr& target) {
        remove_layer_edge(source.get(), target.get());
    }
    void remove_edge(const AILayer* source, const AILayer* target) {
        remove_layer_edge(source, target);
    }
    void remove_edge(const AILayerPtr& source, const AILayerPtr& target) {
        remove_layer_edge(source.get(), target.get());
    }

    // ---- neighbours ----
    // One entry per incoming edge, by input port: entry i feeds input i when every port is fed
    // once. A producer feeding two ports appears twice.
    std::vector<AILayerPtr> get_predecessor_layers(const AILayer* layer) const;
    std::vector<AILayerPtr> get_predecessor_layers(const AILayerPtr& layer) const {
        return get_predecessor_layers(layer.get());
    }
    // Each consumer once, in the order of its first edge (by output port).
    std::vector<AILayerPtr> get_successor_layers(const AILayer* layer) const;
    std::vector<AILayerPtr> get_successor_layers(const AILayerPtr& layer) const {
        return get_successor_layers(layer.get());
    }
    // One entry per edge: (producer, (its output port, this layer's input port)), by input port.
    std::vector<LayerWithPorts> get_predecessor_layers_with_ports(const AILayer* layer) const;
    std::vector<LayerWithPorts> get_predecessor_layers_with_ports(const AILayerPtr& layer) const {
        return get_predecessor_layers_with_ports(layer.get());
    }
    // One entry per edge: (consumer, (this layer's output port, its input port)), by output port.
    std::vector<LayerWithPorts> get_successor_layers_with_ports(const AILayer* layer) const;
    std::vector<LayerWithPorts> get_successor_layers_with_ports(const AILayerPtr& layer) const {
        return get_successor_layers_with_ports(layer.get());
    }
    std::size_t in_degree(const AILayer* layer) const;
    std::size_t out_degree(const AILayer* layer) const;
    std::size_t in_degree(const AILayerPtr& layer) const { return in_degree(layer.get()); }
    std::size_t out_degree(const AILayerPtr& layer) const { return out_degree(layer.get()); }

    // ---- outputs ----
    const std::vector<LayerOutput>& get_output_layers() const { return outputs_; }
    // Every entry must name a layer of the graph.
    void set_output_layers(std::vector<LayerOutput> outputs);
    // Ends an import: `outputs` (producer, output port), in the model's output order, become the
    // graph's outputs. AssertionError for a producer outside the graph.
    void finalize(std::vector<LayerOutput> outputs) { set_output_layers(std::move(outputs)); }
    void set_output_layers(const std::vector<AILayerPtr>& layers);
    bool is_output_layer(const AILayer* layer) const;
    bool is_output_layer(const AILayerPtr& layer) const { return is_output_layer(layer.get()); }

    // Per network input / output: whether the imported model had a transpose there.
    const std::vector<bool>& get_original_transpose_inputs() const { return original_transpose_inputs_; }
    const std::vector<bool>& get_original_transpose_outputs() const { return original_transpose_outputs_; }
    void set_original_transpose_inputs(std::vector<bool> v) {
        original_transpose_inputs_ = std::move(v);
        original_input_transposes_.clear();
        unmoved_inputs_.clear();
    }
    void set_original_transpose_outputs(std::vector<bool> v) {
        original_transpose_outputs_ = std::move(v);
        original_output_transposes_.clear();
        unmoved_outputs_.clear();
    }
    // The graph as the format computation leaves it, kept for the stages that rewrite inputs and
    // outputs later: the head layers, the output list, and per head layer / output entry whether
    // an imported layout transpose stands there (a consumer of the input, or the output's
    // producer, is a transpose marked "original_transpose_input" / "original_transpose_output").
    void set_original_inputs();
    void set_original_outputs() { original_outputs_ = outputs_; }
    void set_original_transpose_inputs();
    void set_original_transpose_outputs();
    // The original transposes that the rewrites took out, per network input (head layer) and
    // output, indexed as the two lists above: a recorded flag whose marked transpose is no longer
    // in the graph. Only there does the generated code exchange the data in another layout than
    // the model; a marked transpose the code kept computes as the model does. (Flags set from a
    // list name no layer and count as they are.)
    std::vector<bool> get_moved_transpose_inputs() const;
    // Records network input / output `index` as exchanged by the generated code in another layout
    // than the model's without a transpose of the model behind it (a channel-first model tensor
    // that the code keeps channel last): it then counts as an original transpose taken out.
    void mark_moved_input(std::size_t index);
    void mark_moved_output(std::size_t index);
    // Records that the original transpose at network input `index` went without changing the
    // bytes the generated code reads (the code lays the model's input out as it stands): the
    // input does not count as moved, though it keeps its original-transpose flag.
    void mark_unmoved_input(std::size_t index);
    void mark_unmoved_output(std::size_t index);
    std::vector<bool> get_moved_transpose_outputs() const;
    // Those of the head layers still alive: the list does not keep a layer the rewrites dropped
    // (a constant folded into its reader would hold its values, weights as large as the model's,
    // to the end of the run).
    std::vector<AILayerPtr> get_original_inputs() const;
    const std::vector<LayerOutput>& get_original_outputs() const { return original_outputs_; }
    // The input and output records the ONNX exporter writes.
    const Value& get_original_inputs_onnx_exporter() const { return original_inputs_onnx_exporter_; }
    const Value& get_original_outputs_onnx_exporter() const { return original_outputs_onnx_exporter_; }
    void set_original_inputs_onnx_exporter(Value v) { original_inputs_onnx_exporter_ = std::move(v); }
    void set_original_outputs_onnx_exporter(Value v) { original_outputs_onnx_exporter_ = std::move(v); }

    const std::string& get_name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }
    Context* get_context() const { return context_; }
    void set_context(Context* context) { context_ = context; }

    bool get_channel_first() const { return channel_first_; }
    void set_channel_first(bool channel_first) { channel_first_ = channel_first; }

    // ---- tensors ----
    // Records `tensor` on the next edge from source to target (in edge order) that carries
    // none; when all carry one, the pair's tensors are cleared and it goes on the first edge
    // (a rebuild of the tensors re-attaches them in edge order).
    void add_tensor(const AILayer* source, const AILayer* target, const AITensorPtr& tensor);
    void add_tensor(const AILayerPtr& source, const AILayerPtr& target, const AITensorPtr& tensor) {
        add_tensor(source.get(), target.get(), tensor);
    }
    // The tensor a layer produces on an output port (for outputs that feed no edge).
    void set_output_tensor(const AILayer* layer, int out_port, const AITensorPtr& tensor);
    void set_output_tensor(const AILayerPtr& layer, int out_port, const AITensorPtr& tensor) {
        set_output_tensor(layer.get(), out_port, tensor);
    }
    // Tensors on the edges between the two, in the order of get_edge_order (edges without a
    // tensor are skipped).
    std::vector<AITensorPtr> get_edge_tensors(const AILayer* source, const AILayer* target) const;
    std::vector<AITensorPtr> get_edge_tensors(const AILayerPtr& source,
                                              const AILayerPtr& target) const {
        return get_edge_tensors(source.get(), target.get());
    }
    // Tensors feeding the layer, by input port (edges without a tensor are skipped); with
    // kinds, only tensors of those kinds. Edges are always walked by input port, so
    // `sort_by_edge` false gives the same order.
    std::vector<AITensorPtr> get_predecessor_tensors(const AILayer* layer) const;
    // The tensors on the edges into `layer`, each with the input port it feeds (a predecessor
    // without a tensor, a constant, leaves its port out).
    std::vector<std::pair<int, AITensorPtr>> get_predecessor_tensors_with_ports(const AILayer* layer) const;
    std::vector<AITensorPtr> get_predecessor_tensors(const AILayerPtr& layer) const {
        return get_predecessor_tensors(layer.get());
    }
    std::vector<AITensorPtr> get_predecessor_tensors(const AILayer* layer,
                                                     const std::vector<AITensor::TYPES>& input_types,
                                                     bool sort_by_edge = true) const;
    std::vector<AITensorPtr> get_predecessor_tensors(const AILayerPtr& layer,
                                                     const std::vector<AITensor::TYPES>& input_types,
                                                     bool sort_by_edge = true) const {
        return get_predecessor_tensors(layer.get(), input_types, sort_by_edge);
    }
    std::vector<AITensorPtr> get_predecessor_tensors(const AILayer* layer, AITensor::TYPES kind) const {
        return get_predecessor_tensors(layer, std::vector<AITensor::TYPES>{kind});
    }
    std::vector<AITensorPtr> get_predecessor_tensors(const AILayerPtr& layer, AITensor::TYPES kind) const {
        return get_predecessor_tensors(layer.get(), std::vector<AITensor::TYPES>{kind});
    }
    // Tensors the layer produces, by output port, each once: those on the edges leaving a
    // port, else the one set on the port (set_output_tensor).
    std::vector<AITensorPtr> get_successor_tensors(const AILayer* layer) const;
    std::vector<AITensorPtr> get_successor_tensors(const AILayerPtr& layer) const {
        return get_successor_tensors(layer.get());
    }
    // The network's input tensors (the activation tensors of the head layers: constants'
    // placeholders produce weight or placeholder tensors) and output tensors (those of the
    // output list's ports), in network order, each once.
    std::vector<AITensorPtr> get_head_tensors() const;
    std::vector<AITensorPtr> get_output_tensors() const;
    // Creates the tensor of a constant (weights, placeholder data) from its parameter record:
    // a tensor of `kind` with one read-only array (the tensor names it) of format `fmt`, holding the
    // record's "values". Answers the tensor and the record the next tensor of the same
    // constant is built from (the same record).
    std::pair<AITensorPtr, ValueMapPtr> build_weight_node(const ValueMapPtr& record, TensorShapesPtr shapes,
                                                          const std::string& name, const AIFormatPtr& fmt,
                                                          AITensor::TYPES kind);
    // Forgets every tensor (edges and output ports).
    void clear_tensors();

    // The network this graph belongs to (not owned); tensors are created on its arrays (or by
    // an installed creator, which takes precedence).
    AINetwork* get_network() const { return network_; }
    void set_network(AINetwork* network) { network_ = network; }
    void set_tensor_creator(TensorCreator creator) { tensor_creator_ = std::move(creator); }
    // A new tensor of the graph's network (AssertionError when the graph has none).
    AITensorPtr create_tensor(const std::string& name, TensorShapesPtr shapes, AITensor::TYPES tensor_type);
    AITensorPtr create_tensor(const std::string& name, TensorShapes shapes, AITensor::TYPES tensor_type) {
        return create_tensor(name, std::make_shared<TensorShapes>(std::move(shapes)), tensor_type);
    }

    // One line per layer with its edges, for debugging.
    std::string dump() const;

private:
    struct Edge {
        AILayer* source;
        AILayer* target;
        EdgeOrder order;
        AITensorPtr tensor;
    };
    struct Node {
        AILayerPtr layer;
        std::vector<Edge*> in;   // sorted by input port, then insertion
        std::vector<Edge*> out;  // sorted by output port, then insertion
        std::vector<AITensorPtr> out_tensors;  // by output port
        std::list<AILayer*>::iterator pos;
        std::size_t index = 0;  // position in order_ when indices_valid_
    };

    Node& node(const AILayer* layer);
    const Node& node(const AILayer* layer) const;
    Edge* find_edge(const AILayer* source, const AILayer* target, const EdgeOrder& order) const;
    std::vector<Edge*> edges_between(const AILayer* source, const AILayer* target) const;
    Edge* link(AILayer* source, AILayer* target, const EdgeOrder& order, AITensorPtr tensor);
    void unlink(Edge* edge);
    void insert_node(const AILayerPtr& layer, std::list<AILayer*>::iterator where);
    void erase_node(const AILayer* layer);
    std::string layer_name(const AILayer* layer) const;
    static void insert_sorted_in(std::vector<Edge*>& in, Edge* e);
    static void insert_sorted_out(std::vector<Edge*>& out, Edge* e);

    std::unordered_map<const AILayer*, Node> nodes_;
    std::list<AILayer*> order_;
    std::unordered_map<Edge*, std::unique_ptr<Edge>> edges_;
    std::vector<LayerOutput> outputs_;
    bool channel_first_ = false;
    mutable bool indices_valid_ = false;
    AINetwork* network_ = nullptr;
    Context* context_ = nullptr;
    std::string name_;
    TensorCreator tensor_creator_;
    std::vector<std::weak_ptr<AILayer>> original_inputs_;
    std::vector<LayerOutput> original_outputs_;
    std::vector<bool> original_transpose_inputs_;
    std::vector<bool> original_transpose_outputs_;
    // The marked transposes behind those flags (none where a flag is false).
    std::vector<std::weak_ptr<AILayer>> original_input_transposes_;
    std::vector<bool> unmoved_inputs_, unmoved_outputs_;  // see mark_unmoved_input
    std::vector<std::weak_ptr<AILayer>> original_output_transposes_;
    Value original_inputs_onnx_exporter_;
    Value original_outputs_onnx_exporter_;
};

}  // namespace corvane
