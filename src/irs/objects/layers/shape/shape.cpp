/*
 * Turns a tensor's sizes, or the broadcast of two constant shapes, into constant output values
 * while the model is converted. The import functions build a description without weights, holding
 * in its attributes the little the calculation needs later: a requested output type, slice bounds,
 * or the rank and sizes the model stated. compute_shapes then produces the output shape and the
 * output values together; in Shape it gets the values from compute_out_values, which goes through
 * model_sizes for layers imported from ONNX. What only a layer in the generated code would need
 * throws in the shared base. Where the sizes cannot be read with certainty, conversion stops with
 * NotImplementedError rather than folding a guess.
 */
#include "irs/objects/layers/shape/shape.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/layer/keras_tf_op_layer.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// AILayer is a virtual base, so Shape and BroadcastArgs each construct it themselves and not
// through FoldedShapeLayer. Forcing the type here means the layer gets its class's own type
// whatever the description carried.
AILayerDescription typed(AILayerDescription d, AILayerType t) {
    d.layer_type = t;
    return d;
}

// Being noreturn lets the overrides below that should return a value consist of this call alone.
[[noreturn]] void unexpected() { throw AssertionError("Unexpected call"); }

// Called from the constructor bodies, once the AILayer base holds its parameters. The layers
// compute from shapes and constants only, so any parameter present is a mistake by whoever built
// the description.
void no_params(const AILayer& l) {
    if (!l.get_params().empty()) throw AssertionError("params set for " + l.get_type() + " layer");
}

}  // namespace

// ---------------------------------------------------------------- the folded base

std::vector<int> FoldedShapeLayer::get_independent_formats_idx(Direction direction) const {
    // This query is answered, unlike its neighbours that throw: either direction gets an empty
    // list, and only another Direction value is an error.
    if (direction != Direction::INPUT && direction != Direction::OUTPUT)
        throw AssertionError("Direction must be either INPUT or OUTPUT");
    return {};
}

std::optional<ValueMap> FoldedShapeLayer::_get_complexity(const ShapeList&, const ShapeList&) { unexpected(); }
bool FoldedShapeLayer::_optimize_add_batch_one() { unexpected(); }
std::vector<std::string> FoldedShapeLayer::get_c_functions() const { unexpected(); }
std::pair<std::vector<std::string>, std::vector<CConf>> FoldedShapeLayer::render_layer_params(const CConf&) {
    unexpected();
}

// A NotImplementedError and not the assertion of unexpected(), since a user's model can lead here.
// The message prefers the operator name from the source model and falls back on the layer's own
// type.
void FoldedShapeLayer::check_c_implementation(const OptimizationObjective*, Context*) {
    throw NotImplementedError(fmt::format("{} not supported (layer {}: its value is not known at conversion)",
                                          get_original_layer_type().value_or(get_type()), get_name()));
}

// ---------------------------------------------------------------- Shape

Shape::Shape(AILayerDescription description)
    : AILayer(typed(std::move(description), AILayerType::SHAPE), {}, ValueMap{}) {
    no_params(*this);
}

AILayer::ComputedShapes Shape::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                              const std::optional<ValueArrays>& input_values) {
    // The caller's graph takes precedence over the one the layer belongs to. With neither, the two
    // placement checks below are skipped and only the shapes are computed.
    AIGraph* g = graph ? graph : _graph();
    if (g) {
        // Compared by address: the question is whether this very object is an output, not one of
        // the same name.
        for (const auto& o : g->get_output_layers())
            if (o.first.get() == this) throw NotImplementedError("Shape layer cannot be an output of the network");
        const auto preds = g->get_predecessor_layers(this);
        // Both conditions are needed: a Shape fed directly by a network input is accepted as long
        // as some layer consumes its result.
        if (!preds.empty() && preds[0]->is_input() && g->get_successor_layers(this).empty())
            throw NotImplementedError("Shape layer is not supported when it is the only layer of a network");
    }
    if (input_shapes.empty() || !input_shapes[0]) throw AssertionError(fmt::format("{} has no input shape", get_name()));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    // The values are computed first because the output's length comes from them: ONNX bounds can
    // make it shorter than the input's rank. For sizes 1, 224, 224, 3 with start 1 the output has
    // length 3, not 4.
    const auto values = compute_out_values(input_shapes, input_values, {});
    const auto n = static_cast<std::int64_t>((*values)[0]->size());
    // The single output axis takes the batch label if the input has one, otherwise the channel
    // label.
    const AIShapeMap axis = input_shapes[0]->has_axis(AIShapeMap::BATCH) ? AIShapeMap::BATCH : AIShapeMap::CH;
    out.output_shapes = {std::make_shared<AIShape>(ShapeValues{n}, ShapeMap{axis})};
    out.output_values = values;
    return out;
}

