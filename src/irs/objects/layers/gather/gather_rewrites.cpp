// The gather's own graph rewrites: a scalar index keeps its axis (of size 1) with a reshape
// behind the gather, and a scalar-index gather takes over the Unsqueeze that puts the removed
// axis back.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"

namespace corvane {

namespace {

const AIShapePtr& first_dl_shape(const AILayer& layer, Direction d) {
    static const AIShapePtr kNone;
    const ShapeList& s = layer.get_shapes(d, Implementation::DL);
    return s.empty() ? kNone : s[0];
}

}  // namespace

bool gather_can_keep_scalar_axis(const AILayer& gather) {
    const AIShapePtr& in = first_dl_shape(gather, Direction::INPUT);
    const AIShapePtr& out = first_dl_shape(gather, Direction::OUTPUT);
    if (!in || !out || in->size() != out->size() + 1) return false;
    const Value axis = gather.get_attribute("axis", Value());
    if (axis.is_none()) return false;
    const AIShapeMap a = value_axis(axis);
    return a != AIShapeMap::CH && in->has_axis(a);
}

bool gather_keep_scalar_axis(AILayer& gather, AIGraph& graph, AILayerFactory& factory) {
    const AIShapePtr in = first_dl_shape(gather, Direction::INPUT);
    const AIShapePtr out = first_dl_shape(gather, Direction::OUTPUT);
    const AIShapeMap axis = value_axis(gather.get_attribute("axis"));
    const auto pos = in ? in->index_of(axis) : std::nullopt;
    if (!pos) throw AssertionError("Axis shape should be in the input data shape map");
    auto original = std::make_shared<AIShape>(*out);
    ShapeValues kept = out->get_values();
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(*pos), 1);
    auto with_axis = std::make_shared<AIShape>(kept, in->get_shape_map());
    // The consumers and their ports, before any edge moves.
    std::vector<std::pair<AILayerPtr, std::vector<EdgeOrder>>> consumers;
    for (const AILayerPtr& c : graph.get_successor_layers(&gather))
        consumers.emplace_back(c, graph.get_edge_order(&gather, c.get()));
    AILayerPtr reshape = factory.create_layer(reshape_layer_description(gather.get_name() + "_out_reshape",
                                                                        gather.get_original_layer_type(),
                                                                        gather.get_original_id(), with_axis, original,
                                                                        gather.get_format("out_0")));
    reshape->set_context(gather._context());
    gather.set_shapes({with_axis}, Direction::OUTPUT, Implementation::DL);
    ir_debug(gather.get_logger(), fmt::format("Created Reshape layer {}", reshape->get_name()));
    AILayerPtr self;
    for (const AILayerPtr& l : graph.get_layers())
        if (l.get() == &gather) self = l;
    ai_assert(self != nullptr, fmt::format("Gather {} is not in its graph", gather.get_name()));
    for (const auto& [c, orders] : consumers)
        for (const EdgeOrder& o : orders) graph.remove_edge_order(&gather, c.get(), o);
    graph.add_layer(reshape, {{self, 0}});
    for (const auto& [c, orders] : consumers)
        for (const EdgeOrder& o : orders) graph.add_edge(reshape.get(), c.get(), 0, o.second);
    std::vector<LayerOutput> outputs = graph.get_output_layers();
    bool moved = false;
    for (LayerOutput& o : outputs)
        if (o.first.get() == &gather) {
            o.first = reshape;
            moved = true;
        }
    if (moved) graph.set_output_layers(outputs);
    return true;
}

}  // namespace corvane

namespace corvane {

namespace {

// The model's axis number as a position in `rank` axes (none outside them).
std::optional<std::int64_t> axis_position(std::int64_t axis, std::int64_t rank) {
    const std::int64_t p = axis < 0 ? axis + rank : axis;
    if (p < 0 || p >= rank) return std::nullopt;
    return p;
}

// The Unsqueeze that alone reads the gather and puts back exactly the axis its scalar index
// removed; none otherwise.
AILayerPtr unsqueeze_of(const AILayer& gather, const AIGraph& graph) {
    const auto consumers = graph.get_successor_layers(&gather);
    if (consumers.size() != 1) return nullptr;
    const AILayerPtr& u = consumers[0];
    const Value op = u->get_attribute("onnx_op", Value());
    if (!op.is_string() || op.as_string() != "Unsqueeze") return nullptr;
    if (graph.get_edge_order(&gather, u.get()).size() != 1) return nullptr;
    if (gather.get_attribute("indices_dimensions", Value()).is_none() ||
        gather.get_attribute("indices_dimensions").as_int() != 0)
        return nullptr;
    const Value axes = u->get_attribute("axes", Value());
    const Value o = gather.get_attribute("orig_axis", Value());
    const Value rank = gather.get_attribute("data_rank", Value());
    if (!axes.is_list() || axes.as_list().size() != 1 || o.is_none() || rank.is_none()) return nullptr;
    // The data and the Unsqueeze's output both have the data's rank.
    const auto g = axis_position(o.as_int(), rank.as_int());
    const auto a = axis_position(axes.as_list()[0].as_int(), rank.as_int());
    if (!g || !a || *g != *a) return nullptr;
    for (const LayerOutput& out : graph.get_output_layers())
        if (out.first.get() == &gather) return nullptr;  // its own output would change shape
    if (u->get_shapes(Direction::OUTPUT, Implementation::DL).empty()) return nullptr;
    return u;
}

}  // namespace

bool gather_can_merge_unsqueeze(const AILayer& gather, const AIGraph& graph) {
    return unsqueeze_of(gather, graph) != nullptr;
}

bool gather_merge_unsqueeze(AILayer& gather, AIGraph& graph) {
    const AILayerPtr u = unsqueeze_of(gather, graph);
    ai_assert(u != nullptr, fmt::format("Gather {}: no Unsqueeze to merge", gather.get_name()));
    gather.set_shapes(u->get_shapes(Direction::OUTPUT, Implementation::DL), Direction::OUTPUT, Implementation::DL);
    // Set here, where the merge happens: the C check and the export read it.
    gather.set_attribute("merged_with_unsqueeze", Value(true));
    graph.remove_layer(u, true);
    return true;
}

}  // namespace corvane
