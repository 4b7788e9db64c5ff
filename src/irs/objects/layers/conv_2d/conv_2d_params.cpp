// The parameters a convolution kernel reads beyond the model's.
#include <fmt/format.h>

#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"

namespace corvane {

namespace {

bool flag(const AILayer& layer, const char* name) { return layer.get_attribute(name, Value(false)).truthy(); }

}  // namespace

bool Conv2D::add_missing_parameters() {
    const std::string scheme = get_quant_scheme("c_");
    const bool use_threshold = flag(*this, "use_threshold");
    const AIFormat& c_in = *get_format("c_in_0");
    const AIFormat& c_out = *get_format("c_out_0");
    const bool binary_in = c_in.is_minus_plus_one();
    // The 8-bit-input binary-output threshold and the binary-input scale and offset.
    if (!use_threshold && (scheme == "conv2d_is8os1ws8" ||
                           ((binary_in || c_out.is_minus_plus_one()) && !flag(*this, "use_scale_offset"))))
        throw NotImplementedError(
            fmt::format("missing parameters (thresholds, scale and offset) of the binary convolution {} ({})",
                        get_name(), scheme));
    if (use_threshold) return false;
    // A {-1, +1} input with a {-1, +1}, float or 8-bit output reads no bias.
    if (binary_in && (c_out.is_minus_plus_one() || c_out.is_float() || c_out.is_quantized_integer(8))) return false;
    const bool had_bias = flag(*this, "use_bias");
    _add_zero_bias();
    return flag(*this, "use_bias") != had_bias;
}

}  // namespace corvane
