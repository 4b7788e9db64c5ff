// The C form of a layer's activation: the kernel-side name and parameters, their quantisation,
// the look-up table of 8-bit activations without an integer kernel, and the conversion that
// writes the result into the layer.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/bases/nonlinear_functions.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "formats/tflite/softmax_params.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

void nonlinear_layer_remap_log_debug(const AILayer& layer, const std::string& text) {
    if (Logger* log = layer.get_logger()) log->debug(text);
}

// A parameter value as a number (scalar arrays by their element).
double number_of(const Value& v) { return v.is_array() ? v.as_array()->item() : v.as_double(); }
bool is_integral(const Value& v) {
    if (v.is_array()) return dtype_is_integer(v.as_array()->dtype()) || v.as_array()->dtype() == DType::Bool;
    return v.is_int() || v.is_bool();
}

// The parameters as one array (integers stay integers), quantised with `fmt`, back as a list.
ValueList quantize_list(const ValueList& params, const AIFormat& fmt, Logger* logger) {
    const bool integral = std::all_of(params.begin(), params.end(), is_integral);
    std::vector<double> values;
    for (const Value& v : params) values.push_back(number_of(v));
    const NdArray array = NdArray::from_doubles(values, {static_cast<std::int64_t>(values.size())},
                                                integral ? DType::Int64 : DType::Float64);
    const NdArray q = quantization::quantize_values(array, fmt, logger);
    const bool int_out = dtype_is_integer(q.dtype());
    ValueList out;
    // Built in place: a conditional between two temporaries trips GCC 12's uninitialised-use check.
    for (double d : q.to_doubles()) {
        if (int_out)
            out.emplace_back(static_cast<std::int64_t>(d));
        else
            out.emplace_back(d);
    }
    return out;
}

// The real bounds of an ONNX clip as the QuantizeLinear after it gives their codes: the float32
// bound divided by the float32 scale, rounded half to even, plus the zero point, held to the
// format's codes. A float64 product by the inverse scale lands on the other side of a tie (-20.5
// steps read as -20.500000234: -21 where the model writes -20). Empty for a format of more scales.
std::optional<ValueList> onnx_clip_codes(const ValueList& bounds, const AIFormat& fmt) {
    const std::vector<double> scales = fmt.get_scale(std::vector<double>{});
    const std::vector<AIZeroPoint> zeros = fmt.get_zero(std::vector<AIZeroPoint>{});
    if (scales.size() != 1 || zeros.size() != 1 || !(scales[0] > 0.0)) return std::nullopt;
    const float scale = static_cast<float>(scales[0]);
    const double zero = zeros[0].value();
    const AIValueRange range = fmt.get_value_range(false);
    ValueList codes;
    for (const Value& v : bounds) {
        const double step = std::nearbyint(static_cast<double>(static_cast<float>(number_of(v)) / scale));
        const double code = std::clamp(step + zero, static_cast<double>(range.int_low), static_cast<double>(range.int_high));
        codes.emplace_back(static_cast<std::int64_t>(code));
    }
    return codes;
}

std::string list_text(const ValueList& l) { return Value(l).repr(); }

}  // namespace

bool NonLinearLayer::_replace_with_lut(const std::string& nonlinearity, const AIFormat& operands_type) const {
    if (operands_type.is_float() || operands_type.is_bool()) return false;
    if (operands_type.is_quantized_integer()) {
        const NameTable& table = nl_func_map_integer();
        return std::none_of(table.begin(), table.end(), [&](const auto& row) { return row.first == nonlinearity; });
    }
    throw AssertionError("Operands type not supported: " + operands_type.str());
}

