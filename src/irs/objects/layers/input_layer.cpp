#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/layers/input_layer.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/base/option_reads.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/samples_axis.hpp"

namespace corvane {

namespace {

AILayerDescription as_input(AILayerDescription d) {
    ai_assert(d.shapes.input_dl.empty() && d.shapes.input_c.empty(),
              fmt::format("Input layer {} cannot have input shapes", d.name));
    ai_assert(d.params.empty(), fmt::format("Input layer {} cannot have parameters", d.name));
    d.layer_type = AILayerType::INPUT;
    return d;
}

}  // namespace

Input::Input(AILayerDescription description)
    : AILayer(as_input(std::move(description)), {}, ValueMap{{kFloat16Values, Value()}, {kLeadingSamples, Value()}, {kAlignedAxes, Value()}, {kModelRank, Value()}}) {}

bool Input::_optimize_add_batch_one() {
    // The batch becomes a data axis only when every reader computes it so; otherwise the input
    // is refused by name rather than cut to its first sample.
    for (const AIShapePtr& s : get_shapes(Direction::OUTPUT, Implementation::DL)) {
        if (!s || s->get_value(AIShapeMap::BATCH, 1) <= 1) continue;
        const std::optional<AIShapeMap> label = old_batch_axis(*s);
        bool taken = label.has_value() && _graph() != nullptr;
        if (taken)
            for (const AILayerPtr& reader : _graph()->get_successor_layers(this))
                for (const auto& [out_i, in_j] : _graph()->get_edge_order(this, reader.get()))
                    taken = taken && takes_relabelled_batch(*reader, *label, in_j);
        if (!taken)
            throw NotImplementedError(fmt::format(
                "input '{}' has a batch of {} (shape {}): the generated network computes one sample a run, "
                "give the model a batch of 1",
                get_name(), s->get_value(AIShapeMap::BATCH), s->str()));
    }
    // An input read without a batch axis (an ONNX tensor of two or three axes, held as H, CH or
    // H, W, CH): its first axis is the one validate and ONNX Runtime step through as the samples,
    // which a layout transpose asked at the network's edges keeps outermost, (N, C, W), as for a
    // [N, W, C] batch ([N, C] is channel first as it is).
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.size() == 1 && outs[0] &&
        (outs[0]->get_shape_map() == ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH} ||
         outs[0]->get_shape_map() == ShapeMap{AIShapeMap::H, AIShapeMap::CH}) &&
        outs[0]->get_values()[0] > 1)
        set_attribute(kLeadingRowsAttribute, Value(true));
    // Likewise a channel-last tensor of four or five axes read without a batch axis (an ONNX
    // element-wise graph's [N, H, W, C] of N above one, held as D, H, W, CH): its first axis is
    // the samples, kept outermost by the layout transposes as at a batch of one.
    std::optional<AIShapeMap> leading_samples;
    if (outs.size() == 1 && outs[0] && outs[0]->size() >= 4 && !outs[0]->has_axis(AIShapeMap::BATCH) &&
        n_label(outs[0]->get_shape_map().front()) && outs[0]->get_shape_map().back() == AIShapeMap::CH &&
        outs[0]->get_values()[0] > 1)
        leading_samples = outs[0]->get_shape_map().front();
    const bool changed = _base_optimize_add_batch_one();
    if (leading_samples && !is_attribute(kSamplesAxesAttribute))
        set_attribute(kSamplesAxesAttribute, Value(ValueList{axis_value(*leading_samples)}));
    return changed;
}

AILayer::ComputedShapes Input::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                              const std::optional<ValueArrays>&) {
    ai_assert(input_shapes.empty(), fmt::format("Input layer {} cannot take inputs", get_name()));
    const ShapeList& outputs = get_shapes(Direction::OUTPUT, Implementation::DL);
    ai_assert(!outputs.empty(), fmt::format("Input layer {} has no output shape", get_name()));
    for (const auto& s : outputs) ai_assert(s != nullptr, fmt::format("Input layer {} has an unset output shape", get_name()));
    ComputedShapes out;
    out.output_shapes = outputs;
    return out;
}

