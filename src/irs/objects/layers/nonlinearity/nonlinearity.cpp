/*
 * Implements the element-wise activations together with softmax, hardmax and log_softmax, all as
 * one layer class told apart by the "nonlinearity" string attribute. Shape computation checks that
 * clip bounds and PReLU slopes are constants, and turns the axis a model gives into an axis label
 * stored in "axis". Adding a batch axis later rewrites that label and the label of a per-batch
 * slope, so it relies on the shapes being set already. Complexity comes from a cost table keyed by
 * kind, and the class record at the end ties the importers, report hooks and graph rewrites to the
 * class. Two free functions decide whether a flattened softmax reduces to a single axis.
 */
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/eltwise/tf_op_layer_imports.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity_custom_objects.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity_rewrites.hpp"
#include "irs/objects/operator_descriptor.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "core/logging.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"

namespace corvane {

// Kinds for which is_op() answers false. The match is on the exact string, so a new kind counts as
// a plain operation unless it is added here.
const std::vector<std::string> COMPLEX_NL = {"relu", "prelu", "elu", "selu", "softmax", "hardmax", "log_softmax"};

namespace {

// Works on its own copy and sets the type before the base class is constructed, so the layer is a
// NON_LINEARITY whatever type the description carried.
AILayerDescription as_nonlinearity(AILayerDescription d) {
    d.layer_type = AILayerType::NON_LINEARITY;
    return d;
}

// Each name maps to an empty Value, so a reader tests is_none(), is_int() or is_string() to learn
// whether an import really set it. The axis code in compute_shapes depends on this to tell "no
// flatten axis" from axis 0.
ValueMap optional_attributes() {
    ValueMap m;
    // "fn": the generated function of a merged ("custom") activation; "bounds_are_codes": a clip
    // whose "min" and "max" are codes of its format, not real values.
    for (const char* name : {"alpha", "approximate", "axis", "orig_axis", "flatten_axis", "beta", "max", "max_value",
                             "min", "scale", "threshold", "fn", "bounds_are_codes", "onnx_rank",
                             "flatten_origin"})
        m.insert_or_assign(name, Value());
    return m;
}

}  // namespace

// What a refusal of a softmax flattened over several axes names: the ONNX node and its operator
// set where the import knew the shape ("flatten_origin"), else the layer.
std::string flattened_softmax_what(const AILayer& layer) {
    // The origin text is present only until compute_shapes resolves the flattened axis and clears
    // it, so a caller that needs the wording afterwards must take it first, as compute_shapes
    // does.
    const Value origin = layer.get_attribute("flatten_origin", Value());
    if (origin.is_string()) return origin.as_string();
    const auto& original = layer.get_original_layer_type();
    return fmt::format("{} layer {}", original ? *original : std::string("Softmax"), layer.get_name());
}

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// A layer without the attribute gives an empty string, and a value that is not a string gives its
// printed form, so the predicates built on this can compare without checking the type.
std::string kind_of(const AILayer& l) {
    const Value v = l.get_attribute("nonlinearity", Value(""));
    return v.is_string() ? v.as_string() : v.str();
}

}  // namespace

NonLinearity::NonLinearity(AILayerDescription description)
    : AILayer(as_nonlinearity(std::move(description)), {"nonlinearity"}, optional_attributes()) {}

