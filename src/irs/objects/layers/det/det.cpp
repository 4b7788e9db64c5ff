// Det: shapes, the generated-code view, the ONNX import and export, and the class record.
#include "irs/objects/layers/det/det.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// The type is set here whatever the caller's description holds, so a Det cannot be built under
// another layer type.
AILayerDescription as_det(AILayerDescription d) {
    d.layer_type = AILayerType::DET;
    return d;
}

// "c_n" is missing from a freshly imported layer and appears once check_c_implementation has run,
// so the constructor has to accept a description without it.
const std::vector<std::string> kDetOptional = {"c_n"};

}  // namespace

// AILayer is a virtual base, so the class being built initialises it itself, past
// ComputationLayer; the attribute names have to be passed here.
Det::Det(AILayerDescription description) : AILayer(as_det(std::move(description)), {}, kDetOptional) {}

std::optional<ValueMap> Det::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    // An input without two axes gives no estimate instead of an exception; compute_shapes is the
    // place that refuses it.
    if (in_shapes.empty() || !in_shapes[0] || in_shapes[0]->size() < 2) return std::nullopt;
    const std::int64_t n = in_shapes[0]->get_values().back();
    // The divisor is held at 1 or more, so matrices of size 0 do not divide by zero.
    const std::int64_t matrices = in_shapes[0]->get_sample_size() / std::max<std::int64_t>(n * n, 1);
    // The arithmetic is in whole numbers: for n = 4 a matrix counts 64 / 3 + 4 = 21 + 4 = 25.
    return _to_complexity(matrices * (n * n * n / 3 + n));
}

AILayer::ComputedShapes Det::compute_shapes(AIGraph*, const ShapeList& input_shapes, const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes[0]) throw IndexError(fmt::format("Det {}: no input shape", get_name()));
    const AIShape& x = *input_shapes[0];
    const ShapeValues& dv = x.get_values();
    // The rank is tested first, so the two reads from the end stay inside the shape.
    if (dv.size() < 2 || dv[dv.size() - 1] != dv[dv.size() - 2])
        throw InvalidModelError(fmt::format("Det {}: input of shape {} (the last two axes must be of one size)",
                                            get_name(), dv));
    // A shape of (2, 5, 3, 3) leaves (2, 5), ten determinants; (3, 3) leaves no axis at all, a
    // single scalar.
    const ShapeValues sizes(dv.begin(), dv.end() - 2);
    AIGraph* graph = _graph();
    // A layer that belongs to no graph is taken as channel last.
    const bool channel_last = !(graph && graph->get_channel_first());
    ComputedShapes r;
    r.input_shapes = input_shapes;
    // The batch axis is kept when the input has one and a size is left to carry it: for (3, 3) the
    // list is empty and the map must not claim a batch.
    r.output_shapes = {std::make_shared<AIShape>(
        sizes, AIShape::build_shape_map(x.has_axis(AIShapeMap::BATCH) && !sizes.empty(), channel_last, sizes.size()))};
    return r;
}

void Det::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    // The shapes of compute_shapes must be in place before this check, since the matrix size and
    // the C shapes are taken from them.
    if (ins.empty() || !ins[0] || outs.empty() || !outs[0]) throw IndexError(fmt::format("Det {}: no shapes", get_name()));
    const AIFormatPtr in = get_format("in_0"), out = get_format("out_0");
    if (!in->is_float() || in->get_bit_size() != 32 || !out->is_float() || out->get_bit_size() != 32)
        throw NotImplementedError(fmt::format("Det {}: input {} and output {} (float32 only)", get_name(), in->str(),
                                              out->str()));
    // The last axis alone gives the size, as compute_shapes has refused matrices that are not
    // square.
    const std::int64_t n = ins[0]->get_values().back();
    if (n < 1) throw NotImplementedError(fmt::format("Det {}: matrices of {} rows", get_name(), n));
    _keep_original_formats();
    // The kernel walks the flat tensors in the model's order: the C shapes keep the model's sizes.
    get_shapes(Direction::INPUT, Implementation::C) = {std::make_shared<AIShape>(ins[0]->to_c_channel_last())};
    get_shapes(Direction::OUTPUT, Implementation::C) = {std::make_shared<AIShape>(outs[0]->to_c_channel_last())};
    // render_layer_params and render_scratch read this attribute with no default, so this check
    // must run before either of them.
    set_attribute("c_n", Value(n));
}

std::vector<std::string> Det::get_c_functions() const { return {"det", "forward_det", "det", ""}; }

std::pair<std::vector<std::string>, std::vector<CConf>> Det::render_layer_params(const CConf&) {
    // The size is written as an unsigned C literal: "4u" for matrices of 4 rows.
    return {_render_scalar({"n"}, {std::to_string(get_attribute("c_n").as_int()) + "u"}), {}};
}

std::vector<ScratchEntry> Det::render_scratch(AIGraph*, Context*, AILayer*) {
    const std::int64_t n = get_attribute("c_n").as_int();
    // The limit itself needs no buffer: 16 rows give none, 17 rows give 17 x 17 = 289 floats.
    if (n <= kMaxSize) return {};
    return {{std::make_shared<AIShape>(ShapeValues{n * n}, ShapeMap{AIShapeMap::CH}), AIFormat::get_default_float32()}};
}

std::vector<AILayerDescription> Det::import_onnx_layer(const OnnxImportCall& call) {
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::DET;
    // The map is empty but present: nothing is read from the node's own attributes.
    d.attributes = std::make_shared<ValueMap>();
    // The cast drops const without copying, so the description shares its format objects with the
    // import call.
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    return {std::move(d)};
}

void Det::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("generic layer");
    op_desc.set_description("The determinant of each square matrix of the last two axes");
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
    op_desc.add_notes(fmt::format("LU decomposition with partial pivoting, in a scratch buffer of n x n floats above {} "
                                  "rows", kMaxSize));
}

// ---------------------------------------------------------------- ONNX export

std::tuple<bool, bool, std::string> Det::has_onnx_corresponding_layer() const { return {true, false, "Det"}; }

OnnxTensorNode Det::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                         const std::vector<AILayerPtr>&, bool, bool) {
    // The model's own shapes are exported, not the C shapes that check_c_implementation derives
    // from them.
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (tensors.size() != 1 || outs.empty() || !outs[0])
        throw AssertionError(fmt::format("ONNX export of Det {}: {} inputs, one expected", get_name(), tensors.size()));
    // The operator reads the last two axes whatever stands in front (a batch of one too), so the
    // exported node's output is the layer's.
    const std::string base = fmt::format("Det_{}", index);
    OnnxTensorNode out;
    // The node's name and its output come from the index: index 7 gives "Det_7" and "Det_7_out_0",
    // which keeps several Det nodes of one graph apart.
    out.nodes.push_back(onnx_node("Det", tensors, {base + "_out_0"}, base));
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs[0]->get_values()));
    return out;
}

// The importer builds descriptions, and `construct` turns them into layers; the empty lambdas
// register nothing for Keras, and no lambda operators are offered.
const LayerClassInfo Det::class_record{
    .name = "Det",
    .layer_type = AILayerType::DET,
    .operators = {.onnx = {"Det"}},
    .construct = &construct_layer<Det>,
    .import_onnx_layer = &Det::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Det::get_description,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
