#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/depth_space/depth_space.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/batchless_join.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

AILayerDescription depth_space_typed(AILayerDescription d, AILayerType t) {
    d.layer_type = t;
    return d;
}

ValueMap dcr_default() {
    ValueMap m;
    m.insert_or_assign("mode", Value(std::string("DCR")));
    return m;
}

}  // namespace

std::int64_t DepthSpaceLayer::block_size() const {
    const Value& b = get_attribute("block_size");
    if (!b.is_int() || b.as_int() < 1)
        throw InvalidModelError(fmt::format("{}: block size {} is not a whole number of at least 1", get_name(), b.str()));
    return b.as_int();
}

int DepthSpaceLayer::mode() const {
    const Value m = get_attribute("mode", Value(std::string("DCR")));
    if (m.is_string() && m.as_string() == "DCR") return 0;
    if (m.is_string() && m.as_string() == "CRD") return 1;
    throw InvalidModelError(fmt::format("{}: mode {} is neither DCR nor CRD", get_name(), m.str()));
}

AILayer::ComputedShapes DepthSpaceLayer::scaled_shapes(const ShapeList& input_shapes, bool to_space) const {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("{} has no input shape", get_name()));
    // A TFLite plane an unpack of five axes left as (BATCH, D, W, CH): the operator moves its two
    // middle positions as H and W, once a reshape in front relabels it (the add-batch-one rewrite).
    const AIShape in = tflite_plane_labelled_otherwise(*this, *input_shapes.front())
                           ? plane_on_height_and_width(*input_shapes.front())
                           : *input_shapes.front();
    const std::int64_t b = block_size();
    ShapeValues values = in.get_values();
    const auto h = in.index_of(AIShapeMap::H), w = in.index_of(AIShapeMap::W), c = in.index_of(AIShapeMap::CH);
    if (!h || !w || !c)
        throw InvalidModelError(fmt::format("{}: its input {} has no height, width and channel axes", get_name(), to_string(in)));
    if (to_space) {
        if (values[*c] % (b * b) != 0)
            throw InvalidModelError(fmt::format("{}: {} channels are no multiple of the block size {} squared",
                                                get_name(), values[*c], b));
        values[*h] *= b;
        values[*w] *= b;
        values[*c] /= b * b;
    } else {
        if (values[*h] % b != 0 || values[*w] % b != 0)
            throw InvalidModelError(fmt::format("{}: height {} and width {} are not both multiples of the block size {}",
                                                get_name(), values[*h], values[*w], b));
        values[*h] /= b;
        values[*w] /= b;
        values[*c] *= b * b;
    }
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(std::move(values), in.get_shape_map())};
    return out;
}

std::optional<ValueMap> DepthSpaceLayer::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    if (in_shapes.empty() || !in_shapes[0]) throw IndexError(fmt::format("{}: no input shape", get_name()));
    return _to_complexity(in_shapes[0]->get_sample_size());
}

void DepthSpaceLayer::check_c_implementation(const OptimizationObjective*, Context*) {
    const AIFormatPtr& in = get_format("in_0");
    const AIFormatPtr& out = get_format("out_0");
    const int bits = out->get_bit_size();
    // The kernel copies codes: it keeps the formats only when both ends agree.
    if (!(*in == *out) || (bits != 8 && bits != 16 && bits != 32)) set_all_float();
    else _keep_original_formats();
    (void)block_size();
    (void)mode();
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (!ins.empty() && ins[0]) refuse_axes_outside_nhwc(*ins[0], fmt::format("{} {}", get_type(), get_name()));
    _set_c_activation_shapes();
}

std::pair<std::vector<std::string>, std::vector<CConf>> DepthSpaceLayer::render_layer_params(const CConf&) {
    return {_render_scalar({"block", "mode"}, {std::to_string(block_size()), std::to_string(mode())}), {}};
}

int DepthSpaceLayer::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "DEPTH_TO_SPACE" || layer_type == "SPACE_TO_DEPTH") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::vector<TfliteImportedLayer> DepthSpaceLayer::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    const std::string what = fmt::format("Operator {} ({})", call.index, type);
    const bool to_space = type == "DEPTH_TO_SPACE";
    if (!to_space && type != "SPACE_TO_DEPTH") throw AssertionError("Unexpected raw layer type: " + type);
    std::optional<std::int64_t> block;
    if (to_space) {
        if (const auto* o = call.raw_layer.builtin_options_as_DepthToSpaceOptions()) block = o->block_size();
    } else if (const auto* o = call.raw_layer.builtin_options_as_SpaceToDepthOptions()) {
        block = o->block_size();
    }
    if (!block) throw InvalidModelError(what + " has no block size in its options");
    if (*block < 1) throw InvalidModelError(fmt::format("{}: block size {} is below 1", what, *block));
    AILayerDescription d;
    d.layer_type = to_space ? AILayerType::DEPTH_TO_SPACE : AILayerType::SPACE_TO_DEPTH;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("block_size", Value(*block));
    if (to_space) d.attributes->insert_or_assign("mode", Value(std::string("DCR")));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

