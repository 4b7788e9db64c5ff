// The accumulation of a tensor into a buffer (training domain): model side, C side, ONNX import.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/training/training_ops.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

// Models a layer that adds a value into a buffer, or overwrites the buffer when an optional flag
// says so. The ONNX import fills a description with formats, the constructor fixes its type, and
// the shape computation checks the inputs and yields a status followed by the updated buffer. The
// C check comes after these, because it reads both the formats and the stored input shapes.
// Unsuitable shapes raise InvalidModelError, unsuitable formats NotImplementedError.
AILayerDescription as_accumulator(AILayerDescription d) {
    d.layer_type = AILayerType::IN_PLACE_ACCUMULATORV2;
    return d;
}

}  // namespace

// The type is written into the description before the AILayer base receives it, so a description
// that carries another type still gives an accumulator.
InPlaceAccumulatorV2::InPlaceAccumulatorV2(AILayerDescription description)
    : AILayer(as_accumulator(std::move(description)), {}, std::vector<std::string>{}) {}

// Counts one operation per element of the buffer's sample size. Without a buffer shape there is no
// estimate at all, which differs from an estimate of zero.
std::optional<ValueMap> InPlaceAccumulatorV2::_get_complexity(const ShapeList& in_shapes,
                                                              const ShapeList&) {
    if (in_shapes.empty() || !in_shapes.front()) return std::nullopt;
    return _to_complexity(in_shapes.front()->get_sample_size());
}

// Sizes are compared as element counts, not axis by axis: a buffer (2, 3) accepts a value (3, 2)
// or (6), since each holds 6 elements, but refuses (2, 4) with its 8.
AILayer::ComputedShapes InPlaceAccumulatorV2::compute_shapes(AIGraph*,
                                                             const ShapeList& input_shapes,
                                                             const std::optional<ValueArrays>&) {
    // The length is tested first, so the two entries exist by the time they are tested for null.
    if (input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw InvalidModelError(
            fmt::format("InPlaceAccumulatorV2 {} needs a buffer and a value", get_name()));
    // The kernel walks the buffer's elements in the value: it must hold as many.
    if (input_shapes[1]->get_size() != input_shapes[0]->get_size())
        throw InvalidModelError(
            fmt::format("InPlaceAccumulatorV2 {}: the value {} does not hold the {} elements of "
                        "the buffer {}",
                        get_name(), to_string(*input_shapes[1]),
                        input_shapes[0]->get_size(), to_string(*input_shapes[0])));
    // The flag is optional: a missing third input, or one without a shape, passes. Shapes (1) and
    // (1, 1) both hold one value and pass too; (2) is refused.
    if (input_shapes.size() > 2 && input_shapes[2] && input_shapes[2]->get_size() != 1)
        throw InvalidModelError(
            fmt::format("InPlaceAccumulatorV2 {}: its overwrite flag {} is not one value",
                        get_name(), to_string(*input_shapes[2])));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    // The order is part of the contract: output 0 is the one-value status and output 1 the buffer,
    // as in the formats the import sets. The buffer's output shares the shape object of input 0
    // instead of copying it.
    out.output_shapes = {std::make_shared<AIShape>(ShapeValues{1}, ShapeMap{AIShapeMap::CH}),
                         input_shapes[0]};
    return out;
}

// Admits a single combination: float buffer and value, boolean status, float result, and a boolean
// flag if there is one.
void InPlaceAccumulatorV2::check_c_implementation(const OptimizationObjective*, Context*) {
    // Both helpers dereference the format directly, so a key may be asked for only when the layer
    // has a format under it.
    auto is_float = [&](const char* key) { return get_format(key)->is_float(); };
    auto is_bool = [&](const char* key) {
        return get_format(key)->get_format_type() == AIFormatType::BOOL;
    };
    // The flag's presence is taken from the input shapes. Testing it before the format of in_2
    // keeps a node with two inputs from looking up a format it does not have.
    const bool has_flag = get_shapes(Direction::INPUT, Implementation::DL).size() > 2;
    if (!is_float("in_0") || !is_float("in_1") || (has_flag && !is_bool("in_2")) ||
        !is_bool("out_0") || !is_float("out_1")) {
        throw NotImplementedError(
            fmt::format("InPlaceAccumulatorV2 {} not supported because of formats {{{}}} (float "
                        "buffer and value, bool flag and status only)",
                        get_name(), training_formats_text(*this)));
    }
    // Reached only once all the formats have passed, so the C side is set up from a combination
    // the kernel takes.
    _keep_original_formats();
    _set_c_activation_shapes();
}

// The names are constant: the format check leaves one combination, so there is no variant to
// choose by type.
std::vector<std::string> InPlaceAccumulatorV2::get_c_functions() const {
    return {"inplaceaccumulatorv2", "backward_inplaceaccumulatorv2", "inplaceaccumulatorv2", ""};
}

// Input formats come from the call, while both output formats are set by hand, as the status is
// boolean whatever the inputs are.
std::vector<AILayerDescription> InPlaceAccumulatorV2::import_onnx_layer(
    const OnnxImportCall& call) {
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::IN_PLACE_ACCUMULATORV2;
    d.attributes = std::make_shared<ValueMap>();
    take_input_formats(call, d);
    // The status must be BOOL here, or the C check would refuse the layer later.
    d.formats.insert_or_assign("out_0", std::make_shared<AIFormat>(AIFormatType::BOOL, 8));
    d.formats.insert_or_assign("out_1", AIFormat::get_default_float32());
    return {std::move(d)};
}

// Only the ONNX list names an operator, and the Keras hook registers nothing, so the ONNX import
// is the one way in that this record offers.
const LayerClassInfo InPlaceAccumulatorV2::class_record{
    .name = "InPlaceAccumulatorV2",
    .layer_type = AILayerType::IN_PLACE_ACCUMULATORV2,
    .operators = {{}, {"InPlaceAccumulatorV2"}, {}},
    .construct = &construct_layer<InPlaceAccumulatorV2>,
    .import_onnx_layer = &InPlaceAccumulatorV2::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            // Unlike the TopK description, this one is filled in whatever toolbox the descriptor
            // belongs to.
            op_desc.set_category("utility / inplace operator");
            op_desc.set_description(
                "Performs an in-place accumulation (or overwrite) of a tensor into an accumulator "
                "buffer. This operator is typically used to gather/accumulate gradients or partial "
                "results in-place and exposes a control flag to select overwrite vs accumulate "
                "behavior.");
            // Types are listed by input position: buffer, value, flag.
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "float32", "bool"});
            op_desc.set_output_data_types(std::vector<std::string>{"bool", "float32"});
            op_desc.add_notes(std::vector<std::string>{
                "Input 0: accumulator buffer (same shape as Input 1).",
                "Input 1: tensor to accumulate into the buffer (same dtype/shape as Input 0).",
                "Input 2: scalar boolean overwrite flag; when true the buffer is overwritten with "
                "Input 1, otherwise "
                "Input 1 is added element-wise to the buffer.",
                "Output 0: boolean success/status (single-element bool).",
                "Output 1: updated accumulator buffer (same shape as Input 0).",
                "All numeric tensors are expected to be float32 for the C implementation provided; "
                "integer/quantized "
                "formats are not supported.",
                "Shapes of Input 0 and Input 1 must match. Input 2 is expected to be a scalar "
                "boolean.",
                "This is an ONNX operator and not present in standard Keras/TensorFlow."});
        },
    .bases = {&MultipleOutputLayer::class_record},
};

}  // namespace corvane
