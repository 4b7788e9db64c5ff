// The gather's own graph rewrites: a scalar index keeps its axis (of size 1) with a reshape
// behind the gather, and a scalar-index gather takes over the Unsqueeze that puts the removed
// axis back.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/samples_axis.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

const AIShapePtr& first_dl_shape(const AILayer& layer, Direction d) {
    static const AIShapePtr kNone;
    const ShapeList& s = layer.get_shapes(d, Implementation::DL);
    return s.empty() ? kNone : s[0];
}

}  // namespace

namespace {

// The gather's output sizes with the gathered axis kept (of one), under the data's axes; none
// where no such view applies.
std::optional<ShapeValues> kept_axis_sizes(const AILayer& gather, const AIShape& in, const AIShape& out) {
    const Value axis = gather.get_attribute("axis", Value());
    if (axis.is_none()) return std::nullopt;
    const AIShapeMap a = value_axis(axis);
    const auto pos = in.index_of(a);
    if (a == AIShapeMap::CH || !pos) return std::nullopt;
    if (in.size() == out.size() + 1) {
        ShapeValues kept = out.get_values();
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(*pos), 1);
        return kept;
    }
    // A batch above one made a data axis behind a new batch of one, whose output kept its own
    // leading axis of one as its batch (torch's qkv[0] over a single window): the output is the
    // data without the new batch and the gathered axis.
    const Value r = gather.get_attribute("indices_dimensions", Value());
    if (in.size() != out.size() + 2 || !r.is_int() || r.as_int() != 0 || *pos == 0 ||
        in.get_shape_map().front() != AIShapeMap::BATCH || in.get_values().front() != 1)
        return std::nullopt;
    ShapeValues rest;
    for (std::size_t p = 1; p < in.size(); ++p)
        if (p != *pos) rest.push_back(in.get_values()[p]);
    if (rest != out.get_values()) return std::nullopt;
    ShapeValues kept = in.get_values();
    kept[*pos] = 1;
    return kept;
}

}  // namespace

bool gather_can_keep_scalar_axis(const AILayer& gather) {
    const AIShapePtr& in = first_dl_shape(gather, Direction::INPUT);
    const AIShapePtr& out = first_dl_shape(gather, Direction::OUTPUT);
    return in && out && kept_axis_sizes(gather, *in, *out).has_value();
}

