// The isolation-forest build: an exported isolation forest reaches the tool as one sub-graph
// per tree (gather of its features, a tree regressor giving the reached leaf's id, two label
// encoders from the leaf id to the leaf's sample count n and path length, the average path
// length correction c(n) in element-wise layers) and one scoring tail. Both are found by
// pattern; the whole forest becomes one I_FOREST layer.
//
// The new layer's kernel computes c(n), the sum and the score itself, from two constants only;
// every other constant, operand order and table the patterns do not compare is checked here,
// and a forest that differs is left as it is (the rewrite declines) rather than rewritten into
// a kernel that would give other numbers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/helpers/subgraph_matcher.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/i_forest/i_forest.hpp"
#include "irs/objects/layers/label_encoder/label_encoder.hpp"
#include "irs/objects/layers/tree_ensemble/tree_ensemble.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace iforest_build {

// It enters the correction as 2 * (log(n - 1) + gamma) and is checked against the exported
// constant by constant_is, which compares float32 values, so the extra digits here do not matter.
constexpr double kEulerGamma = 0.5772156649015329;

using Cond = MatchNode::Condition;

// The returned condition keeps the pointer, not a copy of the text, so op must outlive the
// pattern; the string literals passed below do. A layer whose operation is absent or not a string
// does not match.
Cond operation_is(const char* op) {
    return [op](const AILayer& l) {
        const Value v = l.get_attribute("operation", Value());
        return v.is_string() && v.as_string() == op;
    };
}

Cond nonlinearity_is(const char* nl) {
    return [nl](const AILayer& l) {
        const Value v = l.get_attribute("nonlinearity", Value());
        return v.is_string() && v.as_string() == nl;
    };
}

// Accepts a layer with any non-empty nonlinearity name. The tail pattern uses it for both
// negations, and check_tail then insists on "neg", so a different function there is logged as a
// reason instead of ending as a missing match.
Cond any_nonlinearity() {
    return [](const AILayer& l) {
        const Value v = l.get_attribute("nonlinearity", Value());
        return v.is_string() && !v.as_string().empty();
    };
}

// The returned labels are the keys check_tree, check_tail and plan look layers up by, so renaming
// one here means renaming it there. The third argument of a node names the nodes that read its
// output.
std::vector<MatchNode> tree_pattern() {
    using T = AILayerType;
    // Gather0 has two producers, the data and its index constant. Input has no type restriction,
    // so this condition is what keeps the constant from being taken for the forest's input.
    const Cond not_constant = [](const AILayer& l) { return !l.is_placeholder(); };
    // Two branches leave the tree regressor: Cast2 leads to the sample count n, Cast17 to the path
    // length. They meet in Add25 as path + c(n), and Add26 subtracts 1. With n = 3, c is 2 * (log
    // 2 + 0.5772) - 2 * 2 / 3, about 1.207; with n = 2 the mask from Greater5 zeroes that term and
    // Equal18 supplies 1; with n = 1 both give 0.
    return {
        MatchNode("Input", std::nullopt, {"Gather0"}, {}, not_constant),
        MatchNode("GatherInput", T::PLACEHOLDER, {"Gather0"}),
        MatchNode("Gather0", T::GATHER, {"TreeEnsembleRegressor1"}),
        MatchNode("TreeEnsembleRegressor1", T::TREE_ENSEMBLE_REGRESSOR, {"Cast17", "Cast2"}),
        MatchNode("Cast2", T::CAST, {"LabelEncoder3"}),
        MatchNode("LabelEncoder3", T::LABEL_ENCODER, {"Reshape4"}),
        MatchNode("Reshape4", T::RESHAPE, {"Equal18", "Greater5", "Mul7"}),
        MatchNode("dec_Powcst_greater", T::PLACEHOLDER, {"Greater5"}),
        MatchNode("Greater5", T::ELTWISE, {"Cast6"}, {}, operation_is("greater")),
        MatchNode("Cast6", T::CAST, {"Mul7", "Mul22"}),
        MatchNode("Mul7", T::ELTWISE, {"Add8", "Max11"}, {}, operation_is("mul")),
        MatchNode("dec_Powcst_add8", T::PLACEHOLDER, {"Add8"}),
        MatchNode("Add8", T::ELTWISE, {"Max9", "Max10"}, {}, operation_is("add")),
        MatchNode("Max9", T::ELTWISE, {"Log12"}, {}, operation_is("max")),
        MatchNode("Max10", T::ELTWISE, {"Div13"}, {}, operation_is("max")),
        MatchNode("Max11", T::ELTWISE, {"Div13"}, {}, operation_is("max")),
        MatchNode("Log12", T::NON_LINEARITY, {"Add14"}, {}, nonlinearity_is("log")),
        MatchNode("Div13", T::ELTWISE, {"Mul15"}, {}, operation_is("div")),
        MatchNode("dec_Powcst_add14", T::PLACEHOLDER, {"Add14"}),
        MatchNode("Add14", T::ELTWISE, {"Mul16"}, {}, operation_is("add")),
        MatchNode("dec_Powcst_mul15", T::PLACEHOLDER, {"Mul15"}),
        MatchNode("Mul15", T::ELTWISE, {"Add19"}, {}, operation_is("mul")),
        MatchNode("dec_Powcst_mul16", T::PLACEHOLDER, {"Mul16"}),
        MatchNode("Mul16", T::ELTWISE, {"Add19"}, {}, operation_is("mul")),
        MatchNode("Cast17", T::CAST, {"LabelEncoder20"}),
        MatchNode("dec_Powcst_equal", T::PLACEHOLDER, {"Equal18"}),
        MatchNode("Equal18", T::ELTWISE, {"Cast21"}, {}, operation_is("equal")),
        MatchNode("Add19", T::ELTWISE, {"Mul22"}, {}, operation_is("add")),
        MatchNode("LabelEncoder20", T::LABEL_ENCODER, {"Reshape23"}),
        MatchNode("Cast21", T::CAST, {"Add24"}),
        MatchNode("Mul22", T::ELTWISE, {"Add24"}, {}, operation_is("mul")),
        MatchNode("Reshape23", T::RESHAPE, {"Add25"}),
        MatchNode("Add24", T::ELTWISE, {"Add25"}, {}, operation_is("add")),
        MatchNode("Add25", T::ELTWISE, {"Add26"}, {}, operation_is("add")),
        MatchNode("dec_Powcst_add26", T::PLACEHOLDER, {"Add26"}),
        MatchNode("Add26", T::ELTWISE, {}, {}, operation_is("add")),
    };
}

