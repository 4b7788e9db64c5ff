// The slice layer: construction, the attribute forms, shape inference, constant folding and
// removal.
#include "irs/objects/layers/slice/slice.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ai_enum.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/positional_axes.hpp"
#include "irs/base/context.hpp"
#include "core/ir_debug.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_slice(AILayerDescription d) {
    d.layer_type = AILayerType::SLICE;
    return d;
}

// A slice can arrive with bounds by axis name (starts, ends, strides), with positional orig_
// bounds, or with masks on top of those; compute_shapes turns the last two forms into the first.
const std::vector<std::string> kSliceOptional = {"starts",        "ends",           "strides",  "orig_axes",
                                            "orig_starts",   "orig_ends",      "orig_strides", "begin_mask",
                                            "end_mask",      "shrinkaxis_mask", "substitute_with_gather",
                                            "c_starts",      "c_ends",         "orig_steps",   "onnx_rank",
                                            kAxesByPosition};

// Integers of a positional attribute or input: a list (of numbers or one-element arrays) or an
// array.
std::vector<std::int64_t> ints_of(const Value& v, const std::string& what) {
    // Arrays are read whole. In a list, arrays and plain numbers may be mixed, and booleans count
    // as integers. A lone integer becomes a list of one. None matches none of these forms and ends
    // in the TypeError.
    std::vector<std::int64_t> out;
    if (v.is_array()) {
        if (!v.as_array()) throw TypeError(what + " holds no array");
        return v.as_array()->to_int64s();
    }
    if (v.is_list()) {
        for (const Value& e : v.as_list()) {
            if (e.is_array() && e.as_array()) {
                for (auto x : e.as_array()->to_int64s()) out.push_back(x);
            } else if (e.is_int() || e.is_bool()) {
                out.push_back(e.as_int());
            } else {
                throw TypeError(fmt::format("{} holds {}, which is no integer", what, e.repr()));
            }
        }
        return out;
    }
    if (v.is_int()) return {v.as_int()};
    throw TypeError(fmt::format("{} is {}, not a sequence of integers", what, v.repr()));
}

std::string map_text(const std::vector<std::pair<AIShapeMap, std::int64_t>>& m) {
    std::string s = "{";
    for (std::size_t i = 0; i < m.size(); ++i)
        s += fmt::format("{}{}: {}", i ? ", " : "", ai_enum_name(m[i].first), m[i].second);
    return s + "}";
}

// The pointer goes into m and may dangle once m grows, so the value has to be copied before
// anything is added to the list. Null means the axis is not there.
const std::int64_t* find_axis(const std::vector<std::pair<AIShapeMap, std::int64_t>>& m, AIShapeMap a) {
    for (const auto& [k, v] : m)
        if (k == a) return &v;
    return nullptr;
}

// Replaces the value in place when the axis is present, so the last entry for a repeated axis wins
// and the list does not grow.
void put_axis(std::vector<std::pair<AIShapeMap, std::int64_t>>& m, AIShapeMap a, std::int64_t v) {
    for (auto& [k, old] : m)
        if (k == a) {
            old = v;
            return;
        }
    m.emplace_back(a, v);
}

// C++ division rounds toward zero while this rounds down: floor_div(-3, 2) is -2, where -3 / 2
// gives -1. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// ---------------------------------------------------------------- axis maps

std::vector<std::pair<AIShapeMap, std::int64_t>> slice_axis_map(const Value& attribute) {
    // None reads as no bounds. Entries come in the map's own order, which need not be that of the
    // input's axes, so callers look them up by name.
    std::vector<std::pair<AIShapeMap, std::int64_t>> out;
    if (attribute.is_none()) return out;
    if (!attribute.is_map()) throw TypeError(fmt::format("a slice bound map is {}, not a map", attribute.repr()));
    for (const auto& [k, v] : attribute.as_map()) out.emplace_back(value_axis(Value(k)), v.as_int());
    return out;
}

Value slice_axis_map_value(const std::vector<std::pair<AIShapeMap, std::int64_t>>& entries) {
    ValueMap m;
    for (const auto& [a, v] : entries) m.insert_or_assign(axis_value(a).as_string(), Value(v));
    return Value(std::move(m));
}

