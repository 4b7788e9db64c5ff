/*
 * Implements the model side of the fully connected layer: its format table, shapes, cost, ONNX
 * import and signed conversion. An imported QLinearMatMul starts with empty attributes, and
 * absorb_constant_inputs must fill in the formats, weights and unit count before compute_shapes
 * can use them. The format table is built once, copied into each layer's map and read through
 * lookup_function_mapping, which answers with the float family when no row fits; can_be_merged_bn
 * rests its decision on that answer. The class record at the end ties the importers, the lite
 * kernels and the graph rewrites to the class.
 */
#include "irs/objects/layers/dense/dense.hpp"
#include "irs/objects/layer/bias_codes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/binary_sign_merge.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

namespace {

using C = DenseCImplementations;

// Forces the type before the base constructor reads the description.
AILayerDescription as_dense(AILayerDescription d) {
    d.layer_type = AILayerType::DENSE;
    return d;
}

// Used for the debug line of can_be_merged_bn; an absent bias shows as an empty pair of quotes.
std::string key_text(const DenseFormatKey& key) {
    return fmt::format("('{}', '{}', '{}', '{}')", key[0], key[1], key[2], key[3]);
}

// An attribute flag read with the default false.
bool flag(const AILayer& layer, const char* name) { return layer.get_attribute(name, Value(false)).truthy(); }

std::vector<double> list_form(const NdArray& a) { return a.to_doubles(); }

}  // namespace

