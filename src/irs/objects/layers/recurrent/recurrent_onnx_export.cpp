#include "irs/objects/layers/recurrent/recurrent_onnx_export.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::string onnx_recurrent_activation(const std::string& name, const std::string& what) {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"sigmoid", "Sigmoid"}, {"tanh", "Tanh"},         {"relu", "Relu"},         {"hard_sigmoid", "HardSigmoid"},
        {"elu", "Elu"},         {"softsign", "Softsign"}, {"softplus", "Softplus"}, {"leakyrelu", "LeakyRelu"},
        {"thresholdedrelu", "ThresholdedRelu"}, {"affine", "Affine"}, {"scaledtanh", "ScaledTanh"}};
    for (const auto& [ir, o] : table)
        if (ir == name) return o;
    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: the activation {}", what, name));
}

void write_recurrent_onnx_output(OnnxTensorNode& out, std::vector<std::string>& node_outputs,
                                 std::vector<onnx::NodeProto>& after, const std::string& name, bool sequence,
                                 std::vector<std::int64_t> dims, const AIShapePtr& held, bool channel_first,
                                 bool batch_first) {
    // Both directions' sequence is held with a batch of one in front of the operator's axes, as
    // its readers are written: the operator's output is reshaped to it.
    const bool widened = held && held->size() == dims.size() + 1;
    // In a channel-first graph the readers take the output in the export's view of its axes (the
    // channel moved ahead of the others): the operator's bytes, which the channel-last axes name,
    // are reshaped to those and transposed to that view.
    const bool viewed = channel_first && held;
    const std::string produced = widened || viewed ? name + "_operator" : name;
    node_outputs.push_back(batch_first ? produced + "_time_first" : produced);
    if (batch_first) {
        after.push_back(onnx_node("Transpose", {node_outputs.back()}, {produced}, produced + "_batch_first"));
        add_onnx_attribute(after.back(), "perm",
                           sequence ? std::vector<std::int64_t>{2, 0, 1, 3} : std::vector<std::int64_t>{1, 0, 2});
    }
    if (viewed) {
        const AIShape named = held->to_onnx_channel_last();
        const std::vector<std::int64_t> perm = exported_axis_order(named, *held);
        const std::string shaped = perm.empty() ? name : name + "_channel_last";
        out.initializers.push_back(
            onnx_int64_tensor(name + "_shape", named.get_values(), {static_cast<std::int64_t>(named.size())}));
        after.push_back(onnx_node("Reshape", {produced, name + "_shape"}, {shaped}, name + "_reshape"));
        if (!perm.empty()) {
            after.push_back(onnx_node("Transpose", {shaped}, {name}, name + "_view"));
            add_onnx_attribute(after.back(), "perm", perm);
        }
        dims = held->get_values();
    } else if (widened) {
        dims = held->get_values();
        out.initializers.push_back(onnx_int64_tensor(name + "_shape", dims, {static_cast<std::int64_t>(dims.size())}));
        after.push_back(onnx_node("Reshape", {produced, name + "_shape"}, {name}, name + "_reshape"));
    }
    out.outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, dims));
}

}  // namespace corvane