bool gather_keep_scalar_axis(AILayer& gather, AIGraph& graph, AILayerFactory& factory) {
    const AIShapePtr in = first_dl_shape(gather, Direction::INPUT);
    const AIShapePtr out = first_dl_shape(gather, Direction::OUTPUT);
    const auto kept = in && out ? kept_axis_sizes(gather, *in, *out) : std::nullopt;
    if (!kept) throw AssertionError("Axis shape should be in the input data shape map");
    auto original = std::make_shared<AIShape>(*out);
    auto with_axis = std::make_shared<AIShape>(*kept, in->get_shape_map());
    // The consumers and their ports, before any edge moves.
    std::vector<std::pair<AILayerPtr, std::vector<EdgeOrder>>> consumers;
    for (const AILayerPtr& c : graph.get_successor_layers(&gather))
        consumers.emplace_back(c, graph.get_edge_order(&gather, c.get()));
    AILayerPtr reshape = factory.create_layer(reshape_layer_description(gather.get_name() + "_out_reshape",
                                                                        gather.get_original_layer_type(),
                                                                        gather.get_original_id(), with_axis, original,
                                                                        gather.get_format("out_0")));
    reshape->set_context(gather._context());
    // The reshape gives the gather's output: it holds the samples (a model batch above one) where
    // the gather noted them, else it ends the search for them and a channel-first output moved the
    // channels in front of the batch.
    if (gather.is_attribute(kSamplesAxesAttribute))
        reshape->set_attribute(kSamplesAxesAttribute, gather.get_attribute(kSamplesAxesAttribute, Value()));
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

namespace corvane {

bool gather_can_transpose_output(const AILayer& gather) {
    const ShapeList& ins = gather.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = gather.get_shapes(Direction::OUTPUT, Implementation::DL);
    // Channel-last data gives a channel-first output too (an embedding table read by a convolution).
    if (ins.empty() || !ins[0] || outs.size() != 1 || !outs[0] || (ins[0]->is_channel_last() && outs[0]->is_channel_last()))
        return false;
    if (gather.get_attribute("axis", Value()).is_none() || gather.get_attribute("indices_dimensions", Value()).is_none())
        return false;
    const ShapeMap& m = outs[0]->get_shape_map();
    if (m.empty() || m[0] != AIShapeMap::BATCH || gather_output_in_kernel_order(gather)) return false;
    // The generated code's tensors hold (batch, height, width, channel) alone, and the samples of
    // a batch above one counted into n.
    for (std::size_t j = 0; j < m.size(); ++j)
        if (m[j] != AIShapeMap::BATCH && m[j] != AIShapeMap::H && m[j] != AIShapeMap::W && m[j] != AIShapeMap::CH &&
            outs[0]->get_values()[j] != 1 && !gather_in_record_n(*outs[0], m[j]))
            return false;
    // The reordered output must be what the kernel writes, with the batch in front (the
    // transpose keeps it there); otherwise the C check names the case.
    const auto order = gather_written_order(gather, *outs[0]);
    if (!order || order->at(0) != 0) return false;
    ShapeValues moved;
    for (std::size_t p : *order) moved.push_back(outs[0]->get_values()[p]);
    return gather_writes_in_order(gather, AIShape(moved, m), *order);
}

namespace {

// The Placeholder on port 1 that nothing but this one port of the gather reads; none otherwise.
AILayerPtr sole_constant_indices(const AILayer& gather, const AIGraph& graph) {
    for (const LayerWithPorts& p : graph.get_predecessor_layers_with_ports(&gather)) {
        if (p.second.second != 1) continue;
        const AILayerPtr& c = p.first;
        if (c->get_type_enum() != AILayerType::PLACEHOLDER || graph.get_successor_layers(c.get()).size() != 1 ||
            graph.get_edge_order(c.get(), &gather).size() != 1)
            return nullptr;
        for (const LayerOutput& o : graph.get_output_layers())
            if (o.first == c) return nullptr;
        return c;
    }
    return nullptr;
}

// The same sizes under channel-last labels: the code then holds them in the order they come.
AIShapePtr channel_last_indices(const AIShape& idx) {
    return std::make_shared<AIShape>(idx.get_values(),
                                     AIShape::build_shape_map(idx.size(), idx.has_axis(AIShapeMap::BATCH), true));
}

// Whether the code holds indices of this shape in another order than the model's: channel-first
// labels over two axes or more of more than one element.
bool indices_out_of_model_order(const AIShape& idx) {
    if (idx.is_channel_last()) return false;
    int several = 0;
    for (std::int64_t v : idx.get_values()) several += v > 1 ? 1 : 0;
    return several > 1;
}

}  // namespace

bool gather_can_hold_indices_in_model_order(const AILayer& gather, const AIGraph& graph) {
    // An export writes the constant as the model has it.
    if (const Context* c = gather._context(); c && c->get_command() == Command::EXPORT_ONNX) return false;
    const ShapeList& ins = gather.get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.size() < 2 || !ins[1] || ins[1]->is_channel_last() || gather.is_attribute("output_positions") ||
        gather_output_in_kernel_order(gather) || !sole_constant_indices(gather, graph))
        return false;
    const AIShapePtr relabelled = channel_last_indices(*ins[1]);
    return gather_output_in_kernel_order(gather, relabelled.get());
}

bool gather_hold_indices_in_model_order(AILayer& gather, AIGraph& graph) {
    ai_assert(gather_can_hold_indices_in_model_order(gather, graph),
              fmt::format("Gather {}: its indices need no relabelling", gather.get_name()));
    const AILayerPtr constant = sole_constant_indices(gather, graph);
    ShapeList ins = gather.get_shapes(Direction::INPUT, Implementation::DL);
    const AIShapePtr relabelled = channel_last_indices(*ins[1]);
    constant->get_weight_shapes(Implementation::DL).insert_or_assign("out_0", relabelled);
    constant->set_shapes({relabelled}, Direction::OUTPUT, Implementation::DL);
    ins[1] = relabelled;
    gather.set_shapes(ins, Direction::INPUT, Implementation::DL);
    return true;
}

bool gather_transpose_output(AILayer& gather, AIGraph& graph, AILayerFactory& factory) {
    ai_assert(gather_can_transpose_output(gather), fmt::format("Gather {}: no output transpose applies", gather.get_name()));
    const AIShapePtr out = first_dl_shape(gather, Direction::OUTPUT);
    const ShapeMap& m = out->get_shape_map();
    const std::vector<std::size_t> order = *gather_written_order(gather, *out);
    ShapeValues moved;
    for (std::size_t p : order) moved.push_back(out->get_values()[p]);
    auto written = std::make_shared<AIShape>(moved, m);
    // Output axis m[i] holds what the written shape holds at the position whose size it has.
    ValueMap remap;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const std::size_t from = static_cast<std::size_t>(std::find(order.begin(), order.end(), i) - order.begin());
        remap.insert_or_assign(axis_value(m[i]).as_string(), axis_value(m[from]));
    }
    AILayerDescription d;
    d.name = "out_" + gather.get_name();
    d.layer_type = AILayerType::TRANSPOSE;
    d.original_layer_type = std::string();
    d.original_id = gather.get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("ir_remapping", Value(remap));
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.formats.insert_or_assign("in_0", gather.get_format("out_0"));
    d.formats.insert_or_assign("out_0", gather.get_format("out_0"));
    AILayerPtr t = factory.create_layer(std::move(d));
    t->set_context(gather._context());
    t->set_logger(gather.get_logger());
    t->set_shapes({written}, Direction::INPUT, Implementation::DL);
    t->set_shapes({out}, Direction::OUTPUT, Implementation::DL);
    std::vector<std::pair<AILayerPtr, std::vector<EdgeOrder>>> consumers;
    for (const AILayerPtr& c : graph.get_successor_layers(&gather))
        consumers.emplace_back(c, graph.get_edge_order(&gather, c.get()));
    const AILayerPtr self = graph.get_layer_ptr(&gather);
    gather.set_shapes({written}, Direction::OUTPUT, Implementation::DL);
    ValueList positions;
    for (std::size_t p : order) positions.push_back(Value(static_cast<std::int64_t>(p)));
    gather.set_attribute("output_positions", Value(positions));
    for (const auto& [c, orders] : consumers) graph.remove_layer_edge(&gather, c.get());
    graph.add_layer(t, {{self, 0}});
    for (const auto& [c, orders] : consumers)
        for (const EdgeOrder& o : orders) graph.add_edge(t.get(), c.get(), 0, o.second);
    std::vector<LayerOutput> outputs = graph.get_output_layers();
    for (LayerOutput& o : outputs)
        if (o.first == self) o = {t, 0};
    graph.set_output_layers(outputs);
    graph.topological_sort();
    return true;
}

}  // namespace corvane

