/*
 * Keeps a mutable graph of layers joined by port-numbered edges, with the rewrites that insert,
 * remove, replace and merge layers. A node holds a handle to its layer and its edges in two
 * port-sorted lists, while a separate list gives the execution order. Layers and edges enter and
 * leave through insert_node, erase_node, link and unlink, which keep these structures in step. The
 * rewrites check their arguments before the first change, so a refused call leaves the graph as it
 * was. Tensors sit on edges or on output ports. Edge edits do not re-sort the order;
 * topological_sort does that.
 */
#include "irs/objects/ai_graph.hpp"

#include <algorithm>
#include <optional>
#include <queue>
#include <unordered_set>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/ai_network.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

AIGraph::AIGraph(bool channel_first) : channel_first_(channel_first) {}
AIGraph::AIGraph(Context* context, std::string name, bool channel_first)
    : channel_first_(channel_first), context_(context), name_(std::move(name)) {}
// The comparison with `this` matters for a layer that has since joined another graph: its pointer
// already names the new owner and must not be cleared.
AIGraph::~AIGraph() {
    // Layers may outlive the graph (merged layers, callers' handles): none keeps a dangling
    // pointer to it.
    for (auto& [l, n] : nodes_)
        if (n.layer->_graph() == this) n.layer->set_graph(nullptr);
}

// ---------------------------------------------------------------- internals

AIGraph::Node& AIGraph::node(const AILayer* layer) {
    // The lookup doubles as a membership check: several methods call node(x) and drop the result
    // just to get the AssertionError for a layer that is not in the graph.
    auto it = nodes_.find(layer);
    if (it == nodes_.end()) throw AssertionError(fmt::format("{} is not in the graph", layer_name(layer)));
    return it->second;
}

const AIGraph::Node& AIGraph::node(const AILayer* layer) const {
    auto it = nodes_.find(layer);
    if (it == nodes_.end()) throw AssertionError(fmt::format("{} is not in the graph", layer_name(layer)));
    return it->second;
}

// Keeps the list sorted by input port. upper_bound puts the new edge behind those with the same
// port, so ties stay in link order and the first entry is the one with the lowest port.
void AIGraph::insert_sorted_in(std::vector<Edge*>& in, Edge* e) {
    auto it = std::upper_bound(in.begin(), in.end(), e, [](const Edge* a, const Edge* b) {
        return a->order.second < b->order.second;
    });
    in.insert(it, e);
}

// Sorted by output port alone. Edges (0,2) and (0,1) linked in that turn stay in that turn;
// edges_between sorts further where the input port matters.
void AIGraph::insert_sorted_out(std::vector<Edge*>& out, Edge* e) {
    auto it = std::upper_bound(out.begin(), out.end(), e, [](const Edge* a, const Edge* b) {
        return a->order.first < b->order.first;
    });
    out.insert(it, e);
}

// The edge is owned by edges_ and listed by raw pointer in both end nodes, so its address is its
// identity until unlink. No equal edge is looked for here: callers rule out a duplicate with
// find_edge or know that none can exist. Both layers must already be nodes.
AIGraph::Edge* AIGraph::link(AILayer* source, AILayer* target, const EdgeOrder& order,
                             AITensorPtr tensor) {
    auto owned = std::make_unique<Edge>(Edge{source, target, order, std::move(tensor)});
    Edge* e = owned.get();
    edges_.emplace(e, std::move(owned));
    insert_sorted_out(node(source).out, e);
    insert_sorted_in(node(target).in, e);
    return e;
}

// `e` must be a live edge of this graph, because the result of the search is erased unchecked.
// Both lists are edited before edges_ drops the edge, since that last step destroys it and leaves
// `e` dangling.
void AIGraph::unlink(Edge* e) {
    auto drop = [e](std::vector<Edge*>& v) { v.erase(std::find(v.begin(), v.end(), e)); };
    drop(node(e->source).out);
    drop(node(e->target).in);
    edges_.erase(e);
}

// Matches the exact port pair, as two layers may be joined by several edges. A source outside the
// graph throws, while an unknown target just gives a null result.
AIGraph::Edge* AIGraph::find_edge(const AILayer* source, const AILayer* target,
                                  const EdgeOrder& order) const {
    for (Edge* e : node(source).out)
        if (e->target == target && e->order == order) return e;
    return nullptr;
}

// Returns a new vector, so callers may unlink the edges while they walk it.
std::vector<AIGraph::Edge*> AIGraph::edges_between(const AILayer* source,
                                                   const AILayer* target) const {
    std::vector<Edge*> out;
    const Node& s = node(source);
    node(target);  // both must be in the graph
    for (Edge* e : s.out)
        if (e->target == target) out.push_back(e);
    // The node's list is ordered by output port only; comparing the whole pair settles the rest,
    // so (0,2) linked before (0,1) still comes back second.
    std::stable_sort(out.begin(), out.end(),
                     [](const Edge* a, const Edge* b) { return a->order < b->order; });
    return out;
}

// Enters a layer before `where` in the execution order, without edges. Callers check with contains
// first, because a second entry for the same layer would leave order_ and nodes_ disagreeing.
void AIGraph::insert_node(const AILayerPtr& layer, std::list<AILayer*>::iterator where) {
    Node n;
    n.layer = layer;
    // The list iterator is stored in the node so that later moves and removals need no search.
    // Iterators of a std::list stay valid while other elements come and go.
    n.pos = order_.insert(where, layer.get());
    nodes_.emplace(layer.get(), std::move(n));
    indices_valid_ = false;
    layer->set_graph(this);
    // A layer a pass creates joins the run of its graph: without a context, the debug dump and
    // rendering refuse it.
    if (layer->_context() == nullptr && context_ != nullptr) layer->set_context(context_);
}

// Changes the execution order only and compares it with no edge, so the caller has to choose an
// anchor that keeps producers ahead of their consumers.
void AIGraph::move_layer_before(const AILayer* layer, const AILayer* anchor) {
    if (layer == anchor) return;
    Node& n = node(layer);
    const Node& a = node(anchor);
    // Splicing moves the list element itself, so the position stored in the node remains right
    // without an update.
    order_.splice(a.pos, order_, n.pos);
    indices_valid_ = false;
}

