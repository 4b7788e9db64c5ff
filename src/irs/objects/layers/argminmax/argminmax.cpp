#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/argminmax/argminmax.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/n_runs.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

AILayerDescription as_argminmax(AILayerDescription d) {
    d.layer_type = AILayerType::ARGMINMAX;
    return d;
}

AIFormatPtr index_format() { return std::make_shared<AIFormat>(AIFormatType::SIGNED, 32); }

bool is_byte_integer(const AIFormat& f) {
    return (f.get_format_type() == AIFormatType::SIGNED || f.get_format_type() == AIFormatType::UNSIGNED) &&
           f.get_bit_size() == 8;
}

}  // namespace

ArgMinMax::ArgMinMax(AILayerDescription description)
    : AILayer(as_argminmax(std::move(description)), {},
              std::vector<std::string>{"is_min", "orig_axis", "keepdims", "select_last_index", "ir_axis"}) {}

bool ArgMinMax::is_min() const { return get_attribute("is_min", Value(std::int64_t{0})).truthy(); }

AILayer::ComputedShapes ArgMinMax::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("ArgMinMax {} has no input shape", get_name()));
    const AIShape& in = *input_shapes.front();
    const AIShapeMap axis =
        axis_at_position(*this, "ArgMinMax", get_attribute("orig_axis", Value(std::int64_t{0})).as_int(), in);
    set_attribute("ir_axis", axis_value(axis));
    const bool keep = get_attribute("keepdims", Value(std::int64_t{0})).truthy();
    ShapeValues values;
    ShapeMap map;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const AIShapeMap a = in.get_shape_map()[i];
        if (a == axis && !keep) continue;
        values.push_back(a == axis ? 1 : in.get_values()[i]);
        map.push_back(a);
    }
    // Over the channels of a channel-last tensor the innermost axis left takes their name, as a
    // reduction's does: a channel-first output then moves the model's last axis in front of the
    // others for an arg max as for a mean (the buffer's element order is the same).
    const bool channels_last = !in.get_shape_map().empty() && in.get_shape_map().back() == AIShapeMap::CH;
    if (!keep && axis == AIShapeMap::CH && channels_last && !map.empty()) {
        auto it = std::find(map.begin(), map.end(), AIShapeMap::W);
        if (it == map.end()) it = std::find(map.begin(), map.end(), AIShapeMap::H);
        if (it == map.end()) it = std::prev(map.end());
        if (*it != AIShapeMap::BATCH) *it = AIShapeMap::CH;
    }
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(std::move(values), std::move(map))};
    return out;
}

AIFormatMap ArgMinMax::compute_formats(AIGraph& graph, bool) {
    AIFormatMap formats = AILayer::compute_formats(graph);
    formats.insert_or_assign("out_0", index_format());
    return formats;
}

void ArgMinMax::check_c_implementation(const OptimizationObjective*, Context*) {
    const AIFormatPtr in = get_format("in_0");
    // Integer codes order as their real values (one positive scale), so they are compared as they are.
    set_format("c_in_0", is_byte_integer(*in) ? in : AIFormat::get_default_float32());
    set_format("c_out_0", index_format());
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    // The axes outside h, w and ch must lead the code's channel-last order (counted into n): a
    // channel-first labelling lists the channel before them.
    if (!ins.empty() && ins[0])
        for (AIShapeMap x : ins[0]->get_shape_map())
            if (x != AIShapeMap::BATCH && x != AIShapeMap::H && x != AIShapeMap::W && x != AIShapeMap::CH &&
                ins[0]->get_value(x) != 1 && !folded_into_n(ins[0]->to_c_channel_last(), x))
                throw NotImplementedError(fmt::format("ArgMinMax {}: the {} axis of its input {} has no place in the "
                                                      "kernel's (n, h, w, ch) tensors",
                                                      get_name(), ai_enum_name(x), ins[0]->str()));
    _set_c_activation_shapes();
}

std::vector<std::string> ArgMinMax::get_c_functions() const {
    return {"argminmax", "forward_argminmax", "argminmax", ""};
}

bool ArgMinMax::_optimize_add_batch_one() {
    const ShapeList old_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    const bool changed = _base_optimize_add_batch_one();
    move_orig_axis_past_batch_one(*this, old_inputs, "ArgMinMax");
    return changed;
}

