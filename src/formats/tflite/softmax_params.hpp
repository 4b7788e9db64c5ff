// Fixed-point parameters of an integer softmax: the multiplier that scales input differences,
// its left shift, and the smallest input difference still taken into account.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace corvane {

class Logger;

struct SoftmaxParams {
    std::int64_t quantized_multiplier = 0;
    int left_shift = 0;
    std::int64_t diff_min = 0;
    bool operator==(const SoftmaxParams&) const = default;
};

// Beta 0: a multiplier of 0 (every value of a row alike). IndexError when beta * input_scale is
// otherwise at most 2^-31 (no multiplier above 1 exists). One debug
// record when `logger` is given.
SoftmaxParams get_softmax_params(double beta, double input_scale, bool single_rounding = false,
                                 Logger* logger = nullptr);

// The same for the int8 softmax layer `layer`: where no multiplier exists, a NotImplementedError
// naming the layer and why (the kernel's input multiplier has no fixed-point form).
SoftmaxParams get_layer_softmax_params(const std::string& layer, double beta, double input_scale,
                                       Logger* logger = nullptr);

// The int16 softmax's multiplier and shift: input differences scaled by beta * input_scale so
// that [-65535, 0] covers [-10, 0] (the range of its exponential table), as TFLite's
// QuantizeMultiplier encodes it. Beta 0 is (0, 0): every value of a row alike.
std::pair<std::int32_t, int> get_int16_softmax_params(double beta, double input_scale);

// The five int32 parameters of the integer log-softmax (beta 1, differences scaled to Q5.26): the
// input multiplier and its left shift, the reverse multiplier and its (non-positive) shift that map a
// Q5.26 value back to input differences, and the smallest difference taken into account.
struct LogSoftmaxParams {
    std::int32_t input_multiplier = 0;
    int input_left_shift = 0;
    std::int32_t reverse_multiplier = 0;
    int reverse_shift = 0;
    std::int64_t diff_min = 0;
    bool operator==(const LogSoftmaxParams&) const = default;
};

// NotImplementedError when the input scale is at most 2^-26 (no multiplier above one), or so close
// to it that the reverse multiplier would not be below one.
LogSoftmaxParams get_log_softmax_params(double input_scale);

// A multiplier as a Q0.31 mantissa and a left shift; AssertionError when the shift would be
// negative (multipliers below 0.5 that do not flush to zero).
std::pair<std::int64_t, int> _quantize_multiplier_greater_than_one(double double_multiplier);

// floor((2^input_bits - 1) * 2^(total_signed_bits - input_bits) / 2^input_left_shift).
std::int64_t _calculate_input_radius(int input_bits, int input_left_shift, int total_signed_bits = 31);

}  // namespace corvane
