// The TFLite and ONNX imports of the concatenation operator.
#include <fmt/format.h>

#include "irs/objects/layers/positional_axes.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "irs/objects/layers/concat/concat.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"

namespace corvane {

std::vector<TfliteImportedLayer> Concat::import_tflite_layer(const TfliteImportCall& call) {
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    const auto& options = get_options<tflite::ConcatenationOptions>(call.raw_layer);
    if (inputs.empty() || !inputs[0]) throw InvalidModelError("The CONCATENATION operator has no data input");
    const auto shape = extract_shape(*inputs[0]);
    const int dims = shape ? static_cast<int>(shape->size()) : 0;
    const int orig_axis = options.axis();
    const AIShapeMap axis = convert_axis_to_aishapemap(orig_axis, dims);
    AILayerDescription d;
    d.layer_type = AILayerType::CONCAT;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(orig_axis));
    d.attributes->insert_or_assign("axis", axis_value(axis));
    d.attributes->insert_or_assign(kAxesByPosition, Value(true));
    std::vector<TfliteImportedLayer> layers;
    layers.emplace_back(std::move(d), LayerParamRecords{});
    for (auto& f : NonLinearLayer::import_tflite_fused_nl_layer(call.tflite_helper, call.raw_layer, options))
        layers.push_back(std::move(f));
    for (auto& layer : layers)
        for (const auto& [k, fmt] : call.out_fmts) layer.first.formats.insert_or_assign(k, fmt);
    return layers;
}

// The axis stays as the node states it (ONNX order, negative from the end); the shape rule
// turns it into the input's axis. A QLinearConcat's scale and zero-point inputs are told apart
// from its data later, by the layer's original type.
std::vector<AILayerDescription> Concat::import_onnx_layer(const OnnxImportCall& call) {
    if (call.layer_type != "Concat" && call.layer_type != "QLinearConcat")
        throw AssertionError("Unexpected layer type: " + call.layer_type);
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::CONCAT;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(onnx_int_attribute(call, "axis", 1)));
    // The data inputs of a QLinearConcat come from port 2 on.
    if (const auto rank = onnx_input_rank(call, call.layer_type == "QLinearConcat" ? 2 : 0))
        d.attributes->insert_or_assign("onnx_rank", Value(*rank));
    return {d};
}

}  // namespace corvane
