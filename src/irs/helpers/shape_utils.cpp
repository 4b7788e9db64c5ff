/*
 * Computes axis orders, padded shapes and window output sizes on plain integer vectors, and adds
 * helpers for layer names, graph neighbours and index formats. Most shape routines read entries
 * through one bounds-checked accessor, so a list that is too short ends in an IndexError instead
 * of a stray read. The window routines reject bad strides before dividing by them. Most functions
 * return new values, but get_layer_name and remove_aux_variables modify the records they are
 * given.
 */
#include "irs/helpers/shape_utils.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ir_export.hpp"
#include "utilities/py_format.hpp"

namespace corvane::shape_utils {

namespace {

// Python indexing into a sequence.
std::int64_t at(const Dims& seq, std::int64_t i) {
    // For three entries, -1 reads index 2, while -4 and 3 throw.
    const auto n = static_cast<std::int64_t>(seq.size());
    if (i < -n || i >= n) throw IndexError("tuple index out of range");
    return seq[static_cast<std::size_t>(i < 0 ? i + n : i)];
}

// Looks at no more than the first n strides. A list shorter than n passes here and fails later,
// when the caller reads the missing entry through at.
void check_strides(const Dims& stride, std::size_t n) {
    for (std::size_t i = 0; i < n && i < stride.size(); ++i) {
        if (stride[i] < 1)
            throw ValueError(fmt::format("Stride must be a positive integer, not {} (strides {})", stride[i],
                                         py::tuple_repr(stride)));
    }
}

}  // namespace

// --- axis orders ---

Dims axis_order(int dim, bool first_to_last, bool batch) {
    // The batch form needs one more axis because it recurses with dim - 1, which must itself be at
    // least 1.
    if (dim < (batch ? 2 : 1))
        throw ValueError(fmt::format("Cannot build an axis order of {} axes{}", dim, batch ? " with a batch axis" : ""));
    if (batch) {
        Dims out{0};
        // The inner order counts from 0 without the batch axis, so each entry shifts up by one:
        // for dim 4 with the first axis moved last, {1, 2, 0} becomes {0, 2, 3, 1}.
        for (std::int64_t a : axis_order(dim - 1, first_to_last, false)) out.push_back(a + 1);
        return out;
    }
    Dims out;
    if (first_to_last) {
        for (int i = 1; i < dim; ++i) out.push_back(i);
        out.push_back(0);
    } else {
        out.push_back(dim - 1);
        for (int i = 0; i < dim - 1; ++i) out.push_back(i);
    }
    return out;
}


Dims permute_shape(const Dims& shape, const Dims& order) {
    Dims out;
    out.reserve(order.size());
    // The result has the length of order, not of shape: {3, 224, 200} with order {1, 2, 0} gives
    // {224, 200, 3}.
    for (std::int64_t o : order) out.push_back(at(shape, o));
    return out;
}

Dims permute_axes(const Dims& axes, const Dims& order) {
    Dims out;
    out.reserve(axes.size());
    // Here the axes are the indices and order is the table, the reverse of permute_shape: axis 1
    // under {1, 2, 0} becomes 2.
    for (std::int64_t a : axes) out.push_back(at(order, a));
    return out;
}

Dims convert_permute(const Dims& dims, bool channels_first) {
    if (dims.size() == 2) {
        if (dims == Dims{0, 1}) return {1, 0};
        if (dims == Dims{1, 0}) return {0, 1};
        throw AssertionError(fmt::format("Unexpected dims value: {}", py::tuple_repr(dims)));
    }
    const Dims chw_to_hwc(CHW_TO_HWC.begin(), CHW_TO_HWC.end());
    const Dims hwc_to_chw(HWC_TO_CHW.begin(), HWC_TO_CHW.end());
    // The two tables are inverses of each other, so swapping their roles handles the opposite
    // layout, and the identity {0, 1, 2} maps to itself.
    const Dims& values = channels_first ? chw_to_hwc : hwc_to_chw;
    const Dims& positions = channels_first ? hwc_to_chw : chw_to_hwc;
    Dims mapped;
    mapped.reserve(dims.size());
    for (std::int64_t a : dims) mapped.push_back(at(values, a));
    Dims out;
    out.reserve(mapped.size());
    // Both tables have three entries, so a permutation of four axes ends in an IndexError.
    for (std::size_t i = 0; i < mapped.size(); ++i) out.push_back(at(mapped, at(positions, static_cast<std::int64_t>(i))));
    return out;
}

bool equal_except_axis(const Dims& lhs, const Dims& rhs, std::int64_t axis) {
    if (lhs.size() != rhs.size()) return false;
    for (std::size_t i = 0; i < lhs.size(); ++i) {
        // The axis is compared as given, without wrapping from the end, so callers need to pass a
        // non-negative index.
        if (static_cast<std::int64_t>(i) == axis) continue;
        if (lhs[i] != rhs[i]) return false;
    }
    return true;
}

Dims pad_dimensions(const Dims& shape, std::int64_t n_dims, bool lagging) {
    const auto n = static_cast<std::int64_t>(shape.size());
    // Returning early also keeps the count of ones below from going negative. With n_dims 3, {5}
    // becomes {5, 1, 1} when lagging and {1, 1, 5} otherwise.
    if (n >= n_dims) return shape;
    Dims ones(static_cast<std::size_t>(n_dims - n), 1);
    Dims out = lagging ? shape : ones;
    const Dims& tail = lagging ? ones : shape;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Dims pad_dimensions(std::int64_t shape, std::int64_t n_dims, bool lagging) {
    return pad_dimensions(Dims{shape}, n_dims, lagging);
}

std::string shapes(const std::vector<NdArray>& arrays) {
    std::string out;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        if (i) out += ", ";
        out += shape_str(arrays[i].shape());
    }
    return out;
}

// --- window arithmetic ---

std::pair<Dims, Dims> normalize_pad(const std::optional<Dims>& pad, std::int64_t n_dim) {
    if (!pad) {
        Dims zeros(static_cast<std::size_t>(std::max<std::int64_t>(n_dim, 0)), 0);
        return {zeros, zeros};
    }
    // One entry per dimension means the same padding on both sides. Otherwise the list is cut
    // after n_dim entries, so {1, 2, 3, 4} for two dimensions gives {1, 2} before and {3, 4}
    // after.
    if (static_cast<std::int64_t>(pad->size()) == n_dim) return {*pad, *pad};
    // The clamp keeps the cut inside the list. A list of the wrong length is not rejected here;
    // its halves simply differ in length.
    const auto split = static_cast<std::size_t>(std::clamp<std::int64_t>(n_dim, 0, static_cast<std::int64_t>(pad->size())));
    return {Dims(pad->begin(), pad->begin() + static_cast<std::ptrdiff_t>(split)),
            Dims(pad->begin() + static_cast<std::ptrdiff_t>(split), pad->end())};
}

// A filter of 3 with dilation 2 spans 5 entries. filter_output_shape takes no dilation, so a
// dilated window has to be widened before it is passed as size.
Dims dilated_filter_size(const Dims& size, const Dims& dilation) {
    Dims out;
    for (std::size_t i = 0; i < std::min(size.size(), dilation.size()); ++i)
        out.push_back((size[i] - 1) * dilation[i] + 1);
    return out;
}

Dims filter_output_shape(const Dims& in_shape_values, const Dims& size, const Dims& stride,
                         const std::optional<Dims>& pad, const std::function<double(double)>& func) {
    const auto n = static_cast<std::int64_t>(in_shape_values.size());
    const auto [pad_l, pad_r] = normalize_pad(pad, n);
    // Needed before the loop, because a zero stride in the floating-point division would give
    // infinity or not-a-number instead of an error.
    check_strides(stride, in_shape_values.size());
    Dims out;
    for (std::int64_t i = 0; i < n; ++i) {
        const double q = static_cast<double>(in_shape_values[static_cast<std::size_t>(i)] - at(size, i) +
                                             at(pad_l, i) + at(pad_r, i)) /
                             static_cast<double>(at(stride, i)) +
                         1.0;
        // The rounding function receives the quotient with the 1 already added. Input 224, size 3,
        // stride 2 and padding 1 on both sides give 112.5, which rounds down to 112.
        const double rounded = func ? func(q) : std::floor(q);
        // int32 conversion truncates toward zero; sizes never go below 0.
        const double clipped = std::clamp(std::trunc(rounded), -2147483648.0, 2147483647.0);
        // The clamp comes before this cast because converting an out-of-range double to an integer
        // is undefined behaviour.
        out.push_back(std::max<std::int64_t>(static_cast<std::int64_t>(clipped), 0));
    }
    return out;
}

Dims pool_output_shape(const Dims& in_shape, const Dims& size, const Dims& stride, const std::optional<Dims>& pad) {
    // Unlike filter_output_shape, this takes one padding per dimension and applies it to both
    // sides.
    const Dims p = pad.value_or(Dims(in_shape.size(), 0));
    check_strides(stride, in_shape.size());
    Dims out;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(in_shape.size()); ++i) {
        const std::int64_t dim = in_shape[static_cast<std::size_t>(i)];
        const std::int64_t s = at(stride, i);
        const std::int64_t pi = at(p, i);
        std::int64_t o = static_cast<std::int64_t>(
                             std::ceil(static_cast<double>(dim + 2 * pi - at(size, i)) / static_cast<double>(s))) +
                         1;
        // Offsets count from the start of the leading padding, so dim + pi is where the trailing
        // padding begins. With dim 3, size 2, stride 2 and padding 1, the formula gives 3 windows;
        // the third would start at 4, which is not below 3 + 1, so 2 remain.
        if ((o - 1) * s >= dim + pi) o -= 1;
        // A window larger than the padded input yields no output, not a negative count.
        out.push_back(std::max<std::int64_t>(o, 0));
    }
    return out;
}

