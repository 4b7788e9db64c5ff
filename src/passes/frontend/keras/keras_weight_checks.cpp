/*
 * Works out from a layer's class and config which weight arrays it must have, and in which shapes,
 * then holds the arrays read from the file against that list. Each branch of check_keras_weights
 * builds the list in the order the arrays are stored, and expect compares both by position. A size
 * that depends on unknown input channels stays empty and matches any number. Every mismatch or
 * malformed config value ends in an InvalidModelError thrown through bad.
 */
#include "passes/frontend/keras/keras_weight_checks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {

using json = nlohmann::json;

// An expected size: a number, or any size (none).
using Dim = std::optional<std::int64_t>;

// Writes shapes as Python tuples, with "?" for an open size: (?, 64), or (64,) with the trailing
// comma for a single axis.
std::string dims_text(const std::vector<Dim>& dims) {
    std::vector<std::string> parts;
    for (const Dim& d : dims) parts.push_back(d ? std::to_string(*d) : "?");
    return "(" + fmt::format("{}", fmt::join(parts, ", ")) + (parts.size() == 1 ? ",)" : ")");
}

std::string shape_text(const NdShape& shape) {
    return "(" + fmt::format("{}", fmt::join(shape, ", ")) + (shape.size() == 1 ? ",)" : ")");
}

[[noreturn]] void bad(const KerasLayerNode& layer, const std::string& text) {
    throw InvalidModelError(fmt::format("Keras layer '{}' ({}): {}", layer.name, layer.class_name, text));
}

std::int64_t positive(const KerasLayerNode& layer, const char* key) {
    // The contains test must come first: operator[] on a const json object is undefined for a
    // missing key.
    if (!layer.config.contains(key) || !layer.config[key].is_number_integer() || layer.config[key].get<std::int64_t>() <= 0)
        bad(layer, fmt::format("'{}' is not a positive integer", key));
    return layer.config[key].get<std::int64_t>();
}

bool flag(const KerasLayerNode& layer, const char* key, bool fallback) {
    // A missing key and an explicit null both mean the fallback; any other non-boolean, a 0 or 1
    // included, is an error.
    if (!layer.config.contains(key) || layer.config[key].is_null()) return fallback;
    if (!layer.config[key].is_boolean()) bad(layer, fmt::format("'{}' is not true or false", key));
    return layer.config[key].get<bool>();
}

std::vector<Dim> kernel_size(const KerasLayerNode& layer, std::size_t rank) {
    const char* key = "kernel_size";
    if (!layer.config.contains(key)) bad(layer, "has no 'kernel_size'");
    const json& k = layer.config[key];
    std::vector<Dim> out;
    if (k.is_number_integer()) {
        // One number stands for each spatial axis: 3 at rank 2 becomes (3, 3).
        out.assign(rank, k.get<std::int64_t>());
    } else if (k.is_array() && k.size() == rank) {
        for (const json& v : k) {
            if (!v.is_number_integer() || v.get<std::int64_t>() <= 0) bad(layer, "'kernel_size' holds a size that is no positive integer");
            out.emplace_back(v.get<std::int64_t>());
        }
    } else {
        bad(layer, fmt::format("'kernel_size' is not a list of {} sizes", rank));
    }
    return out;
}

void expect(const KerasLayerNode& layer, const std::vector<KerasWeight>& weights, const std::vector<std::vector<Dim>>& shapes) {
    // Comparing the counts first keeps weights[i] in range in the loop below.
    if (weights.size() != shapes.size())
        bad(layer, fmt::format("the file holds {} weight arrays, the config implies {}", weights.size(), shapes.size()));
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const NdShape& got = weights[i].values.shape();
        bool same = got.size() == shapes[i].size();
        // Sizes are compared only once the ranks agree, so shapes[i][a] exists for each axis of
        // the array.
        for (std::size_t a = 0; same && a < got.size(); ++a) same = !shapes[i][a] || *shapes[i][a] == got[a];
        if (!same)
            bad(layer, fmt::format("array '{}' has shape {}, the config implies {}", weights[i].name, shape_text(got),
                                   dims_text(shapes[i])));
    }
}

}  // namespace