std::optional<AILayer::ValueArrays> Shape::compute_out_values(const ShapeList& input_shapes,
                                                              const std::optional<ValueArrays>& input_values,
                                                              const ShapeList&) {
    if (input_shapes.empty() || !input_shapes[0]) throw AssertionError(fmt::format("{} has no input shape", get_name()));
    std::vector<std::int64_t> sizes = input_shapes[0]->get_values();
    // A constant input holds the model's own layout: its array's sizes are the answer (the
    // held labels of a folded vector need not carry the model's rank).
    const NdArrayPtr known = input_values && !input_values->empty() ? (*input_values)[0] : nullptr;
    // Must come before the checks below: with a known array both the test for unknown sizes and
    // model_sizes are passed over, as the array's own sizes are already the model's.
    if (known) sizes = known->shape();
    // Zero counts as unknown here too, not just negative sizes; a constant input may have an empty
    // axis.
    for (std::int64_t s : sizes)
        if (s < 1 && !known)
            throw NotImplementedError(fmt::format("Shape {}: its input {} has a size that is not known at conversion",
                                                  get_name(), input_shapes[0]->str()));
    // Tested by key because import_onnx_layer writes onnx_rank even when the rank is unknown;
    // model_sizes then refuses. Layers from the other importers have no such key and keep the held
    // sizes.
    if (is_attribute("onnx_rank") && !known) sizes = model_sizes(*input_shapes[0]);
    // ONNX's start and end: Python slice bounds, clamped.
    const auto rank = static_cast<std::int64_t>(sizes.size());
    // With rank 4, a bound of -1 becomes 3, -7 becomes -3 and is clamped to 0, and 10 is clamped
    // to 4. The clamp keeps the iterator arithmetic below within the vector. An absent or none
    // attribute gives the fallback, that is, the full range.
    auto bound = [&](const char* key, std::int64_t fallback) {
        const Value v = get_attribute(key, Value());
        if (v.is_none()) return fallback;
        std::int64_t b = v.as_int();
        if (b < 0) b += rank;
        return std::clamp<std::int64_t>(b, 0, rank);
    };
    const std::int64_t start = bound("start", 0), end = bound("end", rank);
    // Bounds that meet or cross give an empty vector, as a Python slice does; without the test,
    // start 3 and end 1 would form an invalid iterator range.
    sizes = end > start ? std::vector<std::int64_t>(sizes.begin() + start, sizes.begin() + end) : std::vector<std::int64_t>{};
    // TFLite's SHAPE gives int32 (unless told int64); ONNX's Shape int64.
    DType type = get_original_layer_type().value_or("") == "SHAPE" ? DType::Int32 : DType::Int64;
    // import_tflite_layer writes this attribute only for an int64 output, so its absence leaves
    // the default chosen above.
    if (get_attribute("out_type", Value()).is_string() && get_attribute("out_type").as_string() == "int64")
        type = DType::Int64;
    const NdShape shape{static_cast<std::int64_t>(sizes.size())};
    return ValueArrays{std::make_shared<NdArray>(NdArray::from_int64s(sizes, shape, type))};
}

std::vector<std::int64_t> Shape::model_sizes(const AIShape& held) const {
    // The held shape may carry axes the import put in front (a batch of one) and lays out the
    // model's axes in order after them; any other difference would make the answer a guess.
    const Value rank_value = get_attribute("onnx_rank", Value());
    // May be none or absent: the stated sizes are only a cross-check, while the rank is
    // indispensable.
    const Value stated = get_attribute("onnx_sizes", Value());
    const std::vector<std::int64_t> values = held.get_values();
    // Builds the exception and leaves the throw to the caller, so each refusal shares the same
    // opening with the layer's name and held shape.
    auto refuse = [&](const std::string& why) -> NotImplementedError {
        return NotImplementedError(fmt::format("Shape {}: the sizes of its input in the model cannot be read exactly "
                                               "from its shape as held, {}: {}",
                                               get_name(), held.str(), why));
    };
    if (!rank_value.is_int()) throw refuse("the rank of the model's tensor is not known");
    const auto rank = static_cast<std::size_t>(rank_value.as_int());
    // Must precede the subtraction below, which is unsigned and would wrap round to a huge count
    // if the held shape were the shorter one.
    if (values.size() < rank)
        throw refuse(fmt::format("it has fewer axes than the model's tensor ({})", rank));
    // Held sizes 1, 3, 224, 224 for a model tensor of rank 3 give one added axis, and the answer
    // is 3, 224, 224. Held sizes 2, 3, 224 for rank 2 are refused, because the leading 2 cannot be
    // an axis put in front.
    const std::size_t added = values.size() - rank;
    for (std::size_t i = 0; i < added; ++i)
        if (values[i] != 1)
            throw refuse(fmt::format("its {} leading axes are not axes of one in front of the model's {}", added, rank));
    std::vector<std::int64_t> sizes(values.begin() + static_cast<std::ptrdiff_t>(added), values.end());
    if (stated.is_list()) {
        const ValueList& known = stated.as_list();
        // Index i counts the model's axes, since the added ones are already cut off. Entries that
        // are not positive integers say nothing about the size and are passed over, so a partly
        // stated shape still checks the axes it does give.
        for (std::size_t i = 0; i < known.size() && i < sizes.size(); ++i)
            if (known[i].is_int() && known[i].as_int() > 0 && known[i].as_int() != sizes[i])
                throw refuse(fmt::format("axis {} holds {} where the model states {}", i, sizes[i], known[i].as_int()));
    }
    return sizes;
}

