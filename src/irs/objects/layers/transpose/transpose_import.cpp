// The transpose's TFLite import, its catalogue entries and its class record.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "irs/objects/layers/bases/window_checks.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "formats/import_calls.hpp"
#include "irs/base/option_reads.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"

namespace corvane {

namespace {

using Perm = std::vector<std::int64_t>;

bool holds(const flatbuffers::Vector<std::int32_t>* v, std::int32_t index) {
    if (!v) return false;
    for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i)
        if (v->Get(i) == index) return true;
    return false;
}

Transpose& transpose_import_as_transpose(AILayer& l) {
    auto* t = dynamic_cast<Transpose*>(&l);
    ai_assert(t != nullptr, fmt::format("{} is not a Transpose", l.get_name()));
    return *t;
}

const AIGraph& need(const AIGraph* g, const AILayer& l) {
    ai_assert(g != nullptr, fmt::format("{}: the rewrite needs the graph", l.get_name()));
    return *g;
}

// A permutation that moves a batch of one moves no byte of it: the same bytes are the other
// axes permuted with the batch kept first, read in the output's shape. The transpose takes that
// permutation and a reshape after it gives the model's output shape (whose batch the batch-of-one
// rewrite of the reshape then relabels). False, nothing changed, when the form does not apply: a
// batch above one, a permutation not given, a layout transpose at the model's edge.
bool keep_batch_of_one_first(Transpose& t, AIGraph& graph, AILayerFactory& factory) {
    const ShapeList ins = t.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList outs = t.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins[0] || outs.empty() || !outs[0]) return false;
    // In a channel-first graph the code holds a tensor of more than two axes with a channel
    // channel last: the kept permutation is a transpose of the model view like any other, and
    // the reshape after it restores the model's order (the channel-order pass lays out both).
    const AIShape& in = *ins[0];
    const ShapeMap& map = in.get_shape_map();
    if (map.empty() || map[0] != AIShapeMap::BATCH || in.get_values()[0] != 1 || t.names_travel()) return false;
    const Value dl = t.get_attribute("dl_remapping", Value());
    if (!dl.is_list()) return false;
    std::vector<std::int64_t> perm;
    for (const auto& v : dl.as_list()) perm.push_back(v.as_int());
    if (perm.size() != in.size() || perm.empty() || perm[0] == 0) return false;
    std::vector<std::int64_t> kept{0};
    for (std::int64_t p : perm) {
        if (p < 0 || static_cast<std::size_t>(p) >= in.size()) return false;
        if (p != 0) kept.push_back(p);
    }
    ShapeValues values;
    AxisMapping mapping;
    for (std::size_t j = 0; j < kept.size(); ++j) {
        values.push_back(in.get_values()[static_cast<std::size_t>(kept[j])]);
        mapping.emplace_back(map[j], map[static_cast<std::size_t>(kept[j])]);
    }
    auto moved = std::make_shared<AIShape>(values, map);
    const AIShapePtr model_out = std::make_shared<AIShape>(outs[0]->get_values(), outs[0]->get_shape_map());
    AILayerDescription description = reshape_layer_description(
        t.get_name() + "_batch_reshape", t.get_original_layer_type(), t.get_original_id(), moved, model_out,
        t.get_format("out_0"));
    // The model's own sizes: the relabelling of its batch of one changes the shape, yet an ONNX
    // export of this reshape at a model output gives the model's interface.
    if (!description.attributes) description.attributes = std::make_shared<ValueMap>();
    // A transpose keeps its rank: an output of one axis more had a batch of one put in front.
    ShapeValues own = outs[0]->get_values();
    if (own.size() == in.size() + 1 && own.front() == 1) own.erase(own.begin());
    if (own.size() == in.size()) description.attributes->insert_or_assign("onnx_model_sizes", Value(own));
    AILayerPtr reshape = factory.create_layer(std::move(description));
    reshape->set_context(t._context());
    reshape->set_shapes({moved}, Direction::INPUT, Implementation::DL);
    reshape->set_shapes({model_out}, Direction::OUTPUT, Implementation::DL);

    const AILayerPtr self = graph.get_layer_ptr(&t);
    const auto successors = graph.get_successor_layers_with_ports(&t);
    std::vector<LayerOutput> outputs = graph.get_output_layers();
    // A reader on several ports (Concat(t, t)) is listed once per port; its edges all go at once.
    for (const auto& [succ, port] : successors) {
        (void)port;
        if (graph.has_edge(&t, succ.get())) graph.remove_layer_edge(&t, succ.get());
    }
    t.set_attribute("dl_remapping", Value(kept));
    t.set_attribute("ir_remapping", axis_mapping_value(mapping));
    t.set_shapes({moved}, Direction::OUTPUT, Implementation::DL);
    graph.add_layer(reshape, {{self, 0}});
    for (const auto& [succ, port] : successors) graph.add_edge(reshape.get(), succ.get(), 0, port.second);
    bool was_output = false;
    for (auto& o : outputs)
        if (o.first.get() == &t) {
            o.first = reshape;
            was_output = true;
        }
    if (was_output) graph.set_output_layers(outputs);
    return true;
}

}  // namespace

