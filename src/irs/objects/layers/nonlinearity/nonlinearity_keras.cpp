// The Keras import of the activation layers: PReLU with its slope, and the layers that name an
// activation kind by their class.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/keras_quantizers.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace {

// The slope with the shared axes that follow its first unshared one spread to the input's sizes
// (shared_axes [2] of an (H, W, C) input: (H, 1, C) becomes (H, W, C)): the kernels read the slope
// per trailing axes, after the leading axes it shares.
NdArrayPtr slope_per_trailing_axes(const KerasLayerRecord& layer, const NdArrayPtr& alpha) {
    const NdShape& sizes = alpha->shape();
    const auto first = std::find_if(sizes.begin(), sizes.end(), [](auto s) { return s != 1; });
    if (first == sizes.end() || std::find(first, sizes.end(), 1) == sizes.end()) return alpha;
    const std::vector<std::int64_t> in = layer.input_shape(0);
    if (in.size() != sizes.size() + 1)
        throw InvalidModelError(fmt::format("{}: a slope of {} axes for an input of rank {}", layer.where(),
                                            sizes.size(), in.size()));
    NdShape full = sizes;
    for (auto i = static_cast<std::size_t>(first - sizes.begin()); i < sizes.size(); ++i) {
        if (sizes[i] == 1 && in[i + 1] <= 0)
            throw NotImplementedError(fmt::format("{}: a shared axis after an unshared one over an open size",
                                                  layer.where()));
        if (sizes[i] == 1) full[i] = in[i + 1];
    }
    return std::make_shared<NdArray>(alpha->broadcast_to(full));
}

std::vector<AILayerDescription> import_prelu(const KerasLayerRecord& layer) {
    // Shared axes (size 1) lead now, or the input has size 1 there too: the slope is read per
    // trailing axes. A slope of sizes all 1 is one value for every element, which the kernels
    // broadcast.
    const NdArrayPtr alpha = slope_per_trailing_axes(layer, layer.weights(1)[0]);
    const NdShape& sizes = alpha->shape();
    ShapeValues with_batch{1};
    with_batch.insert(with_batch.end(), sizes.begin(), sizes.end());
    ShapeMap axes = AIShape(with_batch, true).get_shape_map();
    axes.erase(axes.begin());
    AILayerDescription d;
    d.name = layer.name();
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", Value("prelu"));
    d.formats.insert_or_assign("alpha", AIFormat::get_default_float32());
    d.shapes.weight_dl.insert_or_assign("alpha", std::make_shared<AIShape>(sizes, axes));
    d.params.emplace_back(Value(alpha));
    return {std::move(d)};
}

// The quantiser a config activation names, or none: a record of a QKeras or Larq class, a QKeras
// call text ("quantized_relu(4,0)"), or a Larq name ("ste_sign"). Plain activation names
// ("relu", "linear") are none.
std::optional<KerasQuantizer> activation_quantizer(const KerasLayerRecord& layer, const Value& act) {
    static const std::set<std::string> qkeras = {"quantized_bits", "quantized_relu", "quantized_tanh", "binary",
                                                 "stochastic_binary", "ternary", "stochastic_ternary"};
    if (act.is_string()) {
        const std::string& t = act.as_string();
        if (t.find('(') == std::string::npos && !is_larq_quantizer_name(t)) return std::nullopt;
    } else if (!act.is_map()) {
        return std::nullopt;
    }
    auto q = parse_keras_quantizer(act, layer.where() + ": activation");
    if (!q) return std::nullopt;
    // Records of other classes (a Keras activation function serialised as a record) are no quantisers.
    if (!qkeras.contains(q->kind) && !is_larq_quantizer_name(q->kind)) {
        if (act.is_string()) return q;  // a call text of some other quantiser: refused by name below
        return std::nullopt;
    }
    return q;
}

AILayerDescription conversion_to(const std::string& name, AIFormatPtr format) {
    AILayerDescription d;
    d.layer_type = AILayerType::CONVERSION;
    d.name = name;
    d.attributes = std::make_shared<ValueMap>();
    d.formats.insert_or_assign("out_0", std::move(format));
    return d;
}

