#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/normalization/lp_normalization.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

AILayerDescription as_normalization(AILayerDescription d) {
    d.layer_type = AILayerType::NORMALIZATION;
    return d;
}

// The lower bound TFLite's float kernel puts on the norm.
constexpr double kTfliteEpsilon = 1e-6;

// int8 codes with the scale 1/128 and zero point 0 the framework fixes for this output.
bool is_unit_int8(const AIFormat& f) {
    if (f.get_format_type() != AIFormatType::SIGNED || f.get_bit_size() != 8) return false;
    const std::vector<double> s = f.get_scale(std::vector<double>{});
    const std::vector<std::int64_t> z = f.get_zero_ints();
    return s.size() == 1 && s[0] == 1.0 / 128.0 && (z.empty() || (z.size() == 1 && z[0] == 0));
}

bool is_int8(const AIFormat& f) {
    return f.get_format_type() == AIFormatType::SIGNED && f.get_bit_size() == 8 && f.get_scale() &&
           f.get_scale()->size() == 1;
}

}  // namespace

Normalization::Normalization(AILayerDescription description)
    : AILayer(as_normalization(std::move(description)), {"p", "epsilon"},
              std::vector<std::string>{"orig_axis", "ir_axis"}) {}

std::optional<ValueMap> Normalization::_get_complexity(const ShapeList&, const ShapeList& out_shapes) {
    if (out_shapes.empty() || !out_shapes.front()) return std::nullopt;
    return _to_complexity(3 * out_shapes.front()->get_sample_size());
}

AILayer::ComputedShapes Normalization::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                      const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("Normalization {} has no input shape", get_name()));
    const AIShape& in = *input_shapes.front();
    // TFLite's kernel reads the size of a last axis a scalar does not have and writes no output
    // (its runners hand back the buffer as it was); ONNX's axis must be within the rank.
    if (in.size() == 0)
        throw InvalidModelError(fmt::format(
            "Normalization {}: its input is a scalar (rank 0), which has no axis to normalise along; TFLite's "
            "L2_NORMALIZATION computes no value for one (its kernel reads the size of a last axis the scalar lacks)",
            get_name()));
    set_attribute("ir_axis", axis_value(axis_at_position(
                                 *this, "Normalization", get_attribute("orig_axis", Value(std::int64_t{-1})).as_int(), in)));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {input_shapes.front()};
    return out;
}

bool Normalization::_optimize_add_batch_one() {
    const ShapeList old_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    _base_optimize_add_batch_one();
    move_orig_axis_past_batch_one(*this, old_inputs, "Normalization");
    return true;
}

void Normalization::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    if (axis != AIShapeMap::BATCH && axis != AIShapeMap::H && axis != AIShapeMap::W && axis != AIShapeMap::CH)
        throw NotImplementedError(fmt::format("Normalization {}: its {} axis has no place in the kernel's (n, h, w, ch) "
                                              "tensors",
                                              get_name(), ai_enum_name(axis)));
    if (!ins.empty() && ins[0]) refuse_axes_outside_nhwc(*ins[0], fmt::format("Normalization {}", get_name()));
    const AIFormatPtr in = get_format("in_0");
    const AIFormatPtr out = get_format("out_0");
    const bool integer = get_attribute("p").as_int() == 2 && in && out && is_int8(*in) && is_unit_int8(*out);
    if (integer) {
        set_format("c_in_0", in);
        set_format("c_out_0", out);
    } else {
        set_all_float();
    }
    _set_c_activation_shapes();
}

