#include "irs/objects/layers/bases/nonlinear_functions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "utilities/fixed_point.hpp"

namespace corvane {

namespace {

// A Python float next to the array: counts by value, so float32 stays float32.
NdArray num(double v) { return NdArray::scalar(v, DType::Float64); }

double pop_double(AILayer& layer, const std::string& name, double default_value) {
    return layer.pop_attribute(name, Value(default_value)).as_double();
}

NdArray sigmoid_of(const NdArray& x) {
    return np::divide(num(1.0), np::add(num(1.0), np::exp(np::negative(x))));
}

}  // namespace

NlReferenceFunction _from_function(std::function<NdArray(const NdArray&)> fun) {
    return [fun = std::move(fun)](const NdArray& val, AILayer&) { return fun(val); };
}

NdArray _softmax(const NdArray& val, AILayer& layer, bool is_log) {
    const int rank = val.ndim();
    const std::int64_t axis = layer.pop_attribute("axis", Value(rank - 1)).as_int();
    if (axis < 0 || axis >= rank) throw AssertionError("");
    const int ax = static_cast<int>(axis);
    const NdArray m = np::max(val, ax, true);
    const NdArray shifted = np::subtract(val, m);
    const NdArray e = np::exp(shifted);
    const NdArray s = np::sum(e, ax, true);
    if (is_log) return np::subtract(shifted, np::log(s));
    return np::divide(e, s);
}

NdArray _clip(const NdArray& val, AILayer& layer) {
    const double lo = pop_double(layer, "min", -1.0);
    const double hi = pop_double(layer, "max", 1.0);
    // The upper bound first: with min > max every element becomes min.
    return np::maximum(num(lo), np::minimum(num(hi), val));
}

NdArray _selu(const NdArray& val, AILayer& layer) {
    const double alpha = pop_double(layer, "alpha", 1.0);
    const double scale = pop_double(layer, "scale", 1.0);
    const NdArray neg = np::multiply(num(alpha), np::subtract(np::exp(val), num(1.0)));
    return np::multiply(num(scale), np::where(np::greater_equal(val, num(0.0)), val, neg));
}

NdArray _hard_sigmoid(const NdArray& val, AILayer& layer) {
    const double alpha = pop_double(layer, "alpha", 0.2);
    const double beta = pop_double(layer, "beta", 0.5);
    const NdArray lin = np::add(np::multiply(num(alpha), val), num(beta));
    return np::maximum(num(0.0), np::minimum(num(1.0), lin));
}

NdArray _hard_swish(const NdArray& val, AILayer&) {
    const NdArray gate = np::add(np::multiply(val, num(0.16666666666666666)), num(0.5));
    return np::multiply(val, np::maximum(num(0.0), np::minimum(num(1.0), gate)));
}

NdArray _relu(const NdArray& val, AILayer& layer) {
    const double alpha = pop_double(layer, "alpha", 0.0);
    const double threshold = pop_double(layer, "threshold", 0.0);
    const Value max_value = layer.pop_attribute("max_value", Value());
    NdArray x = val;
    if (!max_value.is_none()) {
        // The TFLite import stores the bound as a float32 scalar array.
        const NdArray bound = max_value.is_array() ? *max_value.as_array() : num(max_value.as_double());
        x = np::where(np::greater_equal(x, bound), bound, x);
    }
    const NdArray below = np::multiply(num(alpha), np::subtract(x, num(threshold)));
    return np::where(np::greater_equal(x, num(threshold)), x, below);
}

NdArray _gelu(const NdArray& val, AILayer& layer) {
    const Value approximate = layer.pop_attribute("approximate", Value(false));
    const bool tanh_form = (approximate.is_bool() && approximate.as_bool()) ||
                           (approximate.is_string() && approximate.as_string() == "tanh");
    const NdArray half = np::divide(val, num(2.0));
    if (tanh_form) {
        // The constant is 2 / 3.14159, not 2 / pi: the results must match what users got.
        const NdArray cube = np::power(val, PyScalar(3));
        const NdArray inner = np::multiply(num(std::sqrt(0.6366203100977531)),
                                           np::add(val, np::multiply(num(0.044715), cube)));
        return np::multiply(half, np::add(num(1.0), np::tanh(inner)));
    }
    return np::multiply(half, np::add(num(1.0), np::erf(np::divide(val, num(std::sqrt(2.0))))));
}

NdArray _arcsin(const NdArray& val, AILayer&) {
    return np::arcsin(np::maximum(num(-1.0), np::minimum(num(1.0), val)));
}
NdArray _arccos(const NdArray& val, AILayer&) {
    return np::arccos(np::maximum(num(-1.0), np::minimum(num(1.0), val)));
}
NdArray _arccosh(const NdArray& val, AILayer&) { return np::arccosh(np::maximum(num(1.0), val)); }
NdArray _arctanh(const NdArray& val, AILayer&) {
    return np::arctanh(np::maximum(num(-1.0), np::minimum(num(1.0), val)));
}
NdArray _log(const NdArray& val, AILayer&) { return np::log(np::maximum(val, PyScalar(0))); }
// max(x, 0) + log1p(exp(-|x|)): exp(x) overflows where the result is x.
NdArray _softplus(const NdArray& val, AILayer&) {
    return np::add(np::maximum(val, PyScalar(0)), np::log(np::add(np::exp(np::negative(np::abs(val))), num(1.0))));
}
NdArray _sqrt(const NdArray& val, AILayer&) { return np::sqrt(np::maximum(val, PyScalar(0))); }
NdArray _rsqrt(const NdArray& val, AILayer&) {
    return np::divide(num(1.0), np::sqrt(np::maximum(val, PyScalar(0))));
}
NdArray _reciprocal(const NdArray& val, AILayer&) { return np::divide(num(1.0), val); }

const std::vector<std::pair<std::string, NlReferenceFunction>>& nl_reference_functions() {
    static const std::vector<std::pair<std::string, NlReferenceFunction>> table = [] {
        auto f = [](NdArray (*fun)(const NdArray&)) { return _from_function(fun); };
        auto erf = _from_function([](const NdArray& x) { return np::erf(x); });
        std::vector<std::pair<std::string, NlReferenceFunction>> t{
            {"abs", f(&np::abs)},
            {"acos", &_arccos},
            {"acosh", &_arccosh},
            {"asin", &_arcsin},
            {"asinh", f(&np::arcsinh)},
            {"atan", f(&np::arctan)},
            {"atanh", &_arctanh},
            {"ceil", f(&np::ceil)},
            {"clip", &_clip},
            {"cos", f(&np::cos)},
            {"cosh", f(&np::cosh)},
            {"erf", erf},
            {"flexerf", erf},
            {"exp", f(&np::exp)},
            {"floor", f(&np::floor)},
            {"gelu", &_gelu},
            {"hard_sigmoid", &_hard_sigmoid},
            {"hard_swish", &_hard_swish},
            {"log", &_log},
            {"log_softmax", [](const NdArray& v, AILayer& l) { return _softmax(v, l, true); }},
            {"neg", [](const NdArray& v, AILayer&) { return np::negative(v); }},
            {"not", [](const NdArray& v, AILayer&) { return np::logical_not(v); }},
            {"reciprocal", &_reciprocal},
            {"relu", &_relu},
            // Halves away from zero, not to even.
            {"round",
             [](const NdArray& v, AILayer&) {
                 return np::multiply(np::sign(v), np::floor(np::add(np::abs(v), num(0.5))));
             }},
            {"rsqrt", &_rsqrt},
            {"selu", &_selu},
            {"sigmoid", [](const NdArray& v, AILayer&) { return sigmoid_of(v); }},
            {"sign", f(&np::sign)},
            {"sin", f(&np::sin)},
            {"sinh", f(&np::sinh)},
            {"softmax", [](const NdArray& v, AILayer& l) { return _softmax(v, l, false); }},
            {"softplus", &_softplus},
            {"softsign",
             [](const NdArray& v, AILayer&) { return np::divide(v, np::add(np::abs(v), num(1.0))); }},
            {"sqrt", &_sqrt},
            {"swish", [](const NdArray& v, AILayer&) { return np::multiply(v, sigmoid_of(v)); }},
            {"mish", [](const NdArray& v, AILayer& l) { return np::multiply(v, np::tanh(_softplus(v, l))); }},
            {"tan", f(&np::tan)},
            {"tanh", f(&np::tanh)},
        };
        return t;
    }();
    return table;
}

NdArray _nonlinearity(const NdArray& val, AILayer& layer) {
    const std::string name = layer.pop_attribute("nonlinearity").as_string();
    for (const auto& [key, fun] : nl_reference_functions())
        if (key == name) return fun(val, layer);
    throw NotImplementedError(fmt::format("Implementation for '{}' not available.", name));
}

// ---------------------------------------------------------------- integer tables

namespace {

// Fixed-point arithmetic on 32-bit raw values, as the framework's int8 kernels compute it.
constexpr std::int32_t kRawMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kRawMin = std::numeric_limits<std::int32_t>::min();

using fixed_point::high_mul;
using fixed_point::multiply_by_quantized_multiplier;
using fixed_point::quantize_multiplier;
using fixed_point::rounding_divide_by_pot;

std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// Multiplication by 2^exponent, saturating for left shifts and rounding for right shifts.
std::int32_t sat_shift(std::int32_t x, int exponent) {
    if (exponent > 0) {
        const std::int32_t threshold = static_cast<std::int32_t>((1U << (31 - exponent)) - 1U);
        if (x > threshold) return kRawMax;
        if (x < -threshold) return kRawMin;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << exponent);
    }
    return exponent < 0 ? rounding_divide_by_pot(x, -exponent) : x;
}

// exp(a) for a in [-1/4, 0), Q0.31 in and out.
std::int32_t exp_on_interval(std::int32_t a) {
    const std::int32_t constant_term = 1895147668;    // exp(-1/8)
    const std::int32_t constant_1_over_3 = 715827883;
    const std::int32_t x = wrap_add(a, 1 << 28);
    const std::int32_t x2 = high_mul(x, x);
    const std::int32_t x3 = high_mul(x2, x);
    const std::int32_t x4 = high_mul(x2, x2);
    const std::int32_t x4_over_4 = sat_shift(x4, -2);
    const std::int32_t poly =
        sat_shift(wrap_add(high_mul(wrap_add(x4_over_4, x3), constant_1_over_3), x2), -1);
    return wrap_add(constant_term, high_mul(constant_term, wrap_add(x, poly)));
}

// exp(a) for a <= 0 with `integer_bits` integer bits; Q0.31 result.
std::int32_t exp_on_negative_values(std::int32_t a, int integer_bits) {
    const int frac = 31 - integer_bits;
    const std::int32_t one_quarter = 1 << (frac - 2);
    const std::int32_t mask = one_quarter - 1;
    const std::int32_t a_mod = wrap_sub(a & mask, one_quarter);
    std::int32_t result = exp_on_interval(sat_shift(a_mod, integer_bits));
    const std::int32_t remainder = wrap_sub(a_mod, a);
    static const std::int32_t multipliers[7] = {1672461947, 1302514674, 790015084, 290630308,
                                                39332535,   720401,     242};
    for (int k = 0; k < 7; ++k) {
        const int exponent = k - 2;
        if (integer_bits > exponent && (remainder & (1 << (frac + exponent))))
            result = high_mul(result, multipliers[k]);
    }
    if (integer_bits > 5) {
        const std::int32_t clamp = -(1 << (36 - integer_bits));
        if (a < clamp) result = 0;
    }
    return a == 0 ? kRawMax : result;
}

// Newton-Raphson reciprocal of (1 + a) / 2 for a in [0, 1): x in Q2.29.
std::int32_t half_reciprocal(std::int32_t a) {
    const std::int64_t sum = static_cast<std::int64_t>(a) + kRawMax;
    const std::int32_t half_denominator = static_cast<std::int32_t>((sum + (sum >= 0 ? 1 : -1)) / 2);
    const std::int32_t f2_one = 1 << 29;
    std::int32_t x = wrap_add(1515870810, high_mul(half_denominator, -1010580540));
    for (int i = 0; i < 3; ++i) {
        const std::int32_t one_minus = wrap_sub(f2_one, high_mul(half_denominator, x));
        x = wrap_add(x, sat_shift(high_mul(x, one_minus), 2));
    }
    return x;
}

// 1 / (1 + a), Q0.31.
std::int32_t one_over_one_plus_x(std::int32_t a) { return sat_shift(half_reciprocal(a), 1); }
// (1 - a) / (1 + a), Q0.31.
std::int32_t one_minus_x_over_one_plus_x(std::int32_t a) {
    return sat_shift(wrap_sub(half_reciprocal(a), 1 << 29), 2);
}

// Logistic of a Q4.27 value, Q0.31 result.
std::int32_t fixed_logistic(std::int32_t a) {
    if (a == 0) return 1 << 30;
    const bool positive = a > 0;
    // 1 / (1 + exp(-|a|)): the logistic of |a|; a negative a takes its complement.
    const std::int32_t of_abs = one_over_one_plus_x(exp_on_negative_values(positive ? -a : a, 4));
    return positive ? of_abs : wrap_sub(kRawMax, of_abs);
}

// Tanh of a Q4.27 value, Q0.31 result.
std::int32_t fixed_tanh(std::int32_t a) {
    if (a == 0) return 0;
    const bool negative = a < 0;
    // exp(2n) for n = -|a|: the same raw value read with one more integer bit.
    const std::int32_t t = one_minus_x_over_one_plus_x(exp_on_negative_values(negative ? a : -a, 5));
    return negative ? -t : t;
}

struct InputRescale {
    std::int32_t multiplier = 0;
    int left_shift = 0;
    std::int32_t range_radius = 0;
};

// The input rescaling into Q4.27 that the framework prepares for its int8 sigmoid and tanh.
InputRescale prepare_input_rescale(double input_scale) {
    constexpr int kInputIntegerBits = 4;
    InputRescale r;
    const double real_multiplier = static_cast<double>(static_cast<float>(input_scale)) *
                                   static_cast<double>(1 << (31 - kInputIntegerBits));
    const double q = std::frexp(real_multiplier, &r.left_shift);
    r.multiplier = static_cast<std::int32_t>(std::round(q * static_cast<double>(1LL << 31)));
    const double max_input_rescaled = 1.0 * ((1 << kInputIntegerBits) - 1) *
                                      static_cast<double>(1LL << (31 - kInputIntegerBits)) /
                                      std::ldexp(1.0, r.left_shift);
    r.range_radius = static_cast<std::int32_t>(std::floor(max_input_rescaled));
    return r;
}

bool is_signed_int8_per_tensor(const AIFormat& f) {
    return f.is_signed() && f.is_quantized_integer(8) && f.get_scale() && f.get_scale()->size() == 1 &&
           f.get_zero() && f.get_zero()->size() == 1;
}

bool float32_equal(double a, double b) { return static_cast<float>(a) == static_cast<float>(b); }

// 16-bit fixed-point steps of the framework's int8 hard-swish kernel.
std::int16_t high_mul16(std::int16_t a, std::int16_t b, bool rounding) {
    if (a == b && a == std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::max();
    const std::int32_t ab = static_cast<std::int32_t>(a) * b;
    const std::int32_t nudge = rounding ? (ab >= 0 ? (1 << 14) : (1 - (1 << 14))) : 0;
    return static_cast<std::int16_t>((ab + nudge) / (1 << 15));
}
std::int16_t saturating_left_shift16(std::int16_t v, int amount) {
    const std::int64_t r = static_cast<std::int64_t>(v) * (1LL << amount);
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(r, -32768, 32767));
}
std::int16_t downscale_to_int16(std::int32_t m) {
    if (m >= std::numeric_limits<std::int32_t>::max() - (1 << 15)) return std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>((m + (1 << 15)) >> 16);
}

// HARD_SWISH's int8 codes: its prepare step's multipliers (float arithmetic) and reference kernel.
std::optional<std::vector<std::int64_t>> hard_swish_table(double in_scale_d, std::int64_t in_zero, double out_scale_d,
                                                          std::int64_t out_zero) {
    const float in_scale = static_cast<float>(in_scale_d), out_scale = static_cast<float>(out_scale_d);
    const float hires_input_scale = (1.0f / 128.0f) * in_scale;
    const float reluish_scale = 3.0f / 32768.0f;
    const auto [out_m32, out_exp] = quantize_multiplier(static_cast<double>(hires_input_scale / out_scale));
    const auto [relu_m32, relu_exp] = quantize_multiplier(static_cast<double>(hires_input_scale / reluish_scale));
    // The framework refuses an output multiplier above one.
    if (out_exp > 0) return std::nullopt;
    const std::int16_t out_m = downscale_to_int16(out_m32), relu_m = downscale_to_int16(relu_m32);
    std::vector<std::int64_t> table;
    for (int code = -128; code < 128; ++code) {
        const auto input = static_cast<std::int16_t>(code - in_zero);
        const auto hires = static_cast<std::int16_t>(input * (1 << 7));
        const std::int16_t preshift_out = high_mul16(hires, out_m, true);
        std::int16_t reluish = hires;
        if (relu_exp > 0) reluish = saturating_left_shift16(reluish, relu_exp - 1);
        reluish = high_mul16(reluish, relu_m, true);
        if (relu_exp > 0) reluish = saturating_left_shift16(reluish, 1);
        if (relu_exp < 0) reluish = static_cast<std::int16_t>(rounding_divide_by_pot(reluish, -relu_exp));
        reluish = static_cast<std::int16_t>((reluish + (1 << 15)) >> 1);
        const std::int16_t preshift = high_mul16(reluish, preshift_out, false);
        auto out = static_cast<std::int16_t>(rounding_divide_by_pot(preshift, -out_exp));
        out = static_cast<std::int16_t>(out + out_zero);
        table.push_back(std::clamp<std::int64_t>(out, -128, 127));
    }
    return table;
}

// LEAKY_RELU's int8 codes: two multipliers from float products, as its prepare step makes them.
std::vector<std::int64_t> leaky_relu_table(double in_scale_d, std::int64_t in_zero, double out_scale_d,
                                           std::int64_t out_zero, double alpha_d) {
    const float in_scale = static_cast<float>(in_scale_d), out_scale = static_cast<float>(out_scale_d);
    const float alpha = static_cast<float>(alpha_d);
    const auto [m_alpha, s_alpha] = quantize_multiplier(static_cast<double>(in_scale * alpha / out_scale));
    const auto [m_id, s_id] = quantize_multiplier(static_cast<double>(in_scale / out_scale));
    std::vector<std::int64_t> table;
    for (int code = -128; code < 128; ++code) {
        const auto input = static_cast<std::int32_t>(code - in_zero);
        const std::int64_t out = out_zero + (input >= 0 ? multiply_by_quantized_multiplier(input, m_id, s_id)
                                                        : multiply_by_quantized_multiplier(input, m_alpha, s_alpha));
        table.push_back(std::clamp<std::int64_t>(out, -128, 127));
    }
    return table;
}

// ABS's int8 codes: |code - zero point| requantised by one multiplier (float quotient of scales).
std::vector<std::int64_t> abs_table(double in_scale, std::int64_t in_zero, double out_scale, std::int64_t out_zero) {
    const auto [m, shift] =
        quantize_multiplier(static_cast<double>(static_cast<float>(in_scale) / static_cast<float>(out_scale)));
    std::vector<std::int64_t> table;
    for (int code = -128; code < 128; ++code) {
        const auto value = static_cast<std::int32_t>(code >= in_zero ? code - in_zero : in_zero - code);
        table.push_back(std::clamp<std::int64_t>(multiply_by_quantized_multiplier(value, m, shift) + out_zero, -128, 127));
    }
    return table;
}

// 1/sqrt(x) of an integer x > 1 as a Q31 multiplier and a shift: the framework's
// GetInvSqrtQuantizedMultiplierExp (Newton steps in Q3.28; x <= 1 answers the largest value).
std::pair<std::int32_t, int> inv_sqrt_multiplier_exp(std::int32_t input) {
    if (input <= 1) return {kRawMax, 0};
    int shift = 11;
    while (input >= (1 << 29)) {
        input /= 4;
        ++shift;
    }
    const int leading_zeros = __builtin_clz(static_cast<std::uint32_t>(input));
    const int pairs = (leading_zeros - 1) / 2 - 1;
    shift -= pairs;
    input = static_cast<std::int32_t>(static_cast<std::uint32_t>(input) << (2 * pairs));
    const std::int32_t half_input = sat_shift(input >> 1, -1);
    const std::int32_t half_three = (1 << 28) + (1 << 27);
    std::int32_t x = 1 << 28;
    for (int i = 0; i < 5; ++i) {
        const std::int32_t x3 = sat_shift(high_mul(high_mul(x, x), x), 6);
        x = sat_shift(wrap_sub(high_mul(half_three, x), high_mul(half_input, x3)), 3);
    }
    x = high_mul(x, 1518500250);  // sqrt(2) / 2
    if (shift < 0) {
        x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << -shift);
        shift = 0;
    }
    return {x, -shift};
}

