#include "irs/objects/layers/detection/detection.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/tflite/flexbuffer_options.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

AILayerDescription typed(AILayerDescription d, AILayerType t) {
    d.layer_type = t;
    return d;
}

std::string layer_text(const AILayer& l) {
    return fmt::format("{} layer {} ({})", l.get_type(), l.get_name(), l.get_original_layer_type().value_or("?"));
}

[[noreturn]] void no_kernel(const AILayer& l, const char* step) {
    throw NotImplementedError(fmt::format("{} of {}: the operator has no C implementation", step, layer_text(l)));
}

// The named options of a custom operator, read after the buffer is verified.
ValueMap custom_options(const TfliteImportCall& call, const std::string& what) {
    const std::vector<std::uint8_t> bytes = get_custom_options(call.model, call.raw_layer);
    return read_flexbuffer_map(bytes, what);
}

const Value& option(const ValueMap& options, const std::string& key, const std::string& what) {
    if (!options.contains(key)) throw InvalidModelError(fmt::format("{}: its custom options lack '{}'", what, key));
    return options.at(key);
}

bool is_number(const Value& v) { return v.is_int() || v.is_double(); }

void describe_custom(OperatorDescriptor& op_desc) {
    op_desc.set_category("custom layer");
    op_desc.set_not_supported();
    op_desc.set_custom();
}

}  // namespace

// ---------------------------------------------------------------- Detection

Detection::Detection(AILayerDescription description)
    : AILayer(typed(std::move(description), AILayerType::DETECTION), {}, ValueMap{}) {}

AILayer::ComputedShapes Detection::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>&) {
    if (input_shapes.size() != 3)
        throw AssertionError(fmt::format("Detection has always 3 inputs, found {}", input_shapes.size()));
    const std::int64_t top_k = get_attribute("top_k").as_int();
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(ShapeValues{1, top_k < 0 ? 1 : top_k, 6})};
    return out;
}

std::optional<ValueMap> Detection::_get_complexity(const ShapeList&, const ShapeList&) { no_kernel(*this, "Complexity"); }
std::vector<std::string> Detection::get_c_functions() const { no_kernel(*this, "C functions"); }
std::pair<std::vector<std::string>, std::vector<CConf>> Detection::render_layer_params(const CConf&) {
    no_kernel(*this, "C parameters");
}

void Detection::check_c_implementation(const OptimizationObjective*, Context*) {
    throw NotImplementedError(fmt::format("{} layer C code is not available (layer {})",
                                          get_original_layer_type().value_or("Detection"), get_name()));
}

std::vector<TfliteImportedLayer> Detection::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    const std::string what = fmt::format("Operator {} ({})", call.index, type);
    const ValueMap options = custom_options(call, what);
    const Value& classes = option(options, "num_classes", what);
    const Value& detections = option(options, "max_detections", what);
    const Value& threshold = option(options, "nms_score_threshold", what);
    if (!classes.is_int() || !detections.is_int() || !is_number(threshold))
        throw InvalidModelError(fmt::format("{}: num_classes {}, max_detections {} and nms_score_threshold {} are no "
                                            "numbers of their kinds",
                                            what, classes.repr(), detections.repr(), threshold.repr()));
    const auto* outputs = call.raw_layer.outputs();
    const std::size_t n_outputs = outputs ? outputs->size() : 0;
    // One layer output cannot stand for the boxes, classes, scores and count: a graph of one
    // would drop three of them.
    if (n_outputs != 1)
        throw NotImplementedError(fmt::format(
            "{} layer C code is not available: {} (num_classes {}, max_detections {}, nms_score_threshold {}) gives {} "
            "outputs, which a layer of one output cannot represent",
            type, what, classes.as_int(), detections.as_int(), threshold.is_int() ? double(threshold.as_int()) : threshold.as_double(),
            n_outputs));
    AILayerDescription d;
    d.layer_type = AILayerType::DETECTION;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("num_classes", classes);
    d.attributes->insert_or_assign("top_k", detections);
    d.attributes->insert_or_assign("min_confidence", threshold);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

int Detection::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "TFLite_Detection_PostProcess") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

const LayerClassInfo Detection::class_record{
    .name = "Detection",
    .layer_type = AILayerType::DETECTION,
    .operators = {.keras = {}, .onnx = {}, .tflite = {"TFLite_Detection_PostProcess"}},
    .construct = &construct_layer<Detection>,
    .import_tflite_layer = &Detection::import_tflite_layer,
    .get_tflite_params_count = &Detection::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &describe_custom,
    .bases = {&ComputationLayer::class_record},
};

// ---------------------------------------------------------------- Predict

Predict::Predict(AILayerDescription description)
    : AILayer(typed(std::move(description), AILayerType::PREDICT), {"num_outputs", "weight_thr"},
              std::vector<std::string>{}) {}

AILayer::ComputedShapes Predict::compute_shapes(AIGraph*, const ShapeList&, const std::optional<ValueArrays>&) {
    no_kernel(*this, "Shape computation");
}
std::optional<ValueMap> Predict::_get_complexity(const ShapeList&, const ShapeList&) { no_kernel(*this, "Complexity"); }
std::vector<std::string> Predict::get_c_functions() const { no_kernel(*this, "C functions"); }
std::pair<std::vector<std::string>, std::vector<CConf>> Predict::render_layer_params(const CConf&) {
    no_kernel(*this, "C parameters");
}

void Predict::check_c_implementation(const OptimizationObjective*, Context*) {
    throw NotImplementedError(fmt::format("{} not supported (layer {})", get_original_layer_type().value_or("Predict"),
                                          get_name()));
}

std::vector<TfliteImportedLayer> Predict::import_tflite_layer(const TfliteImportCall& call) {
    const std::string what = fmt::format("Operator {} ({})", call.index, call.layer_type());
    const ValueMap options = custom_options(call, what);
    const Value& n = option(options, "num_output", what);
    const Value& thr = option(options, "weight_threshold", what);
    if (!n.is_int() || !is_number(thr))
        throw InvalidModelError(fmt::format("{}: num_output {} and weight_threshold {} are no numbers of their kinds",
                                            what, n.repr(), thr.repr()));
    AILayerDescription d;
    d.layer_type = AILayerType::PREDICT;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("num_outputs", n);
    d.attributes->insert_or_assign("weight_thr", thr);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

int Predict::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "Predict") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

const LayerClassInfo Predict::class_record{
    .name = "Predict",
    .layer_type = AILayerType::PREDICT,
    .operators = {.keras = {}, .onnx = {}, .tflite = {"Predict"}},
    .construct = &construct_layer<Predict>,
    .import_tflite_layer = &Predict::import_tflite_layer,
    .get_tflite_params_count = &Predict::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &describe_custom,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