std::pair<std::vector<double>, AIFormat> NonLinearLayer::_build_lut(const AIFormat& prev_fmt, const AIFormat& next_fmt) {
    const std::string name = get_attribute("nonlinearity").as_string();
    const AIFormat lut_fmt(next_fmt.get_format_type(), 8);
    // A leaky relu (a relu with a slope and no bound or threshold) keeps the framework's two
    // multipliers; a float table rounds differently at some codes.
    // A merged activation layer computes the activation: its operator decides, not this layer's.
    const std::optional<std::string>* original_type = &get_original_layer_type();
    for (const AILayerPtr& m : get_merged_layers())
        if (m->get_type() == "Nonlinearity") original_type = &m->get_original_layer_type();
    std::optional<double> leaky_alpha;
    if (name == "relu" && get_attribute("max_value", Value()).is_none() &&
        number_of(get_attribute("threshold", Value(0.0))) == 0.0) {
        const double alpha = number_of(get_attribute("alpha", Value(0.0)));
        // A LEAKY_RELU of slope 0 (its options left out read the schema's 0) is still the
        // framework's leaky kernel, whose identity multiplier rounds unlike its relu.
        if (alpha != 0.0 || (*original_type && **original_type == "LEAKY_RELU")) leaky_alpha = alpha;
    }
    // An ONNX model's reference is ONNX Runtime's float arithmetic between DequantizeLinear and
    // QuantizeLinear, not the framework's integer kernels (whose multipliers land a step off on
    // many codes of a leaky relu or a hard swish).
    const bool onnx = _context() != nullptr && _context()->net_type == "onnx";
    if (!onnx)
        if (const auto table = framework_integer_lut(name, prev_fmt, next_fmt, leaky_alpha))
            return {std::vector<double>(table->begin(), table->end()), lut_fmt};
    // The framework's own relu operators, while the layer still computes just that operator (a
    // rewrite may have given it other bounds).
    if (const auto& original = *original_type; original && !onnx) {
        const Value max_value = get_attribute("max_value", Value());
        const bool plain = number_of(get_attribute("alpha", Value(0.0))) == 0.0 &&
                           number_of(get_attribute("threshold", Value(0.0))) == 0.0;
        const bool same = (*original == "RELU" && name == "relu" && plain && max_value.is_none()) ||
                          (*original == "RELU6" && name == "relu" && plain && !max_value.is_none() &&
                           number_of(max_value) == 6.0) ||
                          (*original == "RELU_N1_TO_1" && name == "clip" &&
                           number_of(get_attribute("min", Value(0.0))) == -1.0 &&
                           number_of(get_attribute("max", Value(0.0))) == 1.0);
        if (same)
            if (const auto table = framework_relu_lut(*original, prev_fmt, next_fmt))
                return {std::vector<double>(table->begin(), table->end()), lut_fmt};
    }

    // The reference functions consume the attributes they read: evaluate on a copy.
    struct Restore {
        AILayer& layer;
        ValueMap saved;
        ~Restore() { layer._attributes() = std::move(saved); }
    } restore{*this, _attributes()};
    const double first = prev_fmt.is_signed() ? -128.0 : 0.0;
    const NdArray codes = NdArray::arange(first, first + 256.0, 1.0, DType::Int64);
    NdArray values = quantization::dequantize_values(codes, prev_fmt);
    const bool per_tensor = prev_fmt.get_scale() && prev_fmt.get_scale()->size() == 1 &&
                            next_fmt.get_scale() && next_fmt.get_scale()->size() == 1 && next_fmt.get_zero() &&
                            next_fmt.get_zero()->size() == 1 && !next_fmt.get_zero()->front().is_float();
    if (onnx && per_tensor) {
        // ONNX Runtime's steps in float32: (code - zero) * scale, the function, over the output's
        // scale, rounded half to even, plus the zero point, saturated.
        std::vector<double> v = values.to_doubles();
        for (double& d : v) d = static_cast<float>(d);
        values = NdArray::from_doubles(v, values.shape(), DType::Float64);
        const float out_scale = static_cast<float>(next_fmt.get_scale()->front());
        const double out_zero = static_cast<double>(next_fmt.get_zero()->front().as_int());
        const double lo = next_fmt.is_signed() ? -128.0 : 0.0;
        std::vector<double> table;
        for (double y : _nonlinearity(values, *this).to_doubles()) {
            const double code = std::nearbyint(static_cast<double>(static_cast<float>(y) / out_scale)) + out_zero;
            table.push_back(std::clamp(code, lo, lo + 255.0));
        }
        return {std::move(table), lut_fmt};
    }
    const NdArray nl_values = _nonlinearity(values, *this);
    std::vector<double> float_table = quantization::quantize_values(nl_values, next_fmt, get_logger()).to_doubles();
    if (name == "rsqrt")
        if (auto table = framework_rsqrt_lut(prev_fmt, next_fmt, float_table)) return {std::move(*table), lut_fmt};
    return {std::move(float_table), lut_fmt};
}

