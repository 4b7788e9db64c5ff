// The activation layer's class-level answers: TFLite import, parameter counts, Keras short names.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace {

std::string shape_text(const std::vector<std::int64_t>& s) {
    std::vector<std::string> parts;
    for (auto d : s) parts.push_back(std::to_string(d));
    if (parts.size() == 1) return "(" + parts[0] + ",)";
    return "(" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
}

}  // namespace

int NonLinearity::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "PRELU") return 1;
    const auto& names = class_record.operators.tflite;
    if (std::find(names.begin(), names.end(), layer_type) != names.end()) return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::string NonLinearity::_get_keras_short_name(const std::string& name) {
    static const std::vector<std::string> ops = {
        "Absolute", "Arccos", "Arccosh", "Arcsin",     "Arcsinh",  "Arctan", "Arctanh", "Ceil",  "Cos",   "Cosh",
        "Erf",      "Floor",  "HardSilu", "LeakyRelu", "Log",      "LogicalNot", "Negative", "relu6", "Relu", "Relu6",
        "Round",    "Rsqrt",  "Selu",    "Sign",       "Sin",      "Sqrt",   "Tan",     "Tanh"};
    static const std::vector<std::string> layers = {"Activation", "ELU", "LeakyReLU", "PReLU",
                                                    "ReLU",       "Softmax", "ThresholdedReLU"};
    auto in = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), name) != v.end(); };
    if (in(ops)) {
        std::string snake;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (i > 0 && name[i] >= 'A' && name[i] <= 'Z') snake += '_';
            snake += name[i];
        }
        return "ops." + ascii_lower(snake);
    }
    if (in(layers)) return "layers." + name;
    const auto& keras = class_record.operators.keras;
    if (name.rfind("Custom", 0) == 0 && std::find(keras.begin(), keras.end(), name) != keras.end())
        return name.substr(6) + "(Custom)";
    if (name == "QActivation") return "qkeras." + name;
    throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", name));
}

