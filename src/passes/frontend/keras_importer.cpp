#include "passes/frontend/keras_importer.hpp"

#include <algorithm>
#include <any>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_file.hpp"
#include "formats/keras/keras_wrapper_plan.hpp"
#include "formats/tflite/tflite_operator_inputs.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/ir_export.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/keras_tf_op_layer.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "passes/frontend/keras/keras_conv_lstm.hpp"
#include "passes/frontend/keras/keras_integer_paths.hpp"
#include "passes/frontend/keras/keras_model_walk.hpp"
#include "passes/frontend/keras/keras_tf_op_lambda.hpp"
#include "passes/frontend/keras/keras_weight_checks.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// A MultiHeadAttention over other attention axes than the steps, or over inputs of more axes
// than (batch, steps, features), as Keras computes it: the axes that are neither the batch, the
// attention axes nor the features index separate attentions (like the batch), the attention axes
// one joint softmax. Each input is transposed to (batch, others..., attention axes..., features)
// and reshaped to (batch, others, attention positions, features) (no others axis where all are
// attention axes); the output goes back so.
struct MhaFold {
    bool active = false;
    bool across_heads = false;                     // the one attention axis is the heads
    bool identity = true;                          // the transpose would keep the order
    std::vector<std::int64_t> perm, inverse;       // full, batch first, features last
    std::vector<std::vector<std::int64_t>> folded; // (batch(, others), positions, features) by role
    std::vector<std::int64_t> query_shape;         // the query's own, batch at least one
    std::vector<std::int64_t> others, query_axes, source_axes;  // sizes
    std::int64_t batch = 1;
    std::size_t heads_axis = 1;                    // of the scores Keras gives
    std::vector<std::int64_t> head_scores;         // one head's scores in Keras' layout
    std::string axes_text, rank_text;
    std::vector<std::int64_t> unfolded_out(std::int64_t units) const {
        std::vector<std::int64_t> out{batch};
        out.insert(out.end(), others.begin(), others.end());
        out.insert(out.end(), query_axes.begin(), query_axes.end());
        out.push_back(units);
        return out;
    }
};

// How a MultiHeadAttention counts a negative attention axis: on the projected tensor (batch, ...,
// heads, size) in tf.keras 2 and Keras 3 before 3.13, on the input from 3.13 on (a version that does
// not parse: a recent one). Keras 3.12 is the release that changed it, which one of its files
// follows is not known here.
enum class NegativeAttentionAxes { projected, input, unknown };

NegativeAttentionAxes negative_attention_axes(const KerasFile& model) {
    if (!model.is_keras_3) return NegativeAttentionAxes::projected;
    const auto version = keras_major_minor_version(model.keras_version);
    if (!version || *version >= std::pair<int, int>{3, 13}) return NegativeAttentionAxes::input;
    return *version == std::pair<int, int>{3, 12} ? NegativeAttentionAxes::unknown : NegativeAttentionAxes::projected;
}

// `shapes` by role (0 query, 1 value, 2 key); InvalidModelError / NotImplementedError by name.
MhaFold mha_fold(const std::string& layer, const nlohmann::json& config, const std::map<int, ShapeValues>& shapes,
                 NegativeAttentionAxes negative) {
    MhaFold f;
    const std::size_t rank = shapes.at(0).size();
    for (const auto& [r, s] : shapes)
        if (s.size() != rank)
            throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): query of rank {}, {} of rank {}",
                                                layer, rank, r == 1 ? "value" : "key", s.size()));
    if (rank < 3)
        throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention) over inputs of rank {} (at least "
                                            "(batch, steps, features))",
                                            layer, rank));
    const nlohmann::json none;
    const nlohmann::json& given = config.contains("attention_axes") ? config["attention_axes"] : none;
    std::vector<std::int64_t> axes;
    if (given.is_null()) {
        for (std::size_t a = 1; a + 1 < rank; ++a) axes.push_back(static_cast<std::int64_t>(a));
    } else {
        for (const nlohmann::json& a : given.is_array() ? given : nlohmann::json::array({given})) {
            if (!a.is_number_integer())
                throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): attention_axes {}", layer,
                                                    given.dump()));
            std::int64_t v = a.get<std::int64_t>();
            if (v < 0 && negative == NegativeAttentionAxes::unknown)
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Keras layer '{}' (MultiHeadAttention) of "
                                                      "attention_axes {} in a Keras 3.12 file: the release in which Keras "
                                                      "counts a negative axis on the input, no longer on the projected "
                                                      "tensor (which of the two this file follows is not known)",
                                                      layer, given.dump()));
            // The heads axis of the projected tensor: -1 counted on the input, -2 on the projected
            // tensor (batch, ..., heads, size), one axis longer than the input. Alone, each place's
            // heads attend to each other (Keras' einsum takes the other axes for batches).
            if ((v == -1 && negative == NegativeAttentionAxes::input) ||
                (v == -2 && negative == NegativeAttentionAxes::projected)) {
                const std::size_t count = given.is_array() ? given.size() : 1;
                if (count != 1)
                    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Keras layer '{}' (MultiHeadAttention) of "
                                                          "attention_axes {}: {} is the heads axis of the projected "
                                                          "tensor, here with other axes",
                                                          layer, given.dump(), v));
                f.across_heads = true;
                f.axes_text = fmt::format("({})", v);
                return f;
            }
            if (v < 0 && negative == NegativeAttentionAxes::input) v += static_cast<std::int64_t>(rank);
            if (v == -1)
                throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): attention_axes {}: -1 is each "
                                                    "head's features on the projected tensor (Keras' einsum repeats its "
                                                    "letter)",
                                                    layer, given.dump()));
            if (v < 0) v += static_cast<std::int64_t>(rank) + 1;
            if (v == 0 || v + 1 >= static_cast<std::int64_t>(rank) || std::find(axes.begin(), axes.end(), v) != axes.end())
                throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): attention_axes {} for inputs "
                                                    "of rank {} (each once, neither the batch nor the features)",
                                                    layer, given.dump(), rank));
            axes.push_back(v);
        }
        if (axes.empty())
            throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): attention_axes {}", layer,
                                                given.dump()));
    }
    f.axes_text = fmt::format("({})", fmt::join(axes, ", "));
    f.rank_text = fmt::format("rank-{}", rank);
    f.active = !(rank == 3 && axes == std::vector<std::int64_t>{1});
    if (!f.active) return f;
    const ShapeValues& q = shapes.at(0);
    f.batch = std::max<std::int64_t>(q[0], 1);
    f.query_shape.assign(q.begin(), q.end());
    f.query_shape[0] = f.batch;
    f.perm.push_back(0);
    for (std::size_t a = 1; a + 1 < rank; ++a)
        if (std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(a)) == axes.end()) {
            f.perm.push_back(static_cast<std::int64_t>(a));
            f.others.push_back(q[a]);
        }
    f.perm.insert(f.perm.end(), axes.begin(), axes.end());
    f.perm.push_back(static_cast<std::int64_t>(rank - 1));
    f.inverse.assign(rank, 0);
    for (std::size_t i = 0; i < rank; ++i) {
        f.inverse[static_cast<std::size_t>(f.perm[i])] = static_cast<std::int64_t>(i);
        if (f.perm[i] != static_cast<std::int64_t>(i)) f.identity = false;
    }
    std::int64_t together = 1;
    for (const std::int64_t d : f.others) together *= d;
    f.folded.resize(3);
    for (const auto& [r, s] : shapes) {
        std::int64_t positions = 1;
        std::size_t o = 0;
        for (std::size_t a = 1; a + 1 < rank; ++a) {
            if (std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(a)) != axes.end()) {
                positions *= s[a];
                if (r == 0) f.query_axes.push_back(s[a]);
                if (r == 1) f.source_axes.push_back(s[a]);
            } else if (s[a] != f.others[o++]) {
                throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): {} of shape {} where the "
                                                    "query is {} (the axes outside attention_axes {} must agree)",
                                                    layer, r == 1 ? "value" : "key", fmt::join(s, "x"), fmt::join(q, "x"),
                                                    f.axes_text));
            }
        }
        f.folded[static_cast<std::size_t>(r)] =
            f.others.empty() ? std::vector<std::int64_t>{std::max<std::int64_t>(s[0], 1), positions, s[rank - 1]}
                             : std::vector<std::int64_t>{std::max<std::int64_t>(s[0], 1), together, positions, s[rank - 1]};
    }
    f.heads_axis = 1 + f.others.size();
    f.head_scores = {f.batch};
    f.head_scores.insert(f.head_scores.end(), f.others.begin(), f.others.end());
    f.head_scores.push_back(1);
    f.head_scores.insert(f.head_scores.end(), f.query_axes.begin(), f.query_axes.end());
    f.head_scores.insert(f.head_scores.end(), f.source_axes.begin(), f.source_axes.end());
    return f;
}

// Keras' Softmax layer (a MultiHeadAttention's, a TimeDistributed one's) multiplies its output by
// the mask from Keras 3.10 on; before, and in tf.keras 2, a row masked whole is the even softmax
// of its -1e9 values. A version that does not parse is taken for a recent one.
bool keras_softmax_zeroes_masked(const KerasFile& model) {
    if (!model.is_keras_3) return false;
    const auto version = keras_major_minor_version(model.keras_version);
    return !version || *version >= std::pair<int, int>{3, 10};
}

// One layer of a chain the importer builds itself (the masks' arithmetic): `type` with the
// `operation` attribute (none where empty) and the output format (none where null).
AILayerDescription chain_step(AILayerType type, const std::string& operation = {}, AIFormatPtr out = nullptr) {
    AILayerDescription d;
    d.layer_type = type;
    d.attributes = std::make_shared<ValueMap>();
    if (!operation.empty()) d.attributes->insert_or_assign("operation", Value(operation));
    if (out) d.formats.insert_or_assign("out_0", std::move(out));
    return d;
}

// A Normalization's statistics over the axes it keeps, shaped to broadcast over the others (the
// input's shape without the batch, 1 on each axis it does not keep), float32 as Keras holds them;
// none when it keeps the last axis alone or none (axis None), which its class imports.
struct NormalizationStatistics {
    NdArray mean, deviation;
    bool invert = false;
};

std::optional<NormalizationStatistics> normalization_statistics(const KerasLayerNode& node,
                                                                const std::vector<std::int64_t>& input,
                                                                const std::vector<KerasWeight>& weights) {
    const nlohmann::json& cfg = node.config;
    const nlohmann::json axis = cfg.contains("axis") ? cfg["axis"] : nlohmann::json(-1);
    if (axis.is_null()) return std::nullopt;
    const auto rank = static_cast<std::int64_t>(input.size());
    std::set<std::int64_t> kept;
    for (const nlohmann::json& a : axis.is_array() ? axis : nlohmann::json::array({axis})) {
        if (!a.is_number_integer())
            throw InvalidModelError(fmt::format("Keras Normalization '{}': axis {} is not a list of axes", node.name,
                                                axis.dump()));
        const std::int64_t k = a.get<std::int64_t>() < 0 ? a.get<std::int64_t>() + rank : a.get<std::int64_t>();
        if (k < 0 || k >= rank)
            throw InvalidModelError(fmt::format("Keras Normalization '{}': axis {} is out of range for an input of "
                                                "rank {}", node.name, axis.dump(), rank));
        if (k == 0)
            throw NotImplementedError(fmt::format("Keras Normalization '{}' keeps axis {}, the batch axis", node.name,
                                                  axis.dump()));
        kept.insert(k);
    }
    if (kept.empty() || (kept.size() == 1 && *kept.begin() == rank - 1)) return std::nullopt;
    std::vector<std::int64_t> shape;
    std::int64_t count = 1;
    for (std::int64_t k = 1; k < rank; ++k) {
        shape.push_back(kept.contains(k) ? input[static_cast<std::size_t>(k)] : 1);
        count *= shape.back();
    }
    auto values = [&](const char* what, const std::vector<double>& v) {
        if (v.size() != 1 && static_cast<std::int64_t>(v.size()) != count)
            throw InvalidModelError(fmt::format("Keras Normalization '{}': its {} holds {} values for the {} of the "
                                                "axes it keeps ({})",
                                                node.name, what, v.size(), count, axis.dump()));
        std::vector<double> out(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(static_cast<float>(v.size() == 1 ? v[0] : v[i]));
        return out;
    };
    auto numbers = [&](const char* what, const nlohmann::json& j) {
        std::vector<double> out;
        std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& e) {
            if (e.is_array()) {
                for (const nlohmann::json& x : e) walk(x);
            } else if (e.is_number()) {
                out.push_back(e.get<double>());
            } else {
                throw InvalidModelError(fmt::format("Keras Normalization '{}': its {} holds {}, not numbers", node.name,
                                                    what, j.dump()));
            }
        };
        walk(j);
        return out;
    };
    std::vector<double> mean, variance;
    const bool given = cfg.contains("mean") && !cfg["mean"].is_null();
    if (given || (cfg.contains("variance") && !cfg["variance"].is_null())) {
        if (!given || !cfg.contains("variance") || cfg["variance"].is_null())
            throw InvalidModelError(fmt::format("Keras Normalization '{}': its config gives a mean or a variance alone",
                                                node.name));
        mean = values("mean", numbers("mean", cfg["mean"]));
        variance = values("variance", numbers("variance", cfg["variance"]));
    } else {
        // The adapted mean and variance (a sample count after them, unless left out).
        if (weights.size() != 2 && weights.size() != 3)
            throw InvalidModelError(fmt::format("Keras Normalization '{}' holds {} weight arrays, 2 or 3 expected (mean, "
                                                "variance, count)", node.name, weights.size()));
        mean = values("mean", weights[0].values.to_doubles());
        variance = values("variance", weights[1].values.to_doubles());
    }
    NormalizationStatistics st;
    st.invert = cfg.contains("invert") && cfg["invert"].is_boolean() && cfg["invert"].get<bool>();
    const NdShape dims(shape.begin(), shape.end());
    std::vector<double> deviation(variance.size());
    for (std::size_t i = 0; i < variance.size(); ++i)
        deviation[i] = std::max(std::sqrt(static_cast<float>(variance[i])), 1e-7f);
    st.mean = NdArray::from_doubles(mean, dims, DType::Float32);
    st.deviation = NdArray::from_doubles(deviation, dims, DType::Float32);
    return st;
}

// A reversal of a (batch, steps, ...) tensor's steps, `map` its shape map.
AILayerDescription reverse_steps(const ShapeMap& map) {
    AILayerDescription r = chain_step(AILayerType::REVERSE);
    r.attributes->insert_or_assign("orig_axis", Value(std::int64_t{1}));
    r.attributes->insert_or_assign("axis", axis_value(map[1]));
    return r;
}

// Where the mask of `from` (an Embedding's of mask_zero, a Masking layer's) goes. It reaches a layer's tensor unchanged through the
// layers that pass a mask on (a Dropout, a Dense, a TimeDistributed of such a layer; a recurrent
// layer's sequence); there an LSTM, GRU or SimpleRNN takes it and skips the masked steps, a
// GlobalAveragePooling1D averages the kept steps, by the name of its source; a layer that does not
// support masking (GlobalMaxPooling1D, Conv1D, Flatten, ...) drops it. Reached in any other way, or
// by another reader of masks (an attention layer, a wrapper), it stops by name: those layers would
// read it too. A layer that combines its inputs' masks (a merge, a Concatenate) stops the walk too,
// each exact mask it takes recorded in `combined` (layer -> operand -> source): the importer makes
// the combined mask there and walks on from that layer.
using KerasCombinedMasks = std::map<std::string, std::map<std::size_t, std::string>>;
std::map<std::string, std::string> keras_mask_consumers(const KerasModelGraph& walk, const KerasLayerNode& source,
                                                        KerasCombinedMasks* combined = nullptr) {
    const std::string& from = source.name;
    const std::string gives = source.class_name == "Embedding" ? "has mask_zero and its mask" : "gives a mask that";
    static const std::set<std::string> readers = {"RNN", "Bidirectional", "TimeDistributed", "ConvLSTM1D", "ConvLSTM2D",
                                                  "GlobalAveragePooling1D", "LSTM", "GRU", "SimpleRNN"};
    static const std::set<std::string> recurrent = {"LSTM", "GRU", "SimpleRNN"};
    // Keras layers that give their input's mask to their output unchanged.
    static const std::set<std::string> passing = {"Dropout", "SpatialDropout1D", "GaussianNoise", "GaussianDropout",
                                                  "AlphaDropout", "ActivityRegularization", "Activation", "Dense",
                                                  "LayerNormalization", "BatchNormalization"};
    // Keras layers that do not support masking: Keras drops the mask there (tf.keras 2 silently,
    // Keras 3 with a warning), so the layer and all after it run on every step.
    static const std::set<std::string> dropping = {"GlobalMaxPooling1D", "Conv1D", "SeparableConv1D", "DepthwiseConv1D",
                                                   "Conv1DTranspose", "MaxPooling1D", "AveragePooling1D", "Flatten",
                                                   "Reshape", "ZeroPadding1D", "Cropping1D", "UpSampling1D", "Permute"};
    static const std::set<std::string> combining = {"Add",     "Subtract", "Multiply",   "Average",
                                                    "Maximum", "Minimum",  "Concatenate"};
    // The layers a TimeDistributed gives the mask past unchanged (none of them reads it; a wrapped
    // Softmax would).
    static const std::set<std::string> per_step = {"Dense", "Activation", "Dropout", "ReLU", "LeakyReLU"};
    // (layer, tensor) the mask reaches unchanged, and layers it reaches in another way.
    std::set<std::pair<std::string, int>> exact{{from, 0}};
    std::set<std::string> reached{from};
    std::map<std::string, std::string> consumers;
    bool grew = true;
    while (grew) {
        grew = false;
        for (const KerasLayerNode& n : walk.layers) {
            if (reached.contains(n.name)) continue;
            bool reads = false, first_exact = false;
            for (std::size_t k = 0; k < n.operands.size(); ++k) {
                const KerasOperand& o = n.operands[k];
                if (!o.tensor || !reached.contains(o.tensor->layer)) continue;
                reads = true;
                if (k == 0 && exact.contains({o.tensor->layer, o.tensor->tensor})) first_exact = true;
            }
            if (!reads) continue;
            const bool alone = std::count_if(n.operands.begin(), n.operands.end(),
                                             [&](const KerasOperand& o) { return o.tensor && reached.contains(o.tensor->layer); }) == 1;
            // A Bidirectional of a recurrent layer runs both directions over the mask.
            const nlohmann::json* wrapped = n.class_name == "Bidirectional" && n.config.contains("layer") &&
                                          n.config["layer"].is_object() && n.config["layer"].contains("class_name") &&
                                          n.config["layer"]["class_name"].is_string() &&
                                          recurrent.contains(n.config["layer"]["class_name"].get<std::string>()) &&
                                          n.config["layer"].contains("config") && n.config["layer"]["config"].is_object()
                                      ? &n.config["layer"]["config"]
                                      : nullptr;
            if ((recurrent.contains(n.class_name) || wrapped) && first_exact && alone) {
                consumers[n.name] = from;
                const nlohmann::json& cfg = wrapped ? *wrapped : n.config;
                const bool sequences = cfg.contains("return_sequences") && cfg["return_sequences"].is_boolean() &&
                                       cfg["return_sequences"].get<bool>();
                // Only the sequence carries the mask on (both of a Bidirectional without a merge);
                // the last output and the states do not.
                if (!sequences) {
                    reached.insert(n.name);
                    grew = true;
                    continue;
                }
                exact.insert({n.name, 0});
                if (wrapped && n.config.contains("merge_mode") && n.config["merge_mode"].is_null()) exact.insert({n.name, 1});
            } else if (combined && combining.contains(n.class_name) &&
                       std::all_of(n.operands.begin(), n.operands.end(), [&](const KerasOperand& o) {
                           return !o.tensor || !reached.contains(o.tensor->layer) ||
                                  exact.contains({o.tensor->layer, o.tensor->tensor});
                       })) {
                for (std::size_t k = 0; k < n.operands.size(); ++k)
                    if (const KerasOperand& o = n.operands[k]; o.tensor && reached.contains(o.tensor->layer))
                        (*combined)[n.name][k] = from;
                continue;
            } else if (dropping.contains(n.class_name)) {
                // No mask after it: a GlobalMaxPooling1D takes the max over every step, a
                // GlobalAveragePooling1D after a Conv1D averages every step.
                continue;
            } else if (n.class_name == "TimeDistributed" && first_exact && alone && n.config.contains("layer") &&
                       n.config["layer"].is_object() && n.config["layer"].contains("class_name") &&
                       n.config["layer"]["class_name"].is_string() &&
                       per_step.contains(n.config["layer"]["class_name"].get<std::string>())) {
                // Keras gives its input's mask to its output (the wrapped layer takes none).
                exact.insert({n.name, 0});
            } else if (n.class_name == "Attention" || n.class_name == "AdditiveAttention" ||
                       n.class_name == "MultiHeadAttention") {
                // Reads the query's and the value's masks (an Attention ignores a key's, a
                // MultiHeadAttention reads it too); a mask given in the call (mask=[...]; a
                // MultiHeadAttention's query_mask, value_mask, key_mask) replaces them. Its output
                // carries the query's.
                const bool mha = n.class_name == "MultiHeadAttention";
                static const std::map<std::string, int> roles = {{"query", 0}, {"value", 1}, {"key", 2}};
                std::set<int> given;
                for (const KerasOperand& o : n.operands) {
                    if (o.keyword == "mask") given = {0, 1, 2};
                    for (const auto& [role, p] : roles)
                        if (o.keyword == role + "_mask") given.insert(p);
                }
                int place = 0;
                for (const KerasOperand& o : n.operands) {
                    if (!o.keyword.empty() && !roles.contains(o.keyword)) continue;
                    const int p = o.keyword.empty() ? place++ : roles.at(o.keyword);
                    if (given.contains(p) || p > (mha ? 2 : 1) || !o.tensor || !reached.contains(o.tensor->layer)) continue;
                    if (!exact.contains({o.tensor->layer, o.tensor->tensor}))
                        throw NotImplementedError(fmt::format(
                            "NOT IMPLEMENTED: Keras layer '{}' ({}) {} reaches layer '{}' ({}) changed by the layers "
                            "between (their mask rules are not built)",
                            from, source.class_name, gives, n.name, n.class_name));
                    consumers[fmt::format("{}#{}", n.name, p)] = from;
                    if (p == 0) exact.insert({n.name, 0});
                }
                // Without the query's mask from here its output has none of this source.
                if (!exact.contains({n.name, 0})) continue;
            } else if (n.class_name == "TimeDistributed" && first_exact && alone && n.config.contains("layer") &&
                       n.config["layer"].is_object() && n.config["layer"].value("class_name", nlohmann::json()) == "Softmax") {
                // The wrapped Softmax reads each step's mask; Keras gives the input's mask on.
                consumers[n.name] = from;
                exact.insert({n.name, 0});
            } else if (n.class_name == "GlobalAveragePooling1D" && first_exact && alone) {
                // Averages the kept steps only; its output has no mask.
                consumers[n.name] = from;
            } else if (readers.contains(n.class_name)) {
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' ({}) {} reaches layer '{}' ({}), which would read it: masks are "
                    "built for LSTM, GRU, SimpleRNN, GlobalAveragePooling1D, Attention, AdditiveAttention, "
                    "MultiHeadAttention and TimeDistributed Softmax layers only, reached through layers that pass them on (a TimeDistributed "
                    "of Dense, Activation, Dropout, ReLU or LeakyReLU too)",
                    from, source.class_name, gives, n.name, n.class_name));
            } else if (passing.contains(n.class_name) && first_exact && alone) {
                exact.insert({n.name, 0});
            }
            reached.insert(n.name);
            grew = true;
        }
    }
    return consumers;
}

using json = nlohmann::json;

void keras_importer_debug(Logger* logger, const std::string& text) {
    if (logger) logger->debug(text);
}

// The id a layer made for Keras layer `node` pairs with the reference's outputs by: its place in
// the model's layer list; a further call's copy of a sub-model's layer (no Keras layer's output)
// one past every place, set by the walk.
std::int64_t keras_layer_id(const KerasLayerNode& node) { return static_cast<std::int64_t>(node.index); }

bool is_keras_path(const std::string& text) {
    for (std::string_view suffix : {".h5", ".hdf5", ".keras"})
        if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
    return false;
}

// A built layer output and the shape it has (none when not known).
struct Output {
    AILayerPtr layer;
    int slot = 0;
    AIShapePtr shape;
};