// ---------------------------------------------------------------- one axis, TFLite's rules

std::int64_t SliceAxisBounds::count() const {
    // Number of steps, rounded up. 0 to 5 by 2 takes 0, 2, 4: (5 - 0 + 2 - 1) / 2 = 3. Downward, 4
    // to -1 by -2 takes 4, 2, 0: (4 + 1 + 2 - 1) / 2 = 3. A range that runs against its stride
    // comes out at zero or below and is cut to 0. The stride must not be 0.
    const std::int64_t n = stride > 0 ? floor_div(end - start + stride - 1, stride)
                                      : floor_div(start - end + (-stride) - 1, -stride);
    return std::max<std::int64_t>(n, 0);
}

// Resolves one axis to plain indices. With size 5, 1 to 100 by 2 becomes 1 to 5 and takes 1 and 3;
// open bounds by -1 become 4 to -1 and take the five elements backwards. An end of -1 in the
// result is the place before index 0, not a count from the back, so a result must not be passed
// through here again.
SliceAxisBounds clamp_slice_axis(std::int64_t size, std::optional<std::int64_t> begin,
                                 std::optional<std::int64_t> end, std::int64_t stride) {
    if (stride == 0) throw InvalidModelError("a slice step cannot be zero");
    // Walking down, the end has to be able to lie one before index 0, or element 0 could not be
    // reached; walking up, one past the last. For size 0 the two limits coincide, which std::clamp
    // accepts.
    const std::int64_t lo = stride > 0 ? 0 : -1, hi = stride > 0 ? size : size - 1;
    auto place = [&](std::optional<std::int64_t> v, std::int64_t whole) {
        if (!v) return whole;
        std::int64_t x = *v < 0 ? *v + size : *v;
        return std::clamp(x, lo, hi);
    };
    SliceAxisBounds b;
    b.stride = stride;
    b.start = place(begin, stride > 0 ? 0 : size - 1);
    b.end = place(end, stride > 0 ? size : -1);
    return b;
}

// ---------------------------------------------------------------- construction and protocol

Slice::Slice(AILayerDescription description) : AILayer(as_slice(std::move(description)), {}, kSliceOptional) {
    // Applies to maps given at construction, when no size is known and a negative start cannot be
    // resolved. Layers marked for gather are exempt, and bounds derived later by shape inference
    // do not pass through here.
    const Value starts = get_attribute("starts", Value());
    if (!starts.is_map()) return;
    const bool gather = get_attribute("substitute_with_gather", Value(false)).truthy();
    for (const auto& [axis, value] : starts.as_map())
        if (value.as_int() < 0 && !gather)
            throw AssertionError(fmt::format("Negative value ({}) for axis {}", value.as_int(), axis));
}

// The data, input 0, has to stay. The first index in the list decides the answer.
bool Slice::input_can_be_removed(const std::vector<int>& input_index) const {
    ai_assert(!input_index.empty(), "input_can_be_removed needs an input index");
    return input_index[0] != 0;
}

// Derived bounds are dropped so that the next shape run computes them afresh for the new input.
// They go only where the positional originals exist; a slice given by its maps alone would
// otherwise lose its bounds for good.
void Slice::reset_shapes() {
    if (is_attribute("starts") && is_attribute("orig_starts")) pop_attribute("starts");
    if (is_attribute("ends") && is_attribute("orig_ends")) pop_attribute("ends");
    AILayer::reset_shapes();
}

// Positional bounds that have not been turned into maps leave open what the slice selects, so the
// answer is no until shape inference has run. A slice without a graph, or without exactly one
// producer, stays too.
bool Slice::to_be_removed(AIGraph*) const {
    if (is_attribute("orig_starts") && is_attribute("orig_ends") && !is_attribute("starts") && !is_attribute("ends"))
        return false;
    // Only a slice with neither bound map selects everything: one map alone is no answer.
    const Value s = get_attribute("starts", Value()), e = get_attribute("ends", Value());
    if (s.truthy() || e.truthy()) return false;
    AIGraph* graph = _graph();
    if (!graph) return false;
    // A model output fed by another model output stays: the two outputs are never merged.
    if (graph->contains(this) && graph->removal_merges_outputs(this)) return false;
    return graph->get_predecessor_layers(this).size() == 1;
}

