#include "formats/tflite/tflite_operator_inputs.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

std::vector<const tflite::Tensor*> get_layer_inputs(const std::vector<const tflite::Tensor*>& inputs,
                                                    int params_count, const std::string& operator_text) {
    const std::size_t n = static_cast<std::size_t>(std::abs(params_count));
    if (n > inputs.size()) {
        throw InvalidModelError(fmt::format("{} has {} inputs, fewer than the {} parameters it takes",
                                            operator_text, inputs.size(), n));
    }
    const std::size_t start = params_count >= 0 ? 0 : n;
    return {inputs.begin() + static_cast<std::ptrdiff_t>(start),
            inputs.begin() + static_cast<std::ptrdiff_t>(start + inputs.size() - n)};
}

bool is_channel_first_permutation(const std::vector<std::int64_t>& perm) {
    if (perm.size() < 3 || perm.size() > 6 || perm[0] != 0) return false;
    for (std::size_t i = 1; i + 1 < perm.size(); ++i)
        if (perm[i] != static_cast<std::int64_t>(i) + 1) return false;
    return perm.back() == 1;
}

bool broadcasts_operands(const std::string& operator_type) {
    static const std::set<std::string> kBroadcasting = {
        "ADD",   "SUB",     "MUL",       "DIV",           "FLOOR_DIV",   "FLOOR_MOD",  "MAXIMUM",
        "MINIMUM", "POW",   "GREATER",   "GREATER_EQUAL", "LESS",        "LESS_EQUAL", "EQUAL",
        "NOT_EQUAL", "LOGICAL_AND", "LOGICAL_OR", "SQUARED_DIFFERENCE", "ATAN2",
    };
    return kBroadcasting.count(operator_type) > 0;
}

namespace {

// `raw_layer`: the first operator that reads the tensor, none for a model output no operator reads.
TfliteSourceTensor source_record(const TfliteHelper& helper, const Context& context, const TfliteModel& model,
                                 const tflite::Tensor& tensor, const tflite::Operator* raw_layer) {
    TfliteSourceTensor out;
    if (auto data = extract_array(helper, context, model, tensor)) {
        out.shape.assign(data->shape().begin(), data->shape().end());
        out.data = std::move(data);
        out.origin = tflite_constant_origin(model, tensor);
        if (!raw_layer || !broadcasts_operands(helper.get_layer_type(model, *raw_layer))) return out;
        for (const auto* group : {raw_layer->inputs(), raw_layer->outputs()})
            for (const tflite::Tensor* t : extract_tensors(model, group))
                if (t && t->shape()) out.operator_rank = std::max<std::size_t>(out.operator_rank, t->shape()->size());
        return out;
    }
    // An empty or missing shape is a scalar, which TFLite runs as a tensor of one element; a zero
    // size describes no data.
    auto shape = extract_shape(tensor);
    if (!shape) {
        // A size of zero (extract_shape's only refusal): TFLite Micro runs such an input, but an
        // empty tensor has no place in the generated code.
        throw NotImplementedError(fmt::format(
            "Tensor '{}' of shape {} holds no elements; an empty tensor has no place in the generated code",
            model.tensor_name(tensor),
            py::tuple_repr(std::vector<std::int64_t>(tensor.shape()->begin(), tensor.shape()->end()))));
    }
    // TFLite keeps a size known only at run time in the shape signature: a negative size here
    // describes no tensor.
    if (std::any_of(shape->begin(), shape->end(), [](std::int64_t d) { return d < 0; }))
        throw InvalidModelError(fmt::format("Tensor '{}' has the shape {} with a negative dimension", model.tensor_name(tensor),
                                            py::tuple_repr(*shape)));
    out.shape = std::move(*shape);
    out.leading_axis_indexed = raw_layer && helper.get_layer_type(model, *raw_layer) == "GATHER_ND";
    // A graph input beside wider operands of a broadcasting operator holds their trailing axes, as
    // a constant does (a [C] input beside [1, H, W, C] is a channel vector, not a batch of C).
    if (raw_layer && broadcasts_operands(helper.get_layer_type(model, *raw_layer)))
        for (const auto* group : {raw_layer->inputs(), raw_layer->outputs()})
            for (const tflite::Tensor* t : extract_tensors(model, group))
                if (t && t->shape()) out.operator_rank = std::max<std::size_t>(out.operator_rank, t->shape()->size());
    // An input the model moves at once from channels at position 1 to channels last is read as
    // channel-first only when the user asks for channel-last input data: the code view is
    // channel-last, so that transpose then vanishes and the network takes the moved data. By
    // default the network takes the model's own layout and the transpose stays.
    const OptionValue position = context.get_option("generate.inputs_ch_position", OptionValue(std::string()));
    const bool user_channel_last = position.is_string() && position.get<std::string>() == "chlast";
    if (raw_layer && user_channel_last && helper.get_layer_type(model, *raw_layer) == "TRANSPOSE") {
        // Channel-first only for a constant permutation; without one the input stays channel-last.
        const auto ins = extract_tensors(model, raw_layer->inputs());
        if (ins.size() >= 2 && ins[1]) {
            if (auto perm = extract_array(helper, context, model, *ins[1]))
                out.channel_last = !is_channel_first_permutation(perm->to_int64s());
        }
    }
    return out;
}

}  // namespace

std::string tflite_constant_origin(const TfliteModel& model, const tflite::Tensor& tensor) {
    const std::span<const std::uint8_t> stored = model.tensor_data(tensor);
    if (tensor.buffer() != 0 && !stored.empty()) return fmt::format("tflite:buffer:{}", tensor.buffer());
    return fmt::format("tflite:tensor:{}", model.tensor_name(tensor));
}

TfliteSourceTensor tflite_input_record(const TfliteHelper& helper, const Context& context,
                                       const TfliteModel& model, const tflite::Tensor& tensor,
                                       const tflite::Operator& raw_layer) {
    return source_record(helper, context, model, tensor, &raw_layer);
}

TfliteSourceTensor tflite_output_source_record(const TfliteHelper& helper, const Context& context,
                                               const TfliteModel& model, const tflite::Tensor& tensor) {
    return source_record(helper, context, model, tensor, nullptr);
}

std::vector<std::pair<std::string, AIFormatPtr>> get_layer_formats(const TfliteHelper& helper, const Context& context,
                                                                   const std::vector<const tflite::Tensor*>& outputs) {
    std::vector<std::pair<std::string, AIFormatPtr>> out;
    out.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i)
        out.emplace_back(fmt::format("out_{}", i), helper.to_ir_format(context, outputs[i]));
    return out;
}

std::vector<std::string> unsupported_operator_types(const TfliteHelper& helper, const TfliteModel& model,
                                                    const std::function<bool(const std::string&)>& is_supported) {
    std::set<std::string> types;
    for (int i = 0; i < model.operator_count(); ++i) {
        std::string type = helper.get_layer_type(model, model.op(i));
        if (!is_supported(type)) types.insert(std::move(type));
    }
    return {types.begin(), types.end()};
}

std::string unsupported_types_message(const std::vector<std::string>& types) {
    return fmt::format("Unsupported layer types: {}, stopping.", fmt::join(types, ", "));
}

}  // namespace corvane
