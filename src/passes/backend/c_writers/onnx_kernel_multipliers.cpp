#include "passes/backend/c_writers/onnx_kernel_multipliers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity_kernels.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "utilities/fixed_point.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

bool kernel_int16_codes(const AIFormatPtr& f) {
    return f && f->is_quantized_integer(16) && f->is_signed() && f->get_scale() &&
           f->get_scale()->size() == 1;
}

// The framework's multiplier over the real one `real`; none where it keeps the real one (a
// multiplier of 2^14 and more, whose rounding shift is no right shift).
std::optional<double> kernel_multiplier_ratio(double real) {
    const auto [fixed, shift] = fixed_point::quantize_multiplier(real);
    if (fixed <= 0 || shift >= 15) return std::nullopt;
    const std::int64_t reduced =
        fixed < 0x7FFF0000 ? (std::int64_t{fixed} + (1 << 15)) >> 16 : 0x7FFF;
    return std::ldexp(static_cast<double>(reduced), shift - 15) / real;
}

// The ratio of each scale of the weights (their product with the input's in double, as the
// convolutions take it), or of a product of two int16 operands (the scales' product rounded to
// float, as the batch product takes it).
std::optional<std::vector<double>> kernel_multiplier_ratios(const AIFormat& in,
                                                            const AIFormat& other,
                                                            const AIFormat& out, bool product) {
    const auto in_scale = static_cast<float>(in.get_scale()->front());
    const auto out_scale = static_cast<double>(static_cast<float>(out.get_scale()->front()));
    std::vector<double> ratios;
    for (const double s : *other.get_scale()) {
        const auto scale = static_cast<float>(s);
        const double real =
            product ? static_cast<double>(in_scale * scale) / out_scale
                    : static_cast<double>(in_scale) * static_cast<double>(scale) / out_scale;
        const auto ratio = kernel_multiplier_ratio(real);
        if (!ratio) return std::nullopt;
        ratios.push_back(*ratio);
    }
    if (ratios.empty()) return std::nullopt;
    return ratios;
}

AIFormatPtr kernel_format_of(const AILayer& layer, const char* key) {
    return layer.has_format(key) ? layer.get_format(key) : AIFormatPtr();
}

onnx::TensorProto double_scalar(const std::string& name, double value) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::DOUBLE);
    t.add_double_data(value);
    return t;
}

// Whether the framework's 31-bit multiplier of `quotient` is one the form below computes: a
// positive one whose left shift is 14 bits at most (a code of 16 bits would wrap the kernel's 32).
bool requantisable(double quotient) {
    const auto [fixed, shift] = fixed_point::quantize_multiplier(quotient);
    return fixed > 0 && shift <= 14;
}

// The real values `x` (codes of scale `in_scale`) requantised as the framework's integer kernels
// do, to codes of scale `out_scale`: the codes times the 31-bit multiplier of `quotient` (one
// `requantisable` takes) and its shift, rounded twice. Each step is exact in double: the codes'
// product with the multiplier (47 bits at most), rounded half up (the rounding doubling high
// multiply, its left shift folded in), then the rounding right shift, half away from zero. The
// nodes go before the records' others; the result is the real value of the output codes.
std::string add_kernel_requantisation(OnnxTensorNode& records, const std::string& x, const std::string& base,
                                      float in_scale, float out_scale, double quotient) {
    const auto [fixed, shift] = fixed_point::quantize_multiplier(quotient);
    const int right = shift < 0 ? -shift : 0;
    auto name = [&](const char* part) { return base + "_" + part; };
    records.initializers.push_back(onnx_float_tensor(name("in_scale"), NdArray::scalar(in_scale, DType::Float32)));
    records.initializers.push_back(onnx_float_tensor(name("out_scale"), NdArray::scalar(out_scale, DType::Float32)));
    records.initializers.push_back(
        double_scalar(name("multiplier"), std::ldexp(static_cast<double>(fixed), std::max(shift, 0) - 31)));
    records.initializers.push_back(double_scalar(name("half"), 0.5));
    std::vector<onnx::NodeProto> chain;
    auto step = [&](const char* op, std::vector<std::string> inputs, const char* part) {
        chain.push_back(onnx_node(op, inputs, {name(part)}, name(part)));
        return name(part);
    };
    // The codes less the zero point: the real value is their float product with the scale.
    std::string v = step("Div", {x, name("in_scale")}, "codes_real");
    v = step("Round", {v}, "codes_float");
    chain.push_back(onnx_node("Cast", {v}, {name("codes")}, name("codes")));
    add_onnx_attribute(chain.back(), "to", std::int64_t{onnx::TensorProto::DOUBLE});
    v = step("Mul", {name("codes"), name("multiplier")}, "product");
    v = step("Add", {v, name("half")}, "product_nudged");
    std::string high = step("Floor", {v}, "high");
    if (right > 0) {
        records.initializers.push_back(double_scalar(name("right_shift"), std::ldexp(1.0, -right)));
        v = step("Abs", {high}, "high_magnitude");
        v = step("Mul", {v, name("right_shift")}, "shifted");
        v = step("Add", {v, name("half")}, "shifted_nudged");
        v = step("Floor", {v}, "shifted_magnitude");
        const std::string sign = step("Sign", {high}, "high_sign");
        high = step("Mul", {v, sign}, "requantised");
    }
    chain.push_back(onnx_node("Cast", {high}, {name("out_codes")}, name("out_codes")));
    add_onnx_attribute(chain.back(), "to", std::int64_t{onnx::TensorProto::FLOAT});
    v = step("Mul", {name("out_codes"), name("out_scale")}, "out_real");
    records.nodes.insert(records.nodes.begin(), chain.begin(), chain.end());
    return v;
}