AIFormatMap Input::compute_formats(AIGraph&, bool skip_out_formats) {
    AIFormatMap formats = get_formats();
    if (skip_out_formats) return formats;
    const std::size_t outputs = std::max<std::size_t>(1, get_shapes(Direction::OUTPUT, Implementation::DL).size());
    for (std::size_t i = 0; i < outputs; ++i) {
        const std::string key = fmt::format("out_{}", i);
        if (!formats.contains(key) || !formats.at(key)) formats.insert_or_assign(key, AIFormat::get_default_float32());
    }
    return formats;
}

namespace {

bool has_axis(const ShapeMap& map, AIShapeMap axis) { return std::find(map.begin(), map.end(), axis) != map.end(); }

const AIShapePtr& first_output(const AILayer& layer, Implementation view) {
    const ShapeList& shapes = layer.get_shapes(Direction::OUTPUT, view);
    if (shapes.empty() || !shapes[0])
        throw IndexError(fmt::format("Input {} has no {} output shape", layer.get_name(),
                                     view == Implementation::C ? "code-view" : "model-view"));
    return shapes[0];
}

// The code-view remapping of the transpose behind a channel-first input: for each axis of its
// output (the consumers' channel-last layout) the axis of its input whose data it carries. The
// input holds the channel-first data under the channel-last axis names, so this undoes the
// output side's remapping (CH <- W, H <- CH, W <- H for three axes).
AxisMapping input_remapping(const ShapeMap& c_axes) {
    using A = AIShapeMap;
    if (has_axis(c_axes, A::D)) return {{A::H, A::W}, {A::W, A::D}, {A::D, A::CH}, {A::CH, A::H}};
    // A width alone beside the channels (the rows of samples held as a height): the two swap.
    if (has_axis(c_axes, A::W) && !has_axis(c_axes, A::H)) return {{A::W, A::CH}, {A::CH, A::W}};
    if (has_axis(c_axes, A::W)) return {{A::H, A::W}, {A::W, A::CH}, {A::CH, A::H}};
    return {{A::H, A::CH}, {A::CH, A::H}};
}

std::string free_name(const AIGraph& graph, const std::string& wanted) {
    std::set<std::string> used;
    for (const auto& l : graph.get_layers()) used.insert(l->get_name());
    if (!used.contains(wanted)) return wanted;
    for (int k = 2;; ++k)
        if (std::string n = fmt::format("{}_{}", wanted, k); !used.contains(n)) return n;
}

}  // namespace

// `user` (the channel-first interface of `model`) without the axes of one the import put in front
// of the model's own to align it to a reader's rank: the user hands over the model's tensor,
// whose bytes are the same. Those axes lead `model` behind its batch; `user` unchanged where they
// are not all of one element.
AIShapePtr Input::without_aligned_axes(const AIShape& model, const AIShape& user) const {
    const std::int64_t rank = get_attribute(kModelRank, Value(std::int64_t{0})).as_int();
    const auto extra = static_cast<std::int64_t>(model.size()) - rank;
    if (!get_attribute(kAlignedAxes, Value(false)).truthy() || rank < 2 || extra <= 0)
        return std::make_shared<AIShape>(user);
    const ShapeMap& m = model.get_shape_map();
    const std::size_t from = !m.empty() && m.front() == AIShapeMap::BATCH ? 1 : 0;
    if (from + static_cast<std::size_t>(extra) > m.size()) return std::make_shared<AIShape>(user);
    std::set<AIShapeMap> drop;
    for (std::size_t a = from; a < from + static_cast<std::size_t>(extra); ++a) {
        if (m[a] == AIShapeMap::CH || model.get_values()[a] != 1) return std::make_shared<AIShape>(user);
        drop.insert(m[a]);
    }
    ShapeMap map;
    ShapeValues values;
    for (std::size_t a = 0; a < user.size(); ++a)
        if (!drop.contains(user.get_shape_map()[a]))
            map.push_back(user.get_shape_map()[a]), values.push_back(user.get_values()[a]);
    return std::make_shared<AIShape>(values, map);
}

