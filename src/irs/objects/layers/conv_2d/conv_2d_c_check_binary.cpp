// The C check's rows for convolutions with a binary (1-bit) input, output or weights beside
// 8-bit operands: which formats the binary kernels read.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

// Scales all 1.0 and zero points all 0, as many as `s` has, with its quantiser.
AIFormatPtr unit_scale_s8(const AIFormat& s) {
    // The entry count of `s` is kept, so a format with 16 scales yields 16 ones. At scale 1.0 and
    // zero point 0 a code equals its real value, which lets +1 and -1 be stored as the codes 1 and
    // -1.
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 8,
                                      std::vector<double>(s.get_scale(std::vector<double>{}).size(), 1.0),
                                      std::vector<AIZeroPoint>(s.get_zero(std::vector<AIZeroPoint>{}).size(), AIZeroPoint(0)),
                                      s.get_quantizer_type());
}

// Int32 bias at input scale x weight scale (float32 product, one entry standing for all).
AIFormatPtr product_scale_bias(const AIFormat& weights, const AIFormat& c_in, const std::string& layer) {
    const auto w = weights.get_scale(std::vector<double>{});
    const auto in = c_in.get_scale(std::vector<double>{});
    // Equal counts multiply entry by entry and a single entry is spread over the other side: 16
    // weight scales with 1 input scale give 16 products, while 16 with 4 throw.
    if (w.size() != in.size() && w.size() != 1 && in.size() != 1)
        throw ValueError(fmt::format("{}: {} weight scales and {} input scales cannot be multiplied", layer, w.size(), in.size()));
    // An empty list against a single scale passes the check above. Forcing n to 0 then gives a
    // format with no scales; the plain maximum would be 1 and the loop would index an empty
    // vector.
    const std::size_t n = w.empty() || in.empty() ? 0 : std::max(w.size(), in.size());
    std::vector<double> scales(n);
    // Both factors are narrowed to float before they are multiplied, so the stored double carries
    // single-precision rounding. Multiplying in double would give slightly different scales.
    for (std::size_t i = 0; i < n; ++i)
        scales[i] = static_cast<double>(static_cast<float>(w[w.size() == 1 ? 0 : i]) * static_cast<float>(in[in.size() == 1 ? 0 : i]));
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 32, std::move(scales), std::vector<AIZeroPoint>(n, AIZeroPoint(0)),
                                      AIQuantizerType::UNIFORM);
}

void check_bias_zero_and_quantizer(const AIFormat& bias) {
    const auto zeros = bias.get_zero(std::vector<AIZeroPoint>{});
    // Written as a negated equality, so a NaN zero point would count as nonzero too.
    const bool nonzero = std::any_of(zeros.begin(), zeros.end(), [](const AIZeroPoint& z) { return !(z.value() == 0.0); });
    // A +-1 format may carry a nonzero zero point and is let through.
    if (!zeros.empty() && nonzero && !bias.is_minus_plus_one()) throw AssertionError("Bias with zero value different from 0");
    // An unset quantiser type is accepted; only one that is set and is not uniform throws.
    if (bias.get_quantizer_type() && *bias.get_quantizer_type() != AIQuantizerType::UNIFORM)
        throw AssertionError("Quantizer type different from uniform");
}

// The signed view of an unsigned input: codes q - 2^(B-1) at the same scale, so each zero point
// moves by the same amount (the real values stay those the model gives).
AIFormatPtr signed_view(const AIFormat& in) {
    // With 8 bits the shift is 128. At scale 0.5, code 130 with zero point 128 means 1.0, and so
    // does the signed code 2 with zero point 0. Only the format is built here; no tensor data is
    // converted.
    const int bits = in.get_c_bit_size();
    std::vector<AIZeroPoint> zeros;
    for (const AIZeroPoint& z : in.get_zero(std::vector<AIZeroPoint>{}))
        zeros.emplace_back(z.as_int() - (std::int64_t{1} << (bits - 1)));
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, in.get_scale(std::vector<double>{}), std::move(zeros),
                                      in.get_quantizer_type());
}

}  // namespace