// One scale and one integer zero point of 8 or 16 bits.
bool one_scale_codes(const AIFormatPtr& f) {
    return f && f->is_quantized_integer(AIBitSizes{8, 16}) && f->get_scale() && f->get_scale()->size() == 1 &&
           f->get_zero() && f->get_zero()->size() == 1 && !f->get_zero()->front().is_float();
}

// Nodes of integer arithmetic written exactly in double, each value an integer below 2^53.
class ExactChain {
public:
    ExactChain(OnnxTensorNode& records, std::string base) : records_(records), base_(std::move(base)) {}

    std::string constant(const std::string& part, double value) {
        const std::string n = base_ + "_" + part;
        records_.initializers.push_back(double_scalar(n, value));
        return n;
    }
    std::string node(const char* op, const std::vector<std::string>& inputs, const std::string& part) {
        const std::string n = base_ + "_" + part;
        nodes.push_back(onnx_node(op, inputs, {n}, n));
        return n;
    }
    std::string cast(const std::string& x, const std::string& part, onnx::TensorProto::DataType to) {
        std::string n = node("Cast", {x}, part);
        add_onnx_attribute(nodes.back(), "to", std::int64_t{to});
        return n;
    }
    // The centred codes of real values `x` of scale `scale`, as doubles.
    std::string codes(const std::string& x, float scale, const std::string& part) {
        records_.initializers.push_back(
            onnx_float_tensor(base_ + "_" + part + "_scale", NdArray::scalar(scale, DType::Float32)));
        const std::string v =
            node("Round", {node("Div", {x, base_ + "_" + part + "_scale"}, part + "_real")}, part + "_float");
        return cast(v, part, onnx::TensorProto::DOUBLE);
    }
    // The rounding doubling high multiply of `x` by `fixed` after a left shift `left` (the
    // framework's SRDHM: half up, negative ties too), where |x * fixed| * 2^left < 2^53.
    std::string high_mul(const std::string& x, std::int32_t fixed, int left, const std::string& part) {
        const std::string m = constant(part + "_multiplier", std::ldexp(static_cast<double>(fixed), left - 31));
        return node("Floor", {node("Add", {node("Mul", {x, m}, part + "_product"), half()}, part + "_nudged")}, part);
    }
    // The same of an `x` below 2^31 by any 31-bit `fixed`: the product (up to 2^62) in two halves of
    // the multiplier, the high half's part past 2^15 carried whole and its remainder added to the
    // low half's product, every term then below 2^48.
    std::string wide_high_mul(const std::string& x, std::int32_t fixed, const std::string& part) {
        const std::string high =
            node("Mul", {x, constant(part + "_high_half", static_cast<double>(fixed >> 16))}, part + "_high");
        const std::string carried = node(
            "Floor", {node("Mul", {high, constant(part + "_2_m15", std::ldexp(1.0, -15))}, part + "_high_scaled")},
            part + "_carried");
        const std::string rest = node(
            "Sub", {high, node("Mul", {carried, constant(part + "_2_15", std::ldexp(1.0, 15))}, part + "_carried_back")},
            part + "_rest");
        const std::string low =
            node("Mul", {x, constant(part + "_low_half", static_cast<double>(fixed & 0xFFFF))}, part + "_low");
        std::string sum = node(
            "Add", {node("Mul", {rest, constant(part + "_2_16", std::ldexp(1.0, 16))}, part + "_rest_up"), low},
            part + "_sum");
        sum = node("Add", {sum, constant(part + "_2_30", std::ldexp(1.0, 30))}, part + "_sum_nudged");
        const std::string low_high = node(
            "Floor", {node("Mul", {sum, constant(part + "_2_m31", std::ldexp(1.0, -31))}, part + "_sum_scaled")},
            part + "_low_high");
        return node("Add", {carried, low_high}, part);
    }
    // The framework's rounding right shift by `right` bits: half away from zero.
    std::string rounding_shift(const std::string& x, int right, const std::string& part) {
        if (right <= 0) return x;
        const std::string shifted = node(
            "Mul", {node("Abs", {x}, part + "_magnitude"), constant(part + "_right", std::ldexp(1.0, -right))},
            part + "_shifted");
        const std::string m = node("Floor", {node("Add", {shifted, half()}, part + "_nudged")}, part + "_rounded");
        return node("Mul", {m, node("Sign", {x}, part + "_sign")}, part);
    }

