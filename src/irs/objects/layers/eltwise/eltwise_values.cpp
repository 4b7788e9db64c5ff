// Constant folding, the simplifier hooks and the per-channel constant operand of the
// element-wise layer.
#include <cmath>
#include <limits>
#include <stdexcept>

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

// A fold whose value ONNX leaves undefined for these operands; the layer names itself.
struct UndefinedFold : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// f on the operands' elements, both cast to `type` (stored as T) and broadcast as numpy does.
template <class T, class F> NdArray elementwise_as(const NdArray& a, const NdArray& b, DType type, F f) {
    const NdShape shape = broadcast_shapes(a.shape(), b.shape());
    const NdArray x = a.astype(type).broadcast_to(shape);
    const NdArray y = b.astype(type).broadcast_to(shape);
    NdArray out(type, shape);
    const auto xs = x.view<T>();
    const auto ys = y.view<T>();
    const auto os = out.view<T>();
    for (std::size_t i = 0; i < os.size(); ++i) os[i] = f(xs[i], ys[i]);
    return out;
}

// f on each unsigned storage type; the type's width in bits is f's third argument.
template <class F> NdArray on_unsigned(const NdArray& a, const NdArray& b, DType t, F f) {
    auto with_bits = [&](auto zero) {
        using T = decltype(zero);
        return elementwise_as<T>(a, b, t, [&](T x, T y) { return static_cast<T>(f(x, y, 8 * sizeof(T))); });
    };
    switch (t) {
        case DType::UInt8: return with_bits(std::uint8_t{});
        case DType::UInt16: return with_bits(std::uint16_t{});
        case DType::UInt32: return with_bits(std::uint32_t{});
        case DType::UInt64: return with_bits(std::uint64_t{});
        default: throw ValueError(fmt::format("BitShift of constants takes unsigned integers, not {}", dtype_name(t)));
    }
}

// A shift by the type's width or more: uint8 and uint16 are widened to int first in C and ONNX
// Runtime, so they give 0; wider types leave it undefined, and are not folded.
NdArray bitshift(const NdArray& a, const NdArray& b, bool left) {
    const DType t = promote_types(a.dtype(), b.dtype());
    return on_unsigned(a, b, t, [&](std::uint64_t x, std::uint64_t y, std::uint64_t bits) -> std::uint64_t {
        if (y >= bits) {
            if (bits > 16)
                throw UndefinedFold(fmt::format("a shift of {} bits of a {}-bit integer, which ONNX leaves undefined",
                                                y, bits));
            return 0;
        }
        return left ? x << y : x >> y;
    });
}

// f(T{}) for the integer storage type `t`; ValueError naming `op` for any other type.
template <class F> NdArray on_integer_type(DType t, const char* op, F f) {
    switch (t) {
        case DType::Int8: return f(std::int8_t{});
        case DType::Int16: return f(std::int16_t{});
        case DType::Int32: return f(std::int32_t{});
        case DType::Int64: return f(std::int64_t{});
        case DType::UInt8: return f(std::uint8_t{});
        case DType::UInt16: return f(std::uint16_t{});
        case DType::UInt32: return f(std::uint32_t{});
        case DType::UInt64: return f(std::uint64_t{});
        default: throw ValueError(fmt::format("{} of constants does not take {}", op, dtype_name(t)));
    }
}

// ONNX Mod with fmod 1: the remainder with the dividend's sign (C's fmod; % on integers).
NdArray fmod_values(const NdArray& a, const NdArray& b) {
    const DType t = promote_types(a.dtype(), b.dtype());
    if (t == DType::Float16 || t == DType::Float32 || t == DType::Float64)
        // The remainder is exact, so it is the same computed in double.
        return elementwise_as<double>(a, b, DType::Float64, [](double x, double y) { return std::fmod(x, y); }).astype(t);
    auto integer = [&](auto zero) {
        using T = decltype(zero);
        return elementwise_as<T>(a, b, t, [](T x, T y) -> T {
            if (y == 0) throw UndefinedFold("an integer divided by zero, which ONNX leaves undefined");
            if constexpr (std::is_signed_v<T>)
                if (y == -1) return 0;  // x % -1 overflows for the type's least value
            return static_cast<T>(x % y);
        });
    };
    return on_integer_type(t, "Mod", integer);
}

