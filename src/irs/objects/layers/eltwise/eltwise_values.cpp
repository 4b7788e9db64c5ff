// Constant folding, the simplifier hooks and the per-channel constant operand of the
// element-wise layer.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

using Fold = NdArray (*)(const NdArray&, const NdArray&);

const std::map<std::string, Fold>& folding_table() {
    static const std::map<std::string, Fold> table = {
        {"mul", [](const NdArray& a, const NdArray& b) { return np::multiply(a, b); }},
        {"add", [](const NdArray& a, const NdArray& b) { return np::add(a, b); }},
        {"div", [](const NdArray& a, const NdArray& b) { return np::divide(a, b); }},
        {"equal", [](const NdArray& a, const NdArray& b) { return np::equal(a, b); }},
        {"max", [](const NdArray& a, const NdArray& b) { return np::maximum(a, b); }},
        {"min", [](const NdArray& a, const NdArray& b) { return np::minimum(a, b); }},
        {"mod", [](const NdArray& a, const NdArray& b) { return np::mod(a, b); }},
        {"sub", [](const NdArray& a, const NdArray& b) { return np::subtract(a, b); }},
        // torch's attention scale, sqrt(d) spelt Pow(d, 0.5): a layer of constants alone has no
        // activation to run on.
        {"pow", [](const NdArray& a, const NdArray& b) { return np::power(a, b); }},
    };
    return table;
}

// The format of the producer that feeds each input port, in port order (none where the
// producer has no format for that output).
std::vector<AIFormatPtr> input_port_formats(const AIGraph& graph, const AILayer& layer, std::size_t ports) {
    std::vector<AIFormatPtr> out(ports);
    for (const auto& producer : graph.get_predecessor_layers(&layer))
        for (const auto& [out_i, in_j] : graph.get_edge_order(producer.get(), &layer))
            // A producer folded in the same pass (an Exp of a constant) has no format yet.
            if (const std::string key = fmt::format("out_{}", out_i);
                in_j >= 0 && static_cast<std::size_t>(in_j) < ports && producer->has_format(key))
                out[in_j] = producer->get_format(key);
    return out;
}

// The real value a one-element constant stands for: its code dequantised when the constant's
// output format is a per-tensor quantised integer, else the stored value.
std::optional<double> real_single_value(const AILayer& layer) {
    const Value v = layer.get_value();
    if (!v.is_number()) return std::nullopt;
    double x = v.as_double();
    const AIFormatPtr fmt = layer.get_format("out_0", nullptr);
    if (fmt && fmt->is_quantized_integer(AIBitSizes::any())) {
        const auto& scale = fmt->get_scale();
        const auto& zero = fmt->get_zero();
        if (!scale || !zero || scale->size() != 1 || zero->size() != 1) return std::nullopt;
        x = (x - (*zero)[0].value()) * (*scale)[0];
    }
    return x;
}

bool single_value_is(const AILayer& layer, double expected) {
    const Value v = layer.get_value();
    return v.is_number() && v.as_double() == expected;
}

}  // namespace

std::optional<AILayer::ValueArrays> Eltwise::compute_out_values(const ShapeList&,
                                                                const std::optional<ValueArrays>& input_values,
                                                                const ShapeList&) {
    const ValueArrays none{nullptr};
    if (!input_values) return none;
    for (const auto& v : *input_values)
        if (!v) return none;
    const std::string& op = operation_name();
    const auto it = folding_table().find(op);
    if (it == folding_table().end()) return none;
    // Every input takes part, or the layer is not folded.
    const ValueArrays& values = *input_values;
    if (values.size() < 2) return none;

    std::vector<AIFormatPtr> formats(values.size());
    if (_graph()) formats = input_port_formats(*_graph(), *this, values.size());
    bool dequantized = false;
    std::vector<NdArray> operands;
    for (std::size_t i = 0; i < values.size(); ++i) {
        NdArray a = *values[i];
        if (formats[i] && formats[i]->is_quantized_integer(AIBitSizes::any())) {
            if (a.ndim() == 0) a = a.reshape({1});
            a = quantization::dequantize_values(a, *formats[i]).astype(DType::Float32);
            dequantized = true;
        }
        operands.push_back(std::move(a));
    }
    // Quantised codes and real values cannot be combined: fold only when all operands are
    // real values or all are dequantised codes.
    if (dequantized)
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!formats[i] || !formats[i]->is_quantized_integer(AIBitSizes::any())) return none;

    NdArray result = operands[0];
    for (std::size_t i = 1; i < operands.size(); ++i) {
        const DType promoted = promote_types(result.dtype(), operands[i].dtype());
        result = it->second(result, operands[i]).astype(promoted);
    }
    ir_debug(get_logger(), fmt::format("Propagating constants {} x {} = {} ({})", np::array_str(operands[0]),
                                       operands.size() > 1 ? np::array_str(operands[1]) : std::string(), np::array_str(result), op));
    if (dequantized) {
        const AIFormatPtr& out_fmt = get_format("out_0");
        if (out_fmt->is_quantized_integer(AIBitSizes::any()))
            result = quantization::quantize_values(result, *out_fmt, get_logger()).astype(out_fmt->get_dtype());
    }
    return ValueArrays{std::make_shared<NdArray>(std::move(result))};
}