// Cost per output element, multiplied by the sample size in _get_complexity. A kind missing here
// makes op_cost throw, so a new kind needs an entry; "custom" is the exception and is costed from
// its subgraph.
const std::vector<std::pair<std::string, double>> NonLinearity::kOpCost = {
    {"abs", 2.0},       {"acos", 10.0},        {"acosh", 10.0},       {"asin", 10.0},
    {"asinh", 10.0},    {"atan", 10.0},        {"atanh", 10.0},       {"ceil", 2.0},
    {"floor", 2.0},     {"round", 2.0},        {"cos", 10.0},         {"cosh", 10.0},
    {"erf", 2.0},       {"flexerf", 2.0},      {"gelu", 3.0},         {"identity", 0.0},
    {"log", 10.0},      {"log_softmax", 10.0}, {"max", 2.0},          {"neg", 1.0},
    {"not", 1.0},       {"reciprocal", 5.0},   {"rsqrt", 12.0},       {"sin", 10.0},
    {"sinh", 10.0},     {"tan", 5.0},          {"relu", 1.0},         {"relu_max", 2.0},
    {"relu_thresholded", 2.0}, {"relu_generic", 3.0}, {"clip", 2.0},  {"prelu", 2.0},
    {"lut", 1.0},       {"swish", 11.0},       {"hardmax", 2.0},      {"hard_swish", 4.0},
    {"softmax", 15.0},  {"softplus", 10.0},    {"softsign", 5.0},     {"sigmoid", 10.0},
    {"hard_sigmoid", 3.0}, {"exp", 10.0},      {"elu", 11.0},         {"sqrt", 12.0},
    {"selu", 12.0},     {"tanh", 10.0},        {"sign", 1.0},         {"square", 1.0},
    {"mish", 21.0},
};

double NonLinearity::op_cost(const std::string& kind) const {
    // A merged activation: one per operation of its record.
    if (kind == "custom") {
        // A record listing three nodes costs 3.0. An empty list, a missing record or a "node"
        // entry that is not a list costs 1.0, so a merged activation never counts as free.
        const ValueMapPtr& rec = get_subgraph();
        const bool listed = rec && rec->contains("node") && rec->at("node").is_list();
        return listed ? static_cast<double>(std::max<std::size_t>(rec->at("node").as_list().size(), 1)) : 1.0;
    }
    for (const auto& [k, cost] : kOpCost)
        if (k == kind) return cost;
    // Failing here keeps an unknown kind from being reported with a cost of zero.
    throw KeyError(fmt::format("Activation layer {}: no operation cost for kind '{}'", get_name(), kind));
}

// ---------------------------------------------------------------- predicates

std::vector<std::string> NonLinearity::_get_param_names() const {
    // The slope is the one weight of this class; _optimize_add_batch_one looks it up under the
    // same name.
    if (get_attribute("nonlinearity").as_string() == "prelu") return {"alpha"};
    return {};
}

// A layer with no kind set also counts as an operation, since an empty string is not in the list.
bool NonLinearity::is_op() const { return !contains(COMPLEX_NL, kind_of(*this)); }

bool NonLinearity::is_passthrough() const {
    const std::string& kind = get_attribute("nonlinearity").as_string();
    return kind == "relu" || kind == "selu";
}

std::set<std::string> NonLinearity::get_json_input_layers() const {
    return {"Neg",     "Relu",    "ReLU", "LeakyReLU", "PReLU", "ThresholdedReLU", "ELU",  "Activation", "Softmax",
            "Exp",     "Tanh",    "Clip", "Hardmax",   "HardSigmoid", "HardSwish", "Sigmoid", "Abs",      "Floor",
            "Ceil",    "Round",   "Cos",  "Sin",       "Log",   "Sqrt",            "Reciprocal", "Softplus"};
}

// Input 0 carries the data and must stay; later inputs hold bounds or slopes. An empty index list
// gives true, as none_of does on an empty range.
bool NonLinearity::input_can_be_removed(const std::vector<int>& input_index) const {
    return std::none_of(input_index.begin(), input_index.end(), [](int i) { return i == 0; });
}

bool NonLinearity::to_be_removed(AIGraph*) const { return kind_of(*this) == "identity"; }

// True only for a move to channel first with no direction given. The input format must pass the
// quantized integer test with 8, while the output may be a quantized integer of any width.
bool NonLinearity::can_switch_channel_position(bool to_first, std::optional<Direction> direction) const {
    if (!to_first) return false;
    if (direction) return false;
    if (!get_format("in_0")->is_quantized_integer(8)) return false;
    return get_format("out_0")->is_quantized_integer();
}