std::vector<AILayerDescription> DepthSpaceLayer::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const bool to_space = call.layer_type == "DepthToSpace";
    if (!to_space && call.layer_type != "SpaceToDepth") throw AssertionError("Unexpected raw layer type: " + call.layer_type);
    if (!attr.contains("blocksize") || !attr.at("blocksize").is_int())
        throw InvalidModelError(fmt::format("{} {}: no whole-number blocksize attribute", call.layer_type, call.layer_name));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = to_space ? AILayerType::DEPTH_TO_SPACE : AILayerType::SPACE_TO_DEPTH;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("block_size", Value(attr.at("blocksize").as_int()));
    if (to_space)
        d.attributes->insert_or_assign("mode", attr.contains("mode") ? attr.at("mode") : Value(std::string("DCR")));
    return {std::move(d)};
}

DepthToSpace::DepthToSpace(AILayerDescription description)
    : AILayer(depth_space_typed(std::move(description), AILayerType::DEPTH_TO_SPACE), {"block_size"}, dcr_default()) {
    (void)block_size();
    (void)mode();
}

AILayer::ComputedShapes DepthToSpace::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                     const std::optional<ValueArrays>&) {
    return scaled_shapes(input_shapes, true);
}

std::vector<std::string> DepthToSpace::get_c_functions() const {
    return {"depth_to_space", "forward_depth_to_space", "depth_to_space", ""};
}

SpaceToDepth::SpaceToDepth(AILayerDescription description)
    : AILayer(depth_space_typed(std::move(description), AILayerType::SPACE_TO_DEPTH), {"block_size"}, dcr_default()) {
    (void)block_size();
    // Only one channel order exists this way round.
    if (mode() != 0) throw InvalidModelError(fmt::format("{}: SpaceToDepth has no CRD mode", get_name()));
}

AILayer::ComputedShapes SpaceToDepth::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                     const std::optional<ValueArrays>&) {
    return scaled_shapes(input_shapes, false);
}

std::vector<std::string> SpaceToDepth::get_c_functions() const {
    return {"space_to_depth", "forward_space_to_depth", "space_to_depth", ""};
}

namespace {

bool check_depth_space_add_batch_one(AILayer& l, const AIGraph* g, AILayer* w, Context* c, const OptimizationObjective* o) {
    const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
    return plane_reader_wants_batch_one(!ins.empty() && ins[0] && tflite_plane_labelled_otherwise(l, *ins[0]), l, g, w, c, o);
}

bool apply_depth_space_add_batch_one(AILayer& l, AIGraph* g, AILayerFactory* f, AILayer* w) {
    const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
    return plane_reader_add_batch_one(!ins.empty() && ins[0] && tflite_plane_labelled_otherwise(l, *ins[0]), l, g, f, w);
}

void describe_depth_space(OperatorDescriptor& op_desc) {
    op_desc.set_category("data movement operator");
    op_desc.set_description(op_desc.name() == "SpaceToDepth" ? "Moves blocks of spatial data into the channels"
                                                             : "Moves blocks of channel data into height and width");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
}

LayerClassInfo depth_space_record(std::string name, AILayerType type, std::string onnx_op, std::string tflite_op,
                                  LayerClassInfo::Construct construct) {
    return LayerClassInfo{
        .name = std::move(name),
        .layer_type = type,
        .operators = {{}, {std::move(onnx_op)}, {std::move(tflite_op)}},
        .construct = construct,
        .import_onnx_layer = &DepthSpaceLayer::import_onnx_layer,
        .import_tflite_layer = &DepthSpaceLayer::import_tflite_layer,
        .get_tflite_params_count = &DepthSpaceLayer::get_tflite_params_count,
        .is_onnx_channel_first = [](Logger*, AILayerType) { return true; },
        .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
        .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
        .get_lambda_operators = [] { return LambdaOperators{}; },
        .get_description = &describe_depth_space,
        .rewrites = {{RewriteKind::OPT_ADD_BATCH_ONE, &check_depth_space_add_batch_one, &apply_depth_space_add_batch_one}},
        .bases = {&DataMovementLayer::class_record},
    };
}

}  // namespace

const LayerClassInfo DepthToSpace::class_record = depth_space_record(
    "DepthToSpace", AILayerType::DEPTH_TO_SPACE, "DepthToSpace", "DEPTH_TO_SPACE", &construct_layer<DepthToSpace>);

const LayerClassInfo SpaceToDepth::class_record = depth_space_record(
    "SpaceToDepth", AILayerType::SPACE_TO_DEPTH, "SpaceToDepth", "SPACE_TO_DEPTH", &construct_layer<SpaceToDepth>);

}  // namespace corvane