std::vector<MatchNode> final_pattern() {
    using T = AILayerType;
    // Sum0 is any element-wise add that leads into the division, so for a forest of one tree it
    // can be that tree's own Add26. Add5 carries the score and Add9 the label.
    return {
        MatchNode("Sum0", T::ELTWISE, {"Div1"}, {}, operation_is("add")),
        MatchNode("DivConstant", T::PLACEHOLDER, {"Div1"}),
        MatchNode("Div1", T::ELTWISE, {"Neg2"}, {}, operation_is("div")),
        MatchNode("Neg2", T::NON_LINEARITY, {"Pow3"}, {}, any_nonlinearity()),
        MatchNode("PowConstant", T::PLACEHOLDER, {"Pow3"}),
        MatchNode("Pow3", T::ELTWISE, {"Neg4"}, {}, operation_is("pow")),
        MatchNode("Neg4", T::NON_LINEARITY, {"Add5"}, {}, any_nonlinearity()),
        MatchNode("AddConstant", T::PLACEHOLDER, {"Add5"}),
        MatchNode("Add5", T::ELTWISE, {"Less6"}, {}, operation_is("add")),
        MatchNode("LessConstant", T::PLACEHOLDER, {"Less6"}),
        MatchNode("Less6", T::ELTWISE, {"Cast7"}, {}, operation_is("less")),
        MatchNode("Cast7", T::CAST, {"Mul8"}),
        MatchNode("MulConstant", T::PLACEHOLDER, {"Mul8"}),
        MatchNode("Mul8", T::ELTWISE, {"Add9"}, {}, operation_is("mul")),
        MatchNode("Add9Constant", T::PLACEHOLDER, {"Add9"}),
        MatchNode("Add9", T::ELTWISE, {}, {}, operation_is("add")),
    };
}

// The values of a constant layer, flattened; none when it holds no array.
std::optional<std::vector<double>> constant_of(const AILayer& l) {
    // A layer that is not a placeholder, or one without parameters, yields none. An array without
    // elements yields an empty vector instead, so callers that need a value test for both.
    if (l.get_type_enum() != AILayerType::PLACEHOLDER || l.get_params().empty()) return std::nullopt;
    const auto it = l.get_params()[0]->find("values");
    if (it == l.get_params()[0]->end() || !it->second.is_array()) return std::nullopt;
    return it->second.as_array()->to_doubles();
}

// Every element of the constant equals `expected` as a float32 holds it.
bool constant_is(const AILayer& l, double expected) {
    const auto v = constant_of(l);
    // An empty constant has to be turned down here, since the loop below would accept it without
    // comparing anything.
    if (!v || v->empty()) return false;
    // Both sides are narrowed before the comparison: a float32 copy of 0.5772156649015329 read
    // back as a double differs from the literal, but the two agree as floats. A NaN compares
    // unequal and so fails.
    for (double x : *v)
        if (static_cast<float>(x) != static_cast<float>(expected)) return false;
    return true;
}