// ---------------------------------------------------------------- shapes, complexity, formats

AILayer::ComputedShapes NonLinearity::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                     const std::optional<ValueArrays>& input_values) {
    // The checks below dereference the first shape, so a missing or null one is refused by name
    // here.
    if (input_shapes.empty() || !input_shapes.front())
        throw IndexError(fmt::format("Activation layer {} has no input shape", get_name()));
    const AIShapePtr& in = input_shapes.front();
    const std::string kind = get_attribute("nonlinearity").as_string();
    // The bounds of a clip and the slope of a PReLU become attributes and weights: a value the
    // model computes or takes as a graph input has nowhere to go.
    if (kind == "clip" || kind == "prelu") {
        const auto& original = get_original_layer_type();
        // (An importer may skip a clip's empty min input: the bound left unset names the input.)
        const bool min_open = get_attribute("min", Value()).is_none(), max_open = get_attribute("max", Value()).is_none();
        // Starts at 1 because input 0 is the data. An input counts as not constant when it has a
        // shape but no value array, including when the value list is shorter than the shape list.
        // A PReLU is then refused outright, a clip only while a bound is still unset: with both
        // "min" and "max" set, the extra input is ignored.
        for (std::size_t k = 1; k < input_shapes.size(); ++k)
            if (input_shapes[k] && (!input_values || input_values->size() <= k || !(*input_values)[k]) &&
                (kind == "prelu" || min_open || max_open))
                throw NotImplementedError(fmt::format(
                    "{} node {}: its {} is not a constant (computed by the model or a graph input); the kernel takes "
                    "constant {}",
                    original ? *original : kind, get_name(),
                    kind == "prelu" ? std::string("slope") : std::string(k == 1 && min_open ? "min" : "max"),
                    kind == "prelu" ? "slopes" : "bounds"));
    }
    if (kind == "softmax" || kind == "hardmax" || kind == "log_softmax") {
        // An ONNX softmax before operator set 13 whose input shape the import did not know.
        // A constant's normalisation over several flattened axes is folded at once: the fold reads
        // "flatten_axis" (and refuses by the same words if it cannot fold).
        const ShapeMap& axes = in->get_shape_map();
        const std::int64_t n = static_cast<std::int64_t>(axes.size());
        // An ONNX axis counted from the front skips the axes put before the model's own.
        const Value own = get_attribute("onnx_rank", Value());
        // With a model rank of 3 and a held shape of rank 4, one axis was put in front and this is
        // 1. It stays 0 when the model's rank is unknown or not smaller than the held one.
        const std::int64_t in_front = own.is_int() && own.as_int() < n ? n - own.as_int() : 0;
        const Value flatten = get_attribute("flatten_axis", Value());
        const std::int64_t model_flatten = flatten.is_int() ? flatten.as_int() : 0;
        // Only an axis counted from the front moves: with one axis in front, 1 becomes 2, while -1
        // still means the last axis and is left alone.
        const std::int64_t held_flatten = model_flatten >= 0 ? model_flatten + in_front : model_flatten;
        const bool constant = input_values && !input_values->empty() && input_values->front();
        // Skipped for a constant that really flattens several axes, which leaves "flatten_axis" in
        // place for the fold. Everything else is reduced to one axis here or refused.
        if (flatten.is_int() && !(constant && flattens_several_axes(in->get_values(), held_flatten))) {
            const std::string what = flattened_softmax_what(*this);
            // Throws when several axes larger than 1 would be flattened, and gives nullopt for an
            // axis outside the shape. A result below in_front is refused as well: for shape [5, 1,
            // 1, 1] with model rank 3, flatten axis -4 picks axis 0, which the model does not
            // have.
            const auto one = single_flattened_axis(in->get_values(), held_flatten, what);
            if (!one || *one < in_front)
                throw InvalidModelError(fmt::format("{}: axis {} is out of range for the input shape {}", what,
                                                    flatten.as_int(), in->str()));
            // Kept as the model counts it, as an axis the import knew.
            set_attribute("orig_axis", Value(*one - in_front));
            // Cleared so that a later shape computation goes straight to "orig_axis" rather than
            // resolving the flattening again.
            set_attribute("flatten_axis", Value());
            set_attribute("flatten_origin", Value());
        }
        std::int64_t index = get_attribute("orig_axis").as_int();
        const auto& original = get_original_layer_type();
        // A stored axis of 1 with one axis in front becomes 2. This undoes the subtraction made
        // when "orig_axis" was stored above, so the attribute keeps the model's own counting
        // between calls.
        if (index >= 0) index += in_front;
        if (original && (*original == "Hardmax" || *original == "Softmax") && index < 0) index += n;
        const std::int64_t pos = index < 0 ? index + n : index;
        // The check must precede the subscript, because a negative position cast to size_t would
        // become a huge index.
        if (pos < 0 || pos >= n) throw IndexError("tuple index out of range");
        const AIShapeMap axis = axes[static_cast<std::size_t>(pos)];
        // "axis" holds a label, not a position, and is derived again on each call from
        // "orig_axis", which stays as the import or the step above left it.
        set_attribute("axis", axis_value(axis));
        // Softmax over one element gives 1 whatever the input, so this usually points to an
        // unintended axis. The layer is still accepted, with a warning if a logger exists.
        if (in->get_value(axis, -1) == 1)
            if (Logger* log = get_logger()) log->warning(fmt::format("Applying {} on single element", kind));
    }
    ComputedShapes out;
    // The activation keeps the shape, so the output shares the input's shape object instead of
    // holding a copy.
    out.output_shapes = {in};
    return out;
}

