/*
 * Adapts an isolation forest, stored as flat per-node tables, for C code generation. Construction
 * fixes the layer type, and shape inference gives one column per sample for each of two outputs.
 * The C check then validates formats and tree tables before it changes any state, and copies the
 * table shapes from the DL side to the C side. Rendering turns two scalar attributes into C float
 * literals. The order of the table names is shared state of a kind, because the check reads the
 * parameters by position.
 */
#include "irs/objects/layers/i_forest/i_forest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Overwrites whatever layer type the caller's description carried, working on a by-value copy so
// that it can run inside the constructor's initializer list.
AILayerDescription as_i_forest(AILayerDescription d) {
    d.layer_type = AILayerType::I_FOREST;
    return d;
}

// Narrowing to float first makes fmt print the shortest text that round-trips as a float, not as a
// double.
std::string iforest_c_real(double v) {
    std::string s = fmt::format("{}", static_cast<float>(v));
    // A C literal such as 2f is invalid, so 2.0, which prints as "2", becomes "2.0f". Text like
    // "0.5" or "1e-05" already has a point or exponent and gets just the suffix.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s + "f";
}

}  // namespace

// Order matters: check_c_implementation reads tables 0, 2, 4 and 5 by index, so reordering these
// names means changing those indices too.
const std::vector<std::string>& IForest::table_names() {
    static const std::vector<std::string> names = {"nb_nodes",           "branch_mode",          "estimator_feat_idx",
                                                   "estimator_threshold", "estimator_left_path0", "estimator_right_path1"};
    return names;
}

IForest::IForest(AILayerDescription description)
    : AILayer(as_i_forest(std::move(description)), {},
              std::vector<std::string>{"_complexity", "global_average_path_length", "score_threshold"}) {}

AILayer::ComputedShapes IForest::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                const std::optional<ValueArrays>&) {
    const AIShape& in = *input_shapes.at(0);
    ComputedShapes out;
    // An input that is not two-dimensional yields an empty result rather than an exception.
    if (in.get_shape_map().size() != 2) return out;
    const std::int64_t batch = in.get_values().at(0);
    // An input of {8, 5} gives two outputs of {8, 1}, both reusing the input's shape map.
    for (int k = 0; k < 2; ++k)
        out.output_shapes.push_back(std::make_shared<AIShape>(ShapeValues{batch, 1}, in.get_shape_map()));
    return out;
}

std::optional<ValueMap> IForest::_get_complexity(const ShapeList&, const ShapeList&) {
    const Value c = get_attribute("_complexity", Value());
    // An absent attribute falls back to an empty Value and is passed on as nullopt, which keeps
    // "unknown" distinct from a complexity of 0.
    if (c.is_none()) return _to_complexity(std::nullopt);
    return _to_complexity(c.as_int());
}

void IForest::check_c_implementation(const OptimizationObjective*, Context*) {
    if (!get_format("in_0")->is_float())
        throw NotImplementedError(fmt::format("IForest {}: an input of format {} (float32 only)", get_name(),
                                              get_format("in_0")->str()));
    for (const char* port : {"out_0", "out_1"})
        if (!get_format(port)->is_float())
            throw NotImplementedError(fmt::format("IForest {}: output {} of format {} (float32 only)", get_name(), port,
                                                  get_format(port)->str()));
    if (get_params().size() != table_names().size())
        throw ValueError(fmt::format("IForest {}: {} tables, {} expected", get_name(), get_params().size(),
                                     table_names().size()));
    // The walk trusts the tables: every child id inside its tree, every feature inside the input.
    const std::int64_t width = get_shapes(Direction::INPUT).at(0)->get_values().back();
    auto table = [&](std::size_t k) { return get_params()[k]->at("values").as_array()->to_int64s(); };
    const std::vector<std::int64_t> nodes = table(0), feat = table(2), left = table(4), right = table(5);
    // Index of the current tree's first entry in the concatenated tables. With node counts {3, 5},
    // the trees start at 0 and 3, and 8 entries are expected in total.
    std::size_t first = 0;
    for (std::size_t t = 0; t < nodes.size(); ++t) {
        const auto n = static_cast<std::size_t>(nodes[t]);
        if (n == 0 || first + n > feat.size())
            throw ValueError(fmt::format("IForest {}: tree {} of {} nodes overruns the {} node entries", get_name(), t, n,
                                         feat.size()));
        for (std::size_t i = first; i < first + n; ++i) {
            // Entries with feature 255 have neither their feature nor their children checked.
            if (feat[i] == 255) continue;
            if (feat[i] >= width)
                throw ValueError(fmt::format("IForest {}: feature {} of tree {} is beyond the input's {} features",
                                             get_name(), feat[i], t, width));
            // Child ids count from the tree's own root, hence i - first. Requiring a child to come
            // after its parent rules out cycles, so a walk must end: node 1 of a 5-node tree may
            // only point to 2, 3 or 4.
            for (std::int64_t child : {left[i], right[i]})
                if (child <= static_cast<std::int64_t>(i - first) || child >= static_cast<std::int64_t>(n))
                    throw ValueError(fmt::format("IForest {}: node {} of tree {} has child {}, not a later node of its "
                                                 "{} nodes", get_name(), i - first, t, child, n));
        }
        first += n;
    }
    // The loop catches trees that need too many entries; this catches entries left over after the
    // last tree.
    if (first != feat.size())
        throw ValueError(fmt::format("IForest {}: {} node entries for trees of {} nodes", get_name(), feat.size(), first));
    _keep_original_formats();
    _set_c_activation_shapes();
    // The DL shapes are copied by value while the C map is taken by reference, since only the
    // latter is modified.
    const WeightShapes dl = get_weight_shapes(Implementation::DL);
    WeightShapes& c = get_weight_shapes(Implementation::C);
    for (const auto& name : table_names()) {
        const auto it = dl.find(name);
        if (it == dl.end()) throw KeyError(fmt::format("'{}'", name));
        // Overwriting existing entries lets the check run again without keeping stale shapes.
        c.insert_or_assign(name, it->second);
    }
}

std::vector<std::string> IForest::get_c_functions() const {
    return {"i_forest", "forward_i_forest", "i_forest", CConf::object().dump()};
}

// Names and literals are matched by position, so both lists must stay in the same order.
std::pair<std::vector<std::string>, std::vector<CConf>> IForest::render_layer_params(const CConf&) {
    return {_render_scalar({"global_average_path_length", "score_threshold"},
                           {iforest_c_real(get_attribute("global_average_path_length").as_double()),
                            iforest_c_real(get_attribute("score_threshold").as_double())}),
            {}};
}

void IForest::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("onnx.ml");
    op_desc.set_description("Isolation forest: the anomaly label and score of an exported isolation forest.");
}

const LayerClassInfo IForest::class_record{
    .name = "IForest",
    .layer_type = AILayerType::I_FOREST,
    .construct = &construct_layer<IForest>,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &IForest::get_description,
    .bases = {&LabelScoresLayer::class_record},
};

}  // namespace corvane
