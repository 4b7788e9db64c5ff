// Constant folding of the activation layer, the absorption of its constant extra inputs (a
// prelu's slope, a clip's bounds) and the slope's layout for the C kernels.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/bases/nonlinear_functions.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

bool is_float_type(DType t) { return t == DType::Float16 || t == DType::Float32 || t == DType::Float64; }

// A number attribute (a bound read from a model may be a one-element array); none when absent.
std::optional<double> attribute_number(const AILayer& layer, const char* name) {
    const Value v = layer.get_attribute(name, Value());
    if (v.is_number()) return v.as_double();
    if (v.is_array() && v.as_array() && v.as_array()->size() == 1) return v.as_array()->get(0);
    return std::nullopt;
}

// A clip's bound: its constant input (an empty one is open), else the attribute (the import's
// +-float32 max is open); the outer none when it comes at run time or is not settled yet.
std::optional<std::optional<NdArray>> clip_bound(const AILayer& layer, const AILayer::ValueArrays& values, std::size_t port,
                                                 const char* name, DType type) {
    using Bound = std::optional<NdArray>;
    if (values.size() > port) {
        if (!values[port]) return std::nullopt;
        if (values[port]->size() == 0) return Bound{};
        return Bound{values[port]->reshape({}).astype(type)};
    }
    const auto n = attribute_number(layer, name);
    if (!n) return std::nullopt;
    if (std::fabs(*n) >= static_cast<double>(std::numeric_limits<float>::max())) return Bound{};
    return Bound{NdArray::scalar(*n, type)};
}

// A reference function's call on `layer` with `attributes` in place of its own, which it gets back
// (the functions take the attributes they read).
NdArray with_attributes(AILayer& layer, const ValueMap& attributes, const std::function<NdArray()>& fn) {
    const ValueMap saved = layer.get_attributes();
    layer.get_attributes() = attributes;
    NdArray out;
    try {
        out = fn();
    } catch (...) {
        layer.get_attributes() = saved;
        throw;
    }
    layer.get_attributes() = saved;
    return out;
}

// The rows a softmax or hardmax of the constant `x` normalises, in the constant's own axes: x
// seen as (outer, n, inner), n the elements of a row. The row is the layer's axis, or everything
// from "flatten_axis" on (an ONNX operator set before 13, over several axes). None while the axis
// is not settled.
std::optional<NdShape> normalised_rows(const AILayer& layer, const NdArray& x, const AIShapePtr& in) {
    const NdShape& dims = x.shape();
    const auto rank = static_cast<std::int64_t>(dims.size());
    std::int64_t first = -1;
    const Value flatten = layer.get_attribute("flatten_axis", Value());
    if (flatten.is_int()) {
        first = flatten.as_int() < 0 ? flatten.as_int() + rank : flatten.as_int();
    } else if (const Value axis = layer.get_attribute("axis", Value()); !axis.is_none() && in) {
        const ShapeMap& map = in->get_shape_map();
        const auto at = std::find(map.begin(), map.end(), value_axis(axis));
        if (at == map.end()) return std::nullopt;
        // The shape may hold axes in front of the constant's own (a batch of one).
        first = (at - map.begin()) - (static_cast<std::int64_t>(map.size()) - rank);
    }
    if (first < 0 || first >= rank) return std::nullopt;
    NdShape rows{1, dims[static_cast<std::size_t>(first)], 1};
    for (std::int64_t i = 0; i < rank; ++i)
        if (i < first) rows[0] *= dims[static_cast<std::size_t>(i)];
        else if (i > first) rows[flatten.is_int() ? 1 : 2] *= dims[static_cast<std::size_t>(i)];
    return rows;
}

// The softmax (or its log) of `x` along its rows `rows` (normalised_rows), in x's shape and type.
NdArray softmax_rows(AILayer& layer, const NdArray& x, const NdShape& rows, bool is_log) {
    ValueMap along_rows = layer.get_attributes();
    along_rows.insert_or_assign("axis", Value(std::int64_t{1}));
    const NdArray out = with_attributes(layer, along_rows, [&] { return _softmax(x.reshape(rows), layer, is_log); });
    return out.reshape(x.shape()).astype(x.dtype());
}

