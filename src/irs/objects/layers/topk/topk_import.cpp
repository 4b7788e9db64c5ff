// TopK imports: TFLite TOPK_V2 (k its constant second input), ONNX TopK (k absorbed from the
// constant input 1 when shapes are computed) and the Keras TensorFlow-operator layers TopKV2 and
// TopK; the class record.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/layers/topk/topk.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// Turns top-k operators of three source formats into one kind of layer description, TOPK. The
// TFLite and Keras paths read k at once and keep it as an int32 array, with a format and a weight
// shape both filed under "k"; the ONNX path records attributes only. The Keras path also checks k
// against the input shape before it builds anything. The record at the end hands these static
// functions to the importers, so they are reached through it by operator name. The count given
// here, one parameter for TOPK_V2, matches the single record that the TFLite import returns.
int TopK::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "TOPK_V2") return 1;  // k
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// Returns one description paired with one parameter record. The weight shape in the first and the
// array in the second must agree, so k is brought to its final rank and type before either is
// built.
std::vector<TfliteImportedLayer> TopK::import_tflite_layer(const TfliteImportCall& call) {
    const tflite::Tensor* k_tensor = extract_input_tensor(call.model, call.raw_layer, 1);
    std::optional<NdArray> k =
        k_tensor ? extract_array(call.tflite_helper, call.context, call.model, *k_tensor) : std::nullopt;
    // An absent second input and one whose values cannot be extracted both end here as an empty
    // optional.
    if (!k) throw NotImplementedError("TOPK layer with second input non constant is not supported");
    // A scalar k has an empty shape, while the weight shape below names one axis, CH. Reshaping a
    // scalar 3 to [3] gives the shape (1) that this axis needs.
    if (k->ndim() == 0) k = k->reshape({1});
    NdArray k32 = k->astype(DType::Int32);

    AILayerDescription d;
    d.layer_type = AILayerType::TOPK;
    d.attributes = std::make_shared<ValueMap>();
    // TOPK_V2 has no option for the smallest values, so the attribute is fixed instead of read
    // from the operator.
    d.attributes->insert_or_assign("largest", Value(std::int64_t{1}));
    d.formats.insert_or_assign("k", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
    for (const auto& [key, f] : call.out_fmts) d.formats.insert_or_assign(key, f);
    // The shape must be read from k32 here: the array is moved into the parameter record a few
    // lines further down.
    d.shapes.weight_dl.insert_or_assign(
        "k", std::make_shared<AIShape>(ShapeValues(k32.shape().begin(), k32.shape().end()), ShapeMap{AIShapeMap::CH}));
    LayerParamRecords records;
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(k32))));
    records.push_back(std::move(rec));
    return {TfliteImportedLayer{std::move(d), std::move(records)}};
}

// Attributes missing from the node take the ONNX defaults. A node with only axis = 1 gives
// orig_axis 1, largest 1 and sorted 1.
std::vector<AILayerDescription> TopK::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    auto get = [&](const char* name, std::int64_t fallback) {
        return attr.contains(name) ? attr.at(name).as_int() : fallback;
    };
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::TOPK;
    d.attributes = std::make_shared<ValueMap>();
    // A negative axis is stored as it stands, since no input rank is consulted here to resolve it.
    d.attributes->insert_or_assign("orig_axis", Value(get("axis", -1)));
    d.attributes->insert_or_assign("largest", Value(get("largest", 1)));
    d.attributes->insert_or_assign("sorted", Value(get("sorted", 1)));
    return {std::move(d)};
}

