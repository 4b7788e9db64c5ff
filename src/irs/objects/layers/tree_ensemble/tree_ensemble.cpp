/*
 * Implements the ONNX tree-ensemble regressor layer and the classifier derived from it. Both keep
 * their trees as flat node and leaf lists in layer attributes, from which parameter tables are
 * built later by a rewrite. Until then the size methods work out each table's count and entry
 * width from the attributes alone. Whether the layer already holds parameters is the shared state
 * that decides if the rewrite may run, and it also affects which table names are reported. The
 * class records at the end of each half tie construction, import, description and, for the
 * regressor, the rewrites together.
 */
#include "irs/objects/layers/tree_ensemble/tree_ensemble.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/tree_ensemble/tree_ensemble_lists.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Takes the description by value so that a constructor can set the type inside its initialiser
// list, before the AILayer base is built from it.
AILayerDescription with_type(AILayerDescription d, AILayerType type) {
    d.layer_type = type;
    return d;
}

// The attribute may be held as an array or as a list, so both forms are handled and the caller
// need not know which one it has.
std::size_t list_size(const AILayer& layer, const std::string& name) {
    const Value v = layer.get_attribute(name);
    if (v.is_array()) return static_cast<std::size_t>(v.as_array()->size());
    return v.as_list().size();
}

// Counts different ids, not entries: the set drops repeats, so [0, 0, 0, 1, 1] gives 2. The ids
// need not be sorted or contiguous, but the attribute must be readable as a list of integers.
std::size_t distinct(const AILayer& layer, const std::string& name) {
    std::set<std::int64_t> ids;
    for (const Value& v : layer.get_attribute(name).as_list()) ids.insert(v.as_int());
    return ids.size();
}

Value pair(std::size_t count, int bytes) { return Value(ValueList{Value(static_cast<std::int64_t>(count)), Value(bytes)}); }

// The tables both ensembles write, as (count, bytes a value); `leaves`: the prefix of the layer's
// leaf lists ("target" or "class"), which the tables name target_* either way.
ValueMap shared_table_sizes(const AILayer& layer, const std::string& leaves) {
    // Tree ids repeat for the nodes of one tree, so the distinct count is the number of trees.
    // With ids [0, 0, 0, 1, 1], branch_mode becomes (2, 1) and each nb_*_by_estimator table (2,
    // 2), while the node tables keep the full length of their lists.
    const std::size_t trees = distinct(layer, "nodes_treeids");
    ValueMap out;
    out.insert_or_assign("branch_mode", pair(trees, 1));
    // One byte an entry can tell apart at most 256 feature indices; the node id tables below use
    // two bytes, which gives 65536 values.
    out.insert_or_assign("nodes_featureids", pair(list_size(layer, "nodes_featureids"), 1));
    out.insert_or_assign("nodes_values", pair(list_size(layer, "nodes_values"), 4));
    out.insert_or_assign("nodes_truenodeids", pair(list_size(layer, "nodes_truenodeids"), 2));
    out.insert_or_assign("nodes_falsenodeids", pair(list_size(layer, "nodes_falsenodeids"), 2));
    out.insert_or_assign("target_ids", pair(list_size(layer, leaves + "_ids"), 2));
    out.insert_or_assign("target_nodeids", pair(list_size(layer, leaves + "_nodeids"), 2));
    out.insert_or_assign("target_weights", pair(list_size(layer, leaves + "_weights"), 4));
    out.insert_or_assign("nb_target_by_estimator", pair(trees, 2));
    out.insert_or_assign("nb_node_by_estimator", pair(trees, 2));
    return out;
}

}  // namespace

const std::vector<std::string>& TreeEnsembleRegressor::optional_attribute_names() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold it.
    static const std::vector<std::string> names = {
        "_complexity",        "aggregate_function", "base_values",    "nodes_falsenodeids",
        "nodes_featureids",   "nodes_hitrates",     "nodes_missing_value_tracks_true",
        "nodes_modes",        "nodes_nodeids",      "nodes_treeids",  "nodes_truenodeids",
        "nodes_values",       "nodes_values_offset", "nodes_values_scale", "n_targets",
        "post_transform",     "target_ids",         "target_nodeids", "target_treeids",
        "target_weights",     "target_weights_offset", "target_weights_scale"};
    return names;
}

const std::vector<std::string>& TreeEnsembleRegressor::table_names() {
    // These names match the keys that get_attributes_as_param fills in; a table added to one has
    // to be added to the other, or names and sizes disagree.
    static const std::vector<std::string> names = {
        "base_values",       "branch_mode",      "nb_node_by_estimator", "nb_target_by_estimator",
        "nodes_falsenodeids", "nodes_featureids", "nodes_truenodeids",    "nodes_values",
        "target_ids",        "target_nodeids",   "target_weights"};
    return names;
}

// The type is overwritten whatever the incoming description carried, so a layer of this class
// cannot be created under another type.
TreeEnsembleRegressor::TreeEnsembleRegressor(AILayerDescription description)
    : AILayer(with_type(std::move(description), AILayerType::TREE_ENSEMBLE_REGRESSOR), {}, optional_attribute_names()) {}