// One at the first largest element of each row of `grid` (outer, n, inner), as ONNX's Hardmax.
NdArray hardmax_rows(const NdArray& grid) {
    const NdArray first = np::argmax(grid, 1);
    NdArray out = NdArray::zeros(grid.shape(), grid.dtype());
    const std::int64_t n = grid.dim(1), inner = grid.dim(2);
    for (std::int64_t o = 0; o < grid.dim(0); ++o)
        for (std::int64_t i = 0; i < inner; ++i)
            out.set((o * n + static_cast<std::int64_t>(first.get(o * inner + i))) * inner + i, 1.0);
    return out;
}

// The activation of constants as the model defines it, in the input's type: exact on integers (the
// kinds that take them), and for floats the reference functions validate runs, except where those
// clamp an argument outside a function's domain for the 8-bit tables (the model gives NaN there)
// and for round (half to even, as ONNX, TFLite and Keras round); a softmax or hardmax along its
// rows (`in`: the input's shape, that places the layer's axis), a prelu of a constant slope
// broadcast to the input. None for a kind that does not fold: a clip whose bounds or a prelu whose
// slope come at run time, a softmax whose axis is not settled.
std::optional<NdArray> fold_values(AILayer& layer, const std::string& kind, const AILayer::ValueArrays& values,
                                   const AIShapePtr& in) {
    const NdArray& x = *values.front();
    const DType type = x.dtype();
    if (kind == "identity") return x;
    // In the input's type, as ONNX Runtime squares before it sums (ReduceL2, ReduceSumSquare).
    if (kind == "square") return np::multiply(x, x);
    if (kind == "not") return type == DType::Bool ? std::optional<NdArray>(np::logical_not(x)) : std::nullopt;
    if (type == DType::Bool) return std::nullopt;
    if (kind == "prelu") {
        if (values.size() < 2 || !values[1]) return std::nullopt;
        const NdArray zero = NdArray::scalar(0.0, type);
        return np::where(np::less(x, zero), np::multiply(x, values[1]->astype(type)), x).astype(type);
    }
    if ((kind == "softmax" || kind == "hardmax" || kind == "log_softmax") && is_float_type(type)) {
        const auto rows = normalised_rows(layer, x, in);
        // A TFLite softmax's beta other than one stays with the kernel, which reads it.
        if (!rows || attribute_number(layer, "beta").value_or(1.0) != 1.0) return std::nullopt;
        if (kind == "hardmax") return hardmax_rows(x.reshape(*rows)).reshape(x.shape()).astype(type);
        return softmax_rows(layer, x, *rows, kind == "log_softmax");
    }
    if (kind == "clip") {
        const auto lo = clip_bound(layer, values, 1, "min", type);
        const auto hi = clip_bound(layer, values, 2, "max", type);
        if (!lo || !hi) return std::nullopt;
        // The upper bound last: with min above max every element is max, as ONNX states.
        NdArray y = *lo ? np::maximum(x, **lo) : x;
        if (*hi) y = np::minimum(y, **hi);
        return y.astype(type);
    }
    if (!is_float_type(type)) {
        if (kind == "abs") return np::abs(x);
        if (kind == "neg") return np::negative(x);
        if (kind == "sign") return np::sign(x);
        const bool plain_relu = kind == "relu" && !attribute_number(layer, "alpha").value_or(0.0) &&
                                !attribute_number(layer, "threshold").value_or(0.0) &&
                                layer.get_attribute("max_value", Value()).is_none();
        if (plain_relu) return np::maximum(x, NdArray::scalar(0.0, type));
        return std::nullopt;  // the other functions take floats
    }
    const auto& original = layer.get_original_layer_type();
    if (kind == "relu" && original && *original == "ThresholdedRelu") {
        // ONNX keeps only what lies above alpha; the shared function keeps alpha itself too.
        const NdArray t = NdArray::scalar(attribute_number(layer, "threshold").value_or(1.0), type);
        return np::where(np::greater(x, t), x, NdArray::scalar(0.0, type)).astype(type);
    }
    static const std::map<std::string, NdArray (*)(const NdArray&)> own = {
        {"acos", &np::arccos}, {"acosh", &np::arccosh}, {"asin", &np::arcsin}, {"atanh", &np::arctanh},
        {"log", &np::log},     {"sqrt", &np::sqrt},     {"round", &np::rint},
        {"rsqrt", [](const NdArray& a) { return np::divide(NdArray::scalar(1.0, a.dtype()), np::sqrt(a)); }},
    };
    if (const auto it = own.find(kind); it != own.end()) return it->second(x).astype(type);
    static const std::set<std::string> across_axes = {"softmax", "log_softmax", "hardmax"};
    if (across_axes.contains(kind)) return std::nullopt;
    for (const auto& [name, reference] : nl_reference_functions())
        if (name == kind)
            return with_attributes(layer, layer.get_attributes(), [&] { return reference(x, layer); }).astype(type);
    return std::nullopt;
}

