// Gathers that together take every position of one axis of one producer output, one constant
// scalar index each, become one Split along that axis and one Reshape per part (the part keeps
// the axis with size 1; the reshape gives it the gather's output shape).
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// The group a gather belongs to: its data producer's output, the axis, and the gathers in the
// order of the positions they take (entry p takes position p).
struct SplitGroup {
    AILayerPtr producer;
    int port = 0;
    AIShapePtr data;
    std::vector<AILayerPtr> by_position;
};

bool same_shape(const AIShapePtr& a, const AIShapePtr& b) { return a && b && a->str() == b->str(); }

// The one constant scalar index of a gather, as a position of an axis of `size`; none when the
// indices are computed, not one scalar, or outside the axis (the gather reports those itself).
std::optional<std::int64_t> constant_position(const AILayer& gather, const AIGraph& graph, std::int64_t size) {
    const Value dims = gather.get_attribute("indices_dimensions", Value());
    if (dims.is_none() || dims.as_int() != 0) return std::nullopt;
    AILayerPtr indices;
    for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(&gather))
        if (order.second == 1) indices = p;
    if (!indices || !indices->is_placeholder()) return std::nullopt;
    const Value v = indices->get_value();
    if (!v.is_array() || !v.as_array()) return std::nullopt;
    const std::vector<std::int64_t> flat = v.as_array()->to_int64s();
    if (flat.size() != 1) return std::nullopt;
    std::int64_t at = flat[0];
    if (at < 0 && gather.get_attribute("negative_from_end", Value(false)).truthy()) at += size;
    if (at < 0 || at >= size) return std::nullopt;
    return at;
}

std::optional<SplitGroup> split_group_of(const AILayer& gather, const AIGraph& graph) {
    if (!graph.contains(&gather)) return std::nullopt;  // an earlier member already did the rewrite
    const Value axis_v = gather.get_attribute("axis", Value());
    if (axis_v.is_none()) return std::nullopt;
    const AIShapeMap axis = value_axis(axis_v);
    // A split along the batch would hide a batch above one; the gather refuses that axis by name.
    if (axis == AIShapeMap::BATCH) return std::nullopt;
    const ShapeList& ins = gather.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = gather.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.size() < 2 || !ins[0] || outs.size() != 1 || !outs[0] || !ins[0]->has_axis(axis)) return std::nullopt;
    // Channel-first data: dropping its channel axis reorders the generated code's elements,
    // which a reshape does not do.
    if (!ins[0]->is_channel_last() && axis == AIShapeMap::CH) return std::nullopt;
    SplitGroup group;
    group.data = ins[0];
    for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(&gather))
        if (order.second == 0) {
            group.producer = p;
            group.port = order.first;
        }
    if (!group.producer) return std::nullopt;
    const std::int64_t n = ins[0]->get_value(axis);
    const auto successors = graph.get_successor_layers(group.producer);
    if (n <= 0 || static_cast<std::int64_t>(successors.size()) != n) return std::nullopt;
    group.by_position.assign(static_cast<std::size_t>(n), nullptr);
    const AIFormatPtr data_format = gather.get_format("in_0", nullptr);
    for (const AILayerPtr& s : successors) {
        if (!s->is_gather() || s->get_type_enum() != AILayerType::GATHER) return std::nullopt;
        // Read once, from the same output, on its data port only.
        const auto orders = graph.get_edge_order(group.producer.get(), s.get());
        if (orders.size() != 1 || orders[0] != EdgeOrder{group.port, 0}) return std::nullopt;
        const Value a = s->get_attribute("axis", Value());
        if (a.is_none() || value_axis(a) != axis) return std::nullopt;
        const ShapeList& s_ins = s->get_shapes(Direction::INPUT, Implementation::DL);
        const ShapeList& s_outs = s->get_shapes(Direction::OUTPUT, Implementation::DL);
        if (s_ins.empty() || !same_shape(s_ins[0], ins[0]) || s_outs.size() != 1 || !same_shape(s_outs[0], outs[0]))
            return std::nullopt;
        // The parts are copies of the data: a gather that changes the format is left to refuse.
        const AIFormatPtr in_f = s->get_format("in_0", nullptr), out_f = s->get_format("out_0", nullptr);
        if (!in_f || !out_f || !data_format || !(*in_f == *data_format) || !(*out_f == *in_f)) return std::nullopt;
        const auto at = constant_position(*s, graph, n);
        if (!at || group.by_position[static_cast<std::size_t>(*at)]) return std::nullopt;  // computed or repeated
        group.by_position[static_cast<std::size_t>(*at)] = s;
    }
    return group;  // n distinct positions of n: every one is taken
}

}  // namespace

