// The softmax cross-entropy loss and its gradient: model side, C side and ONNX import.
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/layers/training/training_ops.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// A float32 holds every integer of magnitude below this exactly, and no label beyond it.
constexpr std::int64_t kFloatLabelLimit = std::int64_t{1} << 24;

// Both constructors pass their description through here, so the loss and the gradient each get
// their own type whatever type the description held before.
AILayerDescription sce_with_type(AILayerDescription d, AILayerType type) {
    d.layer_type = type;
    return d;
}

}  // namespace

// ---- shared ----

std::vector<std::string> SoftmaxCrossEntropyCommon::float_c_functions(const std::string& kernel,
                                                                      const std::string& pass,
                                                                      const std::string& type) const {
    // Reads the C formats, so check_c_implementation has to run first to set them. The function
    // name joins pass and kernel: "forward" and "softmaxcrossentropyloss" give
    // forward_softmaxcrossentropyloss. The type argument serves the error message only.
    const AIFormatPtr in = get_format("c_in_0"), out = get_format("c_out_0");
    if (in->is_float() && out->is_float()) return {kernel, pass + "_" + kernel, kernel, ""};
    throw AssertionError(
        fmt::format("Unsupported data types for {} layer: {} -> {}", type, in->str(), out->str()));
}

// Falls back to "mean", the ONNX default, if the attribute is missing or is not text. The import
// refuses text outside the three known reductions, so callers can compare with "none" alone.
std::string SoftmaxCrossEntropyCommon::reduction() const {
    const Value r = get_attribute("reduction", Value());
    return r.is_string() ? r.as_string() : std::string("mean");
}

// Absence is an empty optional and not a reserved number, because 0, -1 or another integer may be
// a real ignore_index.
std::optional<std::int64_t> SoftmaxCrossEntropyCommon::ignore_index() const {
    const Value v = get_attribute("ignore_index", Value());
    if (!v.is_int()) return std::nullopt;
    return v.as_int();
}

// The name appears only once the weights have become parameters. It must stay the same as the key
// under which absorb_constant_inputs files their shape and format.
std::vector<std::string> SoftmaxCrossEntropyCommon::_get_param_names() const {
    if (has_params() && !get_params().empty()) return {"weights"};
    return {};
}

// Turns constant class weights from an input into a parameter of the layer. Three things have to
// be set together under one name: the values, their shape and their format. The position of the
// weights comes from weights_input(), as the loss and its gradient order their inputs differently.
void SoftmaxCrossEntropyCommon::absorb_constant_inputs(
    const ShapeList&, const std::optional<ValueArrays>& input_values) {
    const auto at = static_cast<std::size_t>(weights_input());
    // Parameters already present are kept, so a repeated call changes nothing.
    if (has_params() && !get_params().empty()) return;
    if (!input_values || input_values->size() <= at) return;
    const NdArrayPtr& w = (*input_values)[at];
    // Weights the model computes stay an input, which the kernel reads in their place.
    if (!w) return;
    // The parameter's shape below has a single axis, CH, so the array must have exactly one
    // dimension as well.
    if (w->ndim() != 1)
        throw InvalidModelError(
            fmt::format("{} {}: its class weights have shape {}, one value per class expected",
                        get_type(), get_name(), shape_str(w->shape())));
    // The values are converted to float32 to match the format registered at the end of this
    // method.
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(w->astype(DType::Float32))));
    set_params(ParamList{std::move(rec)});
    get_weight_shapes(Implementation::DL)
        .insert_or_assign(
            "weights", std::make_shared<AIShape>(ShapeValues{w->size()}, ShapeMap{AIShapeMap::CH}));
    set_format("weights", AIFormat::get_default_float32());
}

