// Keras import of LayerNormalization: the listed axes of each sample normalised by their own mean
// and variance, y = gamma * (x - mean) / sqrt(var + epsilon) + beta.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_layer_view.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/normalization/layer_normalization.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

std::vector<AILayerDescription> LayerNormalization::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerView layer(call.raw_layer);
    const std::string where = fmt::format("Keras layer '{}' (LayerNormalization)", layer.name());
    const auto in = layer.input_shape(0);
    if (!in || in->size() < 2) layer.fail("its input shape is not known");
    const auto rank = static_cast<std::int64_t>(in->size());
    const Value axis_value = layer.get("axis", Value(std::int64_t{-1}));
    std::vector<std::int64_t> listed;
    if (axis_value.is_int()) {
        listed.push_back(axis_value.as_int());
    } else if (axis_value.is_list() && !axis_value.as_list().empty()) {
        for (const Value& a : axis_value.as_list()) {
            if (!a.is_int()) layer.fail(fmt::format("axis {} is no list of integers", axis_value.repr()));
            listed.push_back(a.as_int());
        }
    } else {
        layer.fail(fmt::format("axis {} is no integer or list of integers", axis_value.repr()));
    }
    std::set<std::int64_t> axes;
    for (std::int64_t a : listed) {
        const std::int64_t at = a < 0 ? a + rank : a;
        if (at < 0 || at >= rank)
            layer.fail(fmt::format("axis {} is out of range for its input of {} axes", a, rank));
        if (!axes.insert(at).second) layer.fail(fmt::format("axis {} is listed twice", a));
    }
    if (axes.contains(0))
        throw NotImplementedError(fmt::format(
            "{}: it normalises along the batch axis (axis {}); only axes after the batch are imported", where,
            axis_value.repr()));
    if (layer.get_bool("rms_scaling", false))
        throw NotImplementedError(where + ": rms_scaling (only the mean-and-variance form is imported)");
    const double epsilon = layer.get_double("epsilon", 1e-3);
    if (!(epsilon >= 0.0)) layer.fail(fmt::format("epsilon {} is negative", epsilon));
    const bool scale = layer.get_bool("scale", true);
    const bool center = layer.get_bool("center", true);

    // The normalised sizes in the input's order, which for a channel-last model is the kernel's
    // (h, w, ch) order; gamma and beta are laid out so (Keras reshapes them, it never transposes).
    const ShapeMap labels = AIShape::build_shape_map(static_cast<std::size_t>(rank), true, true);
    ShapeValues sizes;
    ShapeMap group_labels;
    std::int64_t count = 1;
    for (std::int64_t at : axes) {
        const std::int64_t size = (*in)[static_cast<std::size_t>(at)];
        if (size <= 0) layer.fail(fmt::format("axis {} of its input has no fixed size", at));
        sizes.push_back(size);
        group_labels.push_back(labels[static_cast<std::size_t>(at)]);
        count *= size;
    }
    const ValueList& w = layer.weights();
    const std::size_t wanted = (scale ? 1u : 0u) + (center ? 1u : 0u);
    if (w.size() != wanted) layer.fail(fmt::format("holds {} weight arrays, {} expected", w.size(), wanted));
    std::size_t next = 0;
    auto param = [&](bool present, const char* name, float fill) {
        NdArray v = NdArray::full(NdShape(sizes.begin(), sizes.end()), fill, DType::Float32);
        if (present) {
            const NdArray& given = *w[next++].as_array();
            if (given.size() != count)
                layer.fail(fmt::format("its {} holds {} values for the {} elements of the normalised axes {}", name,
                                       given.size(), count, fmt::join(sizes, "x")));
            v = given.astype(DType::Float32).reshape(NdShape(sizes.begin(), sizes.end()));
        }
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(v))));
        return rec;
    };
    AILayerDescription d;
    d.name = layer.name();
    d.layer_type = AILayerType::LAYER_NORMALIZATION;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("epsilon", Value(epsilon));
    d.attributes->insert_or_assign("orig_axes", Value(std::vector<std::int64_t>(axes.begin(), axes.end())));
    d.params.emplace_back(param(scale, "gamma", 1.0f));
    d.params.emplace_back(param(center, "beta", 0.0f));
    for (const char* name : {"scale", "bias"}) {
        d.shapes.weight_dl.insert_or_assign(name, std::make_shared<AIShape>(sizes, group_labels));
        d.formats.insert_or_assign(name, AIFormat::get_default_float32());
    }
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {std::move(d)};
}

}  // namespace corvane