// --- names, graph look-ups, formats ---

bool NameMap::contains(std::string_view key) const {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
}

std::string_view NameMap::at(std::string_view key) const {
    // Entries are scanned in order, so the first one wins if a key occurs twice.
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    throw KeyError(py::quote(key));
}

std::string NameMap::get(std::string_view key) const {
    return std::string(contains(key) ? at(key) : key);
}

std::string get_layer_name(Logger* logger, const std::optional<std::string>& layer_name,
                           std::string_view layer_class, nlohmann::ordered_json* sub_layer,
                           std::int64_t index) {
    const bool has_record = sub_layer != nullptr && sub_layer->is_object();
    if (has_record && sub_layer->contains("name")) {
        ir_debug(logger, "Getting name from sub_layer");
        // A copy is required because the next line destroys the element. The key is gone from the
        // record even when the type check then throws.
        const nlohmann::ordered_json value = (*sub_layer)["name"];
        sub_layer->erase("name");
        if (!value.is_string()) throw TypeError(fmt::format("Layer name {} is not a text", value.dump()));
        std::string name = value.get<std::string>();
        // Only slashes are replaced, so "block/conv" becomes "block_conv". An empty text is
        // returned as it is, without trying the later sources.
        for (char& c : name)
            if (c == '/') c = '_';
        return name;
    }
    if (layer_name && !layer_name->empty()) {
        ir_debug(logger, "Getting name from layer");
        return sanitize_name(*layer_name);
    }
    if (has_record && sub_layer->contains("layer_type")) {
        // The type's value goes only to the log; the returned name varies with the index alone.
        const auto& t = (*sub_layer)["layer_type"];
        ir_debug(logger, fmt::format("sub_layer type is {}", t.is_string() ? t.get<std::string>() : t.dump()));
        return fmt::format("TYPE_NAME_{}", index);
    }
    return fmt::format("{}_{}", layer_class, index);
}