namespace corvane {

namespace {

onnx::NodeProto cast_node(const std::string& in, const std::string& out, std::int64_t to) {
    onnx::NodeProto n = onnx_node("Cast", {in}, {out}, out);
    add_onnx_attribute(n, "to", to);
    return n;
}

}  // namespace

void add_recurrent_initial_states(OnnxTensorNode& out, onnx::NodeProto& node, const std::string& base,
                                  const RecurrentOnnxExtras& extras, int states, std::int64_t batch, std::int64_t units) {
    if (extras.initial_states.empty()) return;
    if (static_cast<int>(extras.initial_states.size()) != states)
        throw AssertionError(fmt::format("ONNX export of {}: {} initial states, {} expected", node.name(),
                                         extras.initial_states.size(), states));
    out.initializers.push_back(onnx_int64_tensor(base + "_state0_shape", {1, batch, units}));
    while (node.input_size() < 5 + states) node.add_input("");
    for (int k = 0; k < states; ++k) {
        const std::string shaped = fmt::format("{}_initial_{}", base, k == 0 ? "h" : "c");
        out.nodes.push_back(
            onnx_node("Reshape", {extras.initial_states[static_cast<std::size_t>(k)], base + "_state0_shape"}, {shaped},
                      shaped));
        node.set_input(5 + k, shaped);
    }
}

void write_masked_recurrent_scan(OnnxTensorNode& out, onnx::NodeProto node, const std::string& base,
                                 const RecurrentOnnxExtras& extras, int states, std::int64_t batch, std::int64_t steps,
                                 std::int64_t features, std::int64_t units, bool backwards) {
    const std::vector<std::string> produced(node.output().begin(), node.output().end());
    const std::string s = base + "_step_";
    const std::vector<std::int64_t> state = {1, batch, units};
    // The mask as the Scan reads it: (steps, 1, batch, 1) flags, one (1, batch, 1) a step.
    out.initializers.push_back(onnx_int64_tensor(base + "_mask_shape", {batch, steps}));
    out.initializers.push_back(onnx_int64_tensor(base + "_mask_steps_shape", {steps, 1, batch, 1}));
    out.nodes.push_back(onnx_node("Reshape", {extras.step_mask, base + "_mask_shape"}, {base + "_mask_2d"}, base + "_mask_2d"));
    onnx::NodeProto steps_first = onnx_node("Transpose", {base + "_mask_2d"}, {base + "_mask_t"}, base + "_mask_t");
    add_onnx_attribute(steps_first, "perm", std::vector<std::int64_t>{1, 0});
    out.nodes.push_back(std::move(steps_first));
    out.nodes.push_back(onnx_node("Reshape", {base + "_mask_t", base + "_mask_steps_shape"}, {base + "_mask_steps"},
                                  base + "_mask_steps"));
    out.nodes.push_back(cast_node(base + "_mask_steps", base + "_mask_kept", onnx::TensorProto::BOOL));

    // The carried states start from the given ones (zeros where none), the carried output from zeros.
    out.initializers.push_back(onnx_float_tensor(base + "_zero_state", NdArray::zeros(NdShape(state.begin(), state.end())).astype(DType::Float32)));
    add_recurrent_initial_states(out, node, base, extras, states, batch, units);
    std::vector<std::string> start;
    for (int k = 0; k < states; ++k)
        start.push_back(extras.initial_states.empty() ? base + "_zero_state" : node.input(5 + k));
    start.push_back(base + "_zero_state");

    onnx::GraphProto body;
    body.set_name(base + "_masked_step");
    const char* names[2] = {"h", "c"};
    for (int k = 0; k < states; ++k)
        *body.add_input() = make_tensor_value_info(s + names[k], onnx::TensorProto::FLOAT, state);
    *body.add_input() = make_tensor_value_info(s + "y", onnx::TensorProto::FLOAT, state);
    *body.add_input() = make_tensor_value_info(s + "x", onnx::TensorProto::FLOAT, {batch, features});
    *body.add_input() = make_tensor_value_info(s + "kept", onnx::TensorProto::BOOL, {1, batch, 1});
    *body.add_initializer() = onnx_int64_tensor(s + "x_shape", {1, batch, features});
    *body.add_node() = onnx_node("Reshape", {s + "x", s + "x_shape"}, {s + "x1"}, s + "x1");
    // The node over this one step from the carried states; its direction is the Scan's.
    onnx::NodeProto one = node;
    one.set_name(s + "node");
    for (int a = one.attribute_size() - 1; a >= 0; --a)
        if (one.attribute(a).name() == "direction") one.mutable_attribute()->DeleteSubrange(a, 1);
    one.set_input(0, s + "x1");
    while (one.input_size() < 5 + states) one.add_input("");
    for (int k = 0; k < states; ++k) one.set_input(5 + k, s + names[k]);
    one.clear_output();
    one.add_output("");
    for (int k = 0; k < states; ++k) one.add_output(s + names[k] + "_new");
    *body.add_node() = std::move(one);
    auto where = [&](const std::string& kept, const std::string& held, const std::string& result) {
        *body.add_node() = onnx_node("Where", {s + "kept", kept, held}, {result}, result);
    };
    for (int k = 0; k < states; ++k) where(s + names[k] + "_new", s + names[k], s + names[k] + "_next");
    where(s + "h_new", s + "y", s + "y_next");
    if (extras.zero_masked_output) {
        *body.add_initializer() = onnx_float_tensor(s + "zeros", NdArray::zeros({1, batch, units}).astype(DType::Float32));
        where(s + "h_new", s + "zeros", s + "out");
    } else {
        *body.add_node() = onnx_node("Identity", {s + "y_next"}, {s + "out"}, s + "out");
    }
    for (int k = 0; k < states; ++k)
        *body.add_output() = make_tensor_value_info(s + names[k] + "_next", onnx::TensorProto::FLOAT, state);
    *body.add_output() = make_tensor_value_info(s + "y_next", onnx::TensorProto::FLOAT, state);
    *body.add_output() = make_tensor_value_info(s + "out", onnx::TensorProto::FLOAT, state);

    // Y_h is the carried output (the layer's last output), Y_c the carried cell state.
    const auto named = [&](std::size_t k, const std::string& fallback) {
        return k < produced.size() && !produced[k].empty() ? produced[k] : fallback;
    };
    std::vector<std::string> scan_in = start;
    scan_in.push_back(node.input(0));
    scan_in.push_back(base + "_mask_kept");
    std::vector<std::string> scan_out = {base + "_scan_h"};
    if (states == 2) scan_out.push_back(named(2, base + "_scan_c"));
    scan_out.push_back(named(1, base + "_scan_y_last"));
    scan_out.push_back(named(0, base + "_scan_y_steps"));
    onnx::NodeProto scan = onnx_node("Scan", scan_in, scan_out, base);
    add_onnx_attribute(scan, "num_scan_inputs", std::int64_t{2});
    if (backwards) add_onnx_attribute(scan, "scan_input_directions", std::vector<std::int64_t>{1, 1});
    onnx::AttributeProto* g = scan.add_attribute();
    g->set_name("body");
    g->set_type(onnx::AttributeProto::GRAPH);
    *g->mutable_g() = std::move(body);
    out.nodes.push_back(std::move(scan));
}

}  // namespace corvane

