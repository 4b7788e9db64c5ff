// Repair of degenerate quantisation scales (+inf or 0) that exporters give to all-zero weights:
// such a channel gets scale 1.0 and its bias the input scale, so that the kernels' requantisation
// stays finite.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

bool degenerate(double s) { return s == 0.0 || s == std::numeric_limits<double>::infinity(); }

bool has_degenerate(const AIFormatPtr& f) {
    if (!f || !f->is_quantized_integer(AIBitSizes::any())) return false;
    const auto s = f->get_scale(std::vector<double>{});
    return std::any_of(s.begin(), s.end(), degenerate);
}

bool whole_tensor_degenerate(const std::vector<double>& s) { return s.size() == 1 && degenerate(s[0]); }

// The format with new scales, as a new object: the old one may be shared with other keys or layers.
AIFormatPtr with_scales(const AIFormatPtr& f, std::vector<double> scales) {
    auto copy = std::make_shared<AIFormat>(*f);
    copy->set_scale(std::move(scales));
    return copy;
}

std::string list_text(const std::vector<double>& v) {
    std::vector<std::string> parts;
    for (double d : v) parts.push_back(fmt::format("{}", d));
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

bool Conv2D::_weights_formats_can_be_fixed() const {
    bool to_be_fixed = has_degenerate(get_format("weights"));
    if (get_attribute("use_bias").truthy() && has_degenerate(get_format("bias"))) to_be_fixed = true;
    return to_be_fixed;
}

bool Conv2D::_optimize_formats_fixer() {
    const bool use_bias = get_attribute("use_bias").truthy();
    const AIFormatPtr bias_format = has_format("bias") ? get_format("bias") : nullptr;
    const std::vector<double> bias_scales = bias_format ? bias_format->get_scale(std::vector<double>{}) : std::vector<double>{};
    const std::vector<double> in_scales = get_format("in_0")->get_scale(std::vector<double>{});
    const AIFormatPtr weight_format = get_format("weights");
    if (!weight_format->is_quantized_integer(AIBitSizes::any())) return false;
    ai_assert(!in_scales.empty(), fmt::format("{} has no input scale", get_name()));
    const double input_scale = in_scales[0];
    const std::vector<double> weights_scales = weight_format->get_scale(std::vector<double>{});
    const ParamList& params = get_params();
    ai_assert(!params.empty() && params[0]->at("values").is_array(), fmt::format("{} has no weight values", get_name()));
    const NdArray& weights = *params[0]->at("values").as_array();

    if (whole_tensor_degenerate(weights_scales)) {
        if (Logger* log = get_logger())
            log->debug(fmt::format("Scale of weights of {} is {}", get_name(), list_text(weights_scales)));
        const auto values = weights.to_doubles();
        if (std::any_of(values.begin(), values.end(), [](double v) { return v != 0.0; }))
            throw InvalidModelError(fmt::format("Value different from 0 in weights of {} which have infinite scale", get_name()));
        // Both checks before the first write: a refusal leaves the formats as they were.
        if (use_bias && !whole_tensor_degenerate(bias_scales))
            throw InvalidModelError(fmt::format("Unexpected bias scale: {}", list_text(bias_scales)));
        set_format("weights", with_scales(weight_format, {1.0}));
        if (use_bias) set_format("bias", with_scales(bias_format, {input_scale}));
        return true;
    }

    const bool weights_degenerate = std::any_of(weights_scales.begin(), weights_scales.end(), degenerate);
    const bool bias_degenerate = use_bias && std::any_of(bias_scales.begin(), bias_scales.end(), degenerate);
    if (!weights_degenerate && !bias_degenerate) return false;

    const AIShapePtr& shape = get_weight_shapes(Implementation::DL).at("weights");
    const AIShapeMap channel_axis =
        get_attribute("is_depthwise", Value(false)).truthy() ? AIShapeMap::CH_IN : AIShapeMap::CH;
    const ShapeMap& map = shape->get_shape_map();
    const auto at = std::find(map.begin(), map.end(), channel_axis);
    ai_assert(at != map.end(), fmt::format("{}: weights {} have no channel axis", get_name(), shape->str()));
    const int channel_position = static_cast<int>(at - map.begin());
    std::vector<int> transpose_arg{channel_position};
    for (int i = 0; i < static_cast<int>(map.size()); ++i)
        if (i != channel_position) transpose_arg.push_back(i);
    const std::vector<double> by_channel = weights.transpose(transpose_arg).to_doubles();
    const std::int64_t channels = weights.shape()[static_cast<std::size_t>(channel_position)];
    const std::size_t per_channel = channels > 0 ? by_channel.size() / static_cast<std::size_t>(channels) : 0;
    std::vector<double> bias_values;
    if (use_bias) {
        ai_assert(params.size() > 1 && params[1]->at("values").is_array(), fmt::format("{} has no bias values", get_name()));
        bias_values = params[1]->at("values").as_array()->to_doubles();
    }
    auto bias_scale_at = [&](std::size_t i) {
        if (i >= bias_scales.size())
            throw InvalidModelError(fmt::format("{} has {} bias scales for {} weight scales", get_name(), bias_scales.size(),
                                         weights_scales.size()));
        return bias_scales[i];
    };

    std::vector<double> new_weights_scales, new_bias_scales;
    for (std::size_t c = 0; c < weights_scales.size(); ++c) {
        const double scale = weights_scales[c];
        if (degenerate(scale)) {
            for (std::size_t k = 0; k < per_channel && c < static_cast<std::size_t>(channels); ++k) {
                const double v = by_channel[c * per_channel + k];
                if (v != 0.0)
                    throw InvalidModelError(fmt::format("Unexpected value {} with scale {} in weights of channel {} of {}", v,
                                                 scale, c, get_name()));
            }
            new_weights_scales.push_back(1.0);
            if (use_bias) {
                if (!degenerate(bias_scale_at(c)))
                    throw InvalidModelError(fmt::format("Unexpected bias scale for channel {} of {} (weight scale is {})", c,
                                                 get_name(), scale));
                new_bias_scales.push_back(input_scale);
            }
        } else {
            new_weights_scales.push_back(scale);
            if (use_bias) {
                const double b = bias_scale_at(c);
                if (!degenerate(b)) {
                    new_bias_scales.push_back(b);
                } else if (c < bias_values.size() && bias_values[c] == 0.0) {
                    new_bias_scales.push_back(input_scale * scale);
                } else {
                    throw InvalidModelError(fmt::format("Unexpected bias scale for channel {} of {} (weight scale is {})", c,
                                                 get_name(), scale));
                }
            }
        }
    }
    const bool changed = new_weights_scales != weights_scales || (use_bias && new_bias_scales != bias_scales);
    set_format("weights", with_scales(weight_format, std::move(new_weights_scales)));
    if (use_bias) set_format("bias", with_scales(bias_format, std::move(new_bias_scales)));
    return changed;
}

}  // namespace corvane
