// Conversion of a layer's unsigned quantised formats to the signed scheme (weights signed
// symmetric, activations signed asymmetric).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/bias_codes.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/dtype.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

bool is_unsigned_quantized(const AIFormatPtr& f) {
    return f && f->is_unsigned() && f->is_quantized_integer(AIBitSizes::any());
}

AIFormatPtr signed_symmetric(int c_bits, std::vector<double> scales) {
    std::vector<AIZeroPoint> zeros(scales.size(), AIZeroPoint(0));
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, c_bits, std::move(scales), std::move(zeros),
                                      AIQuantizerType::UNIFORM);
}

bool is_integer_dtype(DType t) {
    switch (t) {
        case DType::Int4:
        case DType::Int8:
        case DType::Int16:
        case DType::Int32:
        case DType::Int64:
        case DType::UInt8:
        case DType::UInt16:
        case DType::UInt32:
        case DType::UInt64: return true;
        default: return false;
    }
}

// Bias scale of channel i: weight scale i times the input scale of i; a single scale on either
// side stands for every channel.
std::vector<double> bias_scales(const std::vector<double>& w, const std::vector<double>& in,
                                const std::string& layer) {
    if (w.empty() || in.empty()) return {};
    if (w.size() != in.size() && w.size() != 1 && in.size() != 1)
        throw AssertionError(fmt::format("{}: {} weight scales do not match {} input scales", layer,
                                         w.size(), in.size()));
    const std::size_t n = std::max(w.size(), in.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = w[w.size() == 1 ? 0 : i] * in[in.size() == 1 ? 0 : i];
    return out;
}

// Unsigned codes less the zero point of their channel (the first axis; one zero point stands
// for all) as int8, or nothing when a difference falls outside int8.
std::optional<NdArray> codes_less_zero_points(const NdArray& codes, const std::vector<std::int64_t>& zeros) {
    const std::int64_t channels = codes.ndim() == 0 ? 1 : codes.dim(0);
    if (zeros.empty() || (zeros.size() != 1 && static_cast<std::int64_t>(zeros.size()) != channels))
        return std::nullopt;
    if (channels == 0) return NdArray(DType::Int8, codes.shape());
    const std::int64_t per_channel = codes.size() / channels;
    NdArray out(DType::Int8, codes.shape());
    for (std::int64_t i = 0; i < codes.size(); ++i) {
        const std::int64_t z = zeros[zeros.size() == 1 ? 0 : static_cast<std::size_t>(i / per_channel)];
        const std::int64_t d = codes.get_int(i) - z;
        if (d < -128 || d > 127) return std::nullopt;
        out.set_int(i, d);
    }
    return out;
}

}  // namespace

bool AILayer::to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class,
                      AILayerFactory* nuboveth) {
    const auto names = get_param_names();
    for (const auto& [key, f] : get_formats()) {
        if (!is_unsigned_quantized(f)) continue;
        if (std::find(names.begin(), names.end(), key) != names.end())
            throw AssertionError(fmt::format("to_sssa for layer {} with weights must be overriden", get_type()));
    }
    return _to_sssa(created_conversions, vovenex_class, nuboveth);
}

bool AILayer::_to_sssa(ValueMap*, AILayerFactory*, AILayerFactory*) {
    bool changed = false;
    for (auto& [key, f] : get_formats()) {
        if (!is_unsigned_quantized(f)) continue;
        f = std::make_shared<AIFormat>(f->to_signed());
        changed = true;
    }
    return changed;
}

