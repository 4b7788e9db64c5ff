// TFLite import of RESHAPE, SQUEEZE and EXPAND_DIMS: each becomes one Reshape whose target shape
// comes from the operator's constant operand (or its options, or its stored output shape).
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane {

namespace {

std::vector<std::int64_t> constant_ints(const TfliteHelper& helper, const Context& context, const TfliteModel& model,
                                        const tflite::Tensor* tensor) {
    if (!tensor) return {};
    const auto data = extract_array(helper, context, model, *tensor);
    return data ? data->to_int64s() : std::vector<std::int64_t>{};
}

}  // namespace

int Reshape::get_tflite_params_count(const std::string& layer_type, int) {
    if (layer_type == "RESHAPE" || layer_type == "EXPAND_DIMS") return 1;
    if (layer_type == "SQUEEZE") return 0;
    throw AssertionError("Unexpected raw layer type: " + layer_type);
}

std::vector<std::int64_t> Reshape::reorder_input_tensors(const std::string& raw_layer_type,
                                                         std::vector<std::int64_t> input_tensors) {
    if (raw_layer_type == "RESHAPE" && input_tensors.size() == 1) input_tensors.push_back(-1);
    return input_tensors;
}

std::vector<TfliteImportedLayer> Reshape::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    const std::string what = fmt::format("Operator {} ({})", call.index, type);
    const tflite::Tensor* data = extract_input_tensor(call.model, call.raw_layer, 0);
    if (!data) throw InvalidModelError(what + " has no data input");
    const auto in_shape = extract_shape(*data);
    if (!in_shape) throw InvalidModelError(fmt::format("{}: input '{}' has no shape", what, call.model.tensor_name(*data)));
    std::int64_t count = 1;
    for (auto d : *in_shape) count *= d;

    std::vector<std::int64_t> target;
    if (type == "RESHAPE") {
        target = constant_ints(call.tflite_helper, call.context, call.model,
                               extract_input_tensor(call.model, call.raw_layer, 1));
        if (target.empty() &&
            call.raw_layer.builtin_options_type() == tflite::BuiltinOptions::ReshapeOptions &&
            call.raw_layer.builtin_options_as_ReshapeOptions() &&
            call.raw_layer.builtin_options_as_ReshapeOptions()->new_shape()) {
            const auto* ns = call.raw_layer.builtin_options_as_ReshapeOptions()->new_shape();
            target.assign(ns->begin(), ns->end());
        }
        if (target.empty()) {
            const auto* outputs = call.raw_layer.outputs();
            if (outputs && outputs->size() > 0)
                if (auto s = extract_shape(call.model.tensor(outputs->Get(0)))) target = *s;
        }
        if (target.empty() && count != 1) throw InvalidModelError(what + " has no target shape");
    } else if (type == "SQUEEZE") {
        std::vector<bool> drop(in_shape->size(), false);
        const auto rank = static_cast<std::int64_t>(in_shape->size());
        const tflite::SqueezeOptions* options = call.raw_layer.builtin_options_as_SqueezeOptions();
        if (options && options->squeeze_dims() && options->squeeze_dims()->size() > 0) {
            for (std::int32_t a : *options->squeeze_dims()) {
                const std::int64_t axis = a < 0 ? a + rank : a;
                if (axis < 0 || axis >= rank || (*in_shape)[static_cast<std::size_t>(axis)] != 1)
                    throw InvalidModelError(
                        fmt::format("{}: axis {} cannot be squeezed from {}", what, a, *in_shape));
                drop[static_cast<std::size_t>(axis)] = true;
            }
        } else {
            for (std::size_t i = 0; i < drop.size(); ++i) drop[i] = (*in_shape)[i] == 1;
        }
        for (std::size_t i = 0; i < drop.size(); ++i)
            if (!drop[i]) target.push_back((*in_shape)[i]);
    } else if (type == "EXPAND_DIMS") {
        const auto axis_values = constant_ints(call.tflite_helper, call.context, call.model,
                                               extract_input_tensor(call.model, call.raw_layer, 1));
        if (axis_values.size() != 1) throw InvalidModelError(what + " needs one constant axis");
        const auto rank = static_cast<std::int64_t>(in_shape->size());
        const std::int64_t axis = axis_values.front() < 0 ? axis_values.front() + rank + 1 : axis_values.front();
        if (axis < 0 || axis > rank)
            throw InvalidModelError(fmt::format("{}: axis {} is out of range for {}", what, axis_values.front(), *in_shape));
        target = *in_shape;
        target.insert(target.begin() + axis, 1);
    } else {
        throw AssertionError("Unexpected raw layer type: " + type);
    }
    target = resolve_reshape_target(std::move(target), count, what);

    AILayerDescription d;
    d.layer_type = AILayerType::RESHAPE;
    ValueList shape;
    for (auto v : target) shape.emplace_back(v);
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("shape", Value(std::move(shape)));
    for (const auto& [key, fmt] : call.out_fmts) d.formats.insert_or_assign(key, fmt);
    d.shapes.output_dl = {std::make_shared<AIShape>(target, AIShape::build_shape_map(true, true, target.size()))};
    return {TfliteImportedLayer{std::move(d), {}}};
}

}  // namespace corvane
