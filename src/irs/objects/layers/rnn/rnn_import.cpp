// Import of the GRU and simple RNN layers (ONNX GRU / RNN, Keras GRU / SimpleRNN), their
// descriptions and class records.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/layers/rnn/rnn_layers.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// Describes an ONNX GRU or RNN node by attributes alone: W, R, B and the other operands stay
// inputs of the layer, and onnx_inputs lists the operator position of each. The Keras importers
// below take another route, where keras_description checks the arrays and hold_weights puts them
// in the layer. per_direction is the number of activation functions of one direction, 2 for a GRU
// and 1 for a simple RNN, and it also selects which attributes are written.
AILayerDescription SequenceRecurrentLayer::onnx_description(const OnnxImportCall& call, AILayerType type,
                                                            std::size_t per_direction,
                                                            const std::vector<std::string>& defaults) {
    const OnnxRecurrentNode n = read_onnx_recurrent_node(call, per_direction, defaults, true);
    const ValueMap& attr = onnx_node_attributes(call);
    // True when the node names the output at operator position p: 0 is the whole sequence Y, 1 the
    // last state Y_h.
    auto has = [&](int p) { return std::find(n.outputs.begin(), n.outputs.end(), p) != n.outputs.end(); };
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = type;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    // GRU: f (the gates') first, then g; RNN: its one activation.
    if (per_direction == 2) {
        a.insert_or_assign("recurrent_nl", onnx_direction_names(n, 2, 0));
        a.insert_or_assign("activation_nl", onnx_direction_names(n, 2, 1));
        // An absent linear_before_reset counts as 0, the ONNX default.
        a.insert_or_assign("linear_before_reset", Value(attr.contains("linear_before_reset") &&
                                                        attr.at("linear_before_reset").as_int() != 0));
    } else {
        a.insert_or_assign("activation_nl", onnx_direction_names(n, 1, 0));
    }
    a.insert_or_assign("activation_alpha", n.activation_alpha);
    a.insert_or_assign("activation_beta", n.activation_beta);
    a.insert_or_assign("cell_clip", Value(n.clip));
    a.insert_or_assign("direction", Value(n.direction));
    // True for a reverse node only. A bidirectional one leaves it false and is recognised by its
    // direction attribute, from which directions() gives 2.
    a.insert_or_assign("go_backwards", Value(n.direction == "reverse"));
    // Not known before the shapes are: absorb_constant_inputs or compute_shapes fills it from the
    // last size of X.
    a.insert_or_assign("n_features", Value());
    // Both outputs count at first, even if the node names only one, and compute_shapes gives two
    // shapes to match. renumber_outputs later sets the number that is kept.
    a.insert_or_assign("num_outputs", Value(std::int64_t{2}));
    a.insert_or_assign("num_units", Value(n.hidden_size));
    a.insert_or_assign("return_sequences", Value(has(0)));
    a.insert_or_assign("return_state", Value(has(1)));
    a.insert_or_assign("stateful", Value(false));
    // No weight is held by the layer, so no bias either; a B the node has is operand 3 in
    // onnx_inputs.
    a.insert_or_assign("use_bias", Value(false));
    a.insert_or_assign("onnx_inputs", Value(n.input_positions));
    if (n.layout == 1) a.insert_or_assign("onnx_layout", Value(n.layout));
    return d;
}

// Puts the three operator-shaped arrays into the description. With G gates and one direction they
// are W (1, G units, features), R (1, G units, units) and B (1, 2 G units). None may be null, as
// their shapes are read here, and d.attributes must already exist. The order W, R, B is the one
// _get_param_names returns, so the two have to change together.
void SequenceRecurrentLayer::hold_weights(AILayerDescription& d, NdArrayPtr w, NdArrayPtr r, NdArrayPtr b) {
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    auto add = [&](const std::string& key, NdArrayPtr v, ShapeMap m) {
        d.shapes.weight_dl.insert_or_assign(key, std::make_shared<AIShape>(v->shape(), std::move(m)));
        d.formats.insert_or_assign(key, f32);
        // The array is moved last, once its shape has been read for weight_dl.
        d.params.emplace_back(Value(std::move(v)));
    };
    using M = AIShapeMap;
    add("W", std::move(w), {M::H, M::W, M::CH});
    add("R", std::move(r), {M::H, M::W, M::CH});
    add("B", std::move(b), {M::H, M::CH});
    // This flag selects the held-weights branch in compute_shapes, the masks and
    // render_layer_params, and keeps the layer out of the C-compliance rewrite.
    d.attributes->insert_or_assign("held_weights", Value(true));
    // True whatever the model says: a Keras layer without a bias arrives here with a B of zeros.
    d.attributes->insert_or_assign("use_bias", Value(true));
}

