// The activation layer in an ONNX export: one node per kind (two for a hard swish and a swish, three for a mish,
// which opset 13 lacks), its constants as initialisers, and a FLOAT output (BOOL for a logical not). The
// export is float: the bounds of a clip are its real values, whatever the layer's formats.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/bases/nonlinear_functions.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/samples_axis.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace {

// A numeric attribute, held as a number or as a one-element array (a bound read from a model).
std::optional<double> number(const Value& v) {
    if (v.is_number()) return v.as_double();
    if (v.is_array() && v.as_array() && v.as_array()->size() == 1) return v.as_array()->get(0);
    return std::nullopt;
}

// Set: present and neither zero nor empty.
bool is_set(const Value& v) {
    if (const auto n = number(v)) return *n != 0.0;
    return v.truthy() && !v.is_array();
}

double number_or(const AILayer& layer, const char* name, double fallback) {
    const Value v = layer.get_attribute(name, Value());
    if (v.is_none()) return fallback;
    const auto n = number(v);
    if (!n)
        throw TypeError(fmt::format("ONNX export of NonLinearity {}: attribute {} is not a number ({})", layer.get_name(),
                                    name, v.repr()));
    return *n;
}

// The kinds written as one node of the operator of the same meaning, no attribute, no constant.
const std::map<std::string, std::string>& plain_operators() {
    static const std::map<std::string, std::string> ops{
        {"abs", "Abs"},         {"acos", "Acos"},     {"acosh", "Acosh"},       {"asin", "Asin"},
        {"asinh", "Asinh"},     {"atan", "Atan"},     {"atanh", "Atanh"},       {"ceil", "Ceil"},
        {"cos", "Cos"},         {"cosh", "Cosh"},     {"erf", "Erf"},           {"exp", "Exp"},
        {"floor", "Floor"},     {"identity", "Identity"}, {"log", "Log"},       {"neg", "Neg"},
        {"not", "Not"},         {"reciprocal", "Reciprocal"}, {"round", "Round"}, {"sigmoid", "Sigmoid"},
        {"sign", "Sign"},       {"sin", "Sin"},       {"sinh", "Sinh"},         {"softplus", "Softplus"},
        {"softsign", "Softsign"}, {"sqrt", "Sqrt"},   {"tan", "Tan"},           {"tanh", "Tanh"},
    };
    return ops;
}

// The stored kind as the export writes it: a rectifier with an upper bound is a clip from 0.
std::string export_kind(const AILayer& layer) {
    const std::string kind = ascii_lower(layer.get_attribute("nonlinearity", Value(std::string())).is_string()
                                       ? layer.get_attribute("nonlinearity", Value(std::string())).as_string()
                                       : std::string());
    if (kind == "relu" && is_set(layer.get_attribute("max_value", Value()))) return "clip";
    return kind;
}

onnx::TensorProto float_scalar(const std::string& name, double value) {
    return onnx_float_tensor(name, NdArray::scalar(value, DType::Float32));
}

// One scale and zero point, signed 8-bit codes or 16-bit ones of zero point 0.
bool one_scale_codes(const AIFormatPtr& f) {
    if (!f || !f->is_signed() || !f->get_scale() || f->get_scale()->size() != 1 || !(f->get_scale()->front() > 0.0))
        return false;
    const std::vector<std::int64_t> zero = f->get_zero_ints();
    if (zero.size() > 1) return false;
    if (f->is_quantized_integer(8)) return true;
    return f->is_quantized_integer(16) && (zero.empty() || zero.front() == 0);
}

// The framework's RELU6 on integer codes (a TFLite model's, still computing just that): it holds
// the input's codes between its codes of 0 and 6 and gives them the output's scale, whatever that
// scale, as the generated kernels do. The input's codes, and the code of 6 past the zero point.
struct HeldCodes {
    float in_scale, out_scale;
    std::int64_t in_zero, out_zero, six;
};