namespace corvane {

namespace {

// The constant coordinates of a GatherND of one coordinate per tuple, and their producer: a
// Placeholder on port 1. None otherwise.
struct SingleCoordinates {
    AILayerPtr producer;
    EdgeOrder order;
    std::shared_ptr<NdArray> values;
};

std::optional<SingleCoordinates> single_coordinates(const AILayer& gather_nd, const AIGraph& graph) {
    const ShapeList& ins = gather_nd.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = gather_nd.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.size() != 2 || !ins[0] || !ins[1] || outs.size() != 1 || !outs[0]) return std::nullopt;
    const ShapeValues& iv = ins[1]->get_values();
    // Coordinates within batches are not positions along one axis.
    if (iv.empty() || iv.back() != 1 || gather_nd.get_attribute("batch_dims", Value(std::int64_t{0})).as_int() != 0)
        return std::nullopt;
    const auto& values = gather_nd.get_input_values();
    if (!values || values->size() < 2 || !(*values)[1]) return std::nullopt;
    for (const LayerWithPorts& p : graph.get_predecessor_layers_with_ports(&gather_nd))
        if (p.second.second == 1 && p.first->get_type_enum() == AILayerType::PLACEHOLDER)
            return SingleCoordinates{p.first, p.second, (*values)[1]};
    return std::nullopt;
}

}  // namespace