// The first four columns are the model's formats for input, output, weights and bias, the next
// four the formats the C kernel gets. Where the two halves differ, the parameter has to be
// converted: an s8 bias becomes s32 for the TFLITE family, s4 weights are widened to s8, and the
// 16-bit fixed-point rows ask for an s16 bias even when the model has none.
const std::vector<std::pair<DenseFormatKey, DenseCEntry>>& dense_function_mapping_rows() {
    static const std::vector<std::pair<DenseFormatKey, DenseCEntry>> rows = [] {
        struct Row {
            const char *i, *o, *w, *b, *ci, *co, *cw, *cb;
            C family;
        };
        const Row table[] = {
            {"s1", "s1", "s1", "", "s1", "s1", "s1", "", C::BINARY},
            {"s1", "s1", "s1", "s1", "s1", "s1", "s1", "s1", C::BINARY},
            {"s1", "s1", "s1", "f32", "s1", "s1", "s1", "f32", C::BINARY},
            {"s1", "s1", "s8", "", "s1", "s1", "s8", "", C::BINARY},
            {"s1", "s1", "s8", "s8", "s1", "s1", "s8", "s8", C::BINARY},
            {"s1", "s8", "s1", "", "s1", "s8", "s1", "", C::HYBRID},
            {"s1", "s8", "s1", "s1", "s1", "s8", "s1", "s1", C::HYBRID},
            {"s1", "s8", "s8", "", "s1", "s8", "s8", "", C::HYBRID},
            {"s1", "s8", "s8", "s8", "s1", "s8", "s8", "s8", C::HYBRID},
            {"s1", "f32", "s8", "", "s1", "f32", "s8", "", C::BINARY},
            {"s1", "f32", "s8", "s8", "s1", "f32", "s8", "s8", C::BINARY},
            {"s1", "f32", "f32", "", "s1", "f32", "f32", "", C::BINARY},
            {"s8", "s1", "s1", "", "s8", "s1", "s1", "", C::HYBRID},
            {"s8", "s1", "s1", "s1", "s8", "s1", "s1", "s1", C::HYBRID},
            {"s8", "s1", "s1", "s8", "s8", "s1", "s1", "s8", C::HYBRID},
            // A normalisation and sign folded in (binary_sign_merge): the float bias becomes the threshold.
            {"s8", "s1", "s1", "f32", "s8", "s1", "s1", "f32", C::HYBRID},
            // The same on 16-bit signed codes (the sign merge gives them a float bias, or none).
            {"s16", "s1", "s1", "", "s16", "s1", "s1", "", C::HYBRID},
            {"s16", "s1", "s1", "f32", "s16", "s1", "s1", "f32", C::HYBRID},
            {"s8", "s8", "s1", "", "s8", "s8", "s1", "", C::HYBRID},
            {"s8", "s8", "s1", "s1", "s8", "s8", "s1", "s1", C::HYBRID},
            {"s8", "s8", "s8", "", "s8", "s8", "s8", "", C::TFLITE},
            {"s8", "s8", "s8", "s8", "s8", "s8", "s8", "s32", C::TFLITE},
            {"s8", "s8", "s4", "s32", "s8", "s8", "s8", "s32", C::TFLITE},
            {"s8", "s8", "s8", "s32", "s8", "s8", "s8", "s32", C::TFLITE},
            {"s8", "f32", "s1", "", "s8", "f32", "s1", "", C::HYBRID},
            {"s8", "f32", "s1", "s1", "s8", "f32", "s1", "s1", C::HYBRID},
            {"s8", "f32", "s1", "f32", "s8", "f32", "s1", "f32", C::HYBRID},
            {"s16", "s16", "s16", "", "s16", "s16", "s16", "s16", C::BIT16_FXP},
            {"s16", "s16", "s16", "s16", "s16", "s16", "s16", "s16", C::BIT16_FXP},
            {"u16", "s16", "s16", "", "u16", "s16", "s16", "s16", C::BIT16_FXP},
            {"u16", "s16", "s16", "s16", "u16", "s16", "s16", "s16", C::BIT16_FXP},
            {"s16", "u16", "s16", "", "s16", "u16", "s16", "s16", C::BIT16_FXP},
            {"s16", "u16", "s16", "s16", "s16", "u16", "s16", "s16", C::BIT16_FXP},
            {"u16", "u16", "s16", "", "u16", "u16", "s16", "s16", C::BIT16_FXP},
            {"u16", "u16", "s16", "s16", "u16", "u16", "s16", "s16", C::BIT16_FXP},
            {"u8", "u8", "s8", "", "u8", "u8", "s8", "", C::TFLITE},
            {"u8", "u8", "u8", "", "u8", "u8", "u8", "", C::TFLITE},
            {"u8", "u8", "u8", "u8", "u8", "u8", "u8", "s32", C::TFLITE},
            {"u8", "u8", "u8", "s32", "u8", "u8", "u8", "s32", C::TFLITE},
            {"s1", "f32", "s1", "", "s1", "f32", "s1", "", C::BINARY},
            {"s1", "f32", "s1", "s1", "s1", "f32", "s1", "s1", C::BINARY},
            {"s1", "f32", "s1", "f32", "s1", "f32", "s1", "f32", C::BINARY},
            {"s1", "f32", "f32", "f32", "s1", "f32", "f32", "f32", C::BINARY},
            {"f32", "s1", "s1", "", "f32", "s1", "s1", "", C::BINARY},
            {"f32", "s1", "s1", "s1", "f32", "s1", "s1", "s1", C::BINARY},
            {"f32", "s1", "s1", "f32", "f32", "s1", "s1", "f32", C::BINARY},
            {"f32", "f32", "s1", "", "f32", "f32", "s1", "", C::BINARY},
            {"f32", "f32", "s1", "s1", "f32", "f32", "s1", "s1", C::BINARY},
            {"f32", "f32", "s1", "f32", "f32", "f32", "s1", "f32", C::BINARY},
        };
        std::vector<std::pair<DenseFormatKey, DenseCEntry>> out;
        for (const Row& r : table) out.push_back({{r.i, r.o, r.w, r.b}, {r.ci, r.co, r.cw, r.cb, r.family}});
        return out;
    }();
    return rows;
}

Dense::Dense(AILayerDescription description)
    : AILayer(as_dense(std::move(description)), {"num_units", "use_bias"}, std::vector<std::string>{rounding::kAttribute, rounding::kInt16Sums32}) {
    // emplace keeps the first entry of a key, so a second row with the same four model formats
    // would have no effect.
    for (const auto& [key, entry] : dense_function_mapping_rows()) function_mapping_.emplace(key, entry);
}

// The first flag that holds decides: scale and offset replace a bias, and a threshold counts only
// without one. A missing "use_bias" is taken as true here, whereas the lookup, the cost and the
// merge test take it as false.
std::vector<std::string> Dense::_get_param_names() const {
    if (flag(*this, "use_scale_offset")) return {"weights", "scale", "offset"};
    if (get_attribute("use_bias", Value(true)).truthy()) return {"weights", "bias"};
    if (flag(*this, "use_threshold")) return {"weights", "threshold"};
    return {"weights"};
}

// Formats without a row are not an error; they fall back to float32 throughout. The fall-back
// leaves the bias out only when the key has none and "use_bias" does not hold: a key of three
// formats with an empty bias still gets an "f32" bias if the attribute asks for one.
DenseCEntry Dense::lookup_function_mapping(const DenseFormatKey& key) const {
    auto it = function_mapping_.find(key);
    if (it != function_mapping_.end()) return it->second;
    return {"f32", "f32", "f32", key[3].empty() && !get_attribute("use_bias", Value(false)).truthy() ? "" : "f32",
            C::FLOAT};
}