// Compares the number of class weights with the number of classes, wherever the weights are held.
// Absorbed parameters take precedence over the input; when neither gives a count, the check
// passes, since weights are optional.
void SoftmaxCrossEntropyCommon::check_weight_count(const ShapeList& input_shapes,
                                                   std::int64_t classes) const {
    // -1 stands for an unknown count. Zero could not serve, because an empty weight array is a
    // real count and must fail against one or more classes.
    std::int64_t count = -1;
    if (has_params() && !get_params().empty()) {
        count = get_params()[0]->at("values").as_array()->size();
    } else {
        // For weights that remain an input only the element count matters, so a shape (1, 3) fits
        // 3 classes.
        const auto at = static_cast<std::size_t>(weights_input());
        if (input_shapes.size() > at && input_shapes[at])
            count = input_shapes[at]->get_size();
    }
    if (count >= 0 && count != classes)
        throw InvalidModelError(fmt::format("{} {}: {} class weights for {} classes", get_type(),
                                            get_name(), count, classes));
}

// Only labels known at this point can be checked; labels that the model computes return early and
// go through unexamined.
void SoftmaxCrossEntropyCommon::check_constant_labels(
    const std::optional<ValueArrays>& input_values, std::int64_t classes) const {
    const auto at = static_cast<std::size_t>(labels_input());
    if (!input_values || input_values->size() <= at || !(*input_values)[at]) return;
    const std::optional<std::int64_t> ignored = ignore_index();
    const NdArray& labels = *(*input_values)[at];
    // As doubles, integer and float labels go through one test, and a fractional label can still
    // be recognised.
    const std::vector<double> v = labels.to_doubles();
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double l = v[i];
        // With 3 classes the labels 0, 1 and 2 pass, while -1, 3 and 1.5 do not. A NaN fails too,
        // as its comparisons are false.
        const bool is_class = l >= 0 && l < static_cast<double>(classes) && l == std::floor(l);
        // A label outside the classes is still accepted if it equals ignore_index: -1 passes when
        // ignore_index is -1 and throws when none is set.
        if (!is_class && !(ignored && l == static_cast<double>(*ignored)))
            throw InvalidModelError(
                fmt::format("{} {}: its constant label [{}] = {} is not a class index in 0 .. {}",
                            get_type(), get_name(), i, l, classes - 1));
    }
}

// Tests the limits of float32 labels first and changes the layer only afterwards, so a refused
// layer keeps its formats and C shapes as they were.
void SoftmaxCrossEntropyCommon::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& in = get_shapes(Direction::INPUT, Implementation::DL);
    const auto at = static_cast<std::size_t>(scores_input());
    // The position differs between the two layers: the loss has its scores at input 0, and the
    // gradient has its log-probabilities at input 1.
    ai_assert(in.size() > at && in[at],
              fmt::format("{} {} has no scores shape", get_type(), get_name()));
    // The last axis holds the classes, as compute_shapes admits only (batch, classes). With
    // exactly 16777216 classes the largest label is 16777215, which float32 still holds, so the
    // test below refuses only larger counts.
    const std::int64_t classes = in[at]->get_values().back();
    // The labels reach the kernel as float32: beyond 2^24 neighbouring labels become one value.
    if (classes > kFloatLabelLimit)
        throw NotImplementedError(
            fmt::format("{} {}: {} classes; labels at or above 2^24 = {} cannot be held exactly "
                        "by the float32 labels of the C code",
                        get_type(), get_name(), classes, kFloatLabelLimit));
    // Here the limit itself is refused, unlike for the class count: 16777216 and 16777217 become
    // the same float32, so an ignored label could be mistaken for its neighbour. The magnitude is
    // tested, so large negative values are refused too, while -100 passes.
    if (const auto ignored = ignore_index(); ignored && std::llabs(*ignored) >= kFloatLabelLimit)
        throw NotImplementedError(
            fmt::format("{} {}: ignore_index {} is at or beyond 2^24 = {}, which the float32 "
                        "labels of the C code cannot tell from its neighbours",
                        get_type(), get_name(), *ignored, kFloatLabelLimit));
    // From here on the integer labels are float as well, which is why the two limits above are
    // needed.
    set_all_float();
    _set_c_activation_shapes();
    // The C side gets its own copy of each weight shape, so a later change to one leaves the
    // model's shape alone. Entries without a shape are skipped.
    WeightShapes& c = get_weight_shapes(Implementation::C);
    for (const auto& [name, shape] : get_weight_shapes(Implementation::DL))
        if (shape) c.insert_or_assign(name, std::make_shared<AIShape>(*shape));
}