std::optional<ValueMap> NonLinearity::_get_complexity(const ShapeList&, const ShapeList& out_shapes) {
    if (out_shapes.empty() || !out_shapes.front())
        throw IndexError(fmt::format("Activation layer {} has no output shape", get_name()));
    // A sigmoid (cost 10) over a sample of 100 elements gives 1000. The product is formed as a
    // double because table costs are doubles, then truncated to an integer.
    const double macc = static_cast<double>(out_shapes.front()->get_sample_size()) *
                        op_cost(get_attribute("nonlinearity").as_string());
    return _to_complexity(static_cast<std::int64_t>(macc));
}

AIFormatMap NonLinearity::compute_formats(AIGraph& graph, bool skip_out_formats) {
    // Only a softmax whose output format is still unset is handled below; other kinds, and a
    // softmax already given a format, use the base computation.
    if (get_attribute("nonlinearity").as_string() != "softmax" || has_format("out_0"))
        return AILayer::compute_formats(graph, skip_out_formats);
    const auto producers = graph.get_predecessor_layers(this);
    if (producers.empty())
        throw IndexError(fmt::format("Softmax layer {} has no producer to take its input format from", get_name()));
    // The first number of the edge pair selects the producer's output: 1 reads its "out_1". This
    // matters for producers with several outputs, where "out_0" could be the wrong tensor.
    const auto order = graph.get_edge_order(producers.front().get(), this);
    if (order.empty())
        throw IndexError(fmt::format("Softmax layer {} has no edge from {}", get_name(), producers.front()->get_name()));
    AIFormatMap formats = get_formats();
    // The input follows the producer's format while the output is set to float32, so a quantized
    // producer does not make the softmax output quantized.
    formats.insert_or_assign("in_0", producers.front()->get_format(fmt::format("out_{}", order.front().first)));
    formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return formats;
}