// Removes the layer with its edges but leaves outputs_ alone: each caller decides whether an
// output entry is dropped or handed to another layer. The graph's own handle goes too, so a caller
// that still needs the layer must hold one of its own.
void AIGraph::erase_node(const AILayer* layer) {
    Node& n = node(layer);
    // Copies: unlink edits the vectors.
    for (Edge* e : std::vector<Edge*>(n.in)) unlink(e);
    for (Edge* e : std::vector<Edge*>(n.out)) unlink(e);
    order_.erase(n.pos);
    if (n.layer->_graph() == this) n.layer->set_graph(nullptr);
    // Comes after the unlinking, which looks up the nodes at both ends of each edge. The reference
    // `n` is dead from here on.
    nodes_.erase(layer);
    indices_valid_ = false;
}

std::string AIGraph::layer_name(const AILayer* layer) const {
    return layer ? layer->get_name() : std::string("None");
}

// ---------------------------------------------------------------- layers

const AILayerPtr& AIGraph::get_layer_ptr(const AILayer* layer) const { return node(layer).layer; }

// Without `insert` the layer goes to the end of the order and the position in `inputs` becomes the
// input port: {A, 0} and {B, 1} give the edges A (0,0) and B (1,1). With `insert` it is spliced in
// behind one producer output and takes over everything that read it. The new input edges carry no
// tensor.
void AIGraph::add_layer(const AILayerPtr& layer, const std::vector<LayerOutput>& inputs,
                        bool insert) {
    ai_assert(layer != nullptr, "cannot add a null layer to the graph");
    if (contains(layer.get()))
        throw AssertionError(fmt::format("{} is already in the graph", layer_name(layer.get())));
    for (const auto& [src, port] : inputs) {
        ai_assert(src != nullptr, "null producer given to add_layer");
        node(src.get());
        ai_assert(port >= 0, fmt::format("negative output port {} given to add_layer", port));
    }
    if (insert) {
        ai_assert(inputs.size() == 1,
                  fmt::format("inserting {} behind a producer needs exactly one producer, got {}",
                              layer_name(layer.get()), inputs.size()));
        const auto& [src, port] = inputs.front();
        Node& s = node(src.get());
        // Directly behind the producer, so the layer runs before the consumers it takes over. `s`
        // is read again below, which relies on nodes_ keeping references valid when an entry is
        // added.
        insert_node(layer, std::next(s.pos));
        // Move every edge leaving that output onto the new layer's output 0.
        std::vector<Edge*> moved;
        // Collected first because unlink erases from the very list walked here.
        for (Edge* e : s.out)
            if (e->order.first == port) moved.push_back(e);
        for (Edge* e : moved) {
            AILayer* tgt = e->target;
            const int in_port = e->order.second;
            AITensorPtr t = e->tensor;
            unlink(e);
            // The consumer keeps its input port and its tensor. With A feeding B over (0,1),
            // inserting T behind output 0 of A gives A to T over (0,0) and T to B over (0,1).
            link(layer.get(), tgt, {0, in_port}, std::move(t));
        }
        // Linked only after the old consumers were collected; otherwise this edge would count as
        // one of them and be turned into an edge from the new layer to itself.
        link(src.get(), layer.get(), {port, 0}, nullptr);
        // A model output taken from that port now comes from the inserted layer, just like the
        // consumers' data. Entries for other ports of the producer stay.
        for (auto& out : outputs_)
            if (out.first.get() == src.get() && out.second == port) out = {layer, 0};
        return;
    }
    insert_node(layer, order_.end());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        link(inputs[i].first.get(), layer.get(), {inputs[i].second, static_cast<int>(i)}, nullptr);
}

std::vector<AILayerPtr> AIGraph::get_layers() const {
    std::vector<AILayerPtr> out;
    out.reserve(order_.size());
    for (AILayer* l : order_) out.push_back(nodes_.at(l).layer);
    return out;
}

// An empty function selects every layer. The result follows the execution order and holds handles,
// so it stays usable while the caller edits the graph.
std::vector<AILayerPtr> AIGraph::get_layers(
    const std::function<bool(const AILayer&)>& condition) const {
    std::vector<AILayerPtr> out;
    for (AILayer* l : order_)
        if (!condition || condition(*l)) out.push_back(nodes_.at(l).layer);
    return out;
}

// A head is a layer without incoming edges, which includes a layer connected to nothing. The order
// is the execution order, and the transpose flags below are indexed by it.
std::vector<AILayerPtr> AIGraph::get_head_layers() const {
    std::vector<AILayerPtr> out;
    for (AILayer* l : order_) {
        const Node& n = nodes_.at(l);
        if (n.in.empty()) out.push_back(n.layer);
    }
    return out;
}

// Records the heads as they are now; later rewrites do not change the record.
void AIGraph::set_original_inputs() {
    original_inputs_.clear();
    for (const AILayerPtr& l : get_head_layers()) original_inputs_.push_back(l);
}

// The record holds weak handles, so a layer that has been destroyed is skipped and the list can be
// shorter than the recorded one. A layer removed from the graph but still held elsewhere is
// returned.
std::vector<AILayerPtr> AIGraph::get_original_inputs() const {
    std::vector<AILayerPtr> out;
    for (const auto& w : original_inputs_)
        if (AILayerPtr l = w.lock()) out.push_back(std::move(l));
    return out;
}

// Breadth-first walk against the edges, giving the nearest producers first. `seen` starts with the
// layer itself, so it is never among its own ancestors, even in a graph with a cycle.
std::vector<AILayerPtr> AIGraph::get_ancestors(const AILayer* layer) const {
    std::vector<AILayerPtr> out;
    std::unordered_set<const AILayer*> seen{layer};
    std::vector<const AILayer*> frontier{layer};
    // Indexed rather than iterated, because the vector grows inside the loop and may reallocate.
    for (std::size_t i = 0; i < frontier.size(); ++i)
        for (Edge* e : node(frontier[i]).in)
            if (seen.insert(e->source).second) {
                frontier.push_back(e->source);
                out.push_back(nodes_.at(e->source).layer);
            }
    return out;
}

