// Small routines on shapes, axis orders, paddings, window output sizes and layer names that the
// layer classes, the importers and the passes share. Sequence indices follow Python's rule: 0 to
// length - 1, or negative from the end; anything else is an IndexError.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/objects/ai_format.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
class Logger;
class AIGraph;
class AILayer;
}  // namespace corvane

namespace corvane::shape_utils {

using Dims = std::vector<std::int64_t>;

// --- axis orders ---

// Transpose order moving the first axis last (`first_to_last`) or the last axis first; with
// `batch` the leading batch axis (counted in `dim`) stays in place. ValueError for `dim` below 1
// (below 2 with `batch`).
Dims axis_order(int dim = 3, bool first_to_last = true, bool batch = false);
// The presets of axis_order(3), axis_order(4) and axis_order(3, false), constant-initialised so
// that code running during static initialisation may read them.
inline constexpr std::array<std::int64_t, 3> CHW_TO_HWC{1, 2, 0};
inline constexpr std::array<std::int64_t, 4> CHWD_TO_HWDC{1, 2, 3, 0};
inline constexpr std::array<std::int64_t, 3> HWC_TO_CHW{2, 0, 1};

// (shape[o] for o in order).
Dims permute_shape(const Dims& shape, const Dims& order);
// (order[a] for a in axes).
Dims permute_axes(const Dims& axes, const Dims& order);
// A model's transpose permutation in the system's axis order (2 or 3 axes). AssertionError
// "Unexpected dims value: {}" for a pair other than (0, 1) and (1, 0); IndexError otherwise.
Dims convert_permute(const Dims& dims, bool channels_first = true);
// Equal lengths and equal entries at every index but `axis`.
bool equal_except_axis(const Dims& lhs, const Dims& rhs, std::int64_t axis = 0);
// Completes a short shape with 1s after (`lagging`) or before its entries; longer shapes stay.
Dims pad_dimensions(const Dims& shape, std::int64_t n_dims = 2, bool lagging = true);
Dims pad_dimensions(std::int64_t shape, std::int64_t n_dims = 2, bool lagging = true);
// "(2, 3), (4,)": the arrays' shapes for log lines.
std::string shapes(const std::vector<NdArray>& arrays);

// --- window arithmetic ---

// (before, after) paddings from no padding, one entry per dimension, or all befores then all
// afters.
std::pair<Dims, Dims> normalize_pad(const std::optional<Dims>& pad, std::int64_t n_dim);
// (f - 1) * d + 1 per dimension, over the shorter of the two.
Dims dilated_filter_size(const Dims& size, const Dims& dilation);
// func((dim - size + pad_l + pad_r) / stride + 1) per dimension, never below 0. `func` defaults
// to rounding down. ValueError for a stride below 1.
Dims filter_output_shape(const Dims& in_shape_values, const Dims& size, const Dims& stride,
                         const std::optional<Dims>& pad = std::nullopt,
                         const std::function<double(double)>& func = nullptr);
// Pooling with partial border windows: ceil((dim + 2 pad - size) / stride) + 1, less a last
// window that would start inside the trailing padding; never below 0. ValueError for a stride
// below 1.
Dims pool_output_shape(const Dims& in_shape, const Dims& size, const Dims& stride,
                       const std::optional<Dims>& pad = std::nullopt);

// --- names, graph look-ups, formats ---

// Activation names of the model formats to the activation layer's non-linearity kinds, in
// insertion order.
struct NameMap {
    std::span<const std::pair<std::string_view, std::string_view>> entries;
    bool contains(std::string_view key) const;
    // KeyError for a missing key.
    std::string_view at(std::string_view key) const;
    // The mapped name, or `key` itself when it is not a key.
    std::string get(std::string_view key) const;
    // The keys, in insertion order.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.emplace_back(entry.first);
        return out;
    }
};
namespace detail {
// Constant-initialised, so registries built during static initialisation may read it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kNlMap{{
    {"gelu", "gelu"},
    {"linear", "identity"},
    {"relu", "relu"},
    {"quantized_relu", "relu"},
    {"relu_n1_to_1", "clip"},
    {"relu_0_to_1", "relu"},
    {"leaky_relu", "relu"},
    {"relu6", "relu"},
    {"elu", "selu"},
    {"selu", "selu"},
    {"sigmoid", "sigmoid"},
    {"hard_sigmoid", "hard_sigmoid"},
    {"hard_swish", "hard_swish"},
    {"exponential", "exp"},
    {"tanh", "tanh"},
    {"softmax", "softmax"},
    {"softplus", "softplus"},
    {"softsign", "softsign"},
}};
}  // namespace detail
inline constexpr NameMap NL_MAP{detail::kNlMap};

// The name of an imported layer: the sub-layer record's "name" (removed from the record, "/"
// written "_"), else the layer's own name (sanitised), else "TYPE_NAME_{index}" when the record
// has a "layer_type", else "{layer_class}_{index}". No record counts as an empty one.
std::string get_layer_name(Logger* logger, const std::optional<std::string>& layer_name,
                           std::string_view layer_class, nlohmann::ordered_json* sub_layer = nullptr,
                           std::int64_t index = 0);

using LayerCondition = std::function<bool(const AIGraph&, const std::shared_ptr<AILayer>&)>;
// The one successor (predecessor when not `is_after`) of `from_layer` if it meets the condition;
// null when there is not exactly one or it does not.
std::shared_ptr<AILayer> get_to_layer(const AIGraph& network, const AILayer* from_layer,
                                      const LayerCondition& to_condition, bool is_after = true);

// Drops the keys `names` from every record; returns `layers` itself.
std::vector<nlohmann::ordered_json>& remove_aux_variables(
    std::vector<nlohmann::ordered_json>& layers, const std::vector<std::string>& names = {});

// ({name: format} for the first `n_params` formats, the formats after them). Names default to
// "param_0", "param_1", ...; pairing stops at the shorter of names and formats.
template <class F>
std::pair<std::vector<std::pair<std::string, F>>, std::vector<F>> map_fmt_params(
    std::size_t n_params, const std::vector<F>& p_fmts,
    const std::optional<std::vector<std::string>>& names = std::nullopt) {
    const std::size_t n = std::min(n_params, p_fmts.size());
    std::vector<std::string> keys;
    if (names) {
        keys = *names;
    } else {
        for (std::size_t i = 0; i < n_params; ++i) keys.push_back("param_" + std::to_string(i));
    }
    std::vector<std::pair<std::string, F>> mapped;
    for (std::size_t i = 0; i < std::min(n, keys.size()); ++i) mapped.emplace_back(keys[i], p_fmts[i]);
    std::vector<F> rest(p_fmts.begin() + static_cast<std::ptrdiff_t>(n), p_fmts.end());
    return {std::move(mapped), std::move(rest)};
}

// The narrowest unsigned format (8, 16 or 32 bits) for non-negative integer indices below 2^32,
// and the values in it. ValueError "Every value must be a positive integer < 2^32" otherwise; no
// values give an empty 8-bit array.
std::pair<AIFormat, NdArray> compute_optimized_uint_fmt(const std::vector<std::int64_t>& data);
// Float arrays are refused as non-integer values.
std::pair<AIFormat, NdArray> compute_optimized_uint_fmt(const NdArray& data);

}  // namespace corvane::shape_utils
