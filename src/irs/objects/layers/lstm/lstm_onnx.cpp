// The LSTM in an ONNX export: one ONNX LSTM node (layout 0: time first) between a Transpose of
// the batch-first input and a Transpose and Reshape back to (batch, time, units).
#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "irs/objects/layers/recurrent/recurrent_onnx_export.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

// The representation's gate order is i, f, c, o; ONNX's is i, o, f, c.
constexpr int kOnnxGateOrder[4] = {0, 3, 1, 2};

std::string onnx_activation(const AILayer& layer, const char* attribute, const char* fallback) {
    const Value v = layer.get_attribute(attribute, Value(fallback));
    const std::string name = v.is_string() ? v.as_string() : std::string(fallback);
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"sigmoid", "Sigmoid"}, {"tanh", "Tanh"},         {"relu", "Relu"},         {"hard_sigmoid", "HardSigmoid"},
        {"elu", "Elu"},         {"softsign", "Softsign"}, {"softplus", "Softplus"}};
    for (const auto& [ir, onnx_name] : table)
        if (ir == name) return onnx_name;
    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: the activation {}", layer.get_name(), name));
}

void add_strings(onnx::NodeProto& node, const std::string& name, const std::vector<std::string>& values) {
    onnx::AttributeProto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::STRINGS);
    for (const auto& v : values) a->add_strings(v);
}

// An activation of the node's list as the nodes of one step: `in` through the function `name`
// (with its alpha and beta where it takes them) into `out`; Affine as a product and a sum.
void add_step_activation(onnx::GraphProto& body, const std::string& name, const std::optional<float>& alpha,
                         const std::optional<float>& beta, const std::string& in, const std::string& out) {
    if (name == "Affine") {
        *body.add_initializer() = onnx_float_tensor(out + "_alpha", NdArray::scalar(alpha.value_or(1.0f), DType::Float32));
        *body.add_initializer() = onnx_float_tensor(out + "_beta", NdArray::scalar(beta.value_or(0.0f), DType::Float32));
        *body.add_node() = onnx_node("Mul", {in, out + "_alpha"}, {out + "_scaled"}, out + "_scaled");
        *body.add_node() = onnx_node("Add", {out + "_scaled", out + "_beta"}, {out}, out);
        return;
    }
    onnx::NodeProto n = onnx_node(name, {in}, {out}, out);
    if (alpha) add_onnx_attribute(n, "alpha", *alpha);
    if (beta) add_onnx_attribute(n, "beta", *beta);
    *body.add_node() = std::move(n);
}

// The joined gate biases (i, f, c, o) as real values, (4, units). A TFLite integer model gives
// each gate's bias its own scale (input scale x that gate's weight scale), kept in
// `gate_bias_scales`; the one `bias` format holds the input gate's only.
NdArray gate_biases(const AILayer& layer, std::size_t index, const AIFormat& format, std::int64_t units) {
    const Value given = layer.get_attribute("gate_bias_scales", Value());
    const std::vector<double> scale = format.get_scale(std::vector<double>{});
    if (!format.is_quantized_integer(AIBitSizes::any()) || scale.size() != 1 || !given.is_list())
        return dequantized_param_values(layer, index, format, false).reshape({4, units});
    std::vector<double> scales;
    for (const Value& v : given.as_list()) scales.push_back(v.is_number() ? v.as_double() : 0.0);
    if (scales.size() != 4 || scales[0] != scale[0] ||
        std::any_of(scales.begin(), scales.end(), [](double v) { return !(v > 0.0); }))
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: gate bias scales {} that do not "
                                              "go with its bias format {}",
                                              layer.get_name(), given.str(), format.str()));
    const NdArrayPtr& stored = layer.get_params().at(index)->at("values").as_array();
    ai_assert(stored != nullptr, fmt::format("the bias of LSTM {} holds no array", layer.get_name()));
    const NdArray codes = stored->reshape({4, units});
    std::vector<NdArray> rows;
    for (std::int64_t g = 0; g < 4; ++g) {
        const AIFormat gate(format.get_format_type(), format.get_bit_size(), {scales[static_cast<std::size_t>(g)]},
                            format.get_zero(std::vector<AIZeroPoint>{}), format.get_quantizer_type());
        rows.push_back(quantization::dequantize_param(codes.slice(0, g, g + 1), gate).astype(DType::Float32));
    }
    return np::concatenate(rows, 0);
}

}  // namespace