std::optional<HeldCodes> tflite_relu6_codes(const AILayer& layer, double lo, double hi) {
    const auto& original = layer.get_original_layer_type();
    if (!original || *original != "RELU6" || lo != 0.0 || hi != 6.0 || rounding::half_even(layer)) return std::nullopt;
    const AIFormatPtr in = layer.get_format("in_0", nullptr), out = layer.get_format("out_0", nullptr);
    if (!one_scale_codes(in) || !one_scale_codes(out) || in->get_bit_size() != out->get_bit_size()) return std::nullopt;
    HeldCodes h{static_cast<float>(in->get_scale()->front()), static_cast<float>(out->get_scale()->front()),
                in->get_zero_ints().empty() ? 0 : in->get_zero_ints().front(),
                out->get_zero_ints().empty() ? 0 : out->get_zero_ints().front(), 0};
    // One scale each side: the float clip gives the same codes.
    if (h.in_scale == h.out_scale && h.in_zero == h.out_zero) return std::nullopt;
    const std::int64_t top = in->get_bit_size() == 8 ? 127 : 32767;
    const double six = std::round(6.0f / h.in_scale);
    h.six = std::max<std::int64_t>(0, std::min<std::int64_t>(six > 65536.0 ? top : h.in_zero + static_cast<std::int64_t>(six), top) - h.in_zero);
    return h;
}

// The framework's int8 sigmoid and tanh kernels, which the generated code follows, take every input
// at or past a range radius from the zero point as saturated. A large input scale makes that radius
// a code or none: the zero point itself then reads the lowest code, 128 codes from a sigmoid's 0.5.
// The input's real values at or below `low_edge` read `low`, at or above `high_edge` `high`, where
// the float function gives other codes there; half a code from the edge codes, as x holds exact codes.
struct KernelSaturation {
    std::optional<float> low_edge, high_edge;
    float low = 0.0f, high = 0.0f;
};

std::optional<KernelSaturation> int8_kernel_saturation(const AILayer& layer, const std::string& kind) {
    if (kind != "sigmoid" && kind != "tanh") return std::nullopt;
    // An ONNX model's layers compute ONNX Runtime's float function, not the framework's kernel.
    if (layer._context() != nullptr && layer._context()->net_type == "onnx") return std::nullopt;
    const AIFormatPtr in = layer.get_format("in_0", nullptr), out = layer.get_format("out_0", nullptr);
    if (!in || !out) return std::nullopt;
    const auto table = framework_integer_lut(kind, *in, *out);
    if (!table || table->size() != 256) return std::nullopt;
    const float in_scale = static_cast<float>(in->get_scale()->front());
    const std::int64_t in_zero = in->get_zero()->front().as_int();
    const float out_scale = static_cast<float>(out->get_scale()->front());
    const std::int64_t out_zero = out->get_zero()->front().as_int();
    auto float_code = [&](std::int64_t code) {
        const double x = static_cast<float>(static_cast<double>(code - in_zero) * in_scale);
        const double y = kind == "sigmoid" ? 1.0 / (1.0 + std::exp(-x)) : std::tanh(x);
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::nearbyint(y / out_scale)) + out_zero, -128, 127);
    };
    KernelSaturation s{std::nullopt, std::nullopt, static_cast<float>((-128 - out_zero) * static_cast<double>(out_scale)),
                       static_cast<float>((127 - out_zero) * static_cast<double>(out_scale))};
    // The run of lowest codes from the bottom, and of highest from the top.
    std::size_t low_run = 0, high_run = 0;
    while (low_run < 256 && (*table)[low_run] == -128) ++low_run;
    while (high_run < 256 && (*table)[255 - high_run] == 127) ++high_run;
    bool low_differs = false, high_differs = false;
    for (std::size_t k = 0; k < low_run; ++k) low_differs = low_differs || float_code(static_cast<std::int64_t>(k) - 128) != -128;
    for (std::size_t k = 0; k < high_run; ++k) high_differs = high_differs || float_code(127 - static_cast<std::int64_t>(k)) != 127;
    if (low_differs)
        s.low_edge = static_cast<float>((static_cast<double>(static_cast<std::int64_t>(low_run) - 129 - in_zero) + 0.5) * in_scale);
    if (high_differs)
        s.high_edge = static_cast<float>((static_cast<double>(128 - static_cast<std::int64_t>(high_run) - in_zero) - 0.5) * in_scale);
    if (!s.low_edge && !s.high_edge) return std::nullopt;
    return s;
}