Value NonLinearLayer::format_to_value(const AIFormat& format) {
    ValueMap m;
    m.insert_or_assign("format_type", Value(std::string(ai_enum_name(format.get_format_type()))));
    m.insert_or_assign("bit_size", Value(format.get_bit_size()));
    if (const auto& scale = format.get_scale()) m.insert_or_assign("scale", Value(*scale));
    if (const auto& zero = format.get_zero()) {
        ValueList z;
        for (const AIZeroPoint& p : *zero) z.push_back(p.is_float() ? Value(p.value()) : Value(p.as_int()));
        m.insert_or_assign("zero", Value(std::move(z)));
    }
    if (const auto q = format.get_quantizer_type())
        m.insert_or_assign("quantizer_type", Value(std::string(ai_enum_name(*q))));
    return Value(std::move(m));
}

AIFormatPtr NonLinearLayer::format_from_value(const Value& value) {
    const ValueMap& m = value.as_map();
    const auto type = ai_enum_from_name<AIFormatType>(m.at("format_type").as_string());
    if (!type) throw ValueError("Unknown format type " + m.at("format_type").repr());
    std::vector<double> scale;
    std::vector<AIZeroPoint> zero;
    std::optional<AIQuantizerType> quantizer;
    if (m.contains("scale"))
        for (const Value& v : m.at("scale").as_list()) scale.push_back(v.as_double());
    if (m.contains("zero"))
        for (const Value& v : m.at("zero").as_list())
            zero.push_back(v.is_double() ? AIZeroPoint(v.as_double()) : AIZeroPoint(v.as_int()));
    if (m.contains("quantizer_type")) quantizer = ai_enum_from_name<AIQuantizerType>(m.at("quantizer_type").as_string());
    return std::make_shared<const AIFormat>(*type, static_cast<int>(m.at("bit_size").as_int()), scale, zero, quantizer);
}

AIFormatPtr NonLinearLayer::get_param_fmt() const {
    const Value v = get_attribute("param_fmt", Value());
    return v.is_none() ? nullptr : format_from_value(v);
}

