// The parameters a convolution kernel reads beyond the model's: a zero bias where the kernel
// always reads one, and for the kernels with binary ({-1, +1}) operands a per-channel threshold
// (binary output) or a per-channel scale and offset (binary input) in place of the bias.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

bool flag(const AILayer& layer, const char* name) { return layer.get_attribute(name, Value(false)).truthy(); }

std::int64_t first_channels(const AILayer& layer, Direction direction, std::optional<Implementation> view = std::nullopt) {
    const ShapeList& shapes = layer.get_shapes(direction, view);
    ai_assert(!shapes.empty() && shapes[0],
              fmt::format("{} has no {} shape to count its channels", layer.get_name(),
                          direction == Direction::INPUT ? "input" : "output"));
    return shapes[0]->get_value(AIShapeMap::CH);
}

std::int64_t filter_taps(const AILayer& layer) {
    std::int64_t taps = 1;
    for (auto k : conv_values::ints(layer.get_attribute("filter_size"))) taps *= k;
    return taps;
}

ValueMapPtr record_of(NdArray values) {
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(values))));
    return rec;
}

ValueMapPtr float_record(const std::vector<float>& values) {
    return record_of(NdArray::from_values<float>(values, NdShape{static_cast<std::int64_t>(values.size())}));
}

std::vector<double> values_of(const ParamList& params, std::size_t index, const std::string& layer, const char* what) {
    ai_assert(index < params.size() && params[index] && params[index]->contains("values") &&
                  params[index]->at("values").as_array() != nullptr,
              fmt::format("{} has no {} record (parameter {})", layer, what, index));
    return params[index]->at("values").as_array()->to_doubles();
}

// The element count of per-channel arrays combined element by element: each holds one value
// (standing for every channel) or the same count. Checked before the layer changes.
std::size_t combined_count(const std::string& layer, const std::vector<std::pair<const char*, std::size_t>>& arrays) {
    std::size_t n = 1;
    for (const auto& [name, size] : arrays)
        if (size != 1) n = size;
    for (const auto& [name, size] : arrays)
        if (size != 1 && size != n) {
            std::vector<std::string> parts;
            for (const auto& [nm, sz] : arrays) parts.push_back(fmt::format("{} {}", sz, nm));
            throw ValueError(fmt::format("{}: per-channel arrays of different lengths: {}", layer, fmt::join(parts, ", ")));
        }
    return n;
}

double at(const std::vector<double>& v, std::size_t i) { return v.size() == 1 ? v[0] : v[i]; }

std::vector<double> zeros_of(const AIFormat& f) {
    std::vector<double> out;
    for (const AIZeroPoint& z : f.get_zero(std::vector<AIZeroPoint>{})) out.push_back(z.value());
    return out;
}

// (n) on CH, and (1, 1, n, 1) on H, W, CH, CH_IN: a per-channel array in the two views.
AIShapePtr dl_shape_of(std::int64_t n) { return std::make_shared<AIShape>(ShapeValues{n}, ShapeMap{AIShapeMap::CH}); }
AIShapePtr c_shape_of(const AIShape& dl) {
    return std::make_shared<AIShape>(ShapeValues{1, 1, dl.get_value(AIShapeMap::CH), 1},
                                     ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::CH_IN});
}

// Everything the operation may change, restored when a step fails: a refused layer is left
// as it was.
class LayerSnapshot {
public:
    explicit LayerSnapshot(AILayer& layer)
        : layer_(layer), attributes_(layer._attributes()), formats_(layer.get_formats()), params_(layer.get_params()),
          shapes_(layer.get_all_shapes()) {}
    void restore() {
        layer_._attributes() = attributes_;
        layer_.set_formats(formats_);
        layer_.get_all_shapes() = shapes_;
        layer_.set_params(params_);
    }

private:
    AILayer& layer_;
    ValueMap attributes_;
    AIFormatMap formats_;
    ParamList params_;
    LayerShapes shapes_;
};

}  // namespace

bool Conv2D::add_missing_parameters() {
    LayerSnapshot before(*this);
    try {
        return _add_missing_parameters();
    } catch (...) {
        before.restore();
        throw;
    }
}

