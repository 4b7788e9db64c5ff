#include "passes/frontend/keras/keras_model_walk.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/keras/keras_file.hpp"

namespace corvane {

namespace {

using json = nlohmann::json;

const json& member(const json& record, const char* key, const std::string& what) {
    if (!record.is_object() || !record.contains(key)) throw ValueError(fmt::format("{} has no '{}'", what, key));
    return record[key];
}

std::string text_member(const json& record, const char* key, const std::string& what) {
    const json& v = member(record, key, what);
    if (!v.is_string()) throw ValueError(fmt::format("'{}' of {} is not a text", key, what));
    return v.get<std::string>();
}

int int_of(const json& v, const std::string& what) {
    if (!v.is_number_integer()) throw ValueError(fmt::format("{} is not an integer", what));
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > 1'000'000) throw ValueError(fmt::format("{} is out of range", what));
    return static_cast<int>(n);
}

// Keras 2: [name, node, tensor] or [name, node, tensor, kwargs].
bool is_keras2_ref(const json& v) {
    return v.is_array() && (v.size() == 3 || v.size() == 4) && v[0].is_string() && v[1].is_number_integer() &&
           v[2].is_number_integer();
}

KerasTensorRef keras2_ref(const json& v, const std::string& what) {
    if (!is_keras2_ref(v)) throw ValueError(fmt::format("{} is not a tensor reference [layer, node, tensor]", what));
    return {v[0].get<std::string>(), int_of(v[1], what), int_of(v[2], what), std::nullopt};
}

// Keras 3: {"class_name": "__keras_tensor__", "config": {"shape", "dtype", "keras_history"}}.
bool is_keras3_tensor(const json& v) {
    return v.is_object() && v.contains("class_name") && v["class_name"] == "__keras_tensor__";
}

KerasTensorRef keras3_ref(const json& v, const std::string& what) {
    const json& config = member(v, "config", what);
    const json& history = member(config, "keras_history", what);
    if (!history.is_array() || history.size() != 3 || !history[0].is_string())
        throw ValueError(fmt::format("'keras_history' of {} is not [layer, node, tensor]", what));
    KerasTensorRef ref{history[0].get<std::string>(), int_of(history[1], what), int_of(history[2], what), std::nullopt};
    if (config.contains("shape")) {
        const json& shape = config["shape"];
        if (!shape.is_array()) throw ValueError(fmt::format("the shape of {} is not a list", what));
        std::vector<std::optional<std::int64_t>> dims;
        for (const json& d : shape) {
            if (d.is_null()) dims.emplace_back(std::nullopt);
            else if (d.is_number_integer() && d.get<std::int64_t>() >= 0) dims.emplace_back(d.get<std::int64_t>());
            else throw ValueError(fmt::format("the shape of {} holds a size that is no count", what));
        }
        ref.shape = std::move(dims);
    }
    return ref;
}

// Keras 3 call arguments: tensors anywhere in nested lists, everything else a constant.
void keras3_operands(const json& v, const std::string& keyword, const std::string& what, std::vector<KerasOperand>& out) {
    if (is_keras3_tensor(v)) {
        out.push_back({keras3_ref(v, what), json(), keyword});
    } else if (v.is_array()) {
        for (const json& item : v) keras3_operands(item, keyword, what, out);
    } else if (!keyword.empty() || !v.is_null()) {
        out.push_back({std::nullopt, v, keyword});
    }
}

// The keyword arguments of a call that are no operand of the computation. An attention layer
// reads its call's mask (a list: query mask, value mask, each a tensor or none) and its options.
bool ignored_keyword(const std::string& key, bool attention = false) {
    return key == "name" || key == "training" || (key == "mask" && !attention);
}

bool is_attention(const KerasLayerNode& node) {
    return node.class_name == "Attention" || node.class_name == "AdditiveAttention" ||
           node.class_name == "MultiHeadAttention";
}

void keras2_kwargs(const json& kwargs, bool constants, const std::string& what, std::vector<KerasOperand>& out,
                   bool attention = false) {
    if (kwargs.is_null()) return;
    if (!kwargs.is_object()) throw ValueError(fmt::format("the keyword arguments of {} are not a record", what));
    for (const auto& [key, value] : kwargs.items()) {
        if (ignored_keyword(key, attention)) continue;
        if (is_keras2_ref(value)) {
            out.push_back({keras2_ref(value, what), json(), key});
        } else if (attention && key == "mask" && value.is_array()) {
            // Each place of the list keeps its place (none for no mask there).
            for (const json& item : value)
                if (is_keras2_ref(item)) out.push_back({keras2_ref(item, what), json(), key});
                else out.push_back({std::nullopt, item, key});
        } else if ((constants || attention) && !value.is_null()) {
            out.push_back({std::nullopt, value, key});
        }
    }
}

std::vector<KerasOperand> inbound_operands(const json& layer, const KerasLayerNode& node) {
    const std::string what = fmt::format("layer '{}'", node.name);
    if (!layer.contains("inbound_nodes") || layer["inbound_nodes"].is_null()) return {};
    const json& nodes = layer["inbound_nodes"];
    if (!nodes.is_array()) throw ValueError(fmt::format("the inbound nodes of {} are not a list", what));
    if (nodes.empty()) return {};
    const bool tf_op = node.class_name == "TFOpLambda";
    std::vector<KerasOperand> out;
    if (nodes[0].is_object()) {
        if (nodes.size() > 1)
            throw NotImplementedError(fmt::format(
                "Keras layer '{}' is called {} times (shared weights); give each call its own layer", node.name, nodes.size()));
        const json& call = nodes[0];
        if (!call.is_object()) throw ValueError(fmt::format("the inbound node of {} is not a record", what));
        if (call.contains("args")) {
            if (!call["args"].is_array()) throw ValueError(fmt::format("the call arguments of {} are not a list", what));
            keras3_operands(call["args"], "", what, out);
        }
        if (call.contains("kwargs") && !call["kwargs"].is_null()) {
            if (!call["kwargs"].is_object()) throw ValueError(fmt::format("the keyword arguments of {} are not a record", what));
            const bool attention = is_attention(node);
            for (const auto& [key, value] : call["kwargs"].items()) {
                if (ignored_keyword(key, attention)) continue;
                std::vector<KerasOperand> found;
                keras3_operands(value, key, what, found);
                for (auto& o : found)
                    if (o.tensor || tf_op || attention) out.push_back(std::move(o));
            }
        }
        return out;
    }
    // Keras 2. A TFOpLambda's list is one level flatter: each entry is one call. Its first
    // argument may be a constant: ["_CONSTANT_VALUE", -1, value, kwargs] (`1 - x`).
    auto constant_entry = [&](const json& v) {
        return tf_op && v.is_array() && (v.size() == 3 || v.size() == 4) && v[0] == "_CONSTANT_VALUE" && v[1] == -1;
    };
    if (constant_entry(nodes[0])) {
        if (nodes.size() > 1)
            throw NotImplementedError(fmt::format(
                "Keras layer '{}' is called {} times (shared weights); give each call its own layer", node.name, nodes.size()));
        out.push_back({std::nullopt, nodes[0][2], ""});
        if (nodes[0].size() == 4) keras2_kwargs(nodes[0][3], tf_op, what, out);
        return out;
    }
    if (is_keras2_ref(nodes[0])) {
        if (nodes.size() > 1)
            throw NotImplementedError(fmt::format(
                "Keras layer '{}' is called {} times (shared weights); give each call its own layer", node.name, nodes.size()));
        out.push_back({keras2_ref(nodes[0], what), json(), ""});
        if (nodes[0].size() == 4) keras2_kwargs(nodes[0][3], tf_op, what, out, is_attention(node));
        return out;
    }
    if (nodes.size() > 1)
        throw NotImplementedError(fmt::format(
            "Keras layer '{}' is called {} times (shared weights); give each call its own layer", node.name, nodes.size()));
    const json& entries = nodes[0];
    if (!entries.is_array()) throw ValueError(fmt::format("the inbound node of {} is not a list", what));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const json& entry = entries[i];
        if (constant_entry(entry)) out.push_back({std::nullopt, entry[2], ""});
        else out.push_back({keras2_ref(entry, what), json(), ""});
        // A TFOpLambda's list of tensors (tf.concat) repeats the call's keyword arguments on
        // each entry: they are its arguments once.
        // So does an attention layer's list (query, value, key).
        if (entry.size() == 4 && ((!tf_op && !is_attention(node)) || i == 0))
            keras2_kwargs(entry[3], tf_op, what, out, is_attention(node));
    }
    return out;
}

