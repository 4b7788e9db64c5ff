// The concatenation's formats, generated-code view, kernel, batch of one, memory and record.
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layers/batchless_join.hpp"
#include "irs/objects/layers/concat/concat.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/n_runs.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"

namespace corvane {

AIFormatMap Concat::compute_formats(AIGraph& graph, bool skip_out_formats) {
    AIFormatMap formats = get_formats();
    std::vector<AIFormatPtr> input_formats;
    for (const auto& producer : graph.get_predecessor_layers(this))
        for (const auto& [out_i, in_j] : graph.get_edge_order(producer.get(), this)) {
            const std::string key = fmt::format("in_{}", in_j);
            AIFormatPtr f = formats.contains(key) && formats.at(key) ? formats.at(key)
                                                                      : producer->get_format(fmt::format("out_{}", out_i));
            input_formats.push_back(f);
            formats.insert_or_assign(key, f);
        }
    bool missing_outputs = false;
    for (int k = 0; k < get_output_tensors_number(); ++k)
        if (!formats.contains(fmt::format("out_{}", k))) {
            missing_outputs = true;
            break;
        }
    if (!formats.contains("in_0")) throw KeyError(fmt::format("'in_0' missing in the formats of {}", get_name()));
    AIFormatPtr output = formats.at("in_0");
    if (!missing_outputs && get_format("out_0")->is_quantized_integer()) output = formats.at("out_0");
    if (missing_outputs && !skip_out_formats)
        for (std::size_t i = 1; i < input_formats.size(); ++i)
            if (!(*input_formats[i] == *input_formats[0])) {
                output = AIFormat::get_default_float32();
                break;
            }
    formats.insert_or_assign("out_0", output);
    return formats;
}

void Concat::check_c_implementation(const OptimizationObjective*, Context* context) {
    const ShapeList input_shapes = get_shapes(Direction::INPUT);
    set_attribute("c_axis", get_attribute("axis"));
    ir_debug(get_logger(), fmt::format("c_axis has been set to: {}", get_attribute("c_axis").str()));
    const std::string sig = get_formats_signature(false);
    bool keep = false;
    if (sig == "is1os1") {
        bool same_rank = true;
        for (const auto& s : input_shapes) same_rank = same_rank && s->size() == input_shapes[0]->size();
        keep = value_is_axis(get_attribute("axis"), AIShapeMap::CH) || same_rank;
    } else if (sig.find("of32") != std::string::npos) {
        keep = false;
    } else if (sig == "is16os16" || sig == "is8os8" || sig == "iu8ou8") {
        keep = true;
    } else {
        std::vector<AIFormatPtr> types{get_format("out_0")};
        for (std::size_t i = 0; i < input_shapes.size(); ++i) {
            const AIFormatPtr& f = get_format(fmt::format("in_{}", i));
            if (std::none_of(types.begin(), types.end(), [&](const AIFormatPtr& t) { return *t == *f; }))
                types.push_back(f);
        }
        std::set<std::string> shorts;
        for (const auto& t : types) shorts.insert(t->get_short_name());
        if (shorts == std::set<std::string>{"f32", "s8"}) {
            keep = true;
        } else if (types.size() == 1) {
            const int bytes = types[0]->get_bit_size() / 8;
            keep = types[0]->get_bit_size() % 8 == 0 && (bytes == 1 || bytes == 2 || bytes == 4);
        }
    }
    if (keep) {
        _keep_original_formats();
        // The kernel copies bytes: an input stored otherwise than the output must reach it
        // converted, so its generated-code format is the output's. A TFLite int16 concatenation
        // is the framework's copy of the codes, whatever each input's scale.
        const AIFormatPtr out = get_format("c_out_0");
        const bool copies_codes = sig == "is16os16" && context && context->net_type == "tflite";
        for (std::size_t i = 0; i < input_shapes.size() && !copies_codes; ++i) {
            const std::string key = fmt::format("c_in_{}", i);
            if (!(*get_format(key) == *out)) set_format(key, out);
        }
    } else {
        set_all_float();
    }
    _set_c_activation_shapes();
}

std::vector<std::string> Concat::get_c_functions() const {
    const AIFormatMap& all = _formats();
    bool all_binary = true;
    for (const auto& [k, f] : all)
        if (!f || !f->is_minus_plus_one()) {
            all_binary = false;
            break;
        }
    if (all_binary) return {"concat", "forward_concat_is1os1", "concat", ""};
    const AIFormatType t = get_format("c_out_0")->get_format_type();
    // The kernel copies each element's bytes, booleans (one byte each) as any other.
    if (t == AIFormatType::FLOAT || t == AIFormatType::SIGNED || t == AIFormatType::UNSIGNED || t == AIFormatType::BOOL)
        return {"concat", "forward_concat", "concat", ""};
    throw AssertionError(fmt::format("Unsupported operands type: {}", ai_enum_name(t)));
}

std::pair<std::vector<std::string>, std::vector<CConf>> Concat::render_layer_params(const CConf&) {
    const AIShapeMap axis = value_axis(get_attribute("c_axis"));
    int c_axis = to_c(axis);
    // An axis counted into the tensors' n: the kernel concatenates along n, in one run for each
    // step of the n axes outside it. Read on the tensors' channel-last order, the channels
    // innermost: a channel-first (N, C, D, H, W) holds its D in n all the same.
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    std::optional<AIShape> code_order;
    if (!outs.empty() && outs[0]) code_order = outs[0]->to_onnx_channel_last();
    std::int64_t n_outer = 1;
    if (code_order)
        if (const auto run = n_run(*code_order, axis)) {
            c_axis = to_c(AIShapeMap::BATCH);
            n_outer = run->outer;
        }
    // An outer axis that the tensors do not count into n (it lies inside another axis) has no
    // place in the kernel's (n, h, w, ch) records: stop rather than write a layer that cannot run.
    if (code_order)
        for (AIShapeMap a : code_order->get_shape_map())
            if (n_label(a) && code_order->get_value(a) > 1 && !folded_into_n(*code_order, a))
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Concat layer {}: its output {} holds axis {} inside another axis of the sample, "
                    "outside the kernel's (n, h, w, ch) tensors",
                    get_name(), outs[0]->str(), ai_enum_name(a)));
    if (n_outer != 1)
        return {_render_scalar({"axis", "n_outer"}, {std::to_string(c_axis), std::to_string(n_outer)}), {}};
    return {_render_scalar({"axis"}, {std::to_string(c_axis)}), {}};
}