// Builds the new shapes, axis label and slope shape in locals first and writes them only at the
// end, so the exceptions thrown in between leave the layer as it was. Returns false when a batch
// of one is already in place and nothing changes.
bool NonLinearity::_optimize_add_batch_one() {
    AIGraph* graph = get_graph();
    // A layer outside a graph is treated as channel last.
    const bool channel_first = graph ? graph->get_channel_first() : false;
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins.front() || outs.empty() || !outs.front())
        throw IndexError(fmt::format("Activation layer {} has no model shapes to add a batch to", get_name()));
    const AIShapePtr old_in = ins.front();
    const AIShapePtr old_out = outs.front();
    auto new_in = std::make_shared<AIShape>(old_in->add_batch_one(!channel_first));
    auto new_out = std::make_shared<AIShape>(old_out->add_batch_one(!channel_first));
    // Decide the new label before any write.
    std::optional<Value> new_axis;
    if (is_attribute("axis")) {
        const Value axis = get_attribute("axis");
        const ShapeMap& old_map = old_in->get_shape_map();
        // Without a batch axis, or with a batch of unknown (negative) size, no existing axis takes
        // a new meaning, so the label carries over.
        if (!old_in->has_axis(AIShapeMap::BATCH) || old_in->get_value(AIShapeMap::BATCH, -1) < 0) {
            new_axis = axis;
        } else if (old_in->get_value(AIShapeMap::BATCH) > 1 || old_out->get_value(AIShapeMap::BATCH, -1) > 1) {
            const ShapeMap& new_map = new_in->get_shape_map();
            const AIShapeMap label = value_axis(axis);
            new_axis = axis;
            // A real batch above 1 becomes a data axis behind the new one, so the axis at old
            // position i is now at i + 1 and takes the label found there: old position 1 reads new
            // position 2. If the label is not found, the old one set just above stays.
            for (std::size_t i = 0; i < old_map.size() && i + 1 < new_map.size(); ++i)
                if (old_map[i] == label) {
                    new_axis = axis_value(new_map[i + 1]);
                    break;
                }
        } else {
            // A batch of one already there: no shape changes, the label stays; done.
            if (*new_in == *old_in && *new_out == *old_out) return false;
            new_axis = axis;
        }
    }
    // A slope along the input's batch (a rank-1 PRELU input, whose one axis is the batch) follows
    // that batch onto the data axis it becomes: a slope per sample, not per batch.
    std::optional<WeightShapes> new_weights;
    const WeightShapes& weights = get_weight_shapes(Implementation::DL);
    // A slope without a batch axis, or with a batch of 1, broadcasts over any batch and needs no
    // change.
    if (const auto alpha = weights.find("alpha"); alpha != weights.end() && alpha->second &&
                                                  alpha->second->get_value(AIShapeMap::BATCH, 1) > 1) {
        // The slope's batch must match the input's in size, otherwise there is no data axis for it
        // to follow and the layer is refused.
        const auto b = old_in->index_of(AIShapeMap::BATCH);
        if (!b || old_in->get_value(AIShapeMap::BATCH) != alpha->second->get_value(AIShapeMap::BATCH))
            throw NotImplementedError(fmt::format("{}: slope {} along a batch its input {} does not have",
                                                  get_name(), alpha->second->str(), old_in->str()));
        ShapeMap map = alpha->second->get_shape_map();
        // For an input of shape [8] labelled as batch, the new input is 1 x 8 and the slope's
        // batch label becomes the label at position 1. Only the label changes; the slope keeps its
        // sizes.
        std::replace(map.begin(), map.end(), AIShapeMap::BATCH, new_in->get_shape_map()[*b + 1]);
        // Starts from a copy of the whole map, so shapes of weights other than "alpha" survive the
        // replacement.
        new_weights = weights;
        new_weights->insert_or_assign("alpha", std::make_shared<AIShape>(alpha->second->get_values(), map));
    }
    // A bound or slope constant that another consumer keeps as a placeholder still feeds this
    // layer: its shape stays beside the data input's (dropping it left an edge without a shape).
    ShapeList new_ins{new_in};
    // Skips the old data shape at the front, which new_in replaces. The remaining shapes are
    // copied before set_shapes replaces the list they come from.
    new_ins.insert(new_ins.end(), ins.begin() + 1, ins.end());
    set_shapes(std::move(new_ins), Direction::INPUT, Implementation::DL);
    set_shapes({new_out}, Direction::OUTPUT, Implementation::DL);
    if (new_axis) set_attribute("axis", *new_axis);
    if (new_weights) set_weight_shapes(std::move(*new_weights), Implementation::DL);
    return true;
}

