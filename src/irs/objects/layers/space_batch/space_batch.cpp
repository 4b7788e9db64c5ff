#include "irs/objects/layers/space_batch/space_batch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/bases/padding_layer.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/batchless_join.hpp"
#include "irs/objects/layers/eltwise/eltwise_rewrites.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane {

namespace {

AILayerDescription space_batch_typed(AILayerDescription d, AILayerType t) {
    d.layer_type = t;
    return d;
}

const AIShape& first_input(const AILayer& l, const ShapeList& input_shapes) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("{} has no input shape", l.get_name()));
    return *input_shapes.front();
}

using AmountPair = std::pair<std::int64_t, std::int64_t>;

// The output shape of a space/batch layer: each blocked axis of the first input resized by
// `resize(axis, size, block, pair)`, pair the axis's (before, after) in the attribute `amounts`,
// then the batch axis by `rebatch(input, batch size or none, product of the blocks)`.
// A batch of one followed by the model's batch made a data axis by the batch-of-one rewrite.
bool relabelled(const AIShape& s) {
    return relabelled_batch_behind(s.get_shape_map()) && s.get_values()[0] == 1;
}

// The input as the model holds it: the relabelled batch back in the batch axis.
std::optional<AIShape> model_batch_form(const AIShape& in) {
    const ShapeMap& m = in.get_shape_map();
    if (!relabelled(in)) return std::nullopt;
    ShapeValues v = in.get_values();
    ShapeMap map = m;
    v[0] = v[1];
    v.erase(v.begin() + 1);
    map.erase(map.begin() + 1);
    return AIShape(std::move(v), std::move(map));
}

// Whether the layer's input is a TFLite plane an unpack of five axes left as (BATCH, D, W, CH) or
// (BATCH, D, H, CH), which a model of four axes blocks by position, as H and W (the batch of one of
// a three-axis model, its batch behind it, has the same labels but one blocked axis).
bool reads_plane(const SpaceBatchLayer& l, const AIShape& in) {
    return tflite_plane_labelled_otherwise(l, in) && l.block_shape().size() == 2;
}
// Whether it is a sample an unpack along the batch of five axes left leading with a data axis,
// (D, H, W, CH), whose first position the model takes for the batch.
bool reads_leading_batch(const SpaceBatchLayer& l, const AIShape& in) {
    return leading_axis_is_batch(in) && l.block_shape().size() == 2;
}

template <typename Resize, typename Rebatch>
AILayer::ComputedShapes blocked_shapes(const SpaceBatchLayer& l, const ShapeList& input_shapes,
                                       const std::string& amounts, Resize resize, Rebatch rebatch) {
    const AIShape& first = first_input(l, input_shapes);
    // Such a plane or sample is computed as the operator reads it, once a reshape in front relabels
    // it (the add-batch-one rewrite).
    const AIShape given = reads_plane(l, first)           ? plane_on_height_and_width(first)
                          : reads_leading_batch(l, first) ? leading_axis_put_on_batch(first)
                                                          : first;
    const std::optional<AIShape> folded = model_batch_form(given);
    const AIShape& in = folded ? *folded : given;
    // Once the network computes one sample (its input's batch, or its own output's, a data axis)
    // the blocks' batch is a data axis as well.
    const ShapeList& held = l.get_shapes(Direction::OUTPUT, Implementation::DL);
    const bool one_sample = folded || (!held.empty() && held[0] && relabelled(*held[0]));
    ShapeValues values = in.get_values();
    const auto pairs = l.pairs(amounts);
    std::int64_t blocks = 1;
    for (const auto& [axis, b] : l.block_shape()) {
        const auto pos = in.index_of(axis);
        if (!pos) throw InvalidModelError(fmt::format("{}: axis {} is not in its input {}", l.get_name(), axis_value(axis).str(), to_string(in)));
        const auto p = pairs.contains(axis) ? pairs.at(axis) : AmountPair{0, 0};
        values[*pos] = resize(axis, values[*pos], b, p);
        blocks *= b;
    }
    const auto batch = in.index_of(AIShapeMap::BATCH);
    rebatch(in, batch ? &values[*batch] : nullptr, blocks);
    AILayer::ComputedShapes out;
    out.input_shapes = input_shapes;
    AIShape shape(std::move(values), in.get_shape_map());
    out.output_shapes = {std::make_shared<AIShape>(one_sample ? shape.add_batch_one() : shape)};
    return out;
}

}  // namespace