std::vector<TfliteImportedLayer> Transpose::import_tflite_layer(const TfliteImportCall& call) {
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    if (inputs.size() < 2 || !inputs[1]) throw InvalidModelError("The TRANSPOSE operator has no permutation input");
    const auto data = extract_array(call.tflite_helper, call.context, call.model, *inputs[1]);
    if (!data) throw NotImplementedError("TRANSPOSE with a permutation computed at run time");
    const Perm perm = data->to_int64s();
    if (perm.size() > 5) throw AssertionError("Transpose on more than 5 dimensions is not supported");
    window_checks::check_permutation(
        call.raw_layer.outputs() && call.raw_layer.outputs()->size() > 0 && call.raw_layer.outputs()->Get(0) >= 0
            ? call.model.tensor_name(call.model.tensor(call.raw_layer.outputs()->Get(0)))
            : std::string("TRANSPOSE"),
        perm);
    const auto* graph_inputs = call.model.subgraph().inputs();
    const auto* graph_outputs = call.model.subgraph().outputs();
    bool channel_last = true, marked_in = false, marked_out = false;
    // The mark lets the code take the transpose out and exchange the other layout, which the
    // layout kernel then has to move: it moves batch, height, width and channel only, not the
    // depth of a five-axis tensor nor a batch above one held in front of the samples. Those
    // transposes stay ordinary ones, computed as the model has them.
    const auto data_shape = inputs[0] ? extract_shape(*inputs[0]) : std::nullopt;
    const bool batch_above_one = data_shape && !data_shape->empty() && data_shape->front() > 1;
    const bool layout_kernel_fits = perm.size() < 5;
    if (graph_inputs && graph_inputs->size() > 0 && holds(call.raw_layer.inputs(), graph_inputs->Get(0)) &&
        is_channel_first_to_last(perm)) {
        // Channel-last data asked: the transpose goes and the network reads the moved data as
        // they come, with nothing for the layout kernel to move (five axes too).
        if (layout_kernel_fits || option_is(call.context, "generate.inputs_ch_position", "chlast")) {
            channel_last = false;
            marked_in = true;
        }
    }
    // Channel-last data asked at the output: the transpose goes and nothing moves them back.
    const bool outputs_last = option_is(call.context, "generate.outputs_ch_position", "chlast");
    if (graph_outputs && graph_outputs->size() > 0 && holds(call.raw_layer.outputs(), graph_outputs->Get(0)) &&
        is_channel_last_to_first(perm) && (outputs_last || (layout_kernel_fits && !batch_above_one)))
        marked_out = true;
    const AxisMapping mapping = _compute_output_input_mapping(call.logger, perm, channel_last);
    AILayerDescription d;
    d.layer_type = AILayerType::TRANSPOSE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("dl_remapping", Value(perm));
    d.attributes->insert_or_assign("ir_remapping", axis_mapping_value(mapping));
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.attributes->insert_or_assign("original_transpose_input", Value(marked_in));
    d.attributes->insert_or_assign("original_transpose_output", Value(marked_out));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

std::vector<AILayerDescription> Transpose::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& info = call.layer_info.as_map();
    const ValueMap& attr = info.at("attr").as_map();
    const Value perm_value = attr.contains("perm") ? attr.at("perm") : Value();
    std::optional<Perm> perm;
    if (!perm_value.is_none()) {
        Perm p;
        if (perm_value.is_array()) p = perm_value.as_array()->to_int64s();
        else
            for (const auto& v : perm_value.as_list()) p.push_back(v.as_int());
        window_checks::check_permutation(call.layer_name, p);
        perm = std::move(p);
    }
    auto names_of = [](const Value& v) {
        std::vector<std::string> out;
        if (v.is_list())
            for (const auto& e : v.as_list()) {
                if (e.is_string()) out.push_back(e.as_string());
                else if (e.is_list() && !e.as_list().empty() && e.as_list()[0].is_string()) out.push_back(e.as_list()[0].as_string());
            }
        return out;
    };
    const std::vector<std::string> model_inputs = names_of(info.at("model_inputs"));
    const std::vector<std::string> inputs = names_of(info.at("input_layers"));
    const std::vector<std::string> model_outputs = names_of(info.at("model_outputs"));
    // ONNX is channel first: the marks swap tables with the channel-last formats. An input the
    // graph keeps channel first (another layer reads it as it is) is not the channel-last tensor
    // the mark stands for: its transpose stays an ordinary one.
    const std::vector<std::string> kept_first =
        info.contains("inputs_kept_channel_first") ? names_of(info.at("inputs_kept_channel_first")) : std::vector<std::string>{};
    bool marked_in = false, marked_out = false;
    for (const auto& m : model_inputs)
        if (std::find(inputs.begin(), inputs.end(), m) != inputs.end() && perm && is_channel_last_to_first(*perm) &&
            std::find(kept_first.begin(), kept_first.end(), m) == kept_first.end())
            marked_in = true;
    for (const auto& key : info.at("output_tensors").as_map().keys())
        if (std::find(model_outputs.begin(), model_outputs.end(), key) != model_outputs.end() && perm &&
            is_channel_first_to_last(*perm))
            marked_out = true;
    if (perm && perm->size() > 6) throw NotImplementedError("N-dimensional tensors not supported with N>6");
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::TRANSPOSE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("dl_remapping", perm ? Value(*perm) : Value());
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.attributes->insert_or_assign("original_transpose_input", Value(marked_in));
    d.attributes->insert_or_assign("original_transpose_output", Value(marked_out));
    return {d};
}

