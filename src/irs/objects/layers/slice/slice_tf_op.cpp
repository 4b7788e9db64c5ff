// The Keras TensorFlow-operator layers (TensorFlowOpLayer) "Slice" and "StridedSlice": the
// registration with the custom-layer registry and the layer descriptions one such layer becomes.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/layers/slice/slice.hpp"

namespace corvane {

namespace {

std::vector<std::int64_t> tf_op_constant(const KerasTfOpLayer& raw, std::int64_t position, const char* what) {
    const auto it = raw.constants.find(position);
    if (it == raw.constants.end())
        throw ValueError(fmt::format("{} without a constant {} (operand {})", raw.op, what, position));
    if (it->second.ndim() > 1)
        throw ValueError(fmt::format("{}: the {} (operand {}) is not a list of integers", raw.op, what, position));
    const std::vector<double> values = it->second.to_doubles();
    std::vector<std::int64_t> out;
    for (double v : values) {
        const auto i = static_cast<std::int64_t>(v);
        if (static_cast<double>(i) != v)
            throw ValueError(fmt::format("{}: the {} (operand {}) holds {}, not an integer", raw.op, what, position, v));
        out.push_back(i);
    }
    return out;
}

KerasTfOpRecord slice_record(const std::string& name, const std::vector<std::pair<AIShapeMap, std::int64_t>>& starts,
                             const std::vector<std::pair<AIShapeMap, std::int64_t>>& ends) {
    KerasTfOpRecord r;
    r.description.name = name;
    r.description.layer_type = AILayerType::SLICE;
    r.description.attributes = std::make_shared<ValueMap>();
    r.description.attributes->insert_or_assign("starts", slice_axis_map_value(starts));
    r.description.attributes->insert_or_assign("ends", slice_axis_map_value(ends));
    return r;
}

}  // namespace

void slice_add_keras_tensorflow_op_layer(CustomLayersInformation* info) {
    info->add_keras_tensorflow_op_layer("Slice", "Slice");
    info->add_keras_tensorflow_op_layer("StridedSlice", "Slice");
}

std::vector<KerasTfOpRecord> slice_import_keras_tensorflow_op_layer(Logger* logger, const KerasTfOpLayer& raw_layer,
                                                                    const std::vector<KerasTfOpInput>& inputs) {
    const std::string& op = raw_layer.op;
    if (op != "Slice" && op != "StridedSlice") throw AssertionError(fmt::format("Unexpected op: {}", op));
    if (inputs.size() != 1) throw ValueError(fmt::format("{} with {} tensor inputs, not 1", op, inputs.size()));
    std::vector<std::int64_t> shape = raw_layer.input_shape;
    if (shape.size() < 2) throw ValueError(fmt::format("{} on an input of {} axes", op, shape.size()));
    // The batch is left open in the model: one sample is sliced.
    if (shape[0] <= 0) shape[0] = 1;
    const std::size_t rank = shape.size();
    const ShapeMap map = AIShape::build_shape_map(true, true, rank);

    if (op == "Slice") {
        const auto begin = tf_op_constant(raw_layer, 1, "begin");
        const auto size = tf_op_constant(raw_layer, 2, "size");
        if (begin.size() != rank || size.size() != rank)
            throw ValueError(fmt::format("Slice: begin {} and size {} do not hold one value per axis of the input {}",
                                         begin, size, shape));
        std::vector<std::pair<AIShapeMap, std::int64_t>> starts, ends;
        for (std::size_t p = 0; p < rank; ++p) {
            // TensorFlow refuses a window outside the input; so does this import, naming it.
            const std::int64_t end = size[p] == -1 ? shape[p] : begin[p] + size[p];
            if (begin[p] < 0 || size[p] < -1 || end > shape[p])
                throw ValueError(fmt::format("Slice: begin {} and size {} do not fit the input {}", begin, size, shape));
            if (p == 0) {
                if (begin[0] != 0 || end != shape[0]) throw NotImplementedError("Slice on batch dimension not supported");
                continue;
            }
            starts.emplace_back(map[p], begin[p]);
            ends.emplace_back(map[p], end);
        }
        KerasTfOpRecord r = slice_record(raw_layer.name, starts, ends);
        r.inputs = inputs;
        std::vector<KerasTfOpRecord> out;
        out.push_back(std::move(r));
        return out;
    }

    auto mask = [&](const char* key) {
        const auto it = raw_layer.int_attrs.find(key);
        return Slice::_decode(it == raw_layer.int_attrs.end() ? 0 : it->second, rank);
    };
    const auto begin_mask = mask("begin_mask"), end_mask = mask("end_mask");
    const auto ellipsis_mask = mask("ellipsis_mask"), new_axis_mask = mask("new_axis_mask");
    auto shrink_mask = mask("shrink_axis_mask");
    for (bool b : ellipsis_mask)
        if (b) throw NotImplementedError("ellipsis_mask attribute not supported");
    for (bool b : new_axis_mask)
        if (b) throw NotImplementedError("new_axis_mask attribute not supported");
    const auto orig_starts = tf_op_constant(raw_layer, 1, "begin");
    const auto orig_ends = tf_op_constant(raw_layer, 2, "end");
    const auto orig_strides = tf_op_constant(raw_layer, 3, "strides");
    if (orig_ends.size() != orig_starts.size() || orig_strides.size() != orig_starts.size() || orig_starts.size() > rank)
        throw ValueError(fmt::format("StridedSlice: begin {}, end {} and strides {} do not fit the input {}", orig_starts,
                                     orig_ends, orig_strides, shape));
    // TensorFlow reads no shrink bit past the last entry: such an axis is taken whole.
    for (std::size_t p = orig_starts.size(); p < rank; ++p) shrink_mask[p] = false;
    const auto text = [](const std::vector<bool>& m) {
        std::string s;
        for (std::size_t i = 0; i < m.size(); ++i) s += (i ? ", " : "") + std::string(m[i] ? "True" : "False");
        return "[" + s + "]";
    };
    ir_debug(logger, fmt::format("Start end masks are {} {}", text(begin_mask), text(end_mask)));
    ir_debug(logger, fmt::format("Initial values of starts, ends, strides: {} {} {}", orig_starts, orig_ends, orig_strides));
    const AIShape in_shape(shape, map);
    const auto decoded = Slice::_decode_slice_axes(in_shape, begin_mask, end_mask, shrink_mask, orig_starts, orig_ends,
                                                   orig_strides, logger);
    if (shrink_mask[0]) throw NotImplementedError("Slice on batch dimension not supported");
    std::vector<std::pair<AIShapeMap, std::int64_t>> starts, ends, strides;
    std::vector<std::int64_t> sliced = shape;
    bool stepped = false;
    for (const DecodedSliceAxis& d : decoded) {
        if (d.axis == map[0]) throw NotImplementedError("Slice on batch dimension not supported");
        starts.emplace_back(d.axis, d.start);
        ends.emplace_back(d.axis, d.end);
        strides.emplace_back(d.axis, d.stride);
        stepped = stepped || d.stride != 1;
        for (std::size_t p = 0; p < rank; ++p)
            if (map[p] == d.axis) sliced[p] = SliceAxisBounds{d.start, d.end, d.stride}.count();
    }
    ir_debug(logger, fmt::format("Decoded values of starts, ends, strides: {} {} {}", starts.size(), ends.size(),
                                 strides.size()));
    std::vector<std::size_t> shrunk;
    for (std::size_t p = 0; p < rank; ++p)
        if (shrink_mask[p]) shrunk.push_back(p);
    const bool reshape = !shrunk.empty() && shrunk.size() < rank;
    std::vector<KerasTfOpRecord> out;
    out.push_back(slice_record(reshape ? raw_layer.name + "_slice" : raw_layer.name, starts, ends));
    out.back().inputs = inputs;
    // The slice kernel steps along its axes itself (any non-zero step): no gathers are needed.
    if (stepped) out.back().description.attributes->insert_or_assign("strides", slice_axis_map_value(strides));
    if (reshape) {
        ValueList target;
        for (std::size_t p = 0; p < rank; ++p)
            if (!shrink_mask[p]) target.emplace_back(sliced[p]);
        KerasTfOpRecord r;
        r.description.name = raw_layer.name;
        r.description.layer_type = AILayerType::RESHAPE;
        r.description.attributes = std::make_shared<ValueMap>();
        r.description.attributes->insert_or_assign("shape", Value(std::move(target)));
        r.inputs = {KerasTfOpInput{out.back().description.name, 0}};
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace corvane
