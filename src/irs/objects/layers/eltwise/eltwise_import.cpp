// The element-wise layer's class record: the operators it imports per model format, its
// TFLite parameter count and its rewrites.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/eltwise/eltwise_rewrites.hpp"
#include "irs/objects/layers/eltwise/tf_op_layer_imports.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity_custom_objects.hpp"

namespace corvane {

namespace {

// One list serves two readers: the class record publishes it as the supported TFLite operators,
// and tflite_params_count accepts exactly these names. A name added here also needs an entry in
// one of the two tables of Eltwise::tflite_operation; otherwise the operator is announced as
// supported and its import throws AssertionError.
const std::vector<std::string>& tflite_operators() {
    // The function-local static is built on the first call. The class record is itself a static
    // object whose initializer calls this function, so the list is ready whenever that happens.
    static const std::vector<std::string> names = {
        "ADD",     "SUB",           "MUL",  "DIV",       "FLOOR_DIV",   "FLOOR_MOD", "MAXIMUM",
        "MINIMUM", "POW",           "GREATER", "GREATER_EQUAL", "LESS", "LESS_EQUAL", "EQUAL",
        "NOT_EQUAL", "LOGICAL_AND", "LOGICAL_OR", "SQUARED_DIFFERENCE", "ATAN2",
    };
    return names;
}

// Each listed operator has a count of 0, and the version plays no part in it beyond the error
// text. A name outside the list throws instead of returning 0.
int tflite_params_count(const std::string& layer_type, int layer_version) {
    for (const auto& n : tflite_operators())
        if (n == layer_type) return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// Has the signature of the can_ predicates, so it can fill the condition slot of a rewrite entry.
bool always(AILayer&, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) { return true; }
// The || stops at the first change: _optimize_add_batch_one runs only when relabel_batch returned
// false, and the result is false only when both reported no change.
bool add_batch_one(AILayer& l, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    // An operand without the batch is relabelled first: the pass then visits the new reshape.
    return eltwise_rewrites::relabel_batch(l, graph, factory) || l._optimize_add_batch_one();
}

}  // namespace

// Returns the element-wise layer first, followed by any layers that import_tflite_fused_nl_layer
// gives for the operator's fused activation. The order matters to a reader of the list, since the
// activation works on the element-wise result.
std::vector<TfliteImportedLayer> Eltwise::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    AILayerDescription d;
    d.layer_type = AILayerType::ELTWISE;
    d.attributes = std::make_shared<ValueMap>();
    // An operator without a mapping throws here, before any layer has been collected.
    d.attributes->insert_or_assign("operation", tflite_operation(type));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> layers;
    // The description is moved into the list with an empty parameter record, in line with the
    // count of 0 from tflite_params_count. d must not be read after this line.
    layers.emplace_back(std::move(d), LayerParamRecords{});
    // Stays empty for operators other than ADD, DIV, MUL and SUB, so those import as a single
    // layer. Each branch names the options type of its own operator, because the template argument
    // decides how the raw layer's options are read.
    std::vector<TfliteImportedLayer> fused;
    if (type == "ADD")
        fused = NonLinearLayer::import_tflite_fused_nl_layer(
            call.tflite_helper, call.raw_layer, get_options<tflite::AddOptions>(call.raw_layer));
    else if (type == "DIV")
        fused = NonLinearLayer::import_tflite_fused_nl_layer(
            call.tflite_helper, call.raw_layer, get_options<tflite::DivOptions>(call.raw_layer));
    else if (type == "MUL")
        fused = NonLinearLayer::import_tflite_fused_nl_layer(
            call.tflite_helper, call.raw_layer, get_options<tflite::MulOptions>(call.raw_layer));
    else if (type == "SUB")
        fused = NonLinearLayer::import_tflite_fused_nl_layer(
            call.tflite_helper, call.raw_layer, get_options<tflite::SubOptions>(call.raw_layer));
    for (auto& f : fused) {
        // The fused layers take the operator's output formats as well, replacing whatever they
        // hold under the same keys, so the element-wise layer and its activation agree on them.
        for (const auto& [k, fmt] : call.out_fmts) f.first.formats.insert_or_assign(k, fmt);
        layers.push_back(std::move(f));
    }
    return layers;
}

// Maps a TFLite operator name to the layer's operation name: the renamed table is tried first,
// then the names whose lower-case form is already right. GREATER_EQUAL becomes greaterorequal
// through the first table, FLOOR_DIV becomes floor_div through the second.
std::string Eltwise::tflite_operation(const std::string& raw_layer_type) {
    static const std::map<std::string, std::string> renamed = {
        {"MAXIMUM", "max"},        {"MINIMUM", "min"},   {"GREATER_EQUAL", "greaterorequal"},
        {"LESS_EQUAL", "lessorequal"}, {"LOGICAL_AND", "and"}, {"LOGICAL_OR", "or"},
        {"SQUARED_DIFFERENCE", "squared_diff"},
    };
    // An explicit list rather than lower-casing whatever arrives: an unknown name has to reach the
    // throw below and not become an operation that no other code knows.
    static const std::set<std::string> lowered = {"ADD",  "SUB",   "MUL",       "DIV",  "FLOOR_DIV", "FLOOR_MOD",
                                                  "POW",  "GREATER", "LESS",    "EQUAL", "NOT_EQUAL", "ATAN2"};
    if (const auto it = renamed.find(raw_layer_type); it != renamed.end()) return it->second;
    if (lowered.contains(raw_layer_type)) {
        std::string out = raw_layer_type;
        // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
        // char first.
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    throw AssertionError(fmt::format("Unexpected raw layer type: {}", raw_layer_type));
}

// Ties the import functions above to the layer type. In rewrites each entry holds a kind, a
// condition and the function that performs the rewrite, so a condition must be paired with its own
// rewrite. The base is stored as an address, which is valid even if ComputationLayer's record is
// initialized later than this one.
const LayerClassInfo Eltwise::class_record{
    .name = "Eltwise",
    .layer_type = AILayerType::ELTWISE,
    .operators =
        {
            .keras = {"Add", "Arctan2", "Average", "Divide", "Equal", "FloorDivide", "Greater", "GreaterEqual",
                      "Less", "LessEqual", "LogicalAnd", "LogicalOr", "LogicalXor", "Maximum", "Minimum", "Mod",
                      "Multiply", "NotEqual", "Subtract", "CustomFloorDiv", "CustomFloorMod", "CustomPow",
                      // Listed here for the supported-operators list; the importer builds them
                      // from element-wise layers (and the attention layers' matrix products) itself.
                      "Masking", "Attention", "AdditiveAttention", "MultiHeadAttention"},
            .onnx = {"Add", "Div", "Mean", "Max", "Min", "Mod", "Mul", "Pow", "Sub", "Sum", "Greater",
                     "GreaterOrEqual", "Less", "LessOrEqual", "Equal", "And", "Or", "Xor", "QLinearAdd",
                     "QLinearMul", "BitShift",
                     // Listed for the supported-operators list: a float IsNaN / IsInf is written as
                     // comparisons before the walk.
                     "IsNaN", "IsInf"},
            .tflite = tflite_operators(),
        },
    .construct = &construct_layer<Eltwise>,
    .import_keras_layer = &import_keras_eltwise,
    .import_onnx_layer = &Eltwise::import_onnx_layer,
    .import_tflite_layer = &Eltwise::import_tflite_layer,
    .get_tflite_params_count = &tflite_params_count,
    .add_supported_keras_custom_objects = &eltwise_add_supported_keras_custom_objects,
    .add_equivalence_to_custom_objects = &eltwise_add_equivalence_to_custom_objects,
    .add_keras_tensorflow_op_layer = &eltwise_add_keras_tensorflow_op_layer,
    .import_keras_tensorflow_op_layer = &eltwise_import_keras_tensorflow_op_layer,
    .get_supported_tf_custom_layer = &eltwise_supported_tf_custom_layer,
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Eltwise::get_description,
    .get_keras_short_name = &Eltwise::_get_keras_short_name,
    .rewrites =
        {
            {RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, &eltwise_rewrites::can_add_implicit_reshape, &eltwise_rewrites::add_implicit_reshape},
            {RewriteKind::OPT_ELTWISETOSCALEBIAS, &eltwise_rewrites::can_eltwise_to_scale_bias, &eltwise_rewrites::eltwise_to_scale_bias},
            {RewriteKind::LORONAN, &eltwise_rewrites::can_merge_add_mul, &eltwise_rewrites::merge_add_mul},
            {RewriteKind::OPT_SPLIT_ELEMENTWISE, &eltwise_rewrites::can_split_elementwise, &eltwise_rewrites::split_elementwise},
            {RewriteKind::OPT_SPLIT_REDUCEMEAN, &eltwise_rewrites::can_split_mean, &eltwise_rewrites::split_mean},
            {RewriteKind::TAGAPIR, &eltwise_rewrites::can_transpose_eltwise, &eltwise_rewrites::transpose_eltwise},
            {RewriteKind::OPT_BUILD_HARD_SWISH, &eltwise_rewrites::can_build_hard_swish, &eltwise_rewrites::build_hard_swish},
            {RewriteKind::OPT_SPLIT_SQUAREDDIFFERENCE, &eltwise_rewrites::can_split_squared_difference, &eltwise_rewrites::split_squared_difference},
            {RewriteKind::OPT_SPLIT_FLOOR_DIV, &eltwise_rewrites::can_split_floor_div, &eltwise_rewrites::split_floor_div},
            {RewriteKind::OPT_SPLIT_FLOOR_MOD, &eltwise_rewrites::can_split_floor_mod, &eltwise_rewrites::split_floor_mod},
            // The batch of one is always offered: the rewrite itself tells whether it changed anything.
            {RewriteKind::OPT_ADD_BATCH_ONE, &always, &add_batch_one},
            {RewriteKind::LUZONAK, &eltwise_rewrites::can_reshape_eltwise, &eltwise_rewrites::reshape_eltwise},
            {RewriteKind::OPT_MAKE_C_COMPLIANT, &eltwise_rewrites::can_tile_for_kernel_runs, &eltwise_rewrites::tile_for_kernel_runs},
        },
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
