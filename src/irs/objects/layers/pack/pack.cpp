#include "irs/objects/layers/pack/pack.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/batchless_join.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

std::string axes_text(const ShapeMap& m) {
    std::string out = "(";
    for (std::size_t i = 0; i < m.size(); ++i) out += (i ? ", " : "") + std::string(ai_enum_name(m[i]));
    return out + ")";
}

// The layer type, and the output axes of the output shape the layer is made with (unless
// given): shape inference may run again on a layer whose shapes were reset.
AILayerDescription as_pack(AILayerDescription d) {
    d.layer_type = AILayerType::PACK;
    if (!d.attributes) d.attributes = std::make_shared<ValueMap>();
    if (!d.attributes->contains("out_axes") && !d.shapes.output_dl.empty() && d.shapes.output_dl[0]) {
        ValueList axes;
        for (AIShapeMap a : d.shapes.output_dl[0]->get_shape_map()) axes.push_back(axis_value(a));
        d.attributes->insert_or_assign("out_axes", Value(std::move(axes)));
    }
    return d;
}

// The same sizes at every position, the labels differing only in which spatial axis (D, H or W) a
// position carries: producers that name positions their own way (a reduction without keepdims beside
// a graph input of that rank) hold the same bytes, and the stacking axis is a position.
bool same_positions(const AIShape& a, const AIShape& b) {
    auto spatial = [](AIShapeMap x) { return x == AIShapeMap::D || x == AIShapeMap::H || x == AIShapeMap::W; };
    if (a.size() != b.size() || a.get_values() != b.get_values()) return false;
    const ShapeMap& ma = a.get_shape_map();
    const ShapeMap& mb = b.get_shape_map();
    for (std::size_t k = 0; k < ma.size(); ++k)
        if (ma[k] != mb[k] && !(spatial(ma[k]) && spatial(mb[k]))) return false;
    return true;
}

}  // namespace

Pack::Pack(AILayerDescription description)
    : AILayer(as_pack(std::move(description)), {"ir_axis"}, std::vector<std::string>{"out_axes", "orig_axis"}) {
    (void)value_axis(get_attribute("ir_axis"));  // names an axis, or TypeError now
}

ShapeMap Pack::output_axes(std::size_t rank, bool has_batch, bool channel_last) const {
    const Value held = get_attribute("out_axes", Value());
    if (held.is_list() && held.as_list().size() == rank + 1) {
        ShapeMap out;
        for (const Value& v : held.as_list()) out.push_back(value_axis(v));
        return out;
    }
    return AIShape::build_shape_map(rank + 1, has_batch, channel_last);
}

std::size_t Pack::stack_position(const ShapeMap& out_map) const {
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    const auto it = std::find(out_map.begin(), out_map.end(), axis);
    if (it == out_map.end())
        throw ValueError(fmt::format("Pack layer {}: its stacking axis {} is not among its output axes {}", get_name(),
                                     ai_enum_name(axis), axes_text(out_map)));
    return static_cast<std::size_t>(it - out_map.begin());
}

AILayer::ComputedShapes Pack::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                             const std::optional<ValueArrays>&) {
    if (input_shapes.empty()) throw IndexError(fmt::format("Pack layer {} has no input", get_name()));
    for (std::size_t i = 0; i < input_shapes.size(); ++i)
        if (!input_shapes[i]) throw IndexError(fmt::format("Pack layer {}: input {} has no shape", get_name(), i));
    // An unpack's samples (no batch) beside inputs holding the batch at the same positions: each
    // input is read under the batch holders' labels (the batch-of-one rewrite relabels the others).
    ShapeList given = input_shapes;
    if (const auto labels = batch_holder_labels(input_shapes))
        for (auto& s : given)
            if (!s->has_axis(AIShapeMap::BATCH)) s = std::make_shared<AIShape>(s->get_values(), *labels);
    const AIShape& first = *given[0];
    for (std::size_t i = 1; i < given.size(); ++i) {
        if (*given[i] == first || same_positions(*given[i], first)) continue;
        // The same sizes under other labels is a model the framework runs: ours cannot place it yet.
        if (given[i]->get_values() == first.get_values())
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: Pack layer {}: input {} {} names the positions of input 0 {} otherwise", get_name(), i,
                given[i]->str(), first.str()));
        throw InvalidModelError(fmt::format("Pack layer {}: input {} has the shape {} where input 0 has {}",
                                                get_name(), i, given[i]->str(), first.str()));
    }
    const bool channel_last = !(graph && graph->get_channel_first());
    const AIShapeMap stacked = value_axis(get_attribute("ir_axis"));
    ShapeMap out_map = output_axes(first.size(), first.has_axis(AIShapeMap::BATCH), channel_last);
    // Inputs without a batch (the samples of an unpack along it) stacked along the batch: the
    // output is the batch in front of the inputs' axes.
    if (stacked == AIShapeMap::BATCH && !first.has_axis(AIShapeMap::BATCH) &&
        std::find(out_map.begin(), out_map.end(), stacked) == out_map.end()) {
        out_map = first.get_shape_map();
        out_map.insert(out_map.begin(), AIShapeMap::BATCH);
    }
    // Inputs without a batch (the samples of an unpack along it) stacked along another axis: the
    // output is named as the inputs are, without a batch, and the stacking axis is the one at the
    // model's position there (the label the import gave counts a batch in front).
    if (stacked != AIShapeMap::BATCH && !first.has_axis(AIShapeMap::BATCH) && is_attribute("orig_axis")) {
        const std::int64_t p = get_attribute("orig_axis").as_int();
        if (p < 0 || static_cast<std::size_t>(p) >= out_map.size())
            throw ValueError(fmt::format("Pack layer {}: its axis {} is outside its output axes {}", get_name(), p,
                                         axes_text(out_map)));
        set_attribute("ir_axis", axis_value(out_map[static_cast<std::size_t>(p)]));
    }
    // Inputs without a batch (an unpack along a batch above one gives such) stacked along the
    // batch, whose output's batch above one is held as a data axis: the stacking axis has no place.
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    if (axis == AIShapeMap::BATCH && std::find(out_map.begin(), out_map.end(), axis) == out_map.end())
        throw NotImplementedError(fmt::format(
            "NOT IMPLEMENTED: Pack layer {} stacking inputs {} along {}: its output holds the axes {}, a batch above one "
            "kept as a data axis, and no {} axis to stack along",
            get_name(), first.str(), ai_enum_name(axis), axes_text(out_map), ai_enum_name(axis)));
    const std::size_t p = stack_position(out_map);
    ShapeValues values = first.get_values();
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(p), static_cast<std::int64_t>(given.size()));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(std::move(values), out_map)};
    return out;
}

