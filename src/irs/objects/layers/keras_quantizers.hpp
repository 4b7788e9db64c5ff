// The quantisers of quantisation-aware Keras models (QKeras and Larq layers), read from the
// layer config as the frameworks serialise them, and what the import makes of them: the format
// of the values a quantiser produces, and the quantisation of a Larq layer's kernel.
//
// A quantiser arrives in one of these forms:
//   - a record {"class_name": "quantized_bits", "config": {"bits": 4, ...}} (Keras 3 adds
//     "module" and "registered_name", such as "larq>SteSign");
//   - a text: the older QKeras call form "quantized_bits(4,0,1)" or "quantized_bits(bits=4)",
//     or a Larq name such as "ste_sign";
//   - none (null, an empty text or an absent key): no quantiser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "irs/objects/ai_format.hpp"

namespace corvane {

struct KerasQuantizer {
    // The name as the config writes it ("quantized_bits", "SteSign", "ste_sign").
    std::string class_name;
    // The canonical name: the QKeras function name, or the Larq alias in snake case
    // ("ste_sign", "dorefa_quantizer", "qv_custom_dorefa").
    std::string kind;
    // Positional arguments of the text form, in order.
    ValueList positional;
    // Keyword arguments (the record's "config").
    ValueMap keywords;

    // The argument `key`, else positional `index` (when the text form gave so many), else `fallback`.
    Value arg(const std::string& key, std::size_t index, Value fallback) const;
    // "quantized_bits(bits=4, integer=0)" style text for messages.
    std::string text() const;
};

// The quantiser a config entry holds; none when it holds none. `where` names the layer and the
// entry in every error (InvalidModelError for a form that is neither record nor text).
std::optional<KerasQuantizer> parse_keras_quantizer(const Value& entry, const std::string& where);

// The format of the values a QKeras quantiser produces: quantized_bits, quantized_relu,
// quantized_tanh, binary, stochastic_binary, ternary, stochastic_ternary and (for weights)
// quantized_po2, whose powers of two stay floats. Any other quantiser,
// and settings the formats cannot carry (a data-dependent alpha on activations, a leaky relu
// quantiser), are refused by name with NotImplementedError. `for_weights` is the role of a kernel
// or bias quantiser: there the values are known, so a binary or ternary alpha other than 1 (a
// number, "auto", "auto_po2") is built, and its values are kept as floats.
AIFormatPtr qkeras_compute_output_format(const KerasQuantizer& q, const std::string& where, bool for_weights = false);

// The values a QKeras weight or bias quantiser gives the float array the file holds (QKeras keeps
// the unquantised values and quantises them in every call): quantized_bits, binary,
// stochastic_binary, ternary, stochastic_ternary and quantized_po2, as they compute at inference (the
// stochastic ones sample only while training). NotImplementedError for the others.
NdArrayPtr qkeras_quantize_weights(const KerasQuantizer& q, const NdArray& values, const std::string& where);

// The format of the values a Larq quantiser produces: ste_sign, approx_sign, swish_sign,
// magnitude_aware_sign, ste_heaviside and dorefa (and the tool's own DoReFa). `for_weights` is
// the role "weights" of a kernel quantiser. Others are refused by name (NotImplementedError).
AIFormatPtr larq_compute_output_format(const KerasQuantizer& q, const std::string& where, bool for_weights = false);

// Whether `name` (a class name or alias) is one of the Larq quantisers above.
bool is_larq_quantizer_name(const std::string& name);

// The quantisation a Larq kernel quantiser applies to a layer's parameters: the kernel (the
// first array) is replaced by its quantised values, the bias is left as it is. None for a
// quantiser that leaves the values unchanged.
using KerasParamsQuantizer = std::function<void(std::vector<NdArrayPtr>&)>;
std::optional<KerasParamsQuantizer> larq_get_params_quantizer(const KerasQuantizer& q, const std::string& where);

}  // namespace corvane
