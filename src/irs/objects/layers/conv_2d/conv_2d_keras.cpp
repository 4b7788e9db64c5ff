// The Keras import of the convolutions: Conv1D, Conv2D, DepthwiseConv1D/2D and the separable ones,
// which become a depthwise part and a 1x1 pointwise part; the QKeras (QConv1D, QConv2D,
// QDepthwiseConv2D) and Larq (QuantConv2D, QuantDepthwiseConv2D) kinds, whose quantisers give
// the formats, a Larq input quantiser a conversion layer before the convolution.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_wrapper_plan.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/keras_quantizers.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

std::string shape_text(const NdShape& s) {
    std::vector<std::string> parts;
    for (auto d : s) parts.push_back(std::to_string(d));
    if (parts.size() == 1) return "(" + parts[0] + ",)";
    return "(" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
}

ValueMap zero_pad() {
    ValueMap pad;
    pad.insert_or_assign("H", Value::list({Value(0), Value(0)}));
    pad.insert_or_assign("W", Value::list({Value(0), Value(0)}));
    return pad;
}

}  // namespace

std::vector<AILayerDescription> import_keras_conv_2d(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::string& kind = layer.class_name();
    // The transposed kinds come through ConvTranspose's import, which relabels the kernel axes.
    // Only "QConv2DTranspose" reads its quantisers: the other QKeras transposed kind stays float.
    const bool transposed = kind == "Conv2DTranspose" || kind == "Conv1DTranspose" || kind == "QConv2DTranspose" ||
                            kind == "QConv2DTranspose215";
    const bool qkeras = kind == "QConv1D" || kind == "QConv2D" || kind == "QDepthwiseConv2D" || kind == "QConv2DTranspose";
    const bool larq = kind == "QuantConv2D" || kind == "QuantDepthwiseConv2D";
    const bool one_d = kind == "Conv1D" || kind == "SeparableConv1D" || kind == "DepthwiseConv1D" || kind == "QConv1D" ||
                       kind == "Conv1DTranspose";
    const bool separable = kind == "SeparableConv1D" || kind == "SeparableConv2D";
    if (!one_d && !separable && !qkeras && !larq && !transposed && kind != "Conv2D" && kind != "DepthwiseConv2D")
        throw NotImplementedError(fmt::format("Keras import of {} layers ({})", kind, layer.name()));

    const bool steps_in_batch = keras_require_steps_of_planes(layer);
    const Value kernel_size = layer.get("kernel_size");
    const Value strides = layer.get("strides");
    const Value dilation_rate = layer.get_or("dilation_rate", Value::list({Value(1)}));
    const std::string& padding = layer.get_text("padding");
    const bool channel_last = layer.get_or("data_format", Value("channels_last")) == Value("channels_last");
    const std::vector<std::int64_t> filter_size = layer.get_ints("kernel_size");

    const bool depthwise_like = layer.has("depth_multiplier");
    std::int64_t num_filters = 0, groups = 1, depth_multiplier = 1;
    bool is_grouped = false;
    if (depthwise_like) {
        depth_multiplier = layer.get_int("depth_multiplier");
        num_filters = depth_multiplier;
        groups = layer.input_shape(0).back();
    } else {
        num_filters = layer.get_int("filters");
        groups = layer.has("groups") ? layer.get_int("groups") : 1;
        is_grouped = groups > 1;
    }
    const bool use_bias = layer.get_bool("use_bias");

    const std::size_t needed = (separable ? 2 : 1) + (use_bias ? 1 : 0);
    std::vector<NdArrayPtr> params = layer.weights(needed);
    params.resize(needed);
    const NdShape kshape = params[0]->shape();
    if (kshape.size() != 3 && kshape.size() != 4)
        throw InvalidModelError(fmt::format("{}: Shape of weights is {}", layer.where(), shape_text(kshape)));
    // A kernel of the other kind's rank would be read with the wrong axes.
    if (kshape.size() != (one_d ? 3u : 4u))
        throw InvalidModelError(fmt::format("{}: a {}-dimensional kernel {} for a {} convolution", layer.where(),
                                            kshape.size(), shape_text(kshape), one_d ? "one-dimensional" : "two-dimensional"));
    if (filter_size.size() != kshape.size() - 2)
        throw InvalidModelError(fmt::format("{}: kernel_size {} does not match the kernel {}", layer.where(),
                                            kernel_size.repr(), shape_text(kshape)));
    for (std::size_t i = 0; i < filter_size.size(); ++i)
        if (filter_size[i] != kshape[i])
            throw InvalidModelError(fmt::format("{}: kernel_size {} does not match the kernel {}", layer.where(),
                                                kernel_size.repr(), shape_text(kshape)));
    if (depthwise_like && kshape[kshape.size() - 2] != groups)
        throw InvalidModelError(fmt::format("{}: a depthwise kernel {} on {} input channels", layer.where(),
                                            shape_text(kshape), groups));

    const ShapeMap k_axes = kshape.size() == 4 ? ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN, AIShapeMap::CH}
                                               : ShapeMap{AIShapeMap::H, AIShapeMap::CH_IN, AIShapeMap::CH};
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    const Value dilation = conv_list_to_axis_map(dilation_rate, filter_size.size());

    AILayerDescription conv;
    conv.layer_type = AILayerType::CONV_2D;
    conv.name = layer.name() + "_conv2d";
    conv.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *conv.attributes;
    a.insert_or_assign("num_filters", Value(num_filters));
    a.insert_or_assign("groups", Value(groups));
    a.insert_or_assign("dilation", dilation);
    a.insert_or_assign("use_bias", Value(use_bias));
    a.insert_or_assign("stride", strides);
    a.insert_or_assign("filter_size", kernel_size);
    a.insert_or_assign("pad_strategy", Value(padding));
    a.insert_or_assign("is_grouped_conv", Value(is_grouped));
    a.insert_or_assign("pad_value", Value(0));
    a.insert_or_assign("is_depthwise", Value(depthwise_like));
    if (steps_in_batch) a.insert_or_assign("steps_in_batch", Value(true));
    // A causal convolution that a TimeDistributed planned over (steps, length): valid, with the
    // planned zeros before the length.
    if (const Value before = layer.get_or(keras_length_pad_before_key, Value()); !before.is_none()) {
        if (!before.is_int() || before.as_int() < 0 || filter_size.size() != 2)
            throw InvalidModelError(fmt::format("{}: a causal padding of {} before a {}-dimensional window", layer.where(),
                                                before.repr(), filter_size.size()));
        ValueMap pad = zero_pad();
        pad.insert_or_assign("W", Value::list({before, Value(0)}));
        a.insert_or_assign("pad", Value(std::move(pad)));
    }
    std::vector<AILayerDescription> layers;
    AIFormatPtr weights_format = f32, bias_format = f32;
    std::optional<KerasParamsQuantizer> params_quantizer;
    const auto quantizer = [&](const char* key) {
        return parse_keras_quantizer(layer.get_or(key, Value()), fmt::format("{}: {}", layer.where(), key));
    };
    if (qkeras) {
        // The file holds the unquantised values; the model computes with the quantised ones.
        const auto kq = quantizer(kind == "QDepthwiseConv2D" ? "depthwise_quantizer" : "kernel_quantizer");
        if (kq) {
            weights_format = qkeras_compute_output_format(*kq, layer.where(), true);
            params[0] = qkeras_quantize_weights(*kq, *params[0], layer.where());
        }
        if (const auto bq = quantizer("bias_quantizer"); bq && use_bias) {
            bias_format = qkeras_compute_output_format(*bq, layer.where(), true);
            params.back() = qkeras_quantize_weights(*bq, *params.back(), layer.where());
        }
    } else if (larq) {
        AIFormatPtr input_format = f32;
        if (const auto iq = quantizer("input_quantizer")) {
            input_format = larq_compute_output_format(*iq, layer.where() + ": input_quantizer");
            AILayerDescription c;
            c.layer_type = AILayerType::CONVERSION;
            c.name = layer.name() + "_conv";
            c.attributes = std::make_shared<ValueMap>();
            c.formats.insert_or_assign("out_0", input_format);
            layers.push_back(std::move(c));
        }
        if (kind == "QuantConv2D") {
            if (const auto kq = quantizer("kernel_quantizer")) {
                weights_format = larq_compute_output_format(*kq, layer.where() + ": kernel_quantizer", true);
                params_quantizer = larq_get_params_quantizer(*kq, layer.where() + ": kernel_quantizer");
            }
        } else if (const auto dq = quantizer("depthwise_quantizer")) {
            // The bias takes the depthwise quantiser's format too, as the framework's own reading does.
            weights_format = larq_compute_output_format(*dq, layer.where() + ": depthwise_quantizer");
            bias_format = weights_format;
            // Larq quantises the depthwise kernel with it: left as stored, a +-1 format would stand
            // for values that are not +-1 (the binary weights could not be written, a float
            // fallback would compute with the raw kernel).
            params_quantizer = larq_get_params_quantizer(*dq, layer.where() + ": depthwise_quantizer");
        }
        if (padding.find("same") != std::string::npos) {
            const Value pad_values = layer.get_or("pad_values", Value(0.0));
            if (!pad_values.is_int() && !pad_values.is_double() && !pad_values.is_bool())
                throw InvalidModelError(fmt::format("{}: 'pad_values' is {}, not a number", layer.where(), pad_values.repr()));
            const double pv = pad_values.as_double();
            // Larq pads with pad_values itself, depthwise layers too: a +-1 input padded with 0
            // (Larq's default) is zero padding, which the binary kernels have; reading it as +1
            // changed every border output.
            if (input_format->is_minus_plus_one()) {
                if (pv != 1.0 && pv != -1.0 && pv != 0.0)
                    throw NotImplementedError(fmt::format("{} (padded with {})is not supported (padding valid values are 1, -1, 0)",
                                                          layer.where(), pad_values.repr()));
                a.insert_or_assign("pad_value", Value(static_cast<std::int64_t>(pv)));
            } else {
                a.insert_or_assign("pad_value", pad_values);
            }
        }
    }
    conv.formats.insert_or_assign("out_0", f32);
    conv.formats.insert_or_assign("weights", weights_format);
    if (use_bias) conv.formats.insert_or_assign("bias", bias_format);
    // The kernel as the quantiser makes it: the +-1 values the binary kernels read.
    if (params_quantizer) (*params_quantizer)(params);
    conv.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(kshape, k_axes));
    if (use_bias)
        conv.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(params.back()->shape(), ShapeMap{AIShapeMap::CH}));

    std::vector<AILayerDescription> activation;
    if (auto qa = keras_quantizer_activation(layer, layer.get_or("activation", Value())); !qa.empty()) {
        activation = std::move(qa);
    } else if (const auto act = layer.activation(); act && *act != "linear") {
        activation = import_keras_nl_layer(layer, channel_last);
    } else if (layer.has("activation") && layer.get("activation").is_map()) {
        throw NotImplementedError(fmt::format("{}: the activation {}", layer.where(), layer.get("activation").repr()));
    }

    // A multiplier m makes c*m depthwise outputs, output c*m+j from channel c: the kernel
    // (.., c, m) is read as (.., c*m, 1), the layout of the other formats' depthwise kernels.
    if (depthwise_like && depth_multiplier > 1) {
        NdShape s = kshape;
        s[s.size() - 2] = s[s.size() - 2] * s.back();
        s.back() = 1;
        params[0] = std::make_shared<NdArray>(params[0]->reshape(s));
        conv.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(s, k_axes));
    }
    if (separable) {
        const NdArrayPtr dw = params[0];
        AILayerDescription pw;
        pw.layer_type = AILayerType::CONV_2D;
        pw.formats = conv.formats;
        pw.name = layer.name() + "_separableconv";
        pw.attributes = std::make_shared<ValueMap>();
        ValueMap& p = *pw.attributes;
        p.insert_or_assign("num_filters", Value(layer.get_int("filters")));
        const Value ones = one_d ? Value::list({Value(1)}) : Value::list({Value(1), Value(1)});
        p.insert_or_assign("filter_size", ones);
        p.insert_or_assign("stride", ones);
        p.insert_or_assign("pad", Value(zero_pad()));
        p.insert_or_assign("groups", Value(1));
        p.insert_or_assign("dilation", dilation);
        p.insert_or_assign("use_bias", Value(use_bias));
        if (steps_in_batch) p.insert_or_assign("steps_in_batch", Value(true));
        pw.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(params[1]->shape(), k_axes));
        if (use_bias)
            pw.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(params[2]->shape(), ShapeMap{AIShapeMap::CH}));
        // The depthwise part carries no bias: the pointwise part adds it.
        a.insert_or_assign("use_bias", Value(false));
        conv.formats.erase("bias");
        conv.shapes.weight_dl.erase("bias");
        conv.params.emplace_back(Value(dw));
        for (std::size_t i = 1; i < params.size(); ++i) pw.params.emplace_back(Value(params[i]));
        layers.push_back(std::move(conv));
        layers.push_back(std::move(pw));
    } else {
        for (const auto& w : params) conv.params.emplace_back(Value(w));
        layers.push_back(std::move(conv));
    }
    for (auto& l : activation) layers.push_back(std::move(l));
    layers.back().name = layer.name();
    return layers;
}

}  // namespace corvane
