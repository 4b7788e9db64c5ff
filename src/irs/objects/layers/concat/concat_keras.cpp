// The Keras import of Concatenate: the axis as the model gives it, and as an axis of the shape.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"

namespace corvane {

std::vector<AILayerDescription> import_keras_concat(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::int64_t orig_axis = layer.get_int("axis");
    const auto rank = static_cast<std::int64_t>(layer.input_shape(0).size());
    // Keras shapes are channel last with the batch first, as TFLite's: the same axis table.
    const std::int64_t index = orig_axis < 0 ? orig_axis + rank : orig_axis;
    if (rank < 1 || rank > 6 || index < 0 || index >= rank)
        throw InvalidModelError(fmt::format("{}: axis {} of an input of rank {}", layer.where(), orig_axis, rank));
    const AIShapeMap axis = convert_axis_to_aishapemap(static_cast<int>(orig_axis), static_cast<int>(rank));
    AILayerDescription d;
    d.layer_type = AILayerType::CONCAT;
    d.name = layer.name();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(orig_axis));
    d.attributes->insert_or_assign("axis", axis_value(axis));
    return {std::move(d)};
}

}  // namespace corvane
