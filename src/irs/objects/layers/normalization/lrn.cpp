#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/normalization/lrn.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/onnx_utils.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

AILayerDescription as_lrn(AILayerDescription d) {
    d.layer_type = AILayerType::LOCAL_RESPONSE_NORMALIZATION;
    return d;
}

std::string f32(double v) { return py::float32_repr(static_cast<float>(v)); }

}  // namespace

LocalResponseNormalization::LocalResponseNormalization(AILayerDescription description)
    : AILayer(as_lrn(std::move(description)), {"before", "after", "alpha", "beta", "bias"}, std::vector<std::string>{}) {}

std::optional<ValueMap> LocalResponseNormalization::_get_complexity(const ShapeList&, const ShapeList& out_shapes) {
    if (out_shapes.empty() || !out_shapes.front()) return std::nullopt;
    const std::int64_t window = 1 + get_attribute("before").as_int() + get_attribute("after").as_int();
    return _to_complexity((2 * window + 12) * out_shapes.front()->get_sample_size());
}

AILayer::ComputedShapes LocalResponseNormalization::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                                   const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("LocalResponseNormalization {} has no input shape", get_name()));
    if (!input_shapes.front()->index_of(AIShapeMap::CH))
        throw InvalidModelError(fmt::format("LocalResponseNormalization {}: its input {} has no channel axis",
                                            get_name(), to_string(*input_shapes.front())));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {input_shapes.front()};
    return out;
}

void LocalResponseNormalization::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (!ins.empty() && ins[0])
        refuse_axes_outside_nhwc(*ins[0], fmt::format("LocalResponseNormalization {}", get_name()));
    set_all_float();
    _set_c_activation_shapes();
}

std::vector<std::string> LocalResponseNormalization::get_c_functions() const {
    return {"lrn", "forward_lrn", "lrn", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> LocalResponseNormalization::render_layer_params(const CConf&) {
    return {_render_scalar({"before", "after", "alpha", "beta", "bias"},
                           {std::to_string(get_attribute("before").as_int()), std::to_string(get_attribute("after").as_int()),
                            f32(get_attribute("alpha").as_double()), f32(get_attribute("beta").as_double()),
                            f32(get_attribute("bias").as_double())}),
            {}};
}

OnnxTensorNode LocalResponseNormalization::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors,
                                                                std::int64_t index, const std::vector<AILayerPtr>&, bool,
                                                                bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const auto ch = outs.front()->index_of(AIShapeMap::CH);
    if (!ch || *ch != 1)
        throw NotImplementedError(fmt::format("ONNX export of LocalResponseNormalization {}: its output {} does not hold "
                                              "the channels on axis 1",
                                              get_name(), outs.front()->str()));
    const std::int64_t before = get_attribute("before").as_int(), after = get_attribute("after").as_int();
    const std::int64_t size = before + after + 1;
    // ONNX's window is floor((size - 1) / 2) channels before and the rest after.
    if (before != (size - 1) / 2)
        throw NotImplementedError(fmt::format("ONNX export of LocalResponseNormalization {}: a window of {} before and "
                                              "{} after has no LRN size",
                                              get_name(), before, after));
    const std::string base = fmt::format("LRN_{}", index);
    OnnxTensorNode out;
    tensors.resize(1);
    out.nodes.push_back(onnx_node("LRN", tensors, {base + "_out_0"}, base));
    add_onnx_attribute(out.nodes.back(), "size", size);
    add_onnx_attribute(out.nodes.back(), "alpha",
                       static_cast<float>(get_attribute("alpha").as_double() * static_cast<double>(size)));
    add_onnx_attribute(out.nodes.back(), "beta", static_cast<float>(get_attribute("beta").as_double()));
    add_onnx_attribute(out.nodes.back(), "bias", static_cast<float>(get_attribute("bias").as_double()));
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values()));
    return out;
}

// ---------------------------------------------------------------- import

int LocalResponseNormalization::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "LOCAL_RESPONSE_NORMALIZATION") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::vector<TfliteImportedLayer> LocalResponseNormalization::import_tflite_layer(const TfliteImportCall& call) {
    const std::string what = fmt::format("Operator {} (LOCAL_RESPONSE_NORMALIZATION)", call.index);
    const auto* o = call.raw_layer.builtin_options_as_LocalResponseNormalizationOptions();
    const std::int64_t radius = o ? o->radius() : 0;
    if (radius < 0) throw InvalidModelError(fmt::format("{}: radius {} is negative", what, radius));
    AILayerDescription d;
    d.layer_type = AILayerType::LOCAL_RESPONSE_NORMALIZATION;
    d.attributes = std::make_shared<ValueMap>();
    // The framework's window: radius channels on each side (as TensorFlow defines it).
    d.attributes->insert_or_assign("before", Value(radius));
    d.attributes->insert_or_assign("after", Value(radius));
    d.attributes->insert_or_assign("alpha", Value(o ? static_cast<double>(o->alpha()) : 0.0));
    d.attributes->insert_or_assign("beta", Value(o ? static_cast<double>(o->beta()) : 0.0));
    d.attributes->insert_or_assign("bias", Value(o ? static_cast<double>(o->bias()) : 0.0));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

std::vector<AILayerDescription> LocalResponseNormalization::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = onnx_node_attributes(call);
    const std::string what = fmt::format("LRN node {}", call.layer_name);
    if (!attr.contains("size")) throw InvalidModelError(fmt::format("{} has no size", what));
    const std::int64_t size = attr.at("size").as_int();
    if (size < 1) throw InvalidModelError(fmt::format("{}: size {} is below 1", what, size));
    auto number = [&](const char* name, double fallback) {
        if (!attr.contains(name)) return fallback;
        const Value& v = attr.at(name);
        if (!v.is_double() && !v.is_int()) throw InvalidModelError(fmt::format("{}: {} {} is no number", what, name, v.str()));
        return v.as_double();
    };
    // As ONNX Runtime and the ONNX reference compute it: the float32 alpha divided by size in float32.
    const float alpha = static_cast<float>(number("alpha", 1e-4)) / static_cast<float>(size);
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::LOCAL_RESPONSE_NORMALIZATION;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("before", Value((size - 1) / 2));
    d.attributes->insert_or_assign("after", Value(size - 1 - (size - 1) / 2));
    d.attributes->insert_or_assign("alpha", Value(static_cast<double>(alpha)));
    d.attributes->insert_or_assign("beta", Value(number("beta", 0.75)));
    d.attributes->insert_or_assign("bias", Value(number("bias", 1.0)));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {std::move(d)};
}

const LayerClassInfo LocalResponseNormalization::class_record{
    .name = "LocalResponseNormalization",
    .layer_type = AILayerType::LOCAL_RESPONSE_NORMALIZATION,
    .operators = {{}, {"LRN"}, {"LOCAL_RESPONSE_NORMALIZATION"}},
    .construct = &construct_layer<LocalResponseNormalization>,
    .import_onnx_layer = &LocalResponseNormalization::import_onnx_layer,
    .import_tflite_layer = &LocalResponseNormalization::import_tflite_layer,
    .get_tflite_params_count = &LocalResponseNormalization::get_tflite_params_count,
    .is_onnx_channel_first = [](Logger*, AILayerType) { return true; },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("normalization function");
            op_desc.set_input_data_types(std::vector<std::string>{"float32"});
            op_desc.set_description("Local response normalization across the channels");
        },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