// Bit i of the mask belongs to axis i: mask 5 over four dimensions gives true, false, true, false.
// Stopping at 63 keeps the shift in range, and nothing is lost because a non-negative mask has its
// top bit clear.
std::vector<bool> Slice::_decode(std::int64_t mask, std::size_t dims) {
    if (mask < 0) throw ValueError(fmt::format("a slice mask cannot be negative: {}", mask));
    std::vector<bool> out(dims, false);
    for (std::size_t i = 0; i < dims && i < 63; ++i) out[i] = ((mask >> i) & 1) != 0;
    return out;
}

// Turns positional bounds and masks into one entry for each axis that is narrowed or reordered.
// Axes taken whole are left out, unless they are shrunk, so a slice of everything can yield an
// empty list. The bounds may be shorter than the rank: missing starts and ends are open, missing
// strides are 1.
std::vector<DecodedSliceAxis> Slice::_decode_slice_axes(const AIShape& in_shape, const std::vector<bool>& begin_mask,
                                                        const std::vector<bool>& end_mask,
                                                        const std::vector<bool>& shrinkaxis_mask,
                                                        const std::vector<std::int64_t>& orig_starts,
                                                        const std::vector<std::int64_t>& orig_ends,
                                                        const std::vector<std::int64_t>& orig_strides,
                                                        Logger* logger) {
    const ShapeMap& axes = in_shape.get_shape_map();
    auto flags = [](const std::vector<bool>& m) {
        std::string s = "(";
        for (std::size_t i = 0; i < m.size(); ++i) s += (i ? ", " : "") + std::string(m[i] ? "True" : "False");
        return s + ")";
    };
    if (axes.size() != begin_mask.size() || axes.size() != end_mask.size() || axes.size() != shrinkaxis_mask.size())
        throw NotImplementedError(fmt::format("Mismatch in input shape and masks: {} vs. {} {} {}", in_shape.str(),
                                              flags(begin_mask), flags(end_mask), flags(shrinkaxis_mask)));
    std::vector<DecodedSliceAxis> out;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        const AIShapeMap a = axes[i];
        const std::int64_t size = in_shape.get_value(a);
        ir_debug(logger, fmt::format("-->Considering axis {} {}", i, ai_enum_name(a)));
        const std::int64_t stride = i < orig_strides.size() ? orig_strides[i] : 1;
        // A shrunk axis stays in the output at size one, since compute_shapes keeps the input's
        // axes. The end and stride given for it are not read. A start of -1 on a size of 5 becomes
        // 4 and yields 4:5; unlike ordinary bounds, an index outside the axis is an error and is
        // not clamped.
        if (shrinkaxis_mask[i]) {
            // One element, at the start as TFLite reads it (a begin mask gives the first).
            if (!begin_mask[i] && i >= orig_starts.size())
                throw InvalidModelError(fmt::format("the strided slice shrinks dimension {} without a start", i));
            std::int64_t at = begin_mask[i] ? 0 : orig_starts[i];
            if (at < 0) at += size;
            if (at < 0 || at >= size)
                throw InvalidModelError(fmt::format("the strided slice keeps index {} of dimension {}, whose size is {}",
                                                    begin_mask[i] ? 0 : orig_starts[i], i, size));
            out.push_back({a, at, at + 1, 1});
            ir_debug(logger, fmt::format("<--Shrinking to {}:{}", at, at + 1));
            continue;
        }
        const std::optional<std::int64_t> b =
            begin_mask[i] || i >= orig_starts.size() ? std::nullopt : std::optional<std::int64_t>(orig_starts[i]);
        const std::optional<std::int64_t> e =
            end_mask[i] || i >= orig_ends.size() ? std::nullopt : std::optional<std::int64_t>(orig_ends[i]);
        SliceAxisBounds bounds = clamp_slice_axis(size, b, e, stride);
        // A range such as 4:2 with stride 1 becomes 4:4, so compute_shapes sees a length of 0 and
        // reports an empty output, not a negative size.
        if (bounds.count() == 0) bounds.end = bounds.start;  // an empty range, told as one
        if (bounds.start == 0 && bounds.end == size && bounds.stride == 1) {
            ir_debug(logger, "<--Skipping because of not slicing");
            continue;
        }
        out.push_back({a, bounds.start, bounds.end, bounds.stride});
        ir_debug(logger, fmt::format("<--Shrinking to {}:{}", bounds.start, bounds.end));
    }
    return out;
}