std::shared_ptr<AILayer> get_to_layer(const AIGraph& network, const AILayer* from_layer,
                                      const LayerCondition& to_condition, bool is_after) {
    const std::vector<AILayerPtr> candidates =
        is_after ? network.get_successor_layers(from_layer) : network.get_predecessor_layers(from_layer);
    // The condition is never called when the layer has no neighbour or several on that side.
    if (candidates.size() != 1) return nullptr;
    return to_condition(network, candidates.front()) ? candidates.front() : nullptr;
}

std::vector<nlohmann::ordered_json>& remove_aux_variables(std::vector<nlohmann::ordered_json>& layers,
                                                          const std::vector<std::string>& names) {
    for (auto& record : layers) {
        // Erasing by key throws on a JSON value that is not an object, so such records are
        // skipped. A key absent from a record is simply ignored.
        if (!record.is_object()) continue;
        for (const auto& key : names) record.erase(key);
    }
    return layers;
}

std::pair<AIFormat, NdArray> compute_optimized_uint_fmt(const std::vector<std::int64_t>& data) {
    std::int64_t largest = 0;
    for (std::int64_t v : data) {
        if (v < 0 || v >= (std::int64_t{1} << 32)) throw ValueError("Every value must be a positive integer < 2^32");
        largest = std::max(largest, v);
    }
    // The largest value sets the width for the whole array: 255 fits 8 bits, 256 needs 16 and
    // 65536 needs 32.
    const int bits = largest < 256 ? 8 : (largest < 65536 ? 16 : 32);
    const DType t = bits == 8 ? DType::UInt8 : (bits == 16 ? DType::UInt16 : DType::UInt32);
    return {AIFormat(AIFormatType::UNSIGNED, bits), NdArray::from_int64s(data, {static_cast<std::int64_t>(data.size())}, t)};
}

std::pair<AIFormat, NdArray> compute_optimized_uint_fmt(const NdArray& data) {
    // An empty array passes whatever its element type and ends as an empty 8-bit result.
    if (!dtype_is_integer(data.dtype()) && data.size() > 0)
        throw ValueError("Every value must be a positive integer < 2^32");
    // The values are read out as a flat list, so the returned array has one dimension whatever the
    // shape of data.
    std::vector<std::int64_t> values = data.to_int64s();
    if (data.dtype() == DType::UInt64) {
        // Values of 2^63 or more read back negative here and are refused as out of range.
        for (auto& v : values) v = v < 0 ? std::numeric_limits<std::int64_t>::max() : v;
    }
    return compute_optimized_uint_fmt(values);
}

}  // namespace corvane::shape_utils