// Classes outside these branches pass unchecked. cin is compared as the channel count, so a layer
// with channels on axis 1 needs its input shape reordered first, as the importer does.
void check_keras_weights(const KerasLayerNode& layer, const std::vector<KerasWeight>& weights, std::optional<std::int64_t> cin) {
    const std::string& c = layer.class_name;
    if (c == "Dense" || c == "QDense" || c == "QuantDense") {
        const std::int64_t units = positive(layer, "units");
        // With 784 input features and 10 units: kernel (784, 10), then bias (10,).
        std::vector<std::vector<Dim>> shapes{{cin, units}};
        if (flag(layer, "use_bias", true)) shapes.push_back({units});
        expect(layer, weights, shapes);
    } else if (c == "Conv1D" || c == "Conv2D" || c == "QConv1D" || c == "QConv2D" || c == "QuantConv2D") {
        const std::size_t rank = c == "Conv1D" || c == "QConv1D" ? 1 : 2;
        const std::int64_t filters = positive(layer, "filters");
        const std::int64_t groups = layer.config.contains("groups") ? positive(layer, "groups") : 1;
        std::vector<Dim> kernel = kernel_size(layer, rank);
        // Must precede the division below, which would otherwise round down and expect a wrong
        // kernel size.
        if (cin && *cin % groups != 0) bad(layer, fmt::format("{} input channels do not split into {} groups", *cin, groups));
        // For 32 channels, 4 groups, 64 filters and a 3x3 kernel this gives (3, 3, 8, 64).
        kernel.push_back(cin ? Dim(*cin / groups) : Dim());
        kernel.push_back(filters);
        std::vector<std::vector<Dim>> shapes{kernel};
        if (flag(layer, "use_bias", true)) shapes.push_back({filters});
        expect(layer, weights, shapes);
    } else if (c == "DepthwiseConv1D" || c == "DepthwiseConv2D" || c == "QDepthwiseConv2D" || c == "QuantDepthwiseConv2D") {
        const std::int64_t dm = layer.config.contains("depth_multiplier") ? positive(layer, "depth_multiplier") : 1;
        std::vector<Dim> kernel = kernel_size(layer, c == "DepthwiseConv1D" ? 1 : 2);
        kernel.push_back(cin);
        kernel.push_back(dm);
        std::vector<std::vector<Dim>> shapes{kernel};
        // One bias per output channel: 32 channels with a multiplier of 2 need 64, beside a kernel
        // ending in (32, 2).
        if (flag(layer, "use_bias", true)) shapes.push_back({cin ? Dim(*cin * dm) : Dim()});
        expect(layer, weights, shapes);
    } else if (c == "SeparableConv1D" || c == "SeparableConv2D") {
        const std::size_t rank = c == "SeparableConv1D" ? 1 : 2;
        const std::int64_t filters = positive(layer, "filters");
        const std::int64_t dm = layer.config.contains("depth_multiplier") ? positive(layer, "depth_multiplier") : 1;
        std::vector<Dim> depthwise = kernel_size(layer, rank);
        depthwise.push_back(cin);
        depthwise.push_back(dm);
        // The pointwise kernel has size 1 on each spatial axis. With 16 channels, multiplier 2, 64
        // filters and a 3x3 kernel the arrays are (3, 3, 16, 2), (1, 1, 32, 64) and one bias
        // (64,).
        std::vector<Dim> pointwise(rank, 1);
        pointwise.push_back(cin ? Dim(*cin * dm) : Dim());
        pointwise.push_back(filters);
        std::vector<std::vector<Dim>> shapes{depthwise, pointwise};
        if (flag(layer, "use_bias", true)) shapes.push_back({filters});
        expect(layer, weights, shapes);
    } else if (c == "BatchNormalization") {
        // Two vectors are there whatever the flags; scale and center add one each, so the defaults
        // give four.
        const std::size_t count = (flag(layer, "scale", true) ? 1u : 0u) + (flag(layer, "center", true) ? 1u : 0u) + 2u;
        // Every vector has the channels' size; without a known input, that of the first.
        const Dim channels = cin ? cin : (weights.empty() || weights[0].values.shape().size() != 1
                                              ? Dim()
                                              : Dim(weights[0].values.shape()[0]));
        // An empty weight list leaves channels open but still fails on the count, which is at
        // least two. A first array of another rank fails on its rank.
        expect(layer, weights, std::vector<std::vector<Dim>>(count, std::vector<Dim>{channels}));
    }
}

}  // namespace corvane