namespace corvane {

AIShape recurrent_input_channel_last(OnnxTensorNode& out, std::string& tensor, const AIShape& held,
                                     const std::string& base, bool channel_first) {
    if (!channel_first) return held;
    const AIShape named = held.to_onnx_channel_last();
    const std::vector<std::int64_t> perm = exported_axis_order(named, held);
    if (perm.empty()) return held;
    // perm takes the channel-last axes to the export's; its inverse brings them back.
    std::vector<std::int64_t> back(perm.size());
    for (std::size_t i = 0; i < perm.size(); ++i) back[static_cast<std::size_t>(perm[i])] = static_cast<std::int64_t>(i);
    const std::string moved = base + "_x_channel_last";
    onnx::NodeProto t = onnx_node("Transpose", {tensor}, {moved}, moved);
    add_onnx_attribute(t, "perm", back);
    out.nodes.push_back(std::move(t));
    tensor = moved;
    return named;
}

void recurrent_outputs_to_export_view(OnnxTensorNode& out, const ShapeList& held, bool channel_first) {
    if (!channel_first) return;
    for (std::size_t k = 0; k < out.outputs.size() && k < held.size(); ++k) {
        if (!held[k]) continue;
        const AIShape named = held[k]->to_onnx_channel_last();
        const std::vector<std::int64_t> perm = exported_axis_order(named, *held[k]);
        if (perm.empty()) continue;
        onnx::ValueInfoProto& info = out.outputs[k];
        const std::string name = info.name(), given = name + "_channel_last";
        for (onnx::NodeProto& n : out.nodes)
            for (int o = 0; o < n.output_size(); ++o)
                if (n.output(o) == name) n.set_output(o, given);
        onnx::NodeProto t = onnx_node("Transpose", {given}, {name}, name + "_view");
        add_onnx_attribute(t, "perm", perm);
        out.nodes.push_back(std::move(t));
        info = make_tensor_value_info(name, onnx::TensorProto::FLOAT, held[k]->get_values());
    }
}

}  // namespace corvane

