/*
 * Turns operators whose output is known at conversion into constant arrays: a given shape filled
 * with one value, or zeros in the shape of an input. Each concrete class supplies produce(), and
 * the shared base calls it from compute_shapes for shape and value together and from
 * compute_out_values for the value alone. compute_shapes first stores the graph's channel order in
 * the "channel_first" attribute, which ConstantOfShape::produce reads back to name the axes, so
 * that order of steps matters. The hooks for C code throw, because a layer of this kind has to be
 * replaced by its value before code is generated. The static import functions build the layer
 * descriptions, and the class records tie them to operator names.
 */
#include "irs/objects/layers/fill/fill.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Beyond this many elements a constant is taken for a fault of the model, not a value to hold.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 26;

// The type is set before the base constructor sees the description, so whatever type the caller
// left in it is overwritten.
AILayerDescription typed(AILayerDescription d, AILayerType type) {
    d.layer_type = type;
    return d;
}

// Writes sizes the way Python prints a tuple: {2, 3} gives "(2, 3)", {3} gives "(3,)" and an empty
// list gives "()".
std::string sizes_text(const std::vector<std::int64_t>& v) {
    std::string s = "(";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + (v.size() == 1 ? ",)" : ")");
}

// The axes of a folded constant of `rank` axes, the first the batch.
ShapeMap folded_map(std::size_t rank, bool channel_first) {
    // The last argument has the opposite sense of channel_first, hence the negation.
    return AIShape::build_shape_map(rank, true, !channel_first);
}

}  // namespace

// ---------------------------------------------------------------- the shared side

std::vector<int> FoldedSource::get_independent_formats_idx(Direction direction) const {
    // Both valid directions give an empty list; the test only rejects other enum values.
    if (direction != Direction::INPUT && direction != Direction::OUTPUT)
        throw AssertionError("Direction must be either INPUT or OUTPUT");
    return {};
}

// With a null graph the attribute keeps its earlier state, and ConstantOfShape::produce falls back
// to channel last if it was never set.
AILayer::ComputedShapes FoldedSource::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                                     const std::optional<ValueArrays>& input_values) {
    // The constant's axes are those the graph gives its other constants of that rank.
    if (graph) set_attribute("channel_first", Value(std::int64_t{graph->get_channel_first() ? 1 : 0}));
    auto [value, map] = produce(input_shapes, input_values);
    // The sizes are copied out first because the array itself is moved into output_values below.
    ShapeValues sizes(value.shape().begin(), value.shape().end());
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(std::move(sizes), std::move(map))};
    out.output_values = ValueArrays{std::make_shared<NdArray>(std::move(value))};
    return out;
}

// Computes the value afresh and drops the axes. Unlike compute_shapes it does not update
// "channel_first", which has no effect on the elements.
std::optional<AILayer::ValueArrays> FoldedSource::compute_out_values(const ShapeList& input_shapes,
                                                                     const std::optional<ValueArrays>& input_values,
                                                                     const ShapeList&) {
    return ValueArrays{std::make_shared<NdArray>(produce(input_shapes, input_values).first)};
}

// Reaching this or one of the next three hooks means the layer was still in the graph when code
// was prepared, so the error names the layer instead of producing code for it.
std::vector<std::string> FoldedSource::get_c_functions() const {
    throw AssertionError(fmt::format("{}: a constant producer that was not folded", get_name()));
}
std::pair<std::vector<std::string>, std::vector<CConf>> FoldedSource::render_layer_params(const CConf&) {
    throw AssertionError(fmt::format("{}: a constant producer that was not folded", get_name()));
}
void FoldedSource::check_c_implementation(const OptimizationObjective*, Context*) {
    throw AssertionError(fmt::format("{}: a constant producer that was not folded", get_name()));
}
bool FoldedSource::_optimize_add_batch_one() {
    throw AssertionError(fmt::format("{}: a constant producer that was not folded", get_name()));
}

// ---------------------------------------------------------------- ConstantOfShape

ConstantOfShape::ConstantOfShape(AILayerDescription description)
    : FoldedSource(typed(std::move(description), AILayerType::CONSTANT_OF_SHAPE), {},
                   std::vector<std::string>{"value", "channel_first"}) {}

