// TFLite import of activation layers, fused into an operator or on their own.
#include <memory>
#include <string>

#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "utilities/nd_array.hpp"
#include "irs/helpers/shape_utils.hpp"

namespace corvane {

std::vector<TfliteImportedLayer> NonLinearLayer::_import_tflite_nl_layer(const TfliteHelper& tflite_helper,
                                                                        const tflite::Operator& raw_layer,
                                                                        const TfliteActivation& activation,
                                                                        std::optional<LayerParamRecords> params,
                                                                        std::optional<AIFormatMap> fmts) {
    const std::string name = std::holds_alternative<int>(activation)
                                 ? tflite_helper.get_nl(std::get<int>(activation))
                                 : tflite_helper.get_nl(std::string_view(std::get<std::string>(activation)));
    AILayerDescription record;
    record.layer_type = AILayerType::NON_LINEARITY;
    record.formats = fmts ? std::move(*fmts) : AIFormatMap{};
    record.attributes = std::make_shared<ValueMap>();
    ValueMap& attributes = *record.attributes;
    attributes.insert_or_assign("nonlinearity", Value(shape_utils::NL_MAP.get(name)));
    if (name == "relu6") {
        // A float32 scalar, as the model stores the bound, not a double.
        attributes.insert_or_assign("max_value", Value(std::make_shared<NdArray>(NdArray::scalar(6.0, DType::Float32))));
    } else if (name == "relu_n1_to_1") {
        attributes.insert_or_assign("min", Value(-1.0));
        attributes.insert_or_assign("max", Value(1.0));
    } else if (name == "relu_0_to_1") {
        attributes.insert_or_assign("max_value", Value(1.0));
    } else if (name == "leaky_relu") {
        attributes.insert_or_assign("alpha", Value(get_options<tflite::LeakyReluOptions>(raw_layer).alpha()));
    } else if (name == "softmax") {
        attributes.insert_or_assign("orig_axis", Value(-1));
        // The int8 kernel's multiplier scales the input by beta: a model's beta must reach it.
        // Options left out read the schema's beta, 0, as the framework's kernels take it.
        if (raw_layer.builtin_options_type() == tflite::BuiltinOptions::NONE ||
            raw_layer.builtin_options_type() == tflite::BuiltinOptions::SoftmaxOptions)
            attributes.insert_or_assign("beta",
                                        Value(static_cast<double>(get_options<tflite::SoftmaxOptions>(raw_layer).beta())));
    } else if (name == "gelu") {
        attributes.insert_or_assign("approximate", Value(get_options<tflite::GeluOptions>(raw_layer).approximate()));
    }
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(record), params ? std::move(*params) : LayerParamRecords{});
    return out;
}

}  // namespace corvane
