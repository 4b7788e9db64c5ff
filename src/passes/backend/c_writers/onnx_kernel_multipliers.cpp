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

// The framework's int16 LOGISTIC or TANH as its kernel's table of the 65536 output codes: the
// records' one Sigmoid or Tanh node becomes a Gather of that table at the input's code plus
// 32768, its codes read on the output's scale. The table is named by its kind, multiplier and
// shift alone, so that layers of one quantisation share one initializer (128 KB).
void apply_kernel_table(const Int16TableActivation& table, float in_scale, float out_scale, OnnxTensorNode& records) {
    if (records.nodes.size() != 1 || !records.initializers.empty() || !records.passes_on.empty() ||
        records.outputs.size() != 1)
        return;
    const onnx::NodeProto node = records.nodes.front();
    if ((node.op_type() != "Sigmoid" && node.op_type() != "Tanh") || node.input_size() != 1 ||
        node.output_size() != 1 || table.codes.size() != 65536)
        return;
    const std::string x = node.input(0), y = node.output(0), base = y + "_kernel";
    auto name = [&](const char* part) { return base + "_" + part; };
    onnx::TensorProto codes;
    codes.set_name("kernel_table_" + table.key);
    codes.set_data_type(onnx::TensorProto::INT16);
    codes.add_dims(static_cast<std::int64_t>(table.codes.size()));
    std::string raw(table.codes.size() * 2, '\0');
    for (std::size_t k = 0; k < table.codes.size(); ++k) {
        // Little-endian, as ONNX stores raw data.
        const auto u = static_cast<std::uint16_t>(table.codes[k]);
        raw[2 * k] = static_cast<char>(u & 0xFFu);
        raw[2 * k + 1] = static_cast<char>(u >> 8);
    }
    codes.set_raw_data(raw);
    records.nodes.clear();
    records.initializers.push_back(codes);
    records.initializers.push_back(onnx_float_tensor(name("in_scale"), NdArray::scalar(in_scale, DType::Float32)));
    records.initializers.push_back(onnx_float_tensor(name("out_scale"), NdArray::scalar(out_scale, DType::Float32)));
    records.initializers.push_back(onnx_float_tensor(name("offset"), NdArray::scalar(32768.0, DType::Float32)));
    records.initializers.push_back(onnx_float_tensor(name("first"), NdArray::scalar(0.0, DType::Float32)));
    records.initializers.push_back(onnx_float_tensor(name("last"), NdArray::scalar(65535.0, DType::Float32)));
    auto step = [&](const char* op, std::vector<std::string> inputs, const char* part) {
        records.nodes.push_back(onnx_node(op, inputs, {name(part)}, name(part)));
        return name(part);
    };
    // The input's codes (its real values are their float products with the scale, zero point 0).
    std::string v = step("Div", {x, name("in_scale")}, "codes_real");
    v = step("Round", {v}, "codes");
    v = step("Add", {v, name("offset")}, "offset_codes");
    // A real value fed past the codes reads the table's end, not past it.
    v = step("Clip", {v, name("first"), name("last")}, "index_real");
    records.nodes.push_back(onnx_node("Cast", {v}, {name("index")}, name("index")));
    add_onnx_attribute(records.nodes.back(), "to", std::int64_t{onnx::TensorProto::INT64});
    v = step("Gather", {codes.name(), name("index")}, "out_codes");
    records.nodes.push_back(onnx_node("Cast", {v}, {name("out_codes_float")}, name("out_codes_float")));
    add_onnx_attribute(records.nodes.back(), "to", std::int64_t{onnx::TensorProto::FLOAT});
    records.nodes.push_back(onnx_node("Mul", {name("out_codes_float"), name("out_scale")}, {y}, base));
}

}  // namespace

void apply_kernel_rounding(const AILayer& layer, OnnxTensorNode& records) {
    // An ONNX model's layers compute ONNX Runtime's float arithmetic, not the framework's.
    if (layer._context() == nullptr || layer._context()->net_type != "tflite") return;
    const AIFormatPtr in = kernel_format_of(layer, "in_0"), out = kernel_format_of(layer, "out_0");
    if (!one_scale_codes(in) || !one_scale_codes(out)) return;
    const auto in_scale = static_cast<float>(in->get_scale()->front());
    const auto out_scale = static_cast<float>(out->get_scale()->front());
    if (dynamic_cast<const NonLinearity*>(&layer)) {
        if (const auto table = int16_table_activation(layer, *in, *out)) {
            apply_kernel_table(*table, in_scale, out_scale, records);
            return;
        }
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
        // The framework's int16 RELU (zero points 0), on the scales' float quotient.
        if (!is_int16_requantising_relu(layer, *in, *out)) return;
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