// The shape input is validated first, then the fill value is found, then the array is filled. The
// input shapes are ignored: what counts is the content of the first input, not its own shape
// beyond its rank.
std::pair<NdArray, ShapeMap> ConstantOfShape::produce(const ShapeList&,
                                                      const std::optional<ValueArrays>& input_values) const {
    // The original operator type decides where the fill value comes from: the second input for
    // "FILL", the "value" attribute otherwise. It also sets the operator name used in the error
    // messages.
    const bool fill = get_original_layer_type() && *get_original_layer_type() == "FILL";
    const std::string what = fmt::format("{} {}", fill ? "FILL" : "ConstantOfShape", get_name());
    // No value on the first input means that it is not a constant.
    if (!input_values || input_values->empty() || !(*input_values)[0])
        throw NotImplementedError(fmt::format("{}: its shape is computed at run time; only a constant shape folds",
                                              what));
    const NdArray& dims = *(*input_values)[0];
    // A 0-D input passes this test as well as a 1-D one.
    if (dims.shape().size() > 1)
        throw InvalidModelError(fmt::format("{}: its shape input of shape {} is not 1-D", what,
                                            sizes_text(dims.shape())));
    const std::vector<std::int64_t> sizes = dims.to_int64s();
    // Starting from 1 makes an empty list of sizes a scalar with one element.
    std::int64_t total = 1;
    for (std::int64_t s : sizes) {
        if (s < 0) throw InvalidModelError(fmt::format("{}: the shape {} has a negative size", what, sizes_text(sizes)));
        // This test has to come before the next one, which divides by s.
        if (s == 0)
            throw NotImplementedError(fmt::format("{}: the shape {} holds no element; an empty tensor has no place "
                                                  "in the generated code",
                                                  what, sizes_text(sizes)));
        // Dividing the limit avoids the overflow that multiplying first could cause. For sizes
        // (8192, 8192, 2) the limit is 67108864: the second step compares 8192 with 8192 and
        // passes, the third compares 67108864 with 33554432 and throws.
        if (total > kMaxElements / s)
            throw InvalidModelError(fmt::format("{}: the shape {} is too large a constant", what, sizes_text(sizes)));
        total *= s;
    }
    NdArray value;
    if (fill) {
        // The first input was checked above; the second has to be a constant too, since there is
        // no attribute to fall back on for "FILL".
        if (input_values->size() < 2 || !(*input_values)[1])
            throw NotImplementedError(fmt::format("{}: its value is computed at run time; only a constant value folds",
                                                  what));
        value = *(*input_values)[1];
    } else {
        const Value& v = get_attribute("value", Value());
        if (!v.is_none() && !v.is_array())
            throw InvalidModelError(fmt::format("{}: its value attribute is not a tensor", what));
        // Without the attribute the fill value is a single float32 zero.
        value = v.is_none() ? NdArray::zeros(NdShape{1}, DType::Float32) : *v.as_array();
    }
    // The test is on the element count, not the rank, so a scalar and arrays of shape (1,) or (1,
    // 1) are all accepted.
    if (value.size() != 1)
        throw InvalidModelError(fmt::format("{}: its value holds {} elements, not one", what, value.size()));
    // The run-time library has no float64: doubles are held in single precision, as elsewhere.
    const DType type = value.dtype() == DType::Float64 ? DType::Float32 : value.dtype();
    NdArray out(type, NdShape(sizes.begin(), sizes.end()));
    for (std::int64_t i = 0; i < total; ++i) {
        // Integer types go through the integer accessors, so a large 64-bit value does not pass
        // through the floating ones.
        if (dtype_is_float(type)) out.set(i, value.get(0));
        else out.set_int(i, value.get_int(0));
    }
    // The default of 0 means channel last and applies when the attribute was not set.
    const bool channel_first = get_attribute("channel_first", Value(std::int64_t{0})).truthy();
    return {std::move(out), folded_map(sizes.size(), channel_first)};
}

// The base is called with true so that it leaves the output formats to this method. The order of
// preference is a format already present, then the type of the folded value, then float32.
AIFormatMap ConstantOfShape::compute_formats(AIGraph& graph, bool skip_out_formats) {
    AIFormatMap formats = AILayer::compute_formats(graph, true);
    if (skip_out_formats || formats.contains("out_0")) return formats;
    const auto& values = get_output_values();
    // The output values may not exist yet when formats are asked for, so each level is tested
    // before it is read.
    if (values && !values->empty() && (*values)[0])
        formats.insert_or_assign("out_0", std::make_shared<AIFormat>(AIFormat::build_from_numpy((*values)[0]->dtype())));
    else
        formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return formats;
}

