#include "passes/frontend/keras/keras_conv_lstm.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/slice/slice.hpp"

namespace corvane {

// Named, not anonymous: the unity build puts this file beside others with helpers of the same names.
namespace conv_lstm_detail {

using json = nlohmann::json;

struct Where {
    const KerasLayerNode& node;
    std::string text() const { return fmt::format("Keras layer '{}' ({})", node.name, node.class_name); }
};

bool flag(const Where& w, const char* key, bool fallback) {
    const json& c = w.node.config;
    if (!c.contains(key) || c[key].is_null()) return fallback;
    if (!c[key].is_boolean())
        throw InvalidModelError(fmt::format("{}: '{}' is {}, not true or false", w.text(), key, c[key].dump()));
    return c[key].get<bool>();
}

// An int or a list of `rank` positive ints (Keras normalises both forms to a tuple).
std::vector<std::int64_t> tuple_of(const Where& w, const char* key, std::size_t rank, std::int64_t fallback) {
    const json& c = w.node.config;
    std::vector<std::int64_t> out;
    if (!c.contains(key) || c[key].is_null()) return std::vector<std::int64_t>(rank, fallback);
    const json& v = c[key];
    if (v.is_number_integer()) out.assign(rank, v.get<std::int64_t>());
    else if (v.is_array() && v.size() == rank)
        for (const json& e : v) out.push_back(e.is_number_integer() ? e.get<std::int64_t>() : 0);
    for (const std::int64_t e : out)
        if (e < 1) out.clear();
    if (out.size() != rank)
        throw InvalidModelError(fmt::format("{}: '{}' is {}, not {} positive integer{}", w.text(), key, v.dump(), rank,
                                            rank == 1 ? "" : "s"));
    return out;
}

std::string text_of(const Where& w, const char* key, const std::string& fallback) {
    const json& c = w.node.config;
    if (!c.contains(key) || c[key].is_null()) return fallback;
    if (!c[key].is_string()) throw InvalidModelError(fmt::format("{}: '{}' is {}, not a name", w.text(), key, c[key].dump()));
    return c[key].get<std::string>();
}

std::string shape_text(const std::vector<std::int64_t>& s) { return fmt::format("({})", fmt::join(s, ", ")); }

AILayerDescription layer_of(AILayerType type, const std::string& operation = {}) {
    AILayerDescription d;
    d.layer_type = type;
    d.attributes = std::make_shared<ValueMap>();
    if (!operation.empty()) d.attributes->insert_or_assign("operation", Value(operation));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return d;
}

AILayerDescription transpose_of(const std::vector<std::int64_t>& perm) {
    AILayerDescription t = layer_of(AILayerType::TRANSPOSE);
    t.attributes->insert_or_assign("dl_remapping", Value(perm));
    t.attributes->insert_or_assign("transpose_shape_map", Value(false));
    t.attributes->insert_or_assign("original_transpose_input", Value(false));
    t.attributes->insert_or_assign("original_transpose_output", Value(false));
    return t;
}

}  // namespace conv_lstm_detail

bool is_keras_conv_lstm(const std::string& class_name) { return class_name == "ConvLSTM1D" || class_name == "ConvLSTM2D"; }

KerasUnrolledPlan keras_conv_lstm_plan(const KerasLayerNode& node, const std::vector<KerasWeight>& weights,
                                       const std::vector<std::optional<std::vector<std::int64_t>>>& input_shapes,
                                       bool keras3) {
    using conv_lstm_detail::flag, conv_lstm_detail::json, conv_lstm_detail::layer_of, conv_lstm_detail::shape_text,
        conv_lstm_detail::text_of, conv_lstm_detail::transpose_of, conv_lstm_detail::tuple_of, conv_lstm_detail::Where;
    const Where w{node};
    const std::size_t rank = node.class_name == "ConvLSTM1D" ? 1 : 2;
    if (!node.config.is_object()) throw InvalidModelError(w.text() + ": its config is no record");
    const bool stateful = flag(w, "stateful", false);
    // A layer called with its initial states reads (input, h, c).
    if (input_shapes.size() != 1 && input_shapes.size() != 3)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} with {} inputs (an input, or an input and its two "
                                              "initial states, are taken)",
                                              w.text(), input_shapes.size()));
    const json& fj = node.config.contains("filters") ? node.config["filters"] : json();
    if (!fj.is_number_integer() || fj.get<std::int64_t>() < 1)
        throw InvalidModelError(fmt::format("{}: 'filters' is {}, not a positive integer", w.text(), fj.dump()));
    const std::int64_t filters = fj.get<std::int64_t>();
    const std::vector<std::int64_t> kernel = tuple_of(w, "kernel_size", rank, 0);
    const std::vector<std::int64_t> strides = tuple_of(w, "strides", rank, 1);
    const std::vector<std::int64_t> dilation = tuple_of(w, "dilation_rate", rank, 1);
    std::string padding = text_of(w, "padding", "valid");
    for (char& ch : padding) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (padding != "valid" && padding != "same")
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {}: padding '{}' (valid and same are taken)", w.text(), padding));
    const std::string data_format = text_of(w, "data_format", "channels_last");
    if (data_format != "channels_last" && data_format != "channels_first")
        throw InvalidModelError(fmt::format("{}: data_format '{}'", w.text(), data_format));
    const bool first = data_format == "channels_first";
    const bool use_bias = flag(w, "use_bias", true);
    const bool sequences = flag(w, "return_sequences", false);
    const bool state = flag(w, "return_state", false);
    const bool backwards = flag(w, "go_backwards", false);
    // Activations as the config states them; Keras 2 defaults its recurrent one to hard_sigmoid.
    const json act = node.config.contains("activation") && !node.config["activation"].is_null() ? node.config["activation"]
                                                                                                  : json("tanh");
    const json rec = node.config.contains("recurrent_activation") && !node.config["recurrent_activation"].is_null()
                         ? node.config["recurrent_activation"]
                         : json(keras3 ? "sigmoid" : "hard_sigmoid");

    // (batch, steps, spatial..., channels) in the layer's channels-last order.
    const auto& in = input_shapes.front();
    if (!in || in->size() != rank + 3)
        throw InvalidModelError(fmt::format("{}: an input of shape {}, not (batch, steps, {}channels)", w.text(),
                                            in ? shape_text(*in) : std::string("unknown"),
                                            rank == 1 ? "length, " : "rows, cols, "));
    std::vector<std::int64_t> last = *in;
    if (first) {
        last.erase(last.begin() + 2);
        last.push_back((*in)[2]);
    }
    const std::int64_t steps = last[1], channels = last.back();
    if (steps < 1)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {}: an input of {} steps (a fixed number of steps is "
                                              "unrolled)",
                                              w.text(), steps));

    // kernel: kernel_size + (channels, 4 filters); recurrent kernel: kernel_size + (filters, 4 filters).
    if (weights.size() != (use_bias ? 3u : 2u))
        throw InvalidModelError(fmt::format("{}: the file holds {} weight arrays, the config implies {}", w.text(),
                                            weights.size(), use_bias ? 3 : 2));
    auto expect = [&](std::size_t k, std::vector<std::int64_t> shape) {
        const NdShape& got = weights[k].values.shape();
        if (std::vector<std::int64_t>(got.begin(), got.end()) != shape)
            throw InvalidModelError(fmt::format("{}: array '{}' has shape {}, the config implies {}", w.text(), weights[k].name,
                                                shape_text(std::vector<std::int64_t>(got.begin(), got.end())),
                                                shape_text(shape)));
    };
    std::vector<std::int64_t> ks(kernel.begin(), kernel.end()), rs = ks;
    ks.insert(ks.end(), {channels, 4 * filters});
    rs.insert(rs.end(), {filters, 4 * filters});
    expect(0, ks);
    expect(1, rs);
    if (use_bias) expect(2, {4 * filters});

    KerasUnrolledPlan plan;
    auto push = [&](KerasUnrolledLayer l) {
        plan.layers.push_back(std::move(l));
        return static_cast<int>(plan.layers.size()) - 1;
    };
    auto ir = [&](const std::string& name, AILayerDescription d, std::vector<KerasUnrolledRef> ins, int outputs = 1) {
        KerasUnrolledLayer l;
        l.name = name;
        l.description = std::move(d);
        l.inputs = std::move(ins);
        l.outputs = outputs;
        return KerasUnrolledRef{push(std::move(l)), 0};
    };
    auto keras = [&](const std::string& name, const char* cls, json config, std::vector<KerasWeight> arrays,
                     std::vector<KerasUnrolledRef> ins) {
        KerasUnrolledLayer l;
        l.name = name;
        l.keras_class = cls;
        config["name"] = name;
        config["dtype"] = "float32";
        l.keras_config = std::move(config);
        l.weights = std::move(arrays);
        l.inputs = std::move(ins);
        return KerasUnrolledRef{push(std::move(l)), 0};
    };
    const char* conv_class = rank == 1 ? "Conv1D" : "Conv2D";
    auto conv = [&](const std::string& name, KerasUnrolledRef x, bool input_side) {
        json c = {{"filters", 4 * filters}, {"kernel_size", kernel}, {"data_format", "channels_last"},
                  {"activation", "linear"},  {"groups", 1}};
        c["strides"] = input_side ? strides : std::vector<std::int64_t>(rank, 1);
        c["dilation_rate"] = input_side ? dilation : std::vector<std::int64_t>(rank, 1);
        c["padding"] = input_side ? padding : "same";
        c["use_bias"] = input_side && use_bias;
        std::vector<KerasWeight> arrays{weights[input_side ? 0 : 1]};
        if (input_side && use_bias) arrays.push_back(weights[2]);
        return keras(name, conv_class, std::move(c), std::move(arrays), {x});
    };
    auto activation = [&](const std::string& name, const json& which, KerasUnrolledRef x) {
        return keras(name, "Activation", json{{"activation", which}}, {}, {x});
    };
    auto eltwise = [&](const std::string& name, const char* op, KerasUnrolledRef a, KerasUnrolledRef b) {
        return ir(name, layer_of(AILayerType::ELTWISE, op), {a, b});
    };

    // Channels first: the steps run channel last between a transpose in and one out.
    std::vector<std::int64_t> to_last(rank + 3), state_to_last(rank + 2);
    for (std::size_t a = 0; a < to_last.size(); ++a) to_last[a] = static_cast<std::int64_t>(a);
    for (std::size_t a = 0; a < state_to_last.size(); ++a) state_to_last[a] = static_cast<std::int64_t>(a);
    if (first) {
        to_last.erase(to_last.begin() + 2);
        to_last.push_back(2);
        state_to_last.erase(state_to_last.begin() + 1);
        state_to_last.push_back(1);
    }
    auto inverse = [](const std::vector<std::int64_t>& p) {
        std::vector<std::int64_t> q(p.size());
        for (std::size_t a = 0; a < p.size(); ++a) q[static_cast<std::size_t>(p[a])] = static_cast<std::int64_t>(a);
        return q;
    };
    KerasUnrolledRef x{-1, 0};
    if (first) x = ir(node.name + "_to_channels_last", transpose_of(to_last), {x});
    std::optional<KerasUnrolledRef> h, c;
    if (input_shapes.size() == 3) {
        h = KerasUnrolledRef{-1, 1};
        c = KerasUnrolledRef{-1, 2};
        if (first) {
            h = ir(node.name + "_h0_to_channels_last", transpose_of(state_to_last), {*h});
            c = ir(node.name + "_c0_to_channels_last", transpose_of(state_to_last), {*c});
        }
    }
    // A stateful layer's h and c (batch, output spatial..., filters), kept from run to run.
    int kept = -1;
    if (stateful) {
        if (last[0] < 1)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} is stateful over a batch of unknown size (its "
                                                  "states are kept for a fixed batch)",
                                                  w.text()));
        std::vector<std::int64_t> state_shape{last[0]};
        for (std::size_t a = 0; a < rank; ++a) {
            const std::int64_t n = last[2 + a], span = (kernel[a] - 1) * dilation[a] + 1;
            state_shape.push_back(padding == "same" ? (n + strides[a] - 1) / strides[a]
                                                    : (n - span) / strides[a] + 1);
        }
        state_shape.push_back(filters);
        AILayerDescription read = layer_of(AILayerType::KEPT_STATE);
        read.formats.insert_or_assign("out_1", AIFormat::get_default_float32());
        read.attributes->insert_or_assign("role", Value(std::string("read")));
        read.attributes->insert_or_assign("n_states", Value(std::int64_t{2}));
        read.attributes->insert_or_assign("n_given", Value(std::int64_t{h ? 2 : 0}));
        read.attributes->insert_or_assign("state_shape", Value(ValueList(state_shape.begin(), state_shape.end())));
        // It reads the layer's input only to run after it (a layer of no input would head the graph).
        std::vector<KerasUnrolledRef> ins{x};
        if (h) ins.insert(ins.end(), {*h, *c});
        kept = ir(node.name + "_kept_states", std::move(read), ins, 2).layer;
        h = KerasUnrolledRef{kept, 0};
        c = KerasUnrolledRef{kept, 1};
    }
    // Each step is sliced off the input just before its convolution (the input and one step
    // live, not every step at once), then reshaped to (batch, spatial..., channels).
    const AIShapeMap step_axis = AIShape::build_shape_map(true, true, rank + 3)[1];
    std::vector<std::int64_t> step_shape = last;
    step_shape.erase(step_shape.begin() + 1);
    step_shape[0] = std::max<std::int64_t>(step_shape[0], 1);

    std::vector<KerasUnrolledRef> hs;
    for (std::int64_t k = 0; k < steps; ++k) {
        const std::int64_t t = backwards ? steps - 1 - k : k;
        const std::string at = fmt::format("{}_{}", node.name, k);
        AILayerDescription s = layer_of(AILayerType::SLICE);
        s.attributes->insert_or_assign("starts", slice_axis_map_value({{step_axis, t}}));
        s.attributes->insert_or_assign("ends", slice_axis_map_value({{step_axis, t + 1}}));
        AILayerDescription r = layer_of(AILayerType::RESHAPE);
        r.attributes->insert_or_assign("shape", Value(ValueList(step_shape.begin(), step_shape.end())));
        r.shapes.output_dl = {
            std::make_shared<AIShape>(step_shape, AIShape::build_shape_map(true, true, step_shape.size()))};
        const KerasUnrolledRef xt = ir(at + "_step", std::move(r), {ir(at + "_slice", std::move(s), {x})});
        KerasUnrolledRef z = conv(at + "_input_conv", xt, true);
        // From a zero state the recurrent convolution gives zeros: the first step takes none.
        if (h) z = eltwise(at + "_gates", "add", z, conv(at + "_recurrent_conv", *h, false));
        AILayerDescription split = layer_of(AILayerType::SPLIT);
        split.attributes->insert_or_assign("orig_axis", Value(static_cast<std::int64_t>(rank + 1)));
        split.attributes->insert_or_assign("n_outputs", Value(std::int64_t{4}));
        split.attributes->insert_or_assign("split", Value(ValueList(4, Value(filters))));
        for (int g = 1; g < 4; ++g) split.formats.insert_or_assign(fmt::format("out_{}", g), AIFormat::get_default_float32());
        const int gates = ir(at + "_split", std::move(split), {z}, 4).layer;
        const KerasUnrolledRef i = activation(at + "_i", rec, {gates, 0});
        const KerasUnrolledRef f = activation(at + "_f", rec, {gates, 1});
        const KerasUnrolledRef g = activation(at + "_g", act, {gates, 2});
        const KerasUnrolledRef o = activation(at + "_o", rec, {gates, 3});
        const KerasUnrolledRef ig = eltwise(at + "_ig", "mul", i, g);
        c = c ? eltwise(at + "_c", "add", eltwise(at + "_fc", "mul", f, *c), ig) : ig;
        h = eltwise(at + "_h", "mul", o, activation(at + "_act_c", act, *c));
        hs.push_back(*h);
    }
    if (stateful) {
        // The last h and c kept for the next run; h passes through to the layer's outputs.
        AILayerDescription write = layer_of(AILayerType::KEPT_STATE);
        write.attributes->insert_or_assign("role", Value(std::string("write")));
        write.attributes->insert_or_assign("state_of", Value(plan.layers[static_cast<std::size_t>(kept)].name));
        h = ir(node.name + "_keep_states", std::move(write), {*h, *c});
        plan.layers.back().state_of = kept;
        hs.back() = *h;
    }
    KerasUnrolledRef out = *h;
    if (sequences) {
        AILayerDescription pack = layer_of(AILayerType::PACK);
        pack.attributes->insert_or_assign("ir_axis", axis_value(AIShape::build_shape_map(true, true, rank + 3)[1]));
        out = ir(node.name + "_sequence", std::move(pack), hs);
    }
    KerasUnrolledRef hl = *h, cl = *c;
    if (first) {
        out = ir(node.name + "_to_channels_first", transpose_of(inverse(sequences ? to_last : state_to_last)), {out});
        if (state) {
            hl = sequences ? ir(node.name + "_h_to_channels_first", transpose_of(inverse(state_to_last)), {hl}) : out;
            cl = ir(node.name + "_c_to_channels_first", transpose_of(inverse(state_to_last)), {cl});
        }
    }
    plan.tensors = {out};
    if (state) plan.tensors.insert(plan.tensors.end(), {hl, cl});
    return plan;
}

}  // namespace corvane