    std::vector<onnx::NodeProto> nodes;

private:
    std::string half() {
        if (half_.empty()) half_ = constant("half", 0.5);
        return half_;
    }
    OnnxTensorNode& records_;
    std::string base_, half_;
};

// The framework's int16 ADD / SUB (the generated code's forward_eltwise_integer_INT16): each
// operand's centred codes shifted left by 15 and rescaled to twice the larger scale, their sum or
// difference rescaled to the output, each multiply rounded twice. SUB forms its three quotients
// in float, ADD in double. The records' one Add or Sub node becomes that exact integer chain, its
// output the real value of the output codes (which its QuantizeLinear saturates). Left alone
// where the output multiplier would shift a sum left past 32 bits (the kernel wraps it).
void apply_int16_add_sub_rounding(const AILayer& layer, OnnxTensorNode& records) {
    const Value operation = layer.get_attribute("operation", Value(std::string()));
    if (!operation.is_string() || (operation.as_string() != "add" && operation.as_string() != "sub")) return;
    const bool subtract = operation.as_string() == "sub";
    const AIFormatPtr a = kernel_format_of(layer, "in_0"), b = kernel_format_of(layer, "in_1"),
                      y = kernel_format_of(layer, "out_0");
    for (const AIFormatPtr& f : {a, b, y})
        if (!one_scale_codes(f) || !f->is_quantized_integer(16) || !f->is_signed()) return;
    if (records.nodes.size() != 1 || records.outputs.size() != 1 || !records.passes_on.empty()) return;
    onnx::NodeProto& node = records.nodes.front();
    if (node.op_type() != (subtract ? "Sub" : "Add") || node.input_size() != 2 || node.output_size() != 1) return;
    const auto s1 = static_cast<float>(a->get_scale()->front()), s2 = static_cast<float>(b->get_scale()->front()),
               so = static_cast<float>(y->get_scale()->front());
    constexpr int kLeftShift = 15;
    double m1 = 0.0, m2 = 0.0, mo = 0.0;
    if (subtract) {
        const float twice_max = 2.0f * std::max(s1, s2);
        m1 = static_cast<double>(s1 / twice_max);
        m2 = static_cast<double>(s2 / twice_max);
        mo = static_cast<double>(twice_max / (static_cast<float>(1 << kLeftShift) * so));
    } else {
        const double twice_max = 2.0 * static_cast<double>(std::max(s1, s2));
        m1 = static_cast<double>(s1) / twice_max;
        m2 = static_cast<double>(s2) / twice_max;
        mo = twice_max / (static_cast<double>(1 << kLeftShift) * static_cast<double>(so));
    }
    const auto q1 = fixed_point::quantize_multiplier(m1), q2 = fixed_point::quantize_multiplier(m2),
               qo = fixed_point::quantize_multiplier(mo);
    // The operands' multipliers are half at most: no left shift of their own.
    if (q1.first <= 0 || q2.first <= 0 || qo.first <= 0 || q1.second > 0 || q2.second > 0) return;
    // The largest rescaled operands, as the kernel computes them: a sum shifted left past 31 bits
    // wraps in the kernel, which no float arithmetic reproduces.
    auto largest = [&](const AIFormat& f, std::pair<std::int32_t, int> q) {
        const std::int64_t z = f.get_zero()->front().as_int();
        std::int64_t most = 0;
        for (const std::int64_t c : {std::int64_t{-32768} - z, std::int64_t{32767} - z})
            most = std::max<std::int64_t>(
                most, std::abs(fixed_point::multiply_by_quantized_multiplier(
                          static_cast<std::int32_t>(c * (1 << kLeftShift)), q.first, q.second)));
        return most;
    };
    const int out_left = std::max(qo.second, 0);
    if (((largest(*a, q1) + largest(*b, q2)) << out_left) >= (std::int64_t{1} << 31)) return;
    const std::string base = records.outputs.front().name() + "_kernel";
    ExactChain chain(records, base);
    auto term = [&](const std::string& x, float scale, std::pair<std::int32_t, int> q, const char* part) {
        const std::string codes = chain.codes(x, scale, std::string(part) + "_codes");
        const std::string high = chain.high_mul(codes, q.first, kLeftShift, std::string(part) + "_high");
        return chain.rounding_shift(high, -q.second, std::string(part) + "_rescaled");
    };
    const std::string t1 = term(node.input(0), s1, q1, "in0");
    const std::string t2 = term(node.input(1), s2, q2, "in1");
    std::string raw = chain.node(subtract ? "Sub" : "Add", {t1, t2}, "raw");
    if (out_left > 0)
        raw = chain.node("Mul", {raw, chain.constant("raw_left", std::ldexp(1.0, out_left))}, "raw_shifted");
    const std::string high = chain.wide_high_mul(raw, qo.first, "out_high");
    const std::string codes = chain.rounding_shift(high, -std::min(qo.second, 0), "out_codes");
    records.initializers.push_back(onnx_float_tensor(base + "_out_scale", NdArray::scalar(so, DType::Float32)));
    const std::string real = chain.cast(codes, "out_codes_float", onnx::TensorProto::FLOAT);
    const std::string out = node.output(0);
    chain.nodes.push_back(onnx_node("Mul", {real, base + "_out_scale"}, {out}, base + "_out_real"));
    records.nodes = std::move(chain.nodes);
}

}  // namespace

