// The gradient of a ReLU (training domain): model side, C side, ONNX import.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/training/training_ops.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

// Models the gradient of a ReLU as a layer with two inputs, the incoming gradient and the ReLU's
// own input, and one output shaped like the gradient. The ONNX import gives the output the
// gradient's format, and the constructor fixes the layer type. The shape computation then requires
// both inputs to have identical shapes, and the C check requires float for both inputs and the
// output before it sets up the C side.
AILayerDescription as_relu_grad(AILayerDescription d) {
    d.layer_type = AILayerType::RELU_GRAD;
    return d;
}

}  // namespace

// Whatever type the description arrives with is replaced before the AILayer base sees it.
ReluGrad::ReluGrad(AILayerDescription description)
    : AILayer(as_relu_grad(std::move(description)), {}, std::vector<std::string>{}) {}

// Counts two operations per element, so a sample size of 100 gives 200. An unknown gradient shape
// gives no estimate.
std::optional<ValueMap> ReluGrad::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    if (in_shapes.empty() || !in_shapes.front()) return std::nullopt;
    return _to_complexity(2 * in_shapes.front()->get_sample_size());
}

// Equal element counts are not enough here: (2, 3) and (3, 2) both hold 6 values, yet they are
// refused because the dimension lists differ.
AILayer::ComputedShapes ReluGrad::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                 const std::optional<ValueArrays>&) {
    if (input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw InvalidModelError(fmt::format(
            "ReluGrad {} needs the gradient of the ReLU's output and the ReLU's input", get_name()));
    // The kernel pairs the elements one by one: no broadcasting.
    if (input_shapes[0]->get_values() != input_shapes[1]->get_values())
        throw InvalidModelError(
            fmt::format("ReluGrad {}: the ReLU's input {} is not of the gradient's shape {}",
                        get_name(), to_string(*input_shapes[1]), to_string(*input_shapes[0])));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    // The output points to the same shape object as the gradient; it is not a copy.
    out.output_shapes = {input_shapes[0]};
    return out;
}

void ReluGrad::check_c_implementation(const OptimizationObjective*, Context*) {
    // A missing format counts as not float. An output left without a format by the import
    // therefore ends in the error below and not in a null dereference.
    auto is_float = [&](const char* key) {
        const AIFormatPtr f = get_format(key);
        return f && f->is_float();
    };
    if (!is_float("in_0") || !is_float("in_1") || !is_float("out_0")) {
        throw NotImplementedError(
            fmt::format("ReluGrad {} not supported because of formats {{{}}} (float only)",
                        get_name(), training_formats_text(*this)));
    }
    // Runs after the check, so a refused layer throws before its C formats and shapes are touched.
    _keep_original_formats();
    _set_c_activation_shapes();
}

std::vector<std::string> ReluGrad::get_c_functions() const {
    return {"relugrad", "backward_relugrad", "relugrad", ""};
}

std::vector<AILayerDescription> ReluGrad::import_onnx_layer(const OnnxImportCall& call) {
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::RELU_GRAD;
    d.attributes = std::make_shared<ValueMap>();
    // Must come before the lookup of in_0 below, which reads what this call stores in the
    // description. If in_0 is not there, out_0 stays unset.
    take_input_formats(call, d);
    // dX is of dY's type.
    if (const auto dy = d.formats.find("in_0"); dy != d.formats.end())
        d.formats.insert_or_assign("out_0", dy->second);
    return {std::move(d)};
}

// The base is the plain AILayer because there is one output; the accumulator and the loss, with
// two each, name MultipleOutputLayer.
const LayerClassInfo ReluGrad::class_record{
    .name = "ReluGrad",
    .layer_type = AILayerType::RELU_GRAD,
    .operators = {{}, {"ReluGrad"}, {}},
    .construct = &construct_layer<ReluGrad>,
    .import_onnx_layer = &ReluGrad::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("activation gradient layer");
            op_desc.set_description(
                "Computes the gradient of a ReLU with respect to its input: the incoming gradient "
                "where the ReLU's input is positive, else 0. Supports the ONNX ReluGrad operator "
                "of training graphs.");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "float32"});
            op_desc.set_output_data_types(std::vector<std::string>{"float32"});
            op_desc.add_notes(std::vector<std::string>{
                "Input 0: gradient of the ReLU's output (dY).",
                "Input 1: the ReLU's input (X), of dY's shape (no broadcasting).",
                "Output: dX = dY where X > 0, else 0 (X = 0 gives 0).",
                "float32 only in the C implementation.",
                "This is an ONNX training operator and not present in standard Keras/TensorFlow."});
        },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