// The ONNX axis of a softmax-like layer's label, in the exported layout of `rank` axes.
std::int64_t onnx_axis(const AILayer& layer, bool channel_last) {
    const Value label = layer.get_attribute("axis", Value());
    const AIShapeMap axis = label.is_none() ? AIShapeMap::CH : value_axis(label);
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.empty() || !ins.front()) throw IndexError(fmt::format("{} has no input shape", layer.get_name()));
    const AIShape& in = *ins.front();
    const auto rank = static_cast<std::int64_t>(in.get_shape_map().size());
    // A batch above one held as samples behind the batch of one takes a position of its own (right
    // after it, or behind the channels of a sequence moved back to the layout the code holds, the
    // samples outside every other axis): the fixed orders below would read the samples axis for a
    // label.
    const ShapeMap& labels = in.get_shape_map();
    auto outermost_samples = [&] {
        for (std::size_t k = 2; k < labels.size(); ++k) {
            if (!n_label(labels[k]) || in.get_value(labels[k]) <= 1) continue;
            bool outside = true;
            for (std::size_t j = 1; j < labels.size(); ++j) outside = outside && (j == k || to_c(labels[k]) > to_c(labels[j]));
            if (outside) return true;
        }
        return false;
    };
    if (rank > 2 && ((folded_into_n(in, labels[1]) && in.get_value(labels[1]) > 1) ||
                     (labels.front() == AIShapeMap::BATCH && outermost_samples())))
        if (const auto at = in.index_of(axis)) return static_cast<std::int64_t>(*at);
    // The tensor is held in its labels' order with the channels moved first or last: the label's
    // place there (a fixed order of labels misplaces an axis of a tensor that lacks some of them:
    // (BATCH, D, H, W, CH) after an Unsqueeze, or the batch itself).
    const AIShape held = channel_last ? in.to_onnx_channel_last() : in.to_onnx_channel_first();
    if (const auto at = held.index_of(axis)) return static_cast<std::int64_t>(*at);
    // Across samples the export holds as the batch (a model transpose made a height its batch): the
    // label names the axis of the code that held them, the exported tensor's first.
    if (const AIGraph* graph = layer.get_graph())
        if (const HeldSamplesView view = held_samples_view(*graph, layer, 0, in); view.on_batch() && view.code_label == axis)
            return 0;
    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: its axis {} is no axis of its input {}",
                                          layer.get_name(), to_string(axis), in.str()));
}

// A PRelu's slope laid out in the exported input's axes `onnx_map`: its own axes in that order, an
// axis it lacks of one element (ONNX broadcasts it: one slope per channel, per H and W, a scalar,
// one per sample or for all of them). An axis of its own outside `onnx_map` must be of one element.
NdArray slope_broadcast_to(const AILayer& layer, const NdArray& slope, const ShapeMap& slope_map, const ShapeMap& onnx_map) {
    const NdShape& sizes = slope.shape();
    std::vector<int> perm;
    for (std::size_t k = 0; k < slope_map.size(); ++k)
        if (std::find(onnx_map.begin(), onnx_map.end(), slope_map[k]) == onnx_map.end() && sizes[k] != 1)
            throw NotImplementedError(fmt::format("ONNX export of NonLinearity {}: the slope's axis {} of {} elements is "
                                                  "no axis of its input",
                                                  layer.get_name(), to_string(slope_map[k]), sizes[k]));
    NdShape laid_out;
    for (AIShapeMap axis : onnx_map) {
        const auto p = std::find(slope_map.begin(), slope_map.end(), axis);
        if (p == slope_map.end()) {
            laid_out.push_back(1);
            continue;
        }
        perm.push_back(static_cast<int>(p - slope_map.begin()));
        laid_out.push_back(sizes[static_cast<std::size_t>(p - slope_map.begin())]);
    }
    // The axes it keeps in the input's order; the others are of one element and drop out.
    NdShape kept;
    for (std::size_t k = 0; k < slope_map.size(); ++k)
        if (std::find(onnx_map.begin(), onnx_map.end(), slope_map[k]) != onnx_map.end()) kept.push_back(sizes[k]);
    std::vector<int> order(perm.size());
    {
        std::vector<int> sorted = perm;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t k = 0; k < perm.size(); ++k)
            order[k] = static_cast<int>(std::find(sorted.begin(), sorted.end(), perm[k]) - sorted.begin());
    }
    return slope.reshape(kept).transpose(order).reshape(laid_out);
}

}  // namespace