std::vector<KerasTensorRef> model_ends(const json& inner, const char* key) {
    const std::string what = fmt::format("the model's '{}'", key);
    const json& v = member(inner, key, "the model configuration");
    if (!v.is_array()) throw ValueError(fmt::format("{} is not a list", what));
    std::vector<KerasTensorRef> out;
    // One end may stand alone: [name, node, tensor].
    if (is_keras2_ref(v)) {
        out.push_back(keras2_ref(v, what));
        return out;
    }
    for (const json& item : v) out.push_back(keras2_ref(item, what));
    return out;
}

const std::set<std::string>& model_classes() {
    static const std::set<std::string> s = {"Sequential", "Functional", "Model"};
    return s;
}

bool nested_model(const KerasLayerNode& node) {
    return model_classes().contains(node.class_name) && node.config.is_object() && node.config.contains("layers") &&
           node.config["layers"].is_array();
}

// The dtype policies that compute in a narrower float but keep float32 variables: such a layer's
// arrays and formula are those of its float32 form.
bool mixed_precision_policy(const std::string& dtype) { return dtype == "mixed_float16" || dtype == "mixed_bfloat16"; }

// The dtypes a layer computes and keeps its variables in that are imported as float32 (the
// arrays converted on reading).
bool cast_dtype(const std::string& dtype) { return dtype == "float16" || dtype == "float64"; }

// The dtype and dtype-policy names Keras writes: any other is a damaged configuration, not a type
// still to be imported.
bool known_keras_dtype(const std::string& dtype) {
    static const std::set<std::string> names{
        "float16", "float32", "float64", "bfloat16", "half", "float", "double", "int8", "int16", "int32", "int64",
        "uint8", "uint16", "uint32", "uint64", "bool", "complex64", "complex128", "string", "qint8", "quint8", "qint16",
        "quint16", "qint32", "resource", "variant", "float8_e4m3fn", "float8_e5m2", "int4", "uint4",
        "mixed_float16", "mixed_bfloat16"};
    return names.contains(dtype);
}

// A Keras 3 Lambda of a named function saves no code but the function's Python name, as every
// function not exported by Keras: {"module": "builtins", "class_name": "function", "config": name}
// (its module is not kept). The Python names of TensorFlow's v2 functions that no other function
// of TensorFlow bears, read as the TFOpLambda function each is (the first name it is exported
// under, which tf.keras 2 records): tf.nn.softmax and tf.nn.log_softmax (softmax_v2,
// log_softmax_v2), tf.transpose, tf.squeeze, tf.expand_dims (transpose_v2, squeeze_v2,
// expand_dims_v2), tf.math.argmax (argmax_v2). A name that other functions share (relu6) could
// be any function the loader is handed under it, and is refused.
std::optional<std::string> lambda_tensorflow_function(const json& function) {
    static const std::map<std::string, std::string> v2 = {
        {"softmax_v2", "nn.softmax"}, {"log_softmax_v2", "nn.log_softmax"}, {"transpose_v2", "transpose"},
        {"squeeze_v2", "squeeze"},    {"expand_dims_v2", "expand_dims"},    {"argmax_v2", "math.argmax"}};
    if (!function.is_object() || function.value("class_name", json()) != "function" ||
        function.value("module", json()) != "builtins" || !function.contains("config") || !function["config"].is_string())
        return std::nullopt;
    const auto it = v2.find(function["config"].get<std::string>());
    return it == v2.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The name a Lambda's function record saves, empty for another record (an anonymous function's code).
std::string lambda_function_name(const json& function) {
    if (!function.is_object() || function.value("class_name", json()) != "function" || !function.contains("config") ||
        !function["config"].is_string())
        return {};
    return function["config"].get<std::string>();
}

