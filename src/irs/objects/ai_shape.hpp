// Tensor shapes: sizes together with the axis each size belongs to.
//
// A shape is a small value type (copy freely). Tensors and layers that must see the same shape
// object share it through `AIShapePtr`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ai_enum.hpp"
#include "core/value.hpp"

namespace corvane {

class AIFormat;

// Axis names. CH_IN is the input-channel axis of weights.
#define CORVANE_AI_SHAPE_MAP_MEMBERS(X) X(BATCH) X(CH) X(H) X(W) X(D) X(E) X(T) X(CH_IN)
CORVANE_AI_ENUM(AIShapeMap, CORVANE_AI_SHAPE_MAP_MEMBERS);

// Index of an axis in the generated code's shape arrays. The run-time library lays shapes out
// innermost first: CH_IN 0, CH 1, W 2, H 3, D 4, E 5, BATCH 6, T 7.
int to_c(AIShapeMap axis);

using ShapeMap = std::vector<AIShapeMap>;
using ShapeValues = std::vector<std::int64_t>;

class AIShape {
public:
    AIShape() = default;
    // Sizes with their axes (same length, no repeated axis).
    AIShape(ShapeValues shape, ShapeMap shape_map);
    // Sizes alone, batch first: the axes are the standard ones for that rank.
    explicit AIShape(ShapeValues shape, bool channel_last = true);
    AIShape(std::initializer_list<std::int64_t> shape) : AIShape(ShapeValues(shape)) {}

    // The standard axis sequence for `size` axes: batch first when `has_batch`, then the
    // channel axis first or last, the spatial axes H, W, D, E, T by rank (1: H; 2: H W;
    // 3: D H W; 4: T D H W; 5: E T D H W). Both argument orders are accepted.
    static ShapeMap build_shape_map(std::size_t size, bool has_batch, bool channel_last);
    static ShapeMap build_shape_map(bool has_batch, bool channel_last, std::size_t size) {
        return build_shape_map(size, has_batch, channel_last);
    }

    const ShapeValues& get_values() const { return values_; }
    // Sizes of the given axes, in that order (KeyError for an axis the shape lacks).
    ShapeValues get_values(const ShapeMap& axes) const;
    const ShapeMap& get_shape_map() const { return map_; }
    // The shape's axes in the canonical order: BATCH, CH, CH_IN, then the spatial axes E, T,
    // D, H, W (channel right after the batch, as channel-first layouts have it).
    ShapeMap get_canonical_shape_map() const;
    std::size_t size() const { return values_.size(); }  // the rank

    bool has_axis(AIShapeMap axis) const { return index_of(axis).has_value(); }
    std::optional<std::size_t> index_of(AIShapeMap axis) const;
    // KeyError when the shape has no such axis.
    std::int64_t get_value(AIShapeMap axis) const;
    std::int64_t get_value(AIShapeMap axis, std::int64_t default_value) const;
    void set_value(AIShapeMap axis, std::int64_t value);

    bool is_channel_last() const;
    // Channel axis first, not counting a leading batch axis.
    bool is_channel_first() const;

    // New shapes with the same sizes laid out channel-last / channel-first.
    AIShape to_c_channel_last() const;
    AIShape to_c_channel_first() const;
    AIShape to_onnx_channel_last() const;
    AIShape to_onnx_channel_first() const;

    // The shape with a batch axis of size 1 in front, or its batch set to 1. The layout flag
    // is accepted for callers that pass the graph's channel order; the other axes keep their
    // order either way.
    AIShape add_batch_one(bool channel_last = true) const;

    // Elements of one sample (every axis but the batch); 1 for a shape without axes.
    std::int64_t get_sample_size() const;
    // Elements of one sample padded as `fmt` lays them out (sub-byte formats pad the channel
    // axis to whole storage words); in bytes when `in_bytes`. No format: 32-bit floats.
    std::int64_t get_padded_sample_size(const AIFormat* fmt = nullptr, bool in_bytes = false) const;
    std::int64_t get_padded_sample_size(const AIFormat& fmt, bool in_bytes = false) const {
        return get_padded_sample_size(&fmt, in_bytes);
    }
    // Elements of the whole shape.
    std::int64_t get_size() const;

    ShapeValues get_non_batch_values() const;
    // One-dimensional data: every axis but the batch and the channel has size 1.
    bool is_1d() const;
    ShapeMap get_non_batch_dimensions() const;
    // Spatial axes (H, W, D, E, T) in the shape's order, and their sizes.
    ShapeValues get_space_values() const;
    ShapeMap get_space_dimensions() const;

    AIShape copy_update(const std::map<AIShapeMap, std::int64_t>& updates) const;

    bool operator==(const AIShape&) const = default;

    // "(BATCH: 1, H: 8, W: 8, CH: 3)".
    std::string str() const;
    // Export record: {"shape": [sizes], "axes": [axis names]}.
    nlohmann::ordered_json to_ir() const;

private:
    ShapeValues values_;
    ShapeMap map_;
};

std::string to_string(const AIShape& shape);

using AIShapePtr = std::shared_ptr<AIShape>;

bool is_space_axis(AIShapeMap axis);
// The shape without its D axis: the planes a layer flagged "steps_in_batch" (a Keras
// TimeDistributed 2-D layer over (batch, steps, rows, cols, channels)) slides its window over,
// the steps counted into the batch as the generated tensors hold them.
AIShape without_steps_axis(const AIShape& shape);

// Axes stored in attribute values ("axis", "axes") are held by member name ("BATCH", "CH").
Value axis_value(AIShapeMap axis);
// The axis a value names (TypeError for a value that names no axis).
AIShapeMap value_axis(const Value& v);
bool value_is_axis(const Value& v, AIShapeMap axis);

}  // namespace corvane