void apply_kernel_rounding(const AILayer& layer, OnnxTensorNode& records) {
    // An ONNX model's layers compute ONNX Runtime's float arithmetic, not the framework's.
    if (layer._context() == nullptr || layer._context()->net_type != "tflite") return;
    const AIFormatPtr in = kernel_format_of(layer, "in_0"), out = kernel_format_of(layer, "out_0");
    if (!one_scale_codes(in) || !one_scale_codes(out)) return;
    if (dynamic_cast<const Eltwise*>(&layer)) return apply_int16_add_sub_rounding(layer, records);
    const auto in_scale = static_cast<float>(in->get_scale()->front());
    const auto out_scale = static_cast<float>(out->get_scale()->front());
    if (dynamic_cast<const NonLinearity*>(&layer)) {
        if (const auto slope = int16_leaky_relu_slope(layer, *in, *out)) {
            // The leaky relu: one multiplier for the codes at or above the zero point, one for
            // those below (float products of the scales). Its records are the layer's own nodes
            // alone: a LeakyRelu, or a leak under a threshold of 0.
            if (records.outputs.size() != 1 || !records.passes_on.empty()) return;
            std::string x;
            const auto& n = records.nodes;
            if (n.size() == 1 && n[0].op_type() == "LeakyRelu" && n[0].input_size() == 1) {
                x = n[0].input(0);
            } else if (n.size() == 4 && n[0].op_type() == "Sub" && n[1].op_type() == "Relu" &&
                       n[2].op_type() == "Mul" && n[3].op_type() == "Sub" && n[0].input_size() == 2 &&
                       n[3].input_size() == 2 && n[0].input(1) == n[3].input(0)) {
                x = n[0].input(1);
            } else {
                return;
            }
            const double identity = static_cast<double>(in_scale / out_scale);
            const double leak = static_cast<double>(in_scale * *slope / out_scale);
            if (!(*slope > 0.0f) || !requantisable(identity) || !requantisable(leak)) return;
            const std::string y = records.outputs.front().name(), base = y + "_kernel";
            records.nodes.clear();
            records.initializers.clear();
            const std::string above = add_kernel_requantisation(records, x, base, in_scale, out_scale, identity);
            const std::string below = add_kernel_requantisation(records, x, base + "_leak", in_scale, out_scale, leak);
            records.initializers.push_back(
                onnx_float_tensor(base + "_zero", NdArray::scalar(0.0, DType::Float32)));
            records.nodes.push_back(
                onnx_node("GreaterOrEqual", {x, base + "_zero"}, {base + "_above"}, base + "_above"));
            records.nodes.push_back(onnx_node("Where", {base + "_above", above, below}, {y}, base));
            return;
        }
        // The framework's int16 RELU (zero points 0) and its int8 one, on the scales' float quotient.
        if (!is_int16_requantising_relu(layer, *in, *out) && !is_int8_tflite_relu(layer, *in, *out)) return;
        if (records.nodes.size() != 1 || records.nodes.front().op_type() != "Relu" ||
            records.nodes.front().input_size() != 1)
            return;
        // A quotient of 1 requantises exactly.
        const float quotient = in_scale / out_scale;
        if (quotient == 1.0f || !requantisable(quotient)) return;
        const std::string x = records.nodes.front().input(0), base = records.nodes.front().output(0) + "_kernel";
        const std::string real = add_kernel_requantisation(records, x, base, in_scale, out_scale, quotient);
        records.nodes.back().set_input(0, real);
        return;
    }
    if (dynamic_cast<const Conversion*>(&layer)) {
        // The framework's QUANTIZE between codes (the generated code's requantize kernel, not the
        // one that stands for a DequantizeLinear and a QuantizeLinear), on the scales' double
        // quotient; the export passes its input on, which the output's range then rounds once.
        if (rounding::half_even(layer) || !records.nodes.empty() || records.passes_on.size() != 1) return;
        const double quotient = static_cast<double>(in_scale) / static_cast<double>(out_scale);
        if (quotient == 1.0 || !requantisable(quotient)) return;
        const std::string real = add_kernel_requantisation(records, records.passes_on.front(),
                                                           fmt::format("{}_kernel", layer.get_name()), in_scale,
                                                           out_scale, quotient);
        records.passes_on.front() = real;
    }
}