namespace corvane {

std::vector<std::string> stacked_state_inputs(const AILayer& cell, const AIGraph* graph) {
    const Value cells = cell.get_attribute("state_stack", Value());
    if (!cells.is_list()) return {};
    if (graph == nullptr)
        throw AssertionError(fmt::format("ONNX export of {}: the other stacked cells need the graph", cell.get_name()));
    std::vector<std::string> inputs;
    for (const Value& v : cells.as_list()) {
        const std::string& name = v.as_string();
        if (name == cell.get_name()) continue;
        const auto found = graph->get_layers([&](const AILayer& l) { return l.get_name() == name; });
        if (found.size() != 1)
            throw AssertionError(fmt::format("ONNX export of {}: the stacked cell {} is not in the graph", cell.get_name(), name));
        inputs.push_back(name + "_state_h");
        if (found.front()->get_type_enum() == AILayerType::LSTM) inputs.push_back(name + "_state_c");
    }
    return inputs;
}

std::string add_any_nonzero(OnnxTensorNode& out, const std::string& prefix, const std::vector<std::string>& tensors,
                            const std::vector<std::string>& labels) {
    std::vector<std::string> peaks;
    for (std::size_t k = 0; k < tensors.size(); ++k) {
        const std::string a = prefix + labels[k] + "_abs", m = prefix + labels[k] + "_peak";
        out.nodes.push_back(onnx_node("Abs", {tensors[k]}, {a}, a));
        onnx::NodeProto r = onnx_node("ReduceMax", {a}, {m}, m);
        add_onnx_attribute(r, "keepdims", std::int64_t{0});
        out.nodes.push_back(std::move(r));
        peaks.push_back(m);
    }
    out.nodes.push_back(onnx_node("Max", peaks, {prefix + "peak"}, prefix + "peak"));
    out.initializers.push_back(onnx_float_tensor(prefix + "zero", NdArray::scalar(0.0f, DType::Float32)));
    out.nodes.push_back(onnx_node("Greater", {prefix + "peak", prefix + "zero"}, {prefix + "any"}, prefix + "any"));
    return prefix + "any";
}

void add_recurrent_state_inputs(OnnxTensorNode& out, RecurrentOnnxExtras& extras, const std::string& layer,
                                const std::string& base, int states, std::int64_t batch, std::int64_t units,
                                const std::vector<std::string>& peers) {
    const char* names[2] = {"h", "c"};
    std::vector<std::string> kept;
    for (int k = 0; k < states; ++k) {
        kept.push_back(fmt::format("{}_state_{}", layer, names[k]));
        out.state_inputs.push_back(make_tensor_value_info(kept.back(), onnx::TensorProto::FLOAT, {batch, units}));
    }
    if (extras.initial_states.empty()) {
        extras.initial_states = kept;
        return;
    }
    if (static_cast<int>(extras.initial_states.size()) != states)
        throw AssertionError(fmt::format("ONNX export of {}: {} initial states, {} expected", layer,
                                         extras.initial_states.size(), states));
    // Any kept value nonzero: the largest magnitude over every kept state above 0 (a stack's: all
    // its cells', graph inputs as this one's).
    const std::string s = base + "_kept_";
    std::vector<std::string> counted = kept;
    counted.insert(counted.end(), peers.begin(), peers.end());
    std::vector<std::string> labels;
    for (std::size_t k = 0; k < counted.size(); ++k)
        labels.push_back(k < kept.size() ? names[k] : fmt::format("peer{}", k - kept.size()));
    add_any_nonzero(out, s, counted, labels);
    out.initializers.push_back(onnx_int64_tensor(s + "shape", {batch, units}));
    for (int k = 0; k < states; ++k) {
        const std::string given = s + names[k] + "_given", start = s + names[k] + "_start";
        out.nodes.push_back(onnx_node("Reshape", {extras.initial_states[static_cast<std::size_t>(k)], s + "shape"},
                                      {given}, given));
        out.nodes.push_back(onnx_node("Where", {s + "any", kept[static_cast<std::size_t>(k)], given}, {start}, start));
        extras.initial_states[static_cast<std::size_t>(k)] = start;
    }
}

void add_recurrent_state_outputs(OnnxTensorNode& out, const std::vector<std::string>& finals, const std::string& layer,
                                 const std::string& base, std::int64_t batch, std::int64_t units) {
    const char* names[2] = {"h", "c"};
    out.initializers.push_back(onnx_int64_tensor(base + "_kept_out_shape", {batch, units}));
    for (std::size_t k = 0; k < finals.size() && k < 2; ++k) {
        const std::string name = fmt::format("{}_state_{}_out", layer, names[k]);
        out.nodes.push_back(onnx_node("Reshape", {finals[k], base + "_kept_out_shape"}, {name}, name));
        out.state_outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, {batch, units}));
    }
}

}  // namespace corvane