// The producer at input port `port` of `layer`.
AILayerPtr input_at(const AIGraph& g, const AILayer& layer, int port) {
    for (const auto& [p, order] : g.get_predecessor_layers_with_ports(&layer))
        if (order.second == port) return p;
    // Null means nothing is connected at that port. Callers compare the result with a matched
    // layer, so a missing input counts as a wrong operand and the forest is declined.
    return nullptr;
}

// Reads an attribute that may be held as an array, a single number or a list. Any other value, an
// unset attribute included, gives an empty vector.
std::vector<double> numbers(const Value& v) {
    if (v.is_array()) return v.as_array()->to_doubles();
    std::vector<double> out;
    if (v.is_number()) return {v.as_double()};
    if (v.is_list())
        for (const Value& x : v.as_list()) out.push_back(x.as_double());
    return out;
}

// The fallback stands in for an attribute that is absent or not a string; check_tree passes the
// ONNX defaults NONE and SUM, so a model that leaves them out is accepted.
std::string text_of(const AILayer& l, const char* name, const char* fallback) {
    const Value v = l.get_attribute(name, Value());
    return v.is_string() ? v.as_string() : std::string(fallback);
}

// Four parallel lists indexed by node id. In a branch's row, left and right are the true and false
// child ids; in a leaf's row they hold the path length and the sample count instead.
struct TreeTables {
    std::vector<std::int64_t> feature, left, right;
    std::vector<float> threshold;
};

// Everything build_iforest needs, gathered before the graph is touched. tables[t] belongs to
// trees[t], and the matches keep the layers reachable by label until the rewrite has finished.
struct ForestPlan {
    std::vector<SubgraphMatch> trees;
    SubgraphMatch tail;
    AILayerPtr input;
    std::vector<TreeTables> tables;
    double global_average_path_length = 0;
    double score_threshold = 0;
};

// A reason the forest is not rewritten, for the debug log.
struct Decline {
    // plan catches this, logs the text and returns none, which leaves the graph as it was.
    std::string why;
};

