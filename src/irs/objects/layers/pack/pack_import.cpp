// The TFLite import of PACK: the stacking axis counts in the output's rank (one more than the
// inputs'), negative from the end.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/layers/pack/pack.hpp"

namespace corvane {

// Checks the operator's inputs, value count and axis first, throwing InvalidModelError on a
// mismatch, and only then fills the description of the one Pack layer it returns.
std::vector<TfliteImportedLayer> Pack::import_tflite_layer(const TfliteImportCall& call) {
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    const auto& options = get_options<tflite::PackOptions>(call.raw_layer);
    // Must come before the shape is read below, which dereferences the first input.
    if (inputs.empty() || !inputs[0]) throw InvalidModelError("The PACK operator has no input");
    if (options.values_count() != static_cast<int>(inputs.size()))
        throw InvalidModelError(fmt::format("The PACK operator states {} values but has {} inputs",
                                            options.values_count(), inputs.size()));
    const auto shape = extract_shape(*inputs[0]);
    // The first input alone sets the rank; without a shape it counts as rank 0, so only axes -1
    // and 0 pass. Inputs of shape (4, 5) give out_rank 3 and accept -3 to 2.
    const int out_rank = (shape ? static_cast<int>(shape->size()) : 0) + 1;
    const int axis = options.axis();
    if (axis < -out_rank || axis >= out_rank)
        throw InvalidModelError(
            fmt::format("The PACK operator's axis {} is outside the {} axes of its output", axis, out_rank));
    AILayerDescription d;
    d.layer_type = AILayerType::PACK;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("ir_axis", axis_value(convert_axis_to_aishapemap(axis, out_rank)));
    // Stored non-negative, unlike the raw option: axis -1 with out_rank 3 becomes 2.
    d.attributes->insert_or_assign("orig_axis", Value(static_cast<std::int64_t>(axis < 0 ? axis + out_rank : axis)));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> layers;
    // The parameter records stay empty: the stacked tensors are inputs, not weights of the layer.
    layers.emplace_back(std::move(d), LayerParamRecords{});
    return layers;
}

}  // namespace corvane