// A Lambda read as the TFOpLambda of the TensorFlow function it names takes the constants of
// its "arguments" as the keyword arguments of the call.
void take_lambda_arguments(KerasModelGraph& graph) {
    for (KerasLayerNode& node : graph.layers) {
        if (node.declared_class_name != "Lambda") continue;
        const json arguments = node.config.value("arguments", json::object());
        if (!arguments.is_object())
            throw ValueError(fmt::format("the arguments of Keras Lambda layer '{}' are not a record", node.name));
        for (const auto& [key, value] : arguments.items()) {
            // A plain value, or a list of them (a tuple is saved as a list): a record (an array,
            // a tensor) is not read.
            const bool plain = !value.is_object() && (!value.is_array() || std::none_of(value.begin(), value.end(),
                                                                                       [](const json& e) { return e.is_object(); }));
            if (!plain)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras Lambda layer '{}': argument '{}' is a saved object, not a value", node.name,
                    key));
            node.operands.push_back({std::nullopt, value, key});
        }
    }
}

void refuse_by_config(const KerasLayerNode& node, std::map<std::string, std::vector<std::string>>& mixed,
                      std::map<std::string, std::vector<std::string>>& cast) {
    if (node.class_name == "Lambda") {
        const std::string named = lambda_function_name(node.config.value("function", json()));
        if (!named.empty())
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: Keras Lambda layer '{}' calls the function saved by the name '{}', which is not "
                "one of the TensorFlow functions read by a name no other function bears (argmax_v2, expand_dims_v2, "
                "log_softmax_v2, softmax_v2, squeeze_v2, transpose_v2)",
                node.name, named));
        throw NotImplementedError(fmt::format(
            "Keras Lambda layer '{}' holds Python code, which is never run; rewrite it with built-in layers", node.name));
    }
    if (!nested_model(node) &&
        (model_classes().contains(node.class_name) || (node.config.is_object() && node.config.contains("layers"))))
        throw NotImplementedError(
            fmt::format("Keras layer '{}' is a nested model ({}) without a list of layers; flatten it into one model",
                        node.name, node.class_name));
    // A Keras 3 Cast operation's dtype is the type it casts to, which its import checks.
    const auto dtype = node.class_name == "Cast" ? std::nullopt : keras_dtype_name(node.config);
    if (dtype && mixed_precision_policy(*dtype)) {
        mixed[*dtype].push_back(node.name);
    } else if (dtype && cast_dtype(*dtype)) {
        cast[*dtype].push_back(node.name);
    } else if (dtype && keras_integer_input_dtype(*dtype) && node.class_name == "InputLayer") {
        // Ids or raw pixels: the importer checks that only layers casting them read them.
    } else if (dtype && *dtype == "bfloat16" && node.class_name == "InputLayer") {
        // bfloat16 values, which the layers reading them cast to float32: the importer rounds the
        // float32 input to them and checks its readers.
    } else if (dtype && node.class_name == "InputLayer" && *dtype != "float32") {
        throw NotImplementedError(fmt::format(
            "Keras InputLayer '{}' has dtype '{}'; float32, float16, bfloat16, float64, bool and integer (int8, uint8, "
            "int16, uint16, int32, uint32, int64, uint64) inputs are imported", node.name, *dtype));
    } else if (dtype && !known_keras_dtype(*dtype)) {
        throw InvalidModelError(fmt::format("Keras layer '{}' has dtype '{}', which is no Keras dtype", node.name, *dtype));
    } else if (dtype && *dtype != "float32") {
        throw NotImplementedError(fmt::format(
            "Keras layer '{}' has dtype '{}'; only float32, float16 and float64 models are imported", node.name, *dtype));
    }
}