// The checks of one tree sub-graph beyond the pattern: the constants and operand orders the
// kernel's c(n) assumes, the tree regressor's leaves giving their own ids, the two encoders
// covering the same leaves with integral values. Fills the tree's tables (leaf entries: the
// path length and the sample count; features mapped through the tree's gather to input columns).
TreeTables check_tree(const AIGraph& g, const SubgraphMatch& m, std::int64_t width, AIShapeMap last_axis) {
    auto at = [&](const char* label) -> const AILayer& { return *m.at(label); };
    // Throws, so it does not return to its caller. Later lines depend on that, for instance when
    // they dereference columns right after testing it.
    auto fail = [&](const std::string& what) { throw Decline{fmt::format("tree of {}: {}", at("TreeEnsembleRegressor1").get_name(), what)}; };
    // The constants c(n) is made of: n > 2, n - 1, log(..) + gamma, x(-2), x2, n == 2, path - 1.
    const std::pair<const char*, double> constants[] = {
        {"dec_Powcst_greater", 2.0}, {"dec_Powcst_add8", -1.0}, {"dec_Powcst_add14", kEulerGamma},
        {"dec_Powcst_mul15", -2.0},  {"dec_Powcst_mul16", 2.0}, {"dec_Powcst_equal", 2.0},
        {"dec_Powcst_add26", -1.0}};
    // Only one side of the mul, add and equal layers is a constant and their operand order does
    // not affect the result, so the value alone is checked for them.
    for (const auto& [label, value] : constants)
        if (!constant_is(at(label), value)) fail(fmt::format("constant {} is not {}", label, value));
    // Order-dependent operands: n > 2 (not 2 > n), (n - 1) / n.
    if (input_at(g, at("Greater5"), 0) != m.at("Reshape4")) fail("the comparison is not n > 2");
    // A swapped division would still match the pattern, because the pattern does not compare
    // ports, yet it would compute n / (n - 1).
    if (input_at(g, at("Div13"), 0) != m.at("Max10")) fail("the division is not (n - 1) / n");
    // The maxima guard log and the division of a masked-out leaf (n <= 2); their other operand,
    // when they have one, must change nothing for n > 2 and keep log and the division finite.
    const std::tuple<const char*, const char*, double, double> maxima[] = {
        {"Max9", "Add8", 0.0, 2.0}, {"Max10", "Add8", -1e30, 2.0}, {"Max11", "Mul7", 0.0, 3.0}};
    // Each row gives the maximum, its data input and the range (low, high] for the bound. Sample
    // counts are checked to be integers further down, so n > 2 means n >= 3: then n - 1 >= 2 and a
    // bound up to 2 never wins in Max9 or Max10, while a bound up to 3 never wins against n in
    // Max11. Bounds above 0 keep the logarithm and the divisor valid when the mask makes n zero.
    for (const auto& [label, from, low, high] : maxima) {
        const auto preds = g.get_predecessor_layers(&at(label));
        if (preds.size() > 2) fail(fmt::format("{} has {} inputs", label, preds.size()));
        for (const auto& p : preds) {
            if (p == m.at(from)) continue;
            const auto v = constant_of(*p);
            if (!v || v->empty()) fail(fmt::format("{} reads {}, not a constant", label, p->get_name()));
            // Written as a negated test so that a NaN bound is declined too.
            for (double x : *v)
                if (!(x > low && x <= high)) fail(fmt::format("{} bounds by {}", label, x));
        }
        // Max10 may stand without a bound because it only feeds the numerator, where a zero or
        // negative value is harmless; the logarithm and the divisor need theirs.
        if (preds.size() == 1 && std::string(label) != "Max10") fail(fmt::format("{} has no bound", label));
    }
    // The gather picks columns of the last axis with constant indices inside the input.
    const AILayer& gather = at("Gather0");
    if (input_at(g, gather, 1) != m.at("GatherInput")) fail("the gather's indices are not its second input");
    const auto columns = constant_of(at("GatherInput"));
    if (!columns) fail("the gather's indices are no constant");
    // A gather along the batch axis would pick rows, and its indices could not be read as input
    // columns.
    if (!value_is_axis(gather.get_attribute("axis", Value()), last_axis))
        fail(fmt::format("the gather is along {}, not the features", gather.get_attribute("axis", Value()).repr()));
    std::vector<std::int64_t> column;
    // Indices have to be whole numbers in 0..width - 1. ONNX also allows negative indices counted
    // from the end, but here -1 declines the forest.
    for (double c : *columns) {
        if (c < 0 || c >= static_cast<double>(width) || c != std::trunc(c)) fail(fmt::format("gather index {}", c));
        column.push_back(static_cast<std::int64_t>(c));
    }
    // The tree regressor: one tree whose every leaf gives its own node id, nothing added.
    const AILayer& tree = at("TreeEnsembleRegressor1");
    if (tree.get_attribute("n_targets").as_int() != 1) fail("more than one target");
    if (text_of(tree, "post_transform", "NONE") != "NONE") fail("a post transform");
    if (text_of(tree, "aggregate_function", "SUM") != "SUM") fail("an aggregate other than SUM");
    // An absent base_values gives an empty list and passes as zero. A non-zero base would shift
    // the returned value, which would then no longer be a leaf id.
    for (double b : numbers(tree.get_attribute("base_values", Value())))
        if (b != 0) fail("a base value");
    for (double t : numbers(tree.get_attribute("nodes_treeids")))
        if (t != numbers(tree.get_attribute("nodes_treeids")).front()) fail("more than one tree");
    const std::vector<double> yes = numbers(tree.get_attribute("nodes_truenodeids"));
    const std::vector<double> no = numbers(tree.get_attribute("nodes_falsenodeids"));
    const std::vector<double> feat = numbers(tree.get_attribute("nodes_featureids"));
    const std::vector<double> thr = numbers(tree.get_attribute("nodes_values"));
    const std::size_t n = feat.size();
    // The four lists are read with the same index from here on, so equal lengths have to be
    // settled first.
    if (yes.size() != n || no.size() != n || thr.size() != n) fail("node lists of unequal lengths");
    const std::vector<double> leaf_ids = numbers(tree.get_attribute("target_nodeids"));
    const std::vector<double> weights = numbers(tree.get_attribute("target_weights"));
    std::set<std::int64_t> leaves;
    // The import keeps BRANCH_LEQ and LEAF nodes only, a branch's children later nodes of its
    // tree and a leaf's child ids 0: a node whose true child is 0 is a leaf.
    for (std::size_t i = 0; i < n; ++i)
        if (yes[i] == 0) leaves.insert(static_cast<std::int64_t>(i));
    if (leaf_ids.size() != leaves.size() || weights.size() != leaves.size()) fail("not one weight per leaf");
    for (std::size_t k = 0; k < leaf_ids.size(); ++k)
        if (weights[k] != leaf_ids[k]) fail(fmt::format("leaf {} gives {}, not its id", leaf_ids[k], weights[k]));
    // The two encoders: integer keys, exactly the leaves, the same keys; their values integral.
    const auto& samples = dynamic_cast<const LabelEncoder&>(at("LabelEncoder3"));
    const auto& paths = dynamic_cast<const LabelEncoder&>(at("LabelEncoder20"));
    if (samples.float_keys() || paths.float_keys()) fail("float keys");
    const std::vector<double> keys = paths.keys();
    // The keys must agree in order as well as in content, since the loop at the end reads
    // path_values[k] and sample_values[k] with one shared k.
    if (samples.keys() != keys) fail("the two label encoders have different keys");
    for (double key : keys)
        if (!(key >= 0 && key < static_cast<double>(n))) fail(fmt::format("label encoder key {} is no node", key));
    // Comparing the sets finds missing or foreign keys; comparing the sizes also finds repeats.
    // Keys 1, 2, 2 form the same set as leaves 1 and 2 but have three entries.
    if (std::set<std::int64_t>(keys.begin(), keys.end()) != leaves || keys.size() != leaves.size())
        fail("the label encoders' keys are not the tree's leaves");
    TreeTables t;
    for (std::size_t i = 0; i < n; ++i) {
        const bool leaf = leaves.count(static_cast<std::int64_t>(i)) != 0;
        const auto f = static_cast<std::int64_t>(feat[i]);
        // Only branches are tested, because a leaf's feature number is never used to index column.
        if (!leaf && (f < 0 || f >= static_cast<std::int64_t>(column.size())))
            fail(fmt::format("node {} tests feature {} of {} gathered", i, f, column.size()));
        t.feature.push_back(leaf ? 255 : column[static_cast<std::size_t>(f)]);
        // Leaves keep their threshold entry too, so that all four lists stay the same length and a
        // node id finds its row in each.
        t.threshold.push_back(static_cast<float>(thr[i]));
        t.left.push_back(static_cast<std::int64_t>(yes[i]));
        t.right.push_back(static_cast<std::int64_t>(no[i]));
    }
    const std::vector<double> path_values = paths.values(), sample_values = samples.values();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // A value out of range raises NotImplementedError, not Decline, so the catch in plan does
        // not stop it and the error reaches whoever asked for the rewrite.
        for (const auto& [what, v] : {std::pair<const char*, double>{"path length", path_values[k]},
                                      {"sample count", sample_values[k]}})
            if (v != std::trunc(v) || v < 0 || v > 65535)
                throw NotImplementedError(fmt::format("isolation forest: leaf {} of {} has the {} {}, not an integer in "
                                                      "0..65535", keys[k], tree.get_name(), what, v));
        const auto leaf = static_cast<std::size_t>(keys[k]);
        // Overwrites the zero child ids copied above, so this must come after the loop that fills
        // the rows. If leaf 4 has path length 3 and 12 samples, left[4] becomes 3 and right[4]
        // becomes 12.
        t.left[leaf] = static_cast<std::int64_t>(path_values[k]);
        t.right[leaf] = static_cast<std::int64_t>(sample_values[k]);
    }
    // build_iforest stores the node count of each tree in 16 bits.
    if (n > 65535) fail(fmt::format("{} nodes", n));
    return t;
}

