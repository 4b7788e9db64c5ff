// The TFLite import of SLICE and STRIDED_SLICE, the catalogue texts and the class record.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layers/positional_axes.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"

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

std::vector<TfliteImportedLayer> Slice::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    if (type != "SLICE" && type != "STRIDED_SLICE") throw AssertionError("Unexpected raw layer type " + type);
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    if (inputs.empty() || !inputs[0]) throw InvalidModelError(fmt::format("The {} operator has no data input", type));
    const auto shape_opt = extract_shape(*inputs[0]);
    if (!shape_opt) throw InvalidModelError(fmt::format("The {} operator's input has no shape", type));
    const std::vector<std::int64_t>& shape = *shape_opt;
    const std::size_t r = shape.size();
    ir_debug(call.logger, fmt::format("Input shape is {}", shape));

    if (type == "SLICE") {
        const auto begin = constant_operand(call.tflite_helper, &call.context, call.model, inputs, 1, type, "begin");
        std::vector<std::int64_t> size;
        {
            const tflite::Tensor* t = inputs.size() > 2 ? inputs[2] : nullptr;
            const auto data = t ? extract_array(call.tflite_helper, call.context, call.model, *t) : std::nullopt;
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
        // A window of a batch above one cuts the samples, which the batch-of-one rewrite makes a
        // data axis; a batch of one has nothing to cut.
        if (r == 0) throw NotImplementedError("Slice on batch dimension not supported");
        const bool cuts_batch = begin[0] != 0 || end[0] != shape[0];
        ir_debug(call.logger, fmt::format("{} = {} - {}", size, end, begin));
        // The axes after the batch take the labels the imported tensor has (..., D, H, W, CH as
        // the rank asks); whether the kernel can cut them is the C check's to say.
        // A tensor of one axis holds that axis where a batch goes: its window is a cut of the batch,
        // which the batch-of-one rewrite makes a data axis, as for a batch of more axes.
        if (r > 6) throw NotImplementedError("Slice on more than 5 dimensions is not supported");
        const ShapeMap labels = AIShape::build_shape_map(r, true, true);
        std::vector<std::pair<AIShapeMap, std::int64_t>> starts, ends;
        if (cuts_batch) {
            starts.emplace_back(labels[0], begin[0]);
            ends.emplace_back(labels[0], end[0]);
        }
        for (std::size_t i = 1; i < r; ++i) {
            starts.emplace_back(labels[i], begin[i]);
            ends.emplace_back(labels[i], end[i]);
        }
        AILayerDescription d;
        d.layer_type = AILayerType::SLICE;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("starts", slice_axis_map_value(starts));
        d.attributes->insert_or_assign("ends", slice_axis_map_value(ends));
        d.attributes->insert_or_assign(kAxesByPosition, Value(true));
        for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
        return {TfliteImportedLayer{std::move(d), {}}};
    }

    const auto& options = get_options<tflite::StridedSliceOptions>(call.raw_layer);
    const std::int64_t begin_mask = options.begin_mask(), end_mask = options.end_mask();
    const std::int64_t shrink_mask = options.shrink_axis_mask();
    const std::int64_t ellipsis_mask = options.ellipsis_mask(), new_axis_mask = options.new_axis_mask();
    if (begin_mask < 0 || end_mask < 0 || shrink_mask < 0 || ellipsis_mask < 0 || new_axis_mask < 0)
        throw InvalidModelError("STRIDED_SLICE: a mask is negative");
    for (std::size_t p = 0; p < r; ++p) (void)convert_axis_to_aishapemap(static_cast<int>(p), static_cast<int>(r));
    const auto starts = constant_operand(call.tflite_helper, &call.context, call.model, inputs, 1, type, "begin");
    const auto ends = constant_operand(call.tflite_helper, &call.context, call.model, inputs, 2, type, "end");
    const auto strides = constant_operand(call.tflite_helper, &call.context, call.model, inputs, 3, type, "strides");
    ir_debug(call.logger, fmt::format("Start end masks are {} {}", begin_mask, end_mask));
    ir_debug(call.logger, fmt::format("Initial values of starts, ends, strides: {} {} {}", starts, ends, strides));
    const ResolvedStridedSlice resolved = resolve_strided_slice(shape, starts, ends, strides, begin_mask, end_mask,
                                                                ellipsis_mask, new_axis_mask, shrink_mask, options.offset());
    // Without an ellipsis, a new axis or the offset option the operator's own values are kept, as
    // the model gave them, with the mask bits of its entries only (TFLite reads no other: a shrink
    // bit past the last entry must not cut an axis taken whole); otherwise their resolution over
    // the input's axes.
    const std::int64_t entries_mask =
        starts.size() >= 63 ? -1 : static_cast<std::int64_t>((std::uint64_t{1} << starts.size()) - 1);
    const bool keep = (ellipsis_mask & entries_mask) == 0 && (new_axis_mask & entries_mask) == 0 && !options.offset();

    AILayerDescription d;
    d.layer_type = AILayerType::SLICE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_starts", Value(keep ? starts : resolved.begin));
    d.attributes->insert_or_assign("orig_ends", Value(keep ? ends : resolved.end));
    d.attributes->insert_or_assign("orig_strides", Value(keep ? strides : resolved.strides));
    d.attributes->insert_or_assign("begin_mask", Value(keep ? begin_mask & entries_mask : resolved.begin_mask));
    d.attributes->insert_or_assign("end_mask", Value(keep ? end_mask & entries_mask : resolved.end_mask));
    d.attributes->insert_or_assign("shrinkaxis_mask", Value(keep ? shrink_mask & entries_mask : resolved.shrink_mask));
    std::vector<TfliteImportedLayer> out;
    if (resolved.shrink_mask == 0 && !resolved.adds_axes) {
        for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
        out.emplace_back(std::move(d), LayerParamRecords{});
        return out;
    }
    // The shrunk axes (each one element) go and the new ones (each of one) come in a reshape to
    // the operator's output shape; every axis shrunk leaves a single element, a scalar.
    out.emplace_back(std::move(d), LayerParamRecords{});
    AILayerDescription reshape;
    reshape.layer_type = AILayerType::RESHAPE;
    reshape.attributes = std::make_shared<ValueMap>();
    reshape.attributes->insert_or_assign("shape", Value(resolved.out_shape));
    for (const auto& [k, f] : call.out_fmts) reshape.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    out.emplace_back(std::move(reshape), LayerParamRecords{});
    return out;
}

