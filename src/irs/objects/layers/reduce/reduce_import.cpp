// TFLite import of MEAN, SUM, REDUCE_MAX, REDUCE_MIN, REDUCE_PROD and REDUCE_ANY: one Reduce whose axes come
// from the operator's constant second input, named by the input's axes.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "irs/objects/layers/positional_axes.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

std::string operation_of(const std::string& type) {
    if (type == "MEAN") return "mean";
    if (type == "SUM") return "sum";
    if (type == "REDUCE_MAX") return "max";
    if (type == "REDUCE_MIN") return "min";
    if (type == "REDUCE_PROD") return "prod";
    if (type == "REDUCE_ANY") return "any";
    throw AssertionError("Unexpected raw layer type: " + type);
}

}  // namespace

std::vector<TfliteImportedLayer> Reduce::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    const std::string operation = operation_of(type);
    const std::string what = fmt::format("Operator {} ({})", call.index, type);
    const tflite::Tensor* data = extract_input_tensor(call.model, call.raw_layer, 0);
    if (!data) throw InvalidModelError(what + " has no data input");
    const auto in_shape = extract_shape(*data);
    if (!in_shape) {
        // A size of zero, which TFLite Micro refuses where an operator writes it ("dynamic tensor").
        throw NotImplementedError(fmt::format(
            "{}: its input '{}' of shape {} holds no elements; an empty tensor has no place in the generated code", what,
            call.model.tensor_name(*data),
            py::tuple_repr(std::vector<std::int64_t>(data->shape()->begin(), data->shape()->end()))));
    }
    const tflite::Tensor* axes_tensor = extract_input_tensor(call.model, call.raw_layer, 1);
    const auto axes_data =
        axes_tensor ? extract_array(call.tflite_helper, call.context, call.model, *axes_tensor)
                    : std::nullopt;
    if (!axes_data) throw NotImplementedError(what + " with axes computed at run time");
    const auto rank = static_cast<std::int64_t>(in_shape->size());
    // The axes are named as the importer names the input's axes.
    const ShapeMap in_map = AIShape(*in_shape, true).get_shape_map();
    ValueList axes;
    std::vector<std::int64_t> seen;
    // TFLite leaves the axes of a scalar unused: the reduction runs over its one element, as one
    // over the batch of one the scalar takes.
    if (rank == 0) axes.push_back(axis_value(AIShapeMap::BATCH));
    for (std::int64_t a : rank == 0 ? std::vector<std::int64_t>{} : axes_data->to_int64s()) {
        const std::int64_t axis = a < 0 ? a + rank : a;
        if (axis < 0 || axis >= rank)
            throw InvalidModelError(fmt::format("{}: axis {} is out of range for {}", what, a, *in_shape));
        // TFLite accepts an axis listed twice; it is reduced once.
        if (std::find(seen.begin(), seen.end(), axis) != seen.end()) continue;
        seen.push_back(axis);
        axes.push_back(axis_value(in_map[static_cast<std::size_t>(axis)]));
    }
    if (axes.empty()) throw NotImplementedError(what + " over no axis (a copy)");
    const auto* options = call.raw_layer.builtin_options_as_ReducerOptions();

    AILayerDescription d;
    d.layer_type = AILayerType::REDUCE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("operation", Value(operation));
    d.attributes->insert_or_assign("axes", Value(std::move(axes)));
    d.attributes->insert_or_assign(kAxesByPosition, Value(true));
    d.attributes->insert_or_assign("keepdims", Value(std::int64_t{options && options->keep_dims() ? 1 : 0}));
    for (const auto& [key, fmt] : call.out_fmts) d.formats.insert_or_assign(key, fmt);
    return {TfliteImportedLayer{std::move(d), {}}};
}

}  // namespace corvane