// Reads the inputs in the order data, starts, ends, axes, steps and stores them as orig_
// attributes for derive_from_positional. Axes default to 0, 1, 2 and so on, one for each start,
// and steps default to 1. The maps by axis name come later, because they need the input's shape.
void Slice::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    if (!input_values || input_values->size() < 3) return;
    const ValueArrays& v = *input_values;
    // Bounds that are not constant are not absorbed: shape inference says what is missing.
    if (!v[1] || !v[2]) return;
    const std::vector<std::int64_t> starts = v[1]->to_int64s();
    const std::vector<std::int64_t> ends = v[2]->to_int64s();
    std::vector<std::int64_t> axes;
    if (v.size() > 3 && v[3]) {
        axes = v[3]->to_int64s();
    } else {
        for (std::size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
    }
    NdArray steps = v.size() > 4 && v[4] ? *v[4]
                                         : NdArray::ones({static_cast<std::int64_t>(starts.size())}, v[1]->dtype());
    set_attribute("orig_starts", Value(starts));
    set_attribute("orig_ends", Value(ends));
    set_attribute("orig_axes", Value(axes));
    set_attribute("orig_steps", Value(std::make_shared<NdArray>(steps.flatten())));
}

// ---------------------------------------------------------------- shape inference

void Slice::derive_from_masks(const AIShape& in_shape, const std::optional<ValueArrays>& input_values) {
    // Expands the masks to the input's rank, fetches the positional bounds and writes the decoded
    // axes into three maps that hold the same axes.
    const std::size_t dims = in_shape.size();
    const auto begin = _decode(get_attribute("begin_mask").as_int(), dims);
    const auto end = _decode(get_attribute("end_mask").as_int(), dims);
    const auto shrink = _decode(get_attribute("shrinkaxis_mask").as_int(), dims);
    // An attribute wins over an input value. Strides are required as much as the bounds, because
    // the output's size cannot be told without them.
    auto positional = [&](const char* key, std::size_t input, const char* what) {
        if (is_attribute(key) && !get_attribute(key).is_none())
            return ints_of(get_attribute(key), fmt::format("{} of {}", key, get_name()));
        if (input_values && input_values->size() > input && (*input_values)[input]) return (*input_values)[input]->to_int64s();
        throw NotImplementedError(fmt::format("Slice {}: the {} of the strided slice are not constant", get_name(), what));
    };
    const auto starts = positional("orig_starts", 1, "starts");
    const auto ends = positional("orig_ends", 2, "ends");
    const auto strides = positional("orig_strides", 3, "strides");
    const auto decoded = _decode_slice_axes(in_shape, begin, end, shrink, starts, ends, strides, get_logger());
    std::vector<std::pair<AIShapeMap, std::int64_t>> s, e, st;
    bool gather = false;
    for (DecodedSliceAxis d : decoded) {
        // A stride that takes one element of its axis (a reversal of an axis of one, say) reads that
        // element alone: a unit stride, no gather.
        if (d.stride != 1 && SliceAxisBounds{d.start, d.end, d.stride}.count() == 1) {
            d.end = d.start + 1;
            d.stride = 1;
        }
        s.emplace_back(d.axis, d.start);
        e.emplace_back(d.axis, d.end);
        st.emplace_back(d.axis, d.stride);
        gather = gather || d.stride != 1;
    }
    ir_debug(get_logger(), fmt::format("Starts: {}", map_text(s)));
    ir_debug(get_logger(), fmt::format("Ends: {}", map_text(e)));
    ir_debug(get_logger(), fmt::format("Strides: {}", map_text(st)));
    set_attribute("starts", slice_axis_map_value(s));
    set_attribute("ends", slice_axis_map_value(e));
    set_attribute("strides", slice_axis_map_value(st));
    // Set when a stride other than 1 is left after that reduction. is_marked_for_gather reads the
    // mark, and the constructor accepts negative starts when it is there.
    if (gather) set_attribute("substitute_with_gather", Value(true));
}