std::vector<AILayerPtr> AIGraph::get_param_layers() const {
    return get_layers([](const AILayer& l) { return l.has_params(); });
}

// Without `fix_connectivity` the layer, its edges and its output entries simply go. With it, the
// consumers are joined to whatever feeds input 0, while producers on other inputs lose their edge.
// Example: P to L over (1,0) and L to T over (0,2) become P to T over (1,2), carrying the tensor
// that P gave to L.
void AIGraph::remove_layer(const AILayer* layer, bool fix_connectivity) {
    Node& n = node(layer);
    const AILayerPtr keep = n.layer;  // the layer outlives its removal here
    if (!fix_connectivity) {
        erase_node(layer);
        std::erase_if(outputs_, [layer](const LayerOutput& o) { return o.first.get() == layer; });
        return;
    }
    Edge* feed = nullptr;
    // The search goes by port and not by position, since input 0 may be unconnected while a higher
    // port is fed.
    for (Edge* e : n.in)
        if (e->order.second == 0) {
            feed = e;
            break;
        }
    if (!feed)
        throw AssertionError(fmt::format(
            "cannot remove {} and keep the graph connected: nothing feeds its input 0",
            layer_name(layer)));
    AILayer* producer = feed->source;
    const int producer_port = feed->order.first;
    const AITensorPtr producer_tensor = feed->tensor;
    // Two model outputs made one would leave the code with fewer outputs than the model: the
    // rewrite that asked for this must have kept the layer.
    if (removal_merges_outputs(layer))
        throw AssertionError(fmt::format("cannot remove {}: it and its producer {} are both model outputs",
                                         layer_name(layer), layer_name(producer)));
    // Re-attached edges must not duplicate an edge the producer already has.
    struct Rewire {
        AILayer* target;
        int in_port;
    };
    std::vector<Rewire> rewires;
    for (Edge* e : n.out) {
        if (e->target == producer)
            throw AssertionError(fmt::format("cannot remove {}: its producer {} also consumes it",
                                             layer_name(layer), layer_name(producer)));
        // Two checks are needed: one against edges the producer already has, the other against
        // rewires collected in this loop. Two outputs of the removed layer feeding the same input
        // port would otherwise yield the same edge twice.
        const bool dup = find_edge(producer, e->target, {producer_port, e->order.second}) != nullptr;
        const bool seen = std::any_of(rewires.begin(), rewires.end(), [&](const Rewire& r) {
            return r.target == e->target && r.in_port == e->order.second;
        });
        if (!dup && !seen) rewires.push_back({e->target, e->order.second});
    }
    // Taken as a handle because the output list below stores handles, not raw pointers.
    const AILayerPtr producer_ptr = node(producer).layer;
    erase_node(layer);
    for (const Rewire& r : rewires) link(producer, r.target, {producer_port, r.in_port}, producer_tensor);
    // The producer takes each of the removed layer's places among the outputs. The list keeps its
    // length: a tensor the model lists twice stays listed twice (the copy pass gives each entry a
    // buffer of its own), and so does every other entry.
    for (auto& o : outputs_)
        if (o.first.get() == layer) o = LayerOutput{producer_ptr, producer_port};
}

// Tells whether removing the layer would turn two model outputs into one. Any port of the layer
// counts, but for the producer only the port feeding input 0 does: with P port 1 feeding L and
// both L and P port 0 listed, the answer is false; with P port 1 listed it is true. A layer
// outside the graph gives false instead of throwing.
bool AIGraph::removal_merges_outputs(const AILayer* layer) const {
    const auto is_output = [this](const AILayer* l, std::optional<int> port) {
        return std::any_of(outputs_.begin(), outputs_.end(), [&](const LayerOutput& o) {
            return o.first.get() == l && (!port || o.second == *port);
        });
    };
    if (!contains(layer) || !is_output(layer, std::nullopt)) return false;
    for (const Edge* e : node(layer).in)
        if (e->order.second == 0) return is_output(e->source, e->order.first);
    return false;
}

// Puts the new layer in the same place of the order, with the same edges, ports, edge tensors,
// output-port tensors and output entries. Replacing a layer by itself does nothing.
void AIGraph::replace_layer(const AILayer* old_layer, const AILayerPtr& new_layer) {
    Node& old_node = node(old_layer);
    ai_assert(new_layer != nullptr, "cannot replace a layer by a null layer");
    if (new_layer.get() == old_layer) return;
    if (contains(new_layer.get()))
        throw AssertionError(fmt::format("cannot replace {} by {}: it is already in the graph",
                                         layer_name(old_layer), layer_name(new_layer.get())));
    const AILayerPtr keep = old_node.layer;
    struct Saved {
        AILayer* other;
        EdgeOrder order;
        AITensorPtr tensor;
    };
    // Everything is copied out before erase_node, which destroys both the edges and the node that
    // `old_node` refers to.
    std::vector<Saved> ins, outs;
    for (Edge* e : old_node.in) ins.push_back({e->source, e->order, e->tensor});
    for (Edge* e : old_node.out) outs.push_back({e->target, e->order, e->tensor});
    std::vector<AITensorPtr> out_tensors = old_node.out_tensors;
    // The position after the old layer is used because erase_node invalidates the old layer's own
    // iterator but not its neighbour's.
    auto where = std::next(old_node.pos);
    erase_node(old_layer);
    insert_node(new_layer, where);
    node(new_layer.get()).out_tensors = std::move(out_tensors);
    for (const Saved& s : ins) link(s.other, new_layer.get(), s.order, s.tensor);
    for (const Saved& s : outs) link(new_layer.get(), s.other, s.order, s.tensor);
    for (auto& o : outputs_)
        if (o.first.get() == old_layer) o.first = new_layer;
}

