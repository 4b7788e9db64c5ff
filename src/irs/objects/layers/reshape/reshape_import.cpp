// TFLite import of RESHAPE, SQUEEZE and EXPAND_DIMS: each becomes one Reshape whose target shape
// comes from the operator's constant operand, else its stored output shape (TFLite Micro's), else
// its options.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

std::vector<std::int64_t> constant_ints(const TfliteHelper& helper, const Context& context, const TfliteModel& model,
                                        const tflite::Tensor* tensor) {
    if (!tensor) return {};
    const auto data = extract_array(helper, context, model, *tensor);
    return data ? data->to_int64s() : std::vector<std::int64_t>{};
}

// The operator's stored output shape where every size is known and it holds `count` elements
// (what TFLite Micro writes the output by), else nothing.
std::optional<std::vector<std::int64_t>> reshape_stored_output(const TfliteImportCall& call, std::int64_t count) {
    const auto* outputs = call.raw_layer.outputs();
    if (!outputs || outputs->size() == 0 || outputs->Get(0) < 0) return std::nullopt;
    const tflite::Tensor& out = call.model.tensor(outputs->Get(0));
    if (!out.shape()) return std::nullopt;
    std::vector<std::int64_t> stored(out.shape()->begin(), out.shape()->end());
    std::int64_t stored_count = 1;
    for (auto v : stored) {
        if (v <= 0) return std::nullopt;
        stored_count *= v;
    }
    if (stored_count != count) return std::nullopt;
    return stored;
}

std::string reshape_output_name(const TfliteImportCall& call) {
    return call.model.tensor_name(call.model.tensor(call.raw_layer.outputs()->Get(0)));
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
        // TFLite takes a constant shape operand; one of no elements is a scalar. Without its data
        // (an empty buffer) the options' new_shape, whose legacy [0] is a scalar too, then the
        // output tensor's own shape, which is all TFLite Micro reads.
        const tflite::Tensor* shape_tensor = extract_input_tensor(call.model, call.raw_layer, 1);
        std::optional<std::vector<std::int64_t>> chosen;
        if (shape_tensor && !call.model.tensor_data(*shape_tensor).empty()) {
            const auto asked = constant_ints(call.tflite_helper, call.context, call.model, shape_tensor);
            // TFLite Micro never reads the operand either: a stored output shape holding the
            // input's elements wins over it. An operand of other elements stays refused (TFLite's
            // interpreter refuses it; its converter never writes one).
            chosen = resolve_reshape_target(asked, count, what);
            if (const auto stored = reshape_stored_output(call, count); stored && *stored != *chosen) {
                if (call.logger)
                    call.logger->warning(fmt::format(
                        "Warning: {}: its shape operand {} and its output '{}' of shape {} disagree: the output's "
                        "shape is taken, as TFLite Micro takes it (TFLite's interpreter takes the operand)",
                        what, py::tuple_repr(asked), reshape_output_name(call), py::tuple_repr(*stored)));
                chosen = *stored;
            }
        } else if (shape_tensor && shape_tensor->shape() && shape_tensor->shape()->size() == 1 &&
                 shape_tensor->shape()->Get(0) == 0)
            chosen = std::vector<std::int64_t>{};
        const tflite::ReshapeOptions* options = call.raw_layer.builtin_options_as_ReshapeOptions();
        const auto* outputs = call.raw_layer.outputs();
        if (!chosen && options && options->new_shape()) {
            std::vector<std::int64_t> asked(options->new_shape()->begin(), options->new_shape()->end());
            if (asked == std::vector<std::int64_t>{0}) asked.clear();
            // TFLite Micro reads no new_shape: it writes the output by its stored shape (TFLite's
            // interpreter resizes the output to new_shape instead). A stored shape holding the
            // input's elements wins.
            if (outputs && outputs->size() > 0 && outputs->Get(0) >= 0) {
                const tflite::Tensor& out = call.model.tensor(outputs->Get(0));
                const std::vector<std::int64_t> stored =
                    out.shape() ? std::vector<std::int64_t>(out.shape()->begin(), out.shape()->end())
                                : std::vector<std::int64_t>{};
                const bool sizes = out.shape() && std::all_of(stored.begin(), stored.end(), [](std::int64_t v) { return v > 0; });
                std::int64_t stored_count = 1;
                for (auto v : stored) stored_count *= v;
                if (sizes && stored_count == count) {
                    chosen = stored;
                    // Element for element the same data, but the readers behind see other axes:
                    // the interpreter's results (validate's reference of a float model) differ.
                    std::vector<std::int64_t> resolved = asked;
                    try {
                        resolved = resolve_reshape_target(asked, count, what);
                    } catch (const InvalidModelError&) {
                    }
                    if (resolved != stored && call.logger)
                        call.logger->warning(fmt::format(
                            "Warning: {}: its new_shape {} and its output '{}' of shape {} disagree: the output's shape "
                            "is taken, as TFLite Micro takes it (TFLite's interpreter takes new_shape)",
                            what, py::tuple_repr(asked), call.model.tensor_name(out), py::tuple_repr(stored)));
                } else if (sizes && stored != asked) {
                    // The output holds other elements (TFLite Micro refuses the model): new_shape,
                    // which TFLite's interpreter takes, unless it holds others too.
                    try {
                        (void)resolve_reshape_target(asked, count, what);
                    } catch (const InvalidModelError&) {
                        throw InvalidModelError(fmt::format(
                            "{}: its new_shape {} and its output '{}' of shape {} disagree, and neither holds the {} "
                            "input elements",
                            what, py::tuple_repr(asked), call.model.tensor_name(out), py::tuple_repr(stored), count));
                    }
                }
            }
            if (!chosen) chosen = std::move(asked);
        }
        if (!chosen && outputs && outputs->size() > 0 && outputs->Get(0) >= 0) {
            const tflite::Tensor& out = call.model.tensor(outputs->Get(0));
            chosen = out.shape() ? std::vector<std::int64_t>(out.shape()->begin(), out.shape()->end())
                                 : std::vector<std::int64_t>{};
        }
        if (!chosen) throw InvalidModelError(what + " has no target shape");
        target = std::move(*chosen);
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
    // TFLite Micro writes the output by its stored shape: one of no elements holds none of the data.
    if (const auto* outputs = call.raw_layer.outputs(); outputs && outputs->size() > 0 && outputs->Get(0) >= 0) {
        const tflite::Tensor& out = call.model.tensor(outputs->Get(0));
        if (out.shape() && std::find(out.shape()->begin(), out.shape()->end(), 0) != out.shape()->end())
            throw InvalidModelError(fmt::format("{}: its output '{}' of shape {} holds none of the {} input elements", what,
                                                call.model.tensor_name(out),
                                                py::tuple_repr(std::vector<std::int64_t>(out.shape()->begin(), out.shape()->end())),
                                                count));
    }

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
