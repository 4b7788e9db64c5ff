// The Keras import of Concatenate: the axis as the model gives it, and as an axis of the shape.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"

namespace corvane {

std::vector<AILayerDescription> import_keras_concat(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::int64_t orig_axis = layer.get_int("axis");
    const auto rank = static_cast<std::int64_t>(layer.input_shape(0).size());
    const std::int64_t index = orig_axis < 0 ? orig_axis + rank : orig_axis;
    if (rank < 1 || rank > 6 || index < 0 || index >= rank)
        throw InvalidModelError(fmt::format("{}: axis {} of an input of rank {}", layer.where(), orig_axis, rank));
    // The axis of the shape the importer gives a Keras tensor of this rank (batch first, channels
    // last; rank 5 is BATCH, D, H, W, CH), not TFLite's table, whose order after W differs.
    const AIShapeMap axis =
        AIShape(ShapeValues(static_cast<std::size_t>(rank), 1), true).get_shape_map()[static_cast<std::size_t>(index)];
    AILayerDescription d;
    d.layer_type = AILayerType::CONCAT;
    d.name = layer.name();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(orig_axis));
    d.attributes->insert_or_assign("axis", axis_value(axis));
    return {std::move(d)};
}

}  // namespace corvane