bool Conv2D::_add_missing_parameters() {
    const std::string scheme = get_quant_scheme("c_");
    const std::int64_t input_channels = first_channels(*this, Direction::INPUT);
    const std::int64_t n = first_channels(*this, Direction::OUTPUT);
    if (scheme == "conv2d_is8os1ws8" && !flag(*this, "use_threshold")) {
        _add_integer_threshold(n);
        return true;
    }
    if (!flag(*this, "use_scale_offset") && !flag(*this, "use_threshold") &&
        (scheme == "conv2d_is1os8ws1" || scheme == "conv2d_is1os16ws1")) {
        _add_binary_input_scale_offset(input_channels, n);
        return true;
    }
    const bool had_bias = flag(*this, "use_bias");
    // The first zero-bias rule: the binary-input kernels that read no bias.
    {
        const bool binary_in = get_format("c_in_0")->is_minus_plus_one();
        const bool no_bias = (binary_in && get_format("c_out_0")->is_minus_plus_one()) ||
                             (binary_in && get_format("c_out_0")->is_float()) ||
                             (binary_in && get_format("c_out_0")->is_quantized_integer(8)) ||
                             (binary_in && get_format("c_weights")->is_minus_plus_one() &&
                              get_format("c_out_0")->is_quantized_integer(16)) ||
                             flag(*this, "use_threshold");
        if (!no_bias) _add_zero_bias();
    }
    bool changed = flag(*this, "use_bias") != had_bias;
    const bool add_scale_offset =
        (get_format("c_in_0")->is_minus_plus_one() || get_format("c_out_0")->is_minus_plus_one()) &&
        !flag(*this, "use_scale_offset") && !flag(*this, "use_threshold");
    if (add_scale_offset) {
        _add_scale_offset_block(scheme, n);
        changed = true;
    }
    // The closing zero-bias rule.
    {
        const bool binary_in = get_format("c_in_0")->is_minus_plus_one();
        const bool no_bias = (binary_in && (get_format("c_out_0")->is_minus_plus_one() || get_format("c_out_0")->is_float() ||
                                            get_format("c_out_0")->is_quantized_integer(8))) ||
                             flag(*this, "use_threshold");
        const bool has_bias = flag(*this, "use_bias");
        if (!no_bias) _add_zero_bias();
        if (flag(*this, "use_bias") != has_bias) changed = true;
    }
    return changed;
}

// 8-bit input, binary output: the bias folded into a threshold on the integer accumulator,
// -bias / weight scale / input scale rounded up.
void Conv2D::_add_integer_threshold(std::int64_t n) {
    const ParamList params = get_params();
    ai_assert(!params.empty() && params[0], fmt::format("{} has no weights record", get_name()));
    std::vector<double> threshold_real(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0.0);
    const bool use_bias = flag(*this, "use_bias");
    if (use_bias) {
        const NdArrayPtr& bias = params.size() > 1 && params[1] ? params[1]->at("values").as_array() : nullptr;
        ai_assert(bias != nullptr, fmt::format("{} has no bias record", get_name()));
        if (Logger* l = get_logger()) l->debug(fmt::format("bias values are [{}]", fmt::join(bias->to_doubles(), " ")));
        const AIFormat& bias_fmt = *get_format("bias");
        std::vector<double> negated;
        // Values already real (float) are taken as they are, whatever the format says.
        const bool stored_codes = bias->dtype() != DType::Float32 && bias->dtype() != DType::Float64;
        if (stored_codes && (bias_fmt.is_quantized_integer(8) || bias_fmt.is_quantized_integer(32))) {
            // The codes negated before they are dequantised (in 64 bits: -(-2^31) stays exact).
            std::vector<std::int64_t> codes = bias->to_int64s();
            for (auto& c : codes) c = -c;
            negated = quantization::dequantize_values(NdArray::from_int64s(codes, NdShape{static_cast<std::int64_t>(codes.size())},
                                                                           DType::Int64),
                                                      bias_fmt)
                          .to_doubles();
        } else {
            for (double b : bias->to_doubles()) negated.push_back(-b);
        }
        const std::vector<double> w_scale = get_format("c_weights")->get_scale(std::vector<double>{});
        const std::vector<double> in_scale = get_format("c_in_0")->get_scale(std::vector<double>{});
        ai_assert(!w_scale.empty() && !in_scale.empty(),
                  fmt::format("{}: the threshold needs the weight and input scales", get_name()));
        const std::size_t count =
            combined_count(get_name(), {{"bias values", negated.size()}, {"weight scales", w_scale.size()}, {"input scales", in_scale.size()}});
        threshold_real.assign(count, 0.0);
        for (std::size_t i = 0; i < count; ++i) threshold_real[i] = at(negated, i) / at(w_scale, i) / at(in_scale, i);
    }
    std::vector<std::int32_t> threshold;
    for (double t : threshold_real) {
        const double up = std::ceil(t);
        // A NaN fails both comparisons, so it is refused too.
        if (!(up >= -2147483648.0 && up <= 2147483647.0))
            throw AssertionError(fmt::format("Threshold cannot be casted to int32, threhsold value: [{}]",
                                             fmt::join(threshold_real, " ")));
        threshold.push_back(static_cast<std::int32_t>(up));
    }
    if (use_bias) {
        set_attribute("use_bias", Value(false));
        pop_format("bias");
    }
    if (Logger* l = get_logger()) l->debug(fmt::format("Threshold values are [{}]", fmt::join(threshold, ", ")));
    const AIShapePtr dl = dl_shape_of(n);
    get_weight_shapes(Implementation::DL).insert_or_assign("threshold", dl);
    get_weight_shapes(Implementation::C).insert_or_assign("threshold", c_shape_of(*dl));
    set_attribute("use_threshold", Value(true));
    set_format("c_threshold", std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32));
    set_params({params[0], record_of(NdArray::from_values<std::int32_t>(
                               threshold, NdShape{static_cast<std::int64_t>(threshold.size())}))});
}

