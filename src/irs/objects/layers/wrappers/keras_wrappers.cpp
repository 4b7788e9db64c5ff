#include "irs/objects/layers/wrappers/keras_wrappers.hpp"

#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/keras/keras_wrapper_plan.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

// The layer a wrapper holds ({"class_name", "config"}) under `key` of its config.
KerasWrappedLayer wrapper_inner_layer(const KerasWrapperCall& call, const char* key) {
    const nlohmann::json record = call.config.contains(key) ? call.config[key] : nlohmann::json();
    if (!record.is_object() || !record.contains("class_name") || !record["class_name"].is_string() ||
        !record.contains("config") || !record["config"].is_object())
        throw InvalidModelError(fmt::format("Keras layer '{}' ({}): its '{}' is no layer record", call.name,
                                            call.class_name, key));
    KerasWrappedLayer inner;
    // An RNN of one cell wraps as that cell's layer.
    std::tie(inner.class_name, inner.config) =
        keras_rnn_cell_layer(record["class_name"].get<std::string>(), record["config"], call.name);
    inner.name = call.name;
    return inner;
}

bool wrapper_flag(const nlohmann::json& config, const char* key) {
    return config.contains(key) && config[key].is_boolean() && config[key].get<bool>();
}

// The weights of a Bidirectional layer: the forward layer's, then the backward layer's, each
// half named after its direction when the file names them so.
std::pair<std::vector<KerasWeight>, std::vector<KerasWeight>> split_bidirectional_weights(const KerasWrapperCall& call) {
    const std::vector<KerasWeight>& weights = call.weights;
    std::vector<KerasWeight> forward, backward;
    bool named = !weights.empty();
    for (const KerasWeight& w : weights) {
        const bool f = w.name.find("forward_") != std::string::npos, b = w.name.find("backward_") != std::string::npos;
        if (f == b) named = false;
    }
    if (named) {
        for (const KerasWeight& w : weights)
            (w.name.find("forward_") != std::string::npos ? forward : backward).push_back(w);
    } else {
        if (weights.size() % 2 != 0)
            throw InvalidModelError(fmt::format("Keras layer '{}' (Bidirectional): {} weight arrays, not two equal halves",
                                                call.name, weights.size()));
        const auto half = static_cast<std::ptrdiff_t>(weights.size() / 2);
        forward.assign(weights.begin(), weights.begin() + half);
        backward.assign(weights.begin() + half, weights.end());
    }
    if (forward.size() != backward.size())
        throw InvalidModelError(fmt::format("Keras layer '{}' (Bidirectional): {} forward and {} backward weight arrays",
                                            call.name, forward.size(), backward.size()));
    return {std::move(forward), std::move(backward)};
}

void describe_keras_wrapper(OperatorDescriptor& op_desc, const char* text, const char* notes) {
    op_desc.set_category("wrapper layer");
    op_desc.set_description(text);
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
    op_desc.add_notes(notes);
}

// A wrapped layer of data_format channels_first: planned channels_last, each step's channels moved
// last before it by `to_last` (an axis order of the wrapper's input) and back after it. A data
// format of none is Keras' default, channels_last.
void plan_channel_order(KerasWrappedLayer& inner, std::vector<std::int64_t> to_last, const std::string& where) {
    nlohmann::json& cfg = inner.config;
    if (!cfg.contains("data_format") || cfg["data_format"].is_null() || cfg["data_format"] == "channels_last") return;
    if (cfg["data_format"] != "channels_first")
        throw NotImplementedError(fmt::format("{}: a wrapped {} of data_format {} (only channels_last and "
                                              "channels_first are taken)",
                                              where, inner.class_name, cfg["data_format"].dump()));
    cfg["data_format"] = "channels_last";
    inner.to_channels_first.assign(to_last.size(), 0);
    for (std::size_t i = 0; i < to_last.size(); ++i)
        inner.to_channels_first[static_cast<std::size_t>(to_last[i])] = static_cast<std::int64_t>(i);
    inner.to_channels_last = std::move(to_last);
    if (cfg.contains("activation") && (cfg["activation"] == "softmax" || cfg["activation"] == "log_softmax")) {
        inner.model_order_activation = cfg["activation"].get<std::string>();
        cfg["activation"] = "linear";
    }
}