// The checks of the scoring tail: -2^(-sum / constant) + threshold, label 1 - 2 (score < 0).
void check_tail(const AIGraph& g, const SubgraphMatch& m, std::size_t trees) {
    // As an example, a path sum of 10 with constant 5 and threshold 0.5 gives -2^(-2) + 0.5 =
    // 0.25. That is not below 0, so the label is 1; a negative score would give 1 - 2 = -1.
    auto at = [&](const char* label) -> const AILayer& { return *m.at(label); };
    auto fail = [](const std::string& what) { throw Decline{"scoring: " + what}; };
    if (input_at(g, at("Div1"), 0) != m.at("Sum0")) fail("the division is not sum / constant");
    if (input_at(g, at("Pow3"), 0) != m.at("PowConstant") || !constant_is(at("PowConstant"), 2.0))
        fail("the power is not 2^x");
    // The pattern let any nonlinearity through at these two places but required a non-empty
    // string, so reading it as a string is valid here.
    for (const char* neg : {"Neg2", "Neg4"})
        if (at(neg).get_attribute("nonlinearity", Value()).as_string() != "neg") fail(std::string(neg) + " is not a negation");
    if (input_at(g, at("Less6"), 0) != m.at("Add5") || !constant_is(at("LessConstant"), 0.0))
        fail("the comparison is not score < 0");
    if (!constant_is(at("MulConstant"), -2.0) || !constant_is(at("Add9Constant"), 1.0)) fail("the label is not 1 - 2 x");
    const auto div = constant_of(at("DivConstant"));
    // plan later takes the first element of this constant and of the threshold without testing
    // them, relying on the checks made here. The negated comparison also turns down NaN.
    if (!div || div->size() != 1 || !((*div)[0] > 0)) fail("the path-length normaliser is not one positive value");
    const auto add = constant_of(at("AddConstant"));
    if (!add || add->size() != 1) fail("the threshold is not one value");
    // An element-wise layer may take more than two inputs, and a third one would change the result
    // without breaking the pattern.
    for (const char* two : {"Div1", "Pow3", "Add5", "Less6", "Mul8", "Add9"})
        if (g.get_predecessor_layers(&at(two)).size() != 2) fail(std::string(two) + " has more than two inputs");
    // plan has already seen that each tree feeds the sum, so an equal count shows that nothing
    // else is added. With a single tree, Sum0 is the tree's Add26 and its inputs are not trees,
    // hence the exception.
    if (trees > 1 && g.get_predecessor_layers(&at("Sum0")).size() != trees)
        fail(fmt::format("the sum has {} inputs for {} trees", g.get_predecessor_layers(&at("Sum0")).size(), trees));
}