std::int64_t TreeEnsembleRegressor::score_count() const { return get_attribute("n_targets").as_int(); }

std::vector<std::string> TreeEnsembleRegressor::_get_param_names() const {
    const AIGraph* graph = _graph();
    // Names are reported once parameters exist, or when the graph shows more than one predecessor
    // feeding the layer. A layer without a graph is judged by its parameters alone, hence the null
    // check before the lookup.
    if (!get_params().empty() || (graph && graph->get_predecessor_layers_with_ports(this).size() > 1))
        return table_names();
    return {};
}

ValueMap TreeEnsembleRegressor::get_attributes_as_param() const {
    (void)get_attribute("target_treeids");
    ValueMap out = shared_table_sizes(*this, "target");
    // The size comes from n_targets, not from the length of the base_values attribute: 3 targets
    // give (3, 4), or 12 bytes.
    out.insert_or_assign("base_values", pair(static_cast<std::size_t>(get_attribute("n_targets").as_int()), 4));
    return out;
}

std::optional<ValueMap> TreeEnsembleRegressor::_get_complexity(const ShapeList&, const ShapeList&) {
    const Value c = get_attribute("_complexity");
    // A missing value and an explicit 0 both cause the warning, but neither stops the computation.
    // They part below: missing is passed on as nullopt, 0 as a real count.
    if (c.is_none() || (c.is_number() && c.as_int() == 0))
        if (Logger* log = get_logger()) log->warning(fmt::format("Complexity of {} not set", ai_enum_name(get_type_enum())));
    if (c.is_none()) return _to_complexity(std::nullopt);
    return _to_complexity(c.as_int());
}

AILayer::ComputedShapes TreeEnsembleRegressor::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                              const std::optional<ValueArrays>&) {
    const AIShape& in = *input_shapes.at(0);
    const std::int64_t targets = get_attribute("n_targets").as_int();
    ComputedShapes out;
    // The output has two values laid over the input's own shape map, so any input without exactly
    // two dimensions yields no output shape at all.
    if (in.get_shape_map().size() != 2) return out;
    // Reusing the input's map keeps the output on the same axes. The first value is fixed at 1, so
    // 3 targets give {1, 3}.
    out.output_shapes.push_back(std::make_shared<AIShape>(ShapeValues{1, targets}, in.get_shape_map()));
    return out;
}

void TreeEnsembleRegressor::get_description(OperatorDescriptor& op_desc) {
    // For any other toolbox the descriptor is left untouched.
    if (op_desc.toolbox() != DLFramework::ONNX) return;
    op_desc.set_category("onnx.ml");
    op_desc.set_description("Tree Ensemble regressor. Returns the regressed values for each input in N.");
    op_desc.add_notes(std::vector<std::string>{
        "used to support for example the skit-learn algo:",
        "* A Bagging classifier (sklearn.ensemble.BaggingClassifier)",
        "* An AdaBoost classifier (sklearn.ensemble.AdaBoostClassifier)",
        "* A Bagging regressor (sklearn.ensemble.BaggingRegressor)",
        "* A random forest regressor (sklearn.ensemble.RandomForestRegressor)",
        "* An extra-trees regressor (sklearn.ensemble.ExtraTreesRegressor)",
        "* Gradient Boosting for regression (sklearn.ensemble.GradientBoostingRegressor)",
        "* Histogram-based Gradient Boosting Regression Tree (sklearn.ensemble.HistGradientBoostingRegressor)",
        "* Isolation Forest Algorithm (sklearn.ensemble.IsolationForest)"});
    op_desc.add_external_ref("X_MARLO_AI_ONNX_ML");
}

// The tables are built once, from the attributes; the rewrite is done when the layer holds them.
bool TreeEnsembleRegressor::can_make_c_compliant(AILayer& layer, const AIGraph*, AILayer*, Context*,
                                                 const OptimizationObjective*) {
    return layer.get_params().empty();
}

bool TreeEnsembleRegressor::make_c_compliant(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) {
    // The reference form of dynamic_cast throws std::bad_cast if the layer is of an unrelated
    // type, so a wrong pairing of rewrite and layer fails at once.
    dynamic_cast<TreeEnsembleRegressor&>(layer).make_tables();
    return true;
}

// The designators must follow the declaration order of the members, as C++ requires. Each rewrite
// entry pairs a kind with its check and then its action. Empty lambdas make the custom-object and
// Keras steps do nothing for this layer. The base is given by address, so it does not matter which
// record is initialised first.
const LayerClassInfo TreeEnsembleRegressor::class_record{
    .name = "TreeEnsembleRegressor",
    .layer_type = AILayerType::TREE_ENSEMBLE_REGRESSOR,
    .operators = {.onnx = {"TreeEnsembleRegressor"}},
    .construct = &construct_layer<TreeEnsembleRegressor>,
    .import_onnx_layer = &TreeEnsembleRegressor::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &TreeEnsembleRegressor::get_description,
    .rewrites = {{RewriteKind::OPT_MAKE_C_COMPLIANT, &TreeEnsembleRegressor::can_make_c_compliant,
                  &TreeEnsembleRegressor::make_c_compliant},
                 {RewriteKind::OPT_BUILD_IFOREST, &TreeEnsembleRegressor::can_build_iforest,
                  &TreeEnsembleRegressor::build_iforest}},
    .bases = {&ComputationLayer::class_record},
};