// Reroutes all edges between the two layers through `layer`. Edges (0,0) and (0,1) from S to T
// become one edge S to L over (0,0) and two edges L to T over (0,0) and (0,1). The tensor of the
// first old edge moves to the edge into `layer`; the edges out of it start without one.
void AIGraph::add_layer_between_layers(const AILayerPtr& layer, const AILayer* source,
                                       const AILayer* target) {
    ai_assert(layer != nullptr, "cannot insert a null layer");
    const std::vector<Edge*> edges = edges_between(source, target);
    if (edges.empty())
        throw AssertionError(fmt::format("no edge from {} to {}", layer_name(source), layer_name(target)));
    // The inserted layer reads a single value on input 0, so edges that leave different outputs of
    // the source cannot share it and are refused.
    const int out_port = edges.front()->order.first;
    for (Edge* e : edges)
        ai_assert(e->order.first == out_port,
                  fmt::format("edges from {} to {} leave different output ports",
                              layer_name(source), layer_name(target)));
    // A layer already in the graph is accepted and keeps its place in the order, which may then
    // need topological_sort. A new one is placed right behind the source.
    const bool present = contains(layer.get());
    if (present) {
        ai_assert(layer.get() != source && layer.get() != target,
                  "a layer cannot be inserted next to itself");
        ai_assert(find_edge(source, layer.get(), {out_port, 0}) == nullptr,
                  fmt::format("{} already feeds {}", layer_name(source), layer_name(layer.get())));
    }
    std::vector<std::pair<int, AITensorPtr>> targets;
    for (Edge* e : edges) targets.emplace_back(e->order.second, e->tensor);
    AITensorPtr tensor = edges.front()->tensor;
    if (!present) insert_node(layer, std::next(node(source).pos));
    for (Edge* e : edges) unlink(e);
    link(const_cast<AILayer*>(source), layer.get(), {out_port, 0}, tensor);
    for (const auto& [in_port, t] : targets)
        if (!find_edge(layer.get(), target, {0, in_port}))
            link(layer.get(), const_cast<AILayer*>(target), {0, in_port}, nullptr);
}

// Records `neighbour` as merged into `layer` and, unless `skip_removal` is set, takes it out of
// the graph. `is_after` tells the side: true when the layer feeds the neighbour, false when the
// neighbour feeds the layer. The neighbour must have no other connection on the side facing the
// layer, or removing it would cut off a third party.
void AIGraph::merge_layers(Logger* logger, const AILayerPtr& layer, const AILayerPtr& neighbour,
                           const MergeLayersOptions& options) {
    ai_assert(layer && neighbour, "merge_layers needs both layers");
    ai_assert(layer != neighbour, fmt::format("cannot merge {} into itself", layer->get_name()));
    // Check the removal before anything changes. With `skip_removal` the graph is not touched,
    // so either layer may stand inside a wrapper (outside the graph).
    if (!options.skip_removal) {
        node(layer.get());
        Node& nb = node(neighbour.get());
        if (options.is_after) {
            bool fed = false;
            for (Edge* e : nb.in) {
                ai_assert(e->source == layer.get(),
                          fmt::format("cannot merge {} into {}: it has another producer {}",
                                      neighbour->get_name(), layer->get_name(), layer_name(e->source)));
                fed = true;
            }
            ai_assert(fed, fmt::format("cannot merge {} into {}: they are not connected",
                                       neighbour->get_name(), layer->get_name()));
        } else {
            bool feeds = false;
            for (Edge* e : nb.out) {
                ai_assert(e->target == layer.get(),
                          fmt::format("cannot merge {} into {}: it has another consumer {}",
                                      neighbour->get_name(), layer->get_name(), layer_name(e->target)));
                feeds = true;
            }
            ai_assert(feeds, fmt::format("cannot merge {} into {}: they are not connected",
                                         neighbour->get_name(), layer->get_name()));
            // The model output it gives would vanish with it.
            ai_assert(!is_output_layer(neighbour.get()),
                      fmt::format("cannot merge {} into {}: it is a model output", neighbour->get_name(), layer->get_name()));
        }
    }
    layer->add_merged_layer(neighbour, options.attributes);
    // Merging backwards typically moves the layer's input side to that of the neighbour, and
    // merging forwards its output side; the options select each side on its own. Both the DL and
    // the C shapes are copied, so the two views stay consistent.
    if (options.input_shapes) {
        layer->get_shapes(Direction::INPUT, Implementation::DL) =
            neighbour->get_shapes(Direction::INPUT, Implementation::DL);
        layer->get_shapes(Direction::INPUT, Implementation::C) =
            neighbour->get_shapes(Direction::INPUT, Implementation::C);
    }
    if (options.output_shapes) {
        layer->get_shapes(Direction::OUTPUT, Implementation::DL) =
            neighbour->get_shapes(Direction::OUTPUT, Implementation::DL);
        layer->get_shapes(Direction::OUTPUT, Implementation::C) =
            neighbour->get_shapes(Direction::OUTPUT, Implementation::C);
    }
    layer->set_logger(logger);
    if (options.skip_removal) return;
    AILayer* l = layer.get();
    AILayer* n = neighbour.get();
    Node& nb = node(n);
    if (options.is_after) {
        // The layer's consumers become those of the neighbour, on the neighbour's ports.
        struct Saved {
            AILayer* target;
            EdgeOrder order;
            AITensorPtr tensor;
        };
        std::vector<Saved> outs;
        // Saved before erase_node destroys the edges. L to N over (0,0) and N to T over (0,1)
        // become L to T over (0,1), with the tensor N produced.
        for (Edge* e : nb.out) outs.push_back({e->target, e->order, e->tensor});
        erase_node(n);
        for (const Saved& s : outs)
            if (!find_edge(l, s.target, s.order)) link(l, s.target, s.order, s.tensor);
        // Model outputs the neighbour gave are now given by the layer, on the same port numbers.
        for (auto& o : outputs_)
            if (o.first.get() == n) o.first = layer;
    } else {
        // The neighbour's producers now feed the layer on the ports the neighbour fed.
        std::vector<Edge*> into_layer;
        for (Edge* e : node(l).in)
            if (e->source == n) into_layer.push_back(e);
        struct Saved {
            AILayer* source;
            EdgeOrder order;
            AITensorPtr tensor;
        };
        std::vector<Saved> ins;
        // Each producer edge is combined with each edge into the layer, taking the output port
        // from the first and the input port from the second. X to N over (1,0) and N to L over
        // (0,2) become X to L over (1,2).
        for (Edge* e : nb.in)
            for (Edge* t : into_layer) ins.push_back({e->source, {e->order.first, t->order.second}, e->tensor});
        erase_node(n);
        for (const Saved& s : ins)
            if (!find_edge(s.source, l, s.order)) link(s.source, l, s.order, s.tensor);
        std::erase_if(outputs_, [n](const LayerOutput& o) { return o.first.get() == n; });
    }
}

