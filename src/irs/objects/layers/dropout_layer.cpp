#include <nlohmann/json.hpp>

#include "irs/objects/layers/dropout_layer.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"

#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

std::vector<AILayerDescription> Dropout::import_keras_layer(const KerasImportCall&) { return {}; }

std::vector<AILayerDescription> Dropout::import_onnx_layer(const OnnxImportCall& call) {
    // A training_mode input may ask for the training form, which drops elements at random.
    if (!onnx_input_name(call, 2).empty())
        throw NotImplementedError(fmt::format("Dropout node of '{}': a training_mode input (the training form drops "
                                              "elements at random); only the inference form, an identity, is imported",
                                              onnx_input_name(call, 0)));
    AILayerDescription d;
    d.layer_type = AILayerType::IDENTITY;
    d.attributes = std::make_shared<ValueMap>();
    // In inference the ratio changes nothing: the identity reads the data alone.
    d.attributes->insert_or_assign("chain_inputs", Value(ValueList{Value(std::int64_t{0})}));
    return {d};
}

void Dropout::get_description(OperatorDescriptor& op_desc) {
    const bool augments = op_desc.toolbox() == DLFramework::KERAS && op_desc.name().rfind("Random", 0) == 0;
    op_desc.set_category(augments ? "image augmentation layer" : "regularization layer");
    op_desc.set_description(augments ? "Augments the images during the training phase"
                                     : "Performs regularization during the training phase");
    op_desc.set_dropped();
}

const LayerClassInfo Dropout::class_record{
    .name = "Dropout",
    .layer_type = AILayerType::DROPOUT,
    // Keras layers that change their input in training only (noise, dropping, augmentation):
    // at inference each passes it on unchanged.
    .operators = {.keras = {"Dropout", "SpatialDropout1D", "SpatialDropout2D", "GaussianNoise", "GaussianDropout",
                            "AlphaDropout", "ActivityRegularization", "RandomFlip", "RandomRotation", "RandomZoom",
                            "RandomTranslation", "RandomContrast", "RandomBrightness"},
                  .onnx = {"Dropout"}},
    .import_keras_layer = &Dropout::import_keras_layer,
    .import_onnx_layer = &Dropout::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Dropout::get_description,
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
