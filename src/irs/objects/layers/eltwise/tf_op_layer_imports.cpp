// The Keras TensorFlow-operator layers (TensorFlowOpLayer) of the element-wise and activation
// classes: which operation types each registers with the custom-layer registry, and the layer
// descriptions one such layer becomes.
#include "irs/objects/layers/eltwise/tf_op_layer_imports.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/custom_layers_information.hpp"

namespace corvane {

namespace {

// Operation type -> element-wise operation, in the order of registration.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEltwiseOps{{
    {"Add", "add"},
    {"AddV2", "add"},
    {"FloorDiv", "floor_div"},
    {"FloorMod", "floor_mod"},
    {"Minimum", "min"},
    {"Maximum", "max"},
    {"Pow", "pow"},
}};

// The registered activation types, in the order of registration ("Round" before "Reciprocal").
// "Neg" is imported but never registered, so that no model reaches it by the registry.
constexpr std::array<std::string_view, 20> kActivationOps{
    "Abs", "Acos", "Acosh", "Asin", "Asinh", "Atan",       "Atanh", "Ceil", "Cos",    "Exp",
    "Floor", "Log", "Round", "Reciprocal", "Rsqrt", "Sign", "Sin",   "Sqrt", "Square", "Tanh"};

}  // namespace

// "Add" and "AddV2" are both registered although they share one operation. The second member of
// each row plays no part here and is read by the import function below.
void eltwise_add_keras_tensorflow_op_layer(CustomLayersInformation* info) {
    for (const auto& [op, operation] : kEltwiseOps) info->add_keras_tensorflow_op_layer(std::string(op), "Eltwise");
}

// Records come back in the order they depend on each other: the placeholder, if one is made,
// stands before the element-wise record that names it as an input.
std::vector<KerasTfOpRecord> eltwise_import_keras_tensorflow_op_layer(Logger* logger, const KerasTfOpLayer& raw_layer,
                                                                      const std::vector<KerasTfOpInput>& inputs) {
    const auto row = std::find_if(kEltwiseOps.begin(), kEltwiseOps.end(),
                                  [&](const auto& r) { return r.first == raw_layer.op; });
    // The row found is kept, since its second member becomes the "operation" attribute at the end.
    if (row == kEltwiseOps.end()) throw AssertionError(fmt::format("Unexpected tflite operator {}", raw_layer.op));
    std::vector<KerasTfOpRecord> layers;
    std::vector<KerasTfOpInput> operands = inputs;
    // With two tensor inputs the constants are not read, and the operands keep the order of the
    // inputs.
    if (inputs.size() != 2) {
        const auto& c = raw_layer.constants;
        // Past this test inputs[0] exists and at least one of the keys 0 and 1 is present, which
        // the reads below rely on.
        if (inputs.size() != 1 || (!c.contains(0) && !c.contains(1)))
            throw ValueError("Error in layer configuration");
        // Key 0 wins when both are present. For "Pow", a constant under key 0 is the base and one
        // under key 1 is the exponent.
        const std::int64_t position = c.contains(0) ? 0 : 1;
        const NdArray& value = c.at(position);
        if (logger) logger->debug(fmt::format("Constant value used is {}", np::array_repr(value)));
        // A layer "block/pow" with its constant under key 1 gets the placeholder name
        // "block_pow_input_1". The element-wise record refers to the placeholder by exactly this
        // string.
        std::string name = raw_layer.name;
        std::replace(name.begin(), name.end(), '/', '_');
        name += fmt::format("_input_{}", position);
        KerasTfOpRecord placeholder;
        AILayerDescription& p = placeholder.description;
        p.name = name;
        p.layer_type = AILayerType::PLACEHOLDER;
        p.attributes = std::make_shared<ValueMap>();
        p.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
        p.shapes.weight_dl.insert_or_assign("out_0", std::make_shared<AIShape>(ShapeValues{}, ShapeMap{}));
        // The cast matches the float32 format given to "out_0" above, so an integer constant 2 is
        // stored as 2.0.
        p.params.emplace_back(Value(std::make_shared<NdArray>(value.astype(DType::Float32))));
        const KerasTfOpInput ref{name, 0};
        // The slot matters for operations that do not commute: with the operands swapped, x ** 2
        // would become 2 ** x.
        operands = position == 0 ? std::vector<KerasTfOpInput>{ref, inputs[0]} : std::vector<KerasTfOpInput>{inputs[0], ref};
        layers.push_back(std::move(placeholder));
    }
    KerasTfOpRecord eltwise;
    eltwise.description.name = raw_layer.name;
    eltwise.description.layer_type = AILayerType::ELTWISE;
    eltwise.description.attributes = std::make_shared<ValueMap>();
    eltwise.description.attributes->insert_or_assign("operation", Value(std::string(row->second)));
    eltwise.inputs = std::move(operands);
    layers.push_back(std::move(eltwise));
    return layers;
}

void nonlinearity_add_keras_tensorflow_op_layer(CustomLayersInformation* info) {
    for (std::string_view op : kActivationOps) info->add_keras_tensorflow_op_layer(std::string(op), "NonLinearity");
}

std::vector<KerasTfOpRecord> nonlinearity_import_keras_tensorflow_op_layer(Logger*, const KerasTfOpLayer& raw_layer,
                                                                           const std::vector<KerasTfOpInput>& inputs) {
    const std::string& op = raw_layer.op;
    // The table test alone would refuse "Neg", so it is let through by name.
    if (op != "Neg" && std::find(kActivationOps.begin(), kActivationOps.end(), op) == kActivationOps.end())
        throw AssertionError(fmt::format("Unexpected tflite operator {}", op));
    std::string kind = op;
    // The cast to unsigned char is needed because std::tolower has no defined result for most
    // negative char values. "Rsqrt" becomes "rsqrt".
    for (char& ch : kind) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    KerasTfOpRecord record;
    record.description.name = raw_layer.name;
    record.description.layer_type = AILayerType::NON_LINEARITY;
    record.description.attributes = std::make_shared<ValueMap>();
    record.description.attributes->insert_or_assign("nonlinearity", Value(kind));
    record.inputs = inputs;
    std::vector<KerasTfOpRecord> out;
    out.push_back(std::move(record));
    return out;
}

}  // namespace corvane