// Joins two model pieces held in one graph: the output layer of one takes over the consumers of
// the other's input layer, which disappears. The input layer must be a head, since whatever fed it
// would lose its consumer.
void AIGraph::merge_layers(const MergeModelEnds& ends) {
    ai_assert(ends.Output_layer && ends.Input_layer, "merge_layers needs both layers");
    AILayer* out_l = ends.Output_layer.get();
    AILayer* in_l = ends.Input_layer.get();
    node(out_l);
    Node& in_n = node(in_l);
    ai_assert(out_l != in_l, "cannot merge a layer with itself");
    ai_assert(in_n.in.empty(),
              fmt::format("{} is fed by other layers: it is not an input", layer_name(in_l)));
    struct Saved {
        AILayer* target;
        EdgeOrder order;
    };
    std::vector<Saved> outs;
    for (Edge* e : in_n.out) {
        ai_assert(e->target != out_l, "merging would connect a layer to itself");
        outs.push_back({e->target, e->order});
    }
    erase_node(in_l);
    // The joined ends are now interior, so neither remains a model output.
    std::erase_if(outputs_, [in_l](const LayerOutput& o) { return o.first.get() == in_l; });
    std::erase_if(outputs_, [out_l](const LayerOutput& o) { return o.first.get() == out_l; });
    // Output port 0 is used whatever port the input layer fed from, and the input port is kept: a
    // consumer read over (0,1) is linked over (0,1) again. The old edge tensors are not carried
    // over.
    for (const Saved& s : outs)
        if (!find_edge(out_l, s.target, {0, s.order.second}))
            link(out_l, s.target, {0, s.order.second}, nullptr);
}

// Reorders the layers so that each one follows its producers, and renumbers them. With the order
// C, A, B and an edge A to C, the result is A, C, B.
void AIGraph::topological_sort() {
    // Kahn's algorithm, always taking the earliest ready layer in the current order, so an
    // already sorted order stays as it is.
    std::unordered_map<const AILayer*, std::size_t> rank;
    rank.reserve(order_.size());
    std::vector<AILayer*> by_rank(order_.begin(), order_.end());
    for (std::size_t i = 0; i < by_rank.size(); ++i) rank.emplace(by_rank[i], i);
    std::unordered_map<const AILayer*, std::size_t> pending;
    pending.reserve(order_.size());
    using Item = std::size_t;
    // A min-heap of ranks: the top is the ready layer that stood earliest in the old order, which
    // makes the result deterministic.
    std::priority_queue<Item, std::vector<Item>, std::greater<>> ready;
    for (std::size_t i = 0; i < by_rank.size(); ++i) {
        // Counts edges, not distinct producers. The loop below also counts down once per edge, so
        // two parallel edges are added and taken off twice.
        const std::size_t deg = nodes_.at(by_rank[i]).in.size();
        pending.emplace(by_rank[i], deg);
        if (deg == 0) ready.push(i);
    }
    std::vector<AILayer*> sorted;
    sorted.reserve(by_rank.size());
    while (!ready.empty()) {
        AILayer* l = by_rank[ready.top()];
        ready.pop();
        sorted.push_back(l);
        for (Edge* e : nodes_.at(l).out)
            if (--pending[e->target] == 0) ready.push(rank[e->target]);
    }
    // Layers on a cycle, and those behind it, never reach zero pending edges and so are absent
    // from `sorted`. The test precedes any change to order_, so the old order survives the
    // exception.
    if (sorted.size() != by_rank.size())
        throw AssertionError("the graph has a cycle: it cannot be sorted");
    order_.clear();
    std::size_t i = 0;
    for (AILayer* l : sorted) {
        Node& n = nodes_.at(l);
        // Clearing the list invalidated every stored iterator, so each node gets its new position
        // here.
        n.pos = order_.insert(order_.end(), l);
        n.index = i++;
    }
    indices_valid_ = true;
}

// Position in the execution order. The numbers are cached and recomputed in one pass after an
// insertion, move or removal cleared indices_valid_, so a run of queries without such edits costs
// a single renumbering.
std::size_t AIGraph::get_layer_index(const AILayer* layer) const {
    const Node& n = node(layer);
    if (!indices_valid_) {
        std::size_t i = 0;
        for (AILayer* l : order_) const_cast<Node&>(nodes_.at(l)).index = i++;
        indices_valid_ = true;
    }
    return n.index;
}

// ---------------------------------------------------------------- edges

void AIGraph::add_edge(const AILayer* source, const AILayer* target, int source_out_order,
                       int target_in_order) {
    // Both ends are checked up front, as find_edge would not notice a target outside the graph.
    node(source);
    node(target);
    ai_assert(source != target, fmt::format("cannot connect {} to itself", layer_name(source)));
    ai_assert(source_out_order >= 0 && target_in_order >= 0,
              fmt::format("negative port in edge ({}, {})", source_out_order, target_in_order));
    const EdgeOrder order{source_out_order, target_in_order};
    // Parallel edges between the same layers are allowed as long as their port pairs differ.
    // Cycles are not looked for here; topological_sort throws on them.
    if (find_edge(source, target, order))
        throw AssertionError(fmt::format("edge ({}, {}) from {} to {} already exists",
                                         source_out_order, target_in_order, layer_name(source),
                                         layer_name(target)));
    link(const_cast<AILayer*>(source), const_cast<AILayer*>(target), order, nullptr);
}

// An unknown source throws, an unknown target gives false.
bool AIGraph::has_edge(const AILayer* source, const AILayer* target) const {
    for (Edge* e : node(source).out)
        if (e->target == target) return true;
    return false;
}

