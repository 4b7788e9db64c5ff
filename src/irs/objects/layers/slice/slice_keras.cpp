// The Keras import of the cropping layers: the kept range of each cropped axis.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/slice/slice.hpp"

namespace corvane {

std::vector<AILayerDescription> import_keras_slice(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::size_t n = layer.class_name() == "Cropping1D" ? 1 : 2;
    // Keras writes ((top, bottom), (left, right)) or (leading, trailing); one integer crops
    // every side alike.
    std::vector<std::int64_t> lead(n), trail(n);
    const Value& c = layer.get("cropping");
    auto bad = [&] {
        return InvalidModelError(fmt::format("{}: 'cropping' is {}, not {} pairs of integers", layer.where(), c.repr(), n));
    };
    if (c.is_int()) {
        for (std::size_t i = 0; i < n; ++i) lead[i] = trail[i] = c.as_int();
    } else if (c.is_list() && n == 1 && c.as_list().size() == 2 && c.as_list()[0].is_int() && c.as_list()[1].is_int()) {
        lead[0] = c.as_list()[0].as_int();
        trail[0] = c.as_list()[1].as_int();
    } else if (c.is_list() && n == 2 && c.as_list().size() == 2) {
        for (std::size_t i = 0; i < 2; ++i) {
            const Value& e = c.as_list()[i];
            if (e.is_int()) {
                lead[i] = trail[i] = e.as_int();
            } else if (e.is_list() && e.as_list().size() == 2 && e.as_list()[0].is_int() && e.as_list()[1].is_int()) {
                lead[i] = e.as_list()[0].as_int();
                trail[i] = e.as_list()[1].as_int();
            } else {
                throw bad();
            }
        }
    } else {
        throw bad();
    }
    // In a TimeDistributed over (batch, steps, rows, cols, channels) the steps count into the batch.
    const bool steps = n == 2 && keras_require_steps_of_planes(layer);
    const std::vector<std::int64_t> in = layer.input_shape(0);
    if (!steps && in.size() != n + 2)
        throw InvalidModelError(fmt::format("{}: an input of rank {} for {} cropped axes", layer.where(), in.size(), n));
    const AIShapeMap axes[2] = {AIShapeMap::H, AIShapeMap::W};
    std::vector<std::pair<AIShapeMap, std::int64_t>> starts, ends;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t size = in[i + (steps ? 2 : 1)];
        // Nothing left, or a negative crop, is no slice of the input.
        if (lead[i] < 0 || trail[i] < 0 || lead[i] + trail[i] >= size)
            throw InvalidModelError(fmt::format("{}: cropping ({}, {}) of an axis of size {}", layer.where(), lead[i],
                                                trail[i], size));
        starts.emplace_back(axes[i], lead[i]);
        ends.emplace_back(axes[i], size - trail[i]);
    }
    AILayerDescription d;
    d.layer_type = AILayerType::SLICE;
    d.name = layer.name();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("starts", slice_axis_map_value(starts));
    d.attributes->insert_or_assign("ends", slice_axis_map_value(ends));
    return {std::move(d)};
}

}  // namespace corvane