namespace {

bool bit(std::int64_t mask, std::size_t i) { return i < 63 && ((mask >> i) & 1) != 0; }

}  // namespace

ResolvedStridedSlice resolve_strided_slice(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& begin,
                                           const std::vector<std::int64_t>& end,
                                           const std::vector<std::int64_t>& strides, std::int64_t begin_mask,
                                           std::int64_t end_mask, std::int64_t ellipsis_mask,
                                           std::int64_t new_axis_mask, std::int64_t shrink_mask, bool offset) {
    const std::size_t r = shape.size(), n = begin.size();
    if (end.size() != n || strides.size() != n)
        throw InvalidModelError(fmt::format("STRIDED_SLICE: begin, end and strides hold {}, {} and {} values", n,
                                            end.size(), strides.size()));
    // An entry that is an ellipsis is no new axis, as in TFLite.
    std::size_t ellipses = 0, taking = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (bit(ellipsis_mask, i)) ++ellipses;
        else if (!bit(new_axis_mask, i)) ++taking;
    }
    if (ellipses > 1) throw InvalidModelError("STRIDED_SLICE: more than one ellipsis");
    if (taking > r)
        throw InvalidModelError(fmt::format("STRIDED_SLICE: {} slice entries for an input of {} dimensions", taking, r));
    const std::size_t spread = r - taking;  // the axes the ellipsis, or the end of the entries, takes whole
    if (ellipses == 1 && spread == 0)
        throw NotImplementedError("STRIDED_SLICE: an ellipsis that stands for no dimension is not supported");

    ResolvedStridedSlice out;
    out.begin.assign(r, 0);
    out.end.assign(r, 0);
    out.strides.assign(r, 1);
    std::vector<std::optional<std::size_t>> out_axes;  // the output's dimensions: an input axis, or a new one
    std::size_t k = 0;
    auto take_whole = [&](std::size_t count) {
        for (std::size_t c = 0; c < count; ++c, ++k) {
            out.begin_mask |= std::int64_t{1} << k;
            out.end_mask |= std::int64_t{1} << k;
            out_axes.emplace_back(k);
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (bit(ellipsis_mask, i)) {
            take_whole(spread);
        } else if (bit(new_axis_mask, i)) {
            out_axes.emplace_back(std::nullopt);
            out.adds_axes = true;
        } else {
            out.begin[k] = begin[i];
            out.end[k] = end[i];
            out.strides[k] = strides[i];
            if (bit(begin_mask, i)) out.begin_mask |= std::int64_t{1} << k;
            if (bit(end_mask, i)) out.end_mask |= std::int64_t{1} << k;
            if (bit(shrink_mask, i)) out.shrink_mask |= std::int64_t{1} << k;
            out_axes.emplace_back(k);
            ++k;
        }
    }
    if (ellipses == 0) take_whole(spread);

    for (std::size_t a = 0; a < r; ++a) {
        const bool b = bit(out.begin_mask, a), e = bit(out.end_mask, a), s = bit(out.shrink_mask, a);
        const std::int64_t size = shape[a], stride = out.strides[a];
        const SliceAxisBounds from = clamp_slice_axis(size, b ? std::nullopt : std::optional(out.begin[a]),
                                                      std::nullopt, stride);
        if (s) {
            const std::int64_t at = b ? 0 : (out.begin[a] < 0 ? out.begin[a] + size : out.begin[a]);
            if (at < 0 || at >= size)
                throw InvalidModelError(fmt::format("STRIDED_SLICE: dimension {} keeps index {}, outside its size {}",
                                                    a, b ? 0 : out.begin[a], size));
            continue;
        }
        if (!offset || e) continue;
        // The end is a size from the (clamped) start; then TFLite's usual rules for an end.
        std::int64_t to = from.start + out.end[a];
        if (to < 0) to += size;
        to = stride > 0 ? std::clamp<std::int64_t>(to, 0, size) : std::clamp<std::int64_t>(to, -1, size - 1);
        if (to < 0) {
            out.end_mask |= std::int64_t{1} << a;  // before the first element: as far as a negative step goes
            out.end[a] = 0;
        } else {
            out.end[a] = to;
        }
    }
    for (const auto& a : out_axes) {
        if (!a) {
            out.out_shape.push_back(1);
            continue;
        }
        if (bit(out.shrink_mask, *a)) continue;
        const bool b = bit(out.begin_mask, *a), e = bit(out.end_mask, *a);
        out.out_shape.push_back(clamp_slice_axis(shape[*a], b ? std::nullopt : std::optional(out.begin[*a]),
                                                 e ? std::nullopt : std::optional(out.end[*a]), out.strides[*a])
                                    .count());
    }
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
bool replace_strided(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    return replace_slice_by_gathers(layer, graph, factory);
}

}  // namespace

const LayerClassInfo Slice::class_record{
    .name = "Slice",
    .layer_type = AILayerType::SLICE,
    .operators = {.keras = {"Cropping1D", "Cropping2D"}, .onnx = {"Slice"}, .tflite = {"SLICE", "STRIDED_SLICE"}},
    .construct = &construct_layer<Slice>,
    .import_keras_layer = &import_keras_slice,
    .import_onnx_layer = &Slice::import_onnx_layer,
    .import_tflite_layer = &Slice::import_tflite_layer,
    .get_tflite_params_count = &Slice::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = &slice_add_keras_tensorflow_op_layer,
    .import_keras_tensorflow_op_layer = &slice_import_keras_tensorflow_op_layer,
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Slice::get_description,
    .get_keras_short_name = &Slice::_get_keras_short_name,
    .rewrites =
        {
            {RewriteKind::OPT_REPLACE_SLICE, &can_replace_slice, &replace_slice},
            {RewriteKind::OPT_STRIDED_SLICE, &can_replace_strided, &replace_strided},
        },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