int Transpose::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "TRANSPOSE") return 1;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

void Transpose::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("reshaping layer");
    op_desc.set_description("Permutes the dimensions of the input according to a given pattern");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
    op_desc.add_notes("transposing the batch dimension beside a depth (a batch above one of five axes) is not supported");
    if (op_desc.name() == "Transpose") op_desc.add_notes("perm attribute must have a length equal to the rank of the input");
}

std::string Transpose::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    if (op_desc.name() != "Permute")
        throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", op_desc.name()));
    return "layers." + op_desc.name();
}

const LayerClassInfo Transpose::class_record{
    .name = "Transpose",
    .layer_type = AILayerType::TRANSPOSE,
    .operators = {.keras = {"Permute"}, .onnx = {"Transpose"}, .tflite = {"TRANSPOSE"}},
    .construct = &construct_layer<Transpose>,
    .import_keras_layer = &import_keras_transpose,
    .import_onnx_layer = &Transpose::import_onnx_layer,
    .import_tflite_layer = &Transpose::import_tflite_layer,
    .get_tflite_params_count = &Transpose::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators =
        [] {
            LambdaOperators ops;
            ops.insert_or_assign("Transpose", [](const Value&) {
                ValueMap attributes;
                attributes.insert_or_assign("transpose_shape_map", Value(false));
                ValueMap description;
                description.insert_or_assign("layer_type", "TRANSPOSE");
                description.insert_or_assign("attributes", Value(std::move(attributes)));
                description.insert_or_assign("shapes", Value(ValueMap{}));
                description.insert_or_assign("formats", Value(ValueMap{}));
                return Value(ValueList{Value(ValueList{Value(std::move(description)), Value(ValueList{})})});
            });
            return ops;
        },
    .get_description = &Transpose::get_description,
    .get_keras_short_name = &Transpose::_get_keras_short_name,
    .rewrites =
        {
            {RewriteKind::OPT_ADD_BATCH_ONE,
             [](AILayer& l, const AIGraph* g, AILayer* w, Context* c, const OptimizationObjective* o) {
                 if (transpose_import_as_transpose(l).add_batch_one_applies()) return true;
                 const LayerRewrite* base = AILayer::class_record.find_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
                 return base != nullptr && base->check(l, g, w, c, o);
             },
             [](AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
                 Transpose& t = transpose_import_as_transpose(l);
                 auto shapes_text = [&l] {
                     std::string s;
                     for (Direction d : {Direction::INPUT, Direction::OUTPUT})
                         for (const auto& sh : l.get_shapes(d, Implementation::DL)) s += (sh ? sh->str() : "-") + ";";
                     return s;
                 };
                 const bool moves_batch = t.add_batch_one_applies();
                 const std::string before = shapes_text();
                 const bool changed = l._optimize_add_batch_one();
                 // A permutation that moves the batch axis of one leaves the shapes as they were and
                 // would be offered again without end: the batch kept first where that form holds,
                 // else refused by name.
                 if (moves_batch && t.add_batch_one_applies() && shapes_text() == before) {
                     if (g != nullptr && f != nullptr && keep_batch_of_one_first(t, *g, *f)) return true;
                     throw NotImplementedError(fmt::format(
                         "NOT IMPLEMENTED: Transpose {}: a permutation that moves the batch axis (input {})",
                         l.get_name(), before.substr(0, before.find(';'))));
                 }
                 return changed;
             }},
            {RewriteKind::FUFOPEX,
             [](AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
                 return transpose_import_as_transpose(l).can_remove(true);
             },
             [](AILayer& l, AIGraph* g, AILayerFactory*, AILayer*) {
                 ai_assert(g != nullptr, fmt::format("{}: the rewrite needs the graph", l.get_name()));
                 return transpose_import_as_transpose(l).remove(*g);
             }},
            {RewriteKind::OPT_MERGE_TRANSPOSES,
             [](AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
                 return transpose_import_as_transpose(l).mergeable_predecessor(need(g, l)) != nullptr;
             },
             [](AILayer& l, AIGraph* g, AILayerFactory*, AILayer*) {
                 ai_assert(g != nullptr, fmt::format("{}: the rewrite needs the graph", l.get_name()));
                 return transpose_import_as_transpose(l).merge_with_predecessor(*g);
             }},
        },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
