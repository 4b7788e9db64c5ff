// The class of the model-format operators the IR does not keep (ONNX "Constant": its value is
// folded into the consumers by the importer): importing one yields no layer. It only answers
// the factory's sweeps over the layer classes and is never instantiated, so every operation is
// a static member.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/dl_framework.hpp"

namespace corvane {

class OperatorDescriptor;

class NoLayer : public virtual AILayer {
public:
    NoLayer() = delete;

    // Keras and ONNX imports: no layer description.
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // No TFLite operator is claimed: AssertionError "Unexpected raw layer type: " + the
    // operator's type name.
    [[noreturn]] static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);

    // Registers nothing.
    static void add_equivalence_to_custom_objects(CustomLayersInformation* _custom_layers_info, bool _is_keras_3) {}
    static void add_keras_tensorflow_op_layer(CustomLayersInformation* _) {}
    static LambdaOperators get_lambda_operators() { return {}; }

    // ["Constant"] for ONNX, nothing for the other formats (the record's operator lists).
    static std::vector<std::string> get_supported_layers(DLFramework deep_learning_framework);
    // The same by the format's member name ("ONNX"); an unknown name claims nothing.
    static std::vector<std::string> get_supported_layers(const std::string& deep_learning_framework);
    // Completes a report entry per its tool box (Keras: dropped regularisation layer; TFLite:
    // single split).
    static void get_description(OperatorDescriptor& op_desc);

    // The class record: the dropped operators, the hooks above; no layer type, no construction.
    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