// A Keras LSTM, GRU or SimpleRNN given initial states (initial_state=[...]): its further inputs,
// the hidden (and an LSTM's cell) state, one row of units a sample, which its layer reads at the
// start of each sequence.
void take_initial_states(const KerasLayerNode& node, const std::vector<Output>& inputs, AILayerDescription& layer) {
    const std::size_t states = node.class_name == "LSTM" ? 2 : 1;
    if (inputs.size() != states + 1)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Keras layer '{}' ({}) takes {} inputs ({} initial states; "
                                              "the layer has {})",
                                              node.name, node.class_name, inputs.size(), inputs.size() - 1, states));
    const auto flag = [&](const char* key) {
        return node.config.contains(key) && node.config[key].is_boolean() && node.config[key].get<bool>();
    };
    // Keras 2's time_major: (steps, batch, features) in; the states stay (batch, units).
    const bool time_major = flag("time_major");
    const std::int64_t units = node.config.contains("units") && node.config["units"].is_number_integer()
                                   ? node.config["units"].get<std::int64_t>()
                                   : -1;
    const ShapeValues x = inputs.front().shape ? inputs.front().shape->get_values() : ShapeValues{};
    for (std::size_t k = 1; k < inputs.size(); ++k) {
        const ShapeValues v = inputs[k].shape ? inputs[k].shape->get_values() : ShapeValues{};
        std::int64_t count = 1;
        for (const std::int64_t d : v) count *= d;
        const std::int64_t batch =
            x.size() < 2 ? 1 : std::max<std::int64_t>(time_major ? x[1] : x.front(), 1);
        if (v.empty() || units <= 0 || v.back() != units || count != batch * units)
            throw InvalidModelError(fmt::format("Keras layer '{}' ({}): initial state {} of shape [{}] for {} units",
                                                node.name, node.class_name, k, fmt::join(v, ", "), units));
        const AIFormatPtr f = inputs[k].layer->get_format(fmt::format("out_{}", inputs[k].slot), nullptr);
        if (!f || f->get_dtype() != DType::Float32)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Keras layer '{}' ({}): initial state {} of format {} "
                                                  "(only float32)",
                                                  node.name, node.class_name, k, f ? f->str() : "none"));
    }
    layer.attributes->insert_or_assign("initial_state_inputs", Value(true));
}

Value shape_value(const AIShapePtr& shape) {
    if (!shape) return Value();
    ValueList dims;
    for (auto v : shape->get_values()) dims.emplace_back(v);
    return Value(std::move(dims));
}

std::string stated_text(const std::vector<std::optional<std::int64_t>>& dims) {
    std::vector<std::string> parts;
    for (const auto& d : dims) parts.push_back(d ? std::to_string(*d) : "None");
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

// A constant operand of a TFOpLambda as a float32 array: a number or a nested list of numbers.
NdArray constant_array(const json& v, const std::string& layer) {
    std::vector<double> values;
    NdShape shape;
    std::function<void(const json&, std::size_t)> walk = [&](const json& x, std::size_t depth) {
        if (x.is_number()) {
            if (depth != shape.size()) throw InvalidModelError(fmt::format("Keras layer '{}': a constant operand is ragged", layer));
            values.push_back(x.get<double>());
            return;
        }
        if (!x.is_array() || x.empty() || depth > 8)
            throw NotImplementedError(fmt::format("Keras layer '{}': a constant operand that is not a number or a list of numbers", layer));
        if (depth == shape.size()) shape.push_back(static_cast<std::int64_t>(x.size()));
        else if (shape[depth] != static_cast<std::int64_t>(x.size()))
            throw InvalidModelError(fmt::format("Keras layer '{}': a constant operand is ragged", layer));
        for (const json& item : x) walk(item, depth + 1);
    };
    walk(v, 0);
    return NdArray::from_doubles(values, shape, DType::Float32);
}

}  // namespace

struct KerasImporter::State {
    std::optional<FrameworkOperatorMap> keras_to_ir;
};

KerasImporter::KerasImporter() : KerasImporter(&AILayerFactory::standard()) {}

KerasImporter::KerasImporter(const AILayerFactory* factory)
    : Importer(AIPassType::KERAS_IMPORTER), factory_(factory), state_(std::make_unique<State>()) {}

KerasImporter::~KerasImporter() = default;

std::shared_ptr<const KerasFile> KerasImporter::_load_keras_model(const std::string& filename) {
    return std::make_shared<const KerasFile>(read_keras_file(filename));
}

void KerasImporter::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    Importer::_initialize(ai_intermediate_representation);
    state_->keras_to_ir = factory_->get_dl_layer_int_layer(DLFramework::KERAS, _context->developer_mode);
}

bool KerasImporter::_has_to_be_executed() {
    ai_assert(_context != nullptr && _ai_intermediate_representation != nullptr, "importer asked before initialisation");
    const MergeInfo& merge = _ai_intermediate_representation->get_merge_info_instance();
    if (!merge.empty()) {
        for (const auto& entry : merge.merge_models)
            if (entry.is_string() && is_keras_path(entry.get<std::string>())) return true;
        for (const auto& [i, object] : merge.merge_objects)
            if (object.class_name == "Functional" || object.class_name == "Sequential") return true;
        if (!_context->input_files.empty() && is_keras_path(_context->input_files.front())) return true;
    }
    return _context->net_type == "keras";
}

void KerasImporter::_parse(const std::vector<std::string>& input_files, AIGraph& graph) {
    if (input_files.empty() || input_files.front().empty()) throw ValueError("no model file given");
    const auto model = _load_keras_model(input_files.front());
    // In a merge, each Keras model file records whether it is a Keras 3 one (a model held in
    // memory records nothing).
    MergeInfo& merge = _ai_intermediate_representation->get_merge_info_instance();
    if (!merge.empty() && merge.importer_index) {
        const std::size_t i = *merge.importer_index;
        if (i < merge.is_keras_3.size()) merge.is_keras_3[i] = model->is_keras_3;
        if (option_truthy(_context->get_option("generate.ood", OptionValue()))) {
            auto& flags = _ai_intermediate_representation->get_ood_info_instance().is_keras_3;
            if (flags.size() <= i) flags.resize(i + 1);
            flags[i] = model->is_keras_3;
        }
    }
    parse_model(*model, graph);
}

void KerasImporter::_parse(const MergeModelObject& model, AIGraph& graph) {
    const auto* held = std::any_cast<std::shared_ptr<const KerasFile>>(&model.model);
    if (held == nullptr || *held == nullptr)
        throw ValueError(fmt::format("a merged {} model held in memory is not a Keras model", model.class_name));
    parse_model(**held, graph);
}

