// The generated-code view of a convolution: which formats the C kernels see (the C check and its
// scheme rows), the channel-first set-up, the float fallback and the C shapes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/objects/layer/bias_codes.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "core/logging.hpp"
#include "utilities/dtype.hpp"
#include "utilities/fixed_point.hpp"
#include "utilities/quantization.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

using conv_values::ints;

namespace {

using Axes = ShapeMap;
const Axes kOutFirst{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN};

// A scale of a 32-bit bias may differ from input scale x weight scale by this fraction of the
// expected value (float32 rounding of the exporters stays far below it). An absolute tolerance
// means nothing on scales of 1e-4 and below.
constexpr double kBiasScaleRelativeTolerance = 0.01;

// Sizes of `shape` along `axes`; a shape without W (a one-dimensional convolution) gets W = 1.
AIShapePtr weight_c_shape(const AIShape& shape, const Axes& axes) {
    ShapeValues sizes;
    for (AIShapeMap a : axes) sizes.push_back(a == AIShapeMap::W && !shape.has_axis(a) ? 1 : shape.get_value(a));
    return std::make_shared<AIShape>(std::move(sizes), axes);
}

const AIShapePtr& model_weight_shape(AILayer& layer, const std::string& name) {
    WeightShapes& shapes = layer.get_weight_shapes(Implementation::DL);
    auto it = shapes.find(name);
    if (it == shapes.end() || !it->second)
        throw AssertionError(fmt::format("{} of {} has no model weight shape", name, layer.get_name()));
    return it->second;
}

bool flag(const AILayer& l, const char* name) { return l.get_attribute(name, Value(false)).truthy(); }

// Element-wise float32 product of two scale lists; a one-entry list stands for every entry.
std::vector<double> product_scales(const std::vector<double>& a, const std::vector<double>& b, const std::string& layer) {
    if (a.empty() || b.empty()) return {};
    if (a.size() != b.size() && a.size() != 1 && b.size() != 1)
        throw ValueError(fmt::format("{}: {} input scales and {} weight scales cannot be multiplied", layer, a.size(),
                                     b.size()));
    const std::size_t n = std::max(a.size(), b.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<double>(static_cast<float>(a[a.size() == 1 ? 0 : i]) *
                                     static_cast<float>(b[b.size() == 1 ? 0 : i]));
    return out;
}

AIFormatPtr signed_uniform(int bits, std::vector<double> scales, std::vector<AIZeroPoint> zeros) {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::move(scales), std::move(zeros),
                                      AIQuantizerType::UNIFORM);
}

}  // namespace

// ---------------------------------------------------------------- default types, float

void Conv2D::_set_default_types() {
    set_format("c_in_0", get_format("in_0"));
    set_format("c_out_0", get_format("out_0"));
    for (const std::string& p : get_param_names()) set_format("c_" + p, get_format(p));
}

void Conv2D::set_all_float() {
    AILayer::set_all_float();
    if (!flag(*this, "is_depthwise")) return;
    // The float depthwise kernels read the integer ones' layout (see _set_c_shapes).
    const AIShapePtr c = weight_c_shape(*model_weight_shape(*this, "weights"), kOutFirst);
    get_weight_shapes(Implementation::C).insert_or_assign("weights", c);
}

// ---------------------------------------------------------------- channel first

bool Conv2D::can_switch_channel_position(bool to_first, std::optional<Direction> direction) const {
    if (!to_first) return false;
    if (direction != Direction::OUTPUT) return false;
    if (_is_dilated_conv()) return false;
    if (flag(*this, "is_depthwise")) return false;
    const auto scheme = _get_integer_scheme();
    if (!scheme || (*scheme != "SSSA_CH" && *scheme != "SSSS_CH")) return false;
    if (_merged_with_pool()) return false;
    return can_use_txu() == 0;
}