// Number of axes put in front since the model was read: onnx_rank 3 and a present rank of 4 give
// 1. Without an integer onnx_rank the answer is 0.
std::int64_t Slice::leading_axes_added(std::int64_t rank) const {
    const Value own = get_attribute("onnx_rank", Value());
    return own.is_int() && own.as_int() < rank ? rank - own.as_int() : 0;
}

void Slice::derive_from_positional(const AIShape& in_shape) {
    // Names each positional axis and clamps its bounds to the present size. The orig_ starts and
    // ends are left as they are, so this can run again whenever the input's shape changes.
    ir_debug(get_logger(), "Computing starts and ends starting from orig_axes, orig_starts, orig_ends");
    // The input form of an ONNX slice has its bounds only once constant inputs gave them.
    auto open = [&](const char* key) { return is_attribute(key) && get_attribute(key).is_none(); };
    if (open("orig_starts") || open("orig_ends"))
        throw NotImplementedError(fmt::format("Slice {}: starts and ends that are not constant", get_name()));
    if (open("orig_axes")) {
        std::vector<std::int64_t> all;
        for (std::size_t i = 0; i < ints_of(get_attribute("orig_starts"), "orig_starts of " + get_name()).size(); ++i)
            all.push_back(static_cast<std::int64_t>(i));
        set_attribute("orig_axes", Value(all));
    }
    const auto axes = ints_of(get_attribute("orig_axes"), "orig_axes of " + get_name());
    const auto starts = ints_of(get_attribute("orig_starts"), "orig_starts of " + get_name());
    const auto ends = ints_of(get_attribute("orig_ends"), "orig_ends of " + get_name());
    const Value steps_value = get_attribute("orig_steps", Value());
    const auto steps = steps_value.is_none() ? std::vector<std::int64_t>(starts.size(), 1)
                                             : ints_of(steps_value, "orig_steps of " + get_name());
    const ShapeMap& map = in_shape.get_shape_map();
    const auto rank = static_cast<std::int64_t>(map.size());
    const std::int64_t lead = leading_axes_added(rank);
    std::vector<std::pair<AIShapeMap, std::int64_t>> s, e, st;
    bool stepped = false;
    for (std::size_t j = 0; j < axes.size(); ++j) {
        if (j >= starts.size() || j >= ends.size() || j >= steps.size())
            throw IndexError(fmt::format("Slice {}: axis entry {} has no start, end or step", get_name(), j));
        // Checked against the rank the model knew: with rank 4 and one added axis, -3 to 2 are
        // valid.
        if (axes[j] < -(rank - lead) || axes[j] >= rank - lead)
            throw InvalidModelError(fmt::format("Slice {}: axis {} is outside the input {}", get_name(), axes[j], in_shape.str()));
        // Counting from the end is not disturbed by axes added in front, so a negative axis takes
        // the full rank while the others move by lead. With rank 4 and lead 1, axis 0 is position
        // 1 and axis -1 is position 3.
        const std::int64_t pos = axes[j] < 0 ? axes[j] + rank : axes[j] + lead;
        const AIShapeMap a = map[static_cast<std::size_t>(pos)];
        // ONNX's rules are numpy's: out-of-range bounds clamp, and an end of -1 stops before the last.
        SliceAxisBounds b = clamp_slice_axis(in_shape.get_value(a), starts[j], ends[j], steps[j]);
        if (b.count() == 0) b.end = b.start;  // an empty range, told as one
        // A step that takes one element (a reversal of an axis of one, the batch of one say) is a
        // copy of that element: a unit step, which the kernel takes on any axis.
        if (b.stride != 1 && b.count() == 1) {
            b.end = b.start + 1;
            b.stride = 1;
        }
        // The three maps are updated together, so a repeated axis takes its start, end and stride
        // from the same, last entry.
        put_axis(s, a, b.start);
        put_axis(e, a, b.end);
        put_axis(st, a, b.stride);
        stepped = stepped || b.stride != 1;
    }
    set_attribute("starts", slice_axis_map_value(s));
    set_attribute("ends", slice_axis_map_value(e));
    // The slice kernel steps along its axes itself: no replacement is asked for.
    if (stepped) set_attribute("strides", slice_axis_map_value(st));
}