std::vector<AILayerPtr> Eltwise::get_bad_inputs(AIGraph* graph) const {
    if (!graph) return {};
    const std::vector<AILayerPtr> preds = graph->get_predecessor_layers(this);
    const std::string& op = operation_name();
    std::vector<AILayerPtr> out;
    if (op == "min") {
        for (const auto& p : preds)
            if (single_value_is(*p, std::numeric_limits<double>::infinity())) out.push_back(p);
    } else if (op == "sub") {
        // x - c is x only when c stands for the real value 0 (a code equal to its zero point).
        if (!preds.empty()) {
            const auto real = real_single_value(*preds.back());
            if (real && *real == 0.0) out.push_back(preds.back());
        }
    } else if (op == "add") {
        bool preserving = false;
        for (const auto& p : preds) {
            if (!p->get_value().is_none()) continue;
            if (p->has_format("out_0") && p->has_format("in_0") && *p->get_format("out_0") == *p->get_format("in_0")) {
                preserving = true;
                break;
            }
        }
        if (!preserving) return {};
        for (const auto& p : preds) {
            if (!single_value_is(*p, 0.0) || !p->has_format("out_0")) continue;
            const AIFormat& f = *p->get_format("out_0");
            if (f.is_float()) {
                out.push_back(p);
            } else if (f.is_quantized_integer(AIBitSizes::any())) {
                const auto zeros = f.get_zero_ints();
                if (zeros.size() == 1 && zeros[0] == 0) out.push_back(p);
            }
        }
    }
    return out;
}

bool Eltwise::to_be_removed(AIGraph*) const {
    // One input passes through unchanged only for operations that are the identity on it.
    static const std::set<std::string> kIdentityOnOne = {"add", "sum", "mul", "min", "max", "avg", "and", "or"};
    return get_shapes(Direction::INPUT).size() == 1 && kIdentityOnOne.contains(operation_name());
}

bool Eltwise::input_can_be_removed(const std::vector<int>& input_index) const {
    const auto& original = get_original_layer_type();
    if (original && (*original == "QLinearAdd" || *original == "QLinearMul")) {
        ai_assert(!input_index.empty(), "input_can_be_removed needs an input index");
        // A kernel reading its quantisation at run time reads the constant parameters too.
        if (reads_run_time_quantisation()) return false;
        return input_index[0] != 0 && input_index[0] != 3;
    }
    return false;
}

std::tuple<int, AILayerPtr, NdArrayPtr> Eltwise::_get_placeholders(const AIGraph& graph, const AILayer& layer) const {
    const std::tuple<int, AILayerPtr, NdArrayPtr> nothing{0, nullptr, nullptr};
    const auto preds = graph.get_predecessor_layers(&layer);
    int index = -1;
    AILayerPtr placeholder;
    for (std::size_t i = 0; i < preds.size(); ++i)
        if (preds[i]->is_placeholder()) {
            if (placeholder) return nothing;
            placeholder = preds[i];
            index = static_cast<int>(i);
        }
    if (!placeholder) return nothing;
    const ParamList& params = placeholder->get_params();
    if (params.empty() || !params[0]->contains("values"))
        throw KeyError(fmt::format("constant {} has no values", placeholder->get_name()));
    const NdArrayPtr& raw = params[0]->at("values").as_array();
    auto values = std::make_shared<NdArray>(raw->squeeze());
    const WeightShapes& weights = placeholder->get_weight_shapes(Implementation::DL);
    if (!weights.contains("out_0"))
        throw KeyError(fmt::format("constant {} has no weight shape out_0", placeholder->get_name()));
    const AIShape& w = *weights.at("out_0");
    const bool per_channel = w.size() == 1 || (w.has_axis(AIShapeMap::CH) && w.get_size() == w.get_value(AIShapeMap::CH));
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    ai_assert(!outs.empty() && outs[0], fmt::format("{}: no output shape", get_name()));
    // An output without a channel axis (a scalar's lone batch) has one channel.
    const std::int64_t channels = outs[0]->has_axis(AIShapeMap::CH) ? outs[0]->get_value(AIShapeMap::CH) : 1;
    if (per_channel && w.get_size() == channels) return {index, placeholder, values};
    if (w.get_size() == 1) return {index, placeholder, values};
    return nothing;
}

}  // namespace corvane