std::string names_of(const std::vector<AILayerPtr>& layers) {
    std::string s = "[";
    for (std::size_t i = 0; i < layers.size(); ++i) s += (i ? ", '" : "'") + layers[i]->get_name() + "'";
    return s + "]";
}

// Steps 1 to 6 and the checks above: the plan of the rewrite, or none (the reason logged).
std::optional<ForestPlan> plan(const AILayer& asker, const AIGraph& g) {
    // The asking layer provides only the logger; the search covers the whole graph, so the answer
    // does not depend on which tree regressor asks. The logger may be null, in which case the
    // messages are dropped.
    Logger* log = asker.get_logger();
    auto debug = [log](const std::string& s) {
        if (log) log->debug(s);
    };
    auto dump = [&](const char* head, const SubgraphMatch& match) {
        debug(head);
        for (const auto& [label, layer] : match)
            debug(fmt::format("{} --> {} ({})", label, layer->get_name(),
                              layer->get_original_id() ? std::to_string(*layer->get_original_id()) : "None"));
        debug("<--");
    };
    ForestPlan p;
    p.trees = match_subgraph(log, g, tree_pattern(), std::nullopt, 1);
    if (p.trees.empty()) {
        debug("No tree found");
        return std::nullopt;
    }
    for (const auto& t : p.trees) dump("-->Tree match", t);
    const std::vector<SubgraphMatch> finals = match_subgraph(log, g, final_pattern(), std::nullopt, 1);
    for (const auto& f : finals) dump("-->Final match", f);
    // With two tails it would be unclear which one the trees belong to, and without one there is
    // no score to replace, so both cases decline.
    if (finals.size() != 1) {
        debug(fmt::format("Number of final match is not 1: {}", finals.size()));
        return std::nullopt;
    }
    p.tail = finals.front();
    // The new layer has one data input, so the first tree's input is taken as the reference and
    // the others must read the same layer.
    p.input = p.trees.front().at("Input");
    for (std::size_t t = 0; t < p.trees.size(); ++t)
        if (p.trees[t].at("Input") != p.input) {
            debug(fmt::format("For tree {} input is different: {} vs. {}", t, p.trees[t].at("Input")->get_name(),
                              p.input->get_name()));
            return std::nullopt;
        }
    const AILayerPtr& sum = p.tail.at("Sum0");
    // Without a second tree there is nothing to add up, so the tail has to start directly at the
    // tree's last addition.
    if (p.trees.size() == 1) {
        debug(fmt::format("Single tree: {} vs. {}", sum->get_name(), p.trees.front().at("Add26")->get_name()));
        if (sum != p.trees.front().at("Add26")) {
            debug("Single tree not without sum not recognized");
            return std::nullopt;
        }
    } else {
        debug(fmt::format("###Intermediate point is {}", sum->get_name()));
        for (std::size_t t = 0; t < p.trees.size(); ++t) {
            // A tree whose result is also read elsewhere, or is added somewhere other than in the
            // common sum, cannot be folded into the new layer.
            const auto next = g.get_successor_layers(p.trees[t].at("Add26"));
            if (next.size() != 1 || next.front() != sum) {
                debug(fmt::format("For tree {} successors of last layer {} are {}", t, p.trees[t].at("Add26")->get_name(),
                                  names_of(next)));
                return std::nullopt;
            }
        }
    }
    const auto in_shapes = p.input->get_shapes(Direction::OUTPUT);
    if (in_shapes.empty() || !in_shapes[0] || in_shapes[0]->get_values().size() != 2) {
        debug("the forest's input is not a two-axis tensor");
        return std::nullopt;
    }
    const std::int64_t width = in_shapes[0]->get_values().back();
    // The feature axis is the last of the two; check_tree compares each gather's axis with it.
    const AIShapeMap last_axis = in_shapes[0]->get_shape_map().back();
    // Every matched layer but the input feeds only layers of the forest (or is a removed
    // output): a layer outside that reads one would lose its input.
    std::set<const AILayer*> inside;
    for (const auto& t : p.trees)
        for (const auto& [label, layer] : t)
            if (label != "Input") inside.insert(layer.get());
    // The forest's input stays in the graph, so it is left out of the set and may have other
    // readers. Constants are included: one shared between trees is fine, one also read by an
    // outside layer declines the forest.
    for (const auto& [label, layer] : p.tail) inside.insert(layer.get());
    try {
        for (const AILayer* l : inside)
            for (const auto& s : g.get_successor_layers(l))
                if (!inside.count(s.get())) throw Decline{fmt::format("{} also feeds {}", l->get_name(), s->get_name())};
        // Only the score and the label have a counterpart among the new layer's outputs. Any other
        // matched layer that is a graph output would vanish with no replacement.
        for (const auto& [l, port] : g.get_output_layers())
            if (inside.count(l.get()) && !(port == 0 && (l == p.tail.at("Add5") || l == p.tail.at("Add9"))))
                throw Decline{fmt::format("{} is a graph output", l->get_name())};
        check_tail(g, p.tail, p.trees.size());
        for (const auto& t : p.trees) p.tables.push_back(check_tree(g, t, width, last_axis));
    } catch (const Decline& d) {
        debug("isolation forest not rewritten: " + d.why);
        return std::nullopt;
    }
    // Safe to dereference only after check_tail has passed, as it established that each constant
    // holds exactly one value.
    p.global_average_path_length = constant_of(*p.tail.at("DivConstant"))->front();
    p.score_threshold = constant_of(*p.tail.at("AddConstant"))->front();
    return p;
}

}  // namespace iforest_build