void Conv2D::_set_input_channel_first_c_implementation() {
    _set_default_types();
    const ShapeList& in = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& out = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (in.empty() || !in[0] || out.empty() || !out[0])
        throw AssertionError(fmt::format("{} has no model input or output shape", get_name()));
    set_shapes({std::make_shared<AIShape>(in[0]->to_c_channel_first())}, Direction::INPUT, Implementation::C);
    set_shapes({std::make_shared<AIShape>(out[0]->to_c_channel_last())}, Direction::OUTPUT, Implementation::C);
    // The channel-first kernels read the filters as the channel-last depthwise ones do, channels
    // innermost: an input-channels-first layout handed them every filter transposed.
    WeightShapes c;
    c.insert_or_assign("weights", weight_c_shape(*model_weight_shape(*this, "weights"), kOutFirst));
    if (get_attribute("use_bias").truthy()) c.insert_or_assign("bias", model_weight_shape(*this, "bias"));
    set_weight_shapes(std::move(c), Implementation::C);
}

// ---------------------------------------------------------------- float fallback

void Conv2D::_dequantize_params_for_float() {
    // The float kernels read real values: quantised codes written under a float C format would
    // be read as floats (and sized as four times their bytes).
    const std::vector<std::string> names = get_param_names();
    const ParamList& params = get_params();
    if (names.size() != params.size()) return;  // the records do not name their parameters
    ParamList out;
    bool changed = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ValueMapPtr& rec = params[i];
        const AIFormatPtr& f = has_format(names[i]) ? get_format(names[i]) : nullptr;
        const Value* v = rec && rec->contains("values") ? &rec->at("values") : nullptr;
        if (!f || !f->is_quantized_integer(AIBitSizes::any()) || !v || !v->is_array() || !v->as_array() ||
            dtype_is_float(v->as_array()->dtype())) {
            out.push_back(rec);
            continue;
        }
        const NdArray& codes = *v->as_array();
        const std::vector<double> scales = f->get_scale(std::vector<double>{});
        const auto n = static_cast<std::int64_t>(scales.size());
        NdArray real;
        if (n <= 1 || (codes.ndim() > 0 && codes.shape().front() == n)) {
            real = quantization::dequantize_values(codes, *f);
        } else if (codes.ndim() > 0 && codes.shape().back() == n) {
            // Per channel along the last axis (depthwise weights).
            std::vector<double> zeros;
            for (const AIZeroPoint& z : f->get_zero(std::vector<AIZeroPoint>{})) zeros.push_back(z.value());
            real = quantization::dequantize(codes, scales, zeros);
        } else {
            throw NotImplementedError(fmt::format("{}: {} scales of {} fit no axis of its {} values", get_name(), n,
                                                  names[i], codes.size()));
        }
        auto copy = std::make_shared<ValueMap>(*rec);  // the record may be shared
        copy->insert_or_assign("values", Value(std::make_shared<NdArray>(real.astype(DType::Float32))));
        out.push_back(std::move(copy));
        changed = true;
    }
    if (changed) set_params(std::move(out));
}

// ---------------------------------------------------------------- the check