bool Input::interface_drops_aligned_axes(const AIGraph& graph) const {
    return user_layout(graph).first->size() < first_output(*this, Implementation::DL)->size();
}

std::pair<AIShapePtr, AIShapePtr> Input::user_layout(const AIGraph& graph) const {
    const AIShapePtr model_shape = first_output(*this, Implementation::DL);
    const AIShapePtr code_shape = first_output(*this, Implementation::C);
    const ShapeMap& c_axes = code_shape->get_shape_map();
    if (!has_axis(c_axes, AIShapeMap::CH) || has_axis(c_axes, AIShapeMap::BATCH) || c_axes.size() < 2 ||
        c_axes.back() != AIShapeMap::CH)
        throw AssertionError(fmt::format("Input {}: the code view {} is not channel last", get_name(), code_shape->str()));

    // A model batch above one held in front of the samples stays there: the user hands over
    // (N, C, H, W), each sample moved on its own (the kernel loops the tensors' n outside).
    const std::optional<AIShapeMap> samples = edge_samples_axis(graph, *this, 0);
    // What the user hands over: the model shape with the channels in front of the other axes,
    // which keep their order as in the code view (a model shape already channel first stays as
    // it is).
    AIShapePtr user_shape = model_shape;
    if (samples) {
        user_shape = std::make_shared<AIShape>(channels_behind_samples(*model_shape));
    } else if (!model_shape->is_channel_first()) {
        const AIShape chfirst = model_shape->to_c_channel_first();
        ShapeMap map = chfirst.get_shape_map();
        ShapeValues values = chfirst.get_values(map);
        if (has_axis(model_shape->get_shape_map(), AIShapeMap::BATCH) && !has_axis(map, AIShapeMap::BATCH)) {
            map.insert(map.begin(), AIShapeMap::BATCH);
            values.insert(values.begin(), model_shape->get_value(AIShapeMap::BATCH));
        }
        user_shape = std::make_shared<AIShape>(values, map);
    }
    // The same data in the code view: its sizes in the channel-first order under the code
    // view's axis names, as the output transposes give theirs.
    ShapeValues c_values;
    for (std::size_t i = 0; i < user_shape->size(); ++i)
        if (user_shape->get_shape_map()[i] != AIShapeMap::BATCH) c_values.push_back(user_shape->get_values()[i]);
    if (!samples && !model_shape->is_channel_first()) user_shape = without_aligned_axes(*model_shape, *user_shape);
    if (c_values.size() != c_axes.size())
        throw AssertionError(fmt::format("Input {}: {} sizes for the code-view axes of {}", get_name(), c_values.size(),
                                         code_shape->str()));
    const auto user_c_shape = std::make_shared<AIShape>(c_values, c_axes);
    return {user_shape, user_c_shape};
}

void Input::take_user_layout(const AIGraph& graph) {
    const auto [user_shape, user_c_shape] = user_layout(graph);
    set_shapes(ShapeList{user_shape}, Direction::OUTPUT, Implementation::DL);
    set_shapes(ShapeList{user_c_shape}, Direction::OUTPUT, Implementation::C);
}