// A one-dimensional convolution or pool at each step of a (batch, steps, length, channels) input
// is the two-dimensional one whose window spans one step: its sizes gain a leading 1, and so do
// its kernels ((k, in, out) -> (1, k, in, out)). False for the other classes.
bool as_two_dimensional(KerasWrappedLayer& inner, const std::vector<KerasWeight>& weights, const std::string& where) {
    static const std::map<std::string, std::string> two_d = {{"Conv1D", "Conv2D"},
                                                             {"DepthwiseConv1D", "DepthwiseConv2D"},
                                                             {"SeparableConv1D", "SeparableConv2D"},
                                                             {"MaxPooling1D", "MaxPooling2D"},
                                                             {"AveragePooling1D", "AveragePooling2D"}};
    const auto found = two_d.find(inner.class_name);
    if (found == two_d.end()) return false;
    nlohmann::json& cfg = inner.config;
    const std::string padding = cfg.value("padding", std::string("valid"));
    const bool pool = inner.class_name.ends_with("Pooling1D");
    if (padding != "valid" && padding != "same" && (pool || padding != "causal"))
        throw NotImplementedError(fmt::format("{}: a wrapped {} of padding '{}' (only valid{} and same are taken)", where,
                                              inner.class_name, padding, pool ? "" : ", causal"));
    // (batch, steps, channels, length) -> (batch, steps, length, channels)
    plan_channel_order(inner, {0, 1, 3, 2}, where);
    for (const char* key : {"kernel_size", "strides", "dilation_rate", "pool_size"}) {
        if (!cfg.contains(key) || cfg[key].is_null()) continue;
        const nlohmann::json v = cfg[key];
        const nlohmann::json one = v.is_array() && v.size() == 1 ? v[0] : v;
        if (!one.is_number_integer())
            throw InvalidModelError(fmt::format("{}: the wrapped {}'s {} is {}, not one size", where, inner.class_name,
                                                key, v.dump()));
        cfg[key] = nlohmann::json::array({1, one});
    }
    if (padding == "causal") {
        // Causal: the valid convolution of the length with (k - 1) * dilation zeros before it.
        if (!cfg.contains("kernel_size") || cfg["kernel_size"].is_null())
            throw InvalidModelError(fmt::format("{}: the wrapped {} has no kernel_size", where, inner.class_name));
        const std::int64_t k = cfg["kernel_size"][1].get<std::int64_t>();
        const std::int64_t d = cfg.contains("dilation_rate") && !cfg["dilation_rate"].is_null()
                                   ? cfg["dilation_rate"][1].get<std::int64_t>()
                                   : 1;
        cfg["padding"] = "valid";
        cfg[std::string(keras_length_pad_before_key)] = (k - 1) * d;
    }
    inner.class_name = found->second;
    inner.weights.clear();
    for (const KerasWeight& w : weights) {
        NdShape sizes = w.values.shape();
        if (sizes.size() == 3) sizes.insert(sizes.begin(), 1);  // a kernel; a bias stays as it is
        inner.weights.push_back(KerasWeight{w.name, w.values.reshape(sizes)});
    }
    return true;
}

}  // namespace