OnnxTensorNode Lstm::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                          const std::vector<AILayerPtr>&, bool, bool) {
    if (in_onnx_layout()) return onnx_layout_tensor_node(graph, tensors, index);
    const bool grouped = get_attribute("group_weights").truthy();
    const bool masked = get_attribute("step_mask", Value(false)).truthy();
    const bool given_states = get_attribute("initial_state_inputs", Value(false)).truthy();
    // A stateful layer's kept states are graph inputs and outputs: the caller carries them over.
    const bool stateful = get_attribute("stateful").truthy();
    if (is_attribute("direction") || get_attribute("reverse_seq", Value(false)).truthy())
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: one direction of an ONNX LSTM "
                                              "split for the C code",
                                              get_name()));
    // The layer's outputs in order, as the node's (Y, Y_h, Y_c) give them: the sequence, the
    // last hidden state (without the sequence, or with the states), the last cell state.
    const bool sequence = get_attribute("return_sequences").truthy();
    // A backward layer runs the steps from the last: the node's direction reverse, whose last
    // states are the layer's. Keras gives the sequence in the order the steps ran, the node at
    // each step's own place: reversed along the steps.
    const bool backwards = get_attribute("go_backwards").truthy();
    // A masked layer's Scan gives the sequence in the order run already.
    const bool run_order = backwards && sequence && !masked;
    const bool states = get_attribute("return_state").truthy();
    if (get_attribute("return_cell", Value(false)).truthy() != states)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: the last cell state without "
                                              "the last hidden state, or the other way round", get_name()));
    std::vector<int> node_outputs;
    if (sequence) node_outputs.push_back(0);
    if (!sequence || states) node_outputs.push_back(1);
    if (states) node_outputs.push_back(2);
    const ShapeList& held = get_shapes(Direction::OUTPUT);
    if (held.size() != node_outputs.size())
        throw AssertionError(fmt::format("ONNX export of LSTM {}: {} outputs held, {} expected", get_name(), held.size(),
                                         node_outputs.size()));
    // The sequence, then the initial states (h, c) and the per-step mask where the layer takes them.
    const std::size_t expected = 1 + (given_states ? 2 : 0) + (masked ? 1 : 0);
    if (tensors.size() != expected)
        throw AssertionError(fmt::format("ONNX export of LSTM {}: {} inputs, {} expected", get_name(), tensors.size(),
                                         expected));
    RecurrentOnnxExtras extras;
    if (given_states) extras.initial_states = {tensors[1], tensors[2]};
    if (masked) {
        extras.step_mask = tensors.back();
        extras.zero_masked_output = get_attribute("zero_masked_output", Value(false)).truthy();
    }
    tensors.resize(1);
    const std::int64_t h = get_attribute("num_units").as_int();
    const std::int64_t f = get_attribute("n_features").as_int();
    const ShapeList& held_ins = get_shapes(Direction::INPUT);
    if (held_ins.empty() || !held_ins[0] || held_ins[0]->get_shape_map().front() != AIShapeMap::BATCH)
        throw NotImplementedError(fmt::format("ONNX export of LSTM {}: an input that is not batch first", get_name()));
    // A part exported channel first (a 1-D pooling or convolution beside the layer) holds the
    // sequence with its features ahead of the steps: moved back to the steps first, and the
    // outputs into that view after.
    OnnxTensorNode moved_in;
    const AIShapePtr x_shape = std::make_shared<AIShape>(
        recurrent_input_channel_last(moved_in, tensors.front(), *held_ins[0], fmt::format("LSTM_{}", index), true));
    const ShapeList ins = {x_shape};
    // A batch above one held as a D axis behind a batch of one, (1, batch, steps, features),
    // goes into the node as the (batch, steps, features) it is, and comes out so held again.
    // A time-major layer's (steps, batch, features) is the node's own layout (held as (1, steps,
    // batch, features) once the rewrite put a batch of one in front).
    const bool steps_first = time_major();
    const std::int64_t sequences = sequences_of(*ins[0]);
    const bool relabelled = steps_first ? ins[0]->size() == 4
                                        : sequences > 1 && ins[0]->get_value(AIShapeMap::BATCH) == 1;
    const std::int64_t steps = ins[0]->get_values().at(relabelled ? (steps_first ? 1 : 2) : (steps_first ? 0 : 1));
    std::vector<std::int64_t> out_dims =
        steps_first ? std::vector<std::int64_t>{steps, sequences, h} : std::vector<std::int64_t>{sequences, steps, h};
    if (relabelled) out_dims.insert(out_dims.begin(), 1);
    // The last states are held behind a batch of one only when their batch is above one.
    const std::vector<std::int64_t> state_dims = relabelled && sequences > 1 ? std::vector<std::int64_t>{1, sequences, h}
                                                                             : std::vector<std::int64_t>{sequences, h};
    const std::string base = fmt::format("LSTM_{}", index);
    const std::vector<std::string> names = get_param_names();
    auto position = [&](const std::string& n) {
        const auto it = std::find(names.begin(), names.end(), n);
        if (it == names.end()) throw ValueError(fmt::format("LSTM {} has no parameter {}", get_name(), n));
        return static_cast<std::size_t>(it - names.begin());
    };
    // Gate matrices are stored (inputs, units), or grouped (inputs, 4 x units) with the gates i, f,
    // c, o side by side: ONNX wants (units, inputs) a gate, gates i, o, f, c.
    auto stacked = [&](std::size_t first) {
        std::vector<NdArray> parts;
        if (grouped) {
            const char* name = first == 0 ? "kernel" : "recurrent";
            const NdArray all = dequantized_param_values(*this, position(name), *get_format(name), false);
            if (all.ndim() != 2 || all.dim(1) != 4 * h)
                throw ValueError(fmt::format("LSTM {}: its {} of shape {} is not (inputs, 4 x {} units)", get_name(),
                                             name, all.shape(), h));
            for (int g : kOnnxGateOrder) parts.push_back(all.slice(1, g * h, (g + 1) * h).transpose());
        } else {
            for (int g : kOnnxGateOrder) {
                const std::string& name = gate_weight_names()[first + static_cast<std::size_t>(g)];
                parts.push_back(dequantized_param_values(*this, position(name), *get_format(name), false).transpose());
            }
        }
        NdArray all = np::concatenate(parts, 0);
        return all.reshape({1, all.dim(0), all.dim(1)});
    };
    const NdArray w = stacked(0), r = stacked(4);
    // A layer without biases (Keras' use_bias false) holds no bias record: its gates add zeros.
    const bool biased = std::find(names.begin(), names.end(), "bias") != names.end() && get_format("bias", nullptr);
    const NdArray bias = biased ? gate_biases(*this, position("bias"), *get_format("bias"), h) : NdArray::zeros({4, h});
    const bool stored_peepholes = std::find(names.begin(), names.end(), "peepholes") != names.end();
    // Integer peepholes are held as codes under the input gate's format alone (the forget and output
    // gates' scales are not kept); without an input gate's, under a float one.
    const Value peep_given = get_attribute("peephole_inputs", Value());
    const bool first_given = !peep_given.is_list() || peep_given.as_list().empty() || peep_given.as_list()[0].truthy();
    const bool integer_weights =
        get_format(grouped ? "kernel" : gate_weight_names().front())->is_quantized_integer(AIBitSizes::any());
    if (stored_peepholes && (!get_format("peepholes")->is_float() || (!first_given && integer_weights)))
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: peephole weights of an integer "
                                              "model",
                                              get_name()));
    const NdArray peep = stored_peepholes
                             ? dequantized_param_values(*this, position("peepholes"), *get_format("peepholes"), false)
                                   .reshape({3, h})
                             : NdArray::zeros({3, h});
    std::vector<float> b(static_cast<std::size_t>(8 * h), 0.0f), p(static_cast<std::size_t>(3 * h));
    const std::vector<double> bv = bias.to_doubles(), pv = peep.to_doubles();
    for (int k = 0; k < 4; ++k)
        for (std::int64_t u = 0; u < h; ++u)
            b[static_cast<std::size_t>(k * h + u)] = static_cast<float>(bv[static_cast<std::size_t>(kOnnxGateOrder[k] * h + u)]);
    // Peepholes: stored i, f, o; ONNX's P is i, o, f.
    constexpr int kPeepOrder[3] = {0, 2, 1};
    for (int k = 0; k < 3; ++k)
        for (std::int64_t u = 0; u < h; ++u)
            p[static_cast<std::size_t>(k * h + u)] = static_cast<float>(pv[static_cast<std::size_t>(kPeepOrder[k] * h + u)]);
    bool has_peepholes = false;
    for (float v : p) has_peepholes = has_peepholes || v != 0.0f;

    OnnxTensorNode out = std::move(moved_in);
    if (stateful)
        add_recurrent_state_inputs(out, extras, get_name(), base, 2, sequences, h, stacked_state_inputs(*this, graph));
    out.initializers.push_back(onnx_float_tensor(base + "_kernel", w.astype(DType::Float32)));
    out.initializers.push_back(onnx_float_tensor(base + "_recurrent", r.astype(DType::Float32)));
    out.initializers.push_back(onnx_float_tensor(base + "_bias", NdArray::from_values(b, {1, 8 * h})));
    if (has_peepholes) out.initializers.push_back(onnx_float_tensor(base + "_peepholes", NdArray::from_values(p, {1, 3 * h})));
    if (sequence) out.initializers.push_back(onnx_int64_tensor(base + "_shape", out_dims));
    if (!sequence || states) out.initializers.push_back(onnx_int64_tensor(base + "_state_shape", state_dims));
    if (relabelled)
        out.initializers.push_back(onnx_int64_tensor(
            base + "_x_shape", steps_first ? std::vector<std::int64_t>{steps, sequences, f}
                                           : std::vector<std::int64_t>{sequences, steps, f}));
    std::string x = tensors.front();
    for (const auto& t : out.initializers)
        if (t.name() != base + "_shape" && t.name() != base + "_x_shape" && t.name() != base + "_state_shape")
            tensors.push_back(t.name());

    if (relabelled) {
        out.nodes.push_back(onnx_node("Reshape", {x, base + "_x_shape"}, {base + "_x"}, base + "_reshape_in"));
        x = base + "_x";
    }
    onnx::NodeProto to_time = onnx_node("Transpose", {x}, {base + "_time_major"}, base + "_transpose_in");
    add_onnx_attribute(to_time, "perm", std::vector<std::int64_t>{1, 0, 2});
    std::vector<std::string> inputs = {steps_first ? x : base + "_time_major", base + "_kernel", base + "_recurrent",
                                       base + "_bias"};
    if (has_peepholes) inputs.insert(inputs.end(), {"", "", "", base + "_peepholes"});
    std::vector<std::string> produced = {sequence ? base + "_y" : "", base + "_y_h", base + "_y_c"};
    produced.resize(states || stateful ? 3 : sequence ? 1 : 2);
    onnx::NodeProto lstm = onnx_node("LSTM", inputs, produced, base);
    add_onnx_attribute(lstm, "hidden_size", h);
    // The functions f, g and h in the node's order, with the parameters the kernel takes (a hard
    // sigmoid's slope and offset, elu's alpha) as the node's activation_alpha and activation_beta,
    // handed out in the order of the functions that take them; linear is Affine(1, 0).
    std::vector<std::string> acts;
    std::vector<float> alphas, betas;
    // Each function's own alpha and beta, for the step written out with a cell clip.
    std::vector<std::pair<std::optional<float>, std::optional<float>>> role_params;
    const char* roles[3][3] = {{"recurrent_nl", "sigmoid", "recurrent_params"},
                               {"activation_nl", "tanh", "activation_params"},
                               {"out_nl", "tanh", "out_params"}};
    for (const auto& role : roles) {
        const Value v = get_attribute(role[0], Value(role[1]));
        const std::string name = v.is_string() ? v.as_string() : std::string(role[1]);
        const bool linear = name == "linear" || name == "identity";
        acts.push_back(linear ? std::string("Affine") : onnx_activation(*this, role[0], role[1]));
        const std::string& a = acts.back();
        std::vector<double> given;
        if (std::find(names.begin(), names.end(), role[2]) != names.end())
            given = dequantized_param_values(*this, position(role[2]), *get_format(role[2]), false).to_doubles();
        auto at = [&](std::size_t k, double fallback) { return static_cast<float>(k < given.size() ? given[k] : fallback); };
        role_params.emplace_back();
        if (a == "HardSigmoid" || a == "Affine") {
            alphas.push_back(at(0, a == "HardSigmoid" ? 0.2 : 1.0));
            betas.push_back(at(1, a == "HardSigmoid" ? 0.5 : 0.0));
            role_params.back() = {alphas.back(), betas.back()};
        } else if (a == "Elu") {
            alphas.push_back(at(0, 1.0));
            role_params.back().first = alphas.back();
        } else if (!given.empty()) {
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: parameters of the "
                                                  "activation {}", get_name(), name));
        }
    }
    add_strings(lstm, "activations", acts);
    if (backwards) add_onnx_attribute(lstm, "direction", std::string("reverse"));
    if (!alphas.empty()) add_onnx_attribute(lstm, "activation_alpha", alphas);
    if (!betas.empty()) add_onnx_attribute(lstm, "activation_beta", betas);
    if (!steps_first) out.nodes.push_back(to_time);
    // ONNX's clip bounds the gates' inputs, not the cell state: with a cell clip the node's step
    // is written out as the body of a Scan over the steps, which clips the new cell state.
    const double clip = get_attribute("cell_clip").as_double();
    if (clip > 0.0 && clip < 3e38 && (masked || given_states || stateful))
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: a cell clip with a step mask, "
                                              "initial states given as inputs or a stateful layer",
                                              get_name()));
    if (clip > 0.0 && clip < 3e38) {
        for (const std::string& n : {base + "_kernel", base + "_recurrent", base + "_bias", base + "_peepholes"})
            std::erase_if(out.initializers, [&](const onnx::TensorProto& t) { return t.name() == n; });
        onnx::GraphProto body;
        body.set_name(base + "_step");
        const std::string s = base + "_step_";
        const std::vector<std::int64_t> state = {sequences, h};
        *body.add_input() = make_tensor_value_info(s + "h", onnx::TensorProto::FLOAT, state);
        *body.add_input() = make_tensor_value_info(s + "c", onnx::TensorProto::FLOAT, state);
        *body.add_input() = make_tensor_value_info(s + "x", onnx::TensorProto::FLOAT, {sequences, f});
        // x W^T + h R^T + (Wb + Rb), the gates i, o, f, c side by side.
        *body.add_initializer() = onnx_float_tensor(s + "w", w.reshape({4 * h, f}).transpose().astype(DType::Float32));
        *body.add_initializer() = onnx_float_tensor(s + "r", r.reshape({4 * h, h}).transpose().astype(DType::Float32));
        std::vector<float> both(static_cast<std::size_t>(4 * h));
        for (std::size_t k = 0; k < both.size(); ++k) both[k] = b[k] + b[k + both.size()];
        *body.add_initializer() = onnx_float_tensor(s + "b", NdArray::from_values(both, {4 * h}));
        *body.add_node() = onnx_node("MatMul", {s + "x", s + "w"}, {s + "xw"}, s + "xw");
        *body.add_node() = onnx_node("MatMul", {s + "h", s + "r"}, {s + "hr"}, s + "hr");
        *body.add_node() = onnx_node("Add", {s + "xw", s + "hr"}, {s + "z0"}, s + "z0");
        *body.add_node() = onnx_node("Add", {s + "z0", s + "b"}, {s + "z"}, s + "z");
        onnx::NodeProto split = onnx_node("Split", {s + "z"}, {s + "zi", s + "zo", s + "zf", s + "zc"}, s + "split");
        add_onnx_attribute(split, "axis", std::int64_t{1});
        *body.add_node() = std::move(split);
        // A peephole adds its weights times a cell state: the old one for i and f, the new for o.
        auto peeped = [&](const std::string& z, int k, const std::string& cell) {
            if (!has_peepholes) return z;
            const std::vector<float> pk(p.begin() + k * h, p.begin() + (k + 1) * h);
            *body.add_initializer() = onnx_float_tensor(z + "_p", NdArray::from_values(pk, {h}));
            *body.add_node() = onnx_node("Mul", {cell, z + "_p"}, {z + "_pc"}, z + "_pc");
            *body.add_node() = onnx_node("Add", {z, z + "_pc"}, {z + "_peeped"}, z + "_peeped");
            return z + "_peeped";
        };
        add_step_activation(body, acts[0], role_params[0].first, role_params[0].second, peeped(s + "zi", 0, s + "c"), s + "i");
        add_step_activation(body, acts[0], role_params[0].first, role_params[0].second, peeped(s + "zf", 2, s + "c"), s + "f");
        add_step_activation(body, acts[1], role_params[1].first, role_params[1].second, s + "zc", s + "g");
        *body.add_node() = onnx_node("Mul", {s + "f", s + "c"}, {s + "fc"}, s + "fc");
        *body.add_node() = onnx_node("Mul", {s + "i", s + "g"}, {s + "ig"}, s + "ig");
        *body.add_node() = onnx_node("Add", {s + "fc", s + "ig"}, {s + "c_open"}, s + "c_open");
        *body.add_initializer() = onnx_float_tensor(s + "clip_min", NdArray::scalar(-clip, DType::Float32));
        *body.add_initializer() = onnx_float_tensor(s + "clip_max", NdArray::scalar(clip, DType::Float32));
        *body.add_node() = onnx_node("Clip", {s + "c_open", s + "clip_min", s + "clip_max"}, {s + "c_new"}, s + "clip");
        add_step_activation(body, acts[0], role_params[0].first, role_params[0].second, peeped(s + "zo", 1, s + "c_new"),
                            s + "o");
        add_step_activation(body, acts[2], role_params[2].first, role_params[2].second, s + "c_new", s + "hc");
        *body.add_node() = onnx_node("Mul", {s + "o", s + "hc"}, {s + "h_new"}, s + "h_new");
        *body.add_node() = onnx_node("Identity", {s + "h_new"}, {s + "y"}, s + "y");
        *body.add_output() = make_tensor_value_info(s + "h_new", onnx::TensorProto::FLOAT, state);
        *body.add_output() = make_tensor_value_info(s + "c_new", onnx::TensorProto::FLOAT, state);
        *body.add_output() = make_tensor_value_info(s + "y", onnx::TensorProto::FLOAT, state);
        // From zero states; a backward layer scans its steps from the last and gives them in
        // the order they ran.
        out.initializers.push_back(onnx_float_tensor(base + "_zero_state", NdArray::zeros({sequences, h}).astype(DType::Float32)));
        onnx::NodeProto scan = onnx_node("Scan", {base + "_zero_state", base + "_zero_state", inputs.front()},
                                         {base + "_h_last", base + "_c_last", base + "_y_steps"}, base);
        add_onnx_attribute(scan, "num_scan_inputs", std::int64_t{1});
        if (backwards) add_onnx_attribute(scan, "scan_input_directions", std::vector<std::int64_t>{1});
        onnx::AttributeProto* graph_attribute = scan.add_attribute();
        graph_attribute->set_name("body");
        graph_attribute->set_type(onnx::AttributeProto::GRAPH);
        *graph_attribute->mutable_g() = std::move(body);
        out.nodes.push_back(std::move(scan));
        // The node's outputs as the LSTM node gives them: Y (steps, 1, batch, units), Y_h and Y_c
        // (1, batch, units). Y already comes in the order the steps ran.
        out.initializers.push_back(onnx_int64_tensor(base + "_y_node_shape", {steps, 1, sequences, h}));
        out.initializers.push_back(onnx_int64_tensor(base + "_state_node_shape", {1, sequences, h}));
        out.nodes.push_back(onnx_node("Reshape", {base + "_y_steps", base + "_y_node_shape"}, {base + "_y"}, base + "_y"));
        out.nodes.push_back(onnx_node("Reshape", {base + "_h_last", base + "_state_node_shape"}, {base + "_y_h"}, base + "_y_h"));
        out.nodes.push_back(onnx_node("Reshape", {base + "_c_last", base + "_state_node_shape"}, {base + "_y_c"}, base + "_y_c"));
    } else if (masked) {
        write_masked_recurrent_scan(out, lstm, base, extras, 2, sequences, steps, f, h, backwards);
    } else {
        add_recurrent_initial_states(out, lstm, base, extras, 2, sequences, h);
        out.nodes.push_back(lstm);
    }
    // The masked Scan carries the states apart from the output; the node leaves them in Y_h, Y_c.
    if (stateful)
        add_recurrent_state_outputs(out, {masked ? base + "_scan_h" : produced[1], produced[2]}, get_name(), base,
                                    sequences, h);
    std::string y = base + "_y";
    if (run_order && !(clip > 0.0 && clip < 3e38)) {
        // Y (steps, 1, batch, units) from its last step to its first: a Slice of step -1.
        out.initializers.push_back(onnx_int64_tensor(base + "_rev_starts", {-1}));
        out.initializers.push_back(onnx_int64_tensor(base + "_rev_ends", {std::numeric_limits<std::int64_t>::min()}));
        out.initializers.push_back(onnx_int64_tensor(base + "_rev_axes", {0}));
        out.initializers.push_back(onnx_int64_tensor(base + "_rev_steps", {-1}));
        out.nodes.push_back(onnx_node(
            "Slice", {y, base + "_rev_starts", base + "_rev_ends", base + "_rev_axes", base + "_rev_steps"},
            {base + "_y_run_order"}, base + "_reverse_y"));
        y = base + "_y_run_order";
    }
    for (std::size_t k = 0; k < node_outputs.size(); ++k) {
        const std::string name = fmt::format("{}_out_{}", base, k);
        if (node_outputs[k] == 0 && steps_first) {
            // Y (steps, 1, batch, units): the one direction's axis dropped.
            out.nodes.push_back(onnx_node("Reshape", {y, base + "_shape"}, {name}, base + "_reshape_out"));
            out.outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, out_dims));
        } else if (node_outputs[k] == 0) {
            onnx::NodeProto back = onnx_node("Transpose", {y}, {base + "_batch_major"}, base + "_transpose_out");
            add_onnx_attribute(back, "perm", std::vector<std::int64_t>{2, 0, 1, 3});
            out.nodes.push_back(back);
            out.nodes.push_back(onnx_node("Reshape", {base + "_batch_major", base + "_shape"}, {name}, base + "_reshape_out"));
            out.outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, out_dims));
        } else {
            // Y_h and Y_c are (directions, batch, units), one direction. A masked stateful layer
            // giving its sequence gives the hidden state it carries (its kernel's), not Y_h, the
            // last output (zeros where every step is masked).
            const auto port = static_cast<std::size_t>(node_outputs[k]);
            const std::string state = port == 1 && masked && stateful && sequence ? base + "_scan_h" : produced[port];
            out.nodes.push_back(onnx_node("Reshape", {state, base + "_state_shape"}, {name}, name + "_reshape"));
            out.outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, state_dims));
        }
    }
    recurrent_outputs_to_export_view(out, get_shapes(Direction::OUTPUT), true);
    return out;
}

}  // namespace corvane