void Conv2D::check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) {
    // A kernel longer than its padded input has no place along that axis: the model's output
    // holds no element there (ONNX Runtime calls the input shape invalid), and the generated
    // code would have no buffer to write.
    if (const ShapeList& ins = get_shapes(Direction::INPUT), &outs = get_shapes(Direction::OUTPUT);
        !ins.empty() && ins[0] && !outs.empty() && outs[0])
        for (const AIShapeMap axis : outs[0]->get_space_dimensions())
            if (outs[0]->get_value(axis) < 1)
                throw InvalidModelError(fmt::format(
                    "{} {}: its kernel {} with pads {} leaves no output along axis {} of its input {}: the kernel is "
                    "longer than the padded axis",
                    get_original_layer_type().value_or(get_type()), get_name(),
                    fmt::join(ints(get_attribute("filter_size", Value())), "x"), get_attribute("pad", Value()).repr(),
                    ai_enum_name(axis), ins[0]->str()));
    if (_enabled_channel_first_implementation) {
        _set_input_channel_first_c_implementation();
        return;
    }
    const AIFormatPtr input_type = get_format("in_0");
    const AIFormatPtr output_type = get_format("out_0");
    const AIFormatPtr weights_type = get_format("weights");
    const bool use_bias = get_attribute("use_bias").truthy();
    const AIFormatPtr bias_type = use_bias ? get_format("bias") : nullptr;
    const std::string layer_type = get_original_layer_type().value_or(get_type());

    auto formats_text = [&] {
        std::vector<std::string> parts;
        for (const auto& [k, f] : get_formats()) parts.push_back(fmt::format("'{}': {}", k, f ? f->str() : "None"));
        return fmt::format("{{{}}}", fmt::join(parts, ", "));
    };

    if (!output_type->is_quantized_integer(AIBitSizes::any()) && !output_type->is_float())
        throw NotImplementedError(fmt::format("{} with output type {} not supported", layer_type, output_type->str()));

    std::vector<AIFormatPtr> formats{input_type, output_type, weights_type};
    for (const std::string& p : get_param_names())
        if (p != "scale" && p != "offset" && p != "threshold") formats.push_back(get_format(p));

    auto fallback_float = [&] {
        const AIFormatPtr& f32 = AIFormat::get_default_float32();
        set_format("c_in_0", f32);
        set_format("c_out_0", f32);
        for (const std::string& p : get_param_names()) set_format("c_" + p, f32);
        _dequantize_params_for_float();
    };
    // Quantised operands run by the float kernels: bigger and slower than the user asked for.
    auto warn_float = [&](const std::string& why) {
        if (Logger* log = get_logger())
            log->warning(fmt::format("{} ({}) falls back to float kernels: {}", get_name(), layer_type, why));
    };
    auto enable_relu = [&] {
        const int bits = output_type->get_c_bit_size();
        set_format("c_out_0", std::make_shared<AIFormat>(AIFormatType::SIGNED, bits,
                                                         output_type->get_scale(std::vector<double>{}),
                                                         std::vector<AIZeroPoint>{AIZeroPoint(-(std::int64_t{1} << (bits - 1)))},
                                                         output_type->get_quantizer_type()));
    };

    auto all = [&](auto pred, std::size_t n) {
        return std::all_of(formats.begin(), formats.begin() + static_cast<std::ptrdiff_t>(n),
                           [&](const AIFormatPtr& f) { return f && pred(*f); });
    };
    const bool all_float = all([](const AIFormat& f) { return f.is_float(); }, formats.size());
    if (all_float) fallback_float();
    const std::string quant_scheme = get_quant_scheme();
    const bool in_unsigned_out_signed = get_format("in_0")->is_unsigned() && get_format("out_0")->is_signed();

    auto q16 = [](const AIFormatPtr& f) { return f && f->is_quantized_integer(16); };
    auto pm1 = [](const AIFormatPtr& f) { return f && f->is_minus_plus_one(); };

    if (all_float) {
        // float kernels, nothing more to choose
    } else if (all([](const AIFormat& f) { return f.is_quantized_integer(1); }, formats.size() - 1)) {
        // The last entry (the bias, or a merged parameter) is not looked at.
        _set_default_types();
    } else if (quant_scheme == "conv2d_is1os1ws8" || quant_scheme == "conv2d_is1os8ws1" ||
               quant_scheme == "conv2d_is1os8ws8" || quant_scheme == "conv2d_is1of32ws1" ||
               quant_scheme == "conv2d_is8os1ws1" || quant_scheme == "conv2d_is8os1ws8" ||
               quant_scheme == "conv2d_is8os8ws1") {
        _check_c_binary(quant_scheme, fallback_float, enable_relu, formats_text);
    } else if (quant_scheme == "conv2d_is16os16ws8" && _runs_16x8()) {
        // The framework's 16x8 arithmetic on the codes: a float detour rounds otherwise.
        _set_default_types();
        bias_values_to_int32_words(*this);  // _runs_16x8 checked that they fit
    } else if ((quant_scheme == "conv2d_is8os8ws8" || quant_scheme == "conv2d_is8os8ws4") && !in_unsigned_out_signed) {
        _check_c_8bit(optimization_objective, context, quant_scheme, fallback_float, warn_float, enable_relu, formats_text);
    } else if (quant_scheme == "conv2d_if32of32ws8" && (!use_bias || bias_type->is_float())) {
        warn_float("8-bit weights between float activations");
        fallback_float();
    } else if (quant_scheme == "conv2d_is16os1ws1") {
        _set_default_types();
    } else if (q16(input_type) && input_type->is_signed() && pm1(weights_type) && q16(output_type) &&
               output_type->is_signed()) {
        // The binary-weight 16-bit kernel adds the input codes (less the input zero point) as
        // they are: it is handed no bias and no output scale or zero point. Other operands run
        // on the float kernels, which give the same values.
        auto one = [](const AIFormat& f, auto pick) {
            const auto v = pick(f);
            return v.size() == 1 ? std::optional<double>(v[0]) : std::nullopt;
        };
        auto scale_of = [](const AIFormat& f) { return f.get_scale(std::vector<double>{}); };
        auto zero_of = [](const AIFormat& f) {
            std::vector<double> z;
            for (const AIZeroPoint& p : f.get_zero(std::vector<AIZeroPoint>{})) z.push_back(p.value());
            return z;
        };
        const auto si = one(*input_type, scale_of), so = one(*output_type, scale_of);
        const auto zo = one(*output_type, zero_of);
        const bool codes_add = si && so && *si == *so && zo && *zo == 0.0 && !use_bias;
        if (codes_add) {
            _set_default_types();
        } else {
            fallback_float();
            warn_float(fmt::format("the binary-weight 16-bit kernel takes no bias and no rescale ({})", formats_text()));
        }
    } else if (_context() && _context()->is_yorth_runtime() && q16(input_type) && q16(output_type) &&
               q16(weights_type) && weights_type->is_signed() &&
               (!bias_type || (q16(bias_type) && bias_type->is_signed())) && has_fxp_supported_params_scales() &&
               has_16_bits_fxp_supported_activations_scales()) {
        _set_default_types();
    } else if (pm1(input_type) && pm1(weights_type) && q16(output_type)) {
        _set_default_types();
    } else if (std::any_of(formats.begin(), formats.end(),
                           [](const AIFormatPtr& f) { return f && f->is_quantized_integer(AIBitSizes::any()); })) {
        fallback_float();
        if (is_attribute("use_scale_offset") && get_attribute("use_scale_offset").truthy())
            throw AssertionError("Fallback on float of layer with scale and offset");
        if (get_attribute("pad_value", Value(0)).as_double() != 0.0)
            throw NotImplementedError(fmt::format("{} (padded with {}) with formats {} not supported", layer_type,
                                                  get_attribute("pad_value").str(), formats_text()));
        warn_float(fmt::format("no C kernel for the formats {}", formats_text()));
    } else {
        throw NotImplementedError(fmt::format("{} with operands {} not supported", layer_type, formats_text()));
    }
    _set_c_shapes();
}

