// The per-channel thresholds of the binary-output convolution kernels, which compare the sum
// against a threshold instead of scaling it.
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ai_enum.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// Turns each output channel's offset and scale into one signed 32-bit threshold and stores the
// list as the layer's second parameter record. The formats pick one of two formulas, for
// plus-minus-one or 16-bit inputs with plus-minus-one weights; another combination throws. Results
// gather in local vectors and pass the range checks before the layer's format, shape and
// parameters are touched, so a refused layer keeps its old state.
void Conv2D::compute_threshold(const std::vector<double>& new_offset_values, const std::vector<double>& new_scale_values,
                               std::int64_t channel_input, std::int64_t channel_output, const AIShapePtr& param_shape) {
    const Value use_threshold = get_attribute("use_threshold", Value(false));
    if (!use_threshold.truthy()) throw AssertionError(fmt::format("use_threshold is: {}", use_threshold.repr()));
    if (get_attribute("use_scale_offset", Value(false)).truthy())
        throw AssertionError("use_threshold and use_scale_offset can't coexists");
    // The loops below index both vectors by channel, so these may be longer than channel_output
    // but not shorter; entries past it are ignored.
    ai_assert(static_cast<std::int64_t>(new_offset_values.size()) >= channel_output &&
                  static_cast<std::int64_t>(new_scale_values.size()) >= channel_output,
              fmt::format("{}: {} thresholds asked of {} offsets and {} scales", get_name(), channel_output,
                          new_offset_values.size(), new_scale_values.size()));
    const bool is1 = is_convolution() && get_format("in_0")->is_minus_plus_one() && get_format("weights")->is_minus_plus_one();
    const bool is16 = !is1 && is_convolution() && get_format("in_0")->is_quantized_integer(16) &&
                      get_format("weights")->is_minus_plus_one();
    // Each value is stored in single precision, as the kernels' reference computes it: the
    // tolerance survives only for small magnitudes.
    std::vector<float> tmp(static_cast<std::size_t>(std::max<std::int64_t>(channel_output, 0)), 0.0f);
    std::vector<double> exact;
    if (is1) {
        // Input channels are rounded up to a multiple of 32: 40 channels give 64, so a 3x3 filter
        // starts from 64 * 9 = 576, and a q of 10.5 leaves 565.5 before the tolerance.
        const std::int64_t pad32 = ((channel_input + 31) / 32) * 32;
        std::int64_t taps = 1;
        for (auto k : conv_values::ints(get_attribute("filter_size"))) taps *= k;
        const bool depthwise = get_attribute("is_depthwise", Value(false)).truthy();
        for (std::size_t i = 0; i < tmp.size(); ++i) {
            // A zero scale gives an infinity or a NaN here, which the range checks below refuse
            // before the cast to int32.
            const double q = new_offset_values[i] / new_scale_values[i];
            if (!depthwise) {
                tmp[i] = static_cast<float>(static_cast<double>(pad32 * taps) - q + AI_FLOAT_TOLERANCE);
            } else {
                tmp[i] = static_cast<float>(static_cast<double>(taps) - q + AI_FLOAT_TOLERANCE);
                // Negative values move down by one more before the floor: -2.5 becomes -3.5 and
                // ends as -4.
                if (tmp[i] < 0.0f) tmp[i] = tmp[i] - 1.0f;
            }
        }
        const Value pad_value = get_attribute("pad_value", Value(1));
        const bool pad_zero = (pad_value.is_int() && pad_value.as_int() == 0) ||
                              (pad_value.is_number() && pad_value.as_double() == 0.0);
        // Doubling comes before the floor, so a half survives as a unit: 565.5 becomes 1131, where
        // flooring first would give 1130.
        if (_is_conv2d() || (depthwise && pad_zero && has_pad()))
            for (auto& t : tmp) t = t * 2.0f;
    } else if (is16) {
        // The 16-bit kernel's sum is an integer and reaches the threshold for +1: the sum at which
        // scale * sum + offset is 0, rounded up in double precision and without a tolerance, so
        // that a sum exactly there gives +1 (sign(0)) and thresholds past 2^24 keep their units.
        for (std::size_t i = 0; i < tmp.size(); ++i) {
            // An offset of -5 and a scale of 2 give 2.5, hence 3; an offset of 5 gives -2.5, hence
            // -2. tmp keeps a single-precision copy for the checks and the message, while the
            // stored threshold comes from exact.
            exact.push_back(std::ceil(-new_offset_values[i] / new_scale_values[i]));
            tmp[i] = static_cast<float>(exact.back());
        }
    } else {
        throw AssertionError("Compute threshold is defined only for is1os1ws1 and is16os1ws1 quant. scheme");
    }
    auto text = [&] {
        std::vector<std::string> parts;
        for (float t : tmp) parts.push_back(fmt::format("{}", t));
        return "[" + fmt::format("{}", fmt::join(parts, " ")) + "]";
    };
    // A NaN fails both comparisons, so it is refused too.
    for (float t : tmp)
        if (!(t > -2147483648.0f)) throw AssertionError("Threshold cannot be casted to int32, threhsold value: " + text());
    // 2147483647.0f rounds to 2^31 as a float, so the next float below it, 2147483520, is the
    // largest value let through.
    for (float t : tmp)
        if (!(t < 2147483647.0f)) throw AssertionError("Threshold cannot be casted to int32, threhsold value: " + text());
    for (double t : exact)
        if (!(t >= -2147483648.0 && t <= 2147483647.0))
            throw AssertionError("Threshold cannot be casted to int32, threhsold value: " + text());
    std::vector<std::int32_t> threshold;
    for (std::size_t i = 0; i < tmp.size(); ++i)
        threshold.push_back(static_cast<std::int32_t>(is1 ? std::floor(tmp[i]) : exact[i]));

    ai_assert(!get_params().empty() && get_params()[0], fmt::format("{}: no weights record to keep", get_name()));
    set_format("threshold", std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32));
    get_weight_shapes(Implementation::DL).insert_or_assign("threshold", param_shape);
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_values<std::int32_t>(
                                           threshold, NdShape{static_cast<std::int64_t>(threshold.size())}))));
    // The list is replaced as a whole by the weights record and the new one, so any further record
    // the layer held is dropped.
    set_params({get_params()[0], record});
    if (Logger* l = get_logger()) l->debug(fmt::format("threshold values: [{}]", fmt::join(threshold, " ")));
}

}  // namespace corvane
