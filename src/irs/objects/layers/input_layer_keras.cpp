// Keras import of InputLayer: one Input of the stated shape, batch first.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_layer_view.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/input_layer.hpp"

namespace corvane {

std::vector<AILayerDescription> Input::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerView layer(call.raw_layer);
    const char* key = layer.has("batch_shape") ? "batch_shape" : "batch_input_shape";
    const Value& shape = layer.at(key);
    if (!shape.is_list() || shape.as_list().empty()) layer.fail(fmt::format("'{}' is not a list of sizes", key));
    ShapeValues dims;
    const ValueList& list = shape.as_list();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Value& d = list[i];
        if (d.is_none() && i == 0) {
            dims.push_back(1);  // one sample a run
        } else if (d.is_none()) {
            throw NotImplementedError(fmt::format(
                "Keras InputLayer '{}' has an unknown size on axis {} ({}); give the input a fixed shape", layer.name(), i,
                shape.repr()));
        } else if (!d.is_int() || d.as_int() <= 0) {
            layer.fail(fmt::format("'{}' holds {}, not a positive size", key, d.repr()));
        } else {
            dims.push_back(d.as_int());
        }
    }
    AILayerDescription d;
    d.layer_type = AILayerType::INPUT;
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    d.shapes.output_dl = {std::make_shared<AIShape>(dims, true)};
    return {std::move(d)};
}

}  // namespace corvane
