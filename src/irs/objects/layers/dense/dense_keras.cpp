// The Keras import of the fully connected layer: the dense layer, then its activation.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

std::vector<AILayerDescription> import_keras_dense(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    if (layer.class_name() == "QDense" || layer.class_name() == "QuantDense")
        throw NotImplementedError(fmt::format("Keras import of {} layers ({})", layer.class_name(), layer.name()));
    if (layer.class_name() != "Dense") throw AssertionError("Unexpected layer type" + layer.class_name());
    const std::int64_t units = layer.get_int("units");
    const bool use_bias = layer.get_bool("use_bias");
    std::vector<NdArrayPtr> params = layer.weights(use_bias ? 2 : 1);
    params.resize(use_bias ? 2 : 1);
    const NdShape& k = params[0]->shape();
    // The kernel is (inputs, units); any other shape would be read with the wrong axes.
    if (k.size() != 2 || k[1] != units)
        throw InvalidModelError(fmt::format("{}: a kernel of shape {} for {} units", layer.where(), shape_str(k), units));
    if (use_bias && params[1]->shape() != NdShape{units})
        throw InvalidModelError(fmt::format("{}: a bias of shape {} for {} units", layer.where(),
                                            shape_str(params[1]->shape()), units));
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    AILayerDescription d;
    d.name = layer.name() + "_dense";
    d.layer_type = AILayerType::DENSE;
    d.formats.insert_or_assign("out_0", f32);
    d.formats.insert_or_assign("weights", f32);
    if (use_bias) d.formats.insert_or_assign("bias", f32);
    d.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(k, ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH}));
    if (use_bias)
        d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(params[1]->shape(), ShapeMap{AIShapeMap::CH}));
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("num_units", Value(units));
    d.attributes->insert_or_assign("use_bias", Value(use_bias));
    for (const auto& p : params) d.params.emplace_back(Value(p));
    std::vector<AILayerDescription> layers;
    layers.push_back(std::move(d));
    if (const auto act = layer.activation(); act && *act != "linear")
        for (auto& l : import_keras_nl_layer(layer, true)) layers.push_back(std::move(l));
    layers.back().name = layer.name();
    return layers;
}

}  // namespace corvane