// The reduction is rendered with its quotes, as a C string literal. An absent ignore_index is
// written as 0 with has_ignore_index 0, whereas a real ignore_index of 0 is written as 0 with
// has_ignore_index 1; the kernel needs the second field to tell them apart.
std::pair<std::vector<std::string>, std::vector<CConf>>
SoftmaxCrossEntropyCommon::render_layer_params(const CConf&) {
    const std::optional<std::int64_t> ignored = ignore_index();
    return {_render_scalar({"reduction", "ignore_index", "has_ignore_index"},
                           {"\"" + reduction() + "\"", std::to_string(ignored.value_or(0)),
                            ignored ? "1" : "0"}),
            {}};
}

// Does the whole ONNX import for both layers; the type selects the operator name used in messages
// and the number of output formats. Attributes are validated here because the accessors above
// replace an unusable value by a default without complaint.
AILayerDescription SoftmaxCrossEntropyCommon::import_attributes(const OnnxImportCall& call,
                                                                AILayerType type) {
    const ValueMap& attr = onnx_node_attributes(call);
    const std::string op = type == AILayerType::SOFTMAX_CROSSENTROPY_LOSS
                               ? "SoftmaxCrossEntropyLoss"
                               : "SoftmaxCrossEntropyLossGrad";
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = type;
    d.attributes = std::make_shared<ValueMap>();
    std::string reduction = "mean";
    if (attr.contains("reduction")) {
        // Without this test a reduction that is not text would later be read as "mean" by
        // reduction().
        const Value& r = attr.at("reduction");
        if (!r.is_string())
            throw InvalidModelError(fmt::format("{} node {}: its reduction {} is no text", op,
                                                call.layer_name, r.str()));
        reduction = r.as_string();
    }
    // compute_shapes only asks whether the reduction is "none", so a misspelt name let through
    // here would be given the one-value shape of mean and sum.
    if (reduction != "none" && reduction != "mean" && reduction != "sum")
        throw InvalidModelError(fmt::format("{} node {}: reduction '{}' is not none, mean or sum",
                                            op, call.layer_name, reduction));
    d.attributes->insert_or_assign("reduction", Value(reduction));
    // When the node has no ignore_index the attribute is left out altogether, which is how
    // ignore_index() comes to report none.
    if (attr.contains("ignore_index")) {
        const Value& v = attr.at("ignore_index");
        if (!v.is_int())
            throw InvalidModelError(fmt::format("{} node {}: its ignore_index {} is no integer", op,
                                                call.layer_name, v.str()));
        d.attributes->insert_or_assign("ignore_index", Value(v.as_int()));
    }
    // Finding the prefix at position 0 is a starts-with test: "in_0" is copied, "out_0" is not.
    // The output formats are set to float32 by hand just below.
    for (const auto& [key, f] : call.formats)
        if (key.rfind("in_", 0) == 0) d.formats.insert_or_assign(key, f);
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    // Only the loss has a second output, the log-probabilities.
    if (type == AILayerType::SOFTMAX_CROSSENTROPY_LOSS)
        d.formats.insert_or_assign("out_1", AIFormat::get_default_float32());
    return d;
}

// ---- the loss ----

SoftmaxCrossEntropyLoss::SoftmaxCrossEntropyLoss(AILayerDescription description)
    : AILayer(sce_with_type(std::move(description), AILayerType::SOFTMAX_CROSSENTROPY_LOSS), {},
              std::vector<std::string>{"ignore_index", "reduction"}) {}

// Counts four operations per score: scores of shape (8, 10) hold 80 values and give 320.
std::optional<ValueMap> SoftmaxCrossEntropyLoss::_get_complexity(const ShapeList& in_shapes,
                                                                 const ShapeList&) {
    if (in_shapes.empty() || !in_shapes.front()) return std::nullopt;
    return _to_complexity(4 * in_shapes.front()->get_size());
}