// The producer feeding input `port` with the output port it feeds from; none without a graph.
std::optional<LayerWithPorts> producer_of(const AIGraph* graph, const AILayer& layer, int port) {
    if (!graph) return std::nullopt;
    for (const auto& entry : graph->get_predecessor_layers_with_ports(&layer))
        if (entry.second.second == port) return entry;
    return std::nullopt;
}

}  // namespace

std::optional<AILayer::ValueArrays> NonLinearity::compute_out_values(const ShapeList& input_shapes,
                                                                     const std::optional<ValueArrays>& input_values,
                                                                     const ShapeList&) {
    const ValueArrays none{nullptr};
    const std::string kind = get_attribute("nonlinearity").as_string();
    const AIShapePtr in = input_shapes.empty() ? nullptr : input_shapes.front();
    if (input_values && !input_values->empty() && input_values->front()) {
        // A softmax over several flattened axes was let through for its fold alone.
        auto unfolded = [&] {
            if (const Value flatten = get_attribute("flatten_axis", Value()); flatten.is_int() && in)
                single_flattened_axis(in->get_values(), flatten.as_int(), flattened_softmax_what(*this));
            return none;
        };
        const ValueArrays& values = *input_values;
        // Codes stand for real values: fold those and store the result in the output's codes.
        // A producer folded in the same pass (an Exp of an Exp of a constant) has no format yet.
        const auto producer = producer_of(_graph(), *this, 0);
        const std::string in_key = producer ? fmt::format("out_{}", producer->second.first) : std::string();
        const AIFormatPtr in_fmt =
            producer && producer->first->has_format(in_key) ? producer->first->get_format(in_key) : nullptr;
        if (in_fmt && in_fmt->is_quantized_integer(AIBitSizes::any())) {
            const AIFormatPtr out_fmt = has_format("out_0") ? get_format("out_0") : nullptr;
            // A clip's bounds are real values beside codes: not folded here.
            if (!out_fmt || !out_fmt->is_quantized_integer(AIBitSizes::any()) || values.size() > 1) return unfolded();
            NdArray x = *values.front();
            if (x.ndim() == 0) x = x.reshape({1});
            const auto real = fold_values(
                *this, kind, ValueArrays{std::make_shared<NdArray>(quantization::dequantize_values(x, *in_fmt).astype(DType::Float32))},
                in);
            if (!real) return unfolded();
            NdArray codes = quantization::quantize_values(*real, *out_fmt, get_logger()).astype(out_fmt->get_dtype());
            return ValueArrays{std::make_shared<NdArray>(codes.reshape(values.front()->shape()))};
        }
        if (auto folded = fold_values(*this, kind, values, in)) return ValueArrays{std::make_shared<NdArray>(std::move(*folded))};
        return unfolded();
    }
    if (kind == "softmax" && in) {
        if (in->get_value(value_axis(get_attribute("axis"))) == 1) {
            const ShapeValues& dims = in->get_values();
            return ValueArrays{std::make_shared<NdArray>(NdArray::ones(NdShape(dims.begin(), dims.end()), DType::Float32))};
        }
    }
    return none;
}