// RSQRT's int8 codes: the integer inverse square root of code - zero point, rescaled by
// 1 / (sqrt(input scale) * output scale); a zero input gives 127. Below the zero point the framework
// stops; those codes take the float function's value.
std::vector<double> rsqrt_table(double in_scale, std::int64_t in_zero, double out_scale, std::int64_t out_zero,
                                const std::vector<double>& below_zero) {
    const auto [m, s] = quantize_multiplier(1.0 / (std::sqrt(static_cast<double>(static_cast<float>(in_scale))) *
                                                   static_cast<double>(static_cast<float>(out_scale))));
    std::vector<double> table;
    for (int code = -128; code < 128; ++code) {
        const std::int64_t value = code - in_zero;
        if (value < 0) {
            table.push_back(below_zero[static_cast<std::size_t>(code + 128)]);
        } else if (value == 0) {
            table.push_back(127);
        } else {
            const auto [im, is] = inv_sqrt_multiplier_exp(static_cast<std::int32_t>(value));
            const std::int32_t data = multiply_by_quantized_multiplier(1, im, is + 20);
            const std::int64_t out = multiply_by_quantized_multiplier(data, m, s - 20) + out_zero;
            table.push_back(static_cast<double>(std::clamp<std::int64_t>(out, -128, 127)));
        }
    }
    return table;
}

}  // namespace