AILayer::ComputedShapes Dense::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                              const std::optional<ValueArrays>&) {
    ai_assert(!input_shapes.empty() && input_shapes[0], fmt::format("Dense layer {} has no input shape", get_name()));
    const AIShape& in = *input_shapes[0];
    // The limit holds only for layers that came from a MatMul; others may have more axes and keep
    // them as space axes in the output.
    if (in.get_non_batch_dimensions().size() > 2 && get_original_layer_type() == std::optional<std::string>("MatMul"))
        throw NotImplementedError("Dense layer with more than 2D input not supported");
    const std::int64_t units = get_attribute("num_units").as_int();
    ShapeValues values;
    ShapeMap map;
    // The output keeps the input's space axes and replaces the channel size by the unit count.
    // Without the batch, a channel-last input of 10 x 64 with 32 units gives 10 x 32, and a
    // channel-first 64 x 10 gives 32 x 10. The weights are compared with the input's channels in
    // the channel-last branch only, which therefore needs their shape recorded beforehand.
    if (in.is_channel_last()) {
        const WeightShapes& weights = get_weight_shapes(Implementation::DL);
        const AIShapePtr& w = weights.at("weights");
        ai_assert(w != nullptr, fmt::format("Dense layer {} has no weights shape", get_name()));
        if (w->get_value(AIShapeMap::CH_IN) != in.get_value(AIShapeMap::CH))
            throw ValueError(fmt::format("Weights of dense is not coherent with input for layer {}", get_name()));
        values = in.get_space_values();
        values.push_back(units);
        map = in.get_space_dimensions();
        map.push_back(AIShapeMap::CH);
    } else {
        values = {units};
        map = {AIShapeMap::CH};
        for (auto v : in.get_space_values()) values.push_back(v);
        for (auto a : in.get_space_dimensions()) map.push_back(a);
    }
    // The batch was left out so far and goes back where the input had it.
    if (in.has_axis(AIShapeMap::BATCH)) {
        const std::int64_t batch = in.get_value(AIShapeMap::BATCH);
        if (in.get_shape_map().front() == AIShapeMap::BATCH) {
            values.insert(values.begin(), batch);
            map.insert(map.begin(), AIShapeMap::BATCH);
        } else {
            // A batch in second place (time major): only one space axis is supported there.
            if (values.size() != 2)
                throw NotImplementedError(fmt::format(
                    "Dense layer {}: an input whose batch is not its first axis needs exactly one space axis, got {}",
                    get_name(), in.str()));
            // Time-major example: an input of 20 steps, batch 1 and 64 channels with 32 units has
            // values {20, 32} at this point and becomes {20, 1, 32}.
            values = {values[0], batch, values[1]};
            map = {map[0], AIShapeMap::BATCH, map[1]};
        }
    }
    ComputedShapes out;
    out.output_shapes = {std::make_shared<AIShape>(values, map)};
    return out;
}

// Each output value costs one multiply-accumulate per input channel, and the bias adds one more
// per output value. With 64 input channels and an output sample of 320 values that is 64 x 320 =
// 20480, or 20800 with a bias.
std::optional<ValueMap> Dense::_get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) {
    const std::int64_t sample = out_shapes.at(0)->get_sample_size();
    std::int64_t macc = in_shapes.at(0)->get_value(AIShapeMap::CH) * sample;
    if (get_attribute("use_bias", Value(false)).truthy()) macc += sample;
    return _to_complexity(macc);
}

// Input 0 is the data and must stay, so {1, 2} may go but {0, 1} may not; an empty list is
// answered with false.
bool Dense::input_can_be_removed(const std::vector<int>& input_index) const {
    if (input_index.empty()) return false;
    for (int i : input_index)
        if (i == 0) return false;
    return true;
}

