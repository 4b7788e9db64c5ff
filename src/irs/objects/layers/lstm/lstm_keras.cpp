// The Keras LSTM layer: its weights in Keras' own layout (the four gates i, f, c, o side by side
// along the last axis: grouped weights), activations and flags.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

std::vector<AILayerDescription> Lstm::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    if (layer.class_name() != "LSTM") throw AssertionError("Unexpected layer type " + layer.class_name());
    const std::int64_t units = layer.get_int("units");
    const bool use_bias = layer.get_or("use_bias", Value(true)).truthy();
    const bool return_state = layer.get_or("return_state", Value(false)).truthy();
    // A stateful layer over a fixed batch keeps one state for each sequence of the batch.
    const bool stateful = layer.get_or("stateful", Value(false)).truthy();
    const std::string activation = layer.activation().value_or("tanh");
    const Value rec = layer.get_or("recurrent_activation", Value("sigmoid"));
    const std::string recurrent = rec.is_string() ? rec.as_string() : "sigmoid";
    std::vector<NdArrayPtr> w = layer.weights(use_bias ? 3 : 2);
    const NdShape& k = w[0]->shape();
    if (k.size() != 2 || k[1] != 4 * units)
        throw InvalidModelError(fmt::format("{}: a kernel of shape {} for {} units", layer.where(), k, units));
    if (w[1]->shape() != NdShape{units, 4 * units})
        throw InvalidModelError(fmt::format("{}: a recurrent kernel of shape {} for {} units", layer.where(), w[1]->shape(), units));
    if (use_bias && w[2]->shape() != NdShape{4 * units})
        throw InvalidModelError(fmt::format("{}: a bias of shape {} for {} units", layer.where(), w[2]->shape(), units));

    std::vector<std::string> names = {activation, recurrent, activation};
    std::vector<ActivationParams> acts = get_activation_params(names, {}, {});
    // Keras 3's hard sigmoid is relu6(x + 3) / 6, Keras 2's 0.2 x + 0.5 (the kernel's default).
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == "hard_sigmoid" && call.is_keras_3) acts[i] = std::vector<float>{1.0f / 6.0f, 0.5f};
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    using M = AIShapeMap;
    AILayerDescription d;
    d.name = layer.name();
    d.layer_type = AILayerType::LSTM;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("num_units", Value(units));
    a.insert_or_assign("n_features", Value());
    a.insert_or_assign("activation_nl", Value(names[0]));
    a.insert_or_assign("activation_param", Value(acts[0].has_value()));
    a.insert_or_assign("recurrent_nl", Value(names[1]));
    a.insert_or_assign("recurrent_param", Value(acts[1].has_value()));
    a.insert_or_assign("out_nl", Value(names[2]));
    a.insert_or_assign("out_param", Value(acts[2].has_value()));
    a.insert_or_assign("return_sequences", Value(layer.get_or("return_sequences", Value(false)).truthy()));
    a.insert_or_assign("stateful", Value(stateful));
    a.insert_or_assign("return_state", Value(return_state));
    a.insert_or_assign("go_backwards", Value(layer.get_or("go_backwards", Value(false)).truthy()));
    a.insert_or_assign("use_bias", Value(use_bias));
    a.insert_or_assign("cell_clip", Value(3e38));
    a.insert_or_assign("group_weights", Value(true));
    a.insert_or_assign("return_cell", Value(return_state));
    // Keras 2's time_major: (steps, batch, features) in, the sequence (steps, batch, units) out.
    if (layer.get_or("time_major", Value(false)).truthy()) a.insert_or_assign("time_major", Value(true));
    // With return_state Keras gives three tensors: the output (the sequence, or the last hidden
    // state), the last hidden state and the last cell state. The layer computes the last hidden
    // state once: without the sequence, tensors 0 and 1 are both its output 0.
    if (return_state) {
        const bool sequences = layer.get_or("return_sequences", Value(false)).truthy();
        ValueList ports;
        for (std::int64_t p : sequences ? std::vector<std::int64_t>{0, 1, 2} : std::vector<std::int64_t>{0, 0, 1})
            ports.emplace_back(p);
        a.insert_or_assign("keras_output_ports", Value(std::move(ports)));
        const int outputs = sequences ? 3 : 2;
        a.insert_or_assign("num_outputs", Value(static_cast<std::int64_t>(outputs)));
        for (int o = 0; o < outputs; ++o) d.formats.insert_or_assign(fmt::format("out_{}", o), f32);
    }
    auto add = [&](const std::string& key, NdArrayPtr v, ShapeMap m) {
        d.shapes.weight_dl.insert_or_assign(key, std::make_shared<AIShape>(v->shape(), std::move(m)));
        d.formats.insert_or_assign(key, f32);
        d.params.emplace_back(Value(std::move(v)));
    };
    add("kernel", w[0], {M::CH_IN, M::CH});
    add("recurrent", w[1], {M::CH_IN, M::CH});
    const char* keys[] = {"activation_params", "recurrent_params", "out_params"};
    for (std::size_t i = 0; i < 3; ++i)
        if (acts[i])
            add(keys[i], std::make_shared<NdArray>(NdArray::from_values<float>(*acts[i], {std::int64_t(acts[i]->size())})),
                {M::CH});
    if (use_bias) add("bias", w[2], {M::CH});
    return {d};
}

}  // namespace corvane