std::int64_t SpaceBatchLayer::spatial_batch(const AIShape& spatial) const {
    if (const auto folded = model_batch_form(spatial)) return folded->get_value(AIShapeMap::BATCH);
    return spatial.get_value(AIShapeMap::BATCH, 1);
}

std::map<AIShapeMap, std::int64_t> SpaceBatchLayer::block_shape() const {
    const Value& b = get_attribute("block_shape");
    if (!b.is_map()) throw InvalidModelError(fmt::format("{}: block_shape {} is no map of axes", get_name(), b.str()));
    std::map<AIShapeMap, std::int64_t> out;
    for (const auto& [axis, v] : b.as_map()) {
        if (!v.is_int() || v.as_int() < 1)
            throw InvalidModelError(fmt::format("{}: block size {} on axis {}", get_name(), v.str(), axis));
        out[value_axis(Value(axis))] = v.as_int();
    }
    return out;
}

std::map<AIShapeMap, std::pair<std::int64_t, std::int64_t>> SpaceBatchLayer::pairs(const std::string& attribute) const {
    std::map<AIShapeMap, std::pair<std::int64_t, std::int64_t>> out;
    const Value& p = get_attribute(attribute);
    if (!p.is_map()) throw InvalidModelError(fmt::format("{}: {} {} is no map of axes", get_name(), attribute, p.str()));
    for (const auto& [axis, v] : p.as_map()) {
        // A plain [before, after] list is read here, so that a negative amount is refused naming
        // the layer; other pair forms go through the padding base.
        const bool plain = v.is_list() && v.as_list().size() == 2 && v.as_list()[0].is_int() && v.as_list()[1].is_int();
        const auto pair = plain ? std::pair<std::int64_t, std::int64_t>{v.as_list()[0].as_int(), v.as_list()[1].as_int()}
                                : PaddingLayer::read_pad_pair(v);
        if (pair.first < 0 || pair.second < 0)
            throw InvalidModelError(fmt::format("{}: negative {} ({}, {}) on axis {}", get_name(), attribute, pair.first,
                                                pair.second, axis));
        out[value_axis(Value(axis))] = pair;
    }
    return out;
}

void SpaceBatchLayer::check_c_implementation(const OptimizationObjective*, Context*) {
    const AIFormatPtr& in = get_format("in_0");
    const AIFormatPtr& out = get_format("out_0");
    const int bits = out->get_bit_size();
    // The kernel copies codes: it keeps the formats only when both ends agree.
    if (!(*in == *out) || (bits != 8 && bits != 16 && bits != 32)) set_all_float();
    else _keep_original_formats();
    for (const auto& [axis, b] : block_shape())
        if (axis != AIShapeMap::H && axis != AIShapeMap::W)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {} blocks axis {}: the kernel blocks height and "
                                                  "width only",
                                                  get_type(), get_name(), axis_value(axis).str()));
    _set_c_activation_shapes();
}