std::optional<std::vector<std::int64_t>> framework_integer_lut(const std::string& nonlinearity,
                                                               const AIFormat& in_format,
                                                               const AIFormat& out_format,
                                                               std::optional<double> leaky_alpha) {
    const bool is_sigmoid = nonlinearity == "sigmoid";
    const bool is_tanh = nonlinearity == "tanh";
    const bool is_hard_swish = nonlinearity == "hard_swish";
    const bool is_leaky = nonlinearity == "relu" && leaky_alpha.has_value();
    const bool is_abs = nonlinearity == "abs";
    if (!is_sigmoid && !is_tanh && !is_hard_swish && !is_leaky && !is_abs) return std::nullopt;
    if (!is_signed_int8_per_tensor(in_format) || !is_signed_int8_per_tensor(out_format))
        return std::nullopt;
    const double out_scale = out_format.get_scale()->front();
    const std::int64_t out_zero = out_format.get_zero()->front().as_int();
    if (is_hard_swish || is_leaky || is_abs) {
        const double in_scale = in_format.get_scale()->front();
        const std::int64_t in_zero = in_format.get_zero()->front().as_int();
        if (is_abs) return abs_table(in_scale, in_zero, out_scale, out_zero);
        if (is_hard_swish) return hard_swish_table(in_scale, in_zero, out_scale, out_zero);
        return leaky_relu_table(in_scale, in_zero, out_scale, out_zero, *leaky_alpha);
    }
    // The framework's integer kernels write a fixed output quantisation.
    if (is_sigmoid && !(float32_equal(out_scale, 1.0 / 256) && out_zero == -128)) return std::nullopt;
    if (is_tanh && !(float32_equal(out_scale, 1.0 / 128) && out_zero == 0)) return std::nullopt;

    const double in_scale = in_format.get_scale()->front();
    const std::int64_t in_zero = in_format.get_zero()->front().as_int();
    const InputRescale r = prepare_input_rescale(in_scale);
    std::vector<std::int64_t> table;
    table.reserve(256);
    for (int code = -128; code < 128; ++code) {
        const std::int64_t input = code - in_zero;
        std::int64_t out;
        if (input <= -r.range_radius) {
            out = -128;
        } else if (input >= r.range_radius) {
            out = 127;
        } else {
            const std::int32_t q4 =
                multiply_by_quantized_multiplier(static_cast<std::int32_t>(input), r.multiplier, r.left_shift);
            if (is_sigmoid) {
                out = static_cast<std::int64_t>(rounding_divide_by_pot(fixed_logistic(q4), 31 - 8)) - 128;
            } else {
                out = rounding_divide_by_pot(fixed_tanh(q4), 31 - 7);
            }
            out = std::min<std::int64_t>(127, std::max<std::int64_t>(-128, out));
        }
        table.push_back(out);
    }
    return table;
}

