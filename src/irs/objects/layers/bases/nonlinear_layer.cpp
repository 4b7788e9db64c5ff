#include "irs/objects/layers/bases/nonlinear_layer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "irs/base/exceptions.hpp"
#include "irs/objects/layers/bases/nonlinear_functions.hpp"
#include "passes/frontend/tflite/tflite_helper.hpp"
#include "passes/frontend/tflite/tflite_options.hpp"
#include "utilities/quantization.hpp"
#include "utilities/shape_utils.hpp"

namespace corvane {

const NonLinearLayer::NameTable NonLinearLayer::_NL_FORWARD_MAP_INTEGER = {
    {"prelu", "forward_prelu_integer"}, {"relu", "forward_relu_integer"}, {"clip", "forward_clip_integer"},
    {"softmax", "forward_sm_integer"},  {"lut", "forward_nl_integer"},
};

const NonLinearLayer::NameTable NonLinearLayer::_NL_ARRAY_MAP_INTEGER = {
    {"prelu", "nl_func_prelu_array_integer"}, {"relu", "nl_func_relu_array_integer"},
    {"clip", "nl_func_clip_array_integer"},   {"lut", "nl_func_array_integer"},
    {"swish", "nl_func_array_integer"},       {"identity", "NULL"},
};

const std::vector<std::string> NonLinearLayer::_NL_MULTI = {"softmax", "hardmax"};

bool NonLinearLayer::_replace_with_lut(const std::string& nonlinearity, const AIFormat& operands_type) const {
    if (operands_type.is_float() || operands_type.is_bool()) return false;
    if (operands_type.is_quantized_integer()) {
        const NameTable& table = nl_func_map_integer();
        return std::none_of(table.begin(), table.end(), [&](const auto& row) { return row.first == nonlinearity; });
    }
    throw AssertionError("Operands type not supported: " + operands_type.str());
}

std::pair<std::vector<double>, AIFormat> NonLinearLayer::_build_lut(const AIFormat& prev_fmt, const AIFormat& next_fmt) {
    const std::string name = get_attribute("nonlinearity").as_string();
    const AIFormat lut_fmt(next_fmt.get_format_type(), 8);
    if (const auto table = framework_integer_lut(name, prev_fmt, next_fmt))
        return {std::vector<double>(table->begin(), table->end()), lut_fmt};

    // The reference functions consume the attributes they read: evaluate on a copy.
    struct Restore {
        AILayer& layer;
        ValueMap saved;
        ~Restore() { layer._attributes() = std::move(saved); }
    } restore{*this, _attributes()};
    const double first = prev_fmt.is_signed() ? -128.0 : 0.0;
    const NdArray codes = NdArray::arange(first, first + 256.0, 1.0, DType::Int64);
    const NdArray values = quantization::dequantize_values(codes, prev_fmt);
    const NdArray nl_values = _nonlinearity(values, *this);
    return {quantization::quantize_values(nl_values, next_fmt, get_logger()).to_doubles(), lut_fmt};
}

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
    } else if (name == "gelu") {
        attributes.insert_or_assign("approximate", Value(get_options<tflite::GeluOptions>(raw_layer).approximate()));
    }
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(record), params ? std::move(*params) : LayerParamRecords{});
    return out;
}

const LayerClassInfo NonLinearLayer::class_record{
    .name = "NonLinearLayer",
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