// Binary input, 8- or 16-bit output: the kernel's sum of +-1 products s turns into the output
// code s * scale + offset, with the bias and the output quantisation folded in.
void Conv2D::_add_binary_input_scale_offset(std::int64_t input_channels, std::int64_t n) {
    const ParamList params = get_params();
    ai_assert(!params.empty() && params[0], fmt::format("{} has no weights record", get_name()));
    const bool use_bias = get_attribute("use_bias").truthy();
    std::vector<double> bias;
    if (use_bias) {
        const NdArrayPtr& values = params.size() > 1 && params[1] ? params[1]->at("values").as_array() : nullptr;
        ai_assert(values != nullptr, fmt::format("{} has no bias record", get_name()));
        const AIFormat& bias_fmt = *get_format("bias");
        const bool is_float = values->dtype() == DType::Float32 || values->dtype() == DType::Float64;
        bias = (is_float ? *values : quantization::dequantize_param(*values, bias_fmt)).to_doubles();
    } else {
        bias.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0.0);
    }
    const AIFormat& c_out = *get_format("c_out_0");
    std::vector<double> s = c_out.get_scale(std::vector<double>{});
    std::vector<double> z = zeros_of(c_out);
    ai_assert(!s.empty() && !z.empty(), fmt::format("{}: the output format {} has no scale and zero point", get_name(), c_out.str()));
    if (s.size() == 1) {
        s.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), s[0]);
        z.assign(s.size(), z[0]);
    }
    const std::size_t count =
        combined_count(get_name(), {{"bias values", bias.size()}, {"output scales", s.size()}, {"output zero points", z.size()}});
    // A depthwise output accumulates one input channel only.
    const std::int64_t input_size = (flag(*this, "is_depthwise") ? 1 : input_channels) * filter_taps(*this);
    std::vector<float> scale(count), offset(count);
    for (std::size_t k = 0; k < count; ++k) {
        const float sk = static_cast<float>(at(s, k));
        scale[k] = 2.0f / sk;
        offset[k] = static_cast<float>((static_cast<double>(input_size) - at(bias, k)) / static_cast<double>(sk) -
                                       static_cast<double>(static_cast<float>(at(z, k))));
    }

    const AIShapePtr shape = dl_shape_of(n);
    for (auto view : {Implementation::DL, Implementation::C}) {
        get_weight_shapes(view).insert_or_assign("scale", shape);
        get_weight_shapes(view).insert_or_assign("offset", shape);
    }
    if (use_bias) {
        set_attribute("use_bias", Value(false));
        pop_format("bias");
        pop_format("c_bias");
    }
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    set_format("scale", f32);
    set_format("c_scale", f32);
    set_format("offset", f32);
    set_format("c_offset", f32);
    set_params({params[0], float_record(scale), float_record(offset)});
    set_attribute("use_scale_offset", Value(true));
}