void apply_kernel_multipliers(const AILayer& layer, OnnxTensorNode& records) {
    // An ONNX model's layers compute ONNX Runtime's float arithmetic, not the framework's.
    if (layer._context() == nullptr || layer._context()->net_type == "onnx") return;
    const AIFormatPtr in = kernel_format_of(layer, "in_0"), out = kernel_format_of(layer, "out_0"),
                      weights = kernel_format_of(layer, "weights");
    // A batch product of two int16 operands requantises its 64-bit sums the same way.
    const AIFormatPtr second = kernel_format_of(layer, "in_1");
    const bool product = !weights && kernel_int16_codes(second);
    if (!kernel_int16_codes(in) || !kernel_int16_codes(out)) return;
    if (!product && (!weights || !weights->is_quantized_integer(8) || !weights->get_scale()))
        return;
    const auto ratios = kernel_multiplier_ratios(*in, product ? *second : *weights, *out, product);
    if (!ratios) return;
    // The one node that sums the products (its bias among its inputs, as the framework adds it
    // before the multiplier).
    std::optional<std::size_t> at;
    for (std::size_t k = 0; k < records.nodes.size(); ++k) {
        const std::string& op = records.nodes[k].op_type();
        if (op != "Conv" && op != "ConvTranspose" && op != "Gemm" && op != "MatMul") continue;
        if (at) return;
        at = k;
    }
    if (!at) return;
    onnx::NodeProto& node = records.nodes[*at];
    const bool bias = !product && layer.get_params().size() > 1;
    if ((node.op_type() == "MatMul") != product && !(product && node.op_type() == "Gemm")) return;
    if (node.output_size() != 1 || node.input_size() != (bias ? 3 : 2)) return;
    // The ratio along the node's output channels: axis 1 of a convolution's (N, C, ...), the last
    // of a Gemm's (M, C); one value broadcasts anywhere.
    const bool uniform =
        std::all_of(ratios->begin(), ratios->end(), [&](double r) { return r == ratios->front(); });
    NdShape shape;
    if (!uniform) {
        // The weights' output channels must be the ratios' (a Gemm's second operand, (K, C) or
        // its transpose; a convolution's (C, ...), a transposed one's (C_in, C / group, ...)).
        const auto w =
            std::find_if(records.initializers.begin(), records.initializers.end(),
                         [&](const onnx::TensorProto& t) { return t.name() == node.input(1); });
        if (w == records.initializers.end() || w->dims_size() < 2) return;
        std::int64_t group = 1, trans_b = 0;
        for (const auto& a : node.attribute()) {
            if (a.name() == "group") group = a.i();
            if (a.name() == "transB") trans_b = a.i();
        }
        const auto channels = static_cast<std::int64_t>(ratios->size());
        const std::int64_t held = node.op_type() == "Gemm"            ? w->dims(trans_b ? 0 : 1)
                                  : node.op_type() == "ConvTranspose" ? w->dims(1) * group
                                                                      : w->dims(0);
        if (held != channels) return;
        if (node.op_type() == "Gemm") {
            shape = {channels};
        } else {
            shape = NdShape(static_cast<std::size_t>(w->dims_size() - 1), 1);
            shape.front() = channels;
        }
    }
    NdArray values = NdArray::zeros(shape, DType::Float32);
    for (std::int64_t k = 0; k < values.size(); ++k)
        values.set(k, static_cast<float>((*ratios)[static_cast<std::size_t>(k)]));
    const std::string result = node.output(0), sums = result + "_sums";
    node.set_output(0, sums);
    records.initializers.push_back(onnx_float_tensor(result + "_kernel_multiplier", values));
    records.nodes.insert(records.nodes.begin() + static_cast<std::ptrdiff_t>(*at) + 1,
                         onnx_node("Mul", {sums, result + "_kernel_multiplier"}, {result},
                                   result + "_kernel_multiplier"));
}