std::pair<std::vector<std::string>, std::vector<CConf>> ArgMinMax::render_layer_params(const CConf&) {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    AIShapeMap ir_axis = value_axis(get_attribute("ir_axis"));
    // An axis counted into the tensors' n (read on the code's channel-last view): the lines run
    // along the middle of n, between the samples of the n axes outside and inside it.
    std::optional<NRun> run;
    if (!ins.empty() && ins[0]) run = n_run(ins[0]->to_c_channel_last(), ir_axis);
    if (run) ir_axis = AIShapeMap::BATCH;
    const int axis = to_c(ir_axis);
    const int last = get_attribute("select_last_index", Value(std::int64_t{0})).truthy() ? 1 : 0;
    std::vector<std::string> fields = _render_scalar({"axis", "is_min", "select_last"},
                                                     {std::to_string(axis), is_min() ? "1" : "0", std::to_string(last)});
    if (run && run->outer != 1) fields.push_back(fmt::format(".n_outer = {}", run->outer));
    if (run && run->inner != 1) fields.push_back(fmt::format(".n_inner = {}", run->inner));
    return {fields, {}};
}

std::tuple<bool, bool, std::string> ArgMinMax::has_onnx_corresponding_layer() const {
    return {true, false, is_min() ? "ArgMin" : "ArgMax"};
}

OnnxTensorNode ArgMinMax::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                               const std::vector<AILayerPtr>&, bool, bool) {
    const auto [ins, outs] = onnx_export_shapes(*this, tensors);
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    const auto pos = ins.front()->index_of(axis);
    if (!pos)
        throw NotImplementedError(fmt::format("ONNX export of ArgMinMax {}: its input {} has no {} axis", get_name(),
                                              ins.front()->str(), to_string(axis)));
    const std::string op = is_min() ? "ArgMin" : "ArgMax";
    const std::string base = fmt::format("{}_{}", op, index);
    const std::int32_t type = onnx_export_type(*this, "out_0");
    const std::string result = base + "_out_0";
    const bool keep = get_attribute("keepdims", Value(std::int64_t{0})).truthy();
    // The node's own output sizes. Over a model batch above one, which the batch-of-one rewrite
    // made a data axis behind a batch of one, the input has one axis more than the model's and
    // the output kept the model's rank: the node's output is reshaped to it (the same elements in
    // the same order, only axes of one differ).
    std::vector<std::int64_t> node_dims = ins.front()->get_values();
    if (keep) node_dims[*pos] = 1;
    else node_dims.erase(node_dims.begin() + static_cast<std::ptrdiff_t>(*pos));
    const std::vector<std::int64_t> out_dims = outs.front()->get_values();
    const auto count = [](const std::vector<std::int64_t>& d) {
        std::int64_t n = 1;
        for (std::int64_t v : d) n *= v;
        return n;
    };
    if (count(node_dims) != count(out_dims))
        throw NotImplementedError(fmt::format("ONNX export of ArgMinMax {}: its output {} is not the {} of its input {} "
                                              "along axis {}",
                                              get_name(), outs.front()->str(), op, ins.front()->str(), *pos));
    // Without its axis in a part laid out channels first, the node's result holds the output's
    // axes in another order (the input's (1, C, H, W) leaves (1, H, W) where the output, the
    // model's (1, H, W) read channel last, is exported (1, W, H)): moved, not reshaped, into it.
    const std::vector<std::int64_t> order = keep ? std::vector<std::int64_t>{}
                                                 : dropped_axis_order(*ins.front(), *pos, *outs.front());
    const bool reshaped = order.empty() && node_dims != out_dims;
    const bool moved = !order.empty();
    const std::string raw = type == onnx::TensorProto::INT64 && !reshaped && !moved ? result : base + "_int64";
    OnnxTensorNode out;
    tensors.resize(1);
    out.outputs.push_back(make_tensor_value_info(result, type, out_dims));
    out.nodes.push_back(onnx_node(op, tensors, {raw}, base));
    add_onnx_attribute(out.nodes.back(), "axis", static_cast<std::int64_t>(*pos));
    add_onnx_attribute(out.nodes.back(), "keepdims", keep ? std::int64_t{1} : std::int64_t{0});
    if (get_attribute("select_last_index", Value(std::int64_t{0})).truthy())
        add_onnx_attribute(out.nodes.back(), "select_last_index", std::int64_t{1});
    std::string last = raw;
    if (moved) {
        const std::string shaped = type == onnx::TensorProto::INT64 ? result : base + "_moved";
        out.nodes.push_back(onnx_node("Transpose", {raw}, {shaped}, base + "_transpose"));
        add_onnx_attribute(out.nodes.back(), "perm", order);
        last = shaped;
    }
    if (reshaped) {
        const std::string shaped = type == onnx::TensorProto::INT64 ? result : base + "_reshaped";
        out.initializers.push_back(onnx_int64_tensor(base + "_shape", out_dims));
        out.nodes.push_back(onnx_node("Reshape", {raw, base + "_shape"}, {shaped}, base + "_reshape"));
        last = shaped;
    }
    if (last != result) {
        out.nodes.push_back(onnx_node("Cast", {last}, {result}, base + "_cast"));
        add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(type));
    }
    return out;
}