std::optional<AILayer::ValueArrays> Pack::compute_out_values(const ShapeList&,
                                                             const std::optional<ValueArrays>& input_values,
                                                             const ShapeList& out_shapes) {
    const ValueArrays none{nullptr};
    if (out_shapes.empty() || !out_shapes[0] || !input_values || input_values->empty()) return none;
    std::vector<NdArray> arrays;
    for (const auto& v : *input_values) {
        if (!v) return none;
        arrays.push_back(*v);
    }
    const std::size_t p = stack_position(out_shapes[0]->get_shape_map());
    return ValueArrays{std::make_shared<NdArray>(np::stack(arrays, static_cast<int>(p)))};
}

bool Pack::_optimize_add_batch_one() {
    const ShapeList& old_outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    // Samples stacked into a batch above one (an unpack's along it, say) take a batch of one
    // each, as the output's batch becomes a data axis behind its own batch of one.
    const bool along_batch = value_is_axis(get_attribute("ir_axis"), AIShapeMap::BATCH) && !old_outs.empty() &&
                             old_outs[0] && old_outs[0]->get_value(AIShapeMap::BATCH, 1) > 1;
    // Samples stacked along another axis give an output without a batch either: its leading axis
    // is the samples' first. Inputs and output then take a batch of one in front alike, so every
    // axis keeps its place and the stacking axis its label.
    const bool out_without_batch = !old_outs.empty() && old_outs[0] && !old_outs[0]->has_axis(AIShapeMap::BATCH);
    bool lacks_batch = false;
    for (const auto& s : get_shapes(Direction::INPUT, Implementation::DL))
        if (s && !s->has_axis(AIShapeMap::BATCH)) {
            if (!along_batch && !out_without_batch)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: batch of one for Pack layer {}: its input {} has no batch axis", get_name(), s->str()));
            lacks_batch = true;
        }
    bool above_one = false;
    for (Direction d : {Direction::INPUT, Direction::OUTPUT})
        for (const auto& s : get_shapes(d, Implementation::DL)) above_one = above_one || (s && s->get_value(AIShapeMap::BATCH, 1) > 1);
    if (!above_one && !lacks_batch) return false;
    // The model's batch becomes a data axis of inputs and output alike; the stacking axis keeps
    // its label, and the output's axes are the new ones.
    _base_optimize_add_batch_one();
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (!outs.empty() && outs[0]) {
        ValueList axes;
        for (AIShapeMap a : outs[0]->get_shape_map()) axes.push_back(axis_value(a));
        set_attribute("out_axes", Value(std::move(axes)));
        // Stacked along the batch, the output's batch above one is the stacked axis: the data
        // axis right behind the batch of one now.
        if (along_batch) set_attribute("ir_axis", axis_value(outs[0]->get_shape_map().at(1)));
    }
    return true;
}

bool Pack::is_concat_like() const {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || outs.empty() || !ins[0] || !outs[0]) return false;
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    if (ins[0]->has_axis(axis)) return false;
    ShapeMap rest = outs[0]->get_shape_map();
    const auto it = std::find(rest.begin(), rest.end(), axis);
    if (it == rest.end()) return false;
    rest.erase(it);
    return rest == ins[0]->get_shape_map();
}

const LayerClassInfo Pack::class_record{
    .name = "Pack",
    .layer_type = AILayerType::PACK,
    .operators = {{}, {}, {"PACK"}},
    .construct = &construct_layer<Pack>,
    .import_tflite_layer = &Pack::import_tflite_layer,
    .get_tflite_params_count = [](const std::string&, int) { return 0; },  // every input is a value
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("merge operator");
            op_desc.set_description("Stacks its inputs along a new axis");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        },
    // The generated code stacks only as a concatenation: any other pack is split before it.
    .rewrites = {{RewriteKind::BAMAVUK, &Pack::can_split_pack, &Pack::split_pack},
                 {RewriteKind::OPT_PACK, &Pack::can_split_for_c, &Pack::split_pack},
                 {RewriteKind::OPT_ADD_BATCH_ONE, &join_wants_batch_one, &pack_add_batch_one}},
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
