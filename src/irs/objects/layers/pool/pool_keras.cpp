// The Keras import of the pooling layers: windowed ones keep their settings (the padding word
// becomes pad sizes with the shapes); global ones pool the whole plane.
#include <algorithm>
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_wrapper_plan.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"

namespace corvane {

std::vector<AILayerDescription> import_keras_pool(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::string& n = layer.class_name();
    auto record = [&](const std::string& name) {
        AILayerDescription d;
        d.layer_type = AILayerType::POOL;
        d.name = name;
        d.attributes = std::make_shared<ValueMap>();
        return d;
    };
    if (n == "GlobalMaxPooling1D" || n == "GlobalMaxPooling2D" || n == "GlobalAveragePooling1D" ||
        n == "GlobalAveragePooling2D") {
        // Older Keras writes no keepdims: its global pools drop the pooled axes.
        const Value keep = layer.get_or("keepdims", Value(false));
        if (!keep.is_bool())
            throw InvalidModelError(fmt::format("{}: 'keepdims' is {}, not true or false", layer.where(), keep.repr()));
        const bool keepdims = keep.as_bool();
        AILayerDescription d = record(keepdims ? layer.name() : layer.name() + "_pool");
        // Wrapped in a TimeDistributed over (batch, steps, rows, cols, channels): the window is
        // the plane, each step pooled on its own, and the steps stay.
        const bool keeps_steps = keras_require_steps_of_planes(layer);
        const auto in = keeps_steps || !keepdims ? layer.input_shape(0) : std::vector<std::int64_t>{};
        ValueMap pad;
        pad.insert_or_assign("H", Value::list({Value(0), Value(0)}));
        pad.insert_or_assign("W", Value::list({Value(0), Value(0)}));
        const Value plane = keeps_steps ? Value::list({Value(in[2]), Value(in[3])}) : Value();
        d.attributes->insert_or_assign("pool_size", plane);
        d.attributes->insert_or_assign("pool_stride", plane);
        d.attributes->insert_or_assign("pool_pad", Value(std::move(pad)));
        d.attributes->insert_or_assign("pool_function", Value(n.starts_with("GlobalMax") ? "max" : "avg"));
        if (keeps_steps) d.attributes->insert_or_assign("steps_in_batch", Value(true));
        std::vector<AILayerDescription> layers;
        layers.push_back(std::move(d));
        if (!keepdims) {
            AILayerDescription r;
            r.layer_type = AILayerType::RESHAPE;
            r.name = layer.name();
            r.attributes = std::make_shared<ValueMap>();
            // (batch, channels), or (batch, steps, channels): the reshape layer takes whole sizes
            // only; a fixed batch stays.
            ValueList shape{Value(std::max<std::int64_t>(in.front(), 1))};
            if (keeps_steps) shape.emplace_back(in[1]);
            shape.emplace_back(in.back());
            r.attributes->insert_or_assign("shape", Value(std::move(shape)));
            layers.push_back(std::move(r));
        }
        return layers;
    }
    std::string function;
    if (n == "MaxPooling1D" || n == "MaxPooling2D")
        function = "max";
    else if (n == "AveragePooling1D" || n == "AveragePooling2D")
        function = "avg";
    else
        throw AssertionError(fmt::format("Unexpected raw layer type {}", n));
    const bool steps_in_batch = keras_require_steps_of_planes(layer);
    const Value size = layer.get("pool_size");
    Value stride = layer.get_or("strides", Value());
    if (stride.is_none() || (stride.is_list() && stride.as_list().empty())) stride = size;
    AILayerDescription d = record(layer.name());
    d.attributes->insert_or_assign("pool_size", size);
    d.attributes->insert_or_assign("pool_stride", stride);
    d.attributes->insert_or_assign("pool_pad", layer.get("padding"));
    d.attributes->insert_or_assign("ceil_mode", Value("floor"));
    d.attributes->insert_or_assign("pool_function", Value(function));
    if (steps_in_batch) d.attributes->insert_or_assign("steps_in_batch", Value(true));
    return {std::move(d)};
}

}  // namespace corvane
