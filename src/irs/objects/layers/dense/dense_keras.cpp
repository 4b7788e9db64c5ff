// The Keras import of the fully connected layer: the dense layer, then its activation. QDense
// (QKeras) takes its weight and bias formats from its quantisers; QuantDense (Larq) puts a
// conversion into its input quantiser's format first and quantises its kernel.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/keras_quantizers.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// Returns the layers in execution order: an optional conversion, the dense layer, then any
// activation layers. Shapes are checked before a description is built, and params is rewritten by
// the quantisers before the dense layer records it.
std::vector<AILayerDescription> import_keras_dense(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::string& kind = layer.class_name();
    if (kind != "Dense" && kind != "QDense" && kind != "QuantDense") throw AssertionError("Unexpected layer type" + kind);
    const std::int64_t units = layer.get_int("units");
    const bool use_bias = layer.get_bool("use_bias");
    // After the resize, index 0 is the kernel and index 1 exists only with use_bias, which is why
    // each later access to params[1] sits behind that flag.
    std::vector<NdArrayPtr> params = layer.weights(use_bias ? 2 : 1);
    params.resize(use_bias ? 2 : 1);
    const NdShape k = params[0]->shape();
    // The kernel is (inputs, units); any other shape would be read with the wrong axes.
    if (k.size() != 2 || k[1] != units)
        throw InvalidModelError(fmt::format("{}: a kernel of shape {} for {} units", layer.where(), shape_str(k), units));
    if (use_bias && params[1]->shape() != NdShape{units})
        throw InvalidModelError(fmt::format("{}: a bias of shape {} for {} units", layer.where(),
                                            shape_str(params[1]->shape()), units));
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    // An absent key reaches the parser as an empty Value, and each caller tests the result before
    // using it. The key is added to the location text so that an error can name the quantiser
    // concerned.
    const auto quantizer = [&](const char* key) {
        return parse_keras_quantizer(layer.get_or(key, Value()), fmt::format("{}: {}", layer.where(), key));
    };
    std::vector<AILayerDescription> layers;
    AIFormatPtr weights_format = f32, bias_format = f32;
    std::string suffix = "_dense";
    if (kind == "QDense") {
        suffix = "_qdense";
        // The file holds the unquantised values; the model computes with the quantised ones.
        if (const auto kq = quantizer("kernel_quantizer")) {
            weights_format = qkeras_compute_output_format(*kq, layer.where(), true);
            params[0] = qkeras_quantize_weights(*kq, *params[0], layer.where());
        }
        // A bias without a quantiser stays float, like a kernel without one.
        if (const auto bq = quantizer("bias_quantizer"); bq && use_bias) {
            // A bias quantiser on a layer without a bias is ignored, because params then has no
            // second entry to quantise.
            bias_format = qkeras_compute_output_format(*bq, layer.where(), true);
            params[1] = qkeras_quantize_weights(*bq, *params[1], layer.where());
        }
    } else if (kind == "QuantDense") {
        suffix = "_quantdense";
        if (const auto iq = quantizer("input_quantizer")) {
            AILayerDescription c;
            c.layer_type = AILayerType::CONVERSION;
            // The suffix differs from the dense layer's own: a QuantDense "fc" with an input
            // quantiser yields "fc_dense" for the conversion and "fc_quantdense" for the product.
            c.name = layer.name() + "_dense";
            c.attributes = std::make_shared<ValueMap>();
            c.formats.insert_or_assign("out_0", larq_compute_output_format(*iq, layer.where() + ": input_quantizer"));
            layers.push_back(std::move(c));
        }
        if (const auto kq = quantizer("kernel_quantizer")) {
            weights_format = larq_compute_output_format(*kq, layer.where() + ": kernel_quantizer", true);
            // The quantiser is handed the whole list rather than the kernel alone, and the dense
            // layer records what params holds afterwards.
            if (const auto pq = larq_get_params_quantizer(*kq, layer.where() + ": kernel_quantizer")) (*pq)(params);
        }
    }
    AILayerDescription d;
    d.name = layer.name() + suffix;
    d.layer_type = AILayerType::DENSE;
    d.formats.insert_or_assign("out_0", f32);
    d.formats.insert_or_assign("weights", weights_format);
    if (use_bias) d.formats.insert_or_assign("bias", bias_format);
    // The axis names state the Keras kernel order. The ONNX shape mapping compares against this
    // same pair to decide whether the array has to be transposed.
    d.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(k, ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH}));
    if (use_bias)
        d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(params[1]->shape(), ShapeMap{AIShapeMap::CH}));
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("num_units", Value(units));
    d.attributes->insert_or_assign("use_bias", Value(use_bias));
    // Weights come first and the bias second; the export and the parameter completion find them by
    // these positions.
    for (const auto& p : params) d.params.emplace_back(Value(p));
    layers.push_back(std::move(d));
    // A quantised activation takes precedence over a plain one, and "linear" adds no layer. A
    // configuration map that neither branch takes is refused, since dropping it would change the
    // model's result.
    if (auto qa = keras_quantizer_activation(layer, layer.get_or("activation", Value())); !qa.empty()) {
        for (auto& l : qa) layers.push_back(std::move(l));
    } else if (const auto act = layer.activation(); act && *act != "linear") {
        for (auto& l : import_keras_nl_layer(layer, true)) layers.push_back(std::move(l));
    } else if (layer.has("activation") && layer.get("activation").is_map()) {
        throw NotImplementedError(fmt::format("{}: the activation {}", layer.where(), layer.get("activation").repr()));
    }
    // The last layer takes the bare Keras name, so that name stands for the final output. "fc"
    // with a relu ends as "fc_dense" then "fc"; with no activation the dense layer itself becomes
    // "fc" and loses its suffix.
    layers.back().name = layer.name();
    return layers;
}

}  // namespace corvane