AILayer::ComputedShapes Slice::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                              const std::optional<ValueArrays>& input_values) {
    // Works in three stages: derive the maps where needed, match their axis names to the input
    // under TFLite, then check each range and compute its length. The output keeps the input's
    // axes and their order, with new sizes on the sliced ones.
    if (input_shapes.empty() || !input_shapes[0]) throw IndexError(fmt::format("Slice {}: no input shape", get_name()));
    const AIShape& in_shape = *input_shapes[0];
    const bool has_s = is_attribute("starts"), has_e = is_attribute("ends");
    const bool is_onnx = get_original_layer_type() && *get_original_layer_type() == "Slice";
    // Masks are used while neither map exists. An ONNX slice that has its positional bounds is
    // derived again on each run, so its maps follow a changed input. A slice given by both maps
    // alone skips the two derivations.
    if (!has_s && !has_e && is_attribute("begin_mask") && is_attribute("end_mask") && is_attribute("shrinkaxis_mask")) {
        derive_from_masks(in_shape, input_values);
    } else if (!has_s || !has_e ||
               (is_onnx && is_attribute("orig_axes") && is_attribute("orig_starts") && is_attribute("orig_ends"))) {
        derive_from_positional(in_shape);
    }

    if (!is_attribute("starts") && !is_attribute("ends")) throw AssertionError("starts and ends cannot be computed");
    // A TFLite SLICE's bounds are positional: the import names them as a shape of the input's rank
    // is named, which a producer that dropped or moved axes (an unpack, a reduction without
    // keepdims) may have named otherwise. An axis left out of the input would be skipped, the
    // output keeping the whole axis.
    // On the first shapes every bound is placed by position, even where the input holds each name
    // elsewhere (an unpack along the batch leaves (H, W, CH), and a window that keeps the batch
    // names only H and CH).
    const bool first = is_attribute(kAxesByPosition);
    // Removed as soon as it is read, so that later shape runs do not place the bounds by position
    // again.
    if (first) pop_attribute(kAxesByPosition);
    if (_context() && _context()->net_type == "tflite") {
        const auto given = slice_axis_map(get_attribute("starts"));
        std::vector<AIShapeMap> named;
        for (const auto& [axis, v] : given) named.push_back(axis);
        // The answer runs parallel to named: entry i is the axis that named[i] is to become. One
        // table renames the three maps, which keeps starts, ends and strides on the same axes.
        if (const auto moved = positional_axes(named, in_shape, first)) {
            const auto rename = [&](const char* key) {
                if (!is_attribute(key) || get_attribute(key).is_none()) return;
                std::vector<std::pair<AIShapeMap, std::int64_t>> renamed;
                for (const auto& [axis, v] : slice_axis_map(get_attribute(key))) {
                    const auto at = std::find(named.begin(), named.end(), axis);
                    renamed.emplace_back(at == named.end() ? axis : (*moved)[std::size_t(at - named.begin())], v);
                }
                set_attribute(key, slice_axis_map_value(renamed));
            };
            for (const char* key : {"starts", "ends", "strides"}) rename(key);
        }
    }
    auto starts = slice_axis_map(get_attribute("starts"));
    auto ends = slice_axis_map(get_attribute("ends"));
    const auto strides = slice_axis_map(get_attribute("strides", Value()));
    // Equal sizes here, and an end found for each start in the loop below, together mean that both
    // maps name the same axes.
    if (starts.size() != ends.size())
        throw AssertionError(
            fmt::format("Starts and ends are not consistent: {} vs. {}", map_text(starts), map_text(ends)));
    std::vector<std::pair<AIShapeMap, std::int64_t>> gaps;
    bool ends_changed = false;
    for (const auto& [axis, start] : starts) {
        const std::int64_t* found = find_axis(ends, axis);
        if (!found) throw AssertionError(fmt::format("{} is in starts but not in ends", ai_enum_name(axis)));
        if (!in_shape.has_axis(axis)) continue;
        const std::int64_t size = in_shape.get_value(axis);
        std::int64_t end = *found;
        // AI_MAX_INT as an end means up to the end of the axis. The size found is written back to
        // the attribute after the loop, so later readers see a real bound.
        if (end == AI_MAX_INT) {
            end = size;
            put_axis(ends, axis, end);
            ends_changed = true;
        }
        const std::int64_t* st = find_axis(strides, axis);
        const std::int64_t stride = st ? *st : 1;
        std::int64_t gap;
        if (stride == 1) {
            // Bounds given directly as maps have not been through clamp_slice_axis, so the range
            // is checked against the axis here.
            gap = end - start;
            if (gap < 0) throw AssertionError("Non positive value in output shape");
            // The kernel reads what the bounds say: a window outside the input is a fault of the model.
            if (start < 0 || end > size)
                throw InvalidModelError(fmt::format("Slice {}: the bounds [{}:{}] of axis {} lie outside its size {}",
                                                    get_name(), start, end, ai_enum_name(axis), size));
        } else {
            gap = SliceAxisBounds{start, end, stride}.count();
        }
        if (gap == 0)
            throw NotImplementedError(fmt::format(
                "Slice {}: its output would be empty (axis {}: start {}, end {}, step {}); empty tensors are not supported",
                get_name(), ai_enum_name(axis), start, end, stride));
        gaps.emplace_back(axis, gap);
    }
    if (ends_changed) set_attribute("ends", slice_axis_map_value(ends));
    ShapeValues out;
    for (AIShapeMap a : in_shape.get_shape_map()) {
        const std::int64_t* g = find_axis(gaps, a);
        out.push_back(g ? *g : in_shape.get_value(a));
    }
    ComputedShapes result;
    result.output_shapes = {std::make_shared<AIShape>(std::move(out), in_shape.get_shape_map())};
    return result;
}

