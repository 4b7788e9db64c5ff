/*
 * Stands in for operators that produce no layer, through static hooks gathered into one class
 * record. The Keras and ONNX imports return an empty list, while the TFLite import throws. The
 * operators it claims are read back from that record, and report entries are completed according
 * to their tool box.
 */
#include "irs/objects/layers/no_layer.hpp"

#include "irs/objects/operator_descriptor.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane {

std::vector<AILayerDescription> NoLayer::import_keras_layer(const KerasImportCall&) {
    return {};
}

std::vector<AILayerDescription> NoLayer::import_onnx_layer(const OnnxImportCall&) {
    return {};
}

std::vector<TfliteImportedLayer> NoLayer::import_tflite_layer(const TfliteImportCall& call) {
    // Throwing on each path is what makes the [[noreturn]] declaration true; a return added here
    // would be undefined behaviour.
    throw AssertionError("Unexpected raw layer type: " + call.layer_type());
}

std::vector<std::string> NoLayer::get_supported_layers(DLFramework deep_learning_framework) {
    return class_record.operators.of(deep_learning_framework);
}

std::vector<std::string> NoLayer::get_supported_layers(const std::string& deep_learning_framework) {
    // The name is resolved to an enum member first, so both overloads answer from the same record.
    const auto framework = ai_enum_from_name<DLFramework>(deep_learning_framework);
    if (!framework) return {};
    return get_supported_layers(*framework);
}

void NoLayer::get_description(OperatorDescriptor& op_desc) {
    // An entry of another tool box, ONNX included, passes through both tests unchanged.
    if (op_desc.toolbox() == DLFramework::KERAS) {
        op_desc.set_category("regularization layer");
        op_desc.set_description("Performs regularization during the training phase");
        op_desc.set_dropped();
    }
    if (op_desc.toolbox() == DLFramework::TFLITE) {
        op_desc.set_category("core layers");
        op_desc.set_description("Split a tensor into a list of tensor");
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        op_desc.add_notes("only the case where num_splits is 1 is supported");
    }
}

// With only the ONNX list filled, a Keras or TFLite query finds no operator named here.
const LayerClassInfo NoLayer::class_record{
    .name = "NoLayer",
    .operators = {.onnx = {"Constant"}},
    .import_keras_layer = &NoLayer::import_keras_layer,
    .import_onnx_layer = &NoLayer::import_onnx_layer,
    .import_tflite_layer = &NoLayer::import_tflite_layer,
    .add_equivalence_to_custom_objects = &NoLayer::add_equivalence_to_custom_objects,
    .add_keras_tensorflow_op_layer = &NoLayer::add_keras_tensorflow_op_layer,
    .get_lambda_operators = &NoLayer::get_lambda_operators,
    .get_description = &NoLayer::get_description,
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