// Validates the scores, the labels and any weights before it derives the two output shapes. The
// number of classes comes from the scores and is the reference for both the weight and the label
// checks.
AILayer::ComputedShapes SoftmaxCrossEntropyLoss::compute_shapes(
    AIGraph*, const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    if (input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw InvalidModelError(
            fmt::format("SoftmaxCrossEntropyLoss {} needs its scores and labels", get_name()));
    const ShapeValues& s = input_shapes[0]->get_values();
    if (s.size() != 2)
        throw NotImplementedError(
            fmt::format("SoftmaxCrossEntropyLoss {}: only 2D scores (batch, classes) are "
                        "supported, not {}",
                        get_name(), to_string(*input_shapes[0])));
    const std::int64_t rows = s[0], classes = s[1];
    // Labels are matched by count and not by rank, so for 8 rows both (8) and (8, 1) are accepted.
    if (input_shapes[1]->get_size() != rows)
        throw InvalidModelError(
            fmt::format("SoftmaxCrossEntropyLoss {}: {} labels for {} rows of scores", get_name(),
                        input_shapes[1]->get_size(), rows));
    check_weight_count(input_shapes, classes);
    check_constant_labels(input_values, classes);
    ComputedShapes out;
    out.input_shapes = input_shapes;
    // For scores (8, 10), reduction none gives a loss of shape (8), while mean and sum give (1).
    // The log-probabilities are (8, 10) in each case.
    out.output_shapes = {std::make_shared<AIShape>(ShapeValues{reduction() == "none" ? rows : 1},
                                                   ShapeMap{AIShapeMap::CH}),
                         std::make_shared<AIShape>(ShapeValues{rows, classes},
                                                   ShapeMap{AIShapeMap::H, AIShapeMap::CH})};
    return out;
}

// Selects the forward kernel; it throws unless the first C input and output are float.
std::vector<std::string> SoftmaxCrossEntropyLoss::get_c_functions() const {
    return float_c_functions("softmaxcrossentropyloss", "forward", "SoftmaxCrossEntropyLoss");
}

std::vector<AILayerDescription> SoftmaxCrossEntropyLoss::import_onnx_layer(
    const OnnxImportCall& call) {
    return {import_attributes(call, AILayerType::SOFTMAX_CROSSENTROPY_LOSS)};
}

// Names the ONNX operator alone and registers no Keras operation. The base is MultipleOutputLayer
// because the loss comes with the log-probabilities.
const LayerClassInfo SoftmaxCrossEntropyLoss::class_record{
    .name = "SoftmaxCrossEntropyLoss",
    .layer_type = AILayerType::SOFTMAX_CROSSENTROPY_LOSS,
    .operators = {{}, {"SoftmaxCrossEntropyLoss"}, {}},
    .construct = &construct_layer<SoftmaxCrossEntropyLoss>,
    .import_onnx_layer = &SoftmaxCrossEntropyLoss::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("loss layer");
            op_desc.set_description(
                "Computes the softmax cross-entropy loss between scores and integer labels. "
                "Supports ONNX SoftmaxCrossEntropyLoss operator with 2D scores input (batch, "
                "classes) and integer labels.");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int32"});
            op_desc.set_output_data_types(std::vector<std::string>{"float32"});
            // The 2^24 in these notes repeats kFloatLabelLimit by hand, here and in the gradient's
            // notes, so a change of the constant has to be carried over to both texts.
            op_desc.add_notes(std::vector<std::string>{
                "Only 2D scores input (batch, classes) is supported.",
                "Labels must be integer class indices below 2^24 (they are float32 in the C code).",
                "Reductions none, mean and sum; ignore_index and constant class weights are "
                "supported.",
                "Outputs: [loss, log probabilities]."});
        },
    .bases = {&MultipleOutputLayer::class_record},
};

// ---- the gradient ----

SoftmaxCrossEntropyLossGrad::SoftmaxCrossEntropyLossGrad(AILayerDescription description)
    : AILayer(sce_with_type(std::move(description), AILayerType::SOFTMAX_CROSSENTROPY_LOSS_GRAD),
              {}, std::vector<std::string>{"ignore_index", "reduction"}) {}

// Measured on input 1, the log-probabilities, since input 0 may hold a single value. A shape of
// (8, 10) gives 2 * 80 = 160.
std::optional<ValueMap> SoftmaxCrossEntropyLossGrad::_get_complexity(const ShapeList& in_shapes,
                                                                     const ShapeList&) {
    if (in_shapes.size() < 2 || !in_shapes[1]) return std::nullopt;
    return _to_complexity(2 * in_shapes[1]->get_size());
}