// Input and output become signed asymmetric and the weights signed symmetric (codes less their
// zero point where that fits int8, else scales doubled and codes re-quantised, or float weights
// for a scale per channel), with the bias re-quantised to the new weight and input scales. Each view
// present (model and generated code) is converted alike, so the two never disagree. Weights or
// bias codes of an integer type the conversion cannot re-read are refused before anything
// changes.
bool AILayer::_to_sssa_conv_dense(ValueMap*, AILayerFactory*, AILayerFactory*) {
    const std::string P = has_format("c_in_0") ? "c_" : "";
    bool changed = false;

    // Activations, in every view that holds them.
    auto convert_port = [&](const std::string& port, const char* what) {
        for (const std::string& key : {port, "c_" + port}) {
            if (!has_format(key)) continue;
            const AIFormatPtr& f = get_format(key);
            if (!f || !f->is_unsigned()) continue;
            const std::string s = _get_integer_scheme_from_fmt(*f);
            if (s != "UA" && s != "US")
                throw AssertionError(fmt::format("Conversion of {} from {} to SA not supported", what, s));
        }
    };
    convert_port("in_0", "input");
    convert_port("out_0", "output");
    // The code-view keys are read as the primary ones (they exist only when that view exists).
    (void)get_format(P + "in_0");
    (void)get_format(P + "out_0");

    // Weights: work everything out before any format changes.
    const bool weights_unsigned = has_format("weights") && get_format(P + "weights") &&
                                  get_format(P + "weights")->is_unsigned();
    std::string w_scheme;
    if (weights_unsigned) {
        w_scheme = _get_integer_scheme_from_fmt(*get_format(P + "weights"));
        if (w_scheme != "UA" && w_scheme != "US" && w_scheme != "SS")
            throw AssertionError(fmt::format("Conversion of weights from {} to SS not supported", w_scheme));
    }
    const bool requantize = weights_unsigned && (w_scheme == "UA" || w_scheme == "US");
    const bool use_bias = get_attribute("use_bias", Value(false)).truthy();
    const ParamList& params = get_params();
    if (requantize) {
        ai_assert(!params.empty(), fmt::format("{} has no weights to convert", get_name()));
        const Value& wv = params[0]->at("values");
        if (wv.is_array() && wv.as_array() && is_integer_dtype(wv.as_array()->dtype()) &&
            wv.as_array()->dtype() != DType::UInt8)
            throw ValueError(fmt::format("Weights of {} are {} under the unsigned format {}: cannot convert",
                                         get_name(), dtype_name(wv.as_array()->dtype()),
                                         get_format("weights")->str()));
        if (use_bias) {
            ai_assert(params.size() > 1, fmt::format("{} has no bias to convert", get_name()));
            const Value& bv = params[1]->at("values");
            // Integer codes are re-read through the bias format: int32 codes, or 8-bit codes under
            // an 8-bit format (a bias read through a DequantizeLinear) that become int32 codes.
            const AIFormatPtr& bf = get_format("bias");
            const DType bt = bv.is_array() && bv.as_array() ? bv.as_array()->dtype() : DType::Float32;
            if (is_integer_dtype(bt) && bt != DType::Int32 &&
                !((bt == DType::Int8 || bt == DType::UInt8) && bf->is_quantized_integer(8)))
                throw ValueError(fmt::format("Bias of {} is {} codes under the format {}: cannot convert",
                                             get_name(), dtype_name(bv.as_array()->dtype()),
                                             get_format("bias")->str()));
        }
    }

    for (const std::string port : {"in_0", "out_0"})
        for (const std::string& key : {port, "c_" + port}) {
            if (!has_format(key)) continue;
            const AIFormatPtr f = get_format(key);
            if (!f || !f->is_unsigned()) continue;
            set_format(key, std::make_shared<AIFormat>(f->to_signed()));
            changed = true;
        }

    if (!weights_unsigned) return changed;

    if (requantize) {
        const std::vector<double> in_scales = get_format("in_0")->get_scale(std::vector<double>{});
        const AIFormatPtr W = get_format("weights");
        std::vector<double> w_scales = W->get_scale(std::vector<double>{});
        // Where every code less its channel's zero point fits int8, that difference is the same
        // real value at the same scale (exact). Otherwise one weight scale is doubled, as the
        // uint8 models of one scale always were (it drops the codes' last bit; a Conv's are kept
        // exact by Conv2D::to_sssa before this), and a scale per channel goes to the float kernels.
        const Value& w_values = params[0]->at("values");
        const std::optional<NdArray> shifted =
            w_values.is_array() && w_values.as_array() && w_values.as_array()->dtype() == DType::UInt8
                ? codes_less_zero_points(*w_values.as_array(), W->get_zero_ints())
                : std::nullopt;
        const bool to_float = !shifted && w_scales.size() > 1 && w_values.is_array() && w_values.as_array() &&
                              w_values.as_array()->dtype() == DType::UInt8;
        if (to_float) {
            // A scale per channel and a code past int8 once its channel's zero point is off: twice
            // the scale would drop each code's last bit, so the float kernels take the exact real
            // weights (and bias).
            const AIFormatPtr& f32 = AIFormat::get_default_float32();
            ValueMap& wrec = *params[0];
            const NdArray real_w = quantization::dequantize_values(*w_values.as_array(), *W).astype(DType::Float32);
            std::optional<NdArray> real_b;
            if (use_bias) {
                const Value& bv = params[1]->at("values");
                if (bv.is_array() && bv.as_array())
                    real_b = quantization::dequantize_values(*bv.as_array(), *get_format("bias")).astype(DType::Float32);
            }
            wrec.insert_or_assign("values", Value(std::make_shared<NdArray>(real_w)));
            set_format("weights", f32);
            if (has_format("c_weights")) set_format("c_weights", f32);
            if (use_bias) {
                if (real_b) params[1]->insert_or_assign("values", Value(std::make_shared<NdArray>(*real_b)));
                set_format("bias", f32);
                if (has_format("c_bias")) set_format("c_bias", f32);
            }
            set_params(ParamList(params.begin(), params.end()));
            if (Logger* log = get_logger())
                log->warning(fmt::format("{}: uint8 weights with a code past int8 once its channel's zero point is "
                                         "taken off: float kernels run the exact weights",
                                         get_name()));
        } else if (!shifted) {
            for (auto& s : w_scales) s *= 2.0;
        }
        if (!to_float) {
            const AIFormatPtr W2 = signed_symmetric(W->get_c_bit_size(), w_scales);
            // Both bias scales are worked out before the formats change.
            AIFormatPtr B2;
            if (use_bias) {
                // The integer kernels read int32 bias codes, whatever width the model's codes had.
                B2 = signed_symmetric(32, bias_scales(w_scales, in_scales, get_name()));
            }

            ValueMap& wrec = *params[0];
            const Value wv = wrec.at("values");
            if (shifted) {
                wrec.insert_or_assign("values", Value(std::make_shared<NdArray>(*shifted)));
            } else if (wv.is_array() && wv.as_array() && wv.as_array()->dtype() == DType::UInt8) {
                const NdArray real = quantization::dequantize_values(*wv.as_array(), *W);
                const NdArray codes = quantization::quantize_values(real, *W2, get_logger()).astype(DType::Int8);
                wrec.insert_or_assign("values", Value(std::make_shared<NdArray>(codes)));
            }
            set_format("weights", W2);
            if (has_format("c_weights") && get_format("c_weights")->is_quantized_integer(AIBitSizes::any()))
                set_format("c_weights", W2);

            set_params(ParamList(params.begin(), params.end()));

            // An ONNX convolution requantised in float keeps a float bias in real numbers (its
            // C check makes it the kernel's float bias).
            const bool real_bias = use_bias && get_type_enum() == AILayerType::CONV_2D &&
                                   rounding::requantises_in_float(*this) && bias_holds_real_values(*this);
            if (use_bias && !real_bias) {
                // Codes (int32, or 8-bit at a scale of their own) are their real values; a float
                // bias holds those already. They become int32 codes of the new format, which
                // would otherwise describe them (and the kernels read their bit patterns).
                const Value& bv = get_params()[1]->at("values");
                const bool float_bias = bv.is_array() && bv.as_array() && dtype_is_float(bv.as_array()->dtype());
                auto any_number = [](DType t) { return dtype_is_float(t) || is_integer_dtype(t); };
                if (bias_to_int32_codes(*this, B2, any_number) == BiasCodes::PAST_INT32)
                    stop_bias_past_int32(*this, float_bias ? "a float bias" : "a bias");
                set_format("bias", B2);
                if (has_format("c_bias") && get_format("c_bias")->is_quantized_integer(AIBitSizes::any()))
                    set_format("c_bias", B2);
            }
        }
    }

    // Opt formats: each replaced by its signed counterpart, keeping the order.
    auto& opts = get_opt_formats();
    std::vector<AIFormatPtr> replaced;
    replaced.reserve(opts.size());
    for (const auto& f : opts)
        replaced.push_back(is_unsigned_quantized(f) ? std::make_shared<AIFormat>(f->to_signed()) : f);
    opts = std::move(replaced);
    return true;
}

}  // namespace corvane