void Conv2D::_check_c_8bit(const OptimizationObjective* optimization_objective, Context* context,
                           const std::string& quant_scheme, const std::function<void()>& fallback_float,
                           const std::function<void(const std::string&)>& warn_float,
                           const std::function<void()>& enable_relu, const std::function<std::string()>& formats_text) {
    const AIFormatPtr input_type = get_format("in_0");
    const AIFormatPtr output_type = get_format("out_0");
    const AIFormatPtr weights_type = get_format("weights");
    const std::string layer_type = get_original_layer_type().value_or(get_type());

    {
        const Value dilation = get_attribute("dilation", Value());
        const std::vector<std::int64_t> taps = ints(get_attribute("filter_size", Value()));
        bool dilated = false;
        // A dilation along an axis of one tap moves no tap (a 1x1 convolution of dilation 2 is a
        // 1x1 convolution): only the others need a dilated kernel.
        if (dilation.is_map())
            for (const auto& [k, v] : dilation.as_map())
                dilated |= v.as_int() != 1 && !(taps.size() == 2 && taps[k == "H" ? 0 : 1] == 1);
        // Our library's dilated per-channel kernels compute what the framework's integer
        // convolutions do, byte for byte, padding with the input zero point (the regular one in
        // its layer form); another pad value has moved into an explicit Pad before the regular
        // one by now, and keeps the depthwise ones on the float kernels. Other schemes have no
        // dilated integer kernel.
        const auto dilated_scheme = _get_integer_scheme();
        const bool per_channel = dilated_scheme && (*dilated_scheme == "SSSA_CH" || *dilated_scheme == "SSSS_CH");
        const bool signed_scheme = per_channel || (dilated_scheme && (*dilated_scheme == "SSSA" || *dilated_scheme == "SSSS"));
        const bool depthwise = flag(*this, "is_depthwise");
        const bool zero_pad = !has_pad() || get_attribute("pad_value", Value(0)).as_double() == 0.0;
        // Asymmetric int8 weights of one scale (uint8 ones shifted): the portable body walks
        // dilated taps and pads with the input zero point itself.
        const bool asymmetric = dilated_scheme && (*dilated_scheme == "SASA" || *dilated_scheme == "SASS" ||
                                                   *dilated_scheme == "SASA_CH" || *dilated_scheme == "SASS_CH");
        // An ONNX layer runs on the generic portable body, which walks dilated taps and skips the
        // padded ones (a pad of the input zero point), per tensor or per channel.
        const bool generic_body = rounding::requantises_in_float(*this);
        if (dilated && asymmetric && zero_pad) {
            // the asymmetric-weight kernels
        } else if (dilated && generic_body && signed_scheme && zero_pad) {
            // forward_conv2d_integer_SSSA / forward_dw_integer_SSSA
        } else if (dilated && _is_dilated_conv() &&
                   (per_channel || (signed_scheme && get_attribute("num_filters", Value(0)).as_int() == 1))) {
            // (One output channel: its one weight scale is the scale of every channel.)
            if (!zero_pad)
                throw AssertionError(fmt::format("{}: a dilated integer convolution padded with {} kept its pads",
                                                 get_name(), get_attribute("pad_value").repr()));
        } else if (dilated && depthwise && signed_scheme &&
                   (!has_pad() || get_attribute("pad_value", Value(0)).as_double() == 0.0)) {
            // the dilated depthwise integer kernel
        } else if (dilated) {
            warn_float("the integer kernels have no dilation");
            fallback_float();
            return;
        }
    }
    if (get_attribute("groups", Value(1)).as_int() > 1 && !flag(*this, "is_depthwise")) {
        // The bodies behind the asymmetric-weight entry points and the grouped symmetric ones walk
        // groups (merged pool too), reading the weights (out, fh, fw, in / groups) as the float
        // grouped kernel does, with either requantisation. Other schemes have no grouped body.
        const auto group_scheme = _get_integer_scheme();
        const bool walks_groups =
            group_scheme && (*group_scheme == "SASA" || *group_scheme == "SASS" || *group_scheme == "SASA_CH" ||
                             *group_scheme == "SASS_CH" || *group_scheme == "SSSA" || *group_scheme == "SSSS" ||
                             *group_scheme == "SSSA_CH" || *group_scheme == "SSSS_CH");
        if (!walks_groups) {
            warn_float("the integer kernels have no grouped convolution");
            fallback_float();
            return;
        }
    }
    const ShapeList& ins = get_shapes(Direction::INPUT);
    if (ins.empty() || !ins[0]) throw AssertionError(fmt::format("{} has no input shape", get_name()));
    const std::int64_t n_channel_in = ins[0]->get_value(AIShapeMap::CH);

    std::int64_t channel_threshold = 0;
    if (context && context->has_option("optimize.channel_deep_threshold") &&
        option_truthy(context->get_option("optimize.channel_deep_threshold"))) {
        const OptionValue& v = context->get_option("optimize.channel_deep_threshold");
        if (v.is_number_integer()) channel_threshold = v.get<std::int64_t>();
        else if (v.is_number()) channel_threshold = static_cast<std::int64_t>(v.get<double>());
        else if (v.is_string()) {
            try {
                channel_threshold = std::stoll(v.get<std::string>());
            } catch (const std::exception&) {
                throw ValueError(fmt::format("optimize.channel_deep_threshold: '{}' is not an integer",
                                             v.get<std::string>()));
            }
        } else {
            throw ValueError(fmt::format("optimize.channel_deep_threshold: {} is not an integer", v.dump()));
        }
    }
    if (channel_threshold == 0)
        channel_threshold =
            optimization_objective && *optimization_objective == OptimizationObjective::ACTIVATION_MEMORY ? 16 : 8;

    const Value& stride = get_attribute("stride");
    const bool yorth = _context() != nullptr && _context()->is_yorth_runtime();
    bool stride_2x2 = false;
    if (stride.is_list() && stride.as_list().size() == 2)
        stride_2x2 = stride.as_list()[0].as_int() == 2 && stride.as_list()[1].as_int() == 2;
    bool use_deep_kernels = n_channel_in > channel_threshold && !(n_channel_in <= 16 && stride_2x2) &&
                            !flag(*this, "is_depthwise") && !yorth && get_attribute("groups", Value(1)).as_int() <= 1;

    _set_default_types();
    if (quant_scheme == "conv2d_is8os8ws4")
        set_format("c_weights", signed_uniform(8, weights_type->get_scale(std::vector<double>{}),
                                               weights_type->get_zero(std::vector<AIZeroPoint>{})));

    // The deep per-channel kernels take no pads. Where our library's regular per-channel kernel
    // pads with the input zero point itself, a padded convolution takes that one (the same body)
    // in place of an explicit Pad copy beside its input; otherwise the pad must have moved out.
    const auto scheme = _get_integer_scheme();
    if (scheme && (*scheme == "SSSA_CH" || *scheme == "SSSS_CH") && use_deep_kernels && has_pad() &&
        can_use_txu() == 0) {
        if (!_run_time_kernel_pads())
            throw NotImplementedError(fmt::format("Pad value of layer {} not supported", get_name()));
        use_deep_kernels = false;
    }
    set_attribute("use_deep_kernels", Value(use_deep_kernels));

    if (input_type->is_signed() && output_type->is_unsigned()) enable_relu();

    const std::vector<double> expected =
        product_scales(input_type->get_scale(std::vector<double>{}), weights_type->get_scale(std::vector<double>{}),
                       get_name());

    if (get_attribute("use_bias").truthy()) {
        const AIFormatPtr bias = get_format("bias");
        if (bias->is_quantized_integer(32)) {
            // One entry on either side stands for every channel; other lengths must agree.
            const std::vector<double> got = bias->get_scale(std::vector<double>{});
            if (!got.empty() && !expected.empty()) {
                if (got.size() != expected.size() && got.size() != 1 && expected.size() != 1)
                    throw InvalidModelError(fmt::format("Model is malformed: wrong bias format for {}: {} bias scales for {} channels",
                                                          get_name(), got.size(), expected.size()));
                const std::size_t n = std::max(got.size(), expected.size());
                for (std::size_t i = 0; i < n; ++i) {
                    const double b = got[got.size() == 1 ? 0 : i];
                    const double e = expected[expected.size() == 1 ? 0 : i];
                    if (!(std::abs(b - e) <= kBiasScaleRelativeTolerance * std::abs(e)))
                        throw InvalidModelError(fmt::format("Model is malformed: wrong bias format for {} channel {}: {} vs. {}",
                                                              get_name(), i, b, e));
                }
            }
        } else if (bias->is_minus_plus_one() || bias->is_quantized_integer(8) || bias->is_float()) {
            const auto zeros = bias->get_zero(std::vector<AIZeroPoint>{});
            const bool nonzero = std::any_of(zeros.begin(), zeros.end(), [](const AIZeroPoint& z) {
                return !(z.value() == 0.0);
            });
            // 8-bit codes are re-quantised below through their own zero point.
            if (!zeros.empty() && nonzero && !bias->is_minus_plus_one() && !bias->is_quantized_integer(8))
                throw AssertionError("Bias with zero value different from 0");
            if (bias->get_quantizer_type() && *bias->get_quantizer_type() != AIQuantizerType::UNIFORM)
                throw AssertionError("Quantizer type different from uniform");
            const AIFormatPtr codes = signed_uniform(32, expected, std::vector<AIZeroPoint>(expected.size(), AIZeroPoint(0)));
            if (bias->is_float() && keeps_real_bias()) {
                // An ONNX layer requantised in float adds a float bias as the model does, in real
                // numbers after the sum is scaled (the kernel reads float32 words).
                set_format("c_bias", AIFormat::get_default_float32());
                set_attribute(kRealBias, Value(true));
            } else {
                // The kernel reads int32 codes at input scale x weight scale: real values written
                // as they are would be read as their bit patterns, 8-bit codes as codes of the
                // wrong scale.
                if ((bias->is_float() || bias->is_quantized_integer(8)) &&
                    bias_to_int32_codes(*this, codes, [](DType) { return true; }) == BiasCodes::PAST_INT32) {
                    warn_float(std::string("a bias ") + kBiasPastInt32);
                    fallback_float();
                    return;
                }
                set_format("c_bias", codes);
            }
        }
    }

    const std::vector<std::string> names = get_param_names();
    auto it = std::find(names.begin(), names.end(), "alpha");
    if (it != names.end()) {
        const AIFormatPtr alpha = get_format("alpha");
        if (alpha->is_float()) {
            const std::size_t at = static_cast<std::size_t>(it - names.begin());
            const ParamList& params = get_params();
            if (at >= params.size() || !params[at]->at("values").is_array())
                throw AssertionError(fmt::format("{} has no alpha values", get_name()));
            set_format("c_alpha", std::make_shared<AIFormat>(quantization::int_format_find_params(*params[at]->at("values").as_array())));
        } else if (!alpha->is_quantized_integer(8)) {
            throw NotImplementedError(fmt::format("{} with formats {} not supported", layer_type, formats_text()));
        }
    }
}