std::optional<std::vector<std::int64_t>> framework_relu_lut(const std::string& tflite_operator,
                                                            const AIFormat& in_format, const AIFormat& out_format) {
    const bool relu = tflite_operator == "RELU", relu6 = tflite_operator == "RELU6";
    const bool relu_n1_to_1 = tflite_operator == "RELU_N1_TO_1";
    if (!relu && !relu6 && !relu_n1_to_1) return std::nullopt;
    if (!is_signed_int8_per_tensor(in_format) || !is_signed_int8_per_tensor(out_format)) return std::nullopt;
    const float in_scale = static_cast<float>(in_format.get_scale()->front());
    const float out_scale = static_cast<float>(out_format.get_scale()->front());
    const std::int64_t in_zero = in_format.get_zero()->front().as_int();
    const std::int64_t out_zero = out_format.get_zero()->front().as_int();
    std::vector<std::int64_t> table;
    table.reserve(256);
    if (relu6) {
        // The input's codes of 0 and 6; the codes between pass unchanged whatever the output's scale.
        const std::int64_t six = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::round(6.0f / in_scale)) + in_zero, -128, 127);
        for (int code = -128; code < 128; ++code) table.push_back(std::clamp<std::int64_t>(code, in_zero, std::max(in_zero, six)));
        return table;
    }
    const auto [m, shift] = quantize_multiplier(static_cast<double>(in_scale / out_scale));
    const float lo_real = relu ? 0.0f : -1.0f;
    const std::int64_t lo = std::max<std::int64_t>(-128, out_zero + static_cast<std::int64_t>(std::round(lo_real / out_scale)));
    const std::int64_t hi =
        relu ? 127 : std::min<std::int64_t>(127, out_zero + static_cast<std::int64_t>(std::round(1.0f / out_scale)));
    for (int code = -128; code < 128; ++code) {
        const std::int64_t v = out_zero + multiply_by_quantized_multiplier(static_cast<std::int32_t>(code - in_zero), m, shift);
        table.push_back(std::max(lo, std::min(hi, v)));
    }
    return table;
}

std::optional<std::vector<double>> framework_rsqrt_lut(const AIFormat& in_format, const AIFormat& out_format,
                                                       const std::vector<double>& below_zero) {
    if (!is_signed_int8_per_tensor(in_format) || !is_signed_int8_per_tensor(out_format) || below_zero.size() != 256)
        return std::nullopt;
    return rsqrt_table(in_format.get_scale()->front(), in_format.get_zero()->front().as_int(),
                       out_format.get_scale()->front(), out_format.get_zero()->front().as_int(), below_zero);
}

}  // namespace corvane
