// Keras import of ZeroPadding1D and ZeroPadding2D: one constant Pad of zeros on the spatial axes.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_layer_view.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/pad/pad.hpp"

namespace corvane {

namespace {

std::int64_t count_of(const KerasLayerView& layer, const Value& v) {
    if (!v.is_int() || v.as_int() < 0) layer.fail(fmt::format("'padding' holds {}, not a count", v.repr()));
    return v.as_int();
}

// One axis's (before, after): a count for both sides or a pair.
std::pair<std::int64_t, std::int64_t> sides(const KerasLayerView& layer, const Value& v) {
    if (v.is_list()) {
        if (v.as_list().size() != 2) layer.fail(fmt::format("'padding' holds {}, not a pair", v.repr()));
        return {count_of(layer, v.as_list()[0]), count_of(layer, v.as_list()[1])};
    }
    const std::int64_t n = count_of(layer, v);
    return {n, n};
}

}  // namespace

std::vector<AILayerDescription> Pad::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerView layer(call.raw_layer);
    std::size_t spatial = 0;
    if (layer.class_name() == "ZeroPadding1D") spatial = 1;
    else if (layer.class_name() == "ZeroPadding2D") spatial = 2;
    else throw AssertionError("Unexpected raw layer type: " + layer.class_name());
    // In a TimeDistributed over (batch, steps, rows, cols, channels) the steps count into the batch.
    const bool steps = spatial == 2 && keras_require_steps_of_planes(KerasLayerRecord(call.raw_layer, call.is_keras_3));
    const auto in = layer.input_shape(0);
    const std::size_t rank = spatial + 2;
    if (in && !steps && in->size() != rank) layer.fail(fmt::format("its input has {} axes, not {}", in->size(), rank));
    const Value padding = layer.get("padding", Value(1));
    std::vector<std::pair<std::int64_t, std::int64_t>> pads;
    if (padding.is_list() && spatial == 2) {
        if (padding.as_list().size() != 2) layer.fail(fmt::format("'padding' holds {}, not two axes", padding.repr()));
        for (const Value& axis : padding.as_list()) pads.push_back(sides(layer, axis));
    } else if (spatial == 2) {
        pads.assign(2, sides(layer, padding));
    } else {
        pads.push_back(sides(layer, padding));
    }
    const ShapeMap axes = AIShape::build_shape_map(true, true, rank);
    ValueMap pad_map;
    for (std::size_t i = 0; i < spatial; ++i) {
        if (pads[i].first == 0 && pads[i].second == 0) continue;
        pad_map.insert_or_assign(axis_value(axes[i + 1]).as_string(),
                                 Value::list({Value(pads[i].first), Value(pads[i].second)}));
    }
    AILayerDescription d;
    d.layer_type = AILayerType::PAD;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pads", Value(std::move(pad_map)));
    d.attributes->insert_or_assign("mode", Value(std::string("constant")));
    d.attributes->insert_or_assign("constant_value", Value(0.0));
    return {std::move(d)};
}

}  // namespace corvane