std::vector<EdgeOrder> AIGraph::get_edge_order(const AILayer* source, const AILayer* target) const {
    std::vector<EdgeOrder> out;
    for (Edge* e : edges_between(source, target)) out.push_back(e->order);
    return out;
}

// Removes one exact edge and leaves parallel ones in place. The last parameter has no effect.
void AIGraph::remove_edge_order(const AILayer* source, const AILayer* target,
                                const EdgeOrder& order, bool /*remove_edge*/) {
    node(target);
    Edge* e = find_edge(source, target, order);
    if (!e)
        throw AssertionError(fmt::format("no edge ({}, {}) from {} to {}", order.first,
                                         order.second, layer_name(source), layer_name(target)));
    unlink(e);
}

// Removes the parallel edges between the two layers together; having none is an error, not a
// silent success.
void AIGraph::remove_layer_edge(const AILayer* source, const AILayer* target) {
    const std::vector<Edge*> edges = edges_between(source, target);
    if (edges.empty())
        throw AssertionError(fmt::format("no edge from {} to {}", layer_name(source), layer_name(target)));
    for (Edge* e : edges) unlink(e);
}

// ---------------------------------------------------------------- neighbours

std::vector<AILayerPtr> AIGraph::get_predecessor_layers(const AILayer* layer) const {
    std::vector<AILayerPtr> out;
    const Node& n = node(layer);
    out.reserve(n.in.size());
    // One entry per edge in input-port order, so a producer feeding two inputs appears twice,
    // unlike in get_successor_layers.
    for (Edge* e : n.in) out.push_back(nodes_.at(e->source).layer);
    return out;
}

std::vector<AILayerPtr> AIGraph::get_successor_layers(const AILayer* layer) const {
    std::vector<AILayerPtr> out;
    const Node& n = node(layer);
    // Each successor once, in the order of its first edge. A layer read by many (the input of a
    // thousand branches) is deduplicated through a set: a search of the list is quadratic there.
    constexpr std::size_t kListed = 16;
    std::unordered_set<const AILayer*> seen;
    if (n.out.size() > kListed) seen.reserve(n.out.size());
    for (Edge* e : n.out) {
        const AILayerPtr& t = nodes_.at(e->target).layer;
        // Both branches keep the first occurrence, so the result does not depend on which side of
        // the limit the edge count falls.
        const bool fresh = n.out.size() > kListed ? seen.insert(t.get()).second
                                                  : std::find(out.begin(), out.end(), t) == out.end();
        if (fresh) out.push_back(t);
    }
    return out;
}

std::vector<LayerWithPorts> AIGraph::get_predecessor_layers_with_ports(const AILayer* layer) const {
    std::vector<LayerWithPorts> out;
    for (Edge* e : node(layer).in) out.emplace_back(nodes_.at(e->source).layer, e->order);
    return out;
}

std::vector<LayerWithPorts> AIGraph::get_successor_layers_with_ports(const AILayer* layer) const {
    std::vector<LayerWithPorts> out;
    for (Edge* e : node(layer).out) out.emplace_back(nodes_.at(e->target).layer, e->order);
    return out;
}

std::size_t AIGraph::in_degree(const AILayer* layer) const { return node(layer).in.size(); }
std::size_t AIGraph::out_degree(const AILayer* layer) const { return node(layer).out.size(); }

// ---------------------------------------------------------------- outputs

void AIGraph::set_output_layers(std::vector<LayerOutput> outputs) {
    // The whole list is checked before it replaces the old one. Duplicate entries are accepted and
    // kept.
    for (const auto& [l, port] : outputs) {
        ai_assert(l != nullptr, "null output layer");
        node(l.get());
        ai_assert(port >= 0, fmt::format("negative output port {}", port));
    }
    outputs_ = std::move(outputs);
}

void AIGraph::set_output_layers(const std::vector<AILayerPtr>& layers) {
    std::vector<LayerOutput> outs;
    for (const auto& l : layers) outs.emplace_back(l, 0);
    set_output_layers(std::move(outs));
}

namespace {
// An imported transpose carrying the given mark (absent counts as false).
bool is_marked_transpose(const AILayer& layer, const char* mark) {
    return layer.get_type_enum() == AILayerType::TRANSPOSE && layer.get_attribute(mark, Value(false)).truthy();
}
}  // namespace

// Writes one flag per head layer, true where a consumer is a transpose marked as an original input
// transpose, and a parallel list of weak handles to those transposes. Weak handles let a removed
// transpose be destroyed. Earlier marks from mark_unmoved_input are dropped, since they refer to
// the former numbering.
void AIGraph::set_original_transpose_inputs() {
    std::vector<bool> flags;
    std::vector<std::weak_ptr<AILayer>> marked;
    for (const auto& head : get_head_layers()) {
        const auto consumers = get_successor_layers(head.get());
        const auto it = std::find_if(consumers.begin(), consumers.end(), [](const AILayerPtr& c) {
            return is_marked_transpose(*c, "original_transpose_input");
        });
        flags.push_back(it != consumers.end());
        marked.push_back(it != consumers.end() ? std::weak_ptr<AILayer>(*it) : std::weak_ptr<AILayer>());
    }
    original_transpose_inputs_ = std::move(flags);
    original_input_transposes_ = std::move(marked);
    unmoved_inputs_.clear();
}

// The output counterpart, indexed by the entries of outputs_. Here the output layer itself must be
// the marked transpose, so set_output_layers has to come first.
void AIGraph::set_original_transpose_outputs() {
    std::vector<bool> flags;
    std::vector<std::weak_ptr<AILayer>> marked;
    for (const auto& [layer, port] : outputs_) {
        const bool t = is_marked_transpose(*layer, "original_transpose_output");
        flags.push_back(t);
        marked.push_back(t ? std::weak_ptr<AILayer>(layer) : std::weak_ptr<AILayer>());
    }
    original_transpose_outputs_ = std::move(flags);
    original_output_transposes_ = std::move(marked);
    unmoved_outputs_.clear();
}