bool TreeEnsembleRegressor::can_build_iforest(AILayer& layer, const AIGraph* graph, AILayer*, Context*,
                                              const OptimizationObjective*) {
    // Runs the full search on a const graph and discards the plan, so asking changes nothing.
    return graph && iforest_build::plan(layer, *graph).has_value();
}

bool TreeEnsembleRegressor::build_iforest(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    namespace ib = iforest_build;
    if (!graph || !factory) return false;
    // The plan is worked out again from the graph as it is now, so this does not rely on an
    // earlier call of can_build_iforest.
    std::optional<ib::ForestPlan> found = ib::plan(layer, *graph);
    if (!found) return false;
    ib::ForestPlan& p = *found;
    // Step 9: the index type of the child tables.
    std::int64_t largest = 0;
    // Leaf rows carry path lengths and sample counts, so those count towards the maximum as well
    // as the child ids. One leaf with 300 samples is enough to make both child tables 16 bits
    // wide.
    for (const auto& t : p.tables)
        for (const auto* list : {&t.left, &t.right})
            for (std::int64_t v : *list) largest = std::max(largest, v);
    if (Logger* log = layer.get_logger()) log->debug(fmt::format("Max value is {} vs {}", largest, 255));
    // The limit is strict: a largest value of 254 still gives 8-bit tables, while 255 already
    // gives 16-bit ones. One flag serves both tables.
    const bool narrow = largest < 255;
    std::vector<std::uint16_t> nb_nodes;
    std::vector<std::uint8_t> branch_mode, feat;
    std::vector<float> threshold;
    std::vector<std::int64_t> left, right;
    std::int64_t complexity = 0;
    // The trees are laid end to end and nb_nodes tells where each one stops. For trees of 5 and 3
    // nodes, the second tree starts at entry 5. Child ids are copied unchanged, so they still
    // count from their own tree's first node.
    for (const auto& t : p.tables) {
        nb_nodes.push_back(static_cast<std::uint16_t>(t.feature.size()));
        branch_mode.push_back(1);
        for (std::int64_t f : t.feature) feat.push_back(static_cast<std::uint8_t>(f));
        threshold.insert(threshold.end(), t.threshold.begin(), t.threshold.end());
        left.insert(left.end(), t.left.begin(), t.left.end());
        right.insert(right.end(), t.right.begin(), t.right.end());
        complexity += static_cast<std::int64_t>(std::ceil(std::log2(static_cast<double>(t.feature.size()))));
    }
    // Two trees of 7 nodes each add ceil(log2 7) = 3, so the sum is 6 and the result is 4 * 6 + 20
    // * 2 + 100 = 164.
    complexity = 4 * complexity + 20 * static_cast<std::int64_t>(p.tables.size()) + 100;
    auto index_table = [narrow](const std::vector<std::int64_t>& v) {
        if (narrow) return NdArray::from_values(std::vector<std::uint8_t>(v.begin(), v.end()));
        return NdArray::from_values(std::vector<std::uint16_t>(v.begin(), v.end()));
    };
    // The order matters: position k in this list is paired below with formats[k] and with the k-th
    // name from IForest::table_names().
    std::vector<NdArray> arrays;
    arrays.push_back(NdArray::from_values(nb_nodes));
    arrays.push_back(NdArray::from_values(branch_mode));
    arrays.push_back(NdArray::from_values(feat));
    arrays.push_back(NdArray::from_values(threshold));
    arrays.push_back(index_table(left));
    arrays.push_back(index_table(right));
    const auto u8 = std::make_shared<AIFormat>(AIFormatType::UNSIGNED, 8);
    const auto u16 = std::make_shared<AIFormat>(AIFormatType::UNSIGNED, 16);
    // The last two entries depend on the same flag as index_table, so the declared format matches
    // the element type actually stored.
    const AIFormatPtr formats[] = {u16, u8, u8, AIFormat::get_default_float32(), narrow ? u8 : u16, narrow ? u8 : u16};

    AILayerDescription d;
    d.name = "iforest";
    d.layer_type = AILayerType::I_FOREST;
    d.original_layer_type = "";
    d.original_id = p.trees.front().at("Gather0")->get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("global_average_path_length", Value(p.global_average_path_length));
    d.attributes->insert_or_assign("score_threshold", Value(p.score_threshold));
    d.attributes->insert_or_assign("_complexity", Value(complexity));
    d.formats.insert_or_assign("in_0", p.input->get_format("out_0"));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    // Output 0 is the label, always float32 here; output 1 is the score and keeps the format it
    // had in the replaced tail.
    d.formats.insert_or_assign("out_1", p.tail.at("Add5")->get_format("out_0"));
    const auto& names = IForest::table_names();
    // The size is read for the shape before the array is moved into the parameters; the other way
    // round it would be read from a moved-from array.
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        d.formats.insert_or_assign(names[k], formats[k]);
        d.shapes.weight_dl.insert_or_assign(
            names[k], std::make_shared<AIShape>(ShapeValues{arrays[k].size()}, ShapeMap{AIShapeMap::CH}));
        d.params.emplace_back(Value(std::make_shared<NdArray>(std::move(arrays[k]))));
    }
    // The description is moved away here, so every field must be filled in before this call.
    AILayerPtr forest = factory->create_layer(std::move(d));
    forest->set_context(layer._context());
    forest->set_shapes(p.input->get_shapes(Direction::OUTPUT), Direction::INPUT);
    graph->add_layer(forest, {{p.input, 0}});
    // Step 16: the graph outputs of the score and the label become the new layer's.
    std::vector<LayerOutput> outputs = graph->get_output_layers();
    // Starts with two empty entries, so that the code below can tell which ports were not met
    // among the graph outputs.
    ShapeList out_shapes(2);
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        auto& [l, index] = outputs[k];
        if (Logger* log = layer.get_logger()) log->debug(fmt::format("Output {}: ({}, {})", k, l->get_name(), index));
        // Only port 0 of a tail layer is taken over; entries with another port stay as they are.
        if (index != 0) continue;
        if (l == p.tail.at("Add5")) {
            out_shapes[1] = l->get_shapes(Direction::OUTPUT).at(0);
            outputs[k] = {forest, 1};
        } else if (l == p.tail.at("Add9")) {
            out_shapes[0] = l->get_shapes(Direction::OUTPUT).at(0);
            outputs[k] = {forest, 0};
        }
    }
    // A port no graph output takes still needs its shape: the other port's (batch, 1).
    for (int k = 0; k < 2; ++k)
        if (!out_shapes[k]) out_shapes[k] = p.tail.at(k == 0 ? "Add9" : "Add5")->get_shapes(Direction::OUTPUT).at(0);
    // Both entries are set by now: port 0 has the shape of Add9 and port 1 that of Add5, whether
    // or not they were graph outputs.
    forest->set_shapes(out_shapes, Direction::OUTPUT);
    // Done before the removal below, so the graph's output list already points at the new layer
    // when the old score and label layers go.
    graph->set_output_layers(outputs);
    // One layer can appear under several labels or matches: a constant shared by trees, or the
    // single tree's Add26, which is also Sum0. The set makes sure each is removed once.
    std::set<const AILayer*> removed;
    for (const auto& t : p.trees)
        for (const auto& [label, l] : t)
            if (label != "Input" && removed.insert(l.get()).second) graph->remove_layer(l, false);
    for (const auto& [label, l] : p.tail)
        if (removed.insert(l.get()).second) graph->remove_layer(l, false);
    return true;
}

}  // namespace corvane
