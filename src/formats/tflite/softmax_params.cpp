#include "formats/tflite/softmax_params.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/fixed_point.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

std::pair<std::int64_t, int> _quantize_multiplier_greater_than_one(double double_multiplier) {
    if (double_multiplier == 0.0) return {0, 0};
    int shift = 0;
    const double q = std::frexp(double_multiplier, &shift);
    // Halfway cases away from zero, as the framework's QuantizeMultiplier rounds (the default
    // rounding mode would take the even neighbour and shift the integer softmax's inputs).
    auto q_fixed = static_cast<std::int64_t>(std::round(q * 2147483648.0));
    ai_assert(q_fixed <= 2147483648LL);
    if (q_fixed == 2147483648LL) {
        q_fixed /= 2;
        ++shift;
    }
    if (shift < -31) {
        shift = 0;
        q_fixed = 0;
    } else if (shift > 30) {
        shift = 30;
        q_fixed = 2147483647LL;
    }
    ai_assert(shift >= 0);
    return {q_fixed, shift};
}

std::int64_t _calculate_input_radius(int input_bits, int input_left_shift, int total_signed_bits) {
    const double max_input_rescaled = (std::ldexp(1.0, input_bits) - 1.0) *
                                      std::ldexp(1.0, total_signed_bits - input_bits) /
                                      std::ldexp(1.0, input_left_shift);
    return static_cast<std::int64_t>(std::floor(max_input_rescaled));
}

SoftmaxParams get_softmax_params(double beta, double input_scale, bool single_rounding, Logger* logger) {
    const double max_real_multiplier = single_rounding ? 1073741823.0 : 2147483647.0;
    std::optional<std::pair<double, int>> chosen;
    const double scaled = beta * input_scale;
    // A quantised input's scale is positive and finite: any other states no values.
    if (!(std::isfinite(input_scale) && input_scale > 0.0))
        throw InvalidModelError(
            fmt::format("Softmax input scale {} is not a positive finite number", py::float_repr(input_scale)));
    // Beta 0 (a model that leaves the options out reads the schema's 0): every difference scales
    // to 0, each row's values weigh alike, as the framework's interpreter gives them.
    if (beta == 0.0 && input_scale > 0.0) return {0, 0, -_calculate_input_radius(5, 0, 31)};
    for (int input_bits = 0; input_bits <= 5; ++input_bits) {
        const double m = std::min(scaled * std::ldexp(1.0, 31 - input_bits), max_real_multiplier);
        if (m > 1.0) chosen = {m, input_bits};
    }
    if (!chosen) {
        throw IndexError(fmt::format("No softmax multiplier above 1 for beta {} and input scale {}",
                                     py::float_repr(beta), py::float_repr(input_scale)));
    }
    const auto [overall_real_multiplier, input_bits] = *chosen;
    const auto [quantized_multiplier, left_shift] = _quantize_multiplier_greater_than_one(overall_real_multiplier);
    const std::int64_t diff_min = -_calculate_input_radius(input_bits, left_shift, 31);
    if (logger) {
        logger->debug(py::percent_format(
            "---[get_softmax_params] beta(%f) scale(%f) overall_real_multiplier(%f) input_bits(%d) -> "
            "quantized_multiplier(%d) left_shift(%d) diff_min(%d)",
            {beta, input_scale, overall_real_multiplier, input_bits, quantized_multiplier, left_shift, diff_min}));
    }
    return {quantized_multiplier, left_shift, diff_min};
}

SoftmaxParams get_layer_softmax_params(const std::string& layer, double beta, double input_scale, Logger* logger) {
    try {
        return get_softmax_params(beta, input_scale, false, logger);
    } catch (const IndexError&) {
        // A model can hold such a scale (a subnormal one): a limit of the integer kernel, not a fault of ours.
        throw NotImplementedError(fmt::format(
            "Softmax {} over int8 with input scale {} and beta {}: beta x scale x 2^31 is not above 1, so the "
            "integer kernel's input multiplier has no fixed-point form",
            layer, py::float_repr(input_scale), py::float_repr(beta)));
    }
}

std::pair<std::int32_t, int> get_int16_softmax_params(double beta, double input_scale) {
    return fixed_point::quantize_multiplier(input_scale * beta / (10.0 / 65535.0));
}

LogSoftmaxParams get_log_softmax_params(double input_scale) {
    constexpr int kScaledDiffIntegerBits = 5;
    const double real = std::min(input_scale * std::ldexp(1.0, 31 - kScaledDiffIntegerBits), 2147483647.0);
    // Plain QuantizeMultiplier (no cap on the shift): the framework's preparation for this kernel.
    const auto [multiplier, left_shift] = fixed_point::quantize_multiplier(real);
    const double reverse = real > 1.0 ? std::ldexp(1.0, 31 - left_shift) / static_cast<double>(multiplier) : 1.0;
    if (!(real > 1.0) || !(reverse < 1.0))
        throw NotImplementedError(fmt::format("LOG_SOFTMAX over int8 with input scale {}: the integer kernel needs "
                                              "a scale above 2^-26",
                                              py::float_repr(input_scale)));
    const auto [reverse_multiplier, reverse_shift] = fixed_point::quantize_multiplier(reverse);
    ai_assert(reverse_shift <= 0 && left_shift >= 0);
    return {multiplier, left_shift, reverse_multiplier, reverse_shift,
            -_calculate_input_radius(kScaledDiffIntegerBits, left_shift, 31)};
}

}  // namespace corvane