std::vector<TfliteImportedLayer> Shape::import_tflite_layer(const TfliteImportCall& call) {
    AILayerDescription d;
    d.layer_type = AILayerType::SHAPE;
    d.attributes = std::make_shared<ValueMap>();
    // Only int64 needs recording. The options pointer is null when the operator carries no
    // ShapeOptions, and the layer then keeps its default type.
    if (const auto* o = call.raw_layer.builtin_options_as_ShapeOptions();
        o && o->out_type() == tflite::TensorType::INT64)
        d.attributes->insert_or_assign("out_type", Value(std::string("int64")));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

std::vector<AILayerDescription> Shape::import_onnx_layer(const OnnxImportCall& call) {
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::SHAPE;
    d.attributes = std::make_shared<ValueMap>();
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    // Copied only if the node has them, so that compute_out_values can tell an absent bound from a
    // given one and use its fallback.
    for (const char* key : {"start", "end"})
        if (attr.contains(key)) d.attributes->insert_or_assign(key, attr.at(key));
    // The answer is the model's sizes, not the held shape's: both recorded to check one against
    // the other (a Shape left to the layer is one whose sizes the import could not fold).
    const auto stated = onnx_input_stated_dims(call, 0);
    // The rank is looked up on its own first, and the number of stated sizes stands in only when
    // that lookup finds nothing.
    std::optional<std::int64_t> rank = onnx_input_rank(call, 0);
    if (!rank && stated) rank = static_cast<std::int64_t>(stated->size());
    d.attributes->insert_or_assign("onnx_rank", rank ? Value(*rank) : Value());
    // Sizes whose count contradicts the rank are dropped, as they could not be matched axis by
    // axis in model_sizes; the rank alone is then kept.
    if (stated && rank && static_cast<std::int64_t>(stated->size()) == *rank) {
        ValueList known;
        for (std::int64_t v : *stated) known.emplace_back(v);
        d.attributes->insert_or_assign("onnx_sizes", Value(std::move(known)));
    }
    return {d};
}

// Zero matches the empty parameter records of import_tflite_layer and the constructor's demand for
// no parameters.
int Shape::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "SHAPE") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

namespace {

// A Keras TensorFlow-operator layer "Shape": one shape record named after the layer, without
// attributes (the node's output type does not reach it).
std::vector<KerasTfOpRecord> shape_import_keras_tensorflow_op_layer(Logger*, const KerasTfOpLayer& raw_layer,
                                                                    const std::vector<KerasTfOpInput>& inputs) {
    if (raw_layer.op != "Shape") throw AssertionError(fmt::format("Unexpected op: {}", raw_layer.op));
    if (inputs.size() != 1) throw ValueError(fmt::format("Shape with {} tensor inputs, not 1", inputs.size()));
    KerasTfOpRecord r;
    r.description.name = raw_layer.name;
    r.description.layer_type = AILayerType::SHAPE;
    // Left empty, without onnx_rank, so compute_out_values takes the held sizes as they are and
    // does not go through model_sizes.
    r.description.attributes = std::make_shared<ValueMap>();
    r.inputs = inputs;
    std::vector<KerasTfOpRecord> out;
    out.push_back(std::move(r));
    return out;
}

}  // namespace

