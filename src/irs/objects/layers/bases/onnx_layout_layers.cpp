#include "irs/objects/layers/bases/onnx_layout_layers.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "core/logging.hpp"

namespace corvane {

std::int64_t count_greater_than_one(const ShapeValues& input_list) {
    return std::count_if(input_list.begin(), input_list.end(), [](std::int64_t v) { return v > 1; });
}

namespace {

std::vector<std::int64_t> rotated(std::size_t rank, bool to_first, const std::string& owner) {
    if (rank < 2 || rank > 6) throw NotImplementedError("current shape len not supported in layer: " + owner);
    std::vector<std::int64_t> p(rank);
    std::iota(p.begin(), p.end(), 0);
    if (rank == 2) return {1, 0};
    if (to_first) std::rotate(p.begin() + 1, p.end() - 1, p.end());
    else std::rotate(p.begin() + 1, p.begin() + 2, p.end());
    return p;
}

void debug(const AILayer& layer, const std::string& text) {
    if (Logger* l = layer.get_logger()) l->debug(text);
}

}  // namespace

std::vector<std::int64_t> onnx_perm_to_channel_first(std::size_t rank, const std::string& owner) {
    return rotated(rank, true, owner);
}
std::vector<std::int64_t> onnx_perm_to_channel_last(std::size_t rank, const std::string& owner) {
    return rotated(rank, false, owner);
}

OnnxLayoutInserter::OnnxLayoutInserter(AILayer& owner, AIGraph& graph, AILayerFactory* factory,
                                       OnnxChannelPositions& positions, std::int64_t& layer_idx)
    : owner_(owner), graph_(graph), factory_(factory ? *factory : AILayerFactory::standard()),
      positions_(positions), layer_idx_(layer_idx), owner_last_(positions.at(owner.get_name())) {}

AILayerPtr OnnxLayoutInserter::make(const std::string& prefix, AILayerType type, ValueMapPtr attributes,
                                    const std::string& format_key, const AIShapePtr& input, const AIShapePtr& output) {
    const std::string name = prefix + std::to_string(layer_idx_);
    debug(owner_, fmt::format("-->Add {} layer", name));
    ++layer_idx_;
    AILayerDescription d;
    d.name = name;
    d.layer_type = type;
    d.original_layer_type = std::string();
    d.original_id = owner_.get_original_id();
    d.attributes = std::move(attributes);
    const AIFormatPtr& format = owner_.get_format(format_key);
    d.formats.insert_or_assign("in_0", format);
    d.formats.insert_or_assign("out_0", format);
    // The layout layers carry their shapes, so that later layers and the writer read them.
    if (input) d.shapes.input_dl = {input};
    if (output) d.shapes.output_dl = {output};
    AILayerPtr layer = factory_.create_layer(std::move(d));
    if (owner_._context() != nullptr) layer->set_context(owner_._context());
    return layer;
}

std::optional<int> OnnxLayoutInserter::separate_port(const AILayerPtr& source, int in_port) const {
    if (in_port < 0) return std::nullopt;
    const std::vector<EdgeOrder> orders = graph_.get_edge_order(source.get(), &owner_);
    bool mixed = false;
    std::optional<int> port;
    for (const EdgeOrder& o : orders) {
        mixed = mixed || o.first != orders.front().first;
        if (o.second == in_port) port = o.first;
    }
    if (!mixed) return std::nullopt;
    if (!port)
        throw AssertionError(fmt::format("no edge from {} to input {} of {}", source->get_name(), in_port,
                                         owner_.get_name()));
    return port;
}

void OnnxLayoutInserter::before(const AILayerPtr& layer, const AILayerPtr& source, int in_port) {
    if (const std::optional<int> port = separate_port(source, in_port)) {
        // Only the edge into `in_port` moves: the source's other outputs keep feeding the owner.
        graph_.remove_edge_order(source.get(), &owner_, {*port, in_port});
        graph_.add_layer(layer, {{source, *port}});
        graph_.add_edge(layer.get(), &owner_, 0, in_port);
    } else {
        graph_.add_layer_between_layers(layer, source.get(), &owner_);
    }
    graph_.topological_sort();
    positions_.layers[layer->get_name()] = owner_last_;
    debug(owner_, "<--");
}

void OnnxLayoutInserter::after(const AILayerPtr& layer, const AILayerPtr& source) {
    int port = 0;
    const auto successors = graph_.get_successor_layers(source);
    if (!successors.empty()) {
        const auto orders = graph_.get_edge_order(source, successors.front());
        if (!orders.empty()) port = orders.front().first;
    }
    graph_.add_layer(layer, {{source, port}}, true);
    graph_.topological_sort();
    positions_.layers[layer->get_name()] = owner_last_;
    bool source_is_output = false;
    for (const auto& [out, index] : graph_.get_output_layers()) {
        if (out == layer && index == 0) positions_.in_out_ch_pos[layer->get_name()] = owner_last_ ? "chlast" : "chfirst";
        source_is_output = source_is_output || out == source;
    }
    // A layout layer that took over a graph output leaves no stale entry behind.
    if (!source_is_output && source.get() != &owner_) positions_.in_out_ch_pos.erase(source->get_name());
    debug(owner_, "<--");
}

namespace {

ValueMapPtr reshape_attributes(const AIShape& target) {
    auto a = std::make_shared<ValueMap>();
    a->insert_or_assign("shape", Value(target.get_values()));
    return a;
}

ValueMapPtr transpose_attributes(const std::vector<std::int64_t>& perm) {
    auto a = std::make_shared<ValueMap>();
    a->insert_or_assign("dl_remapping", Value(perm));
    a->insert_or_assign("transpose_shape_map", Value(false));
    return a;
}

const AIShapePtr& first_output(const AILayer& layer) {
    const ShapeList& s = layer.get_shapes(Direction::OUTPUT);
    if (s.empty() || !s.front()) throw IndexError(fmt::format("{} has no output shape", layer.get_name()));
    return s.front();
}

// The sizes permuted; axes of a two-axis result as a reshape target has them (H, CH or CH, H
// alike carry only sizes to the export), otherwise the standard map of that rank.
AIShapePtr permuted(const AIShape& in, const std::vector<std::int64_t>& perm) {
    ShapeValues v;
    ShapeMap m;
    for (std::int64_t p : perm) {
        v.push_back(in.get_values().at(static_cast<std::size_t>(p)));
        m.push_back(in.get_shape_map().at(static_cast<std::size_t>(p)));
    }
    return std::make_shared<AIShape>(std::move(v), std::move(m));
}

}  // namespace

AILayerPtr OnnxLayoutInserter::reshape_before(const std::string& prefix, const AILayerPtr& source,
                                              const AIShape& target, const std::string& format_key, int in_port) {
    AIShapePtr in = first_output(*source);
    if (const std::optional<int> port = separate_port(source, in_port)) {
        const ShapeList& outs = source->get_shapes(Direction::OUTPUT);
        if (static_cast<std::size_t>(*port) >= outs.size() || !outs[static_cast<std::size_t>(*port)])
            throw IndexError(fmt::format("{} has no output shape {}", source->get_name(), *port));
        in = outs[static_cast<std::size_t>(*port)];
    }
    AILayerPtr layer = make(prefix, AILayerType::RESHAPE, reshape_attributes(target), format_key, in,
                            std::make_shared<AIShape>(target));
    before(layer, source, in_port);
    return layer;
}

AILayerPtr OnnxLayoutInserter::transpose_before(const std::string& prefix, const AILayerPtr& source,
                                                const std::vector<std::int64_t>& perm, const std::string& format_key) {
    const AIShapePtr in = first_output(*source);
    AILayerPtr layer =
        make(prefix, AILayerType::TRANSPOSE, transpose_attributes(perm), format_key, in, permuted(*in, perm));
    before(layer, source);
    return layer;
}

AILayerPtr OnnxLayoutInserter::reshape_after(const std::string& prefix, const AILayerPtr& source,
                                             const AIShape& target) {
    AILayerPtr layer = make(prefix, AILayerType::RESHAPE, reshape_attributes(target), "out_0", first_output(*source),
                            std::make_shared<AIShape>(target));
    after(layer, source);
    return layer;
}

AILayerPtr OnnxLayoutInserter::transpose_after(const std::string& prefix, const AILayerPtr& source,
                                               const std::vector<std::int64_t>& perm) {
    const AIShapePtr in = first_output(*source);
    AILayerPtr layer = make(prefix, AILayerType::TRANSPOSE, transpose_attributes(perm), "out_0", in, permuted(*in, perm));
    after(layer, source);
    return layer;
}

}  // namespace corvane