// Picks the branch by the scheme text and stores its results under the `c_` names. Within a branch
// the input and weights formats come before the bias, whose scale may be derived from them. Some
// schemes leave the choice to _set_default_types or to the fallback_float callback. A scheme
// outside the list throws AssertionError.
void Conv2D::_check_c_binary(const std::string& quant_scheme, const std::function<void()>& fallback_float,
                             const std::function<void()>& enable_relu, const std::function<std::string()>& formats_text) {
    const AIFormatPtr input_type = get_format("in_0");
    const AIFormatPtr output_type = get_format("out_0");
    const AIFormatPtr weights_type = get_format("weights");
    const bool use_bias = get_attribute("use_bias", Value(false)).truthy();
    const std::string layer_type = get_original_layer_type().value_or(get_type());
    // Returns the exception instead of throwing it, so the formats text is built only when a
    // branch really refuses.
    auto refused = [&] {
        return NotImplementedError(fmt::format("{} with formats {} not supported", layer_type, formats_text()));
    };

    if (quant_scheme == "conv2d_is1os1ws8" || quant_scheme == "conv2d_is1os8ws8") {
        const bool binary_out = quant_scheme == "conv2d_is1os1ws8";
        // The binary input is described as 8-bit values at unit scale, while the weights keep the
        // model's own format.
        set_format("c_in_0", unit_scale_s8(*input_type));
        set_format("c_weights", weights_type);
        // Only a binary output gets the unit scale; an 8-bit output keeps its own scale and zero
        // point.
        set_format("c_out_0", binary_out ? unit_scale_s8(*output_type) : output_type);
        if (!use_bias) return;
        const AIFormatPtr bias = get_format("bias");
        check_bias_zero_and_quantizer(*bias);
        // With a binary output an int32 bias keeps its format. With an 8-bit output it is accepted
        // as well, but falls to the next branch and gets a derived scale.
        if (binary_out && bias->is_quantized_integer(32)) {
            set_format("c_bias", bias);
        } else if (bias->is_minus_plus_one() || bias->is_quantized_integer(8) || bias->is_float() ||
                   (!binary_out && bias->is_quantized_integer(32))) {
            // Reads back the two formats set above, so those calls must come first. The input
            // scale is 1.0 here, so a weight scale of 0.25 gives a bias scale of 0.25.
            set_format("c_bias", product_scale_bias(*get_format("c_weights"), *get_format("c_in_0"), get_name()));
        } else {
            throw refused();
        }
    } else if (quant_scheme == "conv2d_is1os8ws1") {
        _set_default_types();
        // The callback runs after the defaults are set, and only when a signed input meets an
        // unsigned output.
        if (input_type->is_signed() && output_type->is_unsigned()) enable_relu();
    } else if (quant_scheme == "conv2d_is1of32ws1") {
        const Value filt_size = get_attribute("filter_size");
        const Value stride = get_attribute("stride");
        const Value ones = Value(std::vector<std::int64_t>{1, 1});
        const double pad_value = get_attribute("pad_value", Value(0)).as_double();
        // Tested before the padding, so a 1x1 filter at stride 1 takes the default types whatever
        // its pad value, and never reaches the float fallback or the refusal below.
        if (filt_size == ones && stride == ones) {
            _set_default_types();
        } else if (pad_value == 0.0 || !has_pad()) {
            // Zero padding (or none): the float kernels over the +-1 values give the same sums.
            fallback_float();
        } else if (pad_value == 1.0 || pad_value == -1.0) {
            // Padding with +1 or -1 is a binary value: the float kernels would pad with 0. Regular
            // and depthwise convolutions have a binary float-output kernel of their own.
            _set_default_types();
        } else {
            throw NotImplementedError(fmt::format("{} (padded with {}) with formats {} not supported", layer_type,
                                                  get_attribute("pad_value").str(), formats_text()));
        }
    } else if (quant_scheme == "conv2d_is8os1ws1" || quant_scheme == "conv2d_is8os1ws8") {
        // A signed input is used as it is. An unsigned one is described by its signed view, so an
        // 8-bit zero point of 128 becomes 0.
        set_format("c_in_0", input_type->is_unsigned() ? signed_view(*input_type) : input_type);
        set_format("c_weights", quant_scheme == "conv2d_is8os1ws1" ? unit_scale_s8(*input_type) : weights_type);
        // The kernel reads 8-bit weight codes: real values (the +-1 of a binary kernel at the unit
        // scale, or values on a single-scale grid) become the codes of the C weights format.
        const ParamList params = get_params();
        const AIFormatPtr& cw = get_format("c_weights");
        // Stays null when there are no parameters, the first one is null or it has no "values"
        // entry; the conversion below is then skipped.
        const NdArrayPtr& wv = !params.empty() && params[0] && params[0]->contains("values") ? params[0]->at("values").as_array()
                                                                                                 : nullptr;
        // Arrays that are not float are left untouched, and so are weights with several scales. At
        // the unit scale a real +1.0 becomes code 1 and -1.0 becomes code -1.
        if (wv && dtype_is_float(wv->dtype()) && cw->is_quantized_integer(8) && cw->get_scale(std::vector<double>{}).size() == 1) {
            // The map is copied because params[0] is a shared pointer: writing through it would
            // change the values for every other holder.
            auto weights = std::make_shared<ValueMap>(*params[0]);
            weights->insert_or_assign("values", Value(std::make_shared<NdArray>(
                                                    quantization::q_quantize_weight(get_logger(), *wv, *cw, get_name() + "_weights"))));
            ParamList next = params;
            next[0] = weights;
            set_params(next);
        }
        // Threshold and bias formats are passed on unchanged in this branch; no scale is derived
        // from input and weights.
        if (get_attribute("use_threshold", Value(false)).truthy()) set_format("c_threshold", get_format("threshold"));
        if (use_bias) set_format("c_bias", get_format("bias"));
        set_format("c_out_0", output_type);
    } else if (quant_scheme == "conv2d_is8os8ws1") {
        set_format("c_in_0", input_type);
        const auto ws = weights_type->get_scale(std::vector<double>{});
        const auto wz = weights_type->get_zero(std::vector<AIZeroPoint>{});
        // With scale 2.0 and zero point -0.5, code 0 means 2 x (0 + 0.5) = +1 and code -1 means 2
        // x (-1 + 0.5) = -1. These weights get the unit-scale format, where the code is the value
        // itself. Other weights keep their scales and have their zero points set to 0.
        if (ws == std::vector<double>{2.0} && wz.size() == 1 && wz[0].value() == -0.5) {
            set_format("c_weights", unit_scale_s8(*weights_type));
        } else {
            set_format("c_weights", std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, ws,
                                                               std::vector<AIZeroPoint>(wz.size(), AIZeroPoint(0)),
                                                               weights_type->get_quantizer_type()));
        }
        set_format("c_out_0", output_type);
        if (!use_bias) return;
        const AIFormatPtr bias = get_format("bias");
        check_bias_zero_and_quantizer(*bias);
        // A bias that is neither +-1, 8-bit, 32-bit nor float is refused before any `c_bias` is
        // set.
        if (!(bias->is_minus_plus_one() || bias->is_quantized_integer(8) || bias->is_quantized_integer(32) || bias->is_float()))
            throw refused();
        set_format("c_bias", product_scale_bias(*weights_type, *get_format("c_in_0"), get_name()));
    } else {
        throw AssertionError(fmt::format("{}: {} is not a binary scheme", get_name(), quant_scheme));
    }
}

}  // namespace corvane
