// Constant folding of the activation layer, the absorption of its constant extra inputs (a
// prelu's slope, a clip's bounds) and the slope's layout for the C kernels.
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

using Fold = NdArray (*)(const NdArray&);

const std::map<std::string, Fold>& folding_table() {
    static const std::map<std::string, Fold> table = {
        {"abs", [](const NdArray& a) { return np::abs(a); }},
        {"ceil", [](const NdArray& a) { return np::ceil(a); }},
        {"exp", [](const NdArray& a) { return np::exp(a); }},
        {"floor", [](const NdArray& a) { return np::floor(a); }},
        {"log", [](const NdArray& a) { return np::log(a); }},
        {"neg", [](const NdArray& a) { return np::negative(a); }},
        {"sign", [](const NdArray& a) { return np::sign(a); }},
        {"sqrt", [](const NdArray& a) { return np::sqrt(a); }},
        // In the input's type, as ONNX Runtime squares before it sums (ReduceL2, ReduceSumSquare).
        {"square", [](const NdArray& a) { return np::multiply(a, a); }},
    };
    return table;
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
    const auto fold = folding_table().find(kind);
    if (fold != folding_table().end()) {
        if (!input_values || input_values->empty() || !input_values->front()) return none;
        NdArray x = *input_values->front();
        // Codes stand for real values: fold those and store the result in the output's codes.
        // A producer folded in the same pass (an Exp of an Exp of a constant) has no format yet.
        const auto producer = producer_of(_graph(), *this, 0);
        const std::string in_key = producer ? fmt::format("out_{}", producer->second.first) : std::string();
        const AIFormatPtr in_fmt =
            producer && producer->first->has_format(in_key) ? producer->first->get_format(in_key) : nullptr;
        const bool quantised = in_fmt && in_fmt->is_quantized_integer(AIBitSizes::any());
        if (quantised) {
            const AIFormatPtr out_fmt = has_format("out_0") ? get_format("out_0") : nullptr;
            if (!out_fmt || !out_fmt->is_quantized_integer(AIBitSizes::any())) return none;
            if (x.ndim() == 0) x = x.reshape({1});
            NdArray real = fold->second(quantization::dequantize_values(x, *in_fmt).astype(DType::Float32));
            NdArray codes = quantization::quantize_values(real, *out_fmt, get_logger()).astype(out_fmt->get_dtype());
            return ValueArrays{std::make_shared<NdArray>(codes.reshape(input_values->front()->shape()))};
        }
        return ValueArrays{std::make_shared<NdArray>(fold->second(x))};
    }
    if (kind == "softmax" && !input_shapes.empty() && input_shapes.front()) {
        const AIShapePtr& in = input_shapes.front();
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