bool gather_can_convert_to_split(const AILayer& gather, const AIGraph& graph) {
    return split_group_of(gather, graph).has_value();
}

bool gather_convert_to_split(AILayer& gather, AIGraph& graph, AILayerFactory& factory) {
    const auto group = split_group_of(gather, graph);
    ai_assert(group.has_value(), fmt::format("Gather {}: no group of gathers to split", gather.get_name()));
    const AIShapeMap axis = value_axis(gather.get_attribute("axis"));
    const auto n = static_cast<std::int64_t>(group->by_position.size());
    const auto pos = group->data->index_of(axis);
    ai_assert(pos.has_value(), fmt::format("Gather {}: axis not in its data", gather.get_name()));

    AILayerDescription d;
    d.name = "split_" + gather.get_name();
    d.layer_type = AILayerType::SPLIT;
    d.original_layer_type = std::string("Split");
    d.original_id = gather.get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(static_cast<std::int64_t>(*pos)));
    d.attributes->insert_or_assign("n_outputs", Value(n));
    d.attributes->insert_or_assign("split", Value(ValueList(static_cast<std::size_t>(n), Value(std::int64_t{1}))));
    d.formats.insert_or_assign("in_0", gather.get_format("in_0"));
    for (std::int64_t p = 0; p < n; ++p)
        d.formats.insert_or_assign(fmt::format("out_{}", p), group->by_position[static_cast<std::size_t>(p)]->get_format("out_0"));
    d.shapes.input_dl = {group->data};
    AILayerPtr split = factory.create_layer(std::move(d));
    split->set_context(gather._context());
    split->set_logger(gather.get_logger());
    const ShapeList parts = split->compute_shapes(&graph, {group->data}, std::nullopt).output_shapes;
    ai_assert(static_cast<std::int64_t>(parts.size()) == n,
              fmt::format("Split {}: {} parts for {} gathers", split->get_name(), parts.size(), n));
    split->set_shapes(parts, Direction::OUTPUT);

    // Every consumer port and graph output of every gather, and the index constants, before
    // anything is removed.
    struct Replaced {
        AILayerPtr gather, reshape, indices;
        std::vector<LayerWithPorts> consumers;
    };
    std::vector<Replaced> replaced;
    for (std::int64_t p = 0; p < n; ++p) {
        const AILayerPtr& g = group->by_position[static_cast<std::size_t>(p)];
        Replaced r;
        r.gather = g;
        r.consumers = graph.get_successor_layers_with_ports(g);
        for (const auto& [l, order] : graph.get_predecessor_layers_with_ports(g))
            if (order.second == 1) r.indices = l;
        r.reshape = factory.create_layer(reshape_layer_description(
            fmt::format("reshape_{}_{}", p, gather.get_name()), std::string(), g->get_original_id(),
            parts[static_cast<std::size_t>(p)], g->get_shapes(Direction::OUTPUT, Implementation::DL).at(0),
            g->get_format("out_0")));
        r.reshape->set_context(gather._context());
        r.reshape->set_logger(gather.get_logger());
        replaced.push_back(std::move(r));
    }
    std::vector<LayerOutput> outputs = graph.get_output_layers();
    for (LayerOutput& o : outputs)
        for (const Replaced& r : replaced)
            if (o.first == r.gather) o = {r.reshape, 0};

    graph.add_layer(split, {{group->producer, group->port}});
    for (const Replaced& r : replaced) {
        graph.remove_layer(r.gather, false);
        graph.add_layer(r.reshape, {});
        ir_debug(gather.get_logger(), fmt::format("Created Reshape layer {}", r.reshape->get_name()));
        for (const auto& [c, order] : r.consumers) graph.add_edge(r.reshape.get(), c.get(), 0, order.second);
    }
    for (std::int64_t p = 0; p < n; ++p)
        graph.add_edge(split.get(), replaced[static_cast<std::size_t>(p)].reshape.get(), static_cast<int>(p), 0);
    // An index constant read by nothing else goes with its gather.
    for (const Replaced& r : replaced)
        if (r.indices && graph.contains(r.indices) && graph.out_degree(r.indices) == 0 && !graph.is_output_layer(r.indices))
            graph.remove_layer(r.indices, false);
    graph.set_output_layers(outputs);
    graph.topological_sort();
    return true;
}

}  // namespace corvane