// ---------------------------------------------------------------- constant folding

std::optional<AILayer::ValueArrays> Slice::compute_out_values(const ShapeList&,
                                                              const std::optional<ValueArrays>& input_values,
                                                              const ShapeList&) {
    // A single null entry means that the output is not a known constant. It is returned when the
    // data has no value, and when the value's rank is not 1 and the layer is not an ONNX slice.
    ValueArrays result{nullptr};
    if (!input_values || input_values->empty()) throw IndexError(fmt::format("Slice {}: no input values", get_name()));
    const NdArrayPtr& value = (*input_values)[0];
    if (!value) return result;
    if (value->ndim() == 1) {
        const auto starts = slice_axis_map(get_attribute("starts"));
        const auto ends = slice_axis_map(get_attribute("ends"));
        // A one-dimensional value may have its bounds under either name: CH is taken if starts has
        // it, BATCH otherwise. If that axis has no bounds the KeyError follows.
        const AIShapeMap axis = find_axis(starts, AIShapeMap::CH) ? AIShapeMap::CH : AIShapeMap::BATCH;
        const std::int64_t* s = find_axis(starts, axis);
        const std::int64_t* e = find_axis(ends, axis);
        if (!s || !e) throw KeyError(std::string(ai_enum_name(axis)));
        result[0] = std::make_shared<NdArray>(value->slice(0, *s, *e, 1));
        ir_debug(get_logger(), fmt::format("Output values are [{}]", shape_str(result[0]->shape())));
        return result;
    }
    if (!(get_original_layer_type() && *get_original_layer_type() == "Slice")) return result;
    // The positional bounds are used here instead of the maps, since a plain array has numbered
    // axes and no names.
    const Value a = get_attribute("orig_axes", Value()), st = get_attribute("orig_steps", Value());
    const auto starts = ints_of(get_attribute("orig_starts", Value()), "orig_starts of " + get_name());
    const auto ends = ints_of(get_attribute("orig_ends", Value()), "orig_ends of " + get_name());
    std::vector<std::int64_t> axes;
    if (a.is_none()) {
        for (int i = 0; i < value->ndim(); ++i) axes.push_back(i);
    } else {
        axes = ints_of(a, "orig_axes of " + get_name());
    }
    const auto steps = st.is_none() ? std::vector<std::int64_t>(axes.size(), 1) : ints_of(st, "orig_steps of " + get_name());
    // The last entry of an axis wins: collect, then slice each axis once.
    std::vector<std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>>> sel(
        static_cast<std::size_t>(value->ndim()));
    // Slicing inside this loop would cut a repeated axis twice, the second time counted from the
    // shortened array: 1:5 and then 2:4 would keep elements 3 and 4, where the last entry alone
    // keeps 2 and 3.
    for (std::size_t j = 0; j < axes.size(); ++j) {
        if (j >= starts.size() || j >= ends.size() || j >= steps.size())
            throw IndexError(fmt::format("Slice {}: axis entry {} has no start, end or step", get_name(), j));
        std::int64_t pos = axes[j] < 0 ? axes[j] + value->ndim() : axes[j];
        if (pos < 0 || pos >= value->ndim()) throw IndexError(fmt::format("Slice {}: axis {} out of range", get_name(), axes[j]));
        if (steps[j] == 0) throw ValueError("slice step cannot be zero");
        const std::int64_t start = starts[j] == AI_MIN_INT + 1 ? 0 : starts[j];
        sel[static_cast<std::size_t>(pos)] = std::make_tuple(start, ends[j], steps[j]);
    }
    NdArray out = *value;
    // The axes can be cut one after another, as slicing one does not shift the indices of the
    // others.
    for (std::size_t i = 0; i < sel.size(); ++i)
        if (sel[i]) out = out.slice(static_cast<int>(i), std::get<0>(*sel[i]), std::get<1>(*sel[i]), std::get<2>(*sel[i]));
    result[0] = std::make_shared<NdArray>(std::move(out));
    return result;
}