// ---------------------------------------------------------------- record

const LayerClassInfo NonLinearity::class_record{
    .name = "NonLinearity",
    .layer_type = AILayerType::NON_LINEARITY,
    .operators = {.keras = {"Activation", "LeakyReLU", "PReLU", "ELU", "ThresholdedReLU", "Absolute", "Arccos",
                            "Arccosh", "Arcsin", "Arcsinh", "Arctan", "Arctanh", "Ceil", "LeakyRelu", "Cos", "Cosh",
                            "Erf", "Floor", "HardSilu", "Log", "LogicalNot", "Negative", "QActivation", "Relu",
                            "ReLU", "Relu6", "Round", "Rsqrt", "Selu", "Sign", "Sin", "Softmax", "Sqrt", "Tan",
                            "Tanh", "CustomAbs", "CustomAcos", "CustomAcosh", "CustomAsin", "CustomAsinh",
                            "CustomAtan", "CustomAtanh", "CustomCeil", "CustomClip", "CustomCos", "CustomExp",
                            "CustomLog", "CustomReciprocal", "CustomRound", "CustomSign", "CustomSin", "CustomSqrt",
                            "CustomSquare", "CustomTanh"},
                  .onnx = {"Abs",     "Acos",       "Acosh",     "Asin",   "Asinh",      "Atan",   "Atanh",
                           "Ceil",    "Celu",       "Clip",      "Cos",    "Cosh",       "Elu",    "Erf",    "Exp",
                           "Floor",   "Gelu",       "Hardmax",   "HardSigmoid", "HardSwish", "LeakyRelu", "Log",
                           "LogSoftmax", "Neg",     "Not",       "PRelu",  "Reciprocal", "Relu",   "Round",
                           "Selu",    "Sigmoid",    "Sign",      "Sin",    "Sinh",       "Softmax", "Softsign",
                           "Softplus", "Sqrt",      "Tan",       "Tanh",   "ThresholdedRelu", "Mish"},
                  .tflite = {"ABS", "CEIL", "COS", "ELU", "EXP", "FLOOR", "GELU", "HARD_SWISH", "FlexErf",
                             "LEAKY_RELU", "LOG", "LOG_SOFTMAX", "LOGICAL_NOT", "LOGISTIC", "NEG", "PRELU", "RELU",
                             "RELU6", "RELU_N1_TO_1", "RELU_0_TO_1", "ROUND", "RSQRT", "SIGN", "SIN", "SOFTMAX",
                             "SQRT", "SQUARE", "TANH"}},
    .construct = &construct_layer<NonLinearity>,
    .import_keras_layer = &import_keras_nonlinearity,
    .import_onnx_layer = &NonLinearity::import_onnx_layer,
    .import_tflite_layer = &NonLinearity::import_tflite_layer,
    .get_tflite_params_count = &NonLinearity::get_tflite_params_count,
    .add_supported_keras_custom_objects = &nonlinearity_add_supported_keras_custom_objects,
    .add_equivalence_to_custom_objects = &nonlinearity_add_equivalence_to_custom_objects,
    .add_keras_tensorflow_op_layer = &nonlinearity_add_keras_tensorflow_op_layer,
    .import_keras_tensorflow_op_layer = &nonlinearity_import_keras_tensorflow_op_layer,
    .get_supported_tf_custom_layer = &nonlinearity_supported_tf_custom_layer,
    // The Keras lambda operators are not written yet: asking for them fails loudly.
    .get_lambda_operators = []() -> LambdaOperators {
        throw NotImplementedError("Keras lambda operators of NonLinearity");
    },
    .get_description = &NonLinearity::get_description,
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) {
        return NonLinearity::_get_keras_short_name(op_desc.name());
    },
    .rewrites = {{RewriteKind::TABEBUTH, &NonLinearityRewrites::can_transpose_softmax,
                  &NonLinearityRewrites::transpose_softmax},
                 {RewriteKind::OPT_MERGE_INPUT_QUANTIZATION, &NonLinearityRewrites::can_merge_input_quantization,
                  &NonLinearityRewrites::merge_input_quantization},
                 {RewriteKind::OPT_MERGE_OUTPUT_QUANTIZATION, &NonLinearityRewrites::can_merge_output_quantization,
                  &NonLinearityRewrites::merge_output_quantization},
                 {RewriteKind::OPT_RM_RANGE_NL, &NonLinearityRewrites::can_remove_range_nl,
                  &NonLinearityRewrites::remove_range_nl},
                 {RewriteKind::HOTEMETH, &NonLinearityRewrites::can_split_rsqrt, &NonLinearityRewrites::split_rsqrt},
                 {RewriteKind::OPT_RM_DOUBLE_CLIPS, &NonLinearityRewrites::can_remove_double_clips,
                  &NonLinearityRewrites::remove_double_clips}},
    .bases = {&NonLinearLayer::class_record, &InPlaceLayer::class_record},
};

