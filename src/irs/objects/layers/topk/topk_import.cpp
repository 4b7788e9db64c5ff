// TopK imports: TFLite TOPK_V2 (k its constant second input) and ONNX TopK (k absorbed from the
// constant input 1 when shapes are computed); the class record.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/topk/topk.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

int TopK::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "TOPK_V2") return 1;  // k
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::vector<TfliteImportedLayer> TopK::import_tflite_layer(const TfliteImportCall& call) {
    const tflite::Tensor* k_tensor = extract_input_tensor(call.model, call.raw_layer, 1);
    std::optional<NdArray> k =
        k_tensor ? extract_array(call.tflite_helper, call.context, call.model, *k_tensor) : std::nullopt;
    if (!k) throw NotImplementedError("TOPK layer with second input non constant is not supported");
    if (k->ndim() == 0) k = k->reshape({1});
    NdArray k32 = k->astype(DType::Int32);

    AILayerDescription d;
    d.layer_type = AILayerType::TOPK;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("largest", Value(std::int64_t{1}));
    d.formats.insert_or_assign("k", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
    for (const auto& [key, f] : call.out_fmts) d.formats.insert_or_assign(key, f);
    d.shapes.weight_dl.insert_or_assign(
        "k", std::make_shared<AIShape>(ShapeValues(k32.shape().begin(), k32.shape().end()), ShapeMap{AIShapeMap::CH}));
    LayerParamRecords records;
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(k32))));
    records.push_back(std::move(rec));
    return {TfliteImportedLayer{std::move(d), std::move(records)}};
}

std::vector<AILayerDescription> TopK::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    auto get = [&](const char* name, std::int64_t fallback) {
        return attr.contains(name) ? attr.at(name).as_int() : fallback;
    };
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::TOPK;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(get("axis", -1)));
    d.attributes->insert_or_assign("largest", Value(get("largest", 1)));
    d.attributes->insert_or_assign("sorted", Value(get("sorted", 1)));
    return {std::move(d)};
}

const LayerClassInfo TopK::class_record{
    .name = "TopK",
    .layer_type = AILayerType::TOPK,
    .operators = {{}, {"TopK"}, {"TOPK_V2"}},
    .construct = &construct_layer<TopK>,
    .import_onnx_layer = &TopK::import_onnx_layer,
    .import_tflite_layer = &TopK::import_tflite_layer,
    .get_tflite_params_count = &TopK::get_tflite_params_count,
    // An ONNX axis is a position of the node's channel-first shape.
    .is_onnx_channel_first = [](Logger*, AILayerType) { return true; },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            if (op_desc.toolbox() != DLFramework::TFLITE && op_desc.toolbox() != DLFramework::ONNX) return;
            op_desc.set_category("topK operator");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
            op_desc.set_description("Retrieve the top-K largest or smallest elements along a specified axis");
        },
    .bases = {&MultipleOutputLayer::class_record},
};

}  // namespace corvane
