// The Keras import of the activation layers: PReLU with its slope, and the layers that name an
// activation kind by their class.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace {

std::vector<AILayerDescription> import_prelu(const KerasLayerRecord& layer) {
    const NdArrayPtr alpha = layer.weights(1)[0];
    const NdShape& sizes = alpha->shape();
    NdShape kept;
    for (auto s : sizes)
        if (s != 1) kept.push_back(s);
    // Shared axes (size 1) must lead: the slope is read per trailing axes. A slope of sizes all
    // 1 is one value for every element, which the kernels broadcast.
    const bool all_shared = kept.empty() && !sizes.empty();
    if (!all_shared && (kept.empty() || !std::equal(kept.begin(), kept.end(), sizes.end() - static_cast<std::ptrdiff_t>(kept.size()))))
        throw NotImplementedError("Shared axes in PReLU supported only for the leading dimensions.");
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

}  // namespace

std::vector<AILayerDescription> import_keras_nonlinearity(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::string& n = layer.class_name();
    if (n == "QActivation")
        throw NotImplementedError(fmt::format("Keras import of {} layers ({})", n, layer.name()));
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