namespace {
// A recorded flag stays only where the graph no longer holds the marked transpose behind it.
std::vector<bool> moved_flags(std::vector<bool> flags, const std::vector<std::weak_ptr<AILayer>>& marked,
                              const std::function<bool(const AILayer*)>& holds) {
    // A flag is cleared while its transpose is alive and still in the graph. With flags {true,
    // true}, the first transpose present and the second removed, the result is {false, true}.
    // Flags beyond the end of `marked` stay as they are.
    for (std::size_t i = 0; i < flags.size() && i < marked.size(); ++i) {
        const AILayerPtr layer = marked[i].lock();
        if (flags[i] && layer && holds(layer.get())) flags[i] = false;
    }
    return flags;
}
}  // namespace

namespace {
void mark_moved(std::vector<bool>& flags, std::vector<std::weak_ptr<AILayer>>& marked, std::size_t index) {
    // The list grows on demand: index 2 on an empty list gives {false, false, true}.
    if (flags.size() <= index) flags.resize(index + 1, false);
    flags[index] = true;
    // No marked layer: the flag counts as it is.
    if (index < marked.size()) marked[index].reset();
}
}  // namespace

void AIGraph::mark_moved_input(std::size_t index) {
    // Lifts an earlier mark_unmoved_input, which would otherwise win in
    // get_moved_transpose_inputs. Of the two marks, the later call decides.
    if (index < unmoved_inputs_.size()) unmoved_inputs_[index] = false;
    mark_moved(original_transpose_inputs_, original_input_transposes_, index);
}

void AIGraph::mark_unmoved_input(std::size_t index) {
    // Kept in a list of its own, so the recorded flag and its transpose handle remain untouched
    // underneath.
    if (unmoved_inputs_.size() <= index) unmoved_inputs_.resize(index + 1, false);
    unmoved_inputs_[index] = true;
}

void AIGraph::mark_unmoved_output(std::size_t index) {
    if (unmoved_outputs_.size() <= index) unmoved_outputs_.resize(index + 1, false);
    unmoved_outputs_[index] = true;
}

void AIGraph::mark_moved_output(std::size_t index) {
    if (index < unmoved_outputs_.size()) unmoved_outputs_[index] = false;
    mark_moved(original_transpose_outputs_, original_output_transposes_, index);
}

std::vector<bool> AIGraph::get_moved_transpose_inputs() const {
    std::vector<bool> moved = moved_flags(original_transpose_inputs_, original_input_transposes_,
                                          [this](const AILayer* l) { return nodes_.contains(l); });
    // The result has as many entries as there are recorded flags; an unmoved mark past that end
    // has no effect.
    for (std::size_t i = 0; i < moved.size() && i < unmoved_inputs_.size(); ++i)
        if (unmoved_inputs_[i]) moved[i] = false;
    return moved;
}

std::vector<bool> AIGraph::get_moved_transpose_outputs() const {
    std::vector<bool> moved = moved_flags(original_transpose_outputs_, original_output_transposes_,
                                          [this](const AILayer* l) { return nodes_.contains(l); });
    for (std::size_t i = 0; i < moved.size() && i < unmoved_outputs_.size(); ++i)
        if (unmoved_outputs_[i]) moved[i] = false;
    return moved;
}

bool AIGraph::is_output_layer(const AILayer* layer) const {
    return std::any_of(outputs_.begin(), outputs_.end(),
                       [layer](const LayerOutput& o) { return o.first.get() == layer; });
}

// ---------------------------------------------------------------- tensors

void AIGraph::add_tensor(const AILayer* source, const AILayer* target, const AITensorPtr& tensor) {
    // Each call fills the next parallel edge without a tensor, in port order. With two edges and
    // calls for t1, t2 and t3, the edges hold (t1, none), then (t1, t2), then (t3, none): once all
    // are taken, the round starts again from an empty set.
    const std::vector<Edge*> edges = edges_between(source, target);
    if (edges.empty())
        throw AssertionError(fmt::format("no edge from {} to {} to carry a tensor",
                                         layer_name(source), layer_name(target)));
    Edge* slot = nullptr;
    for (Edge* e : edges)
        if (!e->tensor) {
            slot = e;
            break;
        }
    if (!slot) {
        for (Edge* e : edges) e->tensor.reset();
        slot = edges.front();
    }
    slot->tensor = tensor;
}

// Sets the tensor of an output port independently of its consumers, which also serves ports nobody
// reads. Setting port 2 first leaves null entries for ports 0 and 1, so readers test for null.
void AIGraph::set_output_tensor(const AILayer* layer, int out_port, const AITensorPtr& tensor) {
    ai_assert(out_port >= 0, fmt::format("negative output port {}", out_port));
    Node& n = node(layer);
    const auto port = static_cast<std::size_t>(out_port);
    if (n.out_tensors.size() <= port) n.out_tensors.resize(port + 1);
    n.out_tensors[port] = tensor;
}

std::vector<AITensorPtr> AIGraph::get_edge_tensors(const AILayer* source, const AILayer* target) const {
    std::vector<AITensorPtr> out;
    for (Edge* e : edges_between(source, target))
        if (e->tensor) out.push_back(e->tensor);
    return out;
}

// Input-port order, skipping edges without a tensor, so an index in the result is not a port
// number: if only input 1 carries a tensor, it is entry 0. get_predecessor_tensors_with_ports
// keeps the port.
std::vector<AITensorPtr> AIGraph::get_predecessor_tensors(const AILayer* layer) const {
    std::vector<AITensorPtr> out;
    for (Edge* e : node(layer).in)
        if (e->tensor) out.push_back(e->tensor);
    return out;
}

std::vector<std::pair<int, AITensorPtr>> AIGraph::get_predecessor_tensors_with_ports(const AILayer* layer) const {
    std::vector<std::pair<int, AITensorPtr>> out;
    for (Edge* e : node(layer).in)
        if (e->tensor) out.emplace_back(e->order.second, e->tensor);
    return out;
}

// Keeps the tensors whose type is listed; an empty list therefore selects none. The result is in
// input-port order whatever the last argument says.
std::vector<AITensorPtr> AIGraph::get_predecessor_tensors(const AILayer* layer,
                                                          const std::vector<AITensor::TYPES>& input_types,
                                                          bool /*sort_by_edge*/) const {
    std::vector<AITensorPtr> out;
    for (Edge* e : node(layer).in)
        if (e->tensor && std::find(input_types.begin(), input_types.end(), e->tensor->get_type()) !=
                             input_types.end())
            out.push_back(e->tensor);
    return out;
}