// ---------------------------------------------------------------- import

int ArgMinMax::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "ARG_MAX" || layer_type == "ARG_MIN") return 1;  // the axis
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::vector<TfliteImportedLayer> ArgMinMax::import_tflite_layer(const TfliteImportCall& call) {
    const bool min = call.layer_type() == "ARG_MIN";
    const std::string what = fmt::format("Operator {} ({})", call.index, min ? "ARG_MIN" : "ARG_MAX");
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    if (inputs.size() < 2 || !inputs[0] || !inputs[1]) throw InvalidModelError(what + " has no data or axis input");
    const auto axes = extract_array(call.tflite_helper, call.context, call.model, *inputs[1]);
    if (!axes) throw NotImplementedError(fmt::format("{} with its axis computed at run time", what));
    const std::vector<std::int64_t> values = axes->to_int64s();
    if (values.size() != 1)
        throw InvalidModelError(fmt::format("{}: its axis input holds {} values, not one", what, values.size()));
    AILayerDescription d;
    d.layer_type = AILayerType::ARGMINMAX;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("is_min", Value(std::int64_t{min ? 1 : 0}));
    d.attributes->insert_or_assign("orig_axis", Value(values[0]));
    d.attributes->insert_or_assign("keepdims", Value(std::int64_t{0}));
    d.attributes->insert_or_assign("select_last_index", Value(std::int64_t{0}));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

std::vector<AILayerDescription> ArgMinMax::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    auto get = [&](const char* name, std::int64_t fallback) {
        return attr.contains(name) ? attr.at(name).as_int() : fallback;
    };
    const std::string& op = call.layer_type;
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::ARGMINMAX;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("is_min", Value(std::int64_t{op == "ArgMin" ? 1 : 0}));
    d.attributes->insert_or_assign("orig_axis", Value(get("axis", 0)));
    d.attributes->insert_or_assign("keepdims", Value(std::int64_t{get("keepdims", 1) ? 1 : 0}));
    d.attributes->insert_or_assign("select_last_index", Value(std::int64_t{get("select_last_index", 0) ? 1 : 0}));
    return {std::move(d)};
}

const LayerClassInfo ArgMinMax::class_record{
    .name = "ArgMinMax",
    .layer_type = AILayerType::ARGMINMAX,
    .operators = {{}, {"ArgMax", "ArgMin"}, {"ARG_MAX", "ARG_MIN"}},
    .construct = &construct_layer<ArgMinMax>,
    .import_onnx_layer = &ArgMinMax::import_onnx_layer,
    .import_tflite_layer = &ArgMinMax::import_tflite_layer,
    .get_tflite_params_count = &ArgMinMax::get_tflite_params_count,
    // An ONNX axis is a position of the node's channel-first shape.
    .is_onnx_channel_first = [](Logger*, AILayerType) { return true; },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            if (op_desc.toolbox() != DLFramework::TFLITE && op_desc.toolbox() != DLFramework::ONNX) return;
            op_desc.set_category("Reduction layer");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
            op_desc.set_description("Index of the largest or smallest element along an axis (int32 output)");
        },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