AIGraph* Input::add_input_transpose(AIGraph* graph, AILayerFactory* factory) {
    ai_assert(graph != nullptr, fmt::format("Input {}: no graph to add the layout transpose to", get_name()));
    if (graph->get_successor_layers(this).empty()) return graph;
    const AILayerFactory& layers = factory ? *factory : AILayerFactory::standard();
    const auto [user_shape, user_c_shape] = user_layout(*graph);
    const AIShapePtr model_shape = first_output(*this, Implementation::DL);
    const AIShapePtr code_shape = first_output(*this, Implementation::C);
    const ShapeMap& c_axes = code_shape->get_shape_map();
    const std::optional<AIShapeMap> samples = edge_samples_axis(*graph, *this, 0);

    AILayerDescription d;
    d.name = free_name(*graph, get_name() + "_Transpose");
    d.layer_type = AILayerType::TRANSPOSE;
    d.original_layer_type = std::string();
    // The input's own model id (that of the first node reading it, as an import gives it), or
    // else the first node's that reads it: the transpose is a step ahead of that node.
    d.original_id = get_original_id();
    if (!d.original_id)
        for (const AILayerPtr& next : graph->get_successor_layers(this))
            if (const auto id = next ? next->get_original_id() : std::nullopt; id && (!d.original_id || *id < *d.original_id))
                d.original_id = id;
    d.attributes = std::make_shared<ValueMap>();
    ShapeMap sample_axes = c_axes;
    if (const auto at = std::find(sample_axes.begin(), sample_axes.end(), samples.value_or(AIShapeMap::BATCH));
        samples && at != sample_axes.end())
        sample_axes.erase(at);
    d.attributes->insert_or_assign("c_remapping", axis_mapping_value(input_remapping(sample_axes)));
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.attributes->insert_or_assign("switch_channel_position", Value(true));
    const AIFormatPtr& fmt_out = get_format("out_0");
    const AIFormatPtr& fmt_c_out = get_format("c_out_0");
    d.formats.insert_or_assign("in_0", fmt_out);
    d.formats.insert_or_assign("out_0", fmt_out);
    d.formats.insert_or_assign("c_in_0", fmt_c_out);
    d.formats.insert_or_assign("c_out_0", fmt_c_out);
    AILayerPtr transpose = layers.create_layer(std::move(d));
    transpose->set_shapes(ShapeList{user_shape}, Direction::INPUT, Implementation::DL);
    transpose->set_shapes(ShapeList{user_c_shape}, Direction::INPUT, Implementation::C);
    transpose->set_shapes(ShapeList{model_shape}, Direction::OUTPUT, Implementation::DL);
    transpose->set_shapes(ShapeList{code_shape}, Direction::OUTPUT, Implementation::C);
    transpose->set_context(_context());

    // Everything is made: only now does the graph change. The transpose takes over every edge
    // leaving the input, and the input delivers the user's layout.
    graph->add_layer(transpose, {{graph->get_layer_ptr(this), 0}}, /*insert=*/true);
    set_shapes(ShapeList{user_shape}, Direction::OUTPUT, Implementation::DL);
    set_shapes(ShapeList{user_c_shape}, Direction::OUTPUT, Implementation::C);
    return graph;
}

bool Input::to_add_transpose_layer(int index) const {
    const AIGraph* graph = _graph();
    const Context* context = _context();
    const std::string option = context ? option_word(*context, "generate.inputs_ch_position") : std::string();
    // Channel-last data is what the generated code takes anyway.
    if (option == "chlast") return false;
    const AIShapePtr& model_shape = first_output(*this, Implementation::DL);
    const AIShapePtr& code_shape = first_output(*this, Implementation::C);
    // Only a layout with channels and at least two axes of more than one element differs
    // between the two channel positions.
    if (!code_shape->has_axis(AIShapeMap::CH)) return false;
    if (code_shape->get_values().back() == 1) return false;
    std::size_t significant = 0;
    for (const auto v : code_shape->get_non_batch_values())
        if (v > 1) ++significant;
    if (significant <= 1) return false;
    ShapeMap axes = model_shape->get_shape_map();
    if (!axes.empty() && axes.front() == AIShapeMap::BATCH) axes.erase(axes.begin());
    if (!has_axis(axes, AIShapeMap::H)) return false;
    if (!option.empty()) return true;  // "chfirst"
    // No position asked: a channel-first model input keeps its layout for the user, unless the
    // source model itself moved that input's channels.
    if (graph == nullptr || axes.front() != AIShapeMap::CH) return false;
    const auto& transposed = graph->get_original_transpose_inputs();
    const bool moved = index >= 0 && static_cast<std::size_t>(index) < transposed.size() &&
                       transposed[static_cast<std::size_t>(index)];
    return !moved;
}

const LayerClassInfo Input::class_record{
    .name = "Input",
    .layer_type = AILayerType::INPUT,
    .operators = {.keras = {"InputLayer"}},
    .construct = &construct_layer<Input>,
    .import_keras_layer = &Input::import_keras_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("core layer");
            op_desc.set_description("Declares an input of the model");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        },
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .bases = {&SourceLayer::class_record},
};

}  // namespace corvane