// Ties the operator names of each source format to the functions above. The Keras list is empty
// because the TensorFlow operator is registered through its own hook, which leads to
// shape_import_keras_tensorflow_op_layer.
const LayerClassInfo Shape::class_record{
    .name = "Shape",
    .layer_type = AILayerType::SHAPE,
    .operators = {.keras = {}, .onnx = {"Shape"}, .tflite = {"SHAPE"}},
    .construct = &construct_layer<Shape>,
    .import_onnx_layer = &Shape::import_onnx_layer,
    .import_tflite_layer = &Shape::import_tflite_layer,
    .get_tflite_params_count = &Shape::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation* info) { info->add_keras_tensorflow_op_layer("Shape", "Shape"); },
    .import_keras_tensorflow_op_layer = &shape_import_keras_tensorflow_op_layer,
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("Reshaping operation");
            op_desc.set_description("Gives the shape of its input; computed at conversion, it never runs");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
            op_desc.add_notes("only where its value folds into a constant: not as a network output");
        },
    .bases = {&AILayer::class_record},
};

// ---------------------------------------------------------------- BroadcastArgs

BroadcastArgs::BroadcastArgs(AILayerDescription description)
    : AILayer(typed(std::move(description), AILayerType::BROADCAST_ARGS), {}, ValueMap{}) {
    no_params(*this);
}

AILayer::ComputedShapes BroadcastArgs::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                      const std::optional<ValueArrays>& input_values) {
    // The contents of both inputs are needed, not just their shapes: each input is itself a list
    // of sizes. The values are produced here directly, without a compute_out_values of this
    // class's own.
    if (!input_values || input_values->size() < 2 || !(*input_values)[0] || !(*input_values)[1] ||
        input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw NotImplementedError(fmt::format("BroadcastArgs {}: shapes computed at run time are not supported; both "
                                              "inputs must be constants at conversion",
                                              get_name()));
    std::vector<std::int64_t> a = (*input_values)[0]->to_int64s(), b = (*input_values)[1]->to_int64s();
    // The longer input lends its shape and data type to the result; on equal lengths the first one
    // does.
    const std::size_t reference = a.size() >= b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    // Shapes are aligned at their last axis by padding the shorter with leading ones; the count is
    // zero for the longer, which stays unchanged. For 3, 1 against 2, 1, 4 the first becomes 1, 3,
    // 1 and the result is 2, 3, 4.
    a.insert(a.begin(), n - a.size(), 1);
    b.insert(b.begin(), n - b.size(), 1);
    std::vector<std::int64_t> result;
    for (std::size_t i = 0; i < n; ++i) {
        // A size of 1 yields to the other side, even to 0: 0 against 1 gives 0, whereas 0 against
        // 3 is refused. The position in that message counts after padding, while the shapes are
        // printed as given.
        if (a[i] == b[i] || b[i] == 1) result.push_back(a[i]);
        else if (a[i] == 1) result.push_back(b[i]);
        else
            throw NotImplementedError(fmt::format("BroadcastArgs {}: the shapes ({}) and ({}) do not broadcast: sizes {} "
                                                  "and {} at position {}",
                                                  get_name(), fmt::join((*input_values)[0]->to_int64s(), ", "),
                                                  fmt::join((*input_values)[1]->to_int64s(), ", "), a[i], b[i], i));
    }
    ComputedShapes out;
    out.input_shapes = input_shapes;
    // A copy of the longer input's shape, whose values array has the n entries that the result
    // has.
    out.output_shapes = {std::make_shared<AIShape>(*input_shapes[reference])};
    const NdShape shape{static_cast<std::int64_t>(n)};
    out.output_values = ValueArrays{std::make_shared<NdArray>(NdArray::from_int64s(result, shape, (*input_values)[reference]->dtype()))};
    return out;
}

std::vector<TfliteImportedLayer> BroadcastArgs::import_tflite_layer(const TfliteImportCall& call) {
    AILayerDescription d;
    d.layer_type = AILayerType::BROADCAST_ARGS;
    d.attributes = std::make_shared<ValueMap>();
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

// The name is matched exactly; any other operator name reaching this class means the lookup that
// led here is wrong, so it stops as an internal fault.
int BroadcastArgs::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "BROADCAST_ARGS") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// Only TFLite has an operator name here: the ONNX list is empty and the Keras hook registers
// nothing, so no importer is given for either.
const LayerClassInfo BroadcastArgs::class_record{
    .name = "BroadcastArgs",
    .layer_type = AILayerType::BROADCAST_ARGS,
    .operators = {.keras = {}, .onnx = {}, .tflite = {"BROADCAST_ARGS"}},
    .construct = &construct_layer<BroadcastArgs>,
    .import_tflite_layer = &BroadcastArgs::import_tflite_layer,
    .get_tflite_params_count = &BroadcastArgs::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("Reshaping operation");
            op_desc.set_description("Gives the shape that broadcasting two given shapes against each other yields");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