namespace {

// Keras (features, G units) and (units, G units) to the operator's (1, G units, columns); the
// bias rows (input side, recurrent side) to (1, 2 G units).
NdArrayPtr as_operator(const NdArray& keras) {
    // Keras has one column per gate and unit where the operator has one row. For 3 features and 4
    // GRU units, (3, 12) becomes (12, 3) and then (1, 12, 3) with the direction axis in front. The
    // order of the gates within the 12 is left as it is.
    const NdArray t = keras.astype(DType::Float32).transpose({1, 0});
    return std::make_shared<NdArray>(t.reshape({1, t.dim(0), t.dim(1)}));
}

// Appends the recurrent side to the input side, so two rows of 12 values make one B of shape (1,
// 24). The detour through double loses nothing for float32 values.
NdArrayPtr bias_rows(const NdArray& input_side, const NdArray& recurrent_side) {
    std::vector<double> v = input_side.to_doubles();
    const std::vector<double> r = recurrent_side.to_doubles();
    v.insert(v.end(), r.begin(), r.end());
    return std::make_shared<NdArray>(NdArray::from_doubles(v, {1, static_cast<std::int64_t>(v.size())}, DType::Float32));
}

// The activations a Keras layer names, as the kernel takes them; refused by name otherwise.
std::string keras_activation(const KerasLayerRecord& layer, const std::string& name, const char* role) {
    static const std::vector<std::string> known = {"sigmoid", "tanh", "relu", "softsign", "softplus", "elu", "linear"};
    // Keras 2's hard sigmoid is 0.2 x + 0.5 (the kernel's default), Keras 3's relu6(x + 3) / 6
    // (its slope given by keras_activation_slopes).
    if (name == "hard_sigmoid") return name;
    // The list differs from the one in onnx_activations, which has no linear: a held-weights layer
    // does not go through that check, so this is where its names are refused.
    if (std::find(known.begin(), known.end(), name) == known.end())
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {}: the {} {} (only {}, hard_sigmoid)", layer.where(),
                                              role, name, fmt::join(known, ", ")));
    return name;
}

// A Keras 3 hard sigmoid's slope and offset as the node's activation_alpha and activation_beta,
// handed out in the order of the functions that take them (recurrent then candidate): elu's alpha
// 1 and Keras 2's hard sigmoid are the defaults, so nothing is written without a Keras 3 one.
void keras_activation_slopes(const KerasLayerRecord& layer, AILayerDescription& d) {
    // Both activation attributes must be set before this runs, since it reads them from the
    // description.
    if (!layer.is_keras_3()) return;
    ValueList alpha, beta;
    bool hard = false;
    for (const char* key : {"recurrent_nl", "activation_nl"}) {
        const auto it = d.attributes->find(key);
        // A simple RNN has no recurrent_nl, so only its activation_nl is looked at.
        if (it == d.attributes->end() || !it->second.is_string()) continue;
        const std::string& n = it->second.as_string();
        if (n == "hard_sigmoid") {
            hard = true;
            alpha.emplace_back(1.0 / 6.0);
            beta.emplace_back(0.5);
        } else if (n == "elu") {
            // elu takes an alpha but no beta. A recurrent elu followed by a candidate hard_sigmoid
            // gives alpha {1, 1/6} and beta {0.5}; without this entry elu would take the 1/6 meant
            // for the other function.
            alpha.emplace_back(1.0);
        }
    }
    if (!hard) return;
    d.attributes->insert_or_assign("activation_alpha", Value(std::move(alpha)));
    d.attributes->insert_or_assign("activation_beta", Value(std::move(beta)));
}

