#include "irs/objects/layers/bases/computation_layer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/c_lite_tag.hpp"
#include "core/ir_debug.hpp"
#include "irs/helpers/c_text.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

void check_direction(Direction direction) {
    ai_assert(direction == Direction::INPUT || direction == Direction::OUTPUT,
              "Direction must be either INPUT or OUTPUT");
}

bool shifts_in_kernel_range(const std::vector<double>& shifts) {
    for (double s : shifts)
        if (!(s >= 0.0 && s <= 255.0)) return false;
    return true;
}

// The uint8 array the kernels take; a shift outside 0..255 would wrap (-2 -> 254) into a
// wrong kernel parameter, so it is refused.
NdArrayPtr to_uint8_shifts(const std::vector<double>& shifts, const std::string& what, const AILayer& layer) {
    for (double s : shifts)
        if (!(s >= 0.0 && s <= 255.0))
            throw ValueError(fmt::format(
                "Fixed-point {} shift {} of layer {} is outside 0..255: the 16-bit fixed-point kernel cannot be used",
                what, py_float_repr(s), layer.get_name()));
    return std::make_shared<NdArray>(
        NdArray::from_doubles(shifts, {static_cast<std::int64_t>(shifts.size())}, DType::UInt8));
}

const std::vector<double>& scales_of(const AIFormatPtr& fmt, const std::string& key) {
    ai_assert(fmt != nullptr, fmt::format("format {} is none", key));
    const auto& scale = fmt->get_scale();
    ai_assert(scale.has_value(), fmt::format("format {} has no scale", key));
    return *scale;
}

// The scale list of a format, or none.
const std::vector<double>* scale_ptr(const AIFormatPtr& fmt) {
    return fmt && fmt->get_scale().has_value() ? &*fmt->get_scale() : nullptr;
}

std::string shift_list_text(const Value& shifts) {
    std::vector<std::int64_t> values;
    if (shifts.is_array()) {
        values = shifts.as_array()->to_int64s();
    } else {
        for (const Value& v : shifts.as_list()) values.push_back(v.as_int());
    }
    return fmt::format("{}", fmt::join(values, ", "));
}

}  // namespace

bool is_all_pow2_array(const std::vector<double>* values) {
    if (values == nullptr || values->empty()) return false;
    for (double v : *values) {
        if (!(v > 0.0) || !std::isfinite(v)) return false;
        int exp = 0;
        if (std::frexp(v, &exp) != 0.5) return false;
    }
    return true;
}

bool is_all_one_array(const std::vector<double>* values) {
    if (values == nullptr || values->empty()) return false;
    for (double v : *values)
        if (v != 1.0) return false;
    return true;
}

std::vector<int> ComputationLayer::get_independent_formats_idx(Direction direction) const {
    check_direction(direction);
    return _no_independent_formats(direction);
}

std::int64_t ComputationLayer::get_io_byte_size(const std::string& io_id, const AIShape* io_shape) const {
    const std::string key = has_format("c_" + io_id) ? "c_" + io_id : io_id;
    const AIFormatPtr& io_fmt = get_format(key);
    const AIShape* shape = io_shape;
    if (shape == nullptr) {
        Direction direction;
        std::string marker;
        if (io_id.find("in") != std::string::npos) {
            direction = Direction::INPUT;
            marker = "in_";
        } else if (io_id.find("out") != std::string::npos) {
            direction = Direction::OUTPUT;
            marker = "out_";
        } else {
            throw ValueError(fmt::format("get_io_byte_size: invalid id {}", io_id));
        }
        // The text between the first marker and the next one, as a decimal index.
        const auto first = io_id.find(marker);
        if (first == std::string::npos)
            throw IndexError(fmt::format("get_io_byte_size: no port index in {}", io_id));
        const auto start = first + marker.size();
        const auto next = io_id.find(marker, start);
        const std::string text = io_id.substr(start, next == std::string::npos ? std::string::npos : next - start);
        std::int64_t idx = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), idx);
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
            throw ValueError(fmt::format("invalid port index '{}' in {}", text, io_id));
        const ShapeList& shapes = get_shapes(direction, Implementation::C);
        const auto n = static_cast<std::int64_t>(shapes.size());
        if (idx < 0) idx += n;
        if (idx < 0 || idx >= n) throw IndexError(fmt::format("{}: index out of range of the layer's ports", io_id));
        shape = shapes[static_cast<std::size_t>(idx)].get();
        ai_assert(shape != nullptr, fmt::format("shape of {} of {} is not set", io_id, get_name()));
    }
    const std::int64_t io_size = shape->get_padded_sample_size(io_fmt.get(), true);
    ir_debug(get_logger(), fmt::format("---[get_io_byte_size]: id:{} shape:{} fmt:{} size:{}", io_id, shape->str(),
                                       io_fmt ? io_fmt->str() : "None", io_size));
    return io_size;
}