NonLinearLayer::NlFunction NonLinearLayer::_remap_nl_function() const {
    NlFunction r;
    r.op_type = get_format("c_out_0");
    const std::string name = get_attribute("nonlinearity").as_string();
    r.nonlinearity = name;
    if (name == "relu") {
        const Value alpha = get_attribute("alpha", Value(0.0));
        Value max_value;
        if (is_attribute("max_value")) max_value = get_attribute("max_value");
        const Value threshold = get_attribute("threshold", Value(0.0));
        r.tbrs = {"alpha", "max_value", "threshold"};
        const auto& original = get_original_layer_type();
        // The framework's int16 LEAKY_RELU of slope 0 (options left out) requantises each side as
        // any slope: its kernel, not a relu through float.
        const bool int16_leaky = original && *original == "LEAKY_RELU" && r.op_type->is_quantized_integer(16) &&
                                 r.op_type->is_signed() && max_value.is_none() && !threshold.truthy();
        if (!alpha.truthy() && max_value.is_none() && !int16_leaky) {
            if (threshold.truthy()) {
                r.nonlinearity = "relu_thresholded";
                r.nl_params = {threshold};
            }
            if (r.op_type->is_quantized_integer(8)) r.nl_params = {Value(0)};
        } else if (!alpha.truthy() && !threshold.truthy() && !int16_leaky) {
            r.nonlinearity = "clip";
            r.nl_params = {Value(0.0f), max_value};
        } else {
            r.nonlinearity = "relu_generic";
            r.nl_params = {threshold, alpha, max_value.is_none() ? Value(-1) : max_value};
        }
    } else if (name == "clip") {
        r.nl_params = {get_attribute("min"), get_attribute("max")};
        r.tbrs = {"min", "max"};
        if (is_attribute("bounds_are_codes")) r.tbrs.push_back("bounds_are_codes");
    } else if (name == "hard_sigmoid") {
        r.nl_params = {get_attribute("alpha", Value(0.2)), get_attribute("beta", Value(0.5))};
        r.tbrs = {"alpha", "beta"};
    } else if (name == "selu") {
        const Value scale = get_attribute("scale", Value(1.0));
        const Value alpha = get_attribute("alpha", Value(1.0));
        if (number_of(scale) == 1.0) {
            r.nonlinearity = "elu";
            r.nl_params = {alpha};
        } else {
            r.nl_params = {alpha, scale};
        }
        r.tbrs = {"scale", "alpha"};
    } else if (name == "softmax") {
        const AIFormat& in = *get_format("c_in_0");
        // int8 in: int8 out, or int16 out (the same arithmetic written to 16 bits).
        if ((r.op_type->is_quantized_integer(8) || r.op_type->is_quantized_integer(16)) && in.is_quantized_integer(8)) {
            const double beta = number_of(get_attribute("beta", Value(1.0)));
            const auto& scale = in.get_scale();
            if (!scale || scale->empty()) throw TypeError(fmt::format("{}: input format has no scale", get_name()));
            const SoftmaxParams p = get_layer_softmax_params(get_name(), beta, scale->front(), get_logger());
            r.nl_params = {Value(p.quantized_multiplier), Value(p.left_shift), Value(p.diff_min)};
            r.nl_params_fmt = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32);
            if (r.nl_params.size() != 3) throw AssertionError("");
            r.tbrs = {"beta"};
        }
    } else if (name == "log_softmax") {
        const AIFormat& in = *get_format("c_in_0");
        if (r.op_type->is_quantized_integer(8) && in.is_quantized_integer(8)) {
            const LogSoftmaxParams p = log_softmax_integer_params();
            r.nl_params = {Value(std::int64_t(p.input_multiplier)), Value(std::int64_t(p.input_left_shift)),
                           Value(std::int64_t(p.reverse_multiplier)), Value(std::int64_t(p.reverse_shift)),
                           Value(p.diff_min)};
            r.nl_params_fmt = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32);
        }
    } else if (name == "gelu") {
        Value approximate = get_attribute("approximate", Value(false));
        if ((approximate.is_bool() && !approximate.as_bool()) ||
            (approximate.is_string() && approximate.as_string() == "none"))
            approximate = Value(0);
        else if ((approximate.is_bool() && approximate.as_bool()) ||
                 (approximate.is_string() && approximate.as_string() == "tanh"))
            approximate = Value(1);
        r.nl_params = {approximate};
        r.nl_params_fmt = std::make_shared<const AIFormat>(AIFormatType::BOOL, 8);
        r.tbrs = {"approximate"};
    } else if (name == "flexerf") {
        r.nonlinearity = "erf";
    }
    return r;
}