// A binary input or output without scale and offset yet: the thresholds of the binary-output
// kernels, or the generic per-channel scale and offset.
void Conv2D::_add_scale_offset_block(const std::string& scheme, std::int64_t n) {
    const ParamList params = get_params();
    const std::int64_t input_channels = first_channels(*this, Direction::INPUT);
    const std::int64_t input_size = (flag(*this, "is_depthwise") ? 1 : input_channels) * filter_taps(*this);
    const AIShapePtr dl = dl_shape_of(n);
    const AIShapePtr c = c_shape_of(*dl);
    const bool w8 = get_format("weights")->is_quantized_integer(8);
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    std::vector<float> scale(count, w8 ? 1.0f : 2.0f);
    std::vector<float> offset(count, w8 ? 0.0f : static_cast<float>(input_size));
    auto doubles = [](const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); };

    if (scheme == "conv2d_is1os1ws1") {
        if (flag(*this, "use_bias")) {
            const std::vector<double> bias = values_of(params, 1, get_name(), "bias");
            // Checked before the bias and its formats go.
            if (bias.size() != offset.size()) throw AssertionError("Different number of elements in offset and bias.");
            set_attribute("use_bias", Value(false));
            pop_format("bias");
            pop_format("c_bias");
            for (std::size_t k = 0; k < offset.size(); ++k) offset[k] = offset[k] - static_cast<float>(bias[k]);
        }
        set_attribute("use_threshold", Value(true));
        set_attribute("use_scale_offset", Value(false));
        compute_threshold(doubles(offset), doubles(scale), input_channels, n, dl);
        // The kernels read the thresholds as signed 32-bit integers.
        set_format("c_threshold", get_format("threshold"));
        get_weight_shapes(Implementation::C).insert_or_assign("threshold", c);
        return;
    }
    if (scheme == "conv2d_is16os1ws1") {
        // The kernel sums (code - zero point) * sign, the real sum divided by the input step, and
        // gives +1 from its threshold on: the bias (real units) becomes ceil(-bias / step), a sum
        // on it +1 as sign(0) gives. The binary-input offset of N products and scale 2 would move
        // every threshold by -N/2 and ignore the step.
        // The first zero-bias rule gave this layer a bias if the model had none.
        const ParamList fresh = get_params();
        const NdArrayPtr& values = fresh.size() > 1 && fresh[1] ? fresh[1]->at("values").as_array() : nullptr;
        ai_assert(values != nullptr, fmt::format("{} has no bias record", get_name()));
        const bool is_float = values->dtype() == DType::Float32 || values->dtype() == DType::Float64;
        const std::vector<double> bias =
            (is_float || !has_format("bias") ? *values : quantization::dequantize_param(*values, *get_format("bias"))).to_doubles();
        const std::vector<double> in_scale = get_format("c_in_0")->get_scale(std::vector<double>{});
        ai_assert(in_scale.size() == 1 && in_scale[0] > 0.0,
                  fmt::format("{}: the threshold needs one positive input scale", get_name()));
        const std::size_t m = combined_count(get_name(), {{"bias values", bias.size()}});
        set_attribute("use_threshold", Value(true));
        set_attribute("use_scale_offset", Value(false));
        set_attribute("use_bias", Value(false));
        set_params({fresh[0]});
        compute_threshold(bias, std::vector<double>(m, in_scale[0]), input_channels, n, dl);
        // The bias is folded into the threshold: its formats go with its record.
        for (const char* key : {"bias", "c_bias"})
            if (has_format(key)) pop_format(key);
        set_format("c_threshold", get_format("threshold"));
        get_weight_shapes(Implementation::C).insert_or_assign("threshold", dl);
        return;
    }
    ParamList grown = params;
    grown.push_back(float_record(scale));
    grown.push_back(float_record(offset));
    set_params(std::move(grown));
    const AIShapePtr shape =
        std::make_shared<AIShape>(ShapeValues{first_channels(*this, Direction::OUTPUT, Implementation::C)}, ShapeMap{AIShapeMap::CH});
    get_weight_shapes(Implementation::DL).insert_or_assign("scale", shape);
    get_weight_shapes(Implementation::DL).insert_or_assign("offset", shape);
    get_weight_shapes(Implementation::C).insert_or_assign("scale", shape);
    get_weight_shapes(Implementation::C).insert_or_assign("offset", shape);
    set_attribute("use_scale_offset", Value(true));
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    for (const char* key : {"scale", "c_scale", "offset", "c_offset"}) set_format(key, f32);
}

}  // namespace corvane