// The one axis a BatchNormalization normalises over, when it names one as a number.
std::optional<std::int64_t> single_axis(const json& config) {
    if (!config.contains("axis")) return -1;
    const json& a = config["axis"];
    if (a.is_number_integer()) return a.get<std::int64_t>();
    if (a.is_array() && a.size() == 1 && a[0].is_number_integer()) return a[0].get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::int64_t>> keras_batch_norm_axes(const KerasLayerNode& node) {
    if (node.class_name != "BatchNormalization" || !node.config.is_object() || !node.config.contains("axis")) return std::nullopt;
    const json& a = node.config["axis"];
    if (!a.is_array() || a.size() < 2) return std::nullopt;
    std::vector<std::int64_t> axes;
    for (const json& k : a) {
        if (!k.is_number_integer()) return std::nullopt;
        axes.push_back(k.get<std::int64_t>());
    }
    return axes;
}

std::optional<KerasChannelMove> keras_channel_move(const KerasLayerNode& node, std::optional<std::size_t> input_rank) {
    if (!node.config.is_object()) return std::nullopt;
    const bool first = node.config.contains("data_format") && node.config["data_format"] == "channels_first";
    const bool norm = node.class_name == "BatchNormalization" && node.config.contains("axis");
    if (!first && !norm) return std::nullopt;
    // Several axes: the importer merges them into one channel axis.
    if (norm && keras_batch_norm_axes(node)) return std::nullopt;
    if (norm) {
        const auto axis = single_axis(node.config);
        if (!axis)
            throw NotImplementedError(fmt::format("Keras BatchNormalization '{}' normalises over axes {}; only one axis is imported",
                                                  node.name, node.config["axis"].dump()));
        if (*axis == 0)
            throw NotImplementedError(fmt::format("Keras BatchNormalization '{}' normalises over the batch axis", node.name));
        // The last axis, or one that only the input's rank tells apart (the layer's own import
        // then names it).
        if (*axis == -1 || !input_rank) return std::nullopt;
    }
    if (!input_rank)
        throw NotImplementedError(fmt::format(
            "Keras layer '{}' ({}) keeps its channels on axis 1 and its input's rank is not known", node.name, node.class_name));
    const auto rank = static_cast<std::int64_t>(*input_rank);
    KerasChannelMove move;
    move.config = node.config;
    if (first) {
        // Below three axes there is nothing to move: the two forms are one.
        move.config["data_format"] = "channels_last";
        if (rank < 3) return std::nullopt;
        move.channel_axis = 1;
        move.back = node.class_name != "Flatten";
    } else {
        const std::int64_t axis = *single_axis(node.config);
        if (rank < 3) return std::nullopt;
        // An axis out of range: the layer's own import names it.
        const std::int64_t a = axis < 0 ? axis + rank : axis;
        if (a <= 0 || a >= rank - 1) return std::nullopt;
        move.channel_axis = static_cast<std::size_t>(a);
        move.config["axis"] = -1;
    }
    for (std::int64_t i = 0; i < rank; ++i)
        if (i != static_cast<std::int64_t>(move.channel_axis)) move.to_last.push_back(i);
    move.to_last.push_back(static_cast<std::int64_t>(move.channel_axis));
    return move;
}

bool keras_elementwise(const KerasLayerNode& node) {
    static const std::set<std::string> classes = {"Add",  "Subtract",  "Multiply", "Average",         "Maximum", "Minimum",
                                                  "ReLU", "LeakyReLU", "ELU",      "ThresholdedReLU", "Dropout"};
    if (classes.contains(node.class_name)) return true;
    // A softmax reads a whole axis.
    if (node.class_name != "Activation" || !node.config.is_object() || !node.config.contains("activation")) return false;
    const json& a = node.config["activation"];
    return a.is_string() && a != "softmax" && a != "log_softmax";
}

std::optional<std::vector<std::int64_t>> keras_channel_back(const KerasLayerNode& node, const KerasChannelMove& move,
                                                            std::size_t output_rank) {
    if (!move.back || output_rank <= 2) return std::nullopt;
    std::vector<std::int64_t> back(output_rank);
    if (output_rank == move.to_last.size()) {
        for (std::size_t i = 0; i < output_rank; ++i) back[static_cast<std::size_t>(move.to_last[i])] = static_cast<std::int64_t>(i);
        return back;
    }
    if (move.channel_axis != 1)
        throw NotImplementedError(fmt::format("Keras layer '{}' ({}): an output of rank {} from an input of rank {} with its "
                                              "channels on axis {}",
                                              node.name, node.class_name, output_rank, move.to_last.size(), move.channel_axis));
    // Channels first: the channel-last output's last axis goes to position 1.
    back[0] = 0;
    back[1] = static_cast<std::int64_t>(output_rank) - 1;
    for (std::size_t i = 2; i < output_rank; ++i) back[i] = static_cast<std::int64_t>(i) - 1;
    return back;
}

bool keras_integer_input_dtype(const std::string& dtype) {
    static const std::set<std::string> integers = {"int8",  "uint8",  "int16",  "uint16", "int32",
                                                   "int64", "uint32", "uint64", "bool"};
    return integers.contains(dtype);
}

std::optional<std::string> keras_dtype_name(const json& config) {
    if (!config.is_object() || !config.contains("dtype") || config["dtype"].is_null()) return std::nullopt;
    const json& d = config["dtype"];
    if (d.is_string()) return d.get<std::string>();
    if (d.is_object() && d.contains("config") && d["config"].is_object() && d["config"].contains("name") &&
        d["config"]["name"].is_string())
        return d["config"]["name"].get<std::string>();
    throw ValueError("a layer's 'dtype' is neither a text nor a dtype policy");
}

Value keras_json_value(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return Value();
        case json::value_t::boolean: return Value(j.get<bool>());
        case json::value_t::number_integer: return Value(j.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Value(static_cast<double>(u));
            return Value(static_cast<std::int64_t>(u));
        }
        case json::value_t::number_float: return Value(j.get<double>());
        case json::value_t::string: return Value(j.get<std::string>());
        case json::value_t::array: {
            ValueList list;
            for (const json& item : j) list.push_back(keras_json_value(item));
            return Value(std::move(list));
        }
        case json::value_t::object: {
            ValueMap map;
            for (const auto& [k, v] : j.items()) map.insert_or_assign(k, keras_json_value(v));
            return Value(std::move(map));
        }
        default: return Value();
    }
}

namespace {

// Replaces each RNN layer of `stacked` by one recurrent layer per cell, "<rnn>/cell_<k>", each
// reading the one before; the RNN's readers read the last. With return_state the RNN's tensors
// are, as Keras flattens them, the last cell's output, then each cell's states in cell order (an
// LSTM cell's h then c): each cell returns its own.
void expand_stacked_cells(KerasModelGraph& graph, const std::map<std::string, std::vector<json>>& stacked) {
    if (stacked.empty()) return;
    std::map<std::string, std::string> last;
    // An RNN with return_state: (layer, tensor) of each of its tensors.
    std::map<std::string, std::vector<std::pair<std::string, int>>> tensors;
    std::vector<KerasLayerNode> out;
    for (KerasLayerNode& node : graph.layers) {
        const auto cells = stacked.find(node.name);
        if (cells == stacked.end()) {
            out.push_back(std::move(node));
            continue;
        }
        std::string previous;
        // Initial states (the RNN's further operands): each cell's in cell order, as Keras
        // flattens them (an LSTM cell's h then c); each cell takes its own.
        const std::vector<KerasOperand> given =
            node.operands.size() > 1 ? std::vector<KerasOperand>(node.operands.begin() + 1, node.operands.end())
                                     : std::vector<KerasOperand>{};
        std::size_t taken = 0, held = 0;
        for (const json& c : cells->second) held += keras_rnn_cell_layer("RNN", c, node.name).first == "LSTM" ? 2 : 1;
        if (!given.empty() && given.size() != held)
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: Keras layer '{}' (RNN) takes {} initial states for its {} stacked cells, which hold {}",
                node.name, given.size(), cells->second.size(), held));
        for (std::size_t k = 0; k < cells->second.size(); ++k) {
            KerasLayerNode cell = node;
            cell.name = fmt::format("{}/cell_{}", node.name, k);
            std::tie(cell.class_name, cell.config) = keras_rnn_cell_layer("RNN", cells->second[k], node.name);
            cell.config["name"] = cell.name;
            if (k > 0) cell.operands = {{KerasTensorRef{previous, 0, 0, std::nullopt}, json(), ""}};
            else if (!given.empty()) cell.operands.resize(1);
            if (!given.empty()) {
                const std::size_t own = cell.class_name == "LSTM" ? 2 : 1;
                cell.operands.insert(cell.operands.end(), given.begin() + static_cast<std::ptrdiff_t>(taken),
                                     given.begin() + static_cast<std::ptrdiff_t>(taken + own));
                taken += own;
            }
            previous = cell.name;
            if (cell.config.value("return_state", false)) {
                auto& list = tensors[node.name];
                if (list.empty()) list.emplace_back(std::string(), 0);
                const int states = cell.class_name == "LSTM" ? 2 : 1;
                for (int s = 1; s <= states; ++s) list.emplace_back(cell.name, s);
            }
            out.push_back(std::move(cell));
        }
        last.emplace(node.name, previous);
        if (const auto it = tensors.find(node.name); it != tensors.end()) it->second.front().first = previous;
    }
    auto rename = [&](KerasTensorRef& ref) {
        if (const auto t = tensors.find(ref.layer); t != tensors.end()) {
            if (ref.tensor < 0 || static_cast<std::size_t>(ref.tensor) >= t->second.size())
                throw ValueError(fmt::format("Keras RNN layer '{}' has no tensor {} (it gives {})", ref.layer, ref.tensor,
                                             t->second.size()));
            const auto& [layer, tensor] = t->second[static_cast<std::size_t>(ref.tensor)];
            ref.layer = layer;
            ref.tensor = tensor;
            return;
        }
        if (const auto it = last.find(ref.layer); it != last.end()) ref.layer = it->second;
    };
    for (KerasLayerNode& node : out)
        for (KerasOperand& o : node.operands)
            if (o.tensor) rename(*o.tensor);
    for (KerasTensorRef& ref : graph.outputs) rename(ref);
    graph.layers = std::move(out);
}