bool Concat::_optimize_add_batch_one() {
    const ShapeList inputs = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList outputs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
        throw IndexError(fmt::format("{}: no shapes for the batch of one", get_name()));
    const bool channel_last = !(_graph() && _graph()->get_channel_first());
    ShapeList new_inputs;
    for (const auto& s : inputs) new_inputs.push_back(std::make_shared<AIShape>(s->add_batch_one(channel_last)));
    set_shapes(new_inputs, Direction::INPUT, Implementation::DL);
    set_shapes({std::make_shared<AIShape>(outputs[0]->add_batch_one(channel_last))}, Direction::OUTPUT,
               Implementation::DL);
    const Value axis = get_attribute("axis");
    // The axis follows its data axis: only a new leading axis moves the others by one place. Read
    // on the first input, or on the output where that input labels the axis otherwise (a
    // constant's batch above one beside data whose first axis the import made one of the sample).
    const bool on_input = inputs[0]->has_axis(value_axis(axis));
    const ShapeMap& old_map = (on_input ? inputs[0] : outputs[0])->get_shape_map();
    const ShapeMap& new_map =
        (on_input ? new_inputs[0] : get_shapes(Direction::OUTPUT, Implementation::DL).at(0))->get_shape_map();
    if (new_map.size() == old_map.size() + 1 && value_is_axis(axis, AIShapeMap::BATCH) == false) {
        const AIShapeMap a = value_axis(axis);
        const auto it = std::find(old_map.begin(), old_map.end(), a);
        if (it == old_map.end()) throw KeyError(fmt::format("axis {} not in {}", axis.str(), outputs[0]->str()));
        set_attribute("axis", axis_value(new_map[static_cast<std::size_t>(it - old_map.begin()) + 1]));
    } else {
        set_attribute("axis", axis);
    }
    return true;
}

std::int64_t Concat::estimate_activations_size(Context* context) const {
    const std::int64_t base = AILayer::estimate_activations_size(context);
    const ShapeList& ins = get_shapes(Direction::INPUT);
    if (ins.empty() || !ins[0]) throw IndexError(fmt::format("{}: no input shape", get_name()));
    return base - ins[0]->get_padded_sample_size(get_format("in_0").get(), true);
}

static int concat_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "CONCATENATION") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

const LayerClassInfo Concat::class_record{
    .name = "Concat",
    .layer_type = AILayerType::CONCAT,
    .operators = {.keras = {"Concatenate"}, .onnx = {"Concat", "QLinearConcat"}, .tflite = {"CONCATENATION"}},
    .construct = &construct_layer<Concat>,
    .import_keras_layer = &import_keras_concat,
    .import_onnx_layer = &Concat::import_onnx_layer,
    .import_tflite_layer = &Concat::import_tflite_layer,
    .get_tflite_params_count = &concat_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators =
        [] {
            LambdaOperators ops;
            ops.insert_or_assign("ConcatV2", [](const Value&) {
                ValueMap description;
                description.insert_or_assign("layer_type", "CONCAT");
                return Value(ValueList{Value(ValueList{Value(std::move(description)), Value(ValueList{})})});
            });
            return ops;
        },
    .get_description = &Concat::get_description,
    .get_keras_short_name = &Concat::_get_keras_short_name,
    .rewrites = {{RewriteKind::OPT_ADD_BATCH_ONE, &join_wants_batch_one, &concat_add_batch_one}},
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