// A QKeras quantiser activation: conversion, relu or tanh with the quantiser's output format.
std::vector<AILayerDescription> qkeras_activation(const KerasLayerRecord& layer, const KerasQuantizer& q) {
    const std::string where = layer.where();
    AIFormatPtr f = qkeras_compute_output_format(q, where);
    const std::string& t = q.kind;
    if (t == "binary" || t == "stochastic_binary" || t == "quantized_bits") return {conversion_to(layer.name(), std::move(f))};
    if (t != "quantized_relu" && t != "quantized_tanh") throw NotImplementedError("Activation " + t + " not supported");
    auto nonlinearity = [](std::string name, std::string kind, AIFormatPtr out) {
        AILayerDescription d;
        d.layer_type = AILayerType::NON_LINEARITY;
        d.name = std::move(name);
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("nonlinearity", Value(std::move(kind)));
        d.formats.insert_or_assign("out_0", std::move(out));
        return d;
    };
    if (t == "quantized_relu" && f->is_signed()) {
        // With a negative_slope s: 2^integer clip(round(x m / 2^integer) / m, -s, 1 - 1/m) on the
        // leaky relu's two sides (m = 2^(bits - 1)), i.e. x clipped to [-2^integer, 2^integer - step],
        // the leaky relu of slope s, then the signed grid (the slope keeps the bottom on a step).
        const double step = f->get_scale()->front();
        const double top = std::ldexp(step, f->get_bit_size() - 1);
        AILayerDescription clip = nonlinearity(layer.name() + "_clip", "clip", AIFormat::get_default_float32());
        clip.attributes->insert_or_assign("min", Value(-top));
        clip.attributes->insert_or_assign("max", Value(top - step));
        AILayerDescription leaky = nonlinearity(layer.name() + "_leaky", "relu", AIFormat::get_default_float32());
        const Value slope = q.arg("negative_slope", 3, Value());
        leaky.attributes->insert_or_assign("alpha", Value(slope.as_double()));
        return {std::move(clip), std::move(leaky), conversion_to(layer.name(), std::move(f))};
    }
    if (t == "quantized_relu") return {nonlinearity(layer.name(), "relu", std::move(f))};
    // quantized_tanh: clip(round(p * m) / m, -1 + symmetric / m, 1 - 1 / m), m = 2^(bits - 1), with
    // p = tanh(x) when use_real_tanh, else 2 x hard_sigmoid(x) - 1 = clip(x, -1, 1). The output
    // format holds [-1, 1 - 1/m]; a symmetric grid also stops one step above -1. `symmetric` is
    // the third argument in every QKeras version; use_real_tanh is keyword only (its position
    // differs between versions).
    auto flag = [](const Value& v) { return (v.is_bool() && v.as_bool()) || (v.is_number() && v.as_double() != 0.0); };
    const bool symmetric = flag(q.arg("symmetric", 2, Value(false)));
    const bool use_real = flag(q.keywords.contains("use_real_tanh") ? q.keywords.at("use_real_tanh") : Value(false));
    const double low = symmetric ? -1.0 + f->get_scale()->front() : -1.0;
    auto clip = [&](std::string name, AIFormatPtr out) {
        AILayerDescription d = nonlinearity(std::move(name), "clip", std::move(out));
        d.attributes->insert_or_assign("min", Value(low));
        d.attributes->insert_or_assign("max", Value(1.0));
        return d;
    };
    if (!use_real) return {clip(layer.name(), std::move(f))};
    if (!symmetric) return {nonlinearity(layer.name(), "tanh", std::move(f))};
    // A tanh that saturates at -1 rounds to the code below the symmetric grid: clip it after.
    std::vector<AILayerDescription> v;
    v.push_back(nonlinearity(layer.name() + "_tanh", "tanh", AIFormat::get_default_float32()));
    v.push_back(clip(layer.name(), std::move(f)));
    return v;
}

}  // namespace

std::vector<AILayerDescription> keras_quantizer_activation(const KerasLayerRecord& layer, const Value& act) {
    const auto q = activation_quantizer(layer, act);
    if (!q) return {};
    if (is_larq_quantizer_name(q->kind))
        return {conversion_to(layer.name(), larq_compute_output_format(*q, layer.where() + ": activation"))};
    return qkeras_activation(layer, *q);
}

std::vector<AILayerDescription> import_keras_nonlinearity(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::string& n = layer.class_name();
    if (n == "QActivation") {
        const Value act = layer.has("activation") ? layer.get("activation") : layer.get_or("quantizer", Value());
        auto q = parse_keras_quantizer(act, layer.where() + ": activation");
        if (!q) throw InvalidModelError(fmt::format("{}: no quantiser is named", layer.where()));
        return qkeras_activation(layer, *q);
    }
    if (n == "Activation" && layer.has("activation")) {
        if (auto d = keras_quantizer_activation(layer, layer.get("activation")); !d.empty()) return d;
    }
    if (n == "PReLU") return import_prelu(layer);
    static const std::set<std::string> relu_family = {"LeakyReLU", "LeakyRelu", "ThresholdedReLU", "ReLU", "Relu"};
    static const std::set<std::string> lowered = {"Ceil", "Cos",  "Cosh", "ELU",  "Erf",     "Floor", "Log",  "Relu6", "Round",
                                                  "Rsqrt", "Selu", "Sign", "Sin", "Softmax", "Sqrt",  "Tan", "Tanh"};
    std::optional<std::string> kind;
    if (relu_family.contains(n)) {
        kind = "relu";
    } else if (n.starts_with("Custom")) {
        kind = ascii_lower(n.substr(6));
    } else if (lowered.contains(n)) {
        kind = ascii_lower(n);
    } else if (n == "Absolute") {
        kind = "abs";
    } else if (n.starts_with("Arc") && n.size() > 3) {
        static const std::set<std::string> arcs = {"Arccos", "Arccosh", "Arcsin", "Arcsinh", "Arctan", "Arctanh"};
        if (!arcs.contains(n)) throw AssertionError(fmt::format("Unexpected raw_layer_type: {}", n));
        kind = "a" + n.substr(3);
    } else if (n == "Negative") {
        kind = "neg";
    } else if (n == "HardSilu") {
        kind = "hard_swish";
    } else if (n == "LogicalNot") {
        kind = "not";
    } else if (n != "Activation") {
        throw AssertionError(fmt::format("Unexpected raw_layer_type: {}", n));
    }
    auto layers = import_keras_nl_layer(layer, true, kind);
    // A leaky layer without a stated slope has its class's default one.
    if ((n == "LeakyReLU" || n == "LeakyRelu") && !layer.has("alpha") && !layer.has("negative_slope"))
        layers.front().attributes->insert_or_assign("alpha", Value(n == "LeakyReLU" ? 0.3 : 0.2));
    return layers;
}

}  // namespace corvane