std::vector<TfliteImportedLayer> NonLinearity::import_tflite_layer(const TfliteImportCall& call) {
    const std::string layer_type = call.layer_type();
    const auto supported = get_supported_layers(DLFramework::TFLITE);
    if (std::find(supported.begin(), supported.end(), layer_type) == supported.end())
        throw AssertionError("Unexpected layer type " + layer_type);
    std::string name = ascii_lower(layer_type);
    AIFormatMap outs;
    for (const auto& [key, fmt] : call.out_fmts) outs.insert_or_assign(key, fmt);
    if (layer_type == "SOFTMAX") {
        // TFLite's kernels take a softmax of at least one axis; a scalar one failed deep in the
        // import with a bare index error.
        const auto ins = extract_tensors(call.model, call.raw_layer.inputs());
        if (!ins.empty() && ins[0])
            if (const auto shape = extract_shape(*ins[0]); shape && shape->empty())
                throw InvalidModelError(fmt::format("Operator {} (SOFTMAX): its input has no dimensions (a softmax runs "
                                                    "along the last axis of a tensor of at least one)",
                                                    call.index));
    }

    if (name == "prelu" || name == "log_softmax") {
        const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
        if (name == "prelu") {
            if (inputs.size() < 2 || !inputs[0] || !inputs[1])
                throw InvalidModelError("PRELU operator without data and slope inputs");
            auto alpha = extract_array(call.tflite_helper, call.context, call.model, *inputs[1]);
            if (!alpha) throw InvalidModelError("PRELU operator whose slope is not a constant");
            const AIFormatPtr alpha_fmt = call.tflite_helper.to_ir_format(call.context, inputs[1]);
            const auto in_shape = extract_shape(*inputs[0]).value_or(std::vector<std::int64_t>{});
            std::vector<std::int64_t> compared(alpha->shape().begin(), alpha->shape().end());
            if (compared.empty()) throw NotImplementedError("PReLU slope without dimensions is not supported");
            while (compared.size() > 1 && compared.front() == 1) compared.erase(compared.begin());
            // One slope for every element (PyTorch's default PReLU, (1, 1, 1) once converted):
            // the slope repeated over the channels, the per-channel form the kernels take.
            if (compared == std::vector<std::int64_t>{1} && !in_shape.empty() && in_shape.back() > 1) {
                std::vector<std::int64_t> per_channel(alpha->shape().begin(), alpha->shape().end());
                per_channel.back() = in_shape.back();
                *alpha = alpha->broadcast_to(per_channel);
                compared = {in_shape.back()};
            }
            if (call.logger)
                call.logger->debug(fmt::format("Input shape vs. alpha shape: {} vs. {}", shape_text(in_shape),
                                          shape_text(compared)));
            for (std::size_t i = 1; i <= std::min(compared.size(), in_shape.size()); ++i)
                if (compared[compared.size() - i] != in_shape[in_shape.size() - i])
                    throw NotImplementedError("Shared axes in PReLU supported only for the leading dimensions.");
            AILayerDescription d;
            d.layer_type = AILayerType::NON_LINEARITY;
            d.attributes = std::make_shared<ValueMap>();
            d.attributes->insert_or_assign("nonlinearity", "prelu");
            d.formats.insert_or_assign("alpha", alpha_fmt);
            for (const auto& [key, fmt] : call.out_fmts) d.formats.insert_or_assign(key, fmt);
            // The slope broadcasts against the input from its last axis on, so its axes are the
            // input's trailing ones (mapped as a shape of its own rank, a [W, C] slope of a rank-4 input
            // missed them and the generated network failed at run time).
            ShapeMap map;
            // A slope along a rank-1 input lies on its one axis, the batch; the batch-of-one
            // rewrite moves both onto the data axis the batch becomes.
            if (in_shape.size() == 1 && alpha->shape().size() == 1) {
                map = AIShape(ShapeValues(in_shape.begin(), in_shape.end()), true).get_shape_map();
            } else if (!in_shape.empty() && alpha->shape().size() < in_shape.size()) {
                const ShapeMap in_map = AIShape(ShapeValues(in_shape.begin(), in_shape.end()), true).get_shape_map();
                map.assign(in_map.end() - static_cast<std::ptrdiff_t>(alpha->shape().size()), in_map.end());
            } else {
                ShapeValues with_one{1};
                for (auto v : alpha->shape()) with_one.push_back(v);
                const ShapeMap full_map = AIShape(with_one, true).get_shape_map();
                map.assign(full_map.begin() + 1, full_map.end());
            }
            d.shapes.weight_dl.insert_or_assign("alpha",
                                                std::make_shared<AIShape>(ShapeValues(alpha->shape().begin(), alpha->shape().end()), map));
            auto record = std::make_shared<ValueMap>();
            record->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(*alpha))));
            std::vector<TfliteImportedLayer> out;
            out.emplace_back(std::move(d), LayerParamRecords{record});
            return out;
        }
        if (inputs.empty() || !inputs[0]) throw InvalidModelError("LOG_SOFTMAX operator without input");
        // One layer, float or quantised: the float kernel keeps wide rows finite (a softmax then a
        // log gave -inf where exp underflows), and the integer kernel's layer C check refuses what
        // it cannot compute.
        AILayerDescription ls;
        ls.layer_type = AILayerType::NON_LINEARITY;
        ls.formats = outs;
        ls.attributes = std::make_shared<ValueMap>();
        ls.attributes->insert_or_assign("nonlinearity", "log_softmax");
        ls.attributes->insert_or_assign("orig_axis", -1);
        std::vector<TfliteImportedLayer> out;
        out.emplace_back(std::move(ls), LayerParamRecords{});
        return out;
    }
    if (layer_type == "ELU") name = "selu";
    else if (layer_type == "LOGICAL_NOT") name = "not";
    else if (layer_type == "EXP") name = "exponential";
    else if (layer_type == "LOGISTIC") name = "sigmoid";
    else if (layer_type == "FlexErf") name = "erf";
    return _import_tflite_nl_layer(call.tflite_helper, call.raw_layer, name, LayerParamRecords{}, outs);
}

}  // namespace corvane