KerasWrapperPlan TimeDistributed::plan_keras_wrapper(const KerasWrapperCall& call) {
    KerasWrappedLayer inner = wrapper_inner_layer(call, "layer");
    const std::string where = fmt::format("Keras layer '{}' (TimeDistributed)", call.name);
    // Layers that work on the last axis alone (a Softmax on one axis after its first), whatever axes
    // come before it: over a time axis they are the layer applied at each step.
    static const std::set<std::string> per_step = {"Dense",   "Activation",         "Dropout",           "ReLU",
                                                   "LeakyReLU", "Softmax", "BatchNormalization", "LayerNormalization"};
    // Two-dimensional layers over (batch, steps, rows, cols, channels): the generated tensors count
    // the steps into their batch, so each is its layer over all steps' planes at once. Those that
    // drop axes (Flatten, the global pools) keep the steps, which the flag tells their imports.
    static const std::set<std::string> per_plane = {"Conv2D", "DepthwiseConv2D", "SeparableConv2D", "Conv2DTranspose",
                                                    "MaxPooling2D", "AveragePooling2D", "ZeroPadding2D", "Cropping2D",
                                                    "UpSampling2D", "Flatten", "GlobalAveragePooling2D",
                                                    "GlobalMaxPooling2D"};
    inner.weights = call.weights;
    if (per_plane.contains(inner.class_name)) {
        // (batch, steps, channels, rows, cols) -> (batch, steps, rows, cols, channels)
        plan_channel_order(inner, {0, 1, 3, 4, 2}, where);
        inner.config[std::string(keras_keeps_steps_key)] = true;
    } else if (!per_step.contains(inner.class_name) && !as_two_dimensional(inner, call.weights, where)) {
        throw NotImplementedError(fmt::format(
            "{}: a wrapped {} layer (only {}, the one-dimensional convolutions and pools, and {} over steps of planes "
            "are taken)",
            where, inner.class_name, fmt::join(per_step, ", "), fmt::join(per_plane, ", ")));
    }
    if (inner.class_name == "Softmax" && inner.config.contains("axis")) {
        // The wrapped layer's axes lack the steps: its axis a >= 1 is the model's a + 1; one
        // counted from the end is the same. Its axis 0 is the batch in Keras 3, which calls it on
        // each step's (batch, ...) slice, and the batch with the steps in tf.keras 2, which calls
        // it once on the (batch * steps, ...) rows. Several axes (or the batch) are a list, one
        // softmax over them all, which the importer builds.
        const nlohmann::json given = inner.config["axis"];
        nlohmann::json axes = nlohmann::json::array();
        for (const nlohmann::json& a : given.is_array() ? given : nlohmann::json::array({given})) {
            if (!a.is_number_integer())
                throw InvalidModelError(fmt::format("Keras layer '{}' (TimeDistributed): a wrapped Softmax over axis {} "
                                                    "(an axis or a list of axes)",
                                                    call.name, given.dump()));
            const std::int64_t k = a.get<std::int64_t>();
            axes.push_back(k > 0 ? k + 1 : k);
            if (k == 0 && !call.is_keras_3) axes.push_back(1);
        }
        if (axes.empty())
            throw InvalidModelError(
                fmt::format("Keras layer '{}' (TimeDistributed): a wrapped Softmax over no axis ([])", call.name));
        const bool one = axes.size() == 1 && axes.front().get<std::int64_t>() != 0;
        inner.config["axis"] = one ? axes.front() : axes;
    }
    if ((inner.class_name == "BatchNormalization" || inner.class_name == "LayerNormalization") &&
        inner.config.contains("axis")) {
        // Its axes lack the steps: an axis a >= 1 is the model's a + 1 (one from the end, or the
        // batch, which its import refuses, stays; the importer refuses one from the end that
        // reaches the steps, the wrapped layer's batch).
        const auto shifted = [](const nlohmann::json& a) {
            return a.is_number_integer() && a.get<std::int64_t>() > 0 ? nlohmann::json(a.get<std::int64_t>() + 1) : a;
        };
        nlohmann::json& axis = inner.config["axis"];
        if (axis.is_array())
            for (nlohmann::json& a : axis) a = shifted(a);
        else
            axis = shifted(axis);
    }
    inner.config["name"] = call.name;
    KerasWrapperPlan plan;
    plan.layers.push_back(std::move(inner));
    return plan;
}