AITensorPtr AIGraph::create_tensor(const std::string& name, TensorShapesPtr shapes,
                                   AITensor::TYPES tensor_type) {
    // The creator function takes precedence over the network, so a graph without a network can
    // still make tensors when one is set.
    if (tensor_creator_) return tensor_creator_(name, std::move(shapes), tensor_type);
    if (network_) return network_->create_tensor(name, std::move(shapes), tensor_type);
    throw AssertionError(fmt::format("cannot create tensor {}: the graph belongs to no network", name));
}

std::vector<AITensorPtr> AIGraph::get_successor_tensors(const AILayer* layer) const {
    const Node& n = node(layer);
    std::vector<AITensorPtr> out;
    auto add = [&out](const AITensorPtr& t) {
        if (t && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    };
    // By output port: the tensors on the edges leaving it (one port may carry a different
    // tensor per consumer layout), else the tensor set on the port itself.
    int max_port = static_cast<int>(n.out_tensors.size()) - 1;
    // Ports are taken from both sources, as a port may have a tensor set but no consumer, or
    // consumers but no tensor set.
    for (Edge* e : n.out) max_port = std::max(max_port, e->order.first);
    for (int p = 0; p <= max_port; ++p) {
        bool on_edges = false;
        for (Edge* e : n.out)
            if (e->order.first == p && e->tensor) {
                add(e->tensor);
                on_edges = true;
            }
        // The port's own tensor counts only if no edge of that port carries one; `add` leaves out
        // nulls and repeats.
        if (!on_edges && static_cast<std::size_t>(p) < n.out_tensors.size()) add(n.out_tensors[p]);
    }
    return out;
}

// Only activation tensors count, so other kinds on the outputs of a head layer are left out. A
// tensor shared by two heads is listed once.
std::vector<AITensorPtr> AIGraph::get_head_tensors() const {
    std::vector<AITensorPtr> out;
    for (const auto& l : get_head_layers())
        for (const auto& t : get_successor_tensors(l.get()))
            if (t->get_type() == AITensor::TYPES::ACTIVATIONS && std::find(out.begin(), out.end(), t) == out.end())
                out.push_back(t);
    return out;
}

// For each output entry the tensor set on the port comes first, then the first one found on an
// edge leaving that port. Entries without a tensor are skipped and repeats are folded, so the
// result can be shorter than outputs_ and must not be indexed by output number.
std::vector<AITensorPtr> AIGraph::get_output_tensors() const {
    std::vector<AITensorPtr> out;
    for (const auto& [l, port] : outputs_) {
        const Node& n = node(l.get());
        AITensorPtr t;
        if (static_cast<std::size_t>(port) < n.out_tensors.size()) t = n.out_tensors[port];
        if (!t)
            for (Edge* e : n.out)
                if (e->order.first == port && e->tensor) {
                    t = e->tensor;
                    break;
                }
        // An output placeholder ends the graph: its tensor is the one it reads.
        if (!t && n.out.empty() && (l->is_placeholder() || l->get_type_enum() == AILayerType::PLACEHOLDER))
            for (Edge* e : n.in)
                if (e->tensor) {
                    t = e->tensor;
                    break;
                }
        if (t && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

// Wraps a parameter record in a new tensor with one read-only, non-dynamic array, and returns it
// with the record it was given. The tensor is not attached to an edge or port here.
std::pair<AITensorPtr, ValueMapPtr> AIGraph::build_weight_node(const ValueMapPtr& record,
                                                               TensorShapesPtr shapes,
                                                               const std::string& name,
                                                               const AIFormatPtr& fmt,
                                                               AITensor::TYPES kind) {
    ai_assert(record != nullptr && record->contains("values"),
              fmt::format("parameter record of {} has no values", name));
    ai_assert(fmt != nullptr, fmt::format("no format for {}", name));
    const Value& values = record->at("values");
    // The count is 1 for a scalar, the size for an array or list, and 0 for None or a null array
    // handle.
    std::int64_t elements = 1;
    if (values.is_array()) elements = values.as_array() ? values.as_array()->size() : 0;
    else if (values.is_list()) elements = static_cast<std::int64_t>(values.as_list().size());
    else if (values.is_none()) elements = 0;
    AITensorPtr tensor = create_tensor(name, std::move(shapes), kind);
    ArrayAttributes attrs;
    attrs.insert_or_assign("fmt", ArrayAttr(fmt));
    attrs.insert_or_assign("elements", ArrayAttr(elements));
    // The whole record ({"values": ..., and "lut"/"bits" once compressed}): the renderers,
    // compressors and dumps read the data under "values".
    attrs.insert_or_assign("params", ArrayAttr(Value(ValueMap(*record))));
    attrs.insert_or_assign("read_only", ArrayAttr(true));
    attrs.insert_or_assign("dynamic", ArrayAttr(false));
    tensor->add_array(tensor->create_array(name, std::move(attrs)));
    return {tensor, record};
}

// Drops the tensors from edges and output ports but keeps layers, edges and outputs, so tensors
// can be assigned afresh on the same graph.
void AIGraph::clear_tensors() {
    for (auto& [e, owned] : edges_) owned->tensor.reset();
    for (auto& [l, n] : nodes_) n.out_tensors.clear();
}

// One line per layer in execution order, each edge shown as (output port, input port): a layer B
// between A and C reads "B <- A(0,1) -> C(0,0)".
std::string AIGraph::dump() const {
    std::string out;
    for (AILayer* l : order_) {
        const Node& n = nodes_.at(l);
        out += layer_name(l);
        out += " <-";
        for (Edge* e : n.in)
            out += fmt::format(" {}({},{})", layer_name(e->source), e->order.first, e->order.second);
        out += " ->";
        for (Edge* e : n.out)
            out += fmt::format(" {}({},{})", layer_name(e->target), e->order.first, e->order.second);
        out += "\n";
    }
    return out;
}

}  // namespace corvane