// Finds the one axis that a softmax flattened from `axis` to the end really works on. Axes of size
// 1 add nothing to the normalisation, so for shape [2, 3, 1, 1] and axis 1 the answer is 1. For
// [1, 3, 4] and axis 1 both 3 and 4 count, and it throws.
std::optional<std::int64_t> single_flattened_axis(const std::vector<std::int64_t>& shape, std::int64_t axis,
                                                  const std::string& what) {
    const auto rank = static_cast<std::int64_t>(shape.size());
    const std::int64_t first = axis < 0 ? axis + rank : axis;
    // Checked after the negative axis is resolved, so for rank 3 the accepted range is -3 to 2. A
    // shape of rank 0 always ends here.
    if (first < 0 || first >= rank) return std::nullopt;
    std::vector<std::int64_t> larger;
    for (std::int64_t i = first; i < rank; ++i)
        if (shape[static_cast<std::size_t>(i)] != 1) larger.push_back(i);
    if (larger.size() > 1)
        throw NotImplementedError(fmt::format("{}: it normalises over the axes {} to {} of the input shape [{}] "
                                              "flattened together, not over one axis",
                                              what, first, rank - 1, fmt::join(shape, ", ")));
    // When each flattened axis has size 1 the choice cannot alter the result, so the last axis is
    // taken: [4, 1, 1] with axis 1 gives 2.
    return larger.empty() ? rank - 1 : larger.front();
}

// The same test without exceptions, used to decide whether a constant should be left to the fold
// before single_flattened_axis could throw.
bool flattens_several_axes(const std::vector<std::int64_t>& shape, std::int64_t axis) {
    const auto rank = static_cast<std::int64_t>(shape.size());
    // An axis out of range is clamped rather than reported: -5 on rank 3 starts at 0, and one past
    // the end leaves an empty range and gives false.
    const std::int64_t first = std::max<std::int64_t>(axis < 0 ? axis + rank : axis, 0);
    // Any size other than 1 counts, matching the condition in single_flattened_axis; the two must
    // agree or a shape could pass one and be refused by the other.
    return std::count_if(shape.begin() + std::min(first, rank), shape.end(), [](std::int64_t d) { return d != 1; }) > 1;
}

std::vector<std::string> NonLinearity::get_supported_layers(DLFramework deep_learning_framework) {
    // Answers from the class record, so an operator added to its lists is reported here without
    // further change.
    return class_record.operators.of(deep_learning_framework);
}

}  // namespace corvane