// Builds what a Keras GRU and SimpleRNN have in common. gates is 3 or 1 and scales the expected
// weight sizes; the attributes only a GRU has are added by its importer afterwards.
AILayerDescription keras_description(const KerasLayerRecord& layer, AILayerType type, std::int64_t gates) {
    const std::int64_t units = layer.get_int("units");
    // A stateful layer starts each run from the state the last one left (zero after the network's
    // init), each sample of the batch from its own.
    const bool stateful = layer.get_or("stateful", Value(false)).truthy();
    const bool use_bias = layer.get_or("use_bias", Value(true)).truthy();
    const bool seqs = layer.get_or("return_sequences", Value(false)).truthy();
    const bool state = layer.get_or("return_state", Value(false)).truthy();
    const bool backwards = layer.get_or("go_backwards", Value(false)).truthy();
    // Keras 2's time_major: (steps, batch, features) in, the sequence (steps, batch, units) out.
    const bool time_major = layer.get_or("time_major", Value(false)).truthy();
    // Kernel, recurrent kernel, then the bias if there is one: w[2] exists only with use_bias.
    std::vector<NdArrayPtr> w = layer.weights(use_bias ? 3 : 2);
    // With 4 units a GRU kernel needs 12 columns and a simple RNN kernel 4. Its row count is free
    // and becomes n_features below.
    if (w[0]->ndim() != 2 || w[0]->dim(1) != gates * units)
        throw InvalidModelError(fmt::format("{}: a kernel of shape {} for {} units", layer.where(), w[0]->shape(), units));
    if (w[1]->shape() != NdShape{units, gates * units})
        throw InvalidModelError(
            fmt::format("{}: a recurrent kernel of shape {} for {} units", layer.where(), w[1]->shape(), units));
    AILayerDescription d;
    d.name = layer.name();
    d.layer_type = type;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("num_units", Value(units));
    a.insert_or_assign("n_features", Value(w[0]->dim(0)));
    a.insert_or_assign("activation_nl", Value(keras_activation(layer, layer.activation().value_or("tanh"), "activation")));
    a.insert_or_assign("return_sequences", Value(seqs));
    a.insert_or_assign("return_state", Value(state));
    a.insert_or_assign("stateful", Value(stateful));
    // Keras gives the sequence of a backward layer in the order it ran the steps.
    a.insert_or_assign("go_backwards", Value(backwards));
    a.insert_or_assign("reverse_seq", Value(backwards));
    // A clip of 3e38 or more is written to the C code as 0.0f by render_layer_params.
    a.insert_or_assign("cell_clip", Value(3e38));
    if (time_major) a.insert_or_assign("time_major", Value(true));
    // With return_state Keras gives the output and the last state; without the sequence both are
    // the layer's one output.
    const int outputs = seqs && state ? 2 : 1;
    a.insert_or_assign("num_outputs", Value(static_cast<std::int64_t>(outputs)));
    // Maps the model's two outputs to the layer's ports: {0, 1} with the sequence, {0, 0} without
    // it, where both are the same tensor.
    if (state) a.insert_or_assign("keras_output_ports", Value(ValueList{Value(std::int64_t{0}), Value(std::int64_t{seqs ? 1 : 0})}));
    for (int o = 0; o < outputs; ++o) d.formats.insert_or_assign(fmt::format("out_{}", o), AIFormat::get_default_float32());
    NdArray zeros = NdArray::zeros({gates * units});
    NdArrayPtr b;
    // B always has an input row and a recurrent row of gates * units values each, so a missing
    // bias gives two rows of zeros, and a single row is taken as the input side with zeros for the
    // recurrent side.
    if (!use_bias) {
        b = bias_rows(zeros, zeros);
    } else if (w[2]->shape() == NdShape{gates * units}) {
        b = bias_rows(*w[2], zeros);
    } else if (gates == 3 && w[2]->shape() == NdShape{2, gates * units}) {
        // A GRU bias of two rows already has both sides: (2, 12) becomes (1, 24). Only a GRU may
        // have this shape.
        b = std::make_shared<NdArray>(NdArray::from_doubles(w[2]->to_doubles(), {1, 2 * gates * units}, DType::Float32));
    } else {
        throw InvalidModelError(fmt::format("{}: a bias of shape {} for {} units", layer.where(), w[2]->shape(), units));
    }
    SequenceRecurrentLayer::hold_weights(d, as_operator(*w[0]), as_operator(*w[1]), std::move(b));
    return d;
}

}  // namespace

// ---- GRU ----