// Replaces each nested model of `graph` by its own walk's layers (see walk_keras_model).
void flatten_nested(KerasModelGraph& graph, std::size_t depth);
void expand_shared_calls(KerasModelGraph& graph);
KerasModelGraph walk_model(const json& model_config, std::size_t depth, std::size_t first_index);

// The number of layers a layer record stands for: a nested model's, counted through its nested
// models (their InputLayers too), one for any other.
std::size_t flat_size(const json& layer) {
    if (!keras_nested_model_record(layer)) return 1;
    std::size_t n = 0;
    for (const json& inner : layer["config"]["layers"]) n += flat_size(inner);
    return n;
}

// `first_index`: the id of the model's first layer. A layer's id is its position in the model's
// layer list with each nested model's list in its place (the reference's per-layer outputs are
// numbered so).
KerasModelGraph walk_model(const json& model_config, std::size_t depth, std::size_t first_index) {
    KerasModelGraph graph;
    graph.class_name = text_member(model_config, "class_name", "the model configuration");
    const json& inner = member(model_config, "config", "the model configuration");
    if (!inner.is_object()) throw ValueError("the model's 'config' is not a record");
    const json& layers = member(inner, "layers", "the model configuration");
    if (!layers.is_array()) throw ValueError("the model's 'layers' is not a list");
    if (graph.class_name != "Sequential" && graph.class_name != "Functional" && graph.class_name != "Model")
        throw NotImplementedError(fmt::format("Keras model class '{}' (only Sequential and Functional models are imported)",
                                              graph.class_name));
    const auto model_dtype = keras_dtype_name(inner);
    if (model_dtype && mixed_precision_policy(*model_dtype)) {
        graph.mixed_precision[*model_dtype];
    } else if (model_dtype && cast_dtype(*model_dtype)) {
        graph.float_casts[*model_dtype];
    } else if (model_dtype && !known_keras_dtype(*model_dtype)) {
        throw InvalidModelError(fmt::format("Keras model dtype policy '{}' is no Keras dtype", *model_dtype));
    } else if (model_dtype && *model_dtype != "float32") {
        throw NotImplementedError(fmt::format(
            "Keras model dtype policy '{}'; only float32, float16 and float64 models are imported", *model_dtype));
    }

    std::set<std::string> names;
    // RNN layers over stacked cells, by name: their records per cell.
    std::map<std::string, std::vector<json>> stacked;
    std::size_t index = first_index;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const json& layer = layers[i];
        const std::string what = fmt::format("layer {} of the model configuration", i);
        KerasLayerNode node;
        node.index = index;
        index += flat_size(layer);
        node.class_name = text_member(layer, "class_name", what);
        node.config = member(layer, "config", what);
        if (!node.config.is_object()) throw ValueError(fmt::format("the config of {} is not a record", what));
        node.name = node.config.contains("name") && node.config["name"].is_string() ? node.config["name"].get<std::string>()
                                                                                     : text_member(layer, "name", what);
        if (node.name.empty()) throw ValueError(fmt::format("{} has an empty name", what));
        if (!names.insert(node.name).second) throw ValueError(fmt::format("two layers are named '{}'", node.name));
        if (auto cells = keras_stacked_rnn_cells(node.class_name, node.config, node.name))
            stacked.emplace(node.name, std::move(*cells));
        else
            std::tie(node.class_name, node.config) = keras_rnn_cell_layer(node.class_name, node.config, node.name);
        // Keras 2 records x[...] as a TFOpLambda of its own class, stored alike.
        if (node.class_name == "SlicingOpLambda") {
            node.declared_class_name = node.class_name;
            node.class_name = "TFOpLambda";
        }
        if (node.class_name == "Lambda")
            if (const auto function = lambda_tensorflow_function(node.config.value("function", json()))) {
                node.declared_class_name = node.class_name;
                node.class_name = "TFOpLambda";
                node.config["function"] = *function;
            }
        refuse_by_config(node, graph.mixed_precision, graph.float_casts);
        graph.layers.push_back(std::move(node));
    }

    if (graph.class_name == "Sequential") {
        // Each layer reads the one before; an InputLayer, when the list has one, comes first.
        std::string previous;
        for (std::size_t i = 0; i < graph.layers.size(); ++i) {
            KerasLayerNode& node = graph.layers[i];
            if (node.class_name == "InputLayer") {
                if (i != 0) throw ValueError(fmt::format("InputLayer '{}' is not the first layer of the Sequential model", node.name));
                graph.inputs.push_back(node.name);
            } else if (previous.empty() && nested_model(node) && !node.config.contains("batch_input_shape") &&
                       !node.config.contains("batch_shape")) {
                // A model as the first layer, no InputLayer: the model's own inputs are this one's.
            } else if (previous.empty()) {
                // No InputLayer: the first layer states the input shape itself.
                KerasLayerNode input;
                input.class_name = "InputLayer";
                input.name = node.name + "_input";
                input.config = json::object();
                input.config["name"] = input.name;
                if (node.config.contains("batch_input_shape")) input.config["batch_input_shape"] = node.config["batch_input_shape"];
                else if (node.config.contains("batch_shape")) input.config["batch_shape"] = node.config["batch_shape"];
                else throw ValueError(fmt::format("the Sequential model has no InputLayer and its first layer '{}' states no input shape",
                                                  node.name));
                graph.inputs.push_back(input.name);
                graph.layers.insert(graph.layers.begin(), std::move(input));
                previous = graph.layers.front().name;
                ++i;
                graph.layers[i].operands.push_back({KerasTensorRef{previous, 0, 0, std::nullopt}, json(), ""});
                previous = graph.layers[i].name;
                continue;
            } else {
                node.operands.push_back({KerasTensorRef{previous, 0, 0, std::nullopt}, json(), ""});
            }
            previous = node.name;
        }
        if (previous.empty()) throw ValueError("the Sequential model has no layer");
        graph.outputs.push_back({previous, 0, 0, std::nullopt});
        take_lambda_arguments(graph);
        expand_stacked_cells(graph, stacked);
        flatten_nested(graph, depth);
        return graph;
    }

    for (std::size_t i = 0; i < graph.layers.size(); ++i) {
        KerasLayerNode& node = graph.layers[i];
        const json* nodes = layers[i].contains("inbound_nodes") ? &layers[i]["inbound_nodes"] : nullptr;
        if (nested_model(node) && nodes && nodes->is_array() && nodes->size() > 1) {
            // A sub-model called more than once (a twin network): each call is read on its own.
            for (std::size_t c = 0; c < nodes->size(); ++c) {
                const json one = {{"inbound_nodes", json::array({(*nodes)[c]})}};
                std::vector<KerasOperand> operands = inbound_operands(one, node);
                if (c == 0) node.operands = std::move(operands);
                else node.further_calls.push_back(std::move(operands));
            }
            // Keras counts a Functional model's construction on its own inputs as its node 0
            // (Keras 2 also for a Sequential model built on an InputLayer); the saved references
            // number the calls after it.
            const bool keras3 = (*nodes)[0].is_object();
            const json& inner_layers = node.config["layers"];
            node.first_call_node =
                keras3 ? (node.class_name == "Sequential" ? 0 : 1)
                       : (!inner_layers.empty() && inner_layers[0].is_object() &&
                                  inner_layers[0].value("class_name", json()) == "InputLayer"
                              ? 1
                              : 0);
            for (const auto& call : node.further_calls) {
                bool has_tensor = false;
                for (const auto& o : call) has_tensor = has_tensor || o.tensor.has_value();
                if (!has_tensor) throw ValueError(fmt::format("a call of layer '{}' has no input", node.name));
            }
        } else if (!nested_model(node) && nodes && nodes->is_array() && nodes->size() > 1 &&
                   ((*nodes)[0].is_object() ||
                    ((*nodes)[0].is_array() && std::all_of((*nodes)[0].begin(), (*nodes)[0].end(),
                                                           [](const json& e) { return e.is_array(); })))) {
            // A plain layer called more than once (shared weights): each call read on its own. A
            // Keras 2 TFOpLambda's flat list (each entry a call of one tensor) is left to
            // inbound_operands, which refuses more than one.
            for (std::size_t c = 0; c < nodes->size(); ++c) {
                const json one = {{"inbound_nodes", json::array({(*nodes)[c]})}};
                std::vector<KerasOperand> operands = inbound_operands(one, node);
                bool has_tensor = false;
                for (const auto& o : operands) has_tensor = has_tensor || o.tensor.has_value();
                if (!has_tensor) throw ValueError(fmt::format("a call of layer '{}' has no input", node.name));
                if (c == 0) node.operands = std::move(operands);
                else node.further_calls.push_back(std::move(operands));
            }
        } else {
            node.operands = inbound_operands(layers[i], node);
        }
        bool has_tensor = false;
        for (const auto& o : node.operands) has_tensor = has_tensor || o.tensor.has_value();
        if (node.class_name != "InputLayer" && !has_tensor)
            throw ValueError(fmt::format("layer '{}' has no input", node.name));
    }
    graph.outputs = model_ends(inner, "output_layers");
    if (graph.outputs.empty()) throw ValueError("the model has no output");
    for (const KerasTensorRef& ref : model_ends(inner, "input_layers")) graph.inputs.push_back(ref.layer);
    take_lambda_arguments(graph);
    expand_stacked_cells(graph, stacked);
    expand_shared_calls(graph);
    flatten_nested(graph, depth);
    return graph;
}

