// The transpose's own rewrites: the batch of one, the removal of a transpose that moves no data
// (FUFOPEX) and the merge of two consecutive transposes. Each apply decides through the same
// predicate as its check, so that an apply called on its own never removes more than the check
// allows.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/base/option_reads.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"

namespace corvane {

namespace {

bool has(const ShapeMap& m, AIShapeMap a) { return std::find(m.begin(), m.end(), a) != m.end(); }

const AIShape& first_shape(const AILayer& l, Direction d, Implementation view) {
    const ShapeList& s = l.get_shapes(d, view);
    if (s.empty() || !s[0])
        throw IndexError(fmt::format("{} has no {} shape", l.get_name(), d == Direction::INPUT ? "input" : "output"));
    return *s[0];
}

AxisMapping without_batch(AxisMapping m) {
    m.erase(std::remove_if(m.begin(), m.end(), [](const auto& e) { return e.first == AIShapeMap::BATCH; }), m.end());
    return m;
}

}  // namespace

bool Transpose::add_batch_one_applies() const {
    const AxisMapping mapping = axis_mapping_of(get_attribute("ir_remapping"));
    const ShapeMap& in_map = first_shape(*this, Direction::INPUT, Implementation::DL).get_shape_map();
    if (get_attribute("transpose_shape_map").truthy()) return false;
    const auto b = mapping_at(mapping, AIShapeMap::BATCH);
    return b && *b != AIShapeMap::BATCH && !in_map.empty() && in_map[0] == AIShapeMap::BATCH;
}

bool Transpose::can_remove(bool log) const {
    using A = AIShapeMap;
    // A model output that is the transpose of another model output stays: both are outputs.
    if (const AIGraph* graph = get_graph(); graph != nullptr && graph->removal_merges_outputs(this)) return false;
    const AxisMapping mapping = axis_mapping_of(get_attribute("ir_remapping"));
    const AIShape& input_shape = first_shape(*this, Direction::INPUT, Implementation::DL);
    const AIShape& output_shape = first_shape(*this, Direction::OUTPUT, Implementation::DL);
    if (log) {
        ir_debug(get_logger(), fmt::format("Input shape is {}", input_shape.str()));
        ir_debug(get_logger(), fmt::format("Output shape is {}", output_shape.str()));
    }
    const ShapeSwitchDict switches = _compute_shape_switch_dict(mapping, input_shape);
    const ShapeMap& in_map = input_shape.get_shape_map();
    const ShapeMap& out_map = output_shape.get_shape_map();
    const bool marked_in = get_attribute("original_transpose_input", Value(false)).truthy();
    const bool marked_out = get_attribute("original_transpose_output", Value(false)).truthy();
    // Gone, it would leave its readers holding other sizes than the tensor they read: the same
    // bytes in the code's layout, not in the layouts the ONNX export writes (channels first behind
    // a convolution). The export keeps it as the Transpose it is.
    if (const Context* context = _context(); context != nullptr && context->get_command() == Command::EXPORT_ONNX &&
                                             !marked_in && !marked_out &&
                                             input_shape.get_values() != output_shape.get_values())
        return false;
    // Axis-switch rule: the exchange moves only axes of size one.
    if (has(in_map, A::BATCH))
        for (const auto& [key, couple] : switches)
            if (couple.switch_ && couple.can_remove_transpose.value_or(false)) {
                if (!has(in_map, A::W)) return true;
                const auto w = mapping_at(mapping, A::W);
                if (!w) throw KeyError("W");
                if (*w == A::W) return true;
                break;
            }
    const bool has_w_or_h = has(out_map, A::W) || has(out_map, A::H);
    const bool spatial = out_map.size() > 2;
    if (marked_in && marked_out && spatial && has_w_or_h) return false;
    // Taking a model input's transpose out makes the code read that input in the transposed
    // layout; any other layer reading the same input would then read it in the wrong one. By
    // default the network takes the model's own layout, so the transpose stays and is computed;
    // only a channel position the user asks for lets it go (channel last takes the moved data,
    // channel first gets its own transpose at the input, unless that
    // would move the moved data again), or a permutation that moves no data
    // (a channel of one), where both layouts are the same bytes.
    if (marked_in && spatial && has_w_or_h &&
        ((position_asked("generate.inputs_ch_position") && !first_input_meets_a_second_move(input_shape, output_shape) &&
          !input_given_back()) ||
         moves_no_data(input_shape)) &&
        sole_reader_of_its_input())
        return true;
    // A model output's own transpose goes where its input's buffer is the output's bytes already,
    // unless it moves no data (a channel of one) of a network input of one sample that another
    // layer reads: the output would be the input itself under the input's names, which an asked
    // output position moves by the input's axes.
    if (marked_out && spatial && has(out_map, A::H) && output_relabels() &&
        !(position_asked("generate.outputs_ch_position") && reads_a_network_input_read_elsewhere() &&
          of_one_sample(input_shape) && moves_no_data(input_shape)))
        return true;
    const AxisMapping rest = without_batch(mapping);
    if (has(in_map, A::H) && input_shape.get_value(A::H) == 1 && !has(in_map, A::W) &&
        same_mapping(rest, {{A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}}))
        return true;
    return has(in_map, A::W) && input_shape.get_value(A::W) == 1 &&
           same_mapping(rest, {{A::CH, A::CH}, {A::H, A::W}, {A::W, A::H}});
}

bool Transpose::first_input_meets_a_second_move(const AIShape& input_shape, const AIShape& output_shape) const {
    const Context* context = _context();
    if (context == nullptr || context->net_type != "onnx" || !option_is(*context, "generate.inputs_ch_position", "chfirst"))
        return false;
    // An ONNX graph reading its input's own channel-first Transpose channel first has that
    // transpose relabel the axes (the names travel with the data): taken out, the input's
    // channel-first transpose moves the same data. A graph reading the transpose's output channel
    // last again lists the input's names in their places over the moved data, and would have the
    // input take the moved data and move it once more: the transpose stays. The names tell it,
    // not the sizes, which match under both readings where the moved axes are of one size.
    return output_shape.get_shape_map() == input_shape.get_shape_map();
}

bool Transpose::moves_no_data(const AIShape& input_shape) const {
    if (!is_attribute("dl_remapping") || !get_attribute("dl_remapping").is_list()) return false;
    const ShapeValues& sizes = input_shape.get_values();
    const auto& perm = get_attribute("dl_remapping").as_list();
    if (perm.size() != sizes.size()) return false;
    // The axes of more than one element keep their order.
    std::int64_t last = -1;
    for (const auto& v : perm) {
        const std::int64_t axis = v.as_int();
        if (axis < 0 || axis >= static_cast<std::int64_t>(sizes.size())) return false;
        if (sizes[static_cast<std::size_t>(axis)] == 1) continue;
        if (axis < last) return false;
        last = axis;
    }
    return true;
}

bool Transpose::position_asked(const char* option) const {
    const Context* context = _context();
    return context != nullptr && !option_word(*context, option).empty();
}

bool Transpose::sole_reader_of_its_input() const {
    const AIGraph* graph = get_graph();
    if (graph == nullptr || !graph->contains(this)) return true;
    for (const auto& pred : graph->get_predecessor_layers(this))
        if (graph->get_successor_layers(pred.get()).size() != 1) return false;
    return true;
}

bool Transpose::of_one_sample(const AIShape& input_shape) const {
    // A batch of one first, and no depth (where the import holds a batch above one behind a batch
    // of one of its own).
    const ShapeMap& axes = input_shape.get_shape_map();
    return !axes.empty() && axes.front() == AIShapeMap::BATCH && input_shape.get_values().front() == 1 &&
           !has(axes, AIShapeMap::D);
}

bool Transpose::reads_a_network_input_read_elsewhere() const {
    const AIGraph* graph = get_graph();
    if (graph == nullptr || !graph->contains(this)) return false;
    for (const auto& pred : graph->get_predecessor_layers(this))
        if (pred->is_input() && graph->get_successor_layers(pred.get()).size() > 1) return true;
    return false;
}

bool Transpose::input_given_back() const {
    const AIGraph* graph = get_graph();
    if (graph == nullptr || !graph->contains(this)) return false;
    for (const auto& pred : graph->get_predecessor_layers(this))
        if (graph->is_output_layer(pred.get())) return true;
    return false;
}

bool Transpose::remove(AIGraph& graph) {
    if (!can_remove(true)) return false;
    const auto keep = shared_from_this();  // the graph may hold the last reference
    // A model input whose own transpose goes: the generated code reads the input's memory in the
    // transposed layout, so the input takes the transposed shape. Kept under the input's sizes,
    // the code's input would be described with the model's sizes under channel-last names, and
    // data laid out by that description would reach the code scrambled.
    AILayerPtr source;
    if (get_attribute("original_transpose_input", Value(false)).truthy()) {
        const auto preds = graph.get_predecessor_layers(this);
        if (preds.size() == 1 && preds[0]->get_type_enum() == AILayerType::INPUT &&
            graph.get_successor_layers(preds[0].get()).size() == 1)
            source = preds[0];
    }
    // In a channel-first graph the code keeps channels last and the model view is the model's own
    // order: a channel-last model input (NHWC behind the model's own transpose to NCHW) whose
    // code view reads the same before and after still gives the code the model's own bytes, so
    // nothing moved. (A channel-last graph cannot tell a mislabelled cube apart: moved, as ever.)
    std::optional<std::size_t> unmoved;
    if (source && graph.get_channel_first()) {
        const ShapeList& before = source->get_shapes(Direction::OUTPUT, Implementation::DL);
        const ShapeList& after = get_shapes(Direction::OUTPUT, Implementation::DL);
        const auto heads = graph.get_head_layers();
        const auto at = std::find(heads.begin(), heads.end(), source);
        if (!before.empty() && before[0] && !after.empty() && after[0] && at != heads.end() &&
            before[0]->is_channel_last() && before[0]->to_c_channel_last() == after[0]->to_c_channel_last())
            unmoved = static_cast<std::size_t>(at - heads.begin());
    }
    // A model output's own transpose from channels first to channels last (perm 0, 2, ..., 1) in
    // a channel-first graph: the code's channel-last buffer of the transpose's input holds
    // exactly the transposed bytes, so the output keeps the model's layout. So does a batch above
    // one held as a data axis behind an added batch of one, (1, N, C, ...): the permutation then
    // counts the model's axes, N first, and the code keeps the N samples in n, channels last.
    std::vector<std::size_t> unmoved_outputs;
    if (get_attribute("original_transpose_output", Value(false)).truthy() && graph.get_channel_first() &&
        is_attribute("dl_remapping") && get_attribute("dl_remapping").is_list()) {
        const ValueList& perm = get_attribute("dl_remapping").as_list();
        const ShapeList& in = get_shapes(Direction::INPUT, Implementation::DL);
        const bool channels_next = !in.empty() && in[0] &&
                                   (in[0]->is_channel_first() ||
                                    (channel_behind_samples(*in[0]) == std::optional<std::size_t>(2) &&
                                     in[0]->get_values().front() == 1 && in[0]->size() == perm.size() + 1));
        bool to_last = perm.size() >= 3 && perm[0].as_int() == 0 && perm.back().as_int() == 1 && channels_next;
        for (std::size_t k = 1; to_last && k + 1 < perm.size(); ++k) to_last = perm[k].as_int() == static_cast<std::int64_t>(k + 1);
        const auto& outs = graph.get_output_layers();
        for (std::size_t i = 0; to_last && i < outs.size(); ++i)
            if (outs[i].first.get() == this) unmoved_outputs.push_back(i);
    }
    graph.remove_layer(this, true);
    for (const std::size_t i : unmoved_outputs) graph.mark_unmoved_output(i);
    // The ONNX export computes the model's own layouts, where this transpose still moves the data:
    // the mark tells it to write the transpose back (the graph no longer holds this layer).
    if (!unmoved_outputs.empty()) set_attribute("output_transpose_relabelled", Value(true));
    if (source) {
        for (const Implementation view : {Implementation::DL, Implementation::C}) {
            const ShapeList& out = get_shapes(Direction::OUTPUT, view);
            if (!out.empty() && out[0]) source->set_shapes(ShapeList{out[0]}, Direction::OUTPUT, view);
        }
    }
    if (unmoved) graph.mark_unmoved_input(*unmoved);
    ir_debug(get_logger(), fmt::format("Removing layer {}", get_name()));
    return true;
}

std::shared_ptr<AILayer> Transpose::mergeable_predecessor(const AIGraph& graph) const {
    const bool c_view = is_attribute("c_remapping");
    const std::string attribute = c_view ? "c_remapping" : "ir_remapping";
    const Implementation view = c_view ? Implementation::C : Implementation::DL;
    const AxisMapping mine = axis_mapping_of(get_attribute(attribute));
    const auto preds = graph.get_predecessor_layers(this);
    if (preds.size() != 1) return nullptr;
    const auto& pred = preds[0];
    if (pred->get_type_enum() != AILayerType::TRANSPOSE) return nullptr;
    // A permutation of the kernel of up to six axes is not told by the code-view mapping.
    if (c_view) {
        const auto* t = dynamic_cast<const Transpose*>(pred.get());
        if (runs_nd() || !t || t->runs_nd()) return nullptr;
    }
    const ShapeList& pred_out = pred->get_shapes(Direction::OUTPUT, view);
    const ShapeList& my_in = get_shapes(Direction::INPUT, view);
    if (pred_out.empty() || my_in.empty() || !pred_out[0] || !my_in[0] || !(*pred_out[0] == *my_in[0])) return nullptr;
    // The predecessor goes: whatever else reads it would lose its permutation.
    if (graph.get_successor_layers(pred.get()).size() != 1 || graph.is_output_layer(pred.get())) return nullptr;
    if (!pred->is_attribute(attribute)) return nullptr;
    const AxisMapping other = axis_mapping_of(pred->get_attribute(attribute));
    if (other.size() != mine.size()) return nullptr;
    for (const auto& [k, v] : mine)
        if (!mapping_at(other, v)) return nullptr;
    // In the model view the positional permutation has to follow the merged mapping; a layer
    // whose own permutation cannot be composed is left as it is.
    if (!c_view && is_attribute("dl_remapping") && !get_attribute("dl_remapping").is_none()) {
        const Value& a = get_attribute("dl_remapping");
        const Value b = pred->get_attribute("dl_remapping", Value());
        if (!a.is_list() || !b.is_list() || a.as_list().size() != b.as_list().size()) return nullptr;
    }
    return pred;
}

bool Transpose::merge_with_predecessor(AIGraph& graph) {
    const auto pred = mergeable_predecessor(graph);
    if (!pred) return false;
    const auto keep = shared_from_this();  // the graph may hold the last reference
    const bool c_view = is_attribute("c_remapping");
    const std::string attribute = c_view ? "c_remapping" : "ir_remapping";
    const Implementation view = c_view ? Implementation::C : Implementation::DL;
    const AxisMapping mine = axis_mapping_of(get_attribute(attribute));
    const AxisMapping other = axis_mapping_of(pred->get_attribute(attribute));
    AxisMapping composed;
    for (const auto& [k, v] : mine) composed.emplace_back(k, *mapping_at(other, v));
    ir_debug(get_logger(), "New mapping is");
    for (const auto& [k, v] : composed) ir_debug(get_logger(), fmt::format("{} <- {}", ai_enum_name(k), ai_enum_name(v)));
    const bool identity = std::all_of(composed.begin(), composed.end(), [](const auto& e) { return e.first == e.second; });
    // Two transposes that cancel at a model output whose data is another model output too (y =
    // Transpose(t), t listed as well, a layout transpose behind y): removing both would make the
    // two outputs one. They stay and run.
    if (identity && graph.is_output_layer(this)) {
        const std::vector<LayerOutput>& outs = graph.get_output_layers();
        for (const LayerWithPorts& p : graph.get_predecessor_layers_with_ports(pred.get()))
            if (p.second.second == 0 && std::any_of(outs.begin(), outs.end(), [&](const LayerOutput& o) {
                    return o.first == p.first && o.second == p.second.first;
                }))
                return false;
    }
    // A model input's or output's own transpose that moves data goes by the merge, not as a
    // relabelling: the code still exchanges that input or output in the model's layout.
    const auto* pred_transpose = dynamic_cast<const Transpose*>(pred.get());
    std::optional<std::size_t> unmoved_input;
    if (pred_transpose && pred->get_attribute("original_transpose_input", Value(false)).truthy() &&
        !pred_transpose->names_travel()) {
        const auto sources = graph.get_predecessor_layers(pred.get());
        const auto heads = graph.get_head_layers();
        if (sources.size() == 1)
            if (const auto at = std::find(heads.begin(), heads.end(), sources[0]); at != heads.end())
                unmoved_input = static_cast<std::size_t>(at - heads.begin());
    }
    std::vector<std::size_t> unmoved_outputs;
    if (identity && get_attribute("original_transpose_output", Value(false)).truthy() && !names_travel()) {
        const auto& outs = graph.get_output_layers();
        for (std::size_t i = 0; i < outs.size(); ++i)
            if (outs[i].first.get() == this) unmoved_outputs.push_back(i);
    }
    if (identity) {
        ir_debug(get_logger(), fmt::format("Removing this layer {}", get_name()));
        graph.remove_layer(this, true);
    } else {
        std::optional<Value> new_dl;
        if (!c_view && is_attribute("dl_remapping") && get_attribute("dl_remapping").is_list()) {
            const ValueList& a = get_attribute("dl_remapping").as_list();
            const ValueList& b = pred->get_attribute("dl_remapping").as_list();
            std::vector<std::int64_t> perm;
            for (const auto& j : a) {
                const std::int64_t i = j.as_int();
                if (i < 0 || static_cast<std::size_t>(i) >= b.size())
                    throw IndexError(fmt::format("{}: permutation entry {} out of range", get_name(), i));
                perm.push_back(b[static_cast<std::size_t>(i)].as_int());
            }
            new_dl = Value(perm);
        }
        set_attribute(attribute, axis_mapping_value(composed));
        if (new_dl) set_attribute("dl_remapping", *new_dl);
        set_shapes(pred->get_shapes(Direction::INPUT, view), Direction::INPUT, view);
    }
    ir_debug(get_logger(), fmt::format("Removing predecessor layer {}", pred->get_name()));
    graph.remove_layer(pred.get(), true);
    if (unmoved_input) graph.mark_unmoved_input(*unmoved_input);
    for (const std::size_t i : unmoved_outputs) graph.mark_unmoved_output(i);
    return true;
}

}  // namespace corvane
