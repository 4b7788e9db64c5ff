/*
 * Flips a tensor along one named axis, from the TFLite import to the parameters of the C kernel.
 * The import turns the operator's axis number into an axis name kept in "axis", and shapes,
 * constants, cost and C rendering later work from that name instead of a position. A reversal of
 * the batch axis becomes a slice layer and does not reach this class. Since the output shape
 * equals the input shape, an axis of size one makes the layer a no-op, which costs nothing and can
 * be taken out of the graph.
 */
#include "irs/objects/layers/reverse/reverse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Takes the description by value and overwrites its type, so a layer built here is a REVERSE
// whatever type the caller left in it.
AILayerDescription as_reverse(AILayerDescription d) {
    d.layer_type = AILayerType::REVERSE;
    return d;
}

}  // namespace

Reverse::Reverse(AILayerDescription description)
    : AILayer(as_reverse(std::move(description)), {"orig_axis"}, std::vector<std::string>{"axis"}) {}

// The answer 1 covers a missing shape and a missing "axis" attribute as well as a real size of
// one. Both callers read it as nothing to reverse, so one that must tell the cases apart has to
// test the shapes first.
std::int64_t Reverse::reversed_size(const ShapeList& shapes) const {
    if (shapes.empty() || !shapes[0]) return 1;
    const Value axis = get_attribute("axis", Value());
    if (axis.is_none()) return 1;
    return shapes[0]->get_value(value_axis(axis), 1);
}

std::optional<ValueMap> Reverse::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    if (in_shapes.empty() || !in_shapes[0]) throw IndexError(fmt::format("{}: no input shape", get_name()));
    // With H=4, W=5, CH=3 and axis W the count is 60; with W=1 it is 0, because the data stays as
    // it is.
    return _to_complexity(reversed_size(in_shapes) == 1 ? 0 : in_shapes[0]->get_sample_size());
}

bool Reverse::to_be_removed(AIGraph* graph) const {
    const ShapeList& ins = get_shapes(Direction::INPUT);
    // The empty list is tested first because reversed_size would answer 1 for it and make a layer
    // without shapes look removable. Without a graph the neighbours cannot be looked up, so the
    // layer stays.
    if (ins.empty() || reversed_size(ins) != 1 || !graph) return false;
    const auto preds = graph->get_predecessor_layers(this);
    const auto succs = graph->get_successor_layers(this);
    // Between a model input and a model output it is the network's only layer: kept.
    if (!preds.empty() && succs.empty() && preds[0]->get_type() == "Input") return false;
    return true;
}

AILayer::ComputedShapes Reverse::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes[0]) throw AssertionError(fmt::format("{} has no input shape", get_name()));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    // The output entry is the input's own shape pointer: the order of elements changes, the sizes
    // and axis names do not.
    out.output_shapes = {input_shapes[0]};
    return out;
}

std::optional<AILayer::ValueArrays> Reverse::compute_out_values(const ShapeList& input_shapes,
                                                                const std::optional<ValueArrays>& input_values,
                                                                const ShapeList&) {
    // A list with one null entry tells the caller that the output has no value known ahead of run
    // time.
    if (!input_values || input_values->empty() || !(*input_values)[0] || input_shapes.empty() || !input_shapes[0])
        return ValueArrays{nullptr};
    // The axis name is looked up in the shape to get the array dimension: W in a shape laid out as
    // batch, H, W, CH gives 2. An array with fewer dimensions than its shape would put that
    // position out of range for the flip, so it yields null too.
    const auto pos = input_shapes[0]->index_of(value_axis(get_attribute("axis")));
    if (!pos || static_cast<int>(*pos) >= (*input_values)[0]->ndim()) return ValueArrays{nullptr};
    return ValueArrays{std::make_shared<NdArray>(np::flip(*(*input_values)[0], static_cast<int>(*pos)))};
}

void Reverse::check_c_implementation(const OptimizationObjective*, Context*) {
    const AIFormatPtr& in = get_format("in_0");
    const AIFormatPtr& out = get_format("out_0");
    const int bits = out->get_bit_size();
    // Elements can be moved untouched when both formats agree and an element fills 1, 2 or 4
    // bytes. Otherwise, as with two int8 formats of different scale, the layer works on floats.
    if (!(*in == *out) || (bits != 8 && bits != 16 && bits != 32)) set_all_float();
    else _keep_original_formats();
    const AIShapeMap a = value_axis(get_attribute("axis"));
    if (a != AIShapeMap::H && a != AIShapeMap::W && a != AIShapeMap::CH)
        throw NotImplementedError(fmt::format("Reverse {}: reversing the {} axis is not supported", get_name(),
                                              ai_enum_name(a)));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    // A model batch above one held outside the other axes counts into the tensors' n, which the
    // kernel loops.
    if (!ins.empty() && ins[0]) refuse_axes_outside_nhwc(*ins[0], fmt::format("Reverse {}", get_name()));
    _set_c_activation_shapes();
}