bool Conv2D::keeps_real_bias() const {
    if (get_type_enum() != AILayerType::CONV_2D || !rounding::requantises_in_float(*this)) return false;
    if (!get_attribute("use_bias", Value(false)).truthy() || !bias_holds_real_values(*this)) return false;
    const std::string P = has_format("c_in_0") ? "c_" : "";
    const AIFormatPtr in = get_format(P + "in_0"), out = get_format(P + "out_0");
    return in && out && in->is_quantized_integer(8) && out->is_quantized_integer(8);
}

// ---------------------------------------------------------------- int16 by int8

// Whether the library's 16x8 kernels run this convolution as the framework does: signed int16 codes
// of zero point 0 in and out, signed int8 filters of zero point 0, one group or depthwise, no merged
// pool and no merged activation but a clamp (relu, clip), padding with zeros, and biases (int64 in the model) that fit the kernels' int32
// words. Anything else keeps the float kernels.
bool Conv2D::_runs_16x8() const {
    const AIFormatPtr in = get_format("in_0"), out = get_format("out_0"), w = get_format("weights");
    auto zero_points_zero = [](const AIFormat& f) {
        const auto zeros = f.get_zero(std::vector<AIZeroPoint>{});
        return std::all_of(zeros.begin(), zeros.end(), [](const AIZeroPoint& z) { return z.value() == 0.0; });
    };
    if (!in->is_signed() || !out->is_signed() || !w->is_signed() || !zero_points_zero(*in) ||
        !zero_points_zero(*out) || !zero_points_zero(*w))
        return false;
    if ((!flag(*this, "is_depthwise") && get_attribute("groups", Value(1)).as_int() != 1) || _merged_with_pool())
        return false;
    // A merged relu or clip is the kernels' output clamp; any other activation is not theirs.
    const Value nl = get_attribute("nonlinearity", Value());
    const bool clamp = _merged_with_nl() && _is_clamp(*this, true);
    if (!clamp && !nl.is_none() && !(nl.is_string() && (nl.as_string().empty() || nl.as_string() == "linear")))
        return false;
    if (flag(*this, "use_scale_offset") || flag(*this, "use_threshold")) return false;
    if (get_attribute("pad_value", Value(0)).as_double() != 0.0) return false;
    // The kernels' rounding shift is 15 - shift: a channel's multiplier of 2^14 or more (an output
    // scale far below input times weight scale) has none, and the kernel would refuse the layer
    // at every run. The float kernels take it.
    const std::vector<double> in_s = in->get_scale(std::vector<double>{}), out_s = out->get_scale(std::vector<double>{}),
                              w_s = w->get_scale(std::vector<double>{});
    if (in_s.size() != 1 || out_s.size() != 1 || w_s.empty()) return false;
    for (double ws : w_s)
        if (fixed_point::quantize_multiplier_ratio(float(in_s[0]), float(ws), float(out_s[0])).second > 14) return false;
    if (!get_attribute("use_bias").truthy()) return true;
    const AIFormatPtr bias = get_format("bias");
    if (!bias->is_quantized_integer(32) || !bias->is_signed()) return false;
    const std::vector<std::string> names = get_param_names();
    const ParamList& params = get_params();
    for (std::size_t i = 0; i < names.size() && i < params.size(); ++i) {
        if (names[i] != "bias") continue;
        const Value* v = params[i] && params[i]->contains("values") ? &params[i]->at("values") : nullptr;
        if (!v || !v->is_array() || !v->as_array()) return false;
        for (double b : v->as_array()->to_doubles())
            if (b < -2147483648.0 || b > 2147483647.0) return false;
    }
    return true;
}