void order_layers(std::vector<KerasLayerNode>& flat);

// Whether `node` keeps its state from one run to the next: "stateful" set on the layer itself, or
// on the layer a wrapper (Bidirectional) holds.
bool stateful_layer(const KerasLayerNode& node) {
    auto flag = [](const json& config) {
        return config.is_object() && config.contains("stateful") && config["stateful"].is_boolean() &&
               config["stateful"].get<bool>();
    };
    if (flag(node.config)) return true;
    if (!node.config.is_object() || !node.config.contains("layer") || !node.config["layer"].is_object()) return false;
    const json& inner = node.config["layer"];
    return inner.contains("config") && flag(inner["config"]);
}

// A plain layer called more than once: call k > 0 becomes a copy "<layer>_<k>" (a name no other
// layer has) reading the first call's arrays; a reference to call k reads the copy.
void expand_shared_calls(KerasModelGraph& graph) {
    if (std::none_of(graph.layers.begin(), graph.layers.end(),
                     [](const KerasLayerNode& n) { return !nested_model(n) && !n.further_calls.empty(); }))
        return;
    std::set<std::string> names;
    for (const KerasLayerNode& node : graph.layers) names.insert(node.name);
    std::map<std::string, std::vector<std::string>> copies;  // layer -> name of each call
    std::vector<KerasLayerNode> flat;
    for (KerasLayerNode& node : graph.layers) {
        if (nested_model(node) || node.further_calls.empty()) {
            flat.push_back(std::move(node));
            continue;
        }
        // Keras keeps one state for all the calls of a stateful layer; each copy would keep its own.
        if (stateful_layer(node))
            throw NotImplementedError(fmt::format(
                "Keras layer '{}' ({}) is stateful and called {} times: Keras keeps one state for all its calls, "
                "which separate calls here would not share; give each call its own layer or make it stateless",
                node.name, node.class_name, node.further_calls.size() + 1));
        std::vector<std::vector<KerasOperand>> further = std::move(node.further_calls);
        node.further_calls.clear();
        std::vector<std::string>& calls = copies[node.name];
        calls.push_back(node.name);
        KerasLayerNode first = node;
        flat.push_back(std::move(node));
        for (std::size_t c = 0; c < further.size(); ++c) {
            std::string name = fmt::format("{}_{}", first.name, c + 1);
            while (names.contains(name)) name += "_";
            names.insert(name);
            KerasLayerNode copy = first;
            copy.name = name;
            copy.weights_name = first.weights_key();
            copy.operands = std::move(further[c]);
            copy.further_call = true;
            calls.push_back(name);
            flat.push_back(std::move(copy));
        }
    }
    auto remap = [&](KerasTensorRef& ref, const std::string& reader) {
        const auto it = copies.find(ref.layer);
        if (it == copies.end()) return;
        if (ref.node < 0 || static_cast<std::size_t>(ref.node) >= it->second.size())
            throw ValueError(fmt::format("{} reads call {} of layer '{}', which is called {} times", reader, ref.node,
                                         ref.layer, it->second.size()));
        ref.layer = it->second[static_cast<std::size_t>(ref.node)];
        ref.node = 0;
    };
    for (KerasLayerNode& node : flat) {
        for (KerasOperand& o : node.operands)
            if (o.tensor) remap(*o.tensor, fmt::format("layer '{}'", node.name));
        for (auto& call : node.further_calls)
            for (KerasOperand& o : call)
                if (o.tensor) remap(*o.tensor, fmt::format("layer '{}'", node.name));
    }
    for (KerasTensorRef& ref : graph.outputs) remap(ref, "the model's output");
    order_layers(flat);
    graph.layers = std::move(flat);
}