std::tuple<bool, bool, std::string> NonLinearity::has_onnx_corresponding_layer() const {
    const std::string kind = export_kind(*this);
    if (plain_operators().contains(kind)) return {true, false, plain_operators().at(kind)};
    if (kind == "relu") {
        if (is_set(get_attribute("alpha", Value()))) return {true, false, "LeakyReLU"};
        if (is_set(get_attribute("threshold", Value()))) return {true, false, "ThresholdedRelu"};
        return {true, false, "Relu"};
    }
    static const std::map<std::string, std::string> named{
        {"prelu", "PReLU"},         {"softmax", "Softmax"},         {"hardmax", "Hardmax"},
        {"log_softmax", "LogSoftmax"}, {"clip", "Clip"},            {"hard_sigmoid", "HardSigmoid"},
        {"hard_swish", "HardSwish"}, {"elu", "Elu"},                {"square", "Pow"},
        {"gelu", "Gelu"},           {"swish", "Swish"},         {"mish", "Mish"},
    };
    if (const auto it = named.find(kind); it != named.end()) return {true, false, it->second};
    if (kind == "selu") {
        const Value scale = get_attribute("scale", Value());
        return {true, false, (!number(scale) || *number(scale) == 1.0) ? "Elu" : "Selu"};
    }
    return {false, false, ""};
}