KerasWrapperPlan Bidirectional::plan_keras_wrapper(const KerasWrapperCall& call) {
    const std::string where = fmt::format("Keras layer '{}' (Bidirectional)", call.name);
    KerasWrappedLayer forward = wrapper_inner_layer(call, "layer"), backward;
    static const std::set<std::string> recurrent = {"LSTM", "GRU", "SimpleRNN"};
    if (!recurrent.contains(forward.class_name))
        throw NotImplementedError(
            fmt::format("{}: a wrapped {} layer (only GRU, LSTM and SimpleRNN are taken)", where, forward.class_name));
    if (call.config.contains("backward_layer") && !call.config["backward_layer"].is_null()) {
        backward = wrapper_inner_layer(call, "backward_layer");
        if (backward.class_name != forward.class_name)
            throw NotImplementedError(fmt::format("{}: a backward {} layer with a forward {} layer", where,
                                                  backward.class_name, forward.class_name));
    } else {
        backward = forward;
        backward.config["go_backwards"] = !wrapper_flag(forward.config, "go_backwards");
    }
    if (wrapper_flag(forward.config, "go_backwards") || !wrapper_flag(backward.config, "go_backwards"))
        throw NotImplementedError(where + ": a forward layer that runs backwards or a backward layer that runs forwards");
    if (wrapper_flag(forward.config, "stateful") || wrapper_flag(backward.config, "stateful"))
        throw NotImplementedError(where + ": stateful in the wrapped layer");
    // With return_state the wrapper gives its output (both, without a merge) and then the forward
    // layer's states and the backward layer's: both layers must give them.
    if (wrapper_flag(forward.config, "return_state") != wrapper_flag(backward.config, "return_state"))
        throw InvalidModelError(where + ": one direction gives its states and the other does not");
    const bool sequences = wrapper_flag(forward.config, "return_sequences");
    if (sequences != wrapper_flag(backward.config, "return_sequences"))
        throw InvalidModelError(where + ": one direction gives its sequence and the other its last state");
    // Keras 3 states the wrapped layer as it built it, already named "forward_<name>".
    std::string inner_name = forward.config.value("name", forward.class_name);
    if (inner_name.starts_with("forward_") && inner_name.size() > 8) inner_name.erase(0, 8);
    forward.name = "forward_" + inner_name;
    backward.name = "backward_" + inner_name;
    backward.back_in_time_order = sequences;

    KerasWrapperPlan plan;
    const nlohmann::json mode = call.config.contains("merge_mode") ? call.config["merge_mode"] : nlohmann::json("concat");
    static const std::map<std::string, std::string> merges = {
        {"concat", "Concatenate"}, {"sum", "Add"}, {"mul", "Multiply"}, {"ave", "Average"}};
    if (!mode.is_null()) {
        if (!mode.is_string() || !merges.contains(mode.get<std::string>()))
            throw InvalidModelError(fmt::format("{}: merge_mode {} (concat, sum, mul, ave or none)", where, mode.dump()));
        plan.merge_class = merges.at(mode.get<std::string>());
        plan.merge_config = nlohmann::json::object({{"name", call.name}});
        if (plan.merge_class == "Concatenate") plan.merge_config["axis"] = -1;
    }
    auto [forward_weights, backward_weights] = split_bidirectional_weights(call);
    forward.weights = std::move(forward_weights);
    backward.weights = std::move(backward_weights);
    plan.layers.push_back(std::move(forward));
    plan.layers.push_back(std::move(backward));
    return plan;
}

const LayerClassInfo TimeDistributed::class_record{
    .name = "TimeDistributed",
    .layer_type = AILayerType::TIME_DISTRIBUTED,
    .operators = {{"TimeDistributed"}, {}, {}},
    .plan_keras_wrapper = &TimeDistributed::plan_keras_wrapper,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            describe_keras_wrapper(op_desc, "Apply the wrapped layer at every time step",
                             "wrapped Dense, Activation, Dropout, ReLU, LeakyReLU, Softmax or BatchNormalization (any axes), "
                             "a one-dimensional convolution or pool (Conv1D, DepthwiseConv1D, SeparableConv1D, MaxPooling1D, "
                             "AveragePooling1D; valid or same padding, causal for the convolutions) over (batch, steps, "
                             "length, channels), or Conv2D, DepthwiseConv2D, SeparableConv2D, MaxPooling2D, "
                             "AveragePooling2D, ZeroPadding2D, Cropping2D, UpSampling2D, Conv2DTranspose, Flatten, "
                             "GlobalAveragePooling2D or GlobalMaxPooling2D over (batch, steps, rows, cols, channels); "
                             "the wrapped layers with a data_format take channels_last and channels_first");
        },
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .bases = {&AILayer::class_record},
};

const LayerClassInfo Bidirectional::class_record{
    .name = "Bidirectional",
    .operators = {{"Bidirectional"}, {}, {}},
    .plan_keras_wrapper = &Bidirectional::plan_keras_wrapper,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            describe_keras_wrapper(op_desc, "Run the wrapped recurrent layer forwards and backwards and merge the two",
                             "wrapped GRU, LSTM or SimpleRNN; merge_mode concat, sum, mul, ave or none; "
                             "return_state; no stateful");
        },
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