void KerasImporter::parse_model(const KerasFile& model, AIGraph& graph) {
    ai_assert(_context != nullptr && state_->keras_to_ir, "Keras import before initialisation");
    if (!_name_to_ai_layer) _name_to_ai_layer.emplace();
    const FrameworkOperatorMap& classes = *state_->keras_to_ir;

    KerasModelGraph walk;
    try {
        walk = walk_keras_model(model.config);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", invalid_keras_file_message(model.path), e.message()));
    }
    // The network takes its inputs in the order their layers are made; Keras takes them in the
    // model's input order ("input_layers"), which the layer list need not follow.
    {
        std::vector<std::size_t> order;
        std::vector<bool> taken(walk.layers.size(), false);
        for (const std::string& name : walk.inputs)
            for (std::size_t i = 0; i < walk.layers.size(); ++i)
                if (!taken[i] && walk.layers[i].class_name == "InputLayer" && walk.layers[i].name == name) {
                    order.push_back(i);
                    taken[i] = true;
                    break;
                }
        for (std::size_t i = 0; i < walk.layers.size(); ++i)
            if (!taken[i]) order.push_back(i);
        std::vector<KerasLayerNode> ordered;
        ordered.reserve(order.size());
        for (const std::size_t i : order) ordered.push_back(std::move(walk.layers[i]));
        walk.layers = std::move(ordered);
    }
    // Mixed precision keeps the variables in float32 and computes in float16: the float32 form
    // of the same layers.
    for (const auto& [policy, layers] : walk.mixed_precision) {
        if (!_logger) break;
        const std::string narrow = policy == "mixed_bfloat16" ? "bfloat16" : "float16";
        if (layers.empty()) {
            _logger->warning(fmt::format("{}: the model's Keras dtype policy '{}' computes in {} with float32 variables; "
                                         "it is imported and computed in float32",
                                         model.path, policy, narrow));
            continue;
        }
        const std::size_t shown = std::min<std::size_t>(layers.size(), 8);
        _logger->warning(fmt::format(
            "{}: {} Keras layer{} ({}{}) of the dtype policy '{}' compute{} in {} with float32 variables; imported and "
            "computed in float32",
            model.path, layers.size(), layers.size() == 1 ? "" : "s",
            fmt::join(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(shown), ", "),
            layers.size() > shown ? ", ..." : "", policy, layers.size() == 1 ? "s" : "", narrow));
    }

    for (const std::string& note : model.notes)
        if (_logger) _logger->warning(fmt::format("{}: {}", model.path, note));
    // float16 and float64 models are computed in float32, their arrays converted on reading: one
    // warning per dtype names the layers and the arrays cast.
    std::set<std::string> cast_types;
    for (const auto& [dtype, layers] : walk.float_casts) cast_types.insert(dtype);
    for (const auto& [dtype, n] : model.cast_arrays) cast_types.insert(dtype);
    for (const std::string& dtype : cast_types) {
        if (!_logger) break;
        const auto found = walk.float_casts.find(dtype);
        static const std::vector<std::string> none;
        const std::vector<std::string>& layers = found == walk.float_casts.end() ? none : found->second;
        const auto stored = model.cast_arrays.find(dtype);
        const std::size_t arrays = stored == model.cast_arrays.end() ? 0 : stored->second;
        const std::string cast = arrays ? fmt::format("{} {} weight array{} cast to float32", arrays, dtype, arrays == 1 ? "" : "s")
                                        : std::string("no weight array cast");
        if (layers.empty()) {
            _logger->warning(fmt::format("{}: the model is of Keras dtype '{}' ({}); it is imported and computed in float32",
                                         model.path, dtype, cast));
            continue;
        }
        const std::size_t shown = std::min<std::size_t>(layers.size(), 8);
        _logger->warning(fmt::format(
            "{}: {} Keras layer{} ({}{}) of dtype '{}' compute{} in {}; imported and computed in float32 ({})", model.path,
            layers.size(), layers.size() == 1 ? "" : "s",
            fmt::join(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(shown), ", "),
            layers.size() > shown ? ", ..." : "", dtype, layers.size() == 1 ? "s" : "", dtype, cast));
    }

    // The custom objects the layer classes register: a user layer declared equivalent to a
    // TensorFlow operation is imported as the tool's class bound to its name.
    if (CustomLayersInformation* custom =
            _ai_intermediate_representation ? _ai_intermediate_representation->get_custom_layers_info() : nullptr) {
        factory_->get_supported_keras_custom_objects(model.is_keras_3, custom, model.path, _context, _logger,
                                                     [this](const std::string& line) { keras_importer_debug(_logger, line); });
        const auto& bound = custom->get_keras_custom_objects();
        for (KerasLayerNode& node : walk.layers) {
            if (classes.contains(node.class_name) || !bound.contains(node.class_name)) continue;
            const Value& target = bound.at(node.class_name);
            if (target.is_string() && classes.contains(target.as_string())) {
                keras_importer_debug(_logger, fmt::format("Keras layer {} ({}) is imported as {}", node.name, node.class_name, target.as_string()));
                node.declared_class_name = node.class_name;
                node.class_name = target.as_string();
            }
        }
    }

    // Which class imports each layer; every class no class imports, in one error.
    auto record_of = [&](const std::string& cls) -> const LayerClassInfo* {
        if (!classes.contains(cls)) return nullptr;
        const LayerClassInfo* record = classes.at(cls);
        if (record->pending || !record->hook(&LayerClassInfo::import_keras_layer)) return nullptr;
        return record;
    };
    static const std::vector<KerasWeight> no_weights;
    auto weights_of = [&](const std::string& layer) -> const std::vector<KerasWeight>& {
        const auto found = model.weights.find(layer);
        return found == model.weights.end() ? no_weights : found->second;
    };
    // Wrapper layers (TimeDistributed, Bidirectional): their classes read them into the layers
    // they stand for, each imported through its own class.
    std::map<std::string, KerasWrapperPlan> wrapper_plans;
    std::set<std::string> unsupported;
    // A TensorFlow-operator layer is imported by the class registered for its operation type.
    // Without a run's registry (no custom-layer description) the classes register into one of
    // the import's own, filled when the model holds such a layer.
    CustomLayersInformation* custom_info =
        _ai_intermediate_representation ? _ai_intermediate_representation->get_custom_layers_info() : nullptr;
    std::optional<CustomLayersInformation> own_registry;
    if (!custom_info && std::any_of(walk.layers.begin(), walk.layers.end(),
                                    [](const KerasLayerNode& n) { return n.class_name == "TensorFlowOpLayer"; })) {
        own_registry.emplace();
        factory_->get_supported_keras_custom_objects(model.is_keras_3, &*own_registry, model.path, _context, _logger,
                                                     [this](const std::string& line) { keras_importer_debug(_logger, line); });
        custom_info = &*own_registry;
    }
    auto tf_op_type = [&](const KerasLayerNode& node) -> std::string {
        const json& def = node.config.is_object() && node.config.contains("node_def") ? node.config["node_def"] : json();
        if (!def.is_object() || !def.contains("op") || !def["op"].is_string())
            throw ValueError(fmt::format("{}: TensorFlowOpLayer layer '{}' has no node_def op",
                                         invalid_keras_file_message(model.path), node.name));
        return def["op"].get<std::string>();
    };
    auto tf_op_class = [&](const KerasLayerNode& node) -> const LayerClassInfo& {
        const std::string op = tf_op_type(node);
        const std::string not_supported = fmt::format("TensorflowOpLayer with {} not supported", op);
        try {
            const std::string& cls = custom_info->get_ai_layer(op);
            for (const LayerClassInfo* c : factory_->_subclasses())
                if (c->name == cls && !c->pending && c->hook(&LayerClassInfo::import_keras_tensorflow_op_layer))
                    return *c;
            throw NotImplementedError(not_supported);
        } catch (const NotImplementedError& e) {
            throw NotImplementedError(fmt::format("Keras layer '{}': {}", node.name, e.message()));
        }
    };
    for (const KerasLayerNode& node : walk.layers)
        if (node.class_name == "TensorFlowOpLayer") (void)tf_op_class(node);

    for (const KerasLayerNode& node : walk.layers) {
        // Masking is built here, from element-wise layers.
        if (node.class_name == "TFOpLambda" || node.class_name == "TensorFlowOpLayer" || node.class_name == "Masking" ||
            node.class_name == "Attention" || node.class_name == "AdditiveAttention" ||
            node.class_name == "MultiHeadAttention")
            continue;
        const LayerClassInfo* wrapper =
            classes.contains(node.class_name) && !classes.at(node.class_name)->pending
                ? classes.at(node.class_name)
                : nullptr;
        if (const auto plan = wrapper ? wrapper->hook(&LayerClassInfo::plan_keras_wrapper) : nullptr) {
            KerasWrapperPlan p = plan(KerasWrapperCall{node.name, node.class_name, node.config, weights_of(node.weights_key()),
                                                          model.is_keras_3});
            for (const KerasWrappedLayer& inner : p.layers)
                if (!record_of(inner.class_name)) unsupported.insert(inner.class_name);
            if (!p.merge_class.empty() && !record_of(p.merge_class)) unsupported.insert(p.merge_class);
            wrapper_plans.emplace(node.name, std::move(p));
            continue;
        }
        if (!record_of(node.class_name)) unsupported.insert(node.class_name);
    }
    if (!unsupported.empty())
        throw NotImplementedError(unsupported_types_message(std::vector<std::string>(unsupported.begin(), unsupported.end())));
    for (const KerasLayerNode& node : walk.layers) {
        if (node.class_name != "TFOpLambda") continue;
        const json& f = node.config.contains("function") ? node.config["function"] : json();
        if (!f.is_string())
            throw ValueError(fmt::format("{}: TFOpLambda layer '{}' names no function", invalid_keras_file_message(model.path), node.name));
        if (!tf_op_lambda_known(f.get<std::string>()))
            throw NotImplementedError(fmt::format("Keras TFOpLambda layer '{}': function '{}'", node.name, f.get<std::string>()));
        (void)tf_op_lambda_inputs(node, f.get<std::string>());
    }

    std::map<std::string, AILayerPtr>& names = *_name_to_ai_layer;
    std::set<std::string> assigned;
    for (const auto& [n, l] : names) assigned.insert(n);
    // Keras layer name -> the outputs standing for its tensors.
    std::map<std::string, std::vector<Output>> outputs_of;
    // The per-step mask of each recurrent layer a mask reaches (an Embedding's ids), by its name.
    std::map<std::string, Output> step_mask_of;
    // A stacked RNN run backwards: its mask in the order its steps ran, by the RNN's name.
    std::map<std::string, std::optional<Output>> run_order_masks;
    // The float mask each GlobalAveragePooling1D a mask reaches averages by: (batch, steps, 1), or
    // (batch, steps) for the layers in `steps_only_masks`.
    std::map<std::string, Output> pool_mask_of;
    std::set<std::string> steps_only_masks;
    // Layers that combine their inputs' masks (a merge, a Concatenate): operand -> the source of its
    // mask; and each source's mask as float32 (batch, steps, 1), 1 at the kept steps, by its name.
    KerasCombinedMasks combined_masks;
    std::map<std::string, Output> float_mask_of;
    // An Embedding's float32 mask, made the first time a combined mask that is read takes it.
    std::map<std::string, std::function<Output()>> make_float_mask;
    auto float_mask = [&](const std::string& source) -> Output {
        if (!float_mask_of.contains(source)) float_mask_of.insert_or_assign(source, make_float_mask.at(source)());
        return float_mask_of.at(source);
    };
    // Whether the mask of layer `from` reaches a layer combining masks.
    auto combined_from = [&](const std::string& from) {
        return std::any_of(combined_masks.begin(), combined_masks.end(), [&](const auto& c) {
            return std::any_of(c.second.begin(), c.second.end(), [&](const auto& o) { return o.second == from; });
        });
    };
    auto is_pool = [&](const std::string& name) {
        return std::any_of(walk.layers.begin(), walk.layers.end(), [&](const KerasLayerNode& n) {
            return n.name == name && n.class_name == "GlobalAveragePooling1D";
        });
    };
    const Value model_value = [&] {
        ValueMap m;
        m.insert_or_assign("class_name", Value(walk.class_name));
        m.insert_or_assign("config", keras_json_value(model.config.contains("config") ? model.config["config"] : json()));
        m.insert_or_assign("keras_version", Value(model.keras_version));
        m.insert_or_assign("backend", Value(model.backend));
        return Value(std::move(m));
    }();
    const Value no_wrapper;

    // The integer format the layers made for the Keras layer being imported give out, where that
    // layer moves integers or merges integers of one type (none otherwise).
    AIFormatPtr integer_out;
    auto add = [&](AILayerDescription d, const std::vector<Output>& inputs) -> AILayerPtr {
        if (integer_out && d.layer_type != AILayerType::PLACEHOLDER && d.layer_type != AILayerType::CAST)
            d.formats.insert_or_assign("out_0", integer_out);
        if (!d.formats.contains("out_0")) d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
        AILayerPtr layer = factory_->create_layer(std::move(d));
        layer->set_context(_context);
        std::vector<LayerOutput> producers;
        for (const Output& o : inputs) producers.emplace_back(o.layer, o.slot);
        names[layer->get_name()] = layer;
        graph.add_layer(layer, producers);
        return layer;
    };
    // The output shapes of a new layer from its inputs' shapes; none when they cannot be told.
    auto output_shapes = [&](const AILayerPtr& layer, const std::vector<Output>& inputs) -> ShapeList {
        ShapeList in;
        for (const Output& o : inputs) {
            if (!o.shape) return {};
            in.push_back(o.shape);
        }
        if (layer->get_type_enum() == AILayerType::INPUT) return layer->get_shapes(Direction::OUTPUT, Implementation::DL);
        try {
            return layer->compute_shapes(&graph, in, std::nullopt).output_shapes;
        } catch (const std::exception&) {
            return {};
        }
    };
    // A transpose of `input` by `perm` (full, batch axis first), part of Keras layer `node`.
    auto add_transpose = [&](const KerasLayerNode& node, const std::string& name, const std::vector<std::int64_t>& perm,
                             const Output& input) -> Output {
        AILayerDescription t;
        t.name = Importer::_deduplicate_name(sanitize_name(name), assigned);
        assigned.insert(t.name);
        t.layer_type = AILayerType::TRANSPOSE;
        t.original_layer_type = node.class_name;
        t.original_id = keras_layer_id(node);
        t.corresponding_name = {node.name};
        t.attributes = std::make_shared<ValueMap>();
        // The axis mapping is derived from the permutation and the input's shape.
        t.attributes->insert_or_assign("dl_remapping", Value(perm));
        t.attributes->insert_or_assign("transpose_shape_map", Value(false));
        t.attributes->insert_or_assign("original_transpose_input", Value(false));
        t.attributes->insert_or_assign("original_transpose_output", Value(false));
        AILayerPtr layer = add(std::move(t), {input});
        const ShapeList shapes = output_shapes(layer, {input});
        return {layer, 0, shapes.empty() ? nullptr : shapes.front()};
    };

    // A Keras tensor that a layer with its channels on axis 1 gives channel last: the transpose
    // back to the model's order is made for the first reader that needs that order; a reader
    // that moves the channels last again takes the tensor as it is.
    struct ChannelLast {
        Output tensor;
        std::vector<std::int64_t> back;
        std::optional<Output> model_order;
        const KerasLayerNode* node = nullptr;
    };
    std::map<std::string, ChannelLast> channel_last_of;
    auto model_order_of = [&](ChannelLast& c) -> Output {
        if (!c.model_order) {
            c.model_order = add_transpose(*c.node, c.node->name + "_to_model_order", c.back, c.tensor);
            _tensor_to_layer_index[c.node->name] = {c.model_order->layer->get_name(), 0};
        }
        return *c.model_order;
    };
    // The channel-last form of operand `ref`, when its producer gave one; none when the model
    // states another shape for it than the model-order one (resolve then names the mismatch).
    auto channel_last_input = [&](const KerasTensorRef& ref) -> ChannelLast* {
        const auto cl = channel_last_of.find(ref.layer);
        if (cl == channel_last_of.end() || ref.tensor != 0 || ref.node != 0 || !cl->second.tensor.shape) return nullptr;
        if (ref.shape) {
            const ShapeValues& last = cl->second.tensor.shape->get_values();
            const auto& stated = *ref.shape;
            if (stated.size() != last.size()) return nullptr;
            for (std::size_t a = 0; a < stated.size(); ++a) {
                const std::int64_t built = last[static_cast<std::size_t>(cl->second.back[a])];
                if (!((a == 0 && !stated[a]) || (stated[a] && *stated[a] == built))) return nullptr;
            }
        }
        return &cl->second;
    };
    // Transposes that move a tensor's channels last, by tensor and permutation: two layers that
    // read the same tensor share one.
    std::map<std::tuple<const AILayer*, int, std::vector<std::int64_t>>, Output> moved_last;
    auto resolve = [&](const KerasLayerNode& node, const KerasTensorRef& ref) -> Output {
        const auto it = outputs_of.find(ref.layer);
        if (it == outputs_of.end())
            throw ValueError(fmt::format("{}: layer '{}' reads layer '{}', which comes later or does not exist",
                                         invalid_keras_file_message(model.path), node.name, ref.layer));
        if (ref.node != 0 || ref.tensor < 0 || static_cast<std::size_t>(ref.tensor) >= it->second.size())
            throw ValueError(fmt::format("{}: layer '{}' reads output {} of call {} of layer '{}', which has no such output",
                                         invalid_keras_file_message(model.path), node.name, ref.tensor, ref.node, ref.layer));
        Output out = it->second[static_cast<std::size_t>(ref.tensor)];
        if (const auto cl = channel_last_of.find(ref.layer); cl != channel_last_of.end()) out = model_order_of(cl->second);
        // Keras 3 states the shape it saw: it must be the producer's.
        if (ref.shape && out.shape) {
            const ShapeValues& built = out.shape->get_values();
            bool same = built.size() == ref.shape->size();
            for (std::size_t a = 0; same && a < built.size(); ++a) {
                const auto& d = (*ref.shape)[a];
                same = (a == 0 && !d) || (d && *d == built[a]);
            }
            if (!same)
                throw InvalidModelError(fmt::format("Keras layer '{}': its input from '{}' has shape {} in the configuration, {} by the layers before",
                                                    node.name, ref.layer, stated_text(*ref.shape),
                                                    shape_value(out.shape).str()));
        }
        return out;
    };

    // The descriptions the class of `node` makes of it, reading `inputs`.
    auto import_node = [&](const KerasLayerNode& node, const std::vector<KerasWeight>& weights,
                           const std::vector<Output>& inputs) -> std::vector<AILayerDescription> {
        const LayerClassInfo* record = record_of(node.class_name);
        ai_assert(record != nullptr, "Keras layer class without an import");
        std::optional<std::int64_t> channels;
        if (!inputs.empty() && inputs.front().shape && !inputs.front().shape->get_values().empty())
            channels = inputs.front().shape->get_values().back();
        check_keras_weights(node, weights, channels);
        ValueMap raw;
        raw.insert_or_assign("class_name", Value(node.class_name));
        raw.insert_or_assign("name", Value(node.name));
        if (!node.declared_class_name.empty())
            raw.insert_or_assign("declared_class_name", Value(node.declared_class_name));
        raw.insert_or_assign("config", keras_json_value(node.config));
        ValueList arrays, weight_names, input_shapes;
        for (const KerasWeight& w : weights) {
            arrays.emplace_back(std::make_shared<NdArray>(w.values));
            weight_names.emplace_back(w.name);
        }
        for (const Output& o : inputs) input_shapes.push_back(shape_value(o.shape));
        raw.insert_or_assign("weights", Value(std::move(arrays)));
        raw.insert_or_assign("weight_names", Value(std::move(weight_names)));
        raw.insert_or_assign("input_shapes", Value(std::move(input_shapes)));
        raw.insert_or_assign("activation", node.config.contains("activation") &&
                                                   node.config["activation"].is_string()
                                               ? Value(node.config["activation"].get<std::string>())
                                               : Value());
        const Value raw_layer(std::move(raw));
        ValueList input_names;
        for (const KerasOperand& operand : node.operands)
            if (operand.tensor) input_names.emplace_back(operand.tensor->layer);
        const Value input_value(std::move(input_names));
        CustomLayersInformation* custom =
            _ai_intermediate_representation
                ? _ai_intermediate_representation->get_custom_layers_info()
                : nullptr;
        const KerasImportCall call{_logger,     model.is_keras_3, model_value, raw_layer,
                                   input_value, _context,         custom,      no_wrapper};
        std::vector<AILayerDescription> made = record->import_keras(call);
        // Each parameter names the Keras variables it is made from (a shared layer's calls and
        // the steps of an unrolled layer read the same ones): the weights keep one copy of each.
        if (!weights.empty()) {
            std::string source = "keras:";
            for (const KerasWeight& w : weights) source += w.name + "|";
            for (std::size_t k = 0; k < made.size(); ++k)
                for (std::size_t p = 0; p < made[k].params.size(); ++p) {
                    ParamEntry& e = made[k].params[p];
                    if (!e.record && e.value.is_array()) {
                        // The record the layer is made from; the bare value stays for the
                        // importer's own reads of it.
                        auto rec = std::make_shared<ValueMap>();
                        rec->insert_or_assign("values", e.value);
                        e.record = std::move(rec);
                    }
                    if (e.record && !e.record->contains("origin"))
                        e.record->insert_or_assign("origin", Value(fmt::format("{}#{}#{}", source, k, p)));
                }
        }
        return made;
    };
    // Adds the layers of `descriptions` in a chain from `inputs`; the first is named `first_name`.
    auto add_chain = [&](const KerasLayerNode& node, const std::string& first_name,
                         std::vector<AILayerDescription> descriptions,
                         const std::vector<Output>& inputs) -> std::vector<Output> {
        std::vector<Output> current = inputs;
        for (std::size_t k = 0; k < descriptions.size(); ++k) {
            AILayerDescription d = std::move(descriptions[k]);
            std::string name =
                k == 0 ? first_name
                       : (d.name.empty() ? fmt::format("{}_{}", first_name, k) : d.name);
            // Layer names become C identifiers ("tf.__operators__.add_3" is a Keras name).
            d.name = Importer::_deduplicate_name(sanitize_name(name), assigned);
            assigned.insert(d.name);
            // A TFOpLambda's matrix product keeps the type its plan gives (the matmul kernel's).
            if (!((node.class_name == "TFOpLambda" || node.class_name == "Attention" ||
                   node.class_name == "AdditiveAttention" || node.class_name == "MultiHeadAttention") &&
                  d.original_layer_type == std::optional<std::string>("MatMul")))
                d.original_layer_type = node.class_name;
            d.original_id = keras_layer_id(node);
            d.corresponding_name = {node.name};
            AILayerPtr layer = add(std::move(d), current);
            const ShapeList shapes = output_shapes(layer, current);
            const Value ports = layer->get_attribute("keras_output_ports", Value());
            if (k + 1 == descriptions.size() && ports.is_list()) {
                // A layer of several Keras tensors says which of its outputs each one is.
                std::vector<Output> tensors;
                for (const Value& p : ports.as_list()) {
                    const auto port = static_cast<std::size_t>(p.as_int());
                    tensors.push_back({layer, static_cast<int>(port),
                                       port < shapes.size() ? shapes[port] : nullptr});
                }
                current = std::move(tensors);
                continue;
            }
            current = {{layer, 0, shapes.empty() ? nullptr : shapes.front()}};
        }
        return current;
    };

    // A constant operand as a Placeholder of a batch-led shape (a scalar as (1, 1)), or of its own
    // shape when its first axis is the batch (`batch_led`); `p` brings its name, which is made unique.
    auto add_constant = [&](const KerasLayerNode& node, AILayerDescription p, const NdArray& values,
                            bool batch_led = false) -> Output {
        p.name = Importer::_deduplicate_name(sanitize_name(p.name), assigned);
        assigned.insert(p.name);
        p.layer_type = AILayerType::PLACEHOLDER;
        p.original_id = keras_layer_id(node);
        if (!p.original_layer_type) p.original_layer_type = std::string();
        ShapeValues dims;
        if (!batch_led) dims.push_back(1);
        for (auto v : values.shape()) dims.push_back(v);
        if (dims.size() < 2 && !batch_led) dims.push_back(1);
        if (dims.empty()) dims.push_back(1);
        auto shape = std::make_shared<AIShape>(dims, AIShape::build_shape_map(true, true, dims.size()));
        p.params.clear();
        p.params.emplace_back(Value(std::make_shared<NdArray>(values.reshape(NdShape(dims.begin(), dims.end())))));
        p.shapes.weight_dl.insert_or_assign("out_0", shape);
        AILayerPtr layer = add(std::move(p), {});
        return {layer, 0, shape};
    };

    // Keras' Softmax of layer `node` over the axes `given` of `x` (batch first, negative ones
    // counted from the end) as one softmax over all of them (Keras' exp(x - logsumexp(x, axes))):
    // they are moved last and merged into one, the softmax taken there and the tensor put back.
    // A batch of one adds nothing to it. Its last layer is named `name`.
    auto joint_softmax = [&](const KerasLayerNode& node, const std::string& name, const Output& x,
                             const std::vector<std::int64_t>& given) -> Output {
        if (!x.shape)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Keras layer '{}' ({}): a softmax over axes {} of an "
                                                  "input of unknown shape",
                                                  node.name, node.class_name, given));
        const ShapeValues sizes = x.shape->get_values();
        const auto rank = static_cast<std::int64_t>(sizes.size());
        std::set<std::int64_t> over;
        for (const std::int64_t a : given) {
            const std::int64_t k = a < 0 ? a + rank : a;
            if (k < 0 || k >= rank || !over.insert(k).second)
                throw InvalidModelError(fmt::format("Keras layer '{}' ({}): softmax axes {} of its rank-{} input {}",
                                                    node.name, node.class_name, given, rank,
                                                    k < 0 || k >= rank ? "are out of range" : "repeat an axis"));
        }
        if (sizes[0] <= 1) over.erase(0);
        auto softmax_over = [&](const std::string& n, const Output& in, std::int64_t axis) {
            KerasLayerNode act = node;
            act.class_name = "Softmax";
            act.config = json{{"name", n}, {"axis", axis}, {"dtype", "float32"}};
            return add_chain(node, n, import_node(act, no_weights, {in}), {in}).front();
        };
        if (over.size() == 1 && *over.begin() != 0) return softmax_over(name, x, *over.begin() - rank);
        std::vector<std::int64_t> perm, moved, merged;
        for (std::int64_t k = 0; k < rank; ++k)
            if (!over.contains(k)) perm.push_back(k);
        std::int64_t count = 1;
        for (const std::int64_t k : over) {
            perm.push_back(k);
            count *= sizes[static_cast<std::size_t>(k)];
        }
        for (const std::int64_t k : perm) moved.push_back(sizes[static_cast<std::size_t>(k)]);
        // The batch moved among the softmax's axes leaves one in its place.
        if (over.contains(0)) merged.push_back(1);
        merged.insert(merged.end(), moved.begin(), moved.end() - static_cast<std::ptrdiff_t>(over.size()));
        merged.push_back(count);
        const bool in_place = std::is_sorted(perm.begin(), perm.end());
        auto reshape = [&](const std::string& n, const std::vector<std::int64_t>& shape, const Output& in) {
            std::vector<AILayerDescription> chain;
            chain.push_back(keras_reshape_step("", shape));
            return add_chain(node, n, std::move(chain), {in}).front();
        };
        Output t = in_place ? x : add_transpose(node, name + "_softmax_axes_last", perm, x);
        t = softmax_over(name + "_softmax", reshape(name + "_softmax_axes_merged", merged, t), -1);
        if (in_place) return reshape(name, moved, t);
        std::vector<std::int64_t> inverse(perm.size());
        for (std::size_t k = 0; k < perm.size(); ++k) inverse[static_cast<std::size_t>(perm[k])] = static_cast<std::int64_t>(k);
        return add_transpose(node, name, inverse, reshape(name + "_softmax_axes_split", moved, t));
    };

    // Keras' BatchNormalization over several axes keeps one mean, variance, gamma and beta per
    // element of them: those axes are moved last (no move when they are last already) and merged
    // into one channel axis, which the per-channel form normalises. `over` counts x's axes;
    // `wrapped`: the layer runs inside a TimeDistributed, on x without its steps (its axis 1),
    // which its axes cannot name (tf.keras 2 counts them into its batch).
    auto batch_norm_over_axes = [&](const KerasLayerNode& node, const std::string& name, const Output& x,
                                    const std::vector<std::int64_t>& over, const std::vector<KerasWeight>& weights,
                                    bool wrapped) -> Output {
        // The axes as the model gives them (a wrapped layer's without the steps its plan counts in).
        std::vector<std::int64_t> own_axes = over;
        if (wrapped)
            for (std::int64_t& a : own_axes) a = a > 1 ? a - 1 : a;
        const std::string given = fmt::format("[{}]", fmt::join(own_axes, ","));
        const std::string what = wrapped ? fmt::format("Keras layer '{}' (TimeDistributed BatchNormalization)", node.name)
                                         : fmt::format("Keras BatchNormalization '{}'", node.name);
        if (!x.shape)
            throw NotImplementedError(fmt::format("{} normalises over axes {} of an input of unknown shape", what, given));
        const ShapeValues sizes = x.shape->get_values();
        const auto rank = static_cast<std::int64_t>(sizes.size());
        std::set<std::int64_t> axes;
        for (const std::int64_t a : over) {
            const std::int64_t k = a < 0 ? a + rank : a;
            if (k < 0 || k >= rank || !axes.insert(k).second)
                throw InvalidModelError(fmt::format("{}: axes {} of its rank-{} input {}", what, given,
                                                    wrapped ? rank - 1 : rank,
                                                    k < 0 || k >= rank ? "are out of range" : "repeat an axis"));
        }
        if (axes.contains(0) || (wrapped && axes.contains(1)))
            throw NotImplementedError(fmt::format("{} normalises over axes {}, the batch axis among them", what, given));
        std::vector<std::int64_t> perm, moved, merged, stats;
        for (std::int64_t k = 0; k < rank; ++k)
            if (!axes.contains(k)) perm.push_back(k);
        std::int64_t count = 1;
        for (const std::int64_t k : axes) {
            perm.push_back(k);
            stats.push_back(sizes[static_cast<std::size_t>(k)]);
            count *= sizes[static_cast<std::size_t>(k)];
        }
        for (const std::int64_t k : perm) moved.push_back(sizes[static_cast<std::size_t>(k)]);
        merged.assign(moved.begin(), moved.end() - static_cast<std::ptrdiff_t>(axes.size()));
        merged.push_back(count);
        // tf.keras 2 stores each vector with ones on the other axes of the input its layer sees
        // (the batch's too), in that input's axis order whatever the order of the axis list; the
        // bare statistics' shape is taken in that order as well. Each becomes one vector in it.
        std::vector<std::int64_t> kept(static_cast<std::size_t>(rank), 1);
        for (const std::int64_t k : axes) kept[static_cast<std::size_t>(k)] = sizes[static_cast<std::size_t>(k)];
        if (wrapped) kept.erase(kept.begin());
        std::vector<KerasWeight> flat;
        for (const KerasWeight& w : weights) {
            const std::vector<std::int64_t> shape(w.values.shape().begin(), w.values.shape().end());
            if (shape != kept && shape != stats)
                throw InvalidModelError(fmt::format("{} normalises over axes {} of its input {}: array '{}' has shape {}, "
                                                    "{} or {} expected",
                                                    what, given, shape_value(x.shape).str(), w.name, shape, stats, kept));
            flat.push_back({w.name, w.values.reshape(NdShape{count})});
        }
        KerasLayerNode channels = node;
        channels.class_name = "BatchNormalization";
        channels.config["axis"] = -1;
        const bool in_place = std::is_sorted(perm.begin(), perm.end());
        auto reshape = [&](const std::string& n, const std::vector<std::int64_t>& shape, const Output& in) {
            std::vector<AILayerDescription> chain;
            chain.push_back(keras_reshape_step("", shape));
            return add_chain(node, n, std::move(chain), {in}).front();
        };
        Output t = in_place ? x : add_transpose(node, name + "_norm_axes_last", perm, x);
        t = reshape(name + "_norm_axes_merged", merged, t);
        t = add_chain(node, name + "_per_element", import_node(channels, flat, {t}), {t}).front();
        if (in_place) return reshape(name, moved, t);
        std::vector<std::int64_t> inverse(perm.size());
        for (std::size_t k = 0; k < perm.size(); ++k) inverse[static_cast<std::size_t>(perm[k])] = static_cast<std::int64_t>(k);
        return add_transpose(node, name, inverse, reshape(name + "_norm_axes_split", moved, t));
    };

    // The layers whose output is a TensorFlow scalar held as one element.
    std::set<const AILayer*> scalar_layers;
    // Integer inputs (ids, raw pixels) are read only by the layers that cast them in Keras: an
    // Embedding to int32 ids (int64 ones kept), a Rescaling, a Normalization and a cast
    // explicitly; a Dense too (tf.keras 2 casts its input to the compute dtype, Keras 3's matmul
    // promotes integers with the float32 kernel), and a merge of them with a float tensor (Keras
    // 3 promotes the operands to float32; tf.keras 2 cannot build one). Layers that only move
    // elements (Flatten, Reshape, Permute, Dropout, Cropping, slicing, a Concatenate of integers
    // of one type) carry the integers on in their own type, so that no id or value above 2^24 is
    // rounded on the way; a merge of integers of one type computes in that type, wrapping as
    // TensorFlow's integer arithmetic does. Any other reader would compute on the integers in
    // float, or fail, in Keras.
    std::map<std::string, std::string> integer_inputs;
    for (const KerasLayerNode& node : walk.layers)
        if (node.class_name == "InputLayer")
            if (const auto dtype = keras_dtype_name(node.config); dtype && keras_integer_input_dtype(*dtype)) {
                integer_inputs.emplace(node.name, *dtype);
                if (*dtype == "int64" || *dtype == "uint64")
                    _logger->warning(fmt::format("{}: Keras InputLayer '{}' has dtype '{}'; the generated code takes "
                                                 "it as {} (the widest {}integer input of the C API)",
                                                 model.path, node.name, *dtype, *dtype == "int64" ? "int32" : "uint32",
                                                 *dtype == "int64" ? "" : "unsigned "));
            }
    // Integer tensors by layer: the Inputs and the layers carrying or computing them; `carried_from`
    // names the Input a carrying layer's integers come from.
    std::map<std::string, std::string> integer_tensors = integer_inputs;
    std::map<std::string, std::string> carried_from;
    // The layers whose output keeps their integer input's type (movers and integer merges).
    std::set<std::string> integer_layers;
    // Merges whose integer operands are cast first to the type they compute in (integers of
    // several types in Keras 3; an Average's); the Averages among them.
    std::map<std::string, std::string> integer_promotions;
    // The merges made pairwise, with each operation's type (Averages, and sums or products whose
    // type widens on the way).
    std::map<std::string, std::vector<std::string>> integer_chains;
    // The values int64 / uint64 tensors can take where narrower than what their 32 bits hold (a
    // cast of narrower integers, the results of those).
    std::map<std::string, IntegerRange> integer_ranges;
    auto range_of = [&](const std::string& layer) {
        const auto it = integer_ranges.find(layer);
        return it != integer_ranges.end() ? it->second : keras_held_integer_range(integer_tensors.at(layer));
    };
    // The dtype a cast (Keras 3's Cast operation, a tf.cast TFOpLambda) casts to; none for
    // another layer or a dtype that is no name (the cast's import names it).
    auto cast_target = [](const KerasLayerNode& node) -> std::optional<std::string> {
        if (node.class_name == "Cast" && node.config.contains("dtype") && node.config["dtype"].is_string())
            return node.config["dtype"].get<std::string>();
        if (node.class_name == "TFOpLambda" && node.config.contains("function") && node.config["function"] == "cast")
            for (const KerasOperand& o : node.operands)
                if (!o.tensor && o.keyword == "dtype" && o.constant.is_string()) return o.constant.get<std::string>();
        return std::nullopt;
    };
    for (const KerasLayerNode& node : walk.layers) {
        std::vector<KerasOperand> all = node.operands;
        for (const auto& call : node.further_calls) all.insert(all.end(), call.begin(), call.end());
        const KerasOperand* integer = nullptr;
        bool float_operand = false;
        std::set<std::string> integer_dtypes;
        std::size_t tensor_operands = 0;
        for (const KerasOperand& o : all) {
            if (o.tensor) ++tensor_operands;
            if (o.tensor && integer_tensors.contains(o.tensor->layer)) {
                if (!integer) integer = &o;
                integer_dtypes.insert(integer_tensors.at(o.tensor->layer));
            } else if (o.tensor) {
                float_operand = true;
            }
        }
        if (const auto target = cast_target(node)) {
            // A cast to an integer type or bool gives integers, read as those of an Input are.
            if (!target->starts_with("float")) integer_tensors.emplace(node.name, *target);
            // Narrower integers cast to int64 / uint64 keep their values where the target holds
            // them all.
            if ((*target == "int64" || *target == "uint64") && integer && !float_operand) {
                const IntegerRange r = range_of(integer->tensor->layer), held = keras_held_integer_range(*target);
                if (r.first >= held.first && r.second <= held.second) integer_ranges.emplace(node.name, r);
            }
            continue;
        }
        if (!integer) continue;
        const std::string& source = integer->tensor->layer;
        const std::string& dtype = integer_tensors.at(source);
        const bool cast_to_float = node.class_name == "Rescaling" || node.class_name == "Normalization" ||
                                   node.class_name == "Dense";
        // A cast's own import checks the type it casts to.
        const bool cast = node.class_name == "Cast" || (node.class_name == "TFOpLambda" &&
                                                        node.config.contains("function") && node.config["function"] == "cast");
        if (cast) continue;
        static const std::set<std::string> merges = {"Add",     "Subtract", "Multiply",   "Average",
                                                     "Maximum", "Minimum",  "Concatenate"};
        if (cast_to_float || (merges.contains(node.class_name) && float_operand)) continue;
        if (node.class_name == "Embedding") continue;
        const auto carries = [&] {
            integer_tensors.emplace(node.name, dtype);
            carried_from.emplace(node.name, carried_from.contains(source) ? carried_from.at(source) : source);
            integer_layers.insert(node.name);
            if (const auto r = integer_ranges.find(source); r != integer_ranges.end())
                integer_ranges.emplace(node.name, r->second);
        };
        if (keras_integer_mover(node) && tensor_operands == 1) {
            carries();
            continue;
        }
        // A merge of integers of one type: its own type (Keras 3 promotes mixed integer types,
        // tf.keras 2 cannot build the merge).
        static const std::set<std::string> integer_merges = {"Add", "Subtract", "Multiply", "Maximum", "Minimum",
                                                             "Concatenate"};
        if ((integer_merges.contains(node.class_name) && integer_dtypes.size() > 1) || node.class_name == "Average") {
            const std::vector<std::string> steps =
                keras_promoted_integer_merge(node, model.is_keras_3, integer_tensors);
            const std::string& sum = steps.back();
            integer_promotions.emplace(node.name, sum);
            // Pairwise, where Keras' sum or product wraps its first operations in a narrower type
            // than the last (or to divide the sum).
            const bool arithmetic = node.class_name != "Maximum" && node.class_name != "Minimum" &&
                                    node.class_name != "Concatenate";
            if (node.class_name == "Average" || (arithmetic && steps.front() != sum))
                integer_chains.emplace(node.name, steps);
            if (node.class_name == "Average") continue;
            integer_tensors.emplace(node.name, sum);
            carried_from.emplace(node.name, carried_from.contains(source) ? carried_from.at(source) : source);
            integer_layers.insert(node.name);
            continue;
        }
        // int64 / uint64, held in 32 bits: exact where every result fits them, as the operands'
        // ranges show (a Maximum, Minimum or Concatenate always; a sum of narrower integers cast
        // up), TensorFlow's 64-bit arithmetic then wrapping nowhere either.
        std::string wide_refusal;
        if ((dtype == "int64" || dtype == "uint64") && integer_dtypes.size() == 1 &&
            (integer_merges.contains(node.class_name) || keras_integer_function(node))) {
            std::vector<IntegerRange> ranges;
            bool numbers = true;
            for (const KerasOperand& o : all) {
                if (o.tensor) {
                    ranges.push_back(range_of(o.tensor->layer));
                } else if (o.constant.is_number() && !keras_integer_constant_refusal(o.constant.get<double>(), dtype)) {
                    ranges.push_back({o.constant.get<double>(), o.constant.get<double>()});
                } else {
                    numbers = false;
                }
            }
            const std::string operation = keras_integer_operation(node);
            IntegerRange r = keras_integer_result_range(operation, ranges);
            if (operation == "sub" && ranges.size() == 2) {
                // Either order of the operands (a number first, `5 - x`).
                const IntegerRange other = keras_integer_result_range(operation, {ranges[1], ranges[0]});
                r = {std::min(r.first, other.first), std::max(r.second, other.second)};
            }
            const IntegerRange held = keras_held_integer_range(dtype);
            if (numbers && ranges.size() >= 2 && r.first >= held.first && r.second <= held.second) {
                carries();
                integer_ranges.insert_or_assign(node.name, r);
                continue;
            }
            if (numbers)
                wide_refusal = fmt::format(
                    "; {} is held in 32 bits, and these results range over [{:.0f}, {:.0f}], past {}'s (32 bits "
                    "would wrap them where TensorFlow's 64 do not)",
                    dtype, r.first, r.second, dtype == "int64" ? "int32" : "uint32");
        }
        if (integer_merges.contains(node.class_name) && integer_dtypes.size() == 1 &&
            keras_integer_arithmetic_dtype(dtype)) {
            carries();
            continue;
        }
        if (keras_integer_function(node) && !float_operand && integer_dtypes.size() == 1 &&
            keras_integer_arithmetic_dtype(dtype)) {
            // A Python number TensorFlow converts to the tensor's type (the + operator and tf.math
            // alike); one it cannot convert is refused with TensorFlow's reason.
            for (const KerasOperand& o : all) {
                if (o.tensor) continue;
                const std::optional<std::string> refusal =
                    o.constant.is_number() ? keras_integer_constant_refusal(o.constant.get<double>(), dtype)
                                           : std::optional<std::string>("a constant that is not one number");
                if (refusal)
                    throw NotImplementedError(fmt::format(
                        "Keras TFOpLambda layer '{}' ({}) of the {} tensor '{}' and a constant: {}", node.name,
                        node.config["function"].get<std::string>(), dtype, source, *refusal));
            }
            carries();
            continue;
        }
        const std::string input = carried_from.contains(source) ? carried_from.at(source) : source;
        const std::string why =
            !wide_refusal.empty() ? wide_refusal
            : node.class_name.find("Conv") != std::string::npos
                ? "; Keras' convolution fails on them (TensorFlow convolves a float32 kernel with float32 data only)"
            : integer_merges.contains(node.class_name) && integer_dtypes.size() > 1
                ? fmt::format("; a merge of integers of different types ({}) is not imported",
                              fmt::join(integer_dtypes, ", "))
            : integer_merges.contains(node.class_name)
                ? fmt::format("; integer merges are imported for int8 ... int32 and uint8 ... uint32, not {}", dtype)
                : std::string();
        throw NotImplementedError(fmt::format(
            "Keras layer '{}' ({}) reads the {} {}'{}'{}; integer inputs are read only by an Embedding, a "
            "Rescaling, a Normalization, a cast, a Dense, a merge with a float tensor (the layers that cast them "
            "in Keras), a layer that moves them or a merge of integers of one type{}",
            node.name, node.class_name, dtype, integer_inputs.contains(input) ? "input " : "output of ", input,
            input == source ? std::string() : fmt::format(" through '{}'", source), why));
    }
    // An integer tensor as float32, as Keras' cast gives it (exact up to 2^24).
    auto as_float = [&](const KerasLayerNode& node, const Output& x) -> Output {
        const AIFormatPtr f = x.layer->get_format(fmt::format("out_{}", x.slot), nullptr);
        if (!f || f->is_float()) return x;
        std::vector<AILayerDescription> chain;
        chain.push_back(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()));
        return add_chain(node, node.name + "_float", std::move(chain), {x}).front();
    };
    // A stateful recurrent layer given initial states in Keras 3 starts every run from those (its
    // kept states are never read): the layer as a plain one. tf.keras 2 starts it from them while
    // its kept states are all zero and from the kept states once any is nonzero: the kernels decide
    // so at each run, stacked cells together (tf.keras counts over all the cells' kept states).
    // A masked one giving its states runs giving its sequence apart, whose kernel gives the states
    // it carries (the kept or the given ones) for a sample whose steps are all masked.
    std::optional<KerasLayerNode> stateless;
    // The layers of stacked stateful cells given initial states (Keras 2), by the RNN's name.
    std::map<std::string, std::vector<AILayerPtr>> stacked_cells;
    auto carries_own_states = [&](const KerasLayerNode& node) {
        const auto set = [&](const char* key) {
            return node.config.contains(key) && node.config[key].is_boolean() && node.config[key].get<bool>();
        };
        static const std::set<std::string> recurrent = {"LSTM", "GRU", "SimpleRNN"};
        return !model.is_keras_3 && recurrent.contains(node.class_name) && set("stateful") && set("return_sequences");
    };
    auto starting_from_given_states = [&](const KerasLayerNode& node, const std::vector<Output>& inputs) -> const KerasLayerNode& {
        if (inputs.size() < 2 || !node.config.contains("stateful") || !node.config["stateful"].is_boolean() ||
            !node.config["stateful"].get<bool>())
            return node;
        if (!model.is_keras_3) return node;
        stateless = node;
        stateless->config["stateful"] = false;
        return *stateless;
    };
    auto scalar_of = [&](const KerasLayerNode& node, const std::string& name, double v) {
        AILayerDescription c;
        c.name = name;
        c.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
        return add_constant(node, std::move(c), NdArray::from_doubles({v}, {}, DType::Float32));
    };
    auto one_op = [&](const KerasLayerNode& node, const std::string& name, const char* op, const Output& a,
                      const Output& b) {
        std::vector<AILayerDescription> c;
        c.push_back(chain_step(AILayerType::ELTWISE, op));
        return add_chain(node, name, std::move(c), {a, b}).front();
    };
    // Of a (batch, steps) mask, 1 where some step of the sample is kept (or, given `step`, where
    // that step is kept), else 0: (batch, 1) floats.
    auto kept_rows = [&](const KerasLayerNode& node, const Output& mask, std::optional<std::int64_t> step) -> Output {
        if (!mask.shape || mask.shape->get_values().size() < 2)
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: Keras layer '{}' ({}): the states of a masked layer of unknown shapes", node.name,
                node.class_name));
        const ShapeValues m = mask.shape->get_values();
        const AIShapeMap steps = AIShape(m, true).get_shape_map()[1];
        Output read = as_float(node, mask);
        if (step) {
            std::vector<AILayerDescription> one;
            one.push_back(chain_step(AILayerType::SLICE));
            one.back().attributes->insert_or_assign("starts", slice_axis_map_value({{steps, *step}}));
            one.back().attributes->insert_or_assign("ends", slice_axis_map_value({{steps, *step + 1}}));
            read = add_chain(node, node.name + "_step_mask", std::move(one), {read}).front();
        }
        std::vector<AILayerDescription> chain;
        chain.push_back(chain_step(AILayerType::ELTWISE, "not_equal", std::make_shared<AIFormat>(AIFormatType::BOOL, 8)));
        if (!step) {
            AILayerDescription any = chain_step(AILayerType::REDUCE, "any", std::make_shared<AIFormat>(AIFormatType::BOOL, 8));
            any.attributes->insert_or_assign("axes", Value(ValueList{axis_value(steps)}));
            any.attributes->insert_or_assign("keepdims", Value(std::int64_t{1}));
            chain.push_back(std::move(any));
        }
        chain.push_back(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()));
        chain.push_back(keras_reshape_step("", {std::max<std::int64_t>(m[0], 1), 1}));
        return add_chain(node, node.name + (step ? "_step_kept" : "_any_kept"), std::move(chain),
                         {read, scalar_of(node, node.name + "_step_masked", 0.0)})
            .front();
    };
    auto any_kept = [&](const KerasLayerNode& node, const Output& mask) { return kept_rows(node, mask, std::nullopt); };
    // Keras' hidden state of a masked layer given initial states, where every step of a sample is
    // masked, is its initial one (the kernels give the last output, zeros there):
    // h = state * any + h0 * (1 - any), any = 1 where some step is kept (exact either way).
    auto keep_initial_state = [&](const KerasLayerNode& node, const Output& mask, const Output& h0,
                                  const Output& state) -> Output {
        if (!h0.shape)
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: Keras layer '{}' ({}): the states of a masked layer of unknown shapes", node.name,
                node.class_name));
        const Output kept = any_kept(node, mask);
        const Output none = one_op(node, node.name + "_none_kept", "sub", scalar_of(node, node.name + "_one", 1.0), kept);
        const Output ran = one_op(node, node.name + "_state_ran", "mul", state, kept);
        const Output held = one_op(node, node.name + "_state_held", "mul", h0, none);
        Output mended = one_op(node, node.name + "_state", "add", ran, held);
        mended.shape = state.shape;
        return mended;
    };
    // A masked layer's last output from its last hidden state: that state where some step of the
    // sample is kept (the output of the last one kept), zeros where every step is masked (exact).
    auto last_output = [&](const KerasLayerNode& node, const Output& mask, const Output& state) -> Output {
        Output out = one_op(node, node.name + "_last_output", "mul", state, any_kept(node, mask));
        out.shape = state.shape;
        return out;
    };
    // With zero_output_for_mask Keras' last output is the output of the last step run (the
    // first of a layer run backwards), zeros where that step is masked: the last output times
    // 1 where it is kept, 0 where not (exact).
    auto last_step_output = [&](const KerasLayerNode& node, const Output& mask, bool backwards,
                                const Output& last) -> Output {
        const std::int64_t steps = mask.shape && mask.shape->get_values().size() >= 2 ? mask.shape->get_values()[1] : 0;
        Output out = one_op(node, node.name + "_last_step_output", "mul", last,
                            kept_rows(node, mask, backwards ? 0 : std::max<std::int64_t>(steps - 1, 0)));
        out.shape = last.shape;
        return out;
    };
    // Keras 3's Multiply, Maximum and Minimum of masked (batch, steps, features) inputs, each mask m
    // (batch, steps, 1) broadcast over the features (keras/src/layers/merging/multiply.py and
    // base_merge.py's _apply_merge_op_and_or_mask, 3.4 on). Multiply: each masked input 1 where its
    // mask is 0, the product, and where every input is masked, 0 where none of their masks holds.
    // Maximum / Minimum, input by input: a masked input takes the merge so far where its mask is 0,
    // the merge so far takes the input where the masks so far are all 0 (their OR, while every input
    // so far is masked), then the maximum / minimum. where(m, a, b) = a * m + b * (1 - m), exact.
    auto keras3_masked_merge = [&](const KerasLayerNode& node, const std::vector<Output>& inputs,
                                   const std::map<std::size_t, std::string>& sources) -> Output {
        for (const Output& x : inputs)
            if (!x.shape || x.shape->get_values().size() != 3)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' ({}) takes a mask over other than (batch, steps, features) inputs",
                    node.name, node.class_name));
        int made = 0;
        auto op = [&](const char* operation, const Output& a, const Output& b) {
            std::vector<AILayerDescription> chain;
            chain.push_back(chain_step(AILayerType::ELTWISE, operation));
            return add_chain(node, fmt::format("{}_masked_{}", node.name, made++), std::move(chain), {a, b}).front();
        };
        const Output one = scalar_of(node, node.name + "_masked_one", 1.0);
        auto where = [&](const Output& m, const Output& a, const Output& b) {
            return op("add", op("mul", a, m), op("mul", b, op("sub", one, m)));
        };
        const bool product = node.class_name == "Multiply";
        const char* merge = product ? "mul" : node.class_name == "Maximum" ? "max" : "min";
        const bool every_masked = sources.size() == inputs.size();
        std::optional<Output> out, kept;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            std::optional<Output> m;
            if (const auto source = sources.find(k); source != sources.end()) m = float_mask(source->second);
            Output x = inputs[k];
            if (product && m) x = where(*m, x, one);
            if (!product && out) {
                if (m) x = where(*m, x, *out);
                if (kept) out = where(*kept, *out, x);
            }
            // The OR of the masks so far; none once an input has none.
            kept = !out ? m : m && kept ? std::optional<Output>(op("max", *kept, *m)) : std::nullopt;
            out = out ? op(merge, *out, x) : x;
        }
        if (product && every_masked) out = op("mul", *out, *kept);
        out->shape = inputs.front().shape;
        return *out;
    };
    // Keras 2's time_major layer takes its mask steps first, as its input: the kernels read it
    // sample by sample. A batch of one sequence: (steps, 1[, 1]) is (1, steps[, 1]) in memory; of
    // several, the steps and the sequences swap places.
    auto mask_by_sample = [&](const KerasLayerNode& node, const Output& mask) -> Output {
        const ShapeValues m = mask.shape ? mask.shape->get_values() : ShapeValues{};
        if (m.size() != 2 && m.size() != 3)
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: Keras layer '{}' ({}) is time_major and takes a mask of unknown shape", node.name,
                node.class_name));
        if (m[1] == 1) {
            std::vector<std::int64_t> by_sample{1, m[0]};
            if (m.size() == 3) by_sample.push_back(m[2]);
            std::vector<AILayerDescription> chain;
            chain.push_back(keras_reshape_step("", by_sample));
            return add_chain(node, node.name + "_mask_by_sample", std::move(chain), {mask}).front();
        }
        std::vector<std::int64_t> perm{1, 0};
        if (m.size() == 3) perm.push_back(2);
        return add_transpose(node, node.name + "_mask_by_sample", perm, mask);
    };
    // A Keras cast to another type than float32. From float: truncated toward zero (saturated,
    // where TensorFlow's result is not defined); to bool: "not zero"; from integers or bool to a
    // type that holds all their values: the same values; to float16: float32 rounded to
    // binary16. A narrowing integer cast wraps a value out of range, as Keras does.
    auto cast_to = [&](const KerasLayerNode& node, const Output& x, const std::string& target) -> Output {
        const std::string what = fmt::format("Keras layer '{}' ({})", node.name, node.class_name);
        AILayerDescription d = Cast::keras_cast(what, target);
        const AIFormatPtr f = x.layer->get_format(fmt::format("out_{}", x.slot), nullptr);
        const AIFormatPtr to = d.formats.at("out_0");
        if (!f || !(f->is_float() || f->is_non_quantized_integer() || f->is_bool()))
            throw NotImplementedError(fmt::format("{}: a cast of a tensor that is neither float32, integer nor bool", what));
        if (to->is_float() && !d.attributes->contains(Cast::kToFloat16) && !d.attributes->contains(Cast::kToBfloat16))
            return as_float(node, x);
        if (to->is_float()) {
            std::vector<AILayerDescription> chain;
            chain.push_back(std::move(d));
            return add_chain(node, node.name, std::move(chain), {as_float(node, x)}).front();
        }
        if (f->is_non_quantized_integer() && !to->is_bool()) {
            const bool holds = f->is_signed() ? to->is_signed() && to->get_bit_size() >= f->get_bit_size()
                                              : to->get_bit_size() > f->get_bit_size() ||
                                                    (!to->is_signed() && to->get_bit_size() == f->get_bit_size());
            // Keras (TensorFlow) keeps the low bits of a value out of range, as numpy's astype does.
            if (!holds) d.attributes->insert_or_assign(Cast::kWrapIntegers, Value(true));
            if (f->get_numpy_format() == to->get_numpy_format()) return x;
        }
        if (f->is_bool() && to->is_bool()) return x;
        std::vector<AILayerDescription> chain;
        chain.push_back(std::move(d));
        return add_chain(node, node.name, std::move(chain), {x}).front();
    };
    // A TFOpLambda function of each element alone (arithmetic, an activation) whose tensors are
    // all TensorFlow scalars and whose constants are numbers: its result is a scalar too.
    auto elementwise_of_scalars = [&](const KerasLayerNode& node, const std::vector<Output>& inputs) {
        if (!tf_op_lambda_layer(node.config["function"].get<std::string>())) return false;
        bool tensor = false;
        for (const KerasOperand& o : node.operands)
            if (!o.tensor && !o.constant.is_number()) return false;
        for (const Output& x : inputs) {
            if (!x.layer || x.layer->get_type_enum() == AILayerType::PLACEHOLDER) continue;
            if (!scalar_layers.contains(x.layer.get()) || x.slot != 0) return false;
            tensor = true;
        }
        return tensor;
    };
    for (const KerasLayerNode& node : walk.layers) {
        keras_importer_debug(_logger, fmt::format("-->Keras layer {} ({})", node.name, node.class_name));
        integer_out = nullptr;
        std::vector<Output> inputs;
        std::vector<std::size_t> constant_at;
        // The first input, when it comes channel last from a layer whose transpose back this
        // layer's own move to channels last would undo.
        ChannelLast* already_last = nullptr;
        if (!node.operands.empty() && node.operands.front().tensor)
            if (ChannelLast* cl = channel_last_input(*node.operands.front().tensor)) {
                const auto move = keras_channel_move(node, cl->back.size());
                bool undoes = move && move->to_last.size() == cl->back.size();
                for (std::size_t i = 0; undoes && i < move->to_last.size(); ++i)
                    undoes = cl->back[static_cast<std::size_t>(move->to_last[i])] == static_cast<std::int64_t>(i);
                if (undoes) already_last = cl;
            }
        // An elementwise layer whose inputs all come channel last, alike: it runs on them as they
        // are, and its output is channel last too.
        ChannelLast* elementwise_last = nullptr;
        if (!already_last && keras_elementwise(node)) {
            for (const KerasOperand& operand : node.operands) {
                ChannelLast* cl = operand.tensor ? channel_last_input(*operand.tensor) : nullptr;
                if (!cl || (elementwise_last && (cl->back != elementwise_last->back ||
                                                 !(*cl->tensor.shape == *elementwise_last->tensor.shape)))) {
                    elementwise_last = nullptr;
                    break;
                }
                if (!elementwise_last) elementwise_last = cl;
            }
        }
        // A TFOpLambda's arguments that are no operand of its layer (an axis, a shape) are read
        // by its plan.
        std::vector<bool> operand_fed(node.operands.size(), true);
        // An attention layer's call options and mask list are read by its own import.
        const bool attention = node.class_name == "Attention" || node.class_name == "AdditiveAttention" ||
                               node.class_name == "MultiHeadAttention";
        if (attention)
            for (std::size_t k = 0; k < node.operands.size(); ++k) operand_fed[k] = node.operands[k].keyword.empty();
        if (node.class_name == "TFOpLambda") {
            operand_fed.assign(node.operands.size(), false);
            for (const std::size_t k : tf_op_lambda_inputs(node, node.config["function"].get<std::string>()))
                operand_fed[k] = true;
        }
        // The tensors first: a constant operand's batch-led shape depends on their rank.
        std::vector<std::pair<std::size_t, const KerasOperand*>> constants;
        for (std::size_t k = 0; k < node.operands.size(); ++k) {
            const KerasOperand& operand = node.operands[k];
            if (!operand_fed[k]) continue;
            if (operand.tensor && (elementwise_last || (already_last && inputs.empty()))) {
                inputs.push_back(channel_last_of.at(operand.tensor->layer).tensor);
                continue;
            }
            if (operand.tensor) {
                inputs.push_back(resolve(node, *operand.tensor));
            } else {
                constants.emplace_back(inputs.size(), &operand);
                inputs.push_back({});
            }
        }
        // The widest tensor operand: TensorFlow broadcasts from the last axis.
        const ShapeValues* widest = nullptr;
        for (const Output& o : inputs)
            if (o.layer && o.shape && (!widest || o.shape->get_values().size() > widest->size()))
                widest = &o.shape->get_values();
        for (const auto& [k, operand] : constants) {
            // A TFOpLambda's constant operand: a Placeholder made here. Of fewer axes than the
            // tensor it is behind a batch of one; of as many or more, its first axis is the
            // result's batch (a scalar added to a tensor of the batch axis alone stays of that
            // one axis).
            const NdArray values = constant_array(operand->constant, node.name);
            AILayerDescription p;
            p.name = fmt::format("{}_constant_{}", node.name, k);
            const auto rank = static_cast<std::size_t>(values.ndim());
            const bool batch_led = widest && !widest->empty() && (rank >= widest->size() || widest->size() == 1);
            if (batch_led && rank > 0 && values.dim(0) != 1 && (rank > widest->size() || values.dim(0) != widest->front()))
                throw NotImplementedError(fmt::format(
                    "Keras TFOpLambda layer '{}': a constant operand of shape {} with a tensor of shape {} (it would "
                    "make a batch of {})",
                    node.name, fmt::format("[{}]", fmt::join(values.shape(), ",")),
                    fmt::format("[{}]", fmt::join(*widest, ",")), values.dim(0)));
            if (integer_layers.contains(node.name) && integer_tensors.contains(node.name)) {
                // A number with integers: of their type (checked in range before).
                const std::string& dtype = integer_tensors.at(node.name);
                p.formats.insert_or_assign("out_0", Cast::keras_cast(node.name, dtype).formats.at("out_0"));
                // int64 / uint64 held in 32 bits.
                const std::string held = dtype == "int64" ? "int32" : dtype == "uint64" ? "uint32" : dtype;
                inputs[k] = add_constant(node, std::move(p), values.astype(*dtype_from_name(held)), batch_led);
                continue;
            }
            inputs[k] = add_constant(node, std::move(p), values, batch_led);
        }

        // A merge made pairwise, as Keras' merges apply their operation: each step on the result
        // so far and the next operand, both cast (widening, exact) to the step's type, wrapping as
        // TensorFlow's integers do. An Average then divides the sum by the count as TensorFlow's
        // `/` does, in float (float64 for 32-bit sums, computed in float32 here as the other float
        // tensors are).
        if (const auto chain_of = integer_chains.find(node.name); chain_of != integer_chains.end()) {
            static const std::map<std::string, const char*> operations = {
                {"Add", "add"}, {"Average", "add"}, {"Subtract", "sub"}, {"Multiply", "mul"}};
            const char* operation = operations.at(node.class_name);
            const bool average = node.class_name == "Average";
            const std::vector<std::string>& steps = chain_of->second;
            Output result = inputs.front();
            for (std::size_t k = 1; k < inputs.size(); ++k) {
                const std::string& type = steps[k - 1];
                const Output a = cast_to(node, result, type), b = cast_to(node, inputs[k], type);
                const AIFormatPtr f = a.layer->get_format(fmt::format("out_{}", a.slot), nullptr);
                std::vector<AILayerDescription> chain;
                chain.push_back(chain_step(AILayerType::ELTWISE, operation, f));
                const bool last = k + 1 == inputs.size() && !average;
                result = add_chain(node, last ? node.name : fmt::format("{}_{}", node.name, k), std::move(chain),
                                   {a, b})
                             .front();
            }
            if (average) {
                AILayerDescription count;
                count.name = node.name + "_count";
                count.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
                const Output n = add_constant(node, std::move(count),
                                              NdArray::from_doubles({static_cast<double>(inputs.size())}, {},
                                                                    DType::Float32));
                std::vector<AILayerDescription> chain;
                chain.push_back(chain_step(AILayerType::ELTWISE, "div"));
                result = add_chain(node, node.name, std::move(chain), {as_float(node, result), n}).front();
            }
            outputs_of[node.name] = {result};
            _tensor_to_layer_index[node.name] = {result.layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        // Integers of several types cast first to the one their merge computes in (widening,
        // exact), as Keras 3's ops do.
        if (const auto to = integer_promotions.find(node.name); to != integer_promotions.end())
            for (Output& x : inputs)
                if (x.layer) x = cast_to(node, x, to->second);
        // Keras' Rescaling and Normalization compute on their input cast to float32.
        static const std::set<std::string> promoting = {"Rescaling", "Normalization", "Dense",   "Add",
                                                        "Subtract",  "Multiply",      "Average", "Maximum",
                                                        "Minimum",   "Concatenate"};
        if (promoting.contains(node.class_name) && !integer_layers.contains(node.name))
            for (Output& x : inputs) x = as_float(node, x);
        integer_out = nullptr;
        if (integer_layers.contains(node.name))
            for (const Output& x : inputs)
                if (x.layer)
                    if (const AIFormatPtr f = x.layer->get_format(fmt::format("out_{}", x.slot), nullptr);
                        f && f->is_non_quantized_integer()) {
                        integer_out = f;
                        break;
                    }
        // Keras 3 from 3.4 on merges a Multiply's / Maximum's / Minimum's masked inputs without their
        // masked values, whether or not a later layer reads the mask (built below); before 3.4 it
        // merges the values as they are.
        const bool masked_merge = [&] {
            if (!combined_masks.contains(node.name) || !model.is_keras_3 ||
                (node.class_name != "Multiply" && node.class_name != "Maximum" && node.class_name != "Minimum"))
                return false;
            const auto version = keras_major_minor_version(model.keras_version);
            return !version || *version >= std::pair<int, int>{3, 4};
        }();
        std::map<std::string, std::string> combined_readers;
        if (combined_masks.contains(node.name))
            combined_readers = keras_mask_consumers(walk, node, &combined_masks);
        if (const auto into = combined_masks.find(node.name);
            into != combined_masks.end() && (!combined_readers.empty() || combined_from(node.name))) {
            // tf.keras 2's mask of a merge: its inputs' masks AND-ed (an unmasked input's counts as
            // all kept); of a Concatenate: the per-input masks (all kept for an unmasked input)
            // joined along its axis, AND-ed over the features. Keras 3 from 3.4 on OR-s them: a
            // merge has no mask once an input has none, a Concatenate counts an unmasked input's
            // features as kept. The readers after it take that one; with none, no mask is made.
            const bool or_masks = model.is_keras_3;
            if (or_masks) {
                const auto version = keras_major_minor_version(model.keras_version);
                if (!version || *version < std::pair<int, int>{3, 4})
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Keras layer '{}' ({}) takes a mask in a model of Keras '{}' (Keras 3 releases "
                        "before 3.4 combine merged masks otherwise; built for 3.4 and later)",
                        node.name, node.class_name, model.keras_version));
            }
            std::vector<ShapeValues> sizes;
            for (const Output& x : inputs) {
                if (!x.shape || x.shape->get_values().size() != 3 || inputs.size() != node.operands.size())
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Keras layer '{}' ({}) takes a mask over other than (batch, steps, features) "
                        "inputs",
                        node.name, node.class_name));
                sizes.push_back(x.shape->get_values());
            }
            std::int64_t axis = 2;
            if (node.class_name == "Concatenate") {
                axis = node.config.contains("axis") && node.config["axis"].is_number_integer()
                           ? node.config["axis"].get<std::int64_t>()
                           : -1;
                if (axis < 0) axis += 3;
                if (axis < 0 || axis > 2)
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Keras layer '{}' (Concatenate) takes a mask and joins along axis {}",
                        node.name, node.config.value("axis", -1)));
            }
            std::vector<Output> masks;
            for (std::size_t k = 0; k < inputs.size(); ++k) {
                if (const auto source = into->second.find(k); source != into->second.end()) {
                    masks.push_back(float_mask(source->second));
                    continue;
                }
                if (axis == 2 && !or_masks) continue;
                // An unmasked input's steps are all kept: a constant of ones, (batch, steps, 1).
                AILayerDescription p;
                p.name = fmt::format("{}_kept_{}", node.name, k);
                p.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
                const std::int64_t batch = std::max<std::int64_t>(sizes[k][0], 1);
                masks.push_back(add_constant(
                    node, std::move(p),
                    NdArray::from_doubles(std::vector<double>(static_cast<std::size_t>(batch * sizes[k][1]), 1.0),
                                          {batch, sizes[k][1], 1}, DType::Float32),
                    true));
            }
            // A merge broadcasting its inputs' steps: tf.keras concatenates the masks to AND them, so
            // masks of other step counts, or one of fewer steps than the output, it cannot run (an
            // unmasked input of one step broadcast takes no part). Keras 3 broadcasts them as it ORs.
            if (axis == 2 && !or_masks) {
                std::int64_t out_steps = 0;
                for (const ShapeValues& v : sizes) out_steps = std::max(out_steps, v[1]);
                for (const auto& [k, source] : into->second)
                    if (k < sizes.size() && sizes[k][1] != out_steps)
                        throw NotImplementedError(fmt::format(
                            "NOT IMPLEMENTED: Keras layer '{}' ({}) takes a mask of {} step{} into an output of {} "
                            "steps (tf.keras cannot run it: it joins the masks as they are)",
                            node.name, node.class_name, sizes[k][1], sizes[k][1] == 1 ? "" : "s", out_steps));
            }
            Output mask = masks.front();
            // Joined along the steps, or along the batch (each sequence keeping its own mask).
            if (axis != 2) {
                KerasLayerNode join = node;
                join.class_name = "Concatenate";
                join.config = json{{"name", node.name + "_mask"}, {"axis", axis}};
                join.name = node.name + "_mask";
                mask = add_chain(node, node.name + "_mask", import_node(join, {}, masks), masks).front();
            } else {
                for (std::size_t k = 1; k < masks.size(); ++k) {
                    std::vector<AILayerDescription> chain;
                    chain.push_back(chain_step(AILayerType::ELTWISE, or_masks ? "max" : "mul"));
                    mask = add_chain(node, node.name + "_mask", std::move(chain), {mask, masks[k]}).front();
                }
            }
            float_mask_of.insert_or_assign(node.name, mask);
            for (const auto& [consumer, source] : combined_readers)
                (is_pool(consumer) ? pool_mask_of : step_mask_of).insert_or_assign(consumer, mask);
        }
        if (masked_merge) {
            outputs_of[node.name] = {keras3_masked_merge(node, inputs, combined_masks.at(node.name))};
            _tensor_to_layer_index[node.name] = {outputs_of[node.name].front().layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        // A Normalization keeping other axes than the last (axis 1 of an image, axes (1, 2)):
        // Keras' own arithmetic on the statistics broadcast over the other axes.
        if (node.class_name == "Normalization" && inputs.size() == 1 && inputs.front().shape) {
            const Output x = inputs.front();
            if (auto stats = normalization_statistics(node, x.shape->get_values(), weights_of(node.weights_key()))) {
                std::vector<Output> current = {x};
                auto step = [&](const std::string& name, const char* op, NdArray values) {
                    AILayerDescription p;
                    p.name = node.name + "_" + name;
                    p.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
                    const Output constant = add_constant(node, std::move(p), values);
                    std::vector<AILayerDescription> chain;
                    chain.push_back(chain_step(AILayerType::ELTWISE, op));
                    const bool last = std::string(op) == (stats->invert ? "add" : "div");
                    current = add_chain(node, last ? node.name : node.name + "_" + op, std::move(chain),
                                        {current.front(), constant});
                };
                // (x - mean) / d, or mean + x * d with invert, d = max(sqrt(variance), 1e-7).
                if (stats->invert) {
                    step("deviation", "mul", stats->deviation);
                    step("mean", "add", stats->mean);
                } else {
                    step("mean", "sub", stats->mean);
                    step("deviation", "div", stats->deviation);
                }
                outputs_of[node.name] = current;
                _tensor_to_layer_index[node.name] = {current.front().layer->get_name(), 0};
                keras_importer_debug(_logger, "<--");
                continue;
            }
        }
        // Keras 3 ops.cast to float32: of an integer tensor a conversion, of a float32 one nothing.
        if (node.class_name == "Cast" && inputs.size() == 1) {
            (void)import_node(node, weights_of(node.weights_key()), inputs);  // refuses another type by name
            const AIFormatPtr f = inputs.front().layer->get_format(fmt::format("out_{}", inputs.front().slot), nullptr);
            if (!f || !(f->is_float() || f->is_non_quantized_integer() || f->is_bool()))
                throw NotImplementedError(fmt::format("Keras operation '{}' (Cast) of a tensor that is neither float32 "
                                                      "nor integer", node.name));
            const Output cast = cast_to(node, inputs.front(), node.config["dtype"].get<std::string>());
            outputs_of[node.name] = {cast};
            _tensor_to_layer_index[node.name] = {cast.layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }

        if (node.class_name == "TensorFlowOpLayer") {
            KerasTfOpLayer raw;
            raw.name = node.name;
            raw.op = tf_op_type(node);
            if (node.config.contains("constants") && node.config["constants"].is_object())
                for (const auto& [key, value] : node.config["constants"].items()) {
                    std::int64_t position = -1;
                    try {
                        position = std::stoll(key);
                    } catch (const std::exception&) {
                    }
                    if (position < 0 || std::to_string(position) != key)
                        throw ValueError(fmt::format("{}: TensorFlowOpLayer layer '{}' has a constant for operand '{}'",
                                                     invalid_keras_file_message(model.path), node.name, key));
                    raw.constants.insert_or_assign(position, constant_array(value, node.name));
                }
            if (const json& def = node.config["node_def"]; def.contains("attr") && def["attr"].is_object()) {
                for (const auto& [key, value] : def["attr"].items()) {
                    if (value.is_object() && value.contains("i")) {
                        // A NodeDef in JSON form holds its 64-bit integers as text.
                        const json& i = value["i"];
                        std::int64_t v = 0;
                        bool ok = i.is_number_integer();
                        if (ok) {
                            v = i.get<std::int64_t>();
                        } else if (i.is_string()) {
                            try {
                                std::size_t used = 0;
                                v = std::stoll(i.get<std::string>(), &used);
                                ok = used == i.get<std::string>().size();
                            } catch (const std::exception&) {
                            }
                        }
                        if (!ok)
                            throw ValueError(fmt::format("{}: TensorFlowOpLayer layer '{}' has attribute '{}' = {}, not an integer",
                                                         invalid_keras_file_message(model.path), node.name, key, i.dump()));
                        raw.int_attrs.insert_or_assign(key, v);
                    } else if (value.is_object() && value.contains("b")) {
                        if (!value["b"].is_boolean())
                            throw ValueError(fmt::format("{}: TensorFlowOpLayer layer '{}' has attribute '{}' = {}, not a boolean",
                                                         invalid_keras_file_message(model.path), node.name, key, value["b"].dump()));
                        raw.bool_attrs.insert_or_assign(key, value["b"].get<bool>());
                    } else if (value.is_object() && value.contains("type") && value["type"].is_string()) {
                        raw.type_attrs.insert_or_assign(key, value["type"].get<std::string>());
                    }
                }
            }
            std::vector<KerasTfOpInput> refs;
            for (std::size_t k = 0; k < node.operands.size(); ++k) {
                const KerasOperand& operand = node.operands[k];
                if (!operand.tensor) continue;
                if (refs.empty() && k < inputs.size() && inputs[k].shape) raw.input_shape = inputs[k].shape->get_values();
                refs.push_back({operand.tensor->layer, operand.tensor->tensor});
            }
            const LayerClassInfo& cls = tf_op_class(node);
            std::vector<KerasTfOpRecord> records;
            try {
                records = cls.hook(&LayerClassInfo::import_keras_tensorflow_op_layer)(_logger, raw, refs);
            } catch (const ValueError& e) {
                throw ValueError(fmt::format("{}: Keras layer '{}' (TensorFlowOpLayer {}): {}",
                                             invalid_keras_file_message(model.path), node.name, raw.op, e.message()));
            } catch (const NotImplementedError& e) {
                throw NotImplementedError(fmt::format("Keras layer '{}' (TensorFlowOpLayer {}): {}", node.name, raw.op,
                                                      e.message()));
            }
            ai_assert(!records.empty(), "a TensorFlowOpLayer import gave no layer");
            // The records' own layers (each output with its shape), by the names they refer to
            // each other with.
            std::map<std::string, std::vector<Output>> made;
            // The Keras layer's tensors, by tensor index, from the records that name them.
            std::map<int, Output> tensors;
            Output last;
            for (KerasTfOpRecord& r : records) {
                std::vector<Output> ins;
                for (const KerasTfOpInput& ref : r.inputs) {
                    if (const auto it = made.find(ref.layer); it != made.end()) {
                        ai_assert(ref.index >= 0 && static_cast<std::size_t>(ref.index) < it->second.size(),
                                  "a TensorFlowOpLayer record reads an output its producer does not have");
                        ins.push_back(it->second[static_cast<std::size_t>(ref.index)]);
                        continue;
                    }
                    const auto at = std::find(refs.begin(), refs.end(), ref);
                    ai_assert(at != refs.end(), "a TensorFlowOpLayer record reads an input the layer does not have");
                    ins.push_back(inputs[static_cast<std::size_t>(at - refs.begin())]);
                }
                AILayerDescription d = std::move(r.description);
                const std::string own = d.name;
                d.original_layer_type = node.class_name;
                d.corresponding_name = {node.name};
                std::vector<Output> outs;
                if (d.layer_type == AILayerType::PLACEHOLDER && d.params.size() == 1 && d.params[0].value.is_array()) {
                    const NdArray values = *d.params[0].value.as_array();
                    d.params.clear();
                    outs.push_back(add_constant(node, std::move(d), values));
                } else {
                    d.name = Importer::_deduplicate_name(sanitize_name(d.name), assigned);
                    assigned.insert(d.name);
                    d.original_id = keras_layer_id(node);
                    AILayerPtr layer = add(std::move(d), ins);
                    const ShapeList shapes = output_shapes(layer, ins);
                    const std::size_t n = std::max<std::size_t>({1, shapes.size(), r.tensors.size()});
                    for (std::size_t s = 0; s < n; ++s)
                        outs.push_back({layer, static_cast<int>(s), s < shapes.size() ? shapes[s] : nullptr});
                }
                for (std::size_t s = 0; s < r.tensors.size(); ++s) {
                    ai_assert(s < outs.size() && r.tensors[s] >= 0 && !tensors.contains(r.tensors[s]),
                              "a TensorFlowOpLayer record names a tensor twice or an output its layer does not have");
                    tensors[r.tensors[s]] = outs[s];
                }
                last = outs.front();
                made[own] = std::move(outs);
            }
            if (tensors.empty()) tensors[0] = last;
            std::vector<Output> keras_tensors;
            for (const auto& [t, o] : tensors) {
                ai_assert(t == static_cast<int>(keras_tensors.size()), "a TensorFlowOpLayer import leaves a tensor out");
                keras_tensors.push_back(o);
            }
            _tensor_to_layer_index[node.name] = {keras_tensors.front().layer->get_name(), keras_tensors.front().slot};
            outputs_of[node.name] = std::move(keras_tensors);
            keras_importer_debug(_logger, "<--");
            continue;
        }

        const std::size_t given_inputs = inputs.size();
        std::vector<AILayerDescription> descriptions;
        // A masked recurrent layer given initial states that gives its states: (its mask, the
        // initial hidden state) for the state kept where every step is masked.
        std::optional<std::pair<Output, Output>> held_states;
        // A masked stateful layer run giving its sequence for its states: its mask, for its last output.
        std::optional<Output> last_of_sequence;
        // A masked layer with zero_output_for_mask giving its last output: the mask it runs by,
        // and whether it runs backwards.
        std::optional<std::pair<Output, bool>> zero_unless_last_kept;
        bool scalar_call = false;  // a TFOpLambda giving a scalar, held as one element
        const std::vector<KerasWeight>& node_weights = weights_of(node.weights_key());
        if (node.class_name == "Masking") {
            // Keras' Masking: the steps whose features all equal mask_value are masked (their
            // features zeroed); the recurrent layers the mask reaches skip them.
            if (inputs.size() != 1 || !inputs.front().shape || inputs.front().shape->get_values().size() != 3)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' (Masking) over other than one (batch, steps, features) input",
                    node.name));
            const json& v = node.config.contains("mask_value") ? node.config["mask_value"] : json(0.0);
            if (!v.is_number())
                throw InvalidModelError(fmt::format("Keras layer '{}' (Masking): mask_value {} is not a number", node.name,
                                                    v.dump()));
            const Output x = inputs.front();
            AILayerDescription p;
            p.name = node.name + "_mask_value";
            p.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
            const Output value =
                add_constant(node, std::move(p), NdArray::from_doubles({v.get<double>()}, {}, DType::Float32));
            std::vector<AILayerDescription> chain;
            chain.push_back(chain_step(AILayerType::ELTWISE, "not_equal", std::make_shared<AIFormat>(AIFormatType::BOOL, 8)));
            const ShapeMap map = AIShape(x.shape->get_values(), true).get_shape_map();
            AILayerDescription any =
                chain_step(AILayerType::REDUCE, "any", std::make_shared<AIFormat>(AIFormatType::BOOL, 8));
            any.attributes->insert_or_assign("axes", Value(ValueList{axis_value(map[2])}));
            any.attributes->insert_or_assign("keepdims", Value(std::int64_t{1}));
            chain.push_back(std::move(any));
            chain.push_back(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()));
            const Output kept = add_chain(node, node.name + "_mask", std::move(chain), {x, value}).front();
            std::vector<AILayerDescription> times;
            times.push_back(chain_step(AILayerType::ELTWISE, "mul"));
            const std::vector<Output> current = add_chain(node, node.name, std::move(times), {x, kept});
            for (const auto& [consumer, source] : keras_mask_consumers(walk, node, &combined_masks))
                (is_pool(consumer) ? pool_mask_of : step_mask_of).insert_or_assign(consumer, kept);
            float_mask_of.insert_or_assign(node.name, kept);
            outputs_of[node.name] = current;
            _tensor_to_layer_index[node.name] = {current.front().layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        if (attention) {
            // Keras' Attention (dot or concat scores) and AdditiveAttention over (batch, steps,
            // features) inputs [query, value(, key)]: scores (batch, Tq, Tv), each padding place
            // (a masked value step; a later step under use_causal_mask) less 1e9, a softmax over the
            // value steps, their weighted sum of the value, times the query's mask.
            const std::string& cls = node.class_name;
            std::int64_t batch = 1;
            auto step = [&](AILayerDescription d, const std::string& suffix, const std::vector<Output>& from) {
                std::vector<AILayerDescription> chain;
                chain.push_back(std::move(d));
                return add_chain(node, node.name + suffix, std::move(chain), from).front();
            };
            auto constant = [&](const std::string& suffix, const NdArray& values) {
                AILayerDescription p;
                p.name = node.name + suffix;
                p.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
                return add_constant(node, std::move(p), values);
            };
            auto activation = [&](const std::string& kind, const std::string& suffix, const Output& x) {
                KerasLayerNode act = node;
                act.class_name = kind == "softmax" ? "Softmax" : "Activation";
                act.config = kind == "softmax" ? json{{"name", node.name + suffix}, {"axis", -1}, {"dtype", "float32"}}
                                               : json{{"name", node.name + suffix}, {"activation", kind}, {"dtype", "float32"}};
                return add_chain(node, node.name + suffix, import_node(act, no_weights, {x}), {x}).front();
            };
            auto product = [&](const std::string& suffix, const Output& a, const Output& b, bool transb) {
                AILayerDescription d;
                d.layer_type = AILayerType::GEMM;
                d.original_layer_type = std::string("MatMul");
                d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                                   {"beta", Value(1.0)},
                                                                   {"transa", Value(0)},
                                                                   {"transb", Value(transb ? 1 : 0)},
                                                                   {"transout", Value(false)},
                                                                   {"keep_num_dims", Value(true)}});
                return step(std::move(d), suffix, {a, b});
            };
            // Each mask as 0 / 1 floats of `shape`: a mask's steps are those of its tensor that are
            // not zero (ids, booleans, a Masking layer's kept steps).
            // `binary` false: the mask's values as float32 (Keras multiplies the output by the
            // query mask cast so; a given mask of other values than 0 and 1 scales it).
            auto kept_of = [&](const Output& m, std::int64_t steps, const ShapeValues& shape, const std::string& suffix,
                               bool binary = true) {
                std::int64_t count = 1;
                if (m.shape)
                    for (const std::int64_t d : m.shape->get_values()) count *= d;
                if (!m.shape || count != batch * steps)
                    throw InvalidModelError(fmt::format("Keras layer '{}' ({}): a mask of shape {} for {} steps", node.name,
                                                        cls, shape_value(m.shape).str(), steps));
                Output x = m;
                const AIFormatPtr f = x.layer->get_format(fmt::format("out_{}", x.slot), nullptr);
                if (!f || !f->is_float())
                    x = step(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()), suffix + "_float", {x});
                if (binary) {
                    x = step(chain_step(AILayerType::ELTWISE, "not_equal", std::make_shared<AIFormat>(AIFormatType::BOOL, 8)),
                             suffix + "_kept",
                             {x, constant(suffix + "_zero", NdArray::from_doubles({0.0}, {}, DType::Float32))});
                    x = step(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()), suffix + "_kept_float", {x});
                }
                return step(keras_reshape_step("", std::vector<std::int64_t>(shape.begin(), shape.end())), suffix, {x});
            };
            bool causal = false, give_scores = false;
            std::vector<std::optional<KerasTensorRef>> given_masks;
            bool masks_given = false;
            for (const KerasOperand& o : node.operands) {
                if (o.keyword.empty()) continue;
                if (o.keyword == "mask") {
                    masks_given = true;
                    if (!o.tensor && !o.constant.is_null())
                        throw InvalidModelError(fmt::format("Keras layer '{}' ({}): a mask {} that is no tensor",
                                                            node.name, cls, o.constant.dump()));
                    given_masks.push_back(o.tensor);
                } else if (o.keyword == "use_causal_mask" || o.keyword == "return_attention_scores") {
                    if (!o.constant.is_boolean())
                        throw InvalidModelError(fmt::format("Keras layer '{}' ({}): {} is {}, not true or false",
                                                            node.name, cls, o.keyword,
                                                            o.tensor ? std::string("a tensor") : o.constant.dump()));
                    (o.keyword == "use_causal_mask" ? causal : give_scores) = o.constant.get<bool>();
                } else if (cls == "MultiHeadAttention" &&
                           (o.keyword == "query" || o.keyword == "value" || o.keyword == "key" ||
                            o.keyword == "attention_mask" || o.keyword == "query_mask" || o.keyword == "value_mask" ||
                            o.keyword == "key_mask")) {
                    // Its tensors by name (none where not given), read below.
                    if (!o.tensor && !o.constant.is_null())
                        throw InvalidModelError(fmt::format("Keras layer '{}' ({}): {} {} that is no tensor", node.name,
                                                            cls, o.keyword, o.constant.dump()));
                } else {
                    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Keras layer '{}' ({}) called with '{}'",
                                                          node.name, cls, o.keyword));
                }
            }
            if (masks_given && (given_masks.size() < 2 || given_masks.size() > 3))
                throw InvalidModelError(fmt::format("Keras layer '{}' ({}): a mask list of {} entries (query and value "
                                                    "masks, and a key's)",
                                                    node.name, cls, given_masks.size()));
            // tf.keras 2.4-2.9 kept causality in the configuration.
            if (node.config.contains("causal") && node.config["causal"].is_boolean() && node.config["causal"].get<bool>())
                causal = true;
            if (cls == "MultiHeadAttention") {
                // Keras' MultiHeadAttention of (batch, steps, features) query, value (and key): each
                // projected by its EinsumDense to (batch, steps, heads, size), the query times
                // 1 / sqrt(key_dim), scores (batch, heads, Tq, Tv) by head; the mask (the query's,
                // value's and key's masks, use_causal_mask and attention_mask, all and-ed) adds
                // (1 - mask) * -1e9 before the softmax over Tv (Keras 3 multiplies its output by the
                // mask too); the weighted values, heads side by side, by the output projection.
                std::map<int, Output> role_in;
                for (std::size_t p = 0; p < inputs.size(); ++p) role_in[static_cast<int>(p)] = inputs[p];
                static const std::map<std::string, int> roles = {{"query", 0}, {"value", 1}, {"key", 2}};
                for (const KerasOperand& o : node.operands)
                    if (roles.contains(o.keyword) && o.tensor) role_in[roles.at(o.keyword)] = resolve(node, *o.tensor);
                if (!role_in.contains(0) || !role_in.contains(1) || role_in.size() != (role_in.contains(2) ? 3u : 2u))
                    throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention) takes {} tensors (query and "
                                                        "value, and a key)",
                                                        node.name, role_in.size()));
                // Other attention axes, or inputs of more than one steps axis, run as (batch, steps,
                // features) attention: see mha_fold below.
                std::map<int, ShapeValues> role_shapes;
                for (const auto& [r, x] : role_in) {
                    if (!x.shape)
                        throw NotImplementedError(fmt::format(
                            "NOT IMPLEMENTED: Keras layer '{}' (MultiHeadAttention) over inputs of unknown shape",
                            node.name));
                    role_shapes[r] = x.shape->get_values();
                }
                const MhaFold fold = mha_fold(node.name, node.config, role_shapes, negative_attention_axes(model));
                if (fold.active)
                    for (auto& [r, x] : role_in) {
                        static const char* const names[] = {"_query", "_value", "_key"};
                        Output t = x;
                        if (!fold.identity)
                            t = add_transpose(node, node.name + names[r] + "_by_attention_axes", fold.perm, t);
                        x = step(keras_reshape_step("", fold.folded[static_cast<std::size_t>(r)]),
                                 std::string(names[r]) + "_folded", {t});
                    }
                const Output q = role_in.at(0), v = role_in.at(1), k = role_in.contains(2) ? role_in.at(2) : role_in.at(1);
                const ShapeValues qs = q.shape->get_values(), vs = v.shape->get_values(), ks = k.shape->get_values();
                batch = std::max<std::int64_t>(qs[0], 1);
                // Folded over several attentions: (batch, attentions, positions, features).
                const std::size_t last = qs.size() - 1;
                const std::int64_t tq = qs[last - 1], tv = vs[last - 1];
                if (ks[last - 1] != tv || vs[0] != qs[0] || ks[0] != qs[0])
                    throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): value {} and key {} of "
                                                        "other steps",
                                                        node.name, shape_value(v.shape).str(), shape_value(k.shape).str()));
                const json& c = node.config;
                auto count = [&](const char* key, std::int64_t fallback) -> std::int64_t {
                    if (!c.contains(key) || c[key].is_null()) {
                        if (fallback > 0) return fallback;
                    } else if (c[key].is_number_integer() && c[key].get<std::int64_t>() > 0) {
                        return c[key].get<std::int64_t>();
                    }
                    throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): '{}' is {}", node.name, key,
                                                        c.contains(key) ? c[key].dump() : "missing"));
                };
                const std::int64_t heads = count("num_heads", 0), key_dim = count("key_dim", 0);
                const std::int64_t value_dim = count("value_dim", key_dim);
                // The output projection's sizes (one or more; the query's features by default), as
                // one Dense of their product reshaped after it.
                std::vector<std::int64_t> out_sizes{qs[last]};
                if (c.contains("output_shape") && !c["output_shape"].is_null()) {
                    const json& o = c["output_shape"];
                    out_sizes.clear();
                    for (const json& d : o.is_array() ? o : json::array({o})) {
                        if (!d.is_number_integer() || d.get<std::int64_t>() <= 0)
                            throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): output_shape {}",
                                                                node.name, o.dump()));
                        out_sizes.push_back(d.get<std::int64_t>());
                    }
                    if (out_sizes.empty())
                        throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): output_shape {}",
                                                            node.name, o.dump()));
                }
                std::int64_t out_dim = 1;
                for (const std::int64_t d : out_sizes) out_dim *= d;
                // Later Keras 3 releases: use_gate multiplies each head's weighted values by a
                // sigmoid projection of the query (heads, value_dim) before the output projection;
                // sliding_window lets a query step attend only to the value steps less than that
                // far from it (a band mask, and-ed with the others).
                bool gated = false;
                if (c.contains("use_gate") && !c["use_gate"].is_null()) {
                    if (!c["use_gate"].is_boolean())
                        throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): 'use_gate' is {}",
                                                            node.name, c["use_gate"].dump()));
                    gated = c["use_gate"].get<bool>();
                }
                std::optional<std::int64_t> window;
                if (c.contains("sliding_window") && !c["sliding_window"].is_null())
                    window = count("sliding_window", 0);
                const bool use_bias = c.value("use_bias", true);
                const std::size_t per = use_bias ? 2 : 1;
                const std::size_t projections = gated ? 5 : 4;
                // The gate's arrays last, as an archive's groups are read; a .h5 file lists them
                // after the key's, each named "<layer>/gate/<variable>"; an archive's sit at
                // "gate_dense/vars/<k>" (the layer's own name may be any, "gate" too).
                auto is_gate = [](const std::string& name) {
                    std::vector<std::string_view> parts;
                    for (std::size_t at = 0; at <= name.size();) {
                        const std::size_t end = std::min(name.find('/', at), name.size());
                        parts.emplace_back(name.data() + at, end - at);
                        at = end + 1;
                    }
                    return (parts.size() >= 3 && parts[parts.size() - 2] == "gate") ||
                           (parts.size() == 3 && (parts[0] == "gate_dense" || parts[0] == "_gate_dense") &&
                            parts[1] == "vars");
                };
                std::vector<KerasWeight> mha_weights(node_weights.begin(), node_weights.end());
                const auto gate_at = std::stable_partition(mha_weights.begin(), mha_weights.end(),
                                                           [&](const KerasWeight& w) { return !is_gate(w.name); });
                const auto gate_arrays = static_cast<std::size_t>(mha_weights.end() - gate_at);
                if (mha_weights.size() != projections * per || gate_arrays != (gated ? per : 0))
                    throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention) has {} arrays{}, {} "
                                                        "expected (query, key, value and output projections{}{})",
                                                        node.name, mha_weights.size(),
                                                        gate_arrays ? fmt::format(" ({} of a gate)", gate_arrays) : "",
                                                        projections * per, gated ? " and a gate" : "",
                                                        use_bias ? ", kernels and biases" : ""));
                // A projection as a Dense over the last axis: its kernel (in, heads, size) and bias
                // (heads, size) whole (flattened), or one head's slice of them.
                auto project = [&](std::size_t at, const Output& x, std::int64_t in, std::int64_t size,
                                   std::optional<std::int64_t> head, const std::string& suffix,
                                   const char* activation_name = "linear") {
                    const std::int64_t all = head ? heads : 1;
                    const KerasWeight& kw = mha_weights[at * per];
                    if (kw.values.size() != in * all * size)
                        throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): {} of {} values for "
                                                            "{} x {} x {}",
                                                            node.name, kw.name, kw.values.size(), in, all, size));
                    const std::int64_t h = head.value_or(0);
                    const std::vector<double> kv = kw.values.to_doubles();
                    std::vector<double> kernel;
                    for (std::int64_t r = 0; r < in; ++r)
                        for (std::int64_t c = 0; c < size; ++c)
                            kernel.push_back(kv[static_cast<std::size_t>((r * all + h) * size + c)]);
                    std::vector<KerasWeight> w{{kw.name, NdArray::from_doubles(kernel, NdShape{in, size}, DType::Float32)}};
                    if (use_bias) {
                        const KerasWeight& bw = mha_weights[at * per + 1];
                        if (bw.values.size() != all * size)
                            throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): {} of {} values "
                                                                "for {} x {}",
                                                                node.name, bw.name, bw.values.size(), all, size));
                        const std::vector<double> bv = bw.values.to_doubles();
                        w.push_back({bw.name, NdArray::from_doubles(std::vector<double>(bv.begin() + h * size,
                                                                                        bv.begin() + (h + 1) * size),
                                                                    NdShape{size}, DType::Float32)});
                    }
                    KerasLayerNode dense = node;
                    dense.class_name = "Dense";
                    dense.config = json{{"name", node.name + suffix}, {"units", size}, {"activation", activation_name},
                                        {"use_bias", use_bias}, {"dtype", "float32"}};
                    return add_chain(node, node.name + suffix, import_node(dense, w, {x}), {x}).front();
                };
                const Output inverse_sqrt = constant(
                    "_inverse_sqrt_key_dim",
                    NdArray::from_doubles({1.0 / std::sqrt(static_cast<double>(key_dim))}, NdShape{1, 1}, DType::Float32));
                // The masks: given ones by role replace the inputs' own.
                std::map<int, Output> role_mask;
                std::optional<Output> attention_mask;
                for (const KerasOperand& o : node.operands) {
                    if (!o.tensor) continue;
                    if (o.keyword == "attention_mask") attention_mask = resolve(node, *o.tensor);
                    for (const auto& [role, p] : roles)
                        if (o.keyword == role + "_mask") role_mask[p] = resolve(node, *o.tensor);
                }
                const bool query_given = role_mask.contains(0);
                for (int p = 0; p < 3; ++p)
                    if (!role_mask.contains(p) && (p < 2 || role_in.contains(2)))
                        if (const auto m = step_mask_of.find(fmt::format("{}#{}", node.name, p)); m != step_mask_of.end())
                            role_mask[p] = m->second;
                if (fold.across_heads) {
                    // Each place's heads attend to each other: the projections whole, (places,
                    // heads, size) by place, one softmax over the key's heads.
                    if (!role_mask.empty() || causal || window || attention_mask)
                        throw NotImplementedError(fmt::format(
                            "NOT IMPLEMENTED: Keras layer '{}' (MultiHeadAttention) of attention_axes {} (an attention "
                            "across the heads) with a mask (query / value / key mask, use_causal_mask, sliding_window "
                            "or attention_mask)",
                            node.name, fold.axes_text));
                    std::int64_t places = batch;
                    for (std::size_t a = 1; a < last; ++a) places *= qs[a];
                    for (const ShapeValues& other : {vs, ks})
                        if (!std::equal(qs.begin() + 1, qs.end() - 1, other.begin() + 1, other.end() - 1))
                            throw InvalidModelError(fmt::format(
                                "Keras layer '{}' (MultiHeadAttention) of attention_axes {} (an attention across the "
                                "heads): value {} and key {} where the query is {} (the axes before the features must "
                                "agree)",
                                node.name, fold.axes_text, shape_value(v.shape).str(), shape_value(k.shape).str(),
                                shape_value(q.shape).str()));
                    auto by_head = [&](std::size_t at, const Output& x, std::int64_t in, std::int64_t size,
                                       const std::string& suffix, const char* activation_name = "linear") {
                        const Output whole = project(at, x, in, heads * size, std::nullopt, suffix, activation_name);
                        return step(keras_reshape_step("", {places, heads, size}), suffix + "_by_head", {whole});
                    };
                    const Output qh = step(chain_step(AILayerType::ELTWISE, "mul"), "_heads_query_scaled",
                                           {by_head(0, q, qs[last], key_dim, "_heads_query"), inverse_sqrt});
                    const Output kh = by_head(1, k, ks[last], key_dim, "_heads_key");
                    const Output vh = by_head(2, v, vs[last], value_dim, "_heads_value");
                    const Output p = activation("softmax", "_heads_weights", product("_heads_scores", qh, kh, true));
                    Output o = product("_heads_values", p, vh, false);
                    if (gated)
                        o = step(chain_step(AILayerType::ELTWISE, "mul"), "_heads_gated",
                                 {o, by_head(4, q, qs[last], value_dim, "_heads_gate", "sigmoid")});
                    std::vector<std::int64_t> side(qs.begin(), qs.end());
                    side.front() = batch;
                    side.back() = heads * value_dim;
                    o = step(keras_reshape_step("", side), "_heads_side_by_side", {o});
                    Output result = project(3, o, heads * value_dim, out_dim, std::nullopt, "_projected");
                    std::vector<std::int64_t> final_shape(side.begin(), side.end() - 1);
                    final_shape.insert(final_shape.end(), out_sizes.begin(), out_sizes.end());
                    result = step(keras_reshape_step("", final_shape), "", {result});
                    std::vector<Output> outs{result};
                    if (give_scores) {
                        std::vector<std::int64_t> scores(side.begin(), side.end() - 1);
                        scores.insert(scores.end(), {heads, heads});
                        outs.push_back(step(keras_reshape_step("", scores), "_scores_out", {p}));
                    }
                    outputs_of[node.name] = outs;
                    _tensor_to_layer_index[node.name] = {result.layer->get_name(), 0};
                    keras_importer_debug(_logger, "<--");
                    continue;
                }
                // Keras expands the query mask at -1, the value's and key's at -2, and the and of them
                // at -2 * (attention axes) - 1 up to the scores' rank: against (batch, others...,
                // heads, Tq, Tv) only with one attention axis, the last before the features (the
                // others ahead of it, as the mask's). Its causal mask runs along axis 1.
                const bool rows_masked = fold.active && fold.identity && fold.query_axes.size() == 1 &&
                                         fold.source_axes.size() == 1 && !causal && !window && !attention_mask;
                std::int64_t others = 1;
                for (const std::int64_t d : fold.others) others *= d;
                auto lead = [&](std::int64_t a, std::int64_t b) {
                    return fold.active && !fold.others.empty() ? ShapeValues{batch, others, a, b} : ShapeValues{batch, a, b};
                };
                if (fold.active && !rows_masked && (!role_mask.empty() || causal || window || attention_mask))
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Keras layer '{}' (MultiHeadAttention) of attention_axes {} over {} inputs "
                        "with a mask (query / value / key mask, use_causal_mask{} or attention_mask)",
                        node.name, fold.axes_text, fold.rank_text, window ? ", sliding_window" : ""));
                // A query step the band leaves no value step: Keras' backends give it even weights,
                // zeros or the softmax of equal large negatives, by its attention path and release.
                if (window && tq > tv + *window - 1)
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Keras layer '{}' (MultiHeadAttention) with sliding_window {} over {} query "
                        "steps and {} value steps: the query steps from {} on attend to no value step (Keras' "
                        "result there depends on its backend)",
                        node.name, *window, tq, tv, tv + *window - 1));
                std::optional<Output> kept;
                auto and_with = [&](const Output& m, const std::string& suffix) {
                    kept = kept ? step(chain_step(AILayerType::ELTWISE, "mul"), suffix, {*kept, m}) : m;
                };
                if (role_mask.contains(0))
                    and_with(kept_of(role_mask.at(0), others * tq, lead(tq, 1), "_query_mask"), "_mask_q");
                if (role_mask.contains(1))
                    and_with(kept_of(role_mask.at(1), others * tv, lead(1, tv), "_value_mask"), "_mask_v");
                if (role_mask.contains(2))
                    and_with(kept_of(role_mask.at(2), others * tv, lead(1, tv), "_key_mask"), "_mask_k");
                if (causal) {
                    std::vector<double> lower;
                    for (std::int64_t i = 0; i < tq; ++i)
                        for (std::int64_t j = 0; j < tv; ++j) lower.push_back(i >= j ? 1.0 : 0.0);
                    and_with(constant("_causal_mask", NdArray::from_doubles(lower, NdShape{tq, tv}, DType::Float32)),
                             "_mask_causal");
                }
                if (window) {
                    std::vector<double> band;
                    for (std::int64_t i = 0; i < tq; ++i)
                        for (std::int64_t j = 0; j < tv; ++j) band.push_back(std::abs(i - j) < *window ? 1.0 : 0.0);
                    and_with(constant("_sliding_window_mask", NdArray::from_doubles(band, NdShape{tq, tv}, DType::Float32)),
                             "_mask_sliding_window");
                }
                if (attention_mask) {
                    std::int64_t n = 1;
                    for (const std::int64_t d : attention_mask->shape ? attention_mask->shape->get_values() : ShapeValues{})
                        n *= d;
                    if (!attention_mask->shape || n != batch * tq * tv)
                        throw InvalidModelError(fmt::format("Keras layer '{}' (MultiHeadAttention): an attention_mask of "
                                                            "shape {} for {} x {} scores",
                                                            node.name, shape_value(attention_mask->shape).str(), tq, tv));
                    and_with(kept_of(*attention_mask, tq * tv, {batch, tq, tv}, "_attention_mask"), "_mask_attention");
                }
                // (1 - mask) * -1e9, added to each head's scores.
                std::optional<Output> adder;
                if (kept) {
                    const Output padding = step(chain_step(AILayerType::ELTWISE, "sub"), "_padding",
                                                {constant("_one", NdArray::from_doubles({1.0}, {}, DType::Float32)), *kept});
                    adder = step(chain_step(AILayerType::ELTWISE, "mul"), "_adder",
                                 {padding, constant("_large_negative", NdArray::from_doubles({-1.0e9}, {}, DType::Float32))});
                }
                // Head by head, each a (batch, steps, size) attention; the heads' outputs side by side
                // by the output projection (its kernel (heads, size, units) read as (heads * size, units)).
                std::vector<Output> head_out, head_weights;
                for (std::int64_t h = 0; h < heads; ++h) {
                    const std::string at = fmt::format("_head{}", h);
                    const Output qh = step(chain_step(AILayerType::ELTWISE, "mul"), at + "_query_scaled",
                                           {project(0, q, qs[last], key_dim, h, at + "_query"), inverse_sqrt});
                    const Output kh = project(1, k, ks[last], key_dim, h, at + "_key");
                    const Output vh = project(2, v, vs[last], value_dim, h, at + "_value");
                    Output sc = product(at + "_scores", qh, kh, true);
                    if (adder) sc = step(chain_step(AILayerType::ELTWISE, "add"), at + "_masked_scores", {sc, *adder});
                    Output p = activation("softmax", at + "_weights", sc);
                    if (kept && keras_softmax_zeroes_masked(model))
                        p = step(chain_step(AILayerType::ELTWISE, "mul"), at + "_weights_masked", {p, *kept});
                    Output values = product(at + "_values", p, vh, false);
                    if (gated)
                        values = step(chain_step(AILayerType::ELTWISE, "mul"), at + "_gated",
                                      {values, project(4, q, qs[last], value_dim, h, at + "_gate", "sigmoid")});
                    head_out.push_back(values);
                    if (give_scores)
                        head_weights.push_back(step(keras_reshape_step("", fold.active ? fold.head_scores
                                                                                       : std::vector<std::int64_t>{batch, 1, tq, tv}),
                                                    at + "_scores_out", {p}));
                }
                auto side_by_side = [&](const std::vector<Output>& parts, std::size_t rank, std::size_t axis,
                                        const std::string& suffix) {
                    if (parts.size() == 1) return parts.front();
                    AILayerDescription c;
                    c.layer_type = AILayerType::CONCAT;
                    c.attributes = std::make_shared<ValueMap>();
                    c.attributes->insert_or_assign("orig_axis", Value(static_cast<std::int64_t>(axis)));
                    c.attributes->insert_or_assign("axis", axis_value(AIShape::build_shape_map(true, true, rank)[axis]));
                    return step(std::move(c), suffix, parts);
                };
                const Output flat = side_by_side(head_out, last + 1, last, "_heads");
                const bool reshaped = fold.active || out_sizes.size() > 1;
                Output result = project(3, flat, heads * value_dim, out_dim, std::nullopt, reshaped ? "_projected" : "");
                if (reshaped) {
                    // Back to the query's axes, then the output sizes.
                    if (fold.active && !fold.identity) {
                        result = step(keras_reshape_step("", fold.unfolded_out(out_dim)), "_unfolded", {result});
                        result = add_transpose(node, node.name + "_query_axes", fold.inverse, result);
                    }
                    std::vector<std::int64_t> final_shape = fold.active ? fold.query_shape : std::vector<std::int64_t>(qs.begin(), qs.end());
                    final_shape.pop_back();
                    final_shape.insert(final_shape.end(), out_sizes.begin(), out_sizes.end());
                    result = step(keras_reshape_step("", final_shape), "", {result});
                }
                const Output weights = give_scores ? side_by_side(head_weights, fold.active ? fold.head_scores.size() : 4,
                                                                  fold.active ? fold.heads_axis : 1, "_scores_by_head")
                                                   : result;
                if (query_given) {
                    std::optional<Output> steps_kept;
                    for (const auto& [consumer, source] : keras_mask_consumers(walk, node)) {
                        if (is_pool(consumer)) {
                            pool_mask_of.insert_or_assign(consumer,
                                                          kept_of(role_mask.at(0), tq, {batch, tq, 1}, "_output_mask", false));
                            continue;
                        }
                        if (!steps_kept) steps_kept = kept_of(role_mask.at(0), tq, {batch, tq, 1}, "_output_steps");
                        step_mask_of.insert_or_assign(consumer, *steps_kept);
                    }
                }
                outputs_of[node.name] = give_scores ? std::vector<Output>{result, weights} : std::vector<Output>{result};
                _tensor_to_layer_index[node.name] = {result.layer->get_name(), 0};
                keras_importer_debug(_logger, "<--");
                continue;
            }
            if (inputs.size() < 2 || inputs.size() > 3)
                throw InvalidModelError(fmt::format("Keras layer '{}' ({}) takes {} inputs ([query, value] or [query, "
                                                    "value, key])",
                                                    node.name, cls, inputs.size()));
            const std::size_t rank = inputs[0].shape ? inputs[0].shape->get_values().size() : 0;
            for (const Output& x : inputs)
                if (!x.shape || x.shape->get_values().size() != rank || rank < 3)
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Keras layer '{}' ({}) over other than (batch, steps, features) inputs of known "
                        "shape",
                        node.name, cls));
            // (batch, ..., steps, features): Keras' products run on the last two axes, batched over
            // the ones before; those between the batch and the steps are folded into one, unmasked.
            std::vector<Output> folded = inputs;
            std::vector<std::int64_t> inner;  // the folded axes' sizes (the query's)
            if (rank > 3) {
                // tf.keras 2 expands the value mask to (batch, ..., 1, Tv) and the query mask to
                // (batch, ..., Tq, 1). The Keras 3 source read subtracts a value mask without a
                // causal one unexpanded (against the scores' last axes), and its dot scores
                // transpose three axes only: not built.
                if (model.is_keras_3 &&
                    (masks_given || step_mask_of.contains(node.name + "#0") || step_mask_of.contains(node.name + "#1")))
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Keras layer '{}' ({}) over rank-{} inputs with a mask in a Keras 3 model (its "
                        "releases broadcast a value mask over such inputs differently)",
                        node.name, cls, rank));
                const ShapeValues q0 = inputs[0].shape->get_values();
                inner.assign(q0.begin() + 1, q0.end() - 2);
                std::int64_t together = 1;
                for (const std::int64_t d : inner) together *= d;
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    const ShapeValues x = inputs[i].shape->get_values();
                    if (!std::equal(x.begin(), x.end() - 2, q0.begin()))
                        throw NotImplementedError(fmt::format(
                            "NOT IMPLEMENTED: Keras layer '{}' ({}) of inputs {} and {}: the axes before the steps "
                            "differ (Keras broadcasts them)",
                            node.name, cls, shape_value(inputs[0].shape).str(), shape_value(inputs[i].shape).str()));
                    folded[i] = step(keras_reshape_step("", {std::max<std::int64_t>(x[0], 1), together, x[rank - 2], x[rank - 1]}),
                                     fmt::format("_input{}_folded", i), {inputs[i]});
                }
            }
            const Output q = folded[0], v = folded[1], k = folded.size() > 2 ? folded[2] : folded[1];
            const ShapeValues qs = q.shape->get_values(), vs = v.shape->get_values(), ks = k.shape->get_values();
            batch = std::max<std::int64_t>(qs[0], 1);
            const std::size_t last = qs.size() - 1;
            // The shape `tail` behind the batch (and the folded axis).
            auto led = [&](std::initializer_list<std::int64_t> tail) {
                std::vector<std::int64_t> out{batch};
                if (last == 3) out.push_back(qs[1]);
                out.insert(out.end(), tail.begin(), tail.end());
                return out;
            };
            const std::int64_t tq = qs[last - 1], tv = vs[last - 1], dim = qs[last];
            if (ks[last - 1] != tv || ks[last] != dim || vs[0] != qs[0] || ks[0] != qs[0])
                throw InvalidModelError(fmt::format("Keras layer '{}' ({}): query {}, value {} and key {} do not match "
                                                    "(the key: the value's steps, the query's features)",
                                                    node.name, cls, shape_value(q.shape).str(), shape_value(v.shape).str(),
                                                    shape_value(k.shape).str()));
            const std::string mode = cls == "AdditiveAttention" ? "additive" : node.config.value("score_mode", std::string("dot"));
            if (mode != "dot" && mode != "concat" && mode != "additive")
                throw InvalidModelError(fmt::format("Keras layer '{}' (Attention): score_mode '{}'", node.name, mode));
            const bool use_scale = node.config.value("use_scale", cls == "AdditiveAttention");
            // The variables in the order Keras makes them: the scale, then a concat's score weight.
            const std::size_t wanted = (use_scale ? 1 : 0) + (mode == "concat" ? 1 : 0);
            if (node_weights.size() != wanted)
                throw InvalidModelError(fmt::format("Keras layer '{}' ({}) has {} arrays, {} expected ({}{})", node.name,
                                                    cls, node_weights.size(), wanted, use_scale ? "scale" : "",
                                                    mode == "concat" ? (use_scale ? ", concat_score_weight" : "concat_score_weight") : ""));
            auto scalar_of = [&](const KerasWeight& w, std::int64_t rank, const char* what) {
                if (w.values.size() != 1)
                    throw InvalidModelError(fmt::format("Keras layer '{}' ({}): its {} holds {} values, not one", node.name,
                                                        cls, what, w.values.size()));
                return NdArray::from_doubles({w.values.to_doubles().front()}, NdShape(static_cast<std::size_t>(rank - 1), 1),
                                             DType::Float32);
            };
            Output scores;
            if (mode == "dot") {
                scores = product("_scores", q, k, true);
                if (use_scale)
                    scores = step(chain_step(AILayerType::ELTWISE, "mul"), "_scaled",
                                  {scores, constant("_scale", scalar_of(node_weights[0], static_cast<std::int64_t>(last + 1), "scale"))});
            } else {
                // (batch, Tq, 1, dim) + (batch, 1, Tv, dim), tanh, summed over the features.
                const Output q4 = step(keras_reshape_step("", led({tq, 1, dim})), "_query_rows", {q});
                const Output k4 = step(keras_reshape_step("", led({1, tv, dim})), "_key_columns", {k});
                Output t = step(chain_step(AILayerType::ELTWISE, "add"), "_sum_pairs", {q4, k4});
                if (mode == "concat" && use_scale)
                    t = step(chain_step(AILayerType::ELTWISE, "mul"), "_scaled",
                             {constant("_scale", scalar_of(node_weights[0], static_cast<std::int64_t>(last + 2), "scale")), t});
                t = activation("tanh", "_tanh", t);
                if (mode == "additive" && use_scale) {
                    if (node_weights[0].values.size() != dim)
                        throw InvalidModelError(fmt::format("Keras layer '{}' (AdditiveAttention): a scale of {} values "
                                                            "for {} features",
                                                            node.name, node_weights[0].values.size(), dim));
                    NdShape along(last + 1, 1);
                    along.back() = dim;
                    t = step(chain_step(AILayerType::ELTWISE, "mul"), "_scaled",
                             {constant("_scale", NdArray::from_doubles(node_weights[0].values.to_doubles(), along,
                                                                       DType::Float32)),
                              t});
                }
                AILayerDescription sum = chain_step(AILayerType::REDUCE, "sum");
                const std::vector<std::int64_t> pairs = led({tq, tv, dim});
                sum.attributes->insert_or_assign(
                    "axes", Value(ValueList{axis_value(AIShape(ShapeValues(pairs.begin(), pairs.end()), true).get_shape_map()[last + 1])}));
                sum.attributes->insert_or_assign("keepdims", Value(std::int64_t{1}));
                scores = step(keras_reshape_step("", led({tq, tv})), "_scores",
                              {step(std::move(sum), "_feature_sum", {t})});
                if (mode == "concat")
                    scores = step(chain_step(AILayerType::ELTWISE, "mul"), "_weighted",
                                  {constant("_concat_score_weight", scalar_of(node_weights[use_scale ? 1 : 0],
                                                                              static_cast<std::int64_t>(last + 1),
                                                                              "concat_score_weight")),
                                   scores});
            }
            std::optional<Output> query_mask, value_mask;
            if (masks_given) {
                if (given_masks[0]) query_mask = resolve(node, *given_masks[0]);
                if (given_masks[1]) value_mask = resolve(node, *given_masks[1]);
            } else {
                if (const auto m = step_mask_of.find(node.name + "#0"); m != step_mask_of.end()) query_mask = m->second;
                if (const auto m = step_mask_of.find(node.name + "#1"); m != step_mask_of.end()) value_mask = m->second;
            }
            // The folded axes' count, and a mask's shape behind the batch and them.
            std::int64_t groups = 1;
            for (const std::int64_t d : inner) groups *= d;
            auto grouped = [&](std::initializer_list<std::int64_t> tail, bool unfolded) {
                ShapeValues out{batch};
                if (unfolded) out.insert(out.end(), inner.begin(), inner.end());
                else if (rank > 3) out.push_back(groups);
                out.insert(out.end(), tail.begin(), tail.end());
                return out;
            };
            std::optional<Output> kept;
            if (value_mask) kept = kept_of(*value_mask, groups * tv, grouped({1, tv}, false), "_value_mask");
            if (causal) {
                std::vector<double> lower;
                for (std::int64_t i = 0; i < tq; ++i)
                    for (std::int64_t j = 0; j < tv; ++j) lower.push_back(i >= j ? 1.0 : 0.0);
                const Output c = constant("_causal_mask", NdArray::from_doubles(lower, NdShape{tq, tv}, DType::Float32));
                kept = kept ? step(chain_step(AILayerType::ELTWISE, "mul"), "_score_mask", {*kept, c}) : c;
            }
            if (kept) {
                // scores - 1e9 * (1 - kept), as Keras subtracts it.
                const Output one = constant("_one", NdArray::from_doubles({1.0}, {}, DType::Float32));
                const Output padding = step(chain_step(AILayerType::ELTWISE, "sub"), "_padding", {one, *kept});
                const Output bias = step(chain_step(AILayerType::ELTWISE, "mul"), "_padding_bias",
                                         {padding, constant("_large", NdArray::from_doubles({1.0e9}, {}, DType::Float32))});
                scores = step(chain_step(AILayerType::ELTWISE, "sub"), "_masked_scores", {scores, bias});
            }
            Output weights = activation("softmax", "_weights", scores);
            Output result = product("_values", weights, v, false);
            {
                // Back to the query's axes, a sequence's too: the product's rows are on W, where a
                // reader of the Keras tensor (a Permute) takes the steps on H.
                std::vector<std::int64_t> out{batch}, w{batch};
                out.insert(out.end(), inner.begin(), inner.end());
                w.insert(w.end(), inner.begin(), inner.end());
                out.insert(out.end(), {tq, vs[last]});
                w.insert(w.end(), {tq, tv});
                result = step(keras_reshape_step("", out), "", {result});
                if (give_scores && rank > 3) weights = step(keras_reshape_step("", w), "_scores_out", {weights});
            }
            if (query_mask) {
                const Output qk = kept_of(*query_mask, groups * tq, grouped({tq, 1}, true), "_query_mask", !masks_given);
                result = step(chain_step(AILayerType::ELTWISE, "mul"), "", {result, qk});
                // A query mask given in the call goes on with the output (Keras' compute_mask): a
                // pooling weights the steps by its values, a recurrent layer keeps its nonzero steps.
                if (masks_given) {
                    std::optional<Output> steps_kept;
                    for (const auto& [consumer, source] : keras_mask_consumers(walk, node)) {
                        if (is_pool(consumer)) {
                            pool_mask_of.insert_or_assign(consumer, qk);
                            continue;
                        }
                        if (!steps_kept)
                            steps_kept = kept_of(*query_mask, groups * tq, grouped({tq, 1}, true), "_output_mask");
                        step_mask_of.insert_or_assign(consumer, *steps_kept);
                    }
                }
            }
            outputs_of[node.name] = give_scores ? std::vector<Output>{result, weights} : std::vector<Output>{result};
            _tensor_to_layer_index[node.name] = {result.layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        if (node.class_name == "Softmax" && node.config.contains("axis") && node.config["axis"].is_array()) {
            // Keras' Softmax over a list of axes: one softmax over them all.
            std::vector<std::int64_t> axes;
            for (const json& a : node.config["axis"]) {
                if (!a.is_number_integer())
                    throw InvalidModelError(fmt::format("Keras layer '{}' (Softmax): axis {} is not a list of axes",
                                                        node.name, node.config["axis"].dump()));
                axes.push_back(a.get<std::int64_t>());
            }
            if (axes.empty() || inputs.size() != 1)
                throw InvalidModelError(fmt::format("Keras layer '{}' (Softmax): {}", node.name,
                                                    axes.empty() ? "a softmax over no axis ([])"
                                                                 : fmt::format("{} inputs, not one", inputs.size())));
            const Output y = joint_softmax(node, node.name, inputs.front(), axes);
            outputs_of[node.name] = {y};
            _tensor_to_layer_index[node.name] = {y.layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        if (const auto over = keras_batch_norm_axes(node)) {
            if (inputs.size() != 1)
                throw NotImplementedError(fmt::format("Keras BatchNormalization '{}' normalises over axes {} of {} inputs",
                                                      node.name, node.config["axis"].dump(), inputs.size()));
            const Output y = batch_norm_over_axes(node, node.name, inputs.front(), *over, node_weights, false);
            outputs_of[node.name] = {y};
            _tensor_to_layer_index[node.name] = {y.layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        const auto masked = step_mask_of.find(node.name);
        const KerasWrappedLayer* td_softmax =
            node.class_name == "TimeDistributed" && wrapper_plans.contains(node.name) &&
                    wrapper_plans.at(node.name).layers.size() == 1 &&
                    wrapper_plans.at(node.name).layers.front().class_name == "Softmax"
                ? &wrapper_plans.at(node.name).layers.front()
                : nullptr;
        if (td_softmax && (masked != step_mask_of.end() || td_softmax->config.value("axis", json(-1)).is_array())) {
            // A TimeDistributed Softmax given a mask, or over the wrapped layer's axis 0 or several
            // axes (its plan gives the model's axes). Given a mask Keras adds (1 - mask) * -1e9 to
            // its input before the softmax, the mask numpy-broadcast against the inner layer's
            // input (the mask's axes against the input's last ones). Keras 3 calls the softmax on
            // each step, (batch, ...) with that step's (batch, ...) mask, and from 3.10 on
            // multiplies its output by the mask; tf.keras 2 calls it once on the (batch * steps,
            // ...) rows with the mask reshaped to (batch * steps, ...). The adder is laid out here
            // against the model's (batch, steps, ...) input.
            const json planned = td_softmax->config.value("axis", json(-1));
            std::vector<std::int64_t> axes;
            for (const json& a : planned.is_array() ? planned : json::array({planned})) axes.push_back(a.get<std::int64_t>());
            if (inputs.size() != 1 || !inputs.front().shape || inputs.front().shape->get_values().size() < 3)
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Keras layer '{}' (TimeDistributed Softmax) takes "
                                                      "{} over other than one (batch, steps, ...) input",
                                                      node.name, masked != step_mask_of.end() ? "a mask" : "a softmax"));
            const Output x = inputs.front();
            const ShapeValues sizes = x.shape->get_values();
            if (masked == step_mask_of.end()) {
                const Output y = joint_softmax(node, node.name, x, axes);
                outputs_of[node.name] = {y};
                _tensor_to_layer_index[node.name] = {y.layer->get_name(), 0};
                keras_importer_debug(_logger, "<--");
                continue;
            }
            const std::int64_t batch = std::max<std::int64_t>(sizes[0], 1), steps = sizes[1];
            // The inner layer's input: (rows, sizes[2:]), rows the batch (Keras 3) or batch * steps.
            const std::int64_t inner_rank = static_cast<std::int64_t>(sizes.size()) - 1;
            const std::int64_t rows = model.is_keras_3 ? batch : batch * steps;
            Output m = masked->second;
            // Keras' mask (batch, steps, ...): a Masking layer's is kept here as (batch, steps, 1).
            ShapeValues keras_mask = m.shape ? m.shape->get_values() : ShapeValues{};
            if (keras_mask.size() == 3 && keras_mask[2] == 1 && sizes.size() == 3) keras_mask.resize(2);
            if (keras_mask.size() < 2 || std::max<std::int64_t>(keras_mask[0], 1) != batch || keras_mask[1] != steps)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' (TimeDistributed Softmax) takes a mask of shape {}, not (batch, "
                    "steps, ...) of its input {}",
                    node.name, AIShape(m.shape ? m.shape->get_values() : ShapeValues{}, true).str(),
                    AIShape(sizes, true).str()));
            keras_mask[0] = batch;
            // The inner layer's mask (rows, keras_mask[2:]), against the last axes of its input.
            ShapeValues inner_mask{rows};
            inner_mask.insert(inner_mask.end(), keras_mask.begin() + 2, keras_mask.end());
            const std::int64_t mask_rank = static_cast<std::int64_t>(inner_mask.size());
            if (mask_rank >= inner_rank)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' (TimeDistributed Softmax) takes a mask of as many axes as its "
                    "input",
                    node.name));
            for (std::int64_t k = 0; k < mask_rank; ++k) {
                const std::int64_t have = inner_mask[static_cast<std::size_t>(k)];
                const std::int64_t against = sizes[static_cast<std::size_t>(1 + inner_rank - mask_rank + k)];
                if (have != 1 && have != against && k == 0 && sizes.size() == 3)
                    throw NotImplementedError(
                        model.is_keras_3
                            ? fmt::format("NOT IMPLEMENTED: Keras layer '{}' (TimeDistributed Softmax) takes a mask at a "
                                          "batch of {}: Keras 3 adds each step's mask of the batch along the {} features "
                                          "and runs it only where the two are equal",
                                          node.name, have, against)
                            : fmt::format("NOT IMPLEMENTED: Keras layer '{}' (TimeDistributed Softmax) takes a mask of {} "
                                          "steps a batch over {} features: tf.keras 2 adds the mask along the features and "
                                          "runs it only where the two are equal",
                                          node.name, have, against));
                if (have != 1 && have != against)
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Keras layer '{}' (TimeDistributed Softmax) takes a mask whose {} of size {} adds "
                        "along an axis of size {} of its layer's input ({} cannot run it)",
                        node.name, k == 0 ? (model.is_keras_3 ? "batch" : "batch * steps") : "axis", have, against,
                        model.is_keras_3 ? "Keras 3" : "tf.keras 2"));
            }
            auto step = [&](AILayerDescription d, const std::string& suffix, const std::vector<Output>& from) {
                std::vector<AILayerDescription> chain;
                chain.push_back(std::move(d));
                return add_chain(node, node.name + suffix, std::move(chain), from).front();
            };
            auto constant = [&](const std::string& suffix, double value) {
                AILayerDescription p;
                p.name = node.name + suffix;
                p.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
                return add_constant(node, std::move(p), NdArray::from_doubles({value}, {}, DType::Float32));
            };
            // Against (batch, steps, ...): (1, 1, ones, batch * steps, ...) for tf.keras 2, whose
            // rows are the same for every sample and step; (1, steps, ones, batch, ...) for Keras
            // 3, each step its own (steps first, then the samples).
            ShapeValues laid{1, model.is_keras_3 ? steps : 1};
            laid.insert(laid.end(), static_cast<std::size_t>(inner_rank - 1 - mask_rank), 1);
            laid.insert(laid.end(), inner_mask.begin(), inner_mask.end());
            {
                const AIFormatPtr f = m.layer->get_format(fmt::format("out_{}", m.slot), nullptr);
                if (!f || !f->is_float())
                    m = step(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()), "_mask_float", {m});
                m = step(chain_step(AILayerType::ELTWISE, "not_equal", std::make_shared<AIFormat>(AIFormatType::BOOL, 8)),
                         "_mask_kept", {m, constant("_mask_zero", 0.0)});
                m = step(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()), "_mask_kept_float", {m});
                if (model.is_keras_3 && batch > 1) {
                    m = step(keras_reshape_step("", keras_mask), "_mask_by_sample", {m});
                    std::vector<std::int64_t> perm{1, 0};
                    for (std::size_t k = 2; k < keras_mask.size(); ++k) perm.push_back(static_cast<std::int64_t>(k));
                    m = add_transpose(node, node.name + "_mask_by_step", perm, m);
                }
                m = step(keras_reshape_step("", laid), "_mask", {m});
            }
            const Output padding = step(chain_step(AILayerType::ELTWISE, "sub"), "_padding", {constant("_one", 1.0), m});
            const Output adder =
                step(chain_step(AILayerType::ELTWISE, "mul"), "_adder", {padding, constant("_large_negative", -1.0e9)});
            const Output biased = step(chain_step(AILayerType::ELTWISE, "add"), "_masked_input", {x, adder});
            Output y = joint_softmax(node, model.is_keras_3 ? node.name + "_softmax" : node.name, biased, axes);
            if (keras_softmax_zeroes_masked(model)) y = step(chain_step(AILayerType::ELTWISE, "mul"), "", {y, m});
            outputs_of[node.name] = {y};
            _tensor_to_layer_index[node.name] = {y.layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        if (is_keras_conv_lstm(node.class_name)) {
            // Unrolled over its steps into convolutions and element-wise layers; a Keras 3 stateful
            // one given its initial states reads only those, a plain one.
            std::vector<std::optional<std::vector<std::int64_t>>> shapes;
            for (const Output& o : inputs)
                shapes.push_back(o.shape ? std::optional<std::vector<std::int64_t>>(o.shape->get_values()) : std::nullopt);
            const KerasUnrolledPlan plan =
                keras_conv_lstm_plan(starting_from_given_states(node, inputs), node_weights, shapes, model.is_keras_3);
            std::vector<std::vector<Output>> made;
            auto output_of = [&](const KerasUnrolledRef& r) -> Output {
                const std::vector<Output>& from = r.layer < 0 ? inputs : made.at(static_cast<std::size_t>(r.layer));
                ai_assert(r.slot >= 0 && static_cast<std::size_t>(r.slot) < from.size(), "an unrolled layer reads no output");
                return from[static_cast<std::size_t>(r.slot)];
            };
            for (const KerasUnrolledLayer& l : plan.layers) {
                std::vector<Output> ins;
                for (const KerasUnrolledRef& r : l.inputs) ins.push_back(output_of(r));
                std::vector<AILayerDescription> chain;
                if (l.keras_class.empty()) {
                    chain.push_back(l.description);
                    // The kept states it writes are those of the layer made from the plan's.
                    if (l.state_of >= 0)
                        chain.back().attributes->insert_or_assign(
                            "state_of", Value(made.at(static_cast<std::size_t>(l.state_of)).front().layer->get_name()));
                } else {
                    KerasLayerNode sub = node;
                    sub.class_name = l.keras_class;
                    sub.config = l.keras_config;
                    sub.name = l.name;
                    chain = import_node(sub, l.weights, ins);
                }
                // No layer (a linear activation): its readers take its input.
                if (chain.empty()) {
                    made.push_back({ins.front()});
                    continue;
                }
                std::vector<Output> out = add_chain(node, l.name, std::move(chain), ins);
                if (l.outputs > 1) {
                    const AILayerPtr layer = out.front().layer;
                    const ShapeList s = output_shapes(layer, ins);
                    out.clear();
                    for (int k = 0; k < l.outputs; ++k)
                        out.push_back({layer, k, static_cast<std::size_t>(k) < s.size() ? s[static_cast<std::size_t>(k)] : nullptr});
                }
                made.push_back(std::move(out));
            }
            std::vector<Output> tensors;
            for (const KerasUnrolledRef& r : plan.tensors) tensors.push_back(output_of(r));
            outputs_of[node.name] = tensors;
            _tensor_to_layer_index[node.name] = {tensors.front().layer->get_name(), tensors.front().slot};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        if (const auto pooled = pool_mask_of.find(node.name); pooled != pool_mask_of.end()) {
            // Keras' masked GlobalAveragePooling1D: sum(x * mask) / sum(mask) over the steps, in
            // that order (a sample whose steps are all masked gives 0 / 0, as in Keras).
            if (node.config.contains("data_format") && node.config["data_format"] != "channels_last")
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' (GlobalAveragePooling1D) takes a mask and data_format {}", node.name,
                    node.config["data_format"].dump()));
            if (inputs.size() != 1 || !inputs.front().shape || inputs.front().shape->get_values().size() != 3)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' (GlobalAveragePooling1D) takes a mask over other than one "
                    "(batch, steps, features) input",
                    node.name));
            const json keep = node.config.contains("keepdims") ? node.config["keepdims"] : json(false);
            if (!keep.is_boolean())
                throw InvalidModelError(fmt::format("Keras layer '{}' (GlobalAveragePooling1D): 'keepdims' is {}, not true "
                                                    "or false",
                                                    node.name, keep.dump()));
            const Output x = inputs.front();
            const ShapeValues sizes = x.shape->get_values();
            const ShapeMap map = AIShape(sizes, true).get_shape_map();
            const auto reshape = keras_reshape_step;
            auto one = [](AILayerDescription d) {
                std::vector<AILayerDescription> v;
                v.push_back(std::move(d));
                return v;
            };
            Output mask = pooled->second;
            if (steps_only_masks.contains(node.name))
                mask = add_chain(node, node.name + "_mask", one(reshape("", {std::max<std::int64_t>(sizes[0], 1), sizes[1], 1})), {mask}).front();
            auto op = [](AILayerType type, const char* operation) { return chain_step(type, operation); };
            auto steps_sum = [&] {
                AILayerDescription d = op(AILayerType::REDUCE, "sum");
                d.attributes->insert_or_assign("axes", Value(ValueList{axis_value(map[1])}));
                d.attributes->insert_or_assign("keepdims", Value(std::int64_t{1}));
                return d;
            };
            const Output kept = add_chain(node, node.name + "_kept", one(op(AILayerType::ELTWISE, "mul")), {x, mask}).front();
            const Output sum = add_chain(node, node.name + "_sum", one(steps_sum()), {kept}).front();
            const Output count = add_chain(node, node.name + "_count", one(steps_sum()), {mask}).front();
            std::vector<AILayerDescription> chain = one(op(AILayerType::ELTWISE, "div"));
            if (!keep.get<bool>()) chain.push_back(reshape(node.name, {std::max<std::int64_t>(sizes[0], 1), sizes[2]}));
            const std::vector<Output> current =
                add_chain(node, keep.get<bool>() ? node.name : node.name + "_mean", std::move(chain), {sum, count});
            outputs_of[node.name] = current;
            _tensor_to_layer_index[node.name] = {current.front().layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        if (node.class_name == "Embedding") {
            if (inputs.size() != 1) throw InvalidModelError(fmt::format("Keras layer '{}' (Embedding) has {} inputs", node.name, inputs.size()));
            // Narrower integer ids (uint8, int16, ...) as the int32 ones Keras casts them to: the
            // lookup and a recurrent layer's step mask take int32 (no id changes, nor its mask).
            if (const AIFormatPtr f = inputs.front().layer->get_format(fmt::format("out_{}", inputs.front().slot), nullptr);
                f && f->is_non_quantized_integer() && !(f->is_signed() && f->get_bit_size() == 32)) {
                std::vector<AILayerDescription> chain;
                chain.push_back(chain_step(AILayerType::CAST, {}, std::make_shared<AIFormat>(AIFormatType::SIGNED, 32)));
                inputs.front() = add_chain(node, node.name + "_ids", std::move(chain), {inputs.front()}).front();
            }
            // Keras' mask: ids != 0, of the ids as given (before their cast); the recurrent layers
            // it reaches take these as their per-step mask.
            if (node.config.contains("mask_zero") && node.config["mask_zero"].is_boolean() && node.config["mask_zero"].get<bool>()) {
                std::optional<Output> flat_mask;
                const std::map<std::string, std::string> consumers = keras_mask_consumers(walk, node, &combined_masks);
                const bool combined = combined_from(node.name);
                for (const auto& [consumer, source] : consumers) {
                    if (!is_pool(consumer)) {
                        step_mask_of.insert_or_assign(consumer, inputs.front());
                        continue;
                    }
                    // A pooling averages by the mask as float: cast(ids != 0), compared in float
                    // (no nonzero int32 id becomes 0.0).
                    if (!flat_mask) {
                        Output ids = inputs.front();
                        const AIFormatPtr f = ids.layer->get_format(fmt::format("out_{}", ids.slot), nullptr);
                        if (!f || !f->is_float()) {
                            std::vector<AILayerDescription> chain;
                            chain.push_back(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()));
                            ids = add_chain(node, node.name + "_mask_ids", std::move(chain), {ids}).front();
                        }
                        AILayerDescription z;
                        z.name = node.name + "_mask_zero";
                        z.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
                        const Output zero = add_constant(node, std::move(z), NdArray::from_doubles({0.0}, {}, DType::Float32));
                        std::vector<AILayerDescription> chain;
                        chain.push_back(
                            chain_step(AILayerType::ELTWISE, "not_equal", std::make_shared<AIFormat>(AIFormatType::BOOL, 8)));
                        chain.push_back(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()));
                        flat_mask = add_chain(node, node.name + "_mask", std::move(chain), {ids, zero}).front();
                    }
                    pool_mask_of.insert_or_assign(consumer, *flat_mask);
                    steps_only_masks.insert(consumer);
                }
                // A layer combining this mask with others takes it as float32 (batch, steps, 1),
                // made when that layer's mask is read.
                if (combined)
                    make_float_mask.insert_or_assign(node.name, [&, ids_in = inputs.front(), at = &node]() -> Output {
                        const KerasLayerNode& node = *at;
                        if (!ids_in.shape || ids_in.shape->get_values().size() != 2)
                            throw NotImplementedError(fmt::format(
                                "NOT IMPLEMENTED: Keras layer '{}' (Embedding): a mask combined with others over other "
                                "than (batch, steps) ids",
                                node.name));
                        const ShapeValues ids = ids_in.shape->get_values();
                        const Output ids_float = as_float(node, ids_in);
                        AILayerDescription z;
                        z.name = node.name + "_mask_zero";
                        z.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
                        const Output zero =
                            add_constant(node, std::move(z), NdArray::from_doubles({0.0}, {}, DType::Float32));
                        std::vector<AILayerDescription> chain;
                        chain.push_back(chain_step(AILayerType::ELTWISE, "not_equal",
                                                   std::make_shared<AIFormat>(AIFormatType::BOOL, 8)));
                        chain.push_back(chain_step(AILayerType::CAST, {}, AIFormat::get_default_float32()));
                        chain.push_back(keras_reshape_step("", {std::max<std::int64_t>(ids[0], 1), ids[1], 1}));
                        return add_chain(node, node.name + "_steps_mask", std::move(chain), {ids_float, zero}).front();
                    });
            }
            std::vector<AILayerDescription> made = import_node(node, node_weights, inputs);
            ai_assert(made.size() == 1 && made.front().params.size() == 1, "an Embedding import gives one gather and its table");
            AILayerDescription gather = std::move(made.front());
            const NdArray table = *gather.params.front().value.as_array();
            gather.params.clear();
            Output ids = inputs.front();
            // Ids come as the input's type; float ones (Keras Inputs default to float32) are cast
            // to int32 as Keras does, dropping any fraction.
            const AIFormatPtr f = ids.layer->get_format(fmt::format("out_{}", ids.slot), nullptr);
            if (!f || !f->is_non_quantized_integer()) {
                AILayerDescription cast;
                cast.layer_type = AILayerType::CAST;
                cast.attributes = std::make_shared<ValueMap>();
                cast.formats.insert_or_assign("out_0", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
                std::vector<AILayerDescription> chain;
                chain.push_back(std::move(cast));
                ids = add_chain(node, node.name + "_ids", std::move(chain), {ids}).front();
            }
            AILayerDescription p;
            p.name = node.name + "_embeddings";
            p.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
            const Output data = add_constant(node, std::move(p), table);
            // The ids' own rank: their batch of one is none of the output's axes. A fixed batch
            // above one is gathered whole behind the table's leading axis of one, then reshaped
            // to lead the output again.
            const ShapeValues id_sizes = ids.shape ? ids.shape->get_values() : ShapeValues{1, 1};
            const auto rank = static_cast<std::int64_t>(id_sizes.size());
            const std::int64_t batch = id_sizes.empty() ? 1 : id_sizes.front();
            gather.attributes->insert_or_assign("indices_rank", Value(batch > 1 ? rank : rank - 1));
            std::vector<AILayerDescription> chain;
            chain.push_back(std::move(gather));
            if (batch > 1) {
                ShapeValues out(id_sizes.begin(), id_sizes.end());
                out.push_back(table.dim(table.ndim() - 1));
                AILayerDescription r;
                r.name = node.name + "_batch";
                r.layer_type = AILayerType::RESHAPE;
                r.attributes = std::make_shared<ValueMap>();
                ValueList dims;
                for (auto v : out) dims.emplace_back(v);
                r.attributes->insert_or_assign("shape", Value(std::move(dims)));
                r.shapes.output_dl = {std::make_shared<AIShape>(out, AIShape::build_shape_map(true, true, out.size()))};
                chain.push_back(std::move(r));
            }
            const std::vector<Output> current = add_chain(node, node.name, std::move(chain), {data, ids});
            outputs_of[node.name] = current;
            _tensor_to_layer_index[node.name] = {current.front().layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        }
        if (node.class_name == "TFOpLambda") {
            const std::string function = node.config["function"].get<std::string>();
            if (const auto target = cast_target(node); target && *target != "float32" && !inputs.empty()) {
                const Output cast = cast_to(node, inputs.front(), *target);
                outputs_of[node.name] = {cast};
                _tensor_to_layer_index[node.name] = {cast.layer->get_name(), 0};
                keras_importer_debug(_logger, "<--");
                continue;
            }
            std::vector<std::optional<std::vector<std::int64_t>>> shapes;
            for (const Output& o : inputs)
                shapes.push_back(o.shape ? std::optional<std::vector<std::int64_t>>(o.shape->get_values()) : std::nullopt);
            TfOpLambdaPlan plan = tf_op_lambda_plan(node, function, shapes);
            for (std::size_t k = 0; k < plan.input_steps.size() && k < inputs.size(); ++k)
                if (!plan.input_steps[k].empty()) {
                    const std::string first = plan.input_steps[k].front().name;
                    inputs[k] = add_chain(node, first, std::move(plan.input_steps[k]), {inputs[k]}).front();
                }
            if (plan.lead > 0) {
                // The steps of the first input alone (its batch put under a new batch of one).
                std::vector<AILayerDescription> lead(plan.layers.begin(), plan.layers.begin() + static_cast<std::ptrdiff_t>(plan.lead));
                plan.layers.erase(plan.layers.begin(), plan.layers.begin() + static_cast<std::ptrdiff_t>(plan.lead));
                const std::string first = lead.front().name.empty() ? node.name + "_under" : lead.front().name;
                inputs.front() = add_chain(node, first, std::move(lead), {inputs.front()}).front();
            }
            for (const NdArray& values : plan.constants) {
                // An integer operand (gather's indices) or a float one (a matrix), held in its own type.
                AILayerDescription p;
                p.name = fmt::format("{}_constant_{}", node.name, inputs.size());
                p.formats.insert_or_assign("out_0", values.dtype() == DType::Float32
                                                        ? AIFormat::get_default_float32()
                                                        : std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
                inputs.push_back(add_constant(node, std::move(p), values));
            }
            if (plan.pass_through) {
                // A cast to float32: of an integer tensor a conversion, of a float32 one nothing.
                const AIFormatPtr f =
                    inputs.front().layer->get_format(fmt::format("out_{}", inputs.front().slot), nullptr);
                if (f && (f->is_non_quantized_integer() || f->is_bool())) {
                    const Output cast = as_float(node, inputs.front());
                    outputs_of[node.name] = {cast};
                    _tensor_to_layer_index[node.name] = {cast.layer->get_name(), 0};
                    keras_importer_debug(_logger, "<--");
                    continue;
                }
                if (!f || f->get_dtype() != DType::Float32)
                    throw NotImplementedError(fmt::format(
                        "Keras TFOpLambda layer '{}': function 'cast' of a tensor that is not float32", node.name));
            } else if (!plan.keras_class.empty()) {
                if (!record_of(plan.keras_class))
                    throw NotImplementedError(fmt::format("Keras TFOpLambda layer '{}': function '{}' needs the {} layer class",
                                                          node.name, function, plan.keras_class));
                KerasLayerNode as_layer = node;
                as_layer.class_name = plan.keras_class;
                as_layer.config = plan.keras_config;
                descriptions = import_node(as_layer, plan.keras_weights, inputs);
            } else if (plan.tensors > 1) {
                // A call of several tensors (tf.split, tf.unstack): the outputs of its one layer.
                std::vector<Output> made = add_chain(node, node.name, std::move(plan.layers), inputs);
                const AILayerPtr layer = made.front().layer;
                const ShapeList shapes = output_shapes(layer, inputs);
                made.clear();
                for (std::size_t s = 0; s < plan.tensors; ++s)
                    made.push_back({layer, static_cast<int>(s), s < shapes.size() ? shapes[s] : nullptr});
                // Each tensor in TensorFlow's sizes, where the plan gives them (a split of the batch).
                for (std::size_t s = 0; s < plan.tensor_steps.size() && s < made.size(); ++s) {
                    const std::string step = plan.tensor_steps[s].name;
                    made[s] = add_chain(node, step, {std::move(plan.tensor_steps[s])}, {made[s]}).front();
                    // A TensorFlow scalar each (the samples of a tensor of the batch axis alone).
                    if (plan.scalar) scalar_layers.insert(made[s].layer.get());
                }
                _tensor_to_layer_index[node.name] = {layer->get_name(), 0};
                outputs_of[node.name] = std::move(made);
                keras_importer_debug(_logger, "<--");
                continue;
            } else {
                descriptions = std::move(plan.layers);
                scalar_call = plan.scalar || elementwise_of_scalars(node, inputs);
            }
        } else if (wrapper_plans.contains(node.name)) {
            const KerasWrapperPlan& plan = wrapper_plans.at(node.name);
            std::vector<Output> tensors, states;
            bool passed_through = false;
            // A Bidirectional a mask reaches: both layers skip the masked steps and, giving their
            // sequences, write zeros at them (Keras sets their zero_output_for_mask so).
            const auto masked = step_mask_of.find(node.name);
            const bool bidirectional = node.class_name == "Bidirectional";
            if (masked != step_mask_of.end() && inputs.size() != 1 && !bidirectional)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' ({}) takes a mask and {} inputs (initial states)", node.name,
                    node.class_name, inputs.size()));
            // A Bidirectional's further inputs are its layers' initial states: the forward layer's,
            // then the backward layer's (Keras gives each half of them).
            std::size_t per_side = 0;
            if (bidirectional && inputs.size() > 1) {
                per_side = plan.layers.size() == 2 && plan.layers.front().class_name == "LSTM" ? 2 : 1;
                if (plan.layers.size() != 2 || inputs.size() != 1 + 2 * per_side)
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Keras layer '{}' (Bidirectional) takes {} inputs: {} initial states, not {} "
                        "for each of its two {} layers",
                        node.name, inputs.size(), inputs.size() - 1, per_side,
                        plan.layers.empty() ? std::string("recurrent") : plan.layers.front().class_name));
            }
            // Keras 2's time-major layers read the mask steps first, as their input: the kernels
            // take it in sample order (one for both sides).
            std::optional<Output> side_mask;
            if (masked != step_mask_of.end()) {
                side_mask = masked->second;
                if (std::any_of(plan.layers.begin(), plan.layers.end(), [](const KerasWrappedLayer& l) {
                        return l.config.value("time_major", false);
                    }))
                    side_mask = mask_by_sample(node, masked->second);
            }
            for (std::size_t side = 0; side < plan.layers.size(); ++side) {
                const KerasWrappedLayer& inner = plan.layers[side];
                KerasLayerNode sub = node;
                sub.class_name = inner.class_name;
                sub.config = inner.config;
                sub.name = inner.name;
                std::vector<Output> own = inputs;
                if (per_side) {
                    own.assign(1, inputs.front());
                    const auto first = inputs.begin() + static_cast<std::ptrdiff_t>(1 + side * per_side);
                    own.insert(own.end(), first, first + static_cast<std::ptrdiff_t>(per_side));
                }
                std::vector<std::int64_t> to_last = inner.to_channels_last, back = inner.to_channels_first;
                if (const auto over = keras_batch_norm_axes(sub)) {
                    // Over several axes (the plan counts the steps in them): each step's statistics
                    // are the same, so the layer runs once over the (batch, steps, ...) input.
                    if (masked != step_mask_of.end() || plan.layers.size() != 1 || own.size() != 1)
                        throw NotImplementedError(fmt::format(
                            "NOT IMPLEMENTED: Keras layer '{}' ({}): a wrapped BatchNormalization over axes {} {}", node.name,
                            node.class_name, sub.config["axis"].dump(),
                            masked != step_mask_of.end() ? "given a mask" : "beside other inputs or layers"));
                    tensors.push_back(batch_norm_over_axes(sub, inner.name, own.front(), *over, inner.weights, true));
                    continue;
                }
                // A normalisation's axis counted from the end that reaches the steps is the wrapped
                // layer's batch (tf.keras 2's batch * steps): its own import cannot tell.
                if ((sub.class_name == "LayerNormalization" || sub.class_name == "BatchNormalization") &&
                    sub.config.contains("axis") && own.front().shape) {
                    const auto rank = static_cast<std::int64_t>(own.front().shape->get_values().size());
                    const json& a = sub.config["axis"];
                    for (const json& k : a.is_array() ? a : json::array({a}))
                        if (k.is_number_integer() && k.get<std::int64_t>() < 0 && k.get<std::int64_t>() + rank == 1)
                            throw NotImplementedError(fmt::format(
                                "Keras layer '{}' ({}): a wrapped {} over axis {} of its rank-{} input, the batch "
                                "(only axes after it are imported)",
                                node.name, node.class_name, sub.class_name, k.get<std::int64_t>(), rank - 1));
                }
                // A BatchNormalization over an axis before the last runs over the last between two
                // transposes, as it does outside a wrapper.
                if (to_last.empty() && sub.class_name == "BatchNormalization" && own.front().shape)
                    if (const auto move = keras_channel_move(sub, own.front().shape->get_values().size())) {
                        sub.config = move->config;
                        to_last = move->to_last;
                        back.assign(to_last.size(), 0);
                        for (std::size_t i = 0; i < to_last.size(); ++i)
                            back[static_cast<std::size_t>(to_last[i])] = static_cast<std::int64_t>(i);
                    }
                if (!inner.to_channels_last.empty()) {
                    // Each step's channels first: the layer runs channel last between two transposes.
                    if (!own.front().shape || own.front().shape->get_values().size() != to_last.size())
                        throw NotImplementedError(fmt::format(
                            "Keras layer '{}' ({}): a wrapped {} of data_format 'channels_first' over an input of {} "
                            "(only {} axes, the batch and the steps first, are taken)",
                            node.name, node.class_name, sub.class_name,
                            own.front().shape ? fmt::format("{} axes", own.front().shape->get_values().size())
                                              : std::string("unknown shape"),
                            to_last.size()));
                }
                if (!to_last.empty())
                    own.front() = add_transpose(node, node.name + "_to_channels_last", to_last, own.front());
                std::vector<AILayerDescription> chain = import_node(sub, inner.weights, own);
                if (per_side && !chain.empty()) take_initial_states(sub, own, chain.front());
                std::vector<Output> operands = own;
                if (masked != step_mask_of.end()) {
                    if (chain.empty())
                        throw NotImplementedError(fmt::format(
                            "NOT IMPLEMENTED: Keras layer '{}' ({}): a mask over its wrapped layer, which gives no layer",
                            node.name, node.class_name));
                    ValueMap& a = *chain.front().attributes;
                    a.insert_or_assign("step_mask", Value(true));
                    a.insert_or_assign("zero_masked_output", Value(inner.config.value("return_sequences", false)));
                    operands.push_back(*side_mask);
                }
                if (chain.empty()) {
                    // No layer (a wrapped Dropout): its readers take the wrapper's input.
                    if (plan.layers.size() != 1 || inputs.empty())
                        throw InvalidModelError(fmt::format("Keras layer '{}': its {} gives no layer", node.name,
                                                            inner.name));
                    tensors.push_back(inputs.front());
                    passed_through = true;
                    continue;
                }
                // The first layer of each wrapped layer keeps the name the plan gives it.
                std::vector<Output> out = add_chain(node, inner.name, std::move(chain), operands);
                if (!to_last.empty()) {
                    if (!out.front().shape)
                        throw NotImplementedError(fmt::format(
                            "Keras layer '{}' ({}): a wrapped {} whose channels it moves and whose output shape is "
                            "not known",
                            node.name, node.class_name, sub.class_name));
                    if (out.front().shape->get_values().size() == to_last.size())
                        out.front() = add_transpose(node, node.name + "_to_model_order", back, out.front());
                    if (!inner.model_order_activation.empty()) {
                        KerasLayerNode act = node;
                        act.class_name = "Activation";
                        act.config = json{{"name", node.name + "_" + inner.model_order_activation},
                                          {"activation", inner.model_order_activation}, {"dtype", "float32"}};
                        out = add_chain(node, act.config["name"].get<std::string>(), import_node(act, no_weights, out), out);
                    }
                }
                // With return_state its tensors after the first are its states (h, an LSTM's c),
                // given after the wrapper's output; a masked one given initial states keeps its
                // initial h where every step of a sample is masked, as Keras.
                if (bidirectional && inner.config.value("return_state", false) && out.size() > 1) {
                    if (masked != step_mask_of.end() && per_side)
                        out[1] = keep_initial_state(sub, *side_mask, own[1], out[1]);
                    states.insert(states.end(), out.begin() + 1, out.end());
                    out.resize(1);
                }
                // A backward layer gives its sequence in the order its steps ran; Keras puts it
                // back in time order.
                if (inner.back_in_time_order) {
                    if (!out.front().shape || out.front().shape->get_values().size() != 3)
                        throw NotImplementedError(fmt::format(
                            "Keras layer '{}' ({}): a backward sequence of unknown or other than (batch, steps, "
                            "units) shape",
                            node.name, node.class_name));
                    // Keras 2's time-major layers give it steps first: reversed in sample order (the
                    // reverse runs along the steps of (batch, steps, units)) and put back; a batch of
                    // one sequence is that order already, reshaped.
                    const ShapeValues seq = out.front().shape->get_values();
                    const bool time_major = inner.config.value("time_major", false);
                    auto reorder = [&](const std::string& name, const ShapeValues& to) {
                        if (seq[1] > 1) {
                            out = {add_transpose(node, name, {1, 0, 2}, out.front())};
                            return;
                        }
                        std::vector<AILayerDescription> chain;
                        chain.push_back(keras_reshape_step("", std::vector<std::int64_t>(to.begin(), to.end())));
                        out = add_chain(node, name, std::move(chain), out);
                    };
                    if (time_major) reorder(inner.name + "_by_sample", {seq[1], seq[0], seq[2]});
                    std::vector<AILayerDescription> reverse;
                    reverse.push_back(reverse_steps(AIShape(out.front().shape->get_values(), true).get_shape_map()));
                    out = add_chain(node, inner.name + "_in_time_order", std::move(reverse), out);
                    if (time_major) reorder(inner.name + "_steps_first", seq);
                }
                tensors.insert(tensors.end(), out.begin(), out.end());
            }
            if (!plan.merge_class.empty()) {
                KerasLayerNode merge = node;
                merge.class_name = plan.merge_class;
                merge.config = plan.merge_config;
                tensors = add_chain(node, node.name, import_node(merge, no_weights, tensors), tensors);
            }
            // Keras' order: the output (both, without a merge), the forward states, the backward ones.
            tensors.insert(tensors.end(), states.begin(), states.end());
            outputs_of[node.name] = tensors;
            if (!passed_through) _tensor_to_layer_index[node.name] = {tensors.front().layer->get_name(), 0};
            keras_importer_debug(_logger, "<--");
            continue;
        } else if (const auto move = keras_channel_move(
                       node, !inputs.empty() && inputs.front().shape
                                 ? std::optional<std::size_t>(inputs.front().shape->get_values().size())
                                 : std::nullopt)) {
            // Channels on axis 1: the layer runs channel last after a transpose (none when its
            // input is channel last already), and its readers get the model's order back.
            KerasLayerNode last = node;
            last.config = move->config;
            // An activation that reads an axis (a softmax the last one) runs after the transpose
            // back, on the output in the model's order; the others run in the layer.
            std::string model_order_activation;
            if (move->back && last.config.contains("activation") && last.config["activation"].is_string() &&
                (last.config["activation"] == "softmax" || last.config["activation"] == "log_softmax")) {
                model_order_activation = last.config["activation"].get<std::string>();
                last.config["activation"] = "linear";
            }
            // The layer's class reads only the sizes of its input: the transpose is added once
            // it gives a layer.
            std::vector<Output> moved = inputs;
            if (!already_last) {
                const AIShape& in = *inputs.front().shape;
                ShapeValues dims;
                for (const std::int64_t a : move->to_last) dims.push_back(in.get_values()[static_cast<std::size_t>(a)]);
                moved.front().shape = std::make_shared<AIShape>(dims, in.get_shape_map());
            }
            std::vector<AILayerDescription> chain = import_node(last, node_weights, moved);
            if (chain.empty()) {
                // No layer (a SpatialDropout2D): its readers take its input.
                outputs_of[node.name] = {already_last ? model_order_of(*already_last) : inputs.front()};
                keras_importer_debug(_logger, "<--No layer");
                continue;
            }
            if (!already_last) {
                const auto key = std::make_tuple(inputs.front().layer.get(), inputs.front().slot, move->to_last);
                if (const auto shared = moved_last.find(key); shared != moved_last.end()) {
                    moved.front() = shared->second;
                } else {
                    moved.front() = add_transpose(node, node.name + "_to_channels_last", move->to_last, inputs.front());
                    moved_last.emplace(key, moved.front());
                }
            }
            std::vector<Output> current = add_chain(node, node.name, std::move(chain), moved);
            if (current.size() != 1)
                throw NotImplementedError(fmt::format("Keras layer '{}' ({}) with its channels on axis {} gives {} tensors",
                                                      node.name, node.class_name, move->channel_axis, current.size()));
            if (!current.front().shape)
                throw NotImplementedError(fmt::format(
                    "Keras layer '{}' ({}) keeps its channels on axis {} and the shape of its output is not known",
                    node.name, node.class_name, move->channel_axis));
            outputs_of[node.name] = current;
            _tensor_to_layer_index[node.name] = {current.front().layer->get_name(), 0};
            if (const auto back = keras_channel_back(node, *move, current.front().shape->get_values().size())) {
                ChannelLast made{current.front(), *back, std::nullopt, &node};
                if (!model_order_activation.empty()) {
                    KerasLayerNode act = node;
                    act.class_name = "Activation";
                    act.config = json{{"name", node.name + "_" + model_order_activation},
                                      {"activation", model_order_activation}, {"dtype", "float32"}};
                    const std::vector<Output> ordered = {model_order_of(made)};
                    outputs_of[node.name] =
                        add_chain(node, node.name + "_" + model_order_activation, import_node(act, no_weights, ordered), ordered);
                    _tensor_to_layer_index[node.name] = {outputs_of[node.name].front().layer->get_name(), 0};
                } else {
                    channel_last_of[node.name] = std::move(made);
                }
            }
            keras_importer_debug(_logger, "<--");
            continue;
        } else if (const auto masked = step_mask_of.find(node.name); masked != step_mask_of.end()) {
            // A recurrent layer that skips the masked steps: the mask is its last input.
            const auto flag = [&](const char* key) {
                return node.config.contains(key) && node.config[key].is_boolean() && node.config[key].get<bool>();
            };
            // A stateful one keeps its states over the masked steps into the next run, as Keras.
            Output mask = masked->second;
            if (flag("time_major")) mask = mask_by_sample(node, mask);
            // A stateful layer (but a Keras 3 one given initial states, which starts from those)
            // giving its states and not its sequence: where every step of a sample is masked,
            // Keras gives zeros as its output and the states the run started from, the kept or
            // the given ones, which its kernel holds only while it runs. It runs giving its
            // sequence, whose kernel gives the states it carries, and its output is its hidden
            // state where some step is kept, zeros where none is.
            std::optional<KerasLayerNode> with_sequence;
            if (flag("stateful") && flag("return_state") && !flag("return_sequences") &&
                (!model.is_keras_3 || inputs.size() < 2)) {
                with_sequence = node;
                with_sequence->config["return_sequences"] = true;
                last_of_sequence = mask;
            }
            const KerasLayerNode& own = with_sequence ? *with_sequence : node;
            // An all-masked sequence's last output is zeros, its states the initial ones: the
            // kernels give the hidden state as the last output, so it is mended after the layer.
            // A Keras 2 stateful layer giving its sequence gives the states it started from (the
            // kept or the given ones) there itself.
            if (inputs.size() > 1 && flag("return_state") && !carries_own_states(own)) held_states.emplace(mask, inputs[1]);
            const KerasLayerNode& layer = starting_from_given_states(own, inputs);
            descriptions = import_node(layer, node_weights, inputs);
            ai_assert(!descriptions.empty(), "a recurrent layer import gave no layer");
            if (inputs.size() > 1) take_initial_states(layer, inputs, descriptions.front());
            descriptions.front().attributes->insert_or_assign("step_mask", Value(true));
            // zero_output_for_mask: the sequence holds zeros at the masked steps, not the last
            // output carried; the last output alone is mended after the layer.
            const bool zero_output = flag("zero_output_for_mask");
            if (zero_output && flag("return_sequences"))
                descriptions.front().attributes->insert_or_assign("zero_masked_output", Value(true));
            // The cells after the first of stacked ones (an RNN's "<rnn>/cell_<k>") run over the
            // first's sequence; run backwards, it is in the order run, and so must the mask be.
            if (const auto at = node.name.rfind("/cell_"); at != std::string::npos && node.name.substr(at) != "/cell_0") {
                const std::string stack = node.name.substr(0, at);
                const auto first = std::find_if(walk.layers.begin(), walk.layers.end(),
                                                [&](const KerasLayerNode& n) { return n.name == stack + "/cell_0"; });
                if (first != walk.layers.end() && first->config.contains("go_backwards") &&
                    first->config["go_backwards"].is_boolean() && first->config["go_backwards"].get<bool>()) {
                    auto& held = run_order_masks[stack];
                    if (!held) {
                        if (!mask.shape || mask.shape->get_values().size() < 2)
                            throw NotImplementedError(fmt::format(
                                "Keras layer '{}': a mask of unknown shape over stacked cells run backwards", stack));
                        std::vector<AILayerDescription> reverse;
                        reverse.push_back(reverse_steps(AIShape(mask.shape->get_values(), true).get_shape_map()));
                        held = add_chain(node, stack + "_mask_in_run_order", std::move(reverse), {mask}).front();
                    }
                    mask = *held;
                }
            }
            if (zero_output && !flag("return_sequences")) zero_unless_last_kept.emplace(mask, flag("go_backwards"));
            inputs.push_back(mask);
        } else {
            static const std::set<std::string> recurrent = {"LSTM", "GRU", "SimpleRNN"};
            const KerasLayerNode& layer = recurrent.contains(node.class_name) ? starting_from_given_states(node, inputs) : node;
            descriptions = import_node(layer, node_weights, inputs);
            if (recurrent.contains(node.class_name) && inputs.size() > 1 && !descriptions.empty())
                take_initial_states(layer, inputs, descriptions.front());
        }

        if (descriptions.empty()) {
            // No layer (a Dropout): its readers take its input.
            if (inputs.empty()) throw InvalidModelError(fmt::format("Keras layer '{}' gives no layer and has no input", node.name));
            outputs_of[node.name] = {inputs.front()};
            if (elementwise_last) channel_last_of[node.name] = ChannelLast{inputs.front(), elementwise_last->back, std::nullopt, &node};
            keras_importer_debug(_logger, "<--No layer");
            continue;
        }
        std::vector<Output> current = add_chain(node, node.name, std::move(descriptions), inputs);
        // Stacked stateful cells given initial states in a Keras 2 model choose between their kept
        // and their given states together: each cell's layer lists them all, in cell order.
        if (const auto at = node.name.rfind("/cell_"); at != std::string::npos && !model.is_keras_3 &&
                                                         given_inputs > 1 && node.config.contains("stateful") &&
                                                         node.config["stateful"].is_boolean() &&
                                                         node.config["stateful"].get<bool>()) {
            std::vector<AILayerPtr>& cells = stacked_cells[node.name.substr(0, at)];
            cells.push_back(current.front().layer);
            ValueList names;
            for (const AILayerPtr& c : cells) names.emplace_back(c->get_name());
            for (const AILayerPtr& c : cells) c->set_attribute("state_stack", Value(names));
        }
        if (held_states) {
            if (current.size() < 2)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' ({}): the states of a masked layer of unknown shapes", node.name,
                    node.class_name));
            current[1] = keep_initial_state(node, held_states->first, held_states->second, current[1]);
        }
        if (last_of_sequence) {
            if (current.size() < 2)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras layer '{}' ({}): the states of a masked layer of unknown shapes", node.name,
                    node.class_name));
            current.front() = last_output(node, *last_of_sequence, current[1]);
        }
        if (zero_unless_last_kept)
            current.front() = last_step_output(node, zero_unless_last_kept->first, zero_unless_last_kept->second,
                                               current.front());
        if (scalar_call) scalar_layers.insert(current.front().layer.get());
        if (node.class_name == "InputLayer" && keras_dtype_name(node.config) == std::optional<std::string>("bfloat16")) {
            // A bfloat16 Input holds bfloat16 values, which Keras' layers cast to their float32
            // compute dtype as they read them (exactly): the float32 input rounded to bfloat16
            // (ties to even), read on in float32. A TensorFlow function or a Keras 3 operation
            // computes on them in bfloat16 (neither casts its inputs), which is not built; a cast
            // of them is exact.
            for (const KerasLayerNode& reader : walk.layers)
                for (const KerasOperand& o : reader.operands) {
                    if (!o.tensor || o.tensor->layer != node.name) continue;
                    const bool function = reader.class_name == "TensorFlowOpLayer" ||
                                          (reader.class_name == "TFOpLambda" && reader.config.value("function", json()) != "cast") ||
                                          (model.is_keras_3 && reader.class_name != "Cast" && !reader.config.contains("dtype"));
                    if (function)
                        throw NotImplementedError(fmt::format(
                            "NOT IMPLEMENTED: Keras InputLayer '{}' has dtype 'bfloat16' and '{}' ({}) computes on it in "
                            "bfloat16 (only layers, which cast it to float32, and casts read it here)",
                            node.name, reader.name, reader.class_name));
                }
            _tensor_to_layer_index[node.name] = {current.front().layer->get_name(), 0};
            std::vector<AILayerDescription> chain;
            chain.push_back(Cast::keras_cast(fmt::format("Keras InputLayer '{}'", node.name), "bfloat16"));
            current = add_chain(node, node.name + "_bfloat16", std::move(chain), current);
            outputs_of[node.name] = current;
            keras_importer_debug(_logger, "<--");
            continue;
        }
        outputs_of[node.name] = current;
        _tensor_to_layer_index[node.name] = {current.front().layer->get_name(), 0};
        if (elementwise_last) {
            if (current.size() != 1 || !current.front().shape || !(*current.front().shape == *elementwise_last->tensor.shape))
                throw NotImplementedError(fmt::format("Keras layer '{}' ({}) on channel-last inputs changes their shape",
                                                      node.name, node.class_name));
            channel_last_of[node.name] = ChannelLast{current.front(), elementwise_last->back, std::nullopt, &node};
        }
        keras_importer_debug(_logger, "<--");
    }

    std::vector<LayerOutput> final_outputs;
    // A model run on one sample whose outputs have a batch above one (a TensorFlow function that
    // concatenates, stacks or tiles along the batch): the code holds it behind a batch of one, and
    // the ONNX export gives back these sizes, which TensorFlow gives.
    // At a fixed batch above one, an output whose batch a function moved (a gather or a
    // reduction along it, an expand_dims before it) notes its sizes the same way.
    bool one_sample = true;
    std::int64_t model_batch = 1;
    for (const AILayerPtr& l : graph.get_layers())
        if (l->is_input())
            for (const AIShapePtr& s : l->get_shapes(Direction::OUTPUT))
                if (s && s->has_axis(AIShapeMap::BATCH) && s->get_value(AIShapeMap::BATCH) > 1) {
                    one_sample = false;
                    model_batch = std::max<std::int64_t>(model_batch, s->get_value(AIShapeMap::BATCH));
                }
    for (const KerasTensorRef& ref : walk.outputs) {
        const auto it = outputs_of.find(ref.layer);
        if (it == outputs_of.end() || ref.tensor < 0 || static_cast<std::size_t>(ref.tensor) >= it->second.size())
            throw ValueError(fmt::format("{}: the model output '{}' (tensor {}) is no layer output",
                                         invalid_keras_file_message(model.path), ref.layer, ref.tensor));
        Output o = it->second[static_cast<std::size_t>(ref.tensor)];
        if (const auto cl = channel_last_of.find(ref.layer); cl != channel_last_of.end()) o = model_order_of(cl->second);
        if (o.shape && o.shape->has_axis(AIShapeMap::BATCH) &&
            (one_sample ? o.shape->get_value(AIShapeMap::BATCH) > 1 : o.shape->get_value(AIShapeMap::BATCH) != model_batch))
            o.layer->set_attribute(fmt::format("keras_output_dims_{}", o.slot), shape_value(o.shape));
        // A scalar TensorFlow gives, which the code holds as one element.
        if (scalar_layers.contains(o.layer.get()) && o.slot == 0)
            o.layer->set_attribute(fmt::format("keras_output_dims_{}", o.slot), Value(ValueList{}));
        final_outputs.emplace_back(o.layer, o.slot);
    }
    graph.finalize(std::move(final_outputs));
}

}  // namespace corvane