// Layers of another origin pass through untouched. The ports follow the ONNX operator: 0 is the
// data, 1 and 2 the input's scale and zero point, 3 the weights, 4 and 5 their scale and zero
// point, 6 and 7 those of the output. All but the data must be constant.
void Dense::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    if (get_original_layer_type() != std::optional<std::string>("QLinearMatMul")) return;
    ai_assert(input_values.has_value() && input_values->size() >= 8,
              fmt::format("{}: a quantised matrix product needs its 8 inputs, got {}", get_name(),
                          input_values ? input_values->size() : 0));
    const ValueArrays& v = *input_values;
    for (int port : {1, 2, 3, 4, 5, 6, 7})
        ai_assert(v[port] != nullptr,
                  fmt::format("{}: input {} of the quantised matrix product is not constant", get_name(), port));
    const NdArray& b = *v[3];
    // The weight matrix is B of the product: input channels by units.
    // A weight operand of more axes is a batch of matrices, one per leading index: a valid model
    // the dense kernel (one weight matrix) cannot run.
    if (b.ndim() != 2)
        throw NotImplementedError(fmt::format("QLinearMatMul node {}: a weight operand of shape {} (a batch of "
                                              "weight matrices); the int8 dense kernel takes one matrix of two axes",
                                              get_name(), shape_str(b.shape())));
    // Everything is read before the first write so that a refusal leaves the layer as it was.
    auto fmt_of = [&](int scale_port, int zero_port) {
        // The scale says nothing about the integer type, so the type is taken from the zero point,
        // which ONNX stores in the type of the tensor it belongs to.
        const NdArray& zero = *v[zero_port];
        std::vector<AIZeroPoint> zeros;
        for (auto z : zero.to_int64s()) zeros.emplace_back(z);
        return std::make_shared<AIFormat>(AIFormat::build_from_numpy(zero.dtype(), list_form(*v[scale_port]), zeros,
                                                                     AIQuantizerType::UNIFORM));
    };
    // All three formats are built before the first one is set, because building them may throw.
    AIFormatPtr in_fmt = fmt_of(1, 2), out_fmt = fmt_of(6, 7), w_fmt = fmt_of(4, 5);
    set_format("in_0", in_fmt);
    set_format("out_0", out_fmt);
    set_format("weights", w_fmt);
    // A scale per column (output channel) is laid out units first, as a Gemm's transposed B: the
    // per-channel conversions of the weights (uint8 codes less their zero points, dequantisation)
    // go along the first axis, and read the rows of B as channels.
    const bool per_column = v[4]->size() > 1;
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(per_column ? std::make_shared<NdArray>(b.transpose()) : v[3]));
    set_params({record});
    // The axis labels must follow the layout chosen for the values. For a B of 64 x 32, one scale
    // per column gives values of 32 x 64 labelled (CH, CH_IN), and a single scale keeps 64 x 32
    // labelled (CH_IN, CH). Code that asks for CH_IN by label, as compute_shapes does, gets 64
    // either way.
    get_weight_shapes(Implementation::DL)
        .insert_or_assign("weights", per_column ? std::make_shared<AIShape>(ShapeValues{b.dim(1), b.dim(0)},
                                                                             ShapeMap{AIShapeMap::CH, AIShapeMap::CH_IN})
                                                : std::make_shared<AIShape>(ShapeValues{b.dim(0), b.dim(1)},
                                                                             ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH}));
    // The untransposed B is read here, so its second axis is the unit count in both layouts. The
    // import left this attribute empty.
    set_attribute("num_units", Value(b.dim(1)));
}

// True only for 8-bit unsigned weights with a single scale and a single nonzero zero point whose
// stored codes are still uint8. The test of the array matters as well as that of the format: once
// the codes have been shifted to int8, the answer is false and they cannot be shifted again.
bool Dense::has_asymmetric_uint8_weights() const {
    if (!has_format("weights")) return false;
    const AIFormatPtr& w = get_format("weights");
    if (!w || !w->is_unsigned() || !w->is_quantized_integer(8) || w->get_scale({}).size() != 1) return false;
    const auto zeros = w->get_zero_ints();
    if (zeros.size() != 1 || zeros[0] == 0) return false;
    const ParamList& params = get_params();
    if (params.empty() || !params[0]->contains("values")) return false;
    const Value& v = params[0]->at("values");
    return v.is_array() && v.as_array() && v.as_array()->dtype() == DType::UInt8;
}

// Shifting codes and zero point together keeps every real value: code 200 under zero point 130
// becomes 72 under 2, a difference of 70 both times. A layer that already has "c_weights" takes
// the common convolution path instead, as does one with other weights.
bool Dense::to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class, AILayerFactory* nuboveth) {
    if (!has_asymmetric_uint8_weights() || has_format("c_weights"))
        return _to_sssa_conv_dense(created_conversions, vovenex_class, nuboveth);
    shift_uint8_weights_to_int8(*this);
    return true;
}