OnnxTensorNode NonLinearity::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                  const std::vector<AILayerPtr>&, bool, bool channel_last) {
    const std::string kind = export_kind(*this);
    const auto [known, quantised, stem] = has_onnx_corresponding_layer();
    (void)quantised;
    if (!known)
        throw NotImplementedError(fmt::format("ONNX export of NonLinearity {} ({}): not implemented onnx layer: {}",
                                              get_name(), kind.empty() ? "no kind" : kind, get_name()));
    if (tensors.empty())
        throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const std::string base = fmt::format("{}_{}", stem, index);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const std::vector<std::int64_t> out_shape = outs.front()->get_values();
    // The data input only: a constant slope or bound the layer absorbed is written from the layer.
    std::vector<std::string> inputs{tensors.front()};

    OnnxTensorNode out;
    std::string op;
    onnx::NodeProto node;
    auto finish = [&](std::int32_t type = onnx::TensorProto::FLOAT) {
        for (const onnx::TensorProto& t : out.initializers) inputs.push_back(t.name());
        tensors = inputs;
        node.set_op_type(op);
        node.set_name(base);
        for (const std::string& i : inputs) node.add_input(i);
        node.add_output(base + "_out_0");
        out.outputs.push_back(make_tensor_value_info(base + "_out_0", type, out_shape));
        out.nodes.insert(out.nodes.begin(), node);
        return out;
    };

    if (const auto s = int8_kernel_saturation(*this, kind)) {
        const std::string x = tensors.front();
        std::string cur = base + "_function";
        out.nodes.push_back(onnx_node(plain_operators().at(kind), {x}, {cur}, cur));
        auto saturate = [&](const char* side, const char* compare, float edge, float value, const std::string& result) {
            const std::string b = base + "_" + side;
            out.initializers.push_back(float_scalar(b + "_edge", edge));
            out.initializers.push_back(float_scalar(b, value));
            out.nodes.push_back(onnx_node(compare, {x, b + "_edge"}, {b + "_reached"}, b + "_reached"));
            out.nodes.push_back(onnx_node("Where", {b + "_reached", b, cur}, {result}, result == base + "_out_0" ? base : result));
            cur = result;
        };
        if (s->high_edge) saturate("high", "GreaterOrEqual", *s->high_edge, s->high, s->low_edge ? base + "_held" : base + "_out_0");
        if (s->low_edge) saturate("low", "LessOrEqual", *s->low_edge, s->low, base + "_out_0");
        tensors = {x};
        out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, out_shape));
        return out;
    }
    if (plain_operators().contains(kind)) {
        op = plain_operators().at(kind);
        return finish(kind == "not" ? onnx::TensorProto::BOOL : onnx::TensorProto::FLOAT);
    }
    {
        // A rectifier of two or three of a threshold t, a negative slope a and an upper bound m, as
        // Keras computes it: clip(x where x > t else 0, 0, m) - a relu(t - x). No one ONNX operator
        // holds more than one of them.
        const bool relu = ascii_lower(get_attribute("nonlinearity", Value(std::string())).is_string()
                                          ? get_attribute("nonlinearity", Value(std::string())).as_string()
                                          : std::string()) == "relu";
        const double slope = number_or(*this, "alpha", 0.0);
        const double t = number_or(*this, "threshold", 0.0);
        const Value top = get_attribute("max_value", Value());
        const bool bounded = is_set(top) || (number(top) && *number(top) == 0.0);
        if (relu && (slope != 0.0) + (t != 0.0) + bounded >= 2) {
            const std::string x = tensors.front();
            std::string cur = base + "_kept";
            if (t != 0.0) {
                onnx::NodeProto kept = onnx_node("ThresholdedRelu", {x}, {cur}, cur);
                add_onnx_attribute(kept, "alpha", static_cast<float>(t));
                out.nodes.push_back(kept);
            } else {
                out.nodes.push_back(onnx_node("Relu", {x}, {cur}, cur));
            }
            const std::string last = base + "_out_0";
            if (bounded) {
                out.initializers.push_back(float_scalar(base + "_min", 0.0));
                out.initializers.push_back(float_scalar(base + "_max", *number(top)));
                const std::string held = slope != 0.0 ? base + "_held" : last;
                out.nodes.push_back(onnx_node("Clip", {cur, base + "_min", base + "_max"}, {held},
                                              slope != 0.0 ? held : base));
                cur = held;
            }
            if (slope != 0.0) {
                out.initializers.push_back(float_scalar(base + "_threshold", t));
                out.initializers.push_back(float_scalar(base + "_slope", slope));
                out.nodes.push_back(onnx_node("Sub", {base + "_threshold", x}, {base + "_below"}, base + "_below"));
                out.nodes.push_back(onnx_node("Relu", {base + "_below"}, {base + "_under"}, base + "_under"));
                out.nodes.push_back(onnx_node("Mul", {base + "_under", base + "_slope"}, {base + "_leak"}, base + "_leak"));
                out.nodes.push_back(onnx_node("Sub", {cur, base + "_leak"}, {last}, base));
            }
            tensors = {x};
            out.outputs.push_back(make_tensor_value_info(last, onnx::TensorProto::FLOAT, out_shape));
            return out;
        }
    }
    if (kind == "relu") {
        const Value alpha = get_attribute("alpha", Value());
        const Value threshold = get_attribute("threshold", Value());
        if (is_set(alpha)) {
            op = "LeakyRelu";
            add_onnx_attribute(node, "alpha", static_cast<float>(*number(alpha)));
        } else if (is_set(threshold)) {
            op = "ThresholdedRelu";
            add_onnx_attribute(node, "alpha", static_cast<float>(*number(threshold)));
        } else {
            op = "Relu";
        }
        return finish();
    }
    if (kind == "clip") {
        op = "Clip";
        // Real bounds, as the layer holds them: the export computes in float even where the
        // clip sits between a quantisation and a dequantisation.
        const bool bounded = is_set(get_attribute("max_value", Value())) &&
                             ascii_lower(get_attribute("nonlinearity", Value(std::string())).as_string()) == "relu";
        const double lo = bounded ? 0.0 : number_or(*this, "min", 0.0);
        const double hi = bounded ? *number(get_attribute("max_value", Value())) : number_or(*this, "max", 1.0);
        if (const auto h = tflite_relu6_codes(*this, lo, hi)) {
            // Round(x / s_in) are the input's codes less their zero point (x holds exact codes),
            // held between those of 0 and 6, then read on the output's scale and zero point.
            out.initializers.push_back(float_scalar(base + "_in_scale", h->in_scale));
            out.initializers.push_back(float_scalar(base + "_low", 0.0));
            out.initializers.push_back(float_scalar(base + "_six", static_cast<double>(h->six)));
            out.initializers.push_back(float_scalar(base + "_rezero", static_cast<double>(h->in_zero - h->out_zero)));
            out.initializers.push_back(float_scalar(base + "_out_scale", h->out_scale));
            out.nodes.push_back(onnx_node("Div", {tensors.front(), base + "_in_scale"}, {base + "_scaled"}, base + "_scaled"));
            out.nodes.push_back(onnx_node("Round", {base + "_scaled"}, {base + "_codes"}, base + "_codes"));
            out.nodes.push_back(
                onnx_node("Clip", {base + "_codes", base + "_low", base + "_six"}, {base + "_held"}, base + "_held"));
            out.nodes.push_back(onnx_node("Add", {base + "_held", base + "_rezero"}, {base + "_rezeroed"}, base + "_rezeroed"));
            out.nodes.push_back(
                onnx_node("Mul", {base + "_rezeroed", base + "_out_scale"}, {base + "_out_0"}, base));
            tensors = {tensors.front()};
            out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, out_shape));
            return out;
        }
        out.initializers.push_back(float_scalar(base + "_min", lo));
        out.initializers.push_back(float_scalar(base + "_max", hi));
        return finish();
    }
    if (kind == "prelu") {
        op = "PRelu";
        const ShapeList& ins = get_shapes(Direction::INPUT);
        if (ins.empty() || !ins.front()) throw IndexError(fmt::format("{} has no input shape", get_name()));
        const ShapeMap input_map = ins.front()->get_shape_map();
        const WeightShapes& weights = get_weight_shapes(Implementation::DL);
        if (!weights.contains("alpha") || !weights.at("alpha"))
            throw KeyError(fmt::format("alpha not found in the weight shapes of {}", get_name()));
        ShapeMap slope_map = weights.at("alpha")->get_shape_map();
        NdArray slope = dequantized_param_values(*this, 0, *get_format("alpha"), true);
        const bool has_batch = std::find(input_map.begin(), input_map.end(), AIShapeMap::BATCH) != input_map.end();
        // A batch above one held as samples behind the batch of one: the input's own order (the
        // fixed one has no place for that axis), each sample taking the same slope.
        const AIShape& in = *ins.front();
        const bool samples = input_map.size() > 2 && input_map[0] == AIShapeMap::BATCH &&
                             folded_into_n(in, input_map[1]) && in.get_value(input_map[1]) > 1;
        const ShapeMap onnx_map =
            samples ? input_map : AIShape::build_shape_map(has_batch, channel_last, input_map.size());
        if (static_cast<std::size_t>(slope.ndim()) != slope_map.size())
            throw ValueError(fmt::format("ONNX export of {}: a slope of {} axes under the map of {} axes", get_name(),
                                         slope.ndim(), slope_map.size()));
        out.initializers.push_back(
            onnx_float_tensor(base + "_alpha", slope_broadcast_to(*this, slope, slope_map, onnx_map).astype(DType::Float32)));
        return finish();
    }
    if (kind == "softmax" || kind == "hardmax") {
        op = kind == "softmax" ? "Softmax" : "Hardmax";
        const Value beta = get_attribute("beta", Value());
        if (kind == "softmax" && number(beta) && *number(beta) != 1.0)
            throw NotImplementedError(fmt::format(
                "ONNX export of NonLinearity {}: a softmax with beta {} has no ONNX Softmax counterpart", get_name(),
                *number(beta)));
        const AIFormatPtr in = get_format("in_0", nullptr), result = get_format("out_0", nullptr);
        if (kind == "softmax" && in && result && is_int16_softmax(*this, *in, *result)) {
            // The generated table kernel's exponential table spans differences to the row's maximum
            // of [-10, 0]: a difference below -10 reads exp(-10), not ~0, and a row of many of them
            // sums to more than the float Softmax's. Held at -10 before it, as the kernel holds them.
            const std::string x = tensors.front();
            const std::int64_t axis = onnx_axis(*this, channel_last);
            out.nodes.push_back(onnx_node("ReduceMax", {x}, {base + "_max"}, base + "_max"));
            add_onnx_attribute(out.nodes.back(), "axes", std::vector<std::int64_t>{axis});
            add_onnx_attribute(out.nodes.back(), "keepdims", std::int64_t{1});
            out.nodes.push_back(onnx_node("Sub", {x, base + "_max"}, {base + "_diff"}, base + "_diff"));
            out.initializers.push_back(float_scalar(base + "_floor", -10.0));
            out.nodes.push_back(onnx_node("Max", {base + "_diff", base + "_floor"}, {base + "_held"}, base + "_held"));
            out.nodes.push_back(onnx_node("Softmax", {base + "_held"}, {base + "_out_0"}, base));
            add_onnx_attribute(out.nodes.back(), "axis", axis);
            tensors = {x};
            out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, out_shape));
            return out;
        }
        add_onnx_attribute(node, "axis", onnx_axis(*this, channel_last));
        return finish();
    }
    if (kind == "log_softmax") {
        op = "LogSoftmax";
        add_onnx_attribute(node, "axis", onnx_axis(*this, channel_last));
        return finish();
    }
    if (kind == "hard_sigmoid") {
        op = "HardSigmoid";
        add_onnx_attribute(node, "alpha", static_cast<float>(number_or(*this, "alpha", 0.2)));
        add_onnx_attribute(node, "beta", static_cast<float>(number_or(*this, "beta", 0.5)));
        return finish();
    }
    if (kind == "hard_swish") {
        // x * HardSigmoid(x) with slope 1/6 and offset 1/2: opset 13 has no HardSwish.
        onnx::NodeProto gate = onnx_node("HardSigmoid", {tensors.front()}, {base + "_gate"}, base + "_gate");
        add_onnx_attribute(gate, "alpha", static_cast<float>(1.0 / 6.0));
        add_onnx_attribute(gate, "beta", 0.5f);
        op = "Mul";
        inputs.push_back(base + "_gate");
        finish();
        out.nodes.insert(out.nodes.begin(), gate);
        return out;
    }
    if (kind == "swish") {
        // x * Sigmoid(x): the operator set has no Swish node.
        onnx::NodeProto gate = onnx_node("Sigmoid", {tensors.front()}, {base + "_gate"}, base + "_gate");
        op = "Mul";
        inputs.push_back(base + "_gate");
        finish();
        out.nodes.insert(out.nodes.begin(), gate);
        return out;
    }
    if (kind == "mish") {
        // x * Tanh(Softplus(x)): Mish is an operator only from set 18.
        onnx::NodeProto soft = onnx_node("Softplus", {tensors.front()}, {base + "_softplus"}, base + "_softplus");
        onnx::NodeProto gate = onnx_node("Tanh", {base + "_softplus"}, {base + "_gate"}, base + "_gate");
        op = "Mul";
        inputs.push_back(base + "_gate");
        finish();
        out.nodes.insert(out.nodes.begin(), gate);
        out.nodes.insert(out.nodes.begin(), soft);
        return out;
    }
    if (kind == "gelu") {
        // Opset 13 has no Gelu: x * g, g = 0.5 * (1 + erf(x / sqrt(2))), or with the tanh
        // approximation g = 0.5 * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3))).
        const Value mode = get_attribute("approximate", Value(std::string("none")));
        const bool tanh_form = mode.is_string() ? ascii_lower(mode.as_string()) == "tanh" : mode.truthy();
        const std::string x = tensors.front();
        std::vector<onnx::NodeProto> steps;
        std::vector<onnx::TensorProto> constants;
        auto step = [&](const std::string& op_type, const std::string& a, const std::string& b, const std::string& name) {
            steps.push_back(onnx_node(op_type, b.empty() ? std::vector<std::string>{a} : std::vector<std::string>{a, b},
                                      {base + "_" + name}, base + "_" + name));
            return base + "_" + name;
        };
        auto constant = [&](const std::string& name, double v) {
            constants.push_back(float_scalar(base + "_" + name, v));
            return base + "_" + name;
        };
        std::string inner;
        if (tanh_form) {
            const std::string cube = step("Mul", step("Mul", x, x, "square"), x, "cube");
            const std::string sum = step("Add", x, step("Mul", cube, constant("k_cube", 0.044715), "cube_scaled"), "sum");
            inner = step("Tanh", step("Mul", sum, constant("k_tanh", std::sqrt(2.0 / 3.14159265358979323846)), "tanh_in"), "",
                         "tanh");
        } else {
            inner = step("Erf", step("Mul", x, constant("k_erf", 1.0 / std::sqrt(2.0)), "erf_in"), "", "erf");
        }
        const std::string gate =
            step("Mul", step("Add", inner, constant("one", 1.0), "one_plus"), constant("half", 0.5), "gate");
        op = "Mul";
        inputs.push_back(gate);
        finish();
        out.nodes.insert(out.nodes.begin(), steps.begin(), steps.end());
        for (onnx::TensorProto& t : constants) out.initializers.push_back(std::move(t));
        return out;
    }
    if (kind == "elu" || kind == "selu") {
        const double alpha = number_or(*this, "alpha", 1.0);
        const double scale = number_or(*this, "scale", 1.0);
        if (scale == 1.0) {
            op = "Elu";
            add_onnx_attribute(node, "alpha", static_cast<float>(alpha));
        } else {
            op = "Selu";
            add_onnx_attribute(node, "alpha", static_cast<float>(alpha));
            add_onnx_attribute(node, "gamma", static_cast<float>(scale));
        }
        return finish();
    }
    if (kind == "square") {
        op = "Pow";
        out.initializers.push_back(float_scalar(base + "_exp", 2.0));
        return finish();
    }
    throw NotImplementedError(fmt::format("ONNX export of NonLinearity {} ({}): not implemented onnx layer: {}",
                                          get_name(), kind, get_name()));
}

}  // namespace corvane