bool Slice::_optimize_add_batch_one() {
    // Taken by value, because the base call below may replace the shapes and a reference would
    // then show the new ones.
    const ShapeList old_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    const bool changed = _base_optimize_add_batch_one();
    const ShapeList& new_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    if (old_inputs.empty() || !old_inputs[0] || new_inputs.empty() || !new_inputs[0]) return changed;
    const AIShape& before = *old_inputs[0];
    const AIShape& after = *new_inputs[0];
    const auto pos = before.index_of(AIShapeMap::BATCH);
    // The bounds need moving only if the old batch was above one and the rank grew by exactly one.
    // The position is tested first, so the batch size is read only from a shape that has that
    // axis.
    if (!pos || before.get_value(AIShapeMap::BATCH) <= 1 || after.size() != before.size() + 1) return changed;
    // A batch above one became the data axis right behind the batch of one: bounds on the batch
    // move there, and positional bounds (re-read at each shape computation) count past it.
    const AIShapeMap label = after.get_shape_map()[*pos + 1];
    for (const char* key : {"starts", "ends", "strides"}) {
        if (!is_attribute(key) || get_attribute(key).is_none()) continue;
        auto m = slice_axis_map(get_attribute(key));
        for (auto& [a, v] : m)
            if (a == AIShapeMap::BATCH) a = label;
        set_attribute(key, slice_axis_map_value(m));
    }
    // The maps of an ONNX slice are derived again at each shape run, which would undo the renaming
    // above, so the positions they come from have to move as well.
    if (is_attribute("orig_axes") && !get_attribute("orig_axes").is_none() && is_attribute("orig_starts") &&
        get_original_layer_type() && *get_original_layer_type() == "Slice") {
        std::vector<std::int64_t> axes = ints_of(get_attribute("orig_axes"), "orig_axes of " + get_name());
        const auto rank = static_cast<std::int64_t>(before.size());
        const std::int64_t lead = leading_axes_added(rank);
        // Each axis is first brought to a position in the old shape, which is then carried over to
        // the new one: with rank 3 and no added axis, -1 becomes 2.
        for (auto& a : axes) a = position_after_batch_one(a < 0 ? a + rank : a + lead, before, after);
        set_attribute("orig_axes", Value(axes));
        // The axes now count every axis of the input.
        set_attribute("onnx_rank", Value());
    }
    return true;
}

// Needs both the mark and the given original type, so a caller can pick out the marked layers of
// one operator. The cast serves to call get_attributes on a const layer; the map is read and not
// changed.
bool Slice::is_marked_for_gather(const AILayer& layer, const char* original_type) {
    const ValueMap& attributes = const_cast<AILayer&>(layer).get_attributes();
    if (!attributes.contains("substitute_with_gather") || !attributes.at("substitute_with_gather").truthy()) return false;
    const auto& t = layer.get_original_layer_type();
    return t && *t == original_type;
}

}  // namespace corvane