// Refuses whatever the layer cannot express before building the record: first the operands, then k
// itself, the index type, and last k against the input shape. ValueError marks an inconsistent
// operator, NotImplementedError a valid one that has no support.
std::vector<KerasTfOpRecord> TopK::import_keras_tensorflow_op_layer(Logger*, const KerasTfOpLayer& raw,
                                                                    const std::vector<KerasTfOpInput>& inputs) {
    const std::string& op = raw.op;
    if (op != "TopK" && op != "TopKV2") throw AssertionError(fmt::format("Unexpected op: {}", op));
    // A second tensor input is k coming from another layer.
    if (op == "TopKV2" && inputs.size() == 2)
        throw NotImplementedError(fmt::format("TopKV2 with k computed by the model (operand 1 from layer '{}'); only a "
                                              "constant k is supported",
                                              inputs[1].layer));
    if (inputs.size() != 1) throw ValueError(fmt::format("{} with {} tensor inputs, not 1", op, inputs.size()));

    // Both sources of k meet in this double, so the checks that follow are written once for the
    // operand and the attribute.
    double given = 0.0;
    if (op == "TopKV2") {
        const auto it = raw.constants.find(1);
        if (it == raw.constants.end()) throw ValueError("TopKV2 without a constant k (operand 1)");
        if (it->second.size() != 1)
            throw ValueError(fmt::format("TopKV2: k (operand 1) holds {} values, not one", it->second.size()));
        given = it->second.to_doubles().front();
    } else {
        // The first version of the operation holds k as an attribute.
        const auto it = raw.int_attrs.find("k");
        if (it == raw.int_attrs.end()) throw ValueError("TopK without its attribute k");
        given = static_cast<double>(it->second);
    }
    const auto k = static_cast<std::int64_t>(given);
    // The cast drops a fraction, and comparing back reveals it: 2.5 becomes 2, which differs from
    // 2.5 and is refused, while 3.0 passes.
    if (static_cast<double>(k) != given) throw ValueError(fmt::format("{}: k = {} is not an integer", op, given));
    if (k < 0) throw ValueError(fmt::format("{}: k = {} is negative", op, k));
    if (k == 0) throw NotImplementedError(fmt::format("{}: k = 0 (empty outputs) not supported", op));
    // A missing index_type is accepted and means int32, the operation's default.
    if (const auto it = raw.type_attrs.find("index_type"); it != raw.type_attrs.end() && it->second != "DT_INT32")
        throw NotImplementedError(fmt::format("{}: indices of type {} not supported (int32 only)", op, it->second));
    // The operation selects along the last axis; with the batch alone that axis is the batch.
    const std::vector<std::int64_t>& shape = raw.input_shape;
    if (shape.size() == 1) throw NotImplementedError(fmt::format("{} on batch dimension not supported", op));
    // k may equal the size of the axis: with a last axis of 10, k = 10 passes and k = 11 throws.
    // An empty input shape skips both this test and the one above.
    if (shape.size() >= 2 && k > shape.back())
        throw ValueError(fmt::format("{}: k = {} is larger than {}, the size of the last axis of the input {}", op, k,
                                     shape.back(), shape));

    KerasTfOpRecord r;
    AILayerDescription& d = r.description;
    d.name = raw.name;
    d.layer_type = AILayerType::TOPK;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(std::int64_t{-1}));
    d.attributes->insert_or_assign("largest", Value(std::int64_t{1}));
    const auto sorted = raw.bool_attrs.find("sorted");
    // Only an explicit false gives 0; a missing attribute counts as sorted.
    d.attributes->insert_or_assign("sorted", Value(std::int64_t{sorted == raw.bool_attrs.end() || sorted->second ? 1 : 0}));
    d.formats.insert_or_assign("k", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
    d.shapes.weight_dl.insert_or_assign("k", std::make_shared<AIShape>(ShapeValues{1}, ShapeMap{AIShapeMap::CH}));
    // k = 5 is stored as the int32 array [5], whose shape (1) matches the weight shape set just
    // above.
    d.params.emplace_back(Value(std::make_shared<NdArray>(
        NdArray::from_values(std::vector<double>{static_cast<double>(k)}, NdShape{1}, DType::Int32))));
    r.inputs = inputs;
    r.tensors = {0, 1};
    return {std::move(r)};
}

// In the operator lists the second holds ONNX names and the third TFLite names; each must be a
// name that the matching import function accepts.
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
    .add_keras_tensorflow_op_layer =
        [](CustomLayersInformation* info) {
            // tf.math.top_k saves "TopKV2"; "TopK" is the operation's first version.
            info->add_keras_tensorflow_op_layer("TopK", "TopK");
            // Both names lead to the class named "TopK", whose import function then tells them
            // apart by the operation name.
            info->add_keras_tensorflow_op_layer("TopKV2", "TopK");
        },
    .import_keras_tensorflow_op_layer = &TopK::import_keras_tensorflow_op_layer,
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            // For toolboxes other than TFLite and ONNX the descriptor is left untouched.
            if (op_desc.toolbox() != DLFramework::TFLITE && op_desc.toolbox() != DLFramework::ONNX) return;
            op_desc.set_category("topK operator");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
            op_desc.set_description("Retrieve the top-K largest or smallest elements along a specified axis");
        },
    .bases = {&MultipleOutputLayer::class_record},
};

}  // namespace corvane
