// Base class of the layers that carry an activation (the activation layer, and convolutions
// with a fused one). Part built: the integer kernel tables, the decision to replace an 8-bit
// activation by a 256-entry look-up table, and that table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

namespace tflite {
struct Operator;
}
class TfliteHelper;

class NonLinearLayer : public virtual ComputationLayer {
public:
    using NameTable = std::vector<std::pair<std::string, std::string>>;

    // Integer forward kernels of the activation layer, and array functions of a fused
    // activation, in table order.
    static const NameTable _NL_FORWARD_MAP_INTEGER;
    static const NameTable _NL_ARRAY_MAP_INTEGER;
    // Activations computed along an axis over several elements.
    static const std::vector<std::string> _NL_MULTI;

    // The integer table in use (the activation layer's; fused activations answer the array one).
    virtual const NameTable& nl_func_map_integer() const { return _NL_FORWARD_MAP_INTEGER; }

    // Whether `nonlinearity` on `operands_type` data needs a look-up table: never for float or
    // bool, for 8-bit quantised data when the integer table has no row for it; AssertionError
    // "Operands type not supported: {}" for any other format.
    bool _replace_with_lut(const std::string& nonlinearity, const AIFormat& operands_type) const;

    // The 256 entries of the look-up table of the layer's "nonlinearity" from `prev_fmt` to
    // `next_fmt` (entry i for input code i - 128 when `prev_fmt` is signed, i otherwise), and
    // the table's format (the type of `next_fmt`, 8 bits, no scale). Sigmoid and tanh take the
    // reference framework's integer results where its kernels apply; the others quantise the
    // float reference function. The layer's attributes are left as they were.
    std::pair<std::vector<double>, AIFormat> _build_lut(const AIFormat& prev_fmt, const AIFormat& next_fmt);

    // ---- TFLite import ----
    // An activation as a TFLite model gives it: a code of the schema's ActivationFunctionType
    // or a name (any letter case).
    using TfliteActivation = std::variant<int, std::string>;

    // The activation layer that follows an operator with a fused activation: one
    // (description, parameters) pair, or none when the options' fused activation is NONE.
    // `options` is any options table with a fused activation (Conv2DOptions, AddOptions, ...).
    template <class Options>
    static std::vector<TfliteImportedLayer> import_tflite_fused_nl_layer(const TfliteHelper& tflite_helper,
                                                                         const tflite::Operator& raw_layer,
                                                                         const Options& options) {
        const int code = static_cast<int>(options.fused_activation_function());
        if (code == 0) return {};
        return _import_tflite_nl_layer(tflite_helper, raw_layer, code);
    }

    // The description of one NON_LINEARITY layer for `activation`: formats `fmts` (empty when
    // absent), attributes "nonlinearity" (the name's activation kind) then the kind's extra
    // attributes, no shapes, and no name, type, id or parameters (the importer adds those);
    // paired with `params` (empty when absent). `raw_layer` is read only for the options of
    // "leaky_relu" and "gelu" (AssertionError "<kind> vs. <kind>" when they are of another
    // kind); a code that names no activation fails in TfliteHelper::get_nl.
    static std::vector<TfliteImportedLayer> _import_tflite_nl_layer(
        const TfliteHelper& tflite_helper, const tflite::Operator& raw_layer, const TfliteActivation& activation,
        std::optional<LayerParamRecords> params = std::nullopt, std::optional<AIFormatMap> fmts = std::nullopt);

    static const LayerClassInfo class_record;
};

}  // namespace corvane