// The framework's integer multiply (its default double rounding, which the generated code
// follows) shifts the 32-bit product of the centred codes left by the output multiplier's exponent
// before its high multiply: a product of 2^31 / 2^shift and more wraps there (a signed overflow).
// Only a product whose exact result lies 2^30 codes and more past the output's range reaches it.
std::optional<std::string> wrapped_product_note(const AILayer& layer) {
    if (!dynamic_cast<const Eltwise*>(&layer)) return std::nullopt;
    const Value operation = layer.get_attribute("operation", Value(std::string()));
    if (!operation.is_string() || operation.as_string() != "mul") return std::nullopt;
    // An ONNX model's multiply is ONNX Runtime's, whose arithmetic does not wrap.
    if (layer._context() == nullptr || layer._context()->net_type == "onnx") return std::nullopt;
    const AIFormatPtr a = kernel_format_of(layer, "in_0"), b = kernel_format_of(layer, "in_1"),
                      y = kernel_format_of(layer, "out_0");
    const AIBitSizes sizes{8, 16};
    for (const AIFormatPtr& f : {a, b, y})
        if (!f || !f->is_quantized_integer(sizes) || f->get_scale()->size() != 1 ||
            f->get_zero()->size() != 1 || f->get_zero()->front().is_float())
            return std::nullopt;
    const auto [multiplier, shift] = fixed_point::quantize_multiplier_ratio(
        static_cast<float>(a->get_scale()->front()), static_cast<float>(b->get_scale()->front()),
        static_cast<float>(y->get_scale()->front()));
    if (multiplier <= 0 || shift <= 0) return std::nullopt;
    // The centred codes' ends, and the product's ends at their corners.
    auto ends = [](const AIFormat& f) {
        const int bits = f.get_bit_size();
        const std::int64_t lo = f.is_signed() ? -(std::int64_t{1} << (bits - 1)) : 0;
        const std::int64_t hi =
            f.is_signed() ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
        const std::int64_t zero = f.get_zero()->front().as_int();
        return std::pair{lo - zero, hi - zero};
    };
    const auto [a_lo, a_hi] = ends(*a);
    const auto [b_lo, b_hi] = ends(*b);
    std::int64_t low = a_lo * b_lo, high = low;
    for (const std::int64_t p : {a_lo * b_hi, a_hi * b_lo, a_hi * b_hi}) {
        low = std::min(low, p);
        high = std::max(high, p);
    }
    const std::int64_t top = std::int64_t{1} << (31 - std::min(shift, 31));
    if (high < top && low >= -top) return std::nullopt;
    const auto original = layer.get_original_layer_type();
    return fmt::format(
        "Warning: ONNX export of {} ({}): its output multiplier is {:.6g}; TFLite Micro shifts its "
        "32-bit product of codes left by {}, which wraps (as the generated code's does) for a "
        "product of 2^{} or more in magnitude; there the exact result lies far past the output's "
        "range, and the export saturates it",
        layer.get_name(), original && !original->empty() ? *original : std::string("multiply"),
        std::ldexp(static_cast<double>(multiplier), shift - 31), shift, 31 - shift);
}

}  // namespace corvane