int ConstantOfShape::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "FILL") return 0;  // dims and value arrive as constant layers
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// The formats from the model are copied here, and compute_formats keeps an "out_0" among them
// instead of deriving one. No "value" attribute is written, as produce takes the value of a "FILL"
// from its second input.
std::vector<TfliteImportedLayer> ConstantOfShape::import_tflite_layer(const TfliteImportCall& call) {
    AILayerDescription d;
    d.layer_type = AILayerType::CONSTANT_OF_SHAPE;
    d.attributes = std::make_shared<ValueMap>();
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

// "Size" and "EyeLike" are listed in the class record, so nodes of these types that were not
// replaced earlier arrive here and get an error that names the cause. Only "ConstantOfShape"
// itself yields a layer.
std::vector<AILayerDescription> ConstantOfShape::import_onnx_layer(const OnnxImportCall& call) {
    // The importer writes a Size of a known shape as a constant before the walk.
    if (call.layer_type == "Size")
        throw NotImplementedError(fmt::format("Size node {}: the shape of its input is not known at conversion (its "
                                              "element count becomes a constant)",
                                              call.layer_name));
    // And an EyeLike of a known 2-D shape as its constant.
    if (call.layer_type == "EyeLike")
        throw NotImplementedError(fmt::format("EyeLike node {}: the 2-D shape or element type of its input is not "
                                              "known at conversion (its output becomes a constant of that shape)",
                                              call.layer_name));
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::CONSTANT_OF_SHAPE;
    d.attributes = std::make_shared<ValueMap>();
    // A missing value is left unset, and produce then uses its float32 zero.
    if (attr.contains("value")) d.attributes->insert_or_assign("value", attr.at("value"));
    return {std::move(d)};
}

// The second operator list holds the ONNX names and the third the TFLite names. They have to agree
// with the types that the import and parameter count functions accept.
const LayerClassInfo ConstantOfShape::class_record{
    .name = "ConstantOfShape",
    .layer_type = AILayerType::CONSTANT_OF_SHAPE,
    .operators = {{}, {"ConstantOfShape", "Size", "EyeLike"}, {"FILL"}},
    .construct = &construct_layer<ConstantOfShape>,
    .import_onnx_layer = &ConstantOfShape::import_onnx_layer,
    .import_tflite_layer = &ConstantOfShape::import_tflite_layer,
    .get_tflite_params_count = &ConstantOfShape::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            // For other toolboxes the descriptor is left untouched.
            if (op_desc.toolbox() != DLFramework::ONNX && op_desc.toolbox() != DLFramework::TFLITE) return;
            op_desc.set_category("generic layer");
            // The two special names return early, otherwise the general text at the end would
            // replace theirs.
            if (op_desc.name() == "Size") {
                op_desc.set_description("The number of elements of its input; computed at conversion");
                op_desc.add_notes("the input's shape must be known");
                return;
            }
            if (op_desc.name() == "EyeLike") {
                op_desc.set_description("Ones on one diagonal of a 2-D tensor of its input's shape, zeros elsewhere; "
                                        "computed at conversion");
                op_desc.add_notes("the input's shape must be known; the input is then not read");
                return;
            }
            op_desc.set_description("A tensor of a constant shape filled with one value; computed at conversion");
        },
    .bases = {&AILayer::class_record},
};

// ---------------------------------------------------------------- ZerosLike

ZerosLike::ZerosLike(AILayerDescription description)
    : FoldedSource(typed(std::move(description), AILayerType::ZEROS_LIKE), {},
                   std::vector<std::string>{"channel_first"}) {}

// Only the input's shape is used, so the layer folds even when the input's content is known only
// at run time. The axes are taken over from the input, and the "channel_first" attribute set by
// the base is not consulted.
std::pair<NdArray, ShapeMap> ZerosLike::produce(const ShapeList& input_shapes,
                                                const std::optional<ValueArrays>&) const {
    if (input_shapes.empty() || !input_shapes[0])
        throw AssertionError(fmt::format("ZerosLike {} has no input shape", get_name()));
    const AIShape& in = *input_shapes[0];
    NdShape sizes;
    // An input of shape (-1, 4, 4, 3) gives an array of shape (1, 4, 4, 3).
    for (std::int64_t v : in.get_values()) sizes.push_back(v < 0 ? 1 : v);  // an unsized batch is one sample
    // The type is that of the format found under "out_0", which may come from the import function
    // below, with float32 as the fallback.
    const DType type = has_format("out_0") ? get_format("out_0")->get_dtype() : DType::Float32;
    return {NdArray(type, sizes), in.get_shape_map()};
}

int ZerosLike::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "ZEROS_LIKE") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// The output formats have to be copied here, because produce takes the element type from them;
// without them an integer tensor would be folded as float32.
std::vector<TfliteImportedLayer> ZerosLike::import_tflite_layer(const TfliteImportCall& call) {
    AILayerDescription d;
    d.layer_type = AILayerType::ZEROS_LIKE;
    d.attributes = std::make_shared<ValueMap>();
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

// No ONNX import function is set, in line with the empty second operator list.
const LayerClassInfo ZerosLike::class_record{
    .name = "ZerosLike",
    .layer_type = AILayerType::ZEROS_LIKE,
    .operators = {{}, {}, {"ZEROS_LIKE"}},
    .construct = &construct_layer<ZerosLike>,
    .import_tflite_layer = &ZerosLike::import_tflite_layer,
    .get_tflite_params_count = &ZerosLike::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            // Only TFLite has this operator, so the descriptor is left untouched for other
            // toolboxes.
            if (op_desc.toolbox() != DLFramework::TFLITE) return;
            op_desc.set_category("generic layer");
            op_desc.set_description("Zeros of the input's shape and type; computed at conversion");
        },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