void flatten_nested(KerasModelGraph& graph, std::size_t depth) {
    if (std::none_of(graph.layers.begin(), graph.layers.end(), [](const KerasLayerNode& n) { return nested_model(n); }))
        return;
    // The configuration's nesting is bounded (the reader checks it); this bounds the recursion too.
    if (depth > 32) throw NotImplementedError("Keras models nested more than 32 deep");
    // A nested model's name -> per call, the tensors standing for its outputs.
    struct Ends {
        std::vector<std::vector<KerasTensorRef>> calls;
        int first_node = 0;
    };
    std::map<std::string, Ends> ends;
    auto remap = [&](KerasTensorRef& ref, const std::string& reader) {
        const auto it = ends.find(ref.layer);
        if (it == ends.end()) return;
        // One call: node 0, or 1 where the file counts the model's own construction on its inputs
        // as node 0 (Keras 2 models, Keras 3 Functional ones). Several: the call the node numbers.
        const Ends& e = it->second;
        const int call = e.calls.size() == 1 ? (ref.node <= 1 ? 0 : -1) : ref.node - e.first_node;
        if (call < 0 || static_cast<std::size_t>(call) >= e.calls.size() || ref.tensor < 0 ||
            static_cast<std::size_t>(ref.tensor) >= e.calls[static_cast<std::size_t>(call)].size())
            throw ValueError(fmt::format("{} reads output {} of call {} of nested model '{}', which has no such output",
                                         reader, ref.tensor, ref.node, ref.layer));
        const auto stated = ref.shape;
        ref = e.calls[static_cast<std::size_t>(call)][static_cast<std::size_t>(ref.tensor)];
        if (stated) ref.shape = stated;
    };
    std::set<std::string> siblings;
    for (const KerasLayerNode& node : graph.layers) siblings.insert(node.name);
    std::vector<KerasLayerNode> flat;
    std::vector<std::string> inputs = graph.inputs;
    for (KerasLayerNode& node : graph.layers) {
        if (!nested_model(node)) {
            flat.push_back(std::move(node));
            continue;
        }
        std::vector<std::vector<KerasOperand>> calls;
        calls.push_back(std::move(node.operands));
        for (auto& call : node.further_calls) calls.push_back(std::move(call));
        Ends& e = ends[node.name];
        e.first_node = node.first_call_node;
        for (std::size_t c = 0; c < calls.size(); ++c) {
            KerasModelGraph sub;
            try {
                sub = walk_model(json{{"class_name", node.class_name}, {"config", node.config}}, depth + 1, node.index);
            } catch (const ValueError& err) {
                throw ValueError(fmt::format("nested model '{}': {}", node.name, err.message()));
            } catch (const NotImplementedError& err) {
                // Its own walk names its layers by their names inside it.
                throw NotImplementedError(fmt::format("in nested model '{}': {}", node.name, err.message()));
            }
            // A further call's layers are the same Keras layers: the warning names them once. The
            // model itself (a Keras 3 model states its dtype) is no layer of the flat model.
            if (c == 0) {
                // Its stateful layers would each keep a state per call, where Keras keeps one.
                if (calls.size() > 1)
                    for (const KerasLayerNode& inner : sub.layers)
                        if (stateful_layer(inner))
                            throw NotImplementedError(fmt::format(
                                "Keras layer '{}/{}' ({}) is stateful and called {} times (nested model '{}' is): "
                                "Keras keeps one state for all its calls, which separate calls here would not "
                                "share; give each call its own layer or make it stateless",
                                node.name, inner.name, inner.class_name, calls.size(), node.name));
                for (auto* by_type : {&graph.mixed_precision, &graph.float_casts})
                    for (auto& [policy, layers] : *by_type) std::erase(layers, node.name);
                for (auto& [policy, layers] : sub.mixed_precision)
                    for (const std::string& l : layers) graph.mixed_precision[policy].push_back(node.name + "/" + l);
                for (auto& [dtype, layers] : sub.float_casts)
                    for (const std::string& l : layers) graph.float_casts[dtype].push_back(node.name + "/" + l);
            }
            // The first call keeps the model's name; call k a name of its own, "<model>_<k>", that
            // no layer beside it has.
            std::string scope = node.name;
            if (c > 0) {
                scope = fmt::format("{}_{}", node.name, c);
                while (siblings.contains(scope)) scope += "_";
                siblings.insert(scope);
            }
            const std::string prefix = scope + "/";
            std::vector<KerasTensorRef> args;
            for (const KerasOperand& o : calls[c]) {
                if (!o.tensor)
                    throw NotImplementedError(
                        fmt::format("Keras nested model '{}' is called with a constant operand", node.name));
                args.push_back(*o.tensor);
            }
            // Its inputs, by inner name: the tensors it is called with (none: it keeps its own).
            std::map<std::string, KerasTensorRef> fed;
            if (!args.empty()) {
                if (args.size() != sub.inputs.size())
                    throw ValueError(fmt::format("nested model '{}' has {} inputs and is called with {} tensors", node.name,
                                                 sub.inputs.size(), args.size()));
                for (std::size_t i = 0; i < args.size(); ++i) fed.emplace(sub.inputs[i], args[i]);
            } else {
                const auto at = std::find(inputs.begin(), inputs.end(), node.name);
                std::vector<std::string> own;
                for (const std::string& n : sub.inputs) own.push_back(prefix + n);
                if (at != inputs.end()) inputs.erase(at);
                inputs.insert(inputs.end(), own.begin(), own.end());
            }
            auto inner_ref = [&](const KerasTensorRef& ref) {
                if (const auto f = fed.find(ref.layer); f != fed.end()) {
                    KerasTensorRef out = f->second;
                    if (ref.shape) out.shape = ref.shape;
                    return out;
                }
                KerasTensorRef out = ref;
                out.layer = prefix + ref.layer;
                return out;
            };
            for (KerasLayerNode& inner : sub.layers) {
                if (fed.contains(inner.name)) continue;
                // The arrays are those of the first call's layer, "<model>/<layer>".
                if (c > 0 || !inner.weights_name.empty()) inner.weights_name = node.name + "/" + inner.weights_key();
                inner.further_call = inner.further_call || c > 0;
                inner.name = prefix + inner.name;
                for (KerasOperand& o : inner.operands)
                    if (o.tensor) *o.tensor = inner_ref(*o.tensor);
                flat.push_back(std::move(inner));
            }
            std::vector<KerasTensorRef> outs;
            for (const KerasTensorRef& ref : sub.outputs) outs.push_back(inner_ref(ref));
            e.calls.push_back(std::move(outs));
        }
    }
    // A reference to a nested model's output becomes the inner tensor standing for it (which may
    // be a tensor the call was given, itself another model's output).
    auto remap_all = [&](KerasTensorRef& ref, const std::string& reader) {
        for (std::size_t step = 0; ends.contains(ref.layer); ++step) {
            if (step > flat.size() + ends.size())
                throw ValueError(fmt::format("{} reads nested model outputs that lead back to themselves", reader));
            remap(ref, reader);
        }
    };
    for (KerasLayerNode& node : flat)
        for (KerasOperand& o : node.operands)
            if (o.tensor) remap_all(*o.tensor, fmt::format("layer '{}'", node.name));
    for (KerasTensorRef& ref : graph.outputs) remap_all(ref, "the model's output");
    order_layers(flat);
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < flat.size(); ++i) position.emplace(flat[i].name, i);
    for (auto* by_type : {&graph.mixed_precision, &graph.float_casts})
        for (auto& [policy, layers] : *by_type)
        std::stable_sort(layers.begin(), layers.end(), [&](const std::string& a, const std::string& b) {
            return position[a] < position[b];
        });
    std::set<std::string> names;
    for (const KerasLayerNode& n : flat)
        if (!names.insert(n.name).second) throw ValueError(fmt::format("two layers are named '{}'", n.name));
    graph.layers = std::move(flat);
    graph.inputs = std::move(inputs);
}


