// Base class of the layers that carry an activation (the activation layer, and convolutions
// with a fused one): the tables tying each activation name to its C kernels, the lite kernel
// call of an activation, the typed signature and the formats around the activation, the final
// C form of an activation and its parameters (or a 256-entry look-up table for 8-bit data),
// the integer softmax's scratch buffer, and the TFLite import of activation layers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer_lite.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

struct LogSoftmaxParams;

namespace tflite {
struct Operator;
}
class TfliteHelper;

// A hardmax whose axis holds one element (a batch of one, say): every output is 1 and the
// elements are rows of one, whatever the layout, so it needs no move onto the channels.
bool hardmax_on_axis_of_one(const AILayer& layer);

class NonLinearLayer : public virtual AILayerLite, public virtual ComputationLayer {
public:
    using NameTable = std::vector<std::pair<std::string, std::string>>;
    // Lite entry of an activation: the fragment that fills the kernel name's "{}", and the
    // argument class (1: no parameters, 2 or 3: a float parameter array, none: arguments of
    // the kernel's own).
    struct LiteEntry {
        std::string fragment;
        std::optional<int> kind;
    };
    using LiteTable = std::vector<std::pair<std::string, LiteEntry>>;
    // (activation, output bit size) -> kernel.
    using QuantizationTable = std::vector<std::pair<std::pair<std::string, int>, std::string>>;

    // ---- class tables, in table order ----
    static const CConf kCLiteApis;
    static const NameTable kNlArrayMap;
    static const NameTable kNlArrayMapInteger;
    static const NameTable kNlForwardMap;
    static const NameTable kNlForwardMapInteger;
    static const QuantizationTable kNlForwardMapQuantization;
    // Activations computed along an axis over several elements.
    static const std::vector<std::string> kNlWholeAxis;
    static const LiteTable kNlLiteMap;

    // Row of `table` for `name`, or null.
    static const std::string* find(const NameTable& table, const std::string& name);
    static const LiteEntry* find(const LiteTable& table, const std::string& name);

    // ---- the layer's working tables ----
    // Always NonLinearLayer's own tables; a class that calls fused activations refines the
    // first two (Conv2D answers the array tables).
    virtual const NameTable& nl_func_map() const { return kNlForwardMap; }
    virtual const NameTable& nl_func_map_integer() const { return kNlForwardMapInteger; }
    const QuantizationTable& nl_func_map_quantization() const { return kNlForwardMapQuantization; }
    const std::vector<std::string>& nl_multi() const { return kNlWholeAxis; }
    // Every key of kNlForwardMap, in order, to its float lite kernel name (the key itself in
    // the "_if32of32" template's slot). One map shared by every layer.
    const NameTable& nl_func_lite() const;
    // The lite entries, reached through the layer (a subclass may shadow them).
    virtual const LiteTable& nl_lite_map() const { return kNlLiteMap; }

    // ---- lite interface ----
    const CConf& _c_lite_apis() const override { return kCLiteApis; }
    // Fills the first record's "{}" with the activation's fragment and appends the arguments
    // its kernel takes; stores "kernel_params" (hardmax) and "params" as plain lists (float
    // parameter arrays). AssertionError "{}: NL Lite API not supported yet." for a name without
    // a lite entry. `apis` is left as it was on every failure.
    std::vector<CConf>& _c_functions_lite_apis_update(std::vector<CConf>& apis) override;

    // "_i<in>o<out>" from the C formats "c_in_0" and "c_out_0" (s1, s8, s16, f32), "" when
    // they fit no key.
    std::string _get_c_func_signature() const override;
    // (format in front of the activation, format behind it), merged activations and pools
    // taken into account. Without a merged activation the predecessor's "c_out_0", or the
    // layer's own "c_in_0" when it has no predecessor in `network`.
    std::pair<AIFormatPtr, AIFormatPtr> _get_nl_formats(const AIGraph& network) const;
    // LEGACY, then LITE when the lite implementation is selected.
    std::vector<ApiType> get_internal_apis() const override;

    // ---- C form of the activation ----
    // The C function's activation name, parameters in kernel order, their format and the
    // attributes the parameters carry, from the layer's "nonlinearity" and C formats.
    struct NlFunction {
        AIFormatPtr op_type;
        std::optional<std::string> nonlinearity;
        ValueList nl_params;
        AIFormatPtr nl_params_fmt;  // null: the values keep their own types
        std::vector<std::string> tbrs;
    };
    NlFunction _remap_nl_function() const;
    // The int8 log-softmax's five kernel parameters: the converted activation's "params", else
    // computed from the C input format's scale.
    LogSoftmaxParams log_softmax_integer_params() const;

    // The final description: as _remap_nl_function, its parameters quantised with the format
    // behind the activation, the activation dropped when 8-bit formats around it differ (but
    // prelu), a clip over the whole int8 range as "identity", or a "lut" of 256 codes where no
    // integer kernel exists.
    struct NlDescription {
        std::optional<std::string> nonlinearity;
        std::optional<ValueList> nl_params;  // none for "identity"
        AIFormatPtr nl_params_fmt;
        std::vector<std::string> tbrs;
    };
    NlDescription _remap_nonlinearity(const AIGraph& network);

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

    // ---- scratch and weights ----
    // One buffer of min(-diff_min, 256) signed 32-bit entries on CH for the 8-bit softmax
    // with equal C element types in and out, none otherwise.
    std::vector<ScratchEntry> render_scratch(AIGraph* _graph, Context* _context, AILayer* _wrapper) override;
    // The (shape, format) pairs behind render_scratch.
    std::vector<std::pair<AIShapePtr, AIFormatPtr>> scratch_buffers() const;
    // `alpha` brought to four dimensions with axes of size one; AssertionError "Unexpected
    // shape in non linearity parameter (..)" for 0 or more than 4 dimensions.
    static NdArrayPtr resize_nl_weights(const NdArrayPtr& alpha);
    // Sets the parameter's "pre_pad": its element count as a float32 array of as many
    // dimensions, each of extent 1.
    void _insert_float_pre_pad(const std::string& param_name);

    // The "param_fmt" attribute holds its format as a record {"format_type", "bit_size", then
    // "scale", "zero", "quantizer_type" where set} (attribute values have no format kind).
    static Value format_to_value(const AIFormat& format);
    static AIFormatPtr format_from_value(const Value& value);
    // The layer's "param_fmt"; null when it has none.
    AIFormatPtr get_param_fmt() const;

    // ---- activation conversion (OPT_CONVERT_NON_LINEARITY) ----
    virtual bool _can_be_optimized_convert_non_linearity() const { return true; }
    // Writes the final description into "nonlinearity", "params", "param_fmt" and removes the
    // attributes the parameters carry; true when anything of this changed, the name included.
    bool _opt_convert_non_linearity(AIGraph* graph);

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

private:
    bool nl_converted_ = false;
};

}  // namespace corvane