std::vector<AILayerDescription> Gru::import_onnx_layer(const OnnxImportCall& call) {
    // Each direction has two functions, sigmoid for the gates and tanh for the candidate unless
    // the node names others.
    return {onnx_description(call, AILayerType::GRU, 2, {"sigmoid", "tanh"})};
}

std::vector<AILayerDescription> Gru::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    if (layer.class_name() != "GRU") throw AssertionError("Unexpected layer type " + layer.class_name());
    AILayerDescription d = keras_description(layer, AILayerType::GRU, 3);
    const Value rec = layer.get_or("recurrent_activation", Value("sigmoid"));
    d.attributes->insert_or_assign("recurrent_nl",
                                   Value(keras_activation(layer, rec.is_string() ? rec.as_string() : "sigmoid",
                                                          "recurrent activation")));
    // Keras 2's default (and Keras 3's): the reset gate applied after the recurrent product.
    const bool after = layer.get_or("reset_after", Value(true)).truthy();
    // render_layer_params writes the kernel's flag from linear_before_reset; reset_after keeps the
    // choice under its Keras name.
    d.attributes->insert_or_assign("linear_before_reset", Value(after));
    d.attributes->insert_or_assign("reset_after", Value(after));
    // Called last because recurrent_nl is written only above, after keras_description has
    // returned.
    keras_activation_slopes(layer, d);
    return {d};
}

void Gru::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("recurrent layer");
    op_desc.set_description("Computes a gated recurrent unit over a sequence (gates z, r, h)");
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
}

// Ties the Keras and ONNX operator names to the importers above. The rewrite is registered for
// every GRU, but can_make_c_compliant turns down those that hold their weights, so it acts on ONNX
// layers only.
const LayerClassInfo Gru::class_record{
    .name = "Gru",
    .layer_type = AILayerType::GRU,
    .operators = {.keras = {"GRU"}, .onnx = {"GRU"}, .tflite = {}},
    .construct = &construct_layer<Gru>,
    .import_keras_layer = &Gru::import_keras_layer,
    .import_onnx_layer = &Gru::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Gru::get_description,
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .rewrites = {{RewriteKind::OPT_MAKE_C_COMPLIANT, &SequenceRecurrentLayer::can_make_c_compliant,
                  &SequenceRecurrentLayer::make_c_compliant}},
    .bases = {&RecurrentLayer::class_record, &MultipleOutputLayer::class_record},
};

// ---- RNN ----

std::vector<AILayerDescription> Rnn::import_onnx_layer(const OnnxImportCall& call) {
    // One function per direction, tanh unless the node names another.
    return {onnx_description(call, AILayerType::RNN, 1, {"tanh"})};
}

std::vector<AILayerDescription> Rnn::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    if (layer.class_name() != "SimpleRNN") throw AssertionError("Unexpected layer type " + layer.class_name());
    // With one gate the kernel is (features, units), the recurrent kernel (units, units) and B (1,
    // 2 units).
    AILayerDescription d = keras_description(layer, AILayerType::RNN, 1);
    keras_activation_slopes(layer, d);
    return {d};
}

void Rnn::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("recurrent layer");
    op_desc.set_description("Computes a simple recurrent layer over a sequence");
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
}

// Besides the Keras and ONNX importers this record has the TFLite entry points, for
// UNIDIRECTIONAL_SEQUENCE_RNN. The C-compliance rewrite is the same pair of functions as the
// GRU's.
const LayerClassInfo Rnn::class_record{
    .name = "Rnn",
    .layer_type = AILayerType::RNN,
    .operators = {.keras = {"SimpleRNN"}, .onnx = {"RNN"}, .tflite = {"UNIDIRECTIONAL_SEQUENCE_RNN"}},
    .construct = &construct_layer<Rnn>,
    .import_keras_layer = &Rnn::import_keras_layer,
    .import_onnx_layer = &Rnn::import_onnx_layer,
    .import_tflite_layer = &Rnn::import_tflite_layer,
    .get_tflite_params_count = &Rnn::get_tflite_params_count,
    .reorder_input_tensors = &Rnn::reorder_input_tensors,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Rnn::get_description,
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .rewrites = {{RewriteKind::OPT_MAKE_C_COMPLIANT, &SequenceRecurrentLayer::can_make_c_compliant,
                  &SequenceRecurrentLayer::make_c_compliant}},
    .bases = {&RecurrentLayer::class_record, &MultipleOutputLayer::class_record},
};

}  // namespace corvane