std::vector<std::string> Reverse::get_c_functions() const { return {"reverse", "forward_reverse", "reverse", ""}; }

std::pair<std::vector<std::string>, std::vector<CConf>> Reverse::render_layer_params(const CConf&) {
    const AIShapeMap a = value_axis(get_attribute("axis"));
    // The kernel gets the axis as one number from to_c, not as its position in the model; no
    // parameter arrays are needed.
    return {_render_scalar({"axis"}, {std::to_string(to_c(a))}), {}};
}

// ---------------------------------------------------------------- import

std::vector<TfliteImportedLayer> Reverse::import_tflite_layer(const TfliteImportCall& call) {
    const std::string what = fmt::format("Operator {} (REVERSE_V2)", call.index);
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    if (inputs.size() < 2 || !inputs[0] || !inputs[1]) throw InvalidModelError(what + " has no data or axis input");
    const auto shape = extract_shape(*inputs[0]);
    if (!shape) throw InvalidModelError(fmt::format("{}: its data input has no shape", what));
    const auto axes = extract_array(call.tflite_helper, call.context, call.model, *inputs[1]);
    // The axis ends up as a constant in the generated parameters, so one that is known only while
    // the network runs cannot be used.
    if (!axes) throw NotImplementedError(fmt::format("{} with its axis computed at run time", what));
    const std::vector<std::int64_t> values = axes->to_int64s();
    // A scalar or a vector of one element passes. [1, 2] is refused for its two values, and [[1]]
    // for its two dimensions.
    if (axes->ndim() > 1 || values.size() != 1)
        throw NotImplementedError(fmt::format("{}: Reverse: Support more than 1 axis is not supported ({} axes given)",
                                              what, values.size()));
    const auto rank = static_cast<std::int64_t>(shape->size());
    const std::int64_t orig = values[0];
    // Negative axes count from the end: with rank 4, -1 becomes 3, while -5 becomes -1 and is
    // refused by the range check that follows.
    const std::int64_t axis = orig < 0 ? orig + rank : orig;
    if (axis < 0 || axis >= rank)
        throw InvalidModelError(fmt::format("{}: axis {} is outside its input's {} dimensions", what, orig, rank));
    if (axis == 0 && (*shape)[0] >= 1) {
        // The samples of a batch above one in reverse order: a slice of step -1 along the batch,
        // which the batch-of-one rewrite makes a data axis the slice kernel steps through. One
        // sample reversed is itself: the whole batch forward, a copy.
        const std::int64_t n = (*shape)[0];
        const bool one = n == 1;
        AILayerDescription d;
        d.layer_type = AILayerType::SLICE;
        d.attributes = std::make_shared<ValueMap>();
        // For a batch of 3 this writes start 2, end -1, stride -1; for a batch of 1 it writes
        // start 0, end 1, stride 1.
        d.attributes->insert_or_assign("starts", slice_axis_map_value({{AIShapeMap::BATCH, one ? 0 : n - 1}}));
        d.attributes->insert_or_assign("ends", slice_axis_map_value({{AIShapeMap::BATCH, one ? 1 : -1}}));
        d.attributes->insert_or_assign("strides", slice_axis_map_value({{AIShapeMap::BATCH, one ? 1 : -1}}));
        for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
        std::vector<TfliteImportedLayer> out;
        out.emplace_back(std::move(d), LayerParamRecords{});
        return out;
    }
    // Reached when the batch size is below 1: the start of the backward slice is computed from
    // that size, so it has to be known.
    if (axis == 0)
        throw NotImplementedError(fmt::format("{}: reversing the batch dimension is not supported", what));
    // The axis names of the input as the import lays it out: batch first, channels last.
    const ShapeMap map = AIShape(*shape, true).get_shape_map();
    AILayerDescription d;
    d.layer_type = AILayerType::REVERSE;
    d.attributes = std::make_shared<ValueMap>();
    // Kept as the model wrote it, possibly negative; the normalized axis is what picks the name
    // stored beside it. For a rank 4 input, -1 is stored here as -1 and in "axis" as the channel
    // axis.
    d.attributes->insert_or_assign("orig_axis", Value(orig));
    d.attributes->insert_or_assign("axis", axis_value(map[static_cast<std::size_t>(axis)]));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

int Reverse::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    // The version plays no part in the answer and appears just in the error text.
    if (layer_type == "REVERSE_V2") return 1;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

void Reverse::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("Reshape layer");
    op_desc.set_description("Reverses specific dimensions of a tensor");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
    op_desc.add_notes("support more than 1 axis is not supported");
}

const LayerClassInfo Reverse::class_record{
    .name = "Reverse",
    .layer_type = AILayerType::REVERSE,
    .operators = {.keras = {}, .onnx = {}, .tflite = {"REVERSE_V2"}},
    .construct = &construct_layer<Reverse>,
    .import_tflite_layer = &Reverse::import_tflite_layer,
    .get_tflite_params_count = &Reverse::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Reverse::get_description,
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