std::vector<std::string> SpaceBatchLayer::get_c_functions() const {
    if (is_space_to_batch()) return {"space_to_batch", "forward_space_to_batch", "space_to_batch", ""};
    return {"batch_to_space", "forward_batch_to_space", "batch_to_space", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> SpaceBatchLayer::render_layer_params(const CConf&) {
    const bool to_batch = is_space_to_batch();
    const ShapeList& shapes = get_shapes(to_batch ? Direction::INPUT : Direction::OUTPUT, Implementation::DL);
    if (shapes.empty() || !shapes[0]) throw AssertionError(fmt::format("{} has no spatial shape", get_name()));
    const auto blocks = block_shape();
    const auto amounts = pairs(to_batch ? "pad" : "crops");
    auto block = [&](AIShapeMap a) { return blocks.contains(a) ? blocks.at(a) : std::int64_t{1}; };
    auto before = [&](AIShapeMap a) { return amounts.contains(a) ? amounts.at(a).first : std::int64_t{0}; };
    return {_render_scalar({"batch", "block_h", "block_w", "before_h", "before_w"},
                           {std::to_string(spatial_batch(*shapes[0])), std::to_string(block(AIShapeMap::H)),
                            std::to_string(block(AIShapeMap::W)), std::to_string(before(AIShapeMap::H)),
                            std::to_string(before(AIShapeMap::W))}),
            {}};
}

int SpaceBatchLayer::get_tflite_params_count(const std::string& layer_type, int) {
    if (layer_type == "SPACE_TO_BATCH_ND" || layer_type == "BATCH_TO_SPACE_ND") return 2;  // block shape, pads or crops
    throw AssertionError("Unexpected raw layer type: " + layer_type);
}

std::vector<TfliteImportedLayer> SpaceBatchLayer::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    const std::string what = fmt::format("Operator {} ({})", call.index, type);
    const bool to_batch = type == "SPACE_TO_BATCH_ND";
    if (!to_batch && type != "BATCH_TO_SPACE_ND") throw AssertionError("Unexpected raw layer type: " + type);
    const tflite::Tensor* data = extract_input_tensor(call.model, call.raw_layer, 0);
    if (!data) throw InvalidModelError(what + " has no data input");
    const auto in_shape = extract_shape(*data);
    if (!in_shape) throw InvalidModelError(fmt::format("{}: input '{}' has no shape", what, call.model.tensor_name(*data)));
    auto constant = [&](int k, const char* name) {
        const tflite::Tensor* t = extract_input_tensor(call.model, call.raw_layer, k);
        const auto a = t ? extract_array(call.tflite_helper, call.context, call.model, *t) : std::nullopt;
        if (!a) throw NotImplementedError(fmt::format("{} with its {} computed at run time", what, name));
        return a->to_int64s();
    };
    const std::vector<std::int64_t> block = constant(1, "block shape");
    const std::vector<std::int64_t> amounts = constant(2, to_batch ? "paddings" : "crops");
    // Batch first, channels last: the blocked axes are the ones between.
    const ShapeMap in_map = AIShape(*in_shape, true).get_shape_map();
    if (block.empty() || block.size() + 2 != in_map.size())
        throw InvalidModelError(fmt::format("{}: {} block sizes for an input of rank {}", what, block.size(), in_map.size()));
    if (amounts.size() != 2 * block.size())
        throw InvalidModelError(fmt::format("{}: {} {} for {} blocked axes", what, amounts.size(),
                                            to_batch ? "paddings" : "crops", block.size()));
    ValueMap blocks, pairs;
    for (std::size_t i = 0; i < block.size(); ++i) {
        const std::string axis = axis_value(in_map[i + 1]).as_string();
        blocks.insert_or_assign(axis, Value(block[i]));
        pairs.insert_or_assign(axis, PaddingLayer::pad_pair(amounts[2 * i], amounts[2 * i + 1]));
    }
    AILayerDescription d;
    d.layer_type = to_batch ? AILayerType::SPACE_TO_BATCH : AILayerType::BATCH_TO_SPACE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("block_shape", Value(std::move(blocks)));
    d.attributes->insert_or_assign(to_batch ? "pad" : "crops", Value(std::move(pairs)));
    for (const auto& [key, f] : call.out_fmts) d.formats.insert_or_assign(key, f);
    return {TfliteImportedLayer{std::move(d), {}}};
}

SpaceToBatch::SpaceToBatch(AILayerDescription description)
    : AILayer(space_batch_typed(std::move(description), AILayerType::SPACE_TO_BATCH), {"block_shape", "pad"}, ValueMap{}) {
    (void)block_shape();
    (void)pairs("pad");
}

AILayer::ComputedShapes SpaceToBatch::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                     const std::optional<ValueArrays>&) {
    return blocked_shapes(
        *this, input_shapes, "pad",
        [&](AIShapeMap axis, std::int64_t size, std::int64_t b, AmountPair p) {
            const std::int64_t padded = size + p.first + p.second;
            if (padded % b != 0)
                throw InvalidModelError(fmt::format("{}: padded size {} on axis {} is no multiple of the block {}",
                                                    get_name(), padded, axis_value(axis).str(), b));
            return padded / b;
        },
        [&](const AIShape& in, std::int64_t* batch, std::int64_t blocks) {
            if (!batch) throw InvalidModelError(fmt::format("{}: its input {} has no batch axis", get_name(), to_string(in)));
            *batch *= blocks;
        });
}