NonLinearLayer::NlDescription NonLinearLayer::_remap_nonlinearity(const AIGraph& network) {
    NlFunction f = _remap_nl_function();
    const AIFormat& op_type = *f.op_type;
    auto unchanged = [&] { return NlDescription{f.nonlinearity, f.nl_params, f.nl_params_fmt, f.tbrs}; };
    if (op_type.is_float() || op_type.is_bool()) return unchanged();
    if ((f.nonlinearity == "softmax" || f.nonlinearity == "log_softmax") && op_type.is_quantized_integer())
        return unchanged();
    // The int16 softmax kernel takes beta and the input scale itself, as its multiplier.
    if (f.nonlinearity == "softmax" && op_type.is_quantized_integer(16)) return unchanged();
    // The int16 leaky relu keeps its slope: its kernel requantises each side itself (no table at 16 bits).
    if (f.nonlinearity == "relu_generic" && op_type.is_quantized_integer(16) && op_type.is_signed() &&
        f.nl_params.size() == 3 && number_of(f.nl_params[0]) == 0.0 &&
        (number_of(f.nl_params[1]) != 0.0 || (get_original_layer_type() && *get_original_layer_type() == "LEAKY_RELU")) &&
        number_of(f.nl_params[2]) < 0.0)
        return unchanged();
    // A clamp merged into a 16x8 kernel keeps its real bounds: the kernel rounds them with the
    // output scale in float, as the framework's activation range does. (An int16 activation layer of
    // its own has no integer kernel.)
    if ((f.nonlinearity == "relu" || f.nonlinearity == "clip") && op_type.is_quantized_integer(16) &&
        op_type.is_signed() && !is_nl() && !get_merged_layers().empty())
        return unchanged();
    // An int16 activation layer of its own keeps its real bounds and function: its kernels requantise
    // (relu, abs), clamp (RELU6, a fused RELU_N1_TO_1), read the framework's table (logistic, tanh)
    // or take its integer inverse square root (rsqrt) on the codes, and a float one takes the real bounds.
    if ((f.nonlinearity == "relu" || f.nonlinearity == "clip" || f.nonlinearity == "tanh" ||
         f.nonlinearity == "sigmoid" || f.nonlinearity == "abs" || f.nonlinearity == "rsqrt") &&
        op_type.is_quantized_integer(16) && op_type.is_signed() && is_nl())
        return unchanged();
    const std::string& own = get_attribute("nonlinearity").as_string();
    if (std::find(nl_multi().begin(), nl_multi().end(), own) != nl_multi().end())
        throw AssertionError("nonlinearity attribute non set");

    const auto [prev_fmt, next_fmt] = _get_nl_formats(network);
    if (op_type.is_quantized_integer() && !(*prev_fmt == *next_fmt)) {
        if (f.nonlinearity != "prelu") f.nonlinearity.reset();
        f.nl_params.clear();
    }
    nonlinear_layer_remap_log_debug(*this, "nl_params: " + list_text(f.nl_params));
    AIFormatPtr nl_fmt;
    if (!f.nl_params.empty()) {
        // Bounds given as codes of the format (the clip of a narrow conversion) stay codes, held to
        // the format's own code range; real bounds are quantised.
        if (f.nonlinearity == "clip" && next_fmt->is_quantized_integer(AIBitSizes::any()) &&
            get_attribute("bounds_are_codes", Value(false)).truthy()) {
            const AIValueRange range = next_fmt->get_value_range(false);
            ValueList codes;
            for (const Value& v : f.nl_params)
                codes.emplace_back(std::clamp(static_cast<std::int64_t>(std::llround(number_of(v))),
                                              static_cast<std::int64_t>(range.int_low),
                                              static_cast<std::int64_t>(range.int_high)));
            f.nl_params = std::move(codes);
        } else if (f.nonlinearity == "clip" && _context() && _context()->net_type == "onnx" &&
                   next_fmt->is_quantized_integer(AIBitSizes::any()) && onnx_clip_codes(f.nl_params, *next_fmt)) {
            // A clip of an ONNX model (its own, or merged into the layer before it) on codes:
            // the QuantizeLinear after it gave the codes of its bounds.
            f.nl_params = *onnx_clip_codes(f.nl_params, *next_fmt);
        } else {
            f.nl_params = quantize_list(f.nl_params, *next_fmt, get_logger());
        }
        f.nl_params_fmt = next_fmt;
        nl_fmt = next_fmt;
        if (f.nonlinearity == "clip" && nl_fmt->is_quantized_integer() && f.nl_params.size() == 2 &&
            f.nl_params[0].is_int() && f.nl_params[0].as_int() == -128 && f.nl_params[1].is_int() &&
            f.nl_params[1].as_int() == 127 && !(network.contains(this) && network.removal_merges_outputs(this)))
            // (A clamp that keeps every code, yet a model output fed by another one, stays: it
            // copies the codes into its own output.)
            return NlDescription{std::string("identity"), std::nullopt, nullptr, {}};
    }
    nonlinear_layer_remap_log_debug(*this, "Operands type is " + op_type.str());
    if (f.nonlinearity && !f.nonlinearity->empty() && !_replace_with_lut(*f.nonlinearity, op_type)) {
        nonlinear_layer_remap_log_debug(*this, "Not remapping on lut");
        return unchanged();
    }
    nonlinear_layer_remap_log_debug(*this, "Remapping " + (f.nonlinearity ? *f.nonlinearity : std::string("None")) + " on lut");
    auto table_format = [](const AIFormat& fmt) { return fmt.is_quantized_integer() || fmt.is_non_quantized_integer(); };
    if (!table_format(*prev_fmt) || !table_format(*next_fmt)) {
        if (!nl_fmt) throw AssertionError("nl_fmt not set");
        return NlDescription{f.nonlinearity, f.nl_params, nl_fmt, f.tbrs};
    }
    if (prev_fmt->get_bit_size() != 8 || next_fmt->get_bit_size() != 8)
        return NlDescription{f.nonlinearity, f.nl_params, nl_fmt, f.tbrs};
    auto [codes, lut_fmt] = _build_lut(*prev_fmt, *next_fmt);
    ValueList entries;
    const bool int_out = next_fmt->is_quantized_integer(AIBitSizes::any());
    for (double c : codes) entries.push_back(int_out ? Value(static_cast<std::int64_t>(c)) : Value(c));
    return NlDescription{std::string("lut"), std::move(entries), std::make_shared<const AIFormat>(lut_fmt), f.tbrs};
}