bool gather_nd_can_convert_to_gather(const AILayer& gather_nd, const AIGraph& graph) {
    return single_coordinates(gather_nd, graph).has_value();
}

bool gather_nd_convert_to_gather(AILayer& gather_nd, AIGraph& graph, AILayerFactory& factory) {
    const auto found = single_coordinates(gather_nd, graph);
    ai_assert(found.has_value(), fmt::format("GatherND {}: no single-coordinate constant indices", gather_nd.get_name()));
    const ShapeList ins = gather_nd.get_shapes(Direction::INPUT, Implementation::DL);
    const AIShapePtr out = gather_nd.get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
    // The coordinates without their axis of one: positions along the data's first model axis.
    ShapeValues sizes = ins[1]->get_values();
    sizes.pop_back();
    NdShape dims(found->values->shape().begin(), found->values->shape().end());
    if (!dims.empty()) dims.pop_back();
    auto positions = std::make_shared<NdArray>(found->values->reshape(dims));
    const bool channel_last = !graph.get_channel_first();
    auto indices = std::make_shared<AIShape>(
        sizes, AIShape::build_shape_map(ins[1]->has_axis(AIShapeMap::BATCH) && sizes.size() > 1, channel_last,
                                        sizes.size()));
    const AIFormatPtr index_format = found->producer->get_format(fmt::format("out_{}", found->order.first));

    AILayerDescription c;
    c.name = gather_nd.get_name() + "_positions";
    c.layer_type = AILayerType::PLACEHOLDER;
    c.original_layer_type = gather_nd.get_original_layer_type();
    c.original_id = gather_nd.get_original_id();
    c.params.emplace_back(Value(positions));
    c.attributes = std::make_shared<ValueMap>();
    c.formats.insert_or_assign("out_0", index_format);
    c.shapes.output_dl = {indices};
    c.shapes.weight_dl.insert_or_assign("out_0", indices);
    AILayerPtr constant = factory.create_layer(std::move(c));

    AILayerDescription g;
    g.name = gather_nd.get_name();
    g.layer_type = AILayerType::GATHER;
    g.original_layer_type = gather_nd.get_original_layer_type();
    g.original_id = gather_nd.get_original_id();
    g.corresponding_name = gather_nd.get_corresponding_name();
    g.attributes = std::make_shared<ValueMap>();
    g.attributes->insert_or_assign("orig_axis", Value(std::int64_t{0}));
    for (const char* kept : {"data_rank", "negative_from_end"})
        if (gather_nd.is_attribute(kept)) g.attributes->insert_or_assign(kept, gather_nd.get_attribute(kept));
    if (gather_nd.is_attribute("indices_rank"))
        g.attributes->insert_or_assign("indices_rank", Value(gather_nd.get_attribute("indices_rank").as_int() - 1));
    g.formats.insert_or_assign("in_0", gather_nd.get_format("in_0"));
    g.formats.insert_or_assign("in_1", index_format);
    g.formats.insert_or_assign("out_0", gather_nd.get_format("out_0"));
    AILayerPtr gather = factory.create_layer(std::move(g));
    for (const AILayerPtr& l : {constant, gather}) {
        l->set_logger(gather_nd.get_logger());
        if (gather_nd._context() != nullptr) l->set_context(gather_nd._context());
    }
    // The gather along that axis gives the same sizes; checked before the graph changes.
    const ShapeList gather_in{ins[0], indices};
    const auto computed = gather->compute_shapes(&graph, gather_in, std::nullopt);
    ai_assert(!computed.output_shapes.empty() && computed.output_shapes[0] &&
                  computed.output_shapes[0]->get_values() == out->get_values(),
              fmt::format("GatherND {}: the gather along its first axis gives {} for {}", gather_nd.get_name(),
                          computed.output_shapes.empty() || !computed.output_shapes[0] ? std::string("nothing")
                                                                                        : computed.output_shapes[0]->str(),
                          out->str()));
    gather->set_shapes(gather_in, Direction::INPUT, Implementation::DL);
    gather->set_shapes({out}, Direction::OUTPUT, Implementation::DL);
    if (const auto& values = gather_nd.get_input_values())
        gather->set_input_values(AILayer::ValueArrays{values->empty() ? nullptr : (*values)[0], positions});

    const AILayerPtr old_indices = found->producer;
    graph.remove_edge_order(old_indices.get(), &gather_nd, found->order);
    graph.replace_layer(&gather_nd, gather);
    graph.add_layer(constant, {});
    graph.add_edge(constant.get(), gather.get(), 0, 1);
    if (graph.get_successor_layers(old_indices).empty()) {
        bool is_output = false;
        for (const LayerOutput& o : graph.get_output_layers()) is_output = is_output || o.first == old_indices;
        if (!is_output) graph.remove_layer(old_indices);
    }
    graph.topological_sort();
    return true;
}

}  // namespace corvane