// ONNX Div: integers truncate toward zero; floats divide as numpy does.
NdArray divide_values(const NdArray& a, const NdArray& b) {
    const DType t = promote_types(a.dtype(), b.dtype());
    if (t == DType::Bool || t == DType::Float16 || t == DType::Float32 || t == DType::Float64) return np::divide(a, b);
    auto integer = [&](auto zero) {
        using T = decltype(zero);
        return elementwise_as<T>(a, b, t, [](T x, T y) -> T {
            if (y == 0) throw UndefinedFold("an integer divided by zero, which ONNX leaves undefined");
            if constexpr (std::is_signed_v<T>)
                if (y == -1 && x == std::numeric_limits<T>::min())
                    throw UndefinedFold("the least integer divided by -1, which overflows its type");
            return static_cast<T>(x / y);
        });
    };
    return on_integer_type(t, "Div", integer);
}

const std::map<std::string, Fold>& folding_table() {
    static const std::map<std::string, Fold> table = {
        {"mul", [](const NdArray& a, const NdArray& b) { return np::multiply(a, b); }},
        {"add", [](const NdArray& a, const NdArray& b) { return np::add(a, b); }},
        {"div", divide_values},
        {"equal", [](const NdArray& a, const NdArray& b) { return np::equal(a, b); }},
        {"not_equal", [](const NdArray& a, const NdArray& b) { return np::not_equal(a, b); }},
        {"greater", [](const NdArray& a, const NdArray& b) { return np::greater(a, b); }},
        {"greaterorequal", [](const NdArray& a, const NdArray& b) { return np::greater_equal(a, b); }},
        {"less", [](const NdArray& a, const NdArray& b) { return np::less(a, b); }},
        {"lessorequal", [](const NdArray& a, const NdArray& b) { return np::less_equal(a, b); }},
        {"and", [](const NdArray& a, const NdArray& b) { return np::logical_and(a, b); }},
        {"or", [](const NdArray& a, const NdArray& b) { return np::logical_or(a, b); }},
        {"max", [](const NdArray& a, const NdArray& b) { return np::maximum(a, b); }},
        {"min", [](const NdArray& a, const NdArray& b) { return np::minimum(a, b); }},
        {"mod", [](const NdArray& a, const NdArray& b) { return np::mod(a, b); }},
        {"sub", [](const NdArray& a, const NdArray& b) { return np::subtract(a, b); }},
        // torch's attention scale, sqrt(d) spelt Pow(d, 0.5): a layer of constants alone has no
        // activation to run on.
        {"pow", [](const NdArray& a, const NdArray& b) { return np::power(a, b); }},
        {"fmod", fmod_values},
        // Xor is of booleans alone.
        {"xor", [](const NdArray& a, const NdArray& b) { return np::not_equal(a.astype(DType::Bool), b.astype(DType::Bool)); }},
        {"bitshift_left", [](const NdArray& a, const NdArray& b) { return bitshift(a, b, true); }},
        {"bitshift_right", [](const NdArray& a, const NdArray& b) { return bitshift(a, b, false); }},
        // The sum here; compute_out_values scales it by the count's reciprocal.
        {"avg", [](const NdArray& a, const NdArray& b) { return np::add(a, b); }},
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
        try {
            // A comparison or a logical operation gives booleans whatever its operands' type;
            // cast to that type, they would be stored at its size beside a bool C array.
            NdArray folded = it->second(result, operands[i]);
            result = folded.dtype() == DType::Bool ? std::move(folded) : folded.astype(promoted);
        } catch (const UndefinedFold& e) {
            throw InvalidModelError(fmt::format("Eltwise layer {}: its {} of constants holds {}", get_name(), op, e.what()));
        }
    }
    // ONNX's Mean: the sum times the reciprocal of the count in the operands' type (ONNX Runtime's
    // order, and the run-time split's: the float32 nearest 1/n, not a division).
    if (op == "avg") {
        const double count = static_cast<double>(operands.size());
        const double reciprocal = result.dtype() == DType::Float64 ? 1.0 / count
                                                                   : static_cast<double>(1.0f / static_cast<float>(count));
        result = np::multiply(result, NdArray::scalar(reciprocal, result.dtype())).astype(result.dtype());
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