bool NonLinearLayer::_opt_convert_non_linearity(AIGraph* graph) {
    if (!is_attribute("nonlinearity")) return false;
    // The rewrite template visits a layer again after any change; the final description is
    // not an input of the conversion (a converted clip has no bounds left, an identity no
    // reference function), so a layer is converted once.
    if (nl_converted_) return false;
    if (!graph) throw AssertionError(fmt::format("{}: converting the activation needs the graph", get_name()));
    const Value before = get_attribute("nonlinearity");
    nonlinear_layer_remap_log_debug(*this, fmt::format("-->Remapping {} of {}", before.str(), get_name()));
    NlDescription d = _remap_nonlinearity(*graph);
    const Value name = d.nonlinearity ? Value(*d.nonlinearity) : Value();
    nonlinear_layer_remap_log_debug(*this, "new nonlinearity is " + (d.nonlinearity ? *d.nonlinearity : std::string("None")));
    // A new name alone is a change too: the layer's kernel follows it.
    bool modified = !(name == before);
    set_attribute("nonlinearity", name);
    if (d.nl_params && !d.nl_params->empty()) {
        set_attribute("params", Value(std::move(*d.nl_params)));
        modified = true;
    }
    if (d.nl_params_fmt) {
        set_attribute("param_fmt", format_to_value(*d.nl_params_fmt));
        modified = true;
    }
    bool removed = false;
    for (const std::string& tbr : d.tbrs) {
        if (!is_attribute(tbr)) continue;
        pop_attribute(tbr);
        removed = true;
    }
    if (removed) modified = true;
    nl_converted_ = true;
    nonlinear_layer_remap_log_debug(*this, "<--");
    return modified;
}

}  // namespace corvane
