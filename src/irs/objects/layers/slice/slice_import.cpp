// The TFLite import of SLICE and STRIDED_SLICE, the catalogue texts and the class record.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ir_debug.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "passes/frontend/tflite/tflite_extract.hpp"
#include "passes/frontend/tflite/tflite_helper.hpp"
#include "passes/frontend/tflite/tflite_model.hpp"
#include "passes/frontend/tflite/tflite_options.hpp"
#include "passes/ai_pass_type.hpp"

namespace corvane {

namespace {

std::vector<std::int64_t> constant_operand(const TfliteHelper& helper, Context* context, const TfliteModel& model,
                                           const std::vector<const tflite::Tensor*>& inputs, std::size_t k,
                                           const std::string& op, const char* what) {
    ai_assert(context != nullptr, "TFLite import without a context");
    const tflite::Tensor* t = k < inputs.size() ? inputs[k] : nullptr;
    const auto data = t ? extract_array(helper, *context, model, *t) : std::nullopt;
    if (!data) throw NotImplementedError(fmt::format("{} with a {} that is not constant is not supported", op, what));
    return data->to_int64s();
}

}  // namespace

int Slice::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "SLICE") return 2;
    if (layer_type == "STRIDED_SLICE") return 3;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::vector<TfliteImportedLayer> Slice::import_tflite_layer(Logger* logger, Context* context, const TfliteModel& model,
                                                            const tflite::Operator& raw_layer,
                                                            const TfliteHelper& tflite_helper, std::int64_t,
                                                            const TfliteOutFormats& out_fmts) {
    const std::string type = tflite_helper.get_layer_type(model, raw_layer);
    if (type != "SLICE" && type != "STRIDED_SLICE") throw AssertionError("Unexpected raw layer type " + type);
    const auto inputs = extract_tensors(model, raw_layer.inputs());
    if (inputs.empty() || !inputs[0]) throw InvalidModelError(fmt::format("The {} operator has no data input", type));
    const auto shape_opt = extract_shape(*inputs[0]);
    if (!shape_opt) throw InvalidModelError(fmt::format("The {} operator's input has no shape", type));
    const std::vector<std::int64_t>& shape = *shape_opt;
    const std::size_t r = shape.size();
    ir_debug(logger, fmt::format("Input shape is {}", shape));

    if (type == "SLICE") {
        const auto begin = constant_operand(tflite_helper, context, model, inputs, 1, type, "begin");
        std::vector<std::int64_t> size;
        {
            const tflite::Tensor* t = inputs.size() > 2 ? inputs[2] : nullptr;
            const auto data = t ? extract_array(tflite_helper, *context, model, *t) : std::nullopt;
            size = data ? data->to_int64s() : shape;
        }
        if (begin.size() != r || size.size() != r) throw AssertionError("Len of starts and ends are different");
        std::vector<std::int64_t> end(r);
        for (std::size_t i = 0; i < r; ++i) {
            // TFLite refuses a window outside the input; so does this import, naming it.
            if (begin[i] < 0 || begin[i] > shape[i] || size[i] < -1 ||
                (size[i] != -1 && begin[i] + size[i] > shape[i]))
                throw InvalidModelError(fmt::format("SLICE: begin {} and size {} do not fit the input {}", begin, size, shape));
            end[i] = size[i] == -1 ? shape[i] : begin[i] + size[i];
        }
        if (r == 0 || begin[0] != 0 || end[0] != shape[0])
            throw NotImplementedError("Slice on batch dimension not supported");
        ir_debug(logger, fmt::format("{} = {} - {}", size, end, begin));
        static const std::vector<std::vector<AIShapeMap>> kLabels = {
            {AIShapeMap::CH}, {AIShapeMap::H, AIShapeMap::CH}, {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}};
        if (r - 1 < 1 || r - 1 > 3) throw NotImplementedError("Slice on more than 3 dimensions is not supported");
        const auto& labels = kLabels[r - 2];
        std::vector<std::pair<AIShapeMap, std::int64_t>> starts, ends;
        for (std::size_t i = 1; i < r; ++i) {
            starts.emplace_back(labels[i - 1], begin[i]);
            ends.emplace_back(labels[i - 1], end[i]);
        }
        AILayerDescription d;
        d.layer_type = AILayerType::SLICE;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("starts", slice_axis_map_value(starts));
        d.attributes->insert_or_assign("ends", slice_axis_map_value(ends));
        for (const auto& [k, f] : out_fmts) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
        return {TfliteImportedLayer{std::move(d), {}}};
    }

    const auto& options = get_options<tflite::StridedSliceOptions>(raw_layer);
    const std::int64_t begin_mask = options.begin_mask(), end_mask = options.end_mask();
    const std::int64_t shrink_mask = options.shrink_axis_mask();
    if (begin_mask < 0 || end_mask < 0 || shrink_mask < 0 || options.ellipsis_mask() < 0 || options.new_axis_mask() < 0)
        throw InvalidModelError("STRIDED_SLICE: a mask is negative");
    const auto ellipsis = _decode(options.ellipsis_mask(), r);
    const auto new_axis = _decode(options.new_axis_mask(), r);
    for (std::size_t p = 0; p < r; ++p) (void)convert_axis_to_aishapemap(static_cast<int>(p), static_cast<int>(r));
    for (bool b : ellipsis)
        if (b) throw NotImplementedError("ellipsis_mask attribute not supported");
    for (bool b : new_axis)
        if (b) throw NotImplementedError("new_axis_mask attribute not supported");
    // With the offset option the ends are sizes from the starts: not read that way here.
    if (options.offset()) throw NotImplementedError("STRIDED_SLICE with the offset option is not supported");
    const auto starts = constant_operand(tflite_helper, context, model, inputs, 1, type, "begin");
    const auto ends = constant_operand(tflite_helper, context, model, inputs, 2, type, "end");
    const auto strides = constant_operand(tflite_helper, context, model, inputs, 3, type, "strides");
    ir_debug(logger, fmt::format("Start end masks are {} {}", begin_mask, end_mask));
    ir_debug(logger, fmt::format("Initial values of starts, ends, strides: {} {} {}", starts, ends, strides));

    AILayerDescription d;
    d.layer_type = AILayerType::SLICE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_starts", Value(starts));
    d.attributes->insert_or_assign("orig_ends", Value(ends));
    d.attributes->insert_or_assign("orig_strides", Value(strides));
    d.attributes->insert_or_assign("begin_mask", Value(begin_mask));
    d.attributes->insert_or_assign("end_mask", Value(end_mask));
    d.attributes->insert_or_assign("shrinkaxis_mask", Value(shrink_mask));
    const auto shrink = _decode(shrink_mask, r);
    const bool shrinks = std::find(shrink.begin(), shrink.end(), true) != shrink.end();
    std::vector<TfliteImportedLayer> out;
    if (!shrinks) {
        for (const auto& [k, f] : out_fmts) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
        out.emplace_back(std::move(d), LayerParamRecords{});
        return out;
    }
    // The shrunk dimensions (each one element) are dropped by a reshape to what remains.
    const auto b = _decode(begin_mask, r), e = _decode(end_mask, r);
    std::vector<std::int64_t> target;
    for (std::size_t i = 0; i < r; ++i) {
        if (shrink[i]) continue;
        const std::optional<std::int64_t> s = b[i] || i >= starts.size() ? std::nullopt : std::optional(starts[i]);
        const std::optional<std::int64_t> t = e[i] || i >= ends.size() ? std::nullopt : std::optional(ends[i]);
        const std::int64_t stride = i < strides.size() ? strides[i] : 1;
        target.push_back(clamp_slice_axis(shape[i], s, t, stride).count());
    }
    if (target.empty()) throw NotImplementedError("STRIDED_SLICE shrinking every dimension is not supported");
    out.emplace_back(std::move(d), LayerParamRecords{});
    AILayerDescription reshape;
    reshape.layer_type = AILayerType::RESHAPE;
    reshape.attributes = std::make_shared<ValueMap>();
    reshape.attributes->insert_or_assign("shape", Value(target));
    for (const auto& [k, f] : out_fmts) reshape.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    out.emplace_back(std::move(reshape), LayerParamRecords{});
    return out;
}