namespace corvane {

namespace {

// Where a gather's data comes from on port 0: its producer and edge, when that producer feeds
// nothing else of the gather.
std::optional<LayerWithPorts> sole_data_producer(const AILayer& gather, const AIGraph& graph) {
    std::optional<LayerWithPorts> data;
    const auto preds = graph.get_predecessor_layers_with_ports(&gather);
    for (const LayerWithPorts& p : preds)
        if (p.second.second == 0) data = p;
    if (!data) return std::nullopt;
    for (const LayerWithPorts& p : preds)
        if (p.first == data->first && p.second.second != 0) return std::nullopt;
    return data;
}

}  // namespace

bool gather_can_view_three_axes(const AILayer& gather, const AIGraph& graph) {
    if (gather.get_attribute("axis", Value()).is_none() || gather_axis_in_kernel(gather)) return false;
    const ShapeList& ins = gather.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = gather.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.size() != 2 || !ins[0] || !ins[1] || outs.size() != 1 || !outs[0]) return false;
    if (!ins[0]->index_of(value_axis(gather.get_attribute("axis")))) return false;
    for (const ShapeList* list : {&ins, &outs})
        for (const AIShapePtr& s : *list)
            for (std::int64_t v : s->get_values())
                if (v < 1) return false;
    // A batch above one of constant indices or of the output (the batch gathered) moves under a
    // new batch of one; computed indices of such a batch have no place in the code.
    if (ins[1]->get_value(AIShapeMap::BATCH, 1) > 1 && !sole_constant_indices(gather, graph)) return false;
    // The view reads the indices as one list in the model's order: computed ones that the code holds
    // in another order (channel-first labels over two axes or more of several) have no place in it.
    if (indices_out_of_model_order(*ins[1]) && !sole_constant_indices(gather, graph)) return false;
    return sole_data_producer(gather, graph).has_value();
}