// Judges the layer as if it already produced `out_format`, the format after the merge, and not its
// present output format. With "use_bias" set, the layer must have a "bias" format by now.
bool Dense::can_be_merged_bn(const AIFormat* out_format, bool bn_is_after) const {
    ai_assert(out_format != nullptr, fmt::format("{}: no output format to merge a batch normalisation with", get_name()));
    DenseFormatKey key{get_format("in_0")->get_short_name(), out_format->get_short_name(),
                       get_format("weights")->get_short_name(), ""};
    if (get_attribute("use_bias", Value(false)).truthy()) key[3] = get_format("bias")->get_short_name();
    // These combinations merge on either side of the normalisation. The two with s8 weights have
    // to be listed: they have no row in the table, so the float fall-back would count as a
    // mismatch below and refuse them.
    static const DenseFormatKey always[] = {
        {"f32", "f32", "f32", ""}, {"f32", "f32", "f32", "f32"}, {"f32", "f32", "s8", ""}, {"f32", "f32", "s8", "f32"}};
    for (const auto& k : always)
        if (k == key) return true;
    if (!bn_is_after) return false;
    if (get_logger()) get_logger()->debug(fmt::format("Checking if {} can be merged in bn with formats {}", get_name(), key_text(key)));
    const DenseCEntry entry = lookup_function_mapping(key);
    // The HYBRID family is refused when the input has an H axis.
    if (entry.family == C::HYBRID) {
        const ShapeList& ins = get_shapes(Direction::INPUT);
        if (!ins.empty() && ins[0] && ins[0]->has_axis(AIShapeMap::H)) return false;
    }
    // A differing entry is accepted if a real row gave it: s8 throughout maps to an s32 bias in
    // the TFLITE family and may merge. If the difference comes from the float fall-back, as for s8
    // input and weights with an s16 output, the merge would turn an integer layer into a float
    // one, so it is refused.
    const bool differ = entry.c_in != key[0] || entry.c_out != key[1] || entry.c_weights != key[2] || entry.c_bias != key[3];
    if (differ && entry.family == C::FLOAT) return false;
    return true;
}

namespace {

std::vector<AILayerDescription> import_onnx_dense(const OnnxImportCall& call) {
    ai_assert(call.layer_type == "QLinearMatMul", "Unexpected layer type: " + call.layer_type);
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::DENSE;
    // absorb_constant_inputs recognises the layer by this original type and would skip it
    // otherwise.
    d.original_layer_type = call.layer_type;
    d.attributes = std::make_shared<ValueMap>();
    // Both attributes are mandatory for the constructor, so they are present but empty; the unit
    // count is known only once the weight matrix is read.
    d.attributes->insert_or_assign("use_bias", Value());
    d.attributes->insert_or_assign("num_units", Value());
    // ONNX Runtime requantises the integer sum in float, half to even.
    rounding::mark(*d.attributes);
    return {d};
}

}  // namespace

// Each rewrite entry pairs a check with the function that applies the change, so the two must be
// kept in step. The normalisation and sign merge comes from binary_sign_merge, whose results the
// table rows with s1 weights and an f32 bias serve.
const LayerClassInfo Dense::class_record{
    .name = "Dense",
    .layer_type = AILayerType::DENSE,
    .operators = {.keras = {"Dense", "QDense", "QuantDense"}, .onnx = {"QLinearMatMul"}},
    .construct = &construct_layer<Dense>,
    .import_keras_layer = &import_keras_dense,
    .import_onnx_layer = &import_onnx_dense,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_lite_apis = [] { return AILayerLite::list_lite_apis(Dense::lite_table()); },
    .get_description = &Dense::get_description,
    .get_keras_short_name = &Dense::_get_keras_short_name,
    .rewrites =
        {
            {RewriteKind::OPT_CONVERT_DENSE_CONV2D, &Dense::can_convert_dense_conv2d, &Dense::convert_dense_conv2d},
            {RewriteKind::OPT_MERGE_TRANSPOSE_DENSE, &Dense::can_merge_transpose_dense, &Dense::merge_transpose_dense},
            {RewriteKind::HELEBES, &Dense::can_convert_dense_gemm, &Dense::convert_dense_gemm},
            {RewriteKind::OPT_MERGE_SCALE_BIAS, &binary_sign_merge::check_dense, &binary_sign_merge::apply_dense},
            {RewriteKind::OPT_MERGE_NL_POOL, &Dense::can_merge_clamp_16x8, &Dense::merge_clamp_16x8},
        },
    .bases = {&AILayerLite::class_record, &ComputationLayer::class_record},
};

}  // namespace corvane