void ComputationLayer::set_fxp_shift_attributes() {
    ai_assert(has_format("c_weights"), fmt::format("Layer {} has no 'c_weights' in its formats", str()));
    const std::vector<double> weights_scales = scales_of(get_format("c_weights"), "c_weights");
    const ShapeList& out_shapes = get_shapes(Direction::OUTPUT, Implementation::C);
    ai_assert(!out_shapes.empty() && out_shapes[0] != nullptr,
              fmt::format("Layer {} has no generated-code output shape", get_name()));
    const std::int64_t out_channels = out_shapes[0]->get_value(AIShapeMap::CH);
    const std::vector<double> out_scale = scales_of(get_format("c_out_0"), "c_out_0");

    set_attribute("shifts", Value(to_uint8_shifts(c_text::get_fixed_point_shifts(out_scale, weights_scales, out_channels),
                                                  "weights", *this)));

    Value bias_shifts;
    const AIFormatPtr bias_fmt = has_format("c_bias") ? get_format("c_bias") : AIFormatPtr();
    if (bias_fmt != nullptr && bias_fmt->get_scale().has_value()) {
        std::vector<std::string> formats;
        for (const auto& [key, f] : get_formats()) formats.push_back(fmt::format("'{}': {}", key, f ? f->str() : "None"));
        ir_debug(get_logger(), fmt::format("Formats\n{{{}}}", fmt::join(formats, ", ")));
        const std::vector<double> bias_scales = *bias_fmt->get_scale();
        std::vector<std::string> scale_texts;
        for (double v : bias_scales) scale_texts.push_back(py_float_repr(v));
        ir_debug(get_logger(), fmt::format("Scales\n[{}]", fmt::join(scale_texts, " ")));
        bias_shifts = Value(to_uint8_shifts(c_text::get_fixed_point_shifts(out_scale, bias_scales, out_channels), "bias", *this));
    } else {
        bias_shifts = Value(ValueList(static_cast<std::size_t>(out_channels), Value(0)));
    }
    set_attribute("bias_shifts", std::move(bias_shifts));
}

bool ComputationLayer::has_fxp_supported_params_scales() const {
    const AIFormatPtr& w_fmt = get_format("weights");
    const bool fxp_w = is_all_pow2_array(scale_ptr(w_fmt));
    bool fxp_b = true;
    AIFormatPtr b_fmt;
    const bool use_bias = get_attribute("use_bias", Value(false)).truthy();
    if (use_bias) {
        b_fmt = get_format("bias");
        fxp_b = is_all_pow2_array(scale_ptr(b_fmt));
    }
    if (!fxp_w || !fxp_b) return false;

    // Shifts the kernel cannot take (a parameter scale above the output scale) rule it out.
    const AIFormatPtr out_fmt = has_format("out_0") ? get_format("out_0") : AIFormatPtr();
    if (out_fmt == nullptr || !out_fmt->get_scale().has_value()) return true;
    const std::vector<double>& out_scale = *out_fmt->get_scale();
    if (!std::all_of(out_scale.begin(), out_scale.end(), [](double v) { return std::isfinite(v) && v > 0.0; }))
        return true;  // unusable output scales are refused where the shifts are computed
    auto fits = [&](const std::vector<double>& param_scale) {
        const std::size_t n = std::max(out_scale.size(), param_scale.size());
        if ((out_scale.size() != 1 && out_scale.size() != n) || (param_scale.size() != 1 && param_scale.size() != n))
            return true;  // lengths are checked where the shifts are computed
        return shifts_in_kernel_range(c_text::get_fixed_point_shifts(out_scale, param_scale, static_cast<std::int64_t>(n)));
    };
    if (!fits(*w_fmt->get_scale())) return false;
    if (use_bias && !fits(*b_fmt->get_scale())) return false;
    return true;
}

bool ComputationLayer::has_16_bits_fxp_supported_activations_scales() const {
    const AIFormatPtr& in_fmt = get_format("in_0");
    if (!is_all_one_array(scale_ptr(in_fmt))) return false;
    const AIFormatPtr& out_fmt = get_format("out_0");
    return is_all_one_array(scale_ptr(out_fmt));
}

std::vector<CConf>& ComputationLayer::update_fxp_shift_lite_api(std::vector<CConf>& apis) const {
    const Value shifts = get_attribute("shifts", Value());
    const Value bias_shifts = get_attribute("bias_shifts", Value());
    ai_assert(!shifts.is_none(), "Unexpected lite api update (layer has no fixed-point shift attributes)");
    if (apis.empty()) throw IndexError("update_fxp_shift_lite_api: no lite api");
    CConf& api_args = apis.front().at("args");
    const std::string shifts_str = shift_list_text(shifts);
    const std::string bias_shifts_str = shift_list_text(bias_shifts);
    CLiteTag::set(api_args, "shifts", "v.shifts.eval(" + shifts_str + ").type(const u8 [])");
    CLiteTag::set(api_args, "bias_shifts", "v.bias_shifts.eval(" + bias_shifts_str + ").type(const u8 [])");
    return apis;
}

const LayerClassInfo ComputationLayer::class_record{.name = "ComputationLayer", .bases = {&AILayer::class_record}};

}  // namespace corvane