// A further call may read a layer listed after the called one: the layers in the order they can
// run, each as early as its inputs allow and otherwise in list order.
void order_layers(std::vector<KerasLayerNode>& flat) {
        std::map<std::string, std::size_t> at;
        for (std::size_t i = 0; i < flat.size(); ++i) at.emplace(flat[i].name, i);
        std::vector<bool> done(flat.size(), false);
        std::vector<KerasLayerNode> ordered;
        ordered.reserve(flat.size());
        while (ordered.size() < flat.size()) {
            bool moved = false;
            for (std::size_t i = 0; i < flat.size(); ++i) {
                if (done[i]) continue;
                bool ready = true;
                for (const KerasOperand& o : flat[i].operands) {
                    if (!o.tensor) continue;
                    const auto p = at.find(o.tensor->layer);
                    if (p != at.end() && p->second != i && !done[p->second]) {
                        ready = false;
                        break;
                    }
                }
                if (!ready) continue;
                done[i] = true;
                ordered.push_back(std::move(flat[i]));
                moved = true;
                break;
            }
            // A cycle: left in list order for the importer to name.
            if (!moved)
                for (std::size_t i = 0; i < flat.size(); ++i)
                    if (!done[i]) {
                        done[i] = true;
                        ordered.push_back(std::move(flat[i]));
                    }
        }
        flat = std::move(ordered);
}

}  // namespace

KerasModelGraph walk_keras_model(const json& model_config) {
    KerasModelGraph graph = walk_model(model_config, 0, 0);
    // A further call's copies take ids past every layer of the list, pairing with none.
    std::size_t next = 0;
    for (const KerasLayerNode& n : graph.layers)
        if (!n.further_call) next = std::max(next, n.index + 1);
    for (KerasLayerNode& n : graph.layers)
        if (n.further_call) n.index = next++;
    return graph;
}

}  // namespace corvane