// ---- classifier ----

const std::vector<std::string>& TreeEnsembleClassifier::classifier_attribute_names() {
    // The leaf lists go by class_* here, while the weight offset and scale keep their target_*
    // names.
    static const std::vector<std::string> names = {
        "_complexity",       "base_values",        "class_ids",           "class_nodeids",
        "class_treeids",     "class_weights",      "classlabels_int64s",  "classlabels_strings",
        "nodes_falsenodeids", "nodes_featureids",  "nodes_treeids",       "nodes_truenodeids",
        "nodes_values",      "nodes_values_offset", "nodes_values_scale", "n_targets",
        "post_transform",    "target_weights_offset", "target_weights_scale"};
    return names;
}

const std::vector<std::string>& TreeEnsembleClassifier::classifier_table_names() {
    // Starts from a copy of the regressor's list, so a table added there appears here too, and the
    // shared original stays unchanged.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = TreeEnsembleRegressor::table_names();
        n.emplace_back("class_labels");
        return n;
    }();
    return names;
}

// AILayer is initialised here with the classifier's type and attribute names, and the regressor
// base is built through its Derived tag constructor instead of the one taking a description.
TreeEnsembleClassifier::TreeEnsembleClassifier(AILayerDescription description)
    : AILayer(with_type(std::move(description), AILayerType::TREE_ENSEMBLE_CLASSIFIER), {},
              classifier_attribute_names()),
      TreeEnsembleRegressor(Derived{}) {}

std::vector<std::string> TreeEnsembleClassifier::_get_param_names() const {
    const AIGraph* graph = _graph();
    // Same condition as in the regressor, but the answer includes class_labels.
    if (!get_params().empty() || (graph && graph->get_predecessor_layers_with_ports(this).size() > 1))
        return classifier_table_names();
    return {};
}

ValueMap TreeEnsembleClassifier::get_attributes_as_param() const {
    const std::size_t classes = static_cast<std::size_t>(get_attribute("n_targets").as_int());
    // The class_* lists supply the counts, yet the keys stay target_*, so the table names shared
    // with the regressor still apply.
    ValueMap out = shared_table_sizes(*this, "class");
    out.insert_or_assign("base_values", pair(classes, 4));
    // One four-byte label for each class, in line with labels being given as float32; 3 classes
    // give (3, 4).
    out.insert_or_assign("class_labels", pair(classes, 4));
    return out;
}

AILayer::ComputedShapes TreeEnsembleClassifier::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                               const std::optional<ValueArrays>&) {
    const AIShape& in = *input_shapes.at(0);
    const std::int64_t classes = get_attribute("n_targets").as_int();
    ComputedShapes out;
    if (in.get_shape_map().size() != 2) return out;
    // Order matters: the single label comes first and the scores second. With 3 classes the
    // outputs are {1, 1} and {1, 3}, and an input without exactly two dimensions gives neither.
    out.output_shapes.push_back(std::make_shared<AIShape>(ShapeValues{1, 1}, in.get_shape_map()));
    out.output_shapes.push_back(std::make_shared<AIShape>(ShapeValues{1, classes}, in.get_shape_map()));
    return out;
}

void TreeEnsembleClassifier::get_description(OperatorDescriptor& op_desc) {
    if (op_desc.toolbox() != DLFramework::ONNX) return;
    op_desc.set_category("onnx.ml");
    op_desc.set_description("Tree Ensemble classifier. Returns the top class for each of N inputs.");
    op_desc.add_notes(std::vector<std::string>{
        "Only the SUM aggregation and the BRANCH_LEQ and LEAF node modes are supported.",
        "The label is given as a float32; text labels are not supported for C code generation."});
    op_desc.add_external_ref("X_MARLO_AI_ONNX_ML");
}

// Members not named here, such as the rewrites, keep their defaults. Both base records are listed
// because the layer is a regressor variant that also has more than one output.
const LayerClassInfo TreeEnsembleClassifier::class_record{
    .name = "TreeEnsembleClassifier",
    .layer_type = AILayerType::TREE_ENSEMBLE_CLASSIFIER,
    .operators = {.onnx = {"TreeEnsembleClassifier"}},
    .construct = &construct_layer<TreeEnsembleClassifier>,
    .import_onnx_layer = &TreeEnsembleClassifier::import_onnx_layer,
    .get_description = &TreeEnsembleClassifier::get_description,
    .bases = {&TreeEnsembleRegressor::class_record, &MultipleOutputLayer::class_record},
};

}  // namespace corvane