BatchToSpace::BatchToSpace(AILayerDescription description)
    : AILayer(space_batch_typed(std::move(description), AILayerType::BATCH_TO_SPACE), {"block_shape", "crops"}, ValueMap{}) {
    (void)block_shape();
    (void)pairs("crops");
}

AILayer::ComputedShapes BatchToSpace::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                     const std::optional<ValueArrays>&) {
    return blocked_shapes(
        *this, input_shapes, "crops",
        [&](AIShapeMap axis, std::int64_t size, std::int64_t b, AmountPair c) {
            const std::int64_t cropped = size * b - c.first - c.second;
            if (cropped < 1)
                throw InvalidModelError(fmt::format("{}: crops ({}, {}) leave nothing of axis {}", get_name(), c.first,
                                                    c.second, axis_value(axis).str()));
            return cropped;
        },
        [&](const AIShape& in, std::int64_t* batch, std::int64_t blocks) {
            if (!batch || *batch % blocks != 0)
                throw InvalidModelError(fmt::format("{}: the batch of {} is no multiple of the {} blocks", get_name(),
                                                    to_string(in), blocks));
            *batch /= blocks;
        });
}

namespace {

bool check_space_batch_add_batch_one(AILayer& l, const AIGraph* g, AILayer* w, Context* c, const OptimizationObjective* o) {
    const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
    const auto& self = dynamic_cast<const SpaceBatchLayer&>(l);
    return plane_reader_wants_batch_one(
        !ins.empty() && ins[0] && (reads_plane(self, *ins[0]) || reads_leading_batch(self, *ins[0])), l, g, w, c, o);
}

bool apply_space_batch_add_batch_one(AILayer& l, AIGraph* g, AILayerFactory* f, AILayer* w) {
    const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
    const auto& self = dynamic_cast<const SpaceBatchLayer&>(l);
    if (!ins.empty() && ins[0] && reads_leading_batch(self, *ins[0]) && eltwise_rewrites::relabel_leading_axis_as_batch(l, g, f))
        return true;
    return plane_reader_add_batch_one(!ins.empty() && ins[0] && reads_plane(self, *ins[0]), l, g, f, w);
}

void describe(OperatorDescriptor& op_desc) {
    op_desc.set_category("data movement operator");
    op_desc.set_description("Folds spatial blocks into the batch axis, or back");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8"});
    op_desc.add_notes("around a convolution it makes a dilated convolution; elsewhere blocks of height and width");
}

// The two directions share their import and description hooks; only the name, the type, the
// operator and the constructor differ.
LayerClassInfo space_batch_record(std::string name, AILayerType type, std::string tflite_op,
                                  LayerClassInfo::Construct construct) {
    return LayerClassInfo{
        .name = std::move(name),
        .layer_type = type,
        .operators = {{}, {}, {std::move(tflite_op)}},
        .construct = construct,
        .import_tflite_layer = &SpaceBatchLayer::import_tflite_layer,
        .get_tflite_params_count = &SpaceBatchLayer::get_tflite_params_count,
        .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
        .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
        .get_lambda_operators = [] { return LambdaOperators{}; },
        .get_description = &describe,
        .rewrites = {{RewriteKind::OPT_ADD_BATCH_ONE, &check_space_batch_add_batch_one, &apply_space_batch_add_batch_one}},
        .bases = {&DataMovementLayer::class_record},
    };
}

}  // namespace

const LayerClassInfo SpaceToBatch::class_record = space_batch_record(
    "SpaceToBatch", AILayerType::SPACE_TO_BATCH, "SPACE_TO_BATCH_ND", &construct_layer<SpaceToBatch>);

const LayerClassInfo BatchToSpace::class_record = space_batch_record(
    "BatchToSpace", AILayerType::BATCH_TO_SPACE, "BATCH_TO_SPACE_ND", &construct_layer<BatchToSpace>);

}  // namespace corvane