// The inputs are shifted by one compared with the loss: its gradient comes first, then the
// log-probabilities, then the labels. Rows and classes are therefore read from input 1.
AILayer::ComputedShapes SoftmaxCrossEntropyLossGrad::compute_shapes(
    AIGraph*, const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    if (input_shapes.size() < 3 || !input_shapes[0] || !input_shapes[1] || !input_shapes[2])
        throw InvalidModelError(
            fmt::format("SoftmaxCrossEntropyLossGrad {} needs the loss's gradient, the "
                        "log-probabilities and the labels",
                        get_name()));
    const ShapeValues& s = input_shapes[1]->get_values();
    if (s.size() != 2)
        throw NotImplementedError(
            fmt::format("SoftmaxCrossEntropyLossGrad {}: only 2D log-probabilities (batch, "
                        "classes) are supported, not {}",
                        get_name(), to_string(*input_shapes[1])));
    const std::int64_t rows = s[0], classes = s[1];
    if (input_shapes[2]->get_size() != rows)
        throw InvalidModelError(fmt::format("SoftmaxCrossEntropyLossGrad {}: {} labels for {} rows",
                                            get_name(), input_shapes[2]->get_size(), rows));
    // Mirrors the shape rule of the loss's first output, as this gradient flows back through it:
    // for 8 rows, reduction none expects 8 values, mean and sum expect 1.
    const std::int64_t want = reduction() == "none" ? rows : 1;
    if (input_shapes[0]->get_size() != want)
        throw InvalidModelError(
            fmt::format("SoftmaxCrossEntropyLossGrad {}: the loss's gradient holds {} values, {} "
                        "expected for reduction {}",
                        get_name(), input_shapes[0]->get_size(), want, reduction()));
    check_weight_count(input_shapes, classes);
    check_constant_labels(input_values, classes);
    ComputedShapes out;
    out.input_shapes = input_shapes;
    // The result has the shape of the log-probabilities, held in a new object and not shared with
    // the input.
    out.output_shapes = {std::make_shared<AIShape>(*input_shapes[1])};
    return out;
}

// Uses the same naming helper as the loss, with the backward prefix. The first C input it tests is
// the loss's gradient.
std::vector<std::string> SoftmaxCrossEntropyLossGrad::get_c_functions() const {
    return float_c_functions("softmaxcrossentropylossgrad", "backward", "SoftmaxCrossEntropyLossGrad");
}

std::vector<AILayerDescription> SoftmaxCrossEntropyLossGrad::import_onnx_layer(
    const OnnxImportCall& call) {
    return {import_attributes(call, AILayerType::SOFTMAX_CROSSENTROPY_LOSS_GRAD)};
}

// The base is the plain AILayer, as the gradient with respect to the scores is the only output.
const LayerClassInfo SoftmaxCrossEntropyLossGrad::class_record{
    .name = "SoftmaxCrossEntropyLossGrad",
    .layer_type = AILayerType::SOFTMAX_CROSSENTROPY_LOSS_GRAD,
    .operators = {{}, {"SoftmaxCrossEntropyLossGrad"}, {}},
    .construct = &construct_layer<SoftmaxCrossEntropyLossGrad>,
    .import_onnx_layer = &SoftmaxCrossEntropyLossGrad::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("loss gradient layer");
            op_desc.set_description(
                "Computes the gradient of the softmax cross-entropy loss with respect to the "
                "input scores. Supports ONNX SoftmaxCrossEntropyLossGrad operator.");
            // Types follow the input order: the loss's gradient, the log-probabilities, the
            // labels. The labels are int32 in the model and become float only on the C side.
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "float32", "int32"});
            op_desc.set_output_data_types(std::vector<std::string>{"float32"});
            op_desc.add_notes(std::vector<std::string>{
                "Inputs: the loss's gradient, the log probabilities (2D, batch and classes), the "
                "labels.",
                "Labels must be integer class indices below 2^24 (they are float32 in the C code).",
                "Reductions none, mean and sum; ignore_index and constant class weights are "
                "supported.",
                "Output: gradient w.r.t. scores."});
        },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