void Slice::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("reshaping layer");
    op_desc.set_description("Crops the input");
    if (op_desc.toolbox() != DLFramework::KERAS)
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
}

std::string Slice::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    if (op_desc.name() != "Cropping1D" && op_desc.name() != "Cropping2D")
        throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", op_desc.name()));
    return "layers." + op_desc.name();
}

namespace {

bool can_replace_slice(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return Slice::is_marked_for_gather(layer, "Slice");
}
bool replace_slice(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) {
    throw NotImplementedError(fmt::format("replacement of slice {} (steps other than 1) by GatherND: layer class GatherND",
                                          layer.get_name()));
}
bool can_replace_strided(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return Slice::is_marked_for_gather(layer, "STRIDED_SLICE");
}
bool replace_strided(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) {
    throw NotImplementedError(fmt::format(
        "replacement of strided slice {} (strides other than 1) by Gather: layer class Gather", layer.get_name()));
}

}  // namespace

const LayerClassInfo Slice::class_record{
    .name = "Slice",
    .layer_type = AILayerType::SLICE,
    .operators = {.keras = {"Cropping1D", "Cropping2D"}, .onnx = {"Slice"}, .tflite = {"SLICE", "STRIDED_SLICE"}},
    .construct = &construct_layer<Slice>,
    .import_tflite_layer = &Slice::import_tflite_layer,
    .get_tflite_params_count = &Slice::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Slice::get_description,
    .get_keras_short_name = &Slice::_get_keras_short_name,
    .rewrites =
        {
            {AIPassType::OPT_REPLACE_SLICE, &can_replace_slice, &replace_slice},
            {AIPassType::OPT_STRIDED_SLICE, &can_replace_strided, &replace_strided},
        },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