std::vector<std::string> Normalization::get_c_functions() const {
    return {"lpNormalization", "forward_lpNormalization", "lpNormalization", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> Normalization::render_layer_params(const CConf&) {
    const int axis = to_c(value_axis(get_attribute("ir_axis")));
    return {_render_scalar({"axis", "p", "eps"},
                           {std::to_string(axis), std::to_string(get_attribute("p").as_int()),
                            py::float32_repr(static_cast<float>(get_attribute("epsilon").as_double()))}),
            {}};
}

OnnxTensorNode Normalization::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                   const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    const auto pos = outs.front()->index_of(axis);
    if (!pos)
        throw NotImplementedError(fmt::format("ONNX export of Normalization {}: its output {} has no {} axis", get_name(),
                                              outs.front()->str(), ai_enum_name(axis)));
    const double epsilon = get_attribute("epsilon").as_double();
    const std::int64_t p = get_attribute("p").as_int();
    if (epsilon != 0.0 && p != 2)
        throw NotImplementedError(fmt::format("ONNX export of Normalization {}: LpNormalization has no lower bound "
                                              "for the norm (epsilon {}, p {})",
                                              get_name(), epsilon, p));
    const std::string base = fmt::format("LpNormalization_{}", index);
    OnnxTensorNode out;
    tensors.resize(1);
    if (epsilon != 0.0) {
        // TFLite's bound: x / max(||x||, epsilon) along the axis. LpNormalization has no bound,
        // so the norm is written out: ReduceL2 (the axis kept), Max with epsilon, Div.
        const std::string x = tensors.front();
        out.initializers.push_back(
            onnx_float_tensor(base + "_eps", NdArray::full({1}, static_cast<float>(epsilon), DType::Float32)));
        out.nodes.push_back(onnx_node("ReduceL2", {x}, {base + "_norm"}, base + "_norm"));
        add_onnx_attribute(out.nodes.back(), "axes", std::vector<std::int64_t>{static_cast<std::int64_t>(*pos)});
        add_onnx_attribute(out.nodes.back(), "keepdims", std::int64_t{1});
        out.nodes.push_back(onnx_node("Max", {base + "_norm", base + "_eps"}, {base + "_bounded"}, base + "_bounded"));
        out.nodes.push_back(onnx_node("Div", {x, base + "_bounded"}, {base + "_out_0"}, base));
        out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values()));
        return out;
    }
    out.nodes.push_back(onnx_node("LpNormalization", tensors, {base + "_out_0"}, base));
    add_onnx_attribute(out.nodes.back(), "axis", static_cast<std::int64_t>(*pos));
    add_onnx_attribute(out.nodes.back(), "p", p);
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values()));
    return out;
}

// ---------------------------------------------------------------- import

int Normalization::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "L2_NORMALIZATION") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::vector<TfliteImportedLayer> Normalization::import_tflite_layer(const TfliteImportCall& call) {
    const std::string what = fmt::format("Operator {} (L2_NORMALIZATION)", call.index);
    if (const auto* o = call.raw_layer.builtin_options_as_L2NormOptions())
        if (o->fused_activation_function() != tflite::ActivationFunctionType::NONE)
            throw NotImplementedError(fmt::format("{} with a fused activation (the framework runs none)", what));
    AILayerDescription d;
    d.layer_type = AILayerType::NORMALIZATION;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(std::int64_t{-1}));
    d.attributes->insert_or_assign("p", Value(std::int64_t{2}));
    d.attributes->insert_or_assign("epsilon", Value(kTfliteEpsilon));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

std::vector<AILayerDescription> Normalization::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = onnx_node_attributes(call);
    const std::int64_t p = attr.contains("p") ? attr.at("p").as_int() : 2;
    if (p != 1 && p != 2)
        throw InvalidModelError(fmt::format("LpNormalization node {}: p = {} (1 or 2 expected)", call.layer_name, p));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::NORMALIZATION;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(attr.contains("axis") ? attr.at("axis").as_int() : -1));
    d.attributes->insert_or_assign("p", Value(p));
    d.attributes->insert_or_assign("epsilon", Value(0.0));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {std::move(d)};
}

const LayerClassInfo Normalization::class_record{
    .name = "Normalization",
    .layer_type = AILayerType::NORMALIZATION,
    .operators = {{}, {"LpNormalization"}, {"L2_NORMALIZATION"}},
    .construct = &construct_layer<Normalization>,
    .import_onnx_layer = &Normalization::import_onnx_layer,
    .import_tflite_layer = &Normalization::import_tflite_layer,
    .get_tflite_params_count = &Normalization::get_tflite_params_count,
    // An ONNX axis is a position of the node's channel-first shape.
    .is_onnx_channel_first = [](Logger*, AILayerType) { return true; },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("normalization function");
            if (op_desc.toolbox() == DLFramework::TFLITE) {
                op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8"});
                op_desc.set_description("L2 normalization along the last axis");
                op_desc.add_notes("int8: output scale 1/128, zero point 0; no fused activation");
            } else {
                op_desc.set_input_data_types(std::vector<std::string>{"float32"});
                op_desc.set_description("Lp normalization (p 1 or 2) along one axis");
            }
        },
    .bases = {&InPlaceLayer::class_record},
};

}  // namespace corvane
