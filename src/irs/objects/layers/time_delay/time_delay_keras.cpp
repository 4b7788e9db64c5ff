// The Keras import of the time-delay layer: a custom layer "TimeDelayLayer" whose config holds
// its mask and its Dense sub-layer (units, use_bias, activation), and whose weights are the
// sub-layer's kernel (mask length x input features, units) and bias. It becomes one TimeDelay
// layer and, behind it, the sub-layer's activation.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/layers/time_delay/time_delay.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// The sub-layer's config: a serialised layer {"class_name": "Dense", "config": {...}}, or the
// config itself.
const ValueMap& dense_config(const KerasLayerRecord& layer) {
    const Value& dense = layer.get("dense");
    if (!dense.is_map()) throw InvalidModelError(fmt::format("{}: its dense sub-layer is no layer record", layer.where()));
    const ValueMap& m = dense.as_map();
    if (m.contains("config") && m.at("config").is_map()) {
        if (m.contains("class_name") && m.at("class_name").is_string() && m.at("class_name").as_string() != "Dense")
            throw NotImplementedError(fmt::format("{}: a sub-layer of class {} (Dense only)", layer.where(),
                                                  m.at("class_name").as_string()));
        return m.at("config").as_map();
    }
    return m;
}

}  // namespace

std::vector<AILayerDescription> TimeDelay::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::vector<std::int64_t> mask = layer.get_ints("mask");
    const ValueMap& dense = dense_config(layer);
    auto field = [&](const char* key) -> const Value& {
        if (!dense.contains(key)) throw InvalidModelError(fmt::format("{}: its dense sub-layer has no {}", layer.where(), key));
        return dense.at(key);
    };
    const std::int64_t units = field("units").as_int();
    const bool use_bias = dense.contains("use_bias") ? dense.at("use_bias").as_bool() : true;
    std::vector<NdArrayPtr> params = layer.weights(use_bias ? 2 : 1);
    params.resize(use_bias ? 2 : 1);
    const NdShape k = params[0]->shape();
    // The kernel's rows are (mask position, input feature) pairs; any other shape would be read
    // with the wrong taps.
    if (mask.empty()) throw InvalidModelError(fmt::format("{}: an empty mask", layer.where()));
    if (k.size() != 2 || k[1] != units || k[0] % static_cast<std::int64_t>(mask.size()) != 0)
        throw InvalidModelError(fmt::format("{}: a kernel of shape {} for {} mask offsets and {} units", layer.where(),
                                            shape_str(k), mask.size(), units));
    if (use_bias && params[1]->shape() != NdShape{units})
        throw InvalidModelError(fmt::format("{}: a bias of shape {} for {} units", layer.where(),
                                            shape_str(params[1]->shape()), units));
    AILayerDescription d;
    d.name = layer.name() + "_timedelay";
    d.layer_type = AILayerType::SUVIFETH;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("num_units", Value(units));
    d.attributes->insert_or_assign("use_bias", Value(use_bias));
    d.attributes->insert_or_assign("mask", Value(mask));
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    d.formats.insert_or_assign("weights", f32);
    // A bias format without a bias parameter is a format of nothing: the layer refuses it.
    if (use_bias) d.formats.insert_or_assign("bias", f32);
    d.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(k, ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH}));
    if (use_bias)
        d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(params[1]->shape(), ShapeMap{AIShapeMap::CH}));
    for (const auto& p : params) d.params.emplace_back(Value(p));
    std::vector<AILayerDescription> layers;
    layers.push_back(std::move(d));
    const Value act = dense.contains("activation") ? dense.at("activation") : Value();
    if (act.is_string() && act.as_string() != "linear") {
        for (auto& l : import_keras_nl_layer(layer, true, act.as_string())) layers.push_back(std::move(l));
    } else if (!act.is_none() && !act.is_string()) {
        throw NotImplementedError(fmt::format("{}: the activation {}", layer.where(), act.repr()));
    }
    layers.back().name = layer.name();
    return layers;
}

std::string TimeDelay::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    if (op_desc.name() != "TimeDelayLayer")
        throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", op_desc.name()));
    return "TimeDelay(Custom)";
}

}  // namespace corvane