void NonLinearity::absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    const std::string kind = get_attribute("nonlinearity").as_string();
    const ValueArrays values = input_values.value_or(ValueArrays{});
    if (kind == "prelu" && values.size() == 2 && values[1]) {
        const NdArrayPtr& slope = values[1];
        if (input_shapes.empty() || !input_shapes.front())
            throw IndexError(fmt::format("Activation layer {} has no input shape", get_name()));
        ShapeMap map = input_shapes.front()->get_shape_map();
        const auto rank = static_cast<std::size_t>(slope->ndim());
        if (rank != map.size()) {
            const bool channel_first = _graph() && _graph()->get_channel_first();
            // Broadcasting lines up trailing axes of the model's order, which the input's map
            // holds here: channel last, also where its first axis is one of the sample (a batch
            // above one, no batch axis in the map); channel first (N, C, H, W), so that a slope
            // of H and W, or of W alone, is no channel slope.
            if (rank < map.size())
                map = ShapeMap(map.end() - static_cast<std::ptrdiff_t>(rank), map.end());
            else
                map = AIShape::build_shape_map(rank, false, !channel_first);
        }
        // Everything is decided before the first change.
        AIFormatPtr alpha_fmt = AIFormat::get_default_float32();
        if (const auto producer = producer_of(_graph(), *this, 1)) {
            const std::string key = producer->first->is_placeholder() ? "out_0" : "in_0";
            if (AIFormatPtr f = producer->first->get_format(key, nullptr)) alpha_fmt = f;
        }
        auto record = std::make_shared<ValueMap>();
        record->insert_or_assign("values", Value(slope));
        set_params({record});
        WeightShapes shapes;
        shapes.insert_or_assign("alpha", std::make_shared<AIShape>(ShapeValues(slope->shape().begin(), slope->shape().end()), map));
        get_weight_shapes(Implementation::DL) = std::move(shapes);
        set_format("alpha", alpha_fmt);
        return;
    }
    const bool has_lo = values.size() > 1 && values[1], has_hi = values.size() > 2 && values[2];
    if (kind == "clip" && (has_lo || has_hi)) {
        // A bound the model leaves out is open: the largest float32 on its side.
        const double open = static_cast<double>(std::numeric_limits<float>::max());
        auto bound = [](const NdArray& a, double otherwise) { return a.size() == 0 ? Value(otherwise) : Value(a.get(0)); };
        const bool min_open = get_attribute("min", Value()).is_none(), max_open = get_attribute("max", Value()).is_none();
        if (!min_open && !max_open) return;  // both bounds settled: absorbed before, or stated by the import
        if (min_open != max_open) {
            // The import settled the bound the node leaves out; the one constant input is the
            // other bound, whatever port it came in on (an importer may skip an empty input).
            if (has_lo == has_hi) return;
            const NdArray& given = has_lo ? *values[1] : *values[2];
            if (min_open) set_attribute("min", bound(given, -open));
            else set_attribute("max", bound(given, open));
            return;
        }
        set_attribute("min", has_lo ? bound(*values[1], -open) : Value(-open));
        set_attribute("max", has_hi ? bound(*values[2], open) : Value(open));
    }
}

void NonLinearity::resize_weights(Context* context) {
    AILayer::resize_weights(context);
    const Value kind = get_attribute("nonlinearity", Value(std::string()));
    if (kind.is_string() && kind.as_string() == "prelu" && get_format("c_alpha")->is_float()) _insert_float_pre_pad("alpha");
}

}  // namespace corvane