bool gather_view_three_axes(AILayer& gather, AIGraph& graph, AILayerFactory& factory) {
    ai_assert(gather_can_view_three_axes(gather, graph),
              fmt::format("Gather {}: no three-axis view applies", gather.get_name()));
    const ShapeList ins = gather.get_shapes(Direction::INPUT, Implementation::DL);
    const AIShapePtr out = first_dl_shape(gather, Direction::OUTPUT);
    const AIShape& data = *ins[0];
    const std::size_t pos = *data.index_of(value_axis(gather.get_attribute("axis")));
    // The data's axes before the gathered one, the gathered one and those after it, in the
    // model's order: (height, width, channel) of a batch of one, which the code holds as the
    // model does, so neither reshape moves an element.
    std::int64_t outer = 1, inner = 1, count = 1;
    for (std::size_t p = 0; p < data.size(); ++p) {
        if (p < pos) outer *= data.get_values()[p];
        if (p > pos) inner *= data.get_values()[p];
    }
    for (std::int64_t v : ins[1]->get_values()) count *= v;
    const ShapeMap map = AIShape::build_shape_map(true, true, 4);
    auto view = std::make_shared<AIShape>(ShapeValues{1, outer, data.get_values()[pos], inner}, map);
    auto written = std::make_shared<AIShape>(ShapeValues{1, outer, count, inner}, map);
    ai_assert(written->get_size() == out->get_size(),
              fmt::format("Gather {}: the view writes {} elements for an output {}", gather.get_name(),
                          written->get_size(), out->str()));
    const LayerWithPorts producer = *sole_data_producer(gather, graph);
    const bool channel_last = !graph.get_channel_first();
    AIShapePtr indices = ins[1];
    if (indices->get_value(AIShapeMap::BATCH, 1) > 1) {
        indices = indices_with_batch_one(*indices, channel_last);
        const AILayerPtr constant = sole_constant_indices(gather, graph);
        constant->get_weight_shapes(Implementation::DL).insert_or_assign("out_0", indices);
        constant->set_shapes({indices}, Direction::OUTPUT, Implementation::DL);
    }
    // Constant indices the code would hold in another order than the model's (channel-first labels:
    // [2, 2] indices as (CH, H) are stored (H, CH), the list read transposed) are labelled channel
    // last, which the code holds in the order they come.
    if (indices_out_of_model_order(*indices)) {
        indices = channel_last_indices(*indices);
        const AILayerPtr constant = sole_constant_indices(gather, graph);
        constant->get_weight_shapes(Implementation::DL).insert_or_assign("out_0", indices);
        constant->set_shapes({indices}, Direction::OUTPUT, Implementation::DL);
    }
    AIShapePtr model_out = out;
    if (out->get_value(AIShapeMap::BATCH, 1) > 1) model_out = indices_with_batch_one(*out, channel_last);
    AILayerPtr in_reshape = factory.create_layer(reshape_layer_description(
        gather.get_name() + "_in_view", gather.get_original_layer_type(), gather.get_original_id(), ins[0], view,
        gather.get_format("in_0")));
    AILayerPtr out_reshape = factory.create_layer(reshape_layer_description(
        gather.get_name() + "_out_view", gather.get_original_layer_type(), gather.get_original_id(), written, model_out,
        gather.get_format("out_0")));
    for (const AILayerPtr& l : {in_reshape, out_reshape}) {
        l->set_context(gather._context());
        l->set_logger(gather.get_logger());
    }
    // The gather now takes the width of the view, its indices read as one list.
    gather.set_attribute("orig_axis", Value(std::int64_t{2}));
    gather.set_attribute("data_rank", Value(std::int64_t{4}));
    gather.set_attribute("onnx_rank", Value(std::int64_t{4}));
    gather.set_attribute("indices_flat", Value(true));
    gather.set_attribute("indices_dimensions", Value(std::int64_t{1}));
    gather.set_attribute("axis", axis_value(AIShapeMap::W));
    gather.set_shapes({view, indices}, Direction::INPUT, Implementation::DL);

    std::vector<std::pair<AILayerPtr, std::vector<EdgeOrder>>> consumers;
    for (const AILayerPtr& c : graph.get_successor_layers(&gather))
        consumers.emplace_back(c, graph.get_edge_order(&gather, c.get()));
    const AILayerPtr self = graph.get_layer_ptr(&gather);
    gather.set_shapes({written}, Direction::OUTPUT, Implementation::DL);
    graph.remove_edge_order(producer.first.get(), &gather, producer.second);
    graph.add_layer(in_reshape, {{producer.first, producer.second.first}});
    graph.add_edge(in_reshape.get(), &gather, 0, 0);
    for (const auto& [c, orders] : consumers) graph.remove_layer_edge(&gather, c.get());
    graph.add_layer(out_reshape, {{self, 0}});
    for (const auto& [c, orders] : consumers)
        for (const EdgeOrder& o : orders) {
            graph.add_edge(out_reshape.get(), c.get(), 0, o.second);
            ShapeList read = c->get_shapes(Direction::INPUT, Implementation::DL);
            const auto port = static_cast<std::size_t>(o.second);
            if (model_out != out && port < read.size() && read[port] && *read[port] == *out) {
                read[port] = model_out;
                c->set_shapes(read, Direction::INPUT, Implementation::DL);
            }
        }
    std::vector<LayerOutput> outputs = graph.get_output_layers();
    for (LayerOutput& o : outputs)
        if (o.first == self) o = {out_reshape, 0};
    graph.set_output_layers(outputs);
    graph.topological_sort();
    return true;
}

}  // namespace corvane