// ---------------------------------------------------------------- C shapes

void Conv2D::_set_c_shapes() {
    _set_c_activation_shapes();
    // The run-time library's depthwise kernels, float and integer alike, read the weights with
    // the channels innermost (as the model stores them): one layout for both. An input-channels-
    // first layout for the float ones gave every float depthwise of more than one channel
    // transposed weights.
    WeightShapes c;
    c.insert_or_assign("weights", weight_c_shape(*model_weight_shape(*this, "weights"), kOutFirst));
    if (get_attribute("use_bias").truthy()) c.insert_or_assign("bias", model_weight_shape(*this, "bias"));
    if (flag(*this, "use_scale_offset")) {
        c.insert_or_assign("scale", model_weight_shape(*this, "scale"));
        c.insert_or_assign("offset", model_weight_shape(*this, "offset"));
    }
    if (flag(*this, "use_threshold")) c.insert_or_assign("threshold", model_weight_shape(*this, "threshold"));
    const auto names = get_param_names();
    if (std::find(names.begin(), names.end(), "alpha") != names.end())
        c.insert_or_assign("alpha", std::make_shared<AIShape>(model_weight_shape(*this, "alpha")->to_c_channel_last()));
    set_weight_shapes(std::move(c), Implementation::C);
}

}  // namespace corvane
