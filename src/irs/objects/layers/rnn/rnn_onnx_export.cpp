// The ONNX export of a GRU or RNN layer that holds its weights (Keras, TFLite): one GRU / RNN
// node (time first) with W, R and B as initialisers (held in the operator's layout), between a
// Transpose of the batch-first input and a Transpose and Reshape back to (batch, steps, units)
// (a time-major TFLite layer: no Transposes, (steps, batch, units)); the last state reshaped to
// (batch, units). A layer imported from ONNX gives its node back.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/recurrent/recurrent_onnx_export.hpp"
#include "irs/objects/layers/rnn/rnn_layers.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

OnnxTensorNode SequenceRecurrentLayer::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors,
                                                            std::int64_t index, const std::vector<AILayerPtr>&, bool,
                                                            bool) {
    const std::string what = fmt::format("{} {}", kind(), get_name());
    if (hybrid())
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: int8 weights over a float sequence "
                                              "(the ONNX operator has no form quantising its input at each step)",
                                              what));
    if (!held_weights()) {
        if (stateful())
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: a stateful layer in the operator's "
                                                  "layout",
                                                  what));
        if (step_mask() || initial_state_inputs())
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: a mask or initial states given to "
                                                  "a layer in the operator's layout",
                                                  what));
        return onnx_layout_node(graph, tensors, index);
    }
    const bool seqs = get_attribute("return_sequences").truthy();
    // The sequence, then the initial state and the per-step mask where the layer takes them.
    const std::size_t expected = 1 + (initial_state_inputs() ? 1 : 0) + (step_mask() ? 1 : 0);
    if (tensors.size() != expected)
        throw AssertionError(fmt::format("ONNX export of {}: {} inputs, {} expected", what, tensors.size(), expected));
    RecurrentOnnxExtras extras;
    if (initial_state_inputs()) extras.initial_states = {tensors[1]};
    if (step_mask()) {
        extras.step_mask = tensors.back();
        extras.zero_masked_output = get_attribute("zero_masked_output", Value(false)).truthy();
    }
    tensors.resize(1);
    // Keras gives a backward layer's sequence in the order the steps ran, the operator at each
    // step's own place: that sequence is reversed along the steps after the node (a masked
    // layer's Scan gives it in the order run).
    const bool backward_sequence = get_attribute("go_backwards").truthy() && seqs && !step_mask();
    const bool steps_first = time_major();
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.empty() || !ins[0]) throw AssertionError(fmt::format("ONNX export of {}: no input shape", what));
    // A part exported channel first (a 1-D pooling or convolution beside the layer) holds the
    // sequence with its features ahead of the steps: moved back to the steps first, and the
    // outputs into that view after.
    OnnxTensorNode moved_in;
    const AIShape x_shape =
        recurrent_input_channel_last(moved_in, tensors.front(), *ins[0], fmt::format("{}_{}", kind(), index), true);
    // A model batch above one (or time-major steps) is held behind a batch of one.
    ShapeValues dims = x_shape.get_values();
    const bool behind_one = dims.size() == 4 && x_shape.get_shape_map().front() == AIShapeMap::BATCH && dims.front() == 1;
    if (behind_one) dims.erase(dims.begin());
    if (dims.size() != 3)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: an input of other than three axes", what));
    const std::int64_t batch = dims[steps_first ? 1 : 0];
    const std::int64_t steps = dims[steps_first ? 0 : 1];
    const std::int64_t h = get_attribute("num_units").as_int();
    const std::string base = fmt::format("{}_{}", kind(), index);
    const ParamList& params = get_params();
    if (params.size() != 3)
        throw AssertionError(fmt::format("ONNX export of {}: {} parameter records, W, R and B expected", what, params.size()));
    OnnxTensorNode out = std::move(moved_in);
    // A stateful layer's kept state is a graph input and output: the caller carries it over.
    if (stateful())
        add_recurrent_state_inputs(out, extras, get_name(), base, 1, batch, h, stacked_state_inputs(*this, graph));
    const char* suffix[] = {"_W", "_R", "_B"};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!params[k] || !params[k]->contains("values") || !params[k]->at("values").is_array())
            throw AssertionError(fmt::format("ONNX export of {}: parameter {} has no values", what, k));
        out.initializers.push_back(
            onnx_float_tensor(base + suffix[k], params[k]->at("values").as_array()->astype(DType::Float32)));
    }
    std::vector<std::int64_t> y_dims = steps_first ? std::vector<std::int64_t>{steps, batch, h}
                                                   : std::vector<std::int64_t>{batch, steps, h};
    std::vector<std::int64_t> h_dims = {batch, h};
    // The last state is held behind a batch of one only when its batch is above one: a time-major
    // layer's single sequence gives it as (batch, units), as its readers (a Concatenate) take it.
    if (behind_one) y_dims.insert(y_dims.begin(), 1);
    if (behind_one && batch > 1) h_dims.insert(h_dims.begin(), 1);
    out.initializers.push_back(onnx_int64_tensor(base + "_y_shape", y_dims));
    out.initializers.push_back(onnx_int64_tensor(base + "_h_shape", h_dims));
    std::string x = tensors.front();
    if (behind_one) {
        // The model's three axes in, the held four out.
        out.initializers.push_back(onnx_int64_tensor(base + "_x_shape", std::vector<std::int64_t>(dims.begin(), dims.end())));
        out.nodes.push_back(onnx_node("Reshape", {x, base + "_x_shape"}, {base + "_x"}, base + "_reshape_x"));
        x = base + "_x";
    }
    for (const char* s : suffix) tensors.push_back(base + s);
    onnx::NodeProto to_time = onnx_node("Transpose", {x}, {base + "_time_major"}, base + "_transpose_in");
    add_onnx_attribute(to_time, "perm", std::vector<std::int64_t>{1, 0, 2});
    onnx::NodeProto node = onnx_node(kind(), {steps_first ? x : base + "_time_major", base + "_W", base + "_R", base + "_B"},
                                     {base + "_y", base + "_yh"}, base);
    add_onnx_attribute(node, "hidden_size", h);
    std::vector<std::string> acts;
    auto name_of = [](const Value& v) { return v.is_string() ? v.as_string() : std::string("tanh"); };
    if (gates() == 3) acts.push_back(onnx_recurrent_activation(name_of(get_attribute("recurrent_nl", Value("sigmoid"))), what));
    const std::string act = name_of(get_attribute("activation_nl"));
    // The operator has no identity: Affine(1, 0) is one.
    const bool linear = act == "linear" || act == "identity";
    acts.push_back(linear ? std::string("Affine") : onnx_recurrent_activation(act, what));
    add_onnx_attribute(node, "activations", acts);
    // The layer's own slopes (a Keras 3 hard sigmoid's), in the order of the functions that take them.
    const std::vector<double> given_alpha = attribute_doubles("activation_alpha"),
                              given_beta = attribute_doubles("activation_beta");
    if (linear || !given_alpha.empty() || !given_beta.empty()) {
        // The operator hands alpha and beta out in the order of the functions that take them:
        // each one's own given, its default otherwise (Keras 2's hard sigmoid and elu are ONNX's);
        // the linear function's Affine takes 1 and 0, no given value.
        std::vector<float> alpha, beta;
        std::size_t ia = 0, ib = 0;
        auto next = [](const std::vector<double>& v, std::size_t& i, double fallback) {
            return static_cast<float>(i < v.size() ? v[i++] : fallback);
        };
        for (std::size_t k = 0; k < acts.size(); ++k) {
            const std::string& a = acts[k];
            if (a == "Affine" && linear && k + 1 == acts.size()) {
                alpha.push_back(1.0f);
                beta.push_back(0.0f);
                continue;
            }
            if (a == "HardSigmoid" || a == "Elu" || a == "Affine" || a == "LeakyRelu" || a == "ThresholdedRelu" ||
                a == "ScaledTanh")
                alpha.push_back(next(given_alpha, ia, a == "HardSigmoid" ? 0.2 : a == "LeakyRelu" ? 0.01 : 1.0));
            if (a == "HardSigmoid" || a == "Affine" || a == "ScaledTanh")
                beta.push_back(next(given_beta, ib, a == "HardSigmoid" ? 0.5 : 0.0));
        }
        add_onnx_attribute(node, "activation_alpha", alpha);
        add_onnx_attribute(node, "activation_beta", beta);
    }
    if (get_attribute("go_backwards").truthy()) add_onnx_attribute(node, "direction", std::string("reverse"));
    if (gates() == 3 && get_attribute("linear_before_reset", Value(false)).truthy())
        add_onnx_attribute(node, "linear_before_reset", std::int64_t{1});
    if (!steps_first) out.nodes.push_back(to_time);
    if (step_mask()) {
        const std::int64_t features = dims[2];
        write_masked_recurrent_scan(out, node, base, extras, 1, batch, steps, features, h,
                                    get_attribute("go_backwards").truthy());
    } else {
        add_recurrent_initial_states(out, node, base, extras, 1, batch, h);
        out.nodes.push_back(node);
    }
    if (stateful()) add_recurrent_state_outputs(out, {step_mask() ? base + "_scan_h" : base + "_yh"}, get_name(), base, batch, h);
    if (seqs) {
        std::string y = base + "_y";
        if (backward_sequence) {
            // Steps from the last to the first: a Slice of step -1 along the operator's step axis.
            out.initializers.push_back(onnx_int64_tensor(base + "_rev_starts", {-1}));
            out.initializers.push_back(onnx_int64_tensor(base + "_rev_ends", {std::numeric_limits<std::int64_t>::min()}));
            out.initializers.push_back(onnx_int64_tensor(base + "_rev_axes", {0}));
            out.initializers.push_back(onnx_int64_tensor(base + "_rev_steps", {-1}));
            out.nodes.push_back(onnx_node("Slice",
                                          {y, base + "_rev_starts", base + "_rev_ends", base + "_rev_axes",
                                           base + "_rev_steps"},
                                          {base + "_y_run_order"}, base + "_reverse_y"));
            y = base + "_y_run_order";
        }
        if (!steps_first) {
            onnx::NodeProto back = onnx_node("Transpose", {y}, {base + "_batch_major"}, base + "_transpose_out");
            add_onnx_attribute(back, "perm", std::vector<std::int64_t>{2, 0, 1, 3});
            out.nodes.push_back(back);
            y = base + "_batch_major";
        }
        out.nodes.push_back(onnx_node("Reshape", {y, base + "_y_shape"}, {base + "_out_0"}, base + "_reshape_y"));
        out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, y_dims));
    }
    if (output_mask() & 2u) {
        const std::string name = fmt::format("{}_out_{}", base, seqs ? 1 : 0);
        // A masked stateful layer giving its sequence gives the state it carries as its last one
        // (its kernel's: the one it started from where every step is masked), not the last output.
        const std::string last = stateful() && step_mask() && seqs ? base + "_scan_h" : base + "_yh";
        out.nodes.push_back(onnx_node("Reshape", {last, base + "_h_shape"}, {name}, base + "_reshape_h"));
        out.outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, h_dims));
    }
    recurrent_outputs_to_export_view(out, get_shapes(Direction::OUTPUT, Implementation::DL), true);
    return out;
}

// A layer imported from ONNX: its node again, each operand where the layer reads it (a computed
// one reshaped back to the operator's rank, a constant one, which the export folds into the
// layer's records in port order, as an initialiser), the outputs the model uses.
OnnxTensorNode SequenceRecurrentLayer::onnx_layout_node(const AIGraph* graph, std::vector<std::string>& tensors,
                                                        std::int64_t index) {
    const std::string what = fmt::format("{} {}", kind(), get_name());
    if (graph == nullptr) throw AssertionError(fmt::format("ONNX export of {}: its constant operands need the graph", what));
    // There a constant operand is held as the model gave it ("model_values") and a computed
    // one's axes are listed by the model's positions, a batch of one put among them.
    const bool channel_first = graph->get_channel_first();
    const std::vector<int> positions = onnx_positions();
    const std::vector<int> constant_ports = open_input_ports(*graph, *this, positions.size());
    if (constant_ports.size() != get_params().size() || tensors.size() + constant_ports.size() != positions.size())
        throw AssertionError(fmt::format("ONNX export of {}: {} constant records for {} open inputs of {} ({} computed)",
                                         what, get_params().size(), constant_ports.size(), positions.size(),
                                         tensors.size()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const std::string base = fmt::format("{}_{}", kind(), index);
    const std::int64_t units = get_attribute("num_units").as_int(), dirs = directions(), g = gates();
    // The export writes opset 13, whose recurrent operators take no layout attribute: a batch-first
    // layer's sequence and initial state are transposed to time first, its outputs back.
    const bool first = batch_first();
    OnnxTensorNode out;
    std::vector<std::string> inputs;
    std::vector<onnx::NodeProto> reshapes;
    ShapeValues x_dims;
    std::size_t record = 0, computed = 0;
    for (std::size_t port = 0; port < positions.size(); ++port) {
        const int pos = positions[port];
        const std::size_t rank = pos == 4 ? 1 : pos == 3 ? 2 : 3;
        ShapeValues dims = port < ins.size() && ins[port] ? ins[port]->get_values() : ShapeValues{};
        if (dims.size() == rank + 1 && ins[port]->get_shape_map().front() == AIShapeMap::BATCH && dims.front() == 1)
            dims.erase(dims.begin());
        else if (const auto b = ins[port] ? ins[port]->index_of(AIShapeMap::BATCH) : std::nullopt;
                 channel_first && dims.size() == rank + 1 && b && dims[*b] == 1)
            dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(*b));
        if (channel_first && pos == 0) {
            // The export lays the sequence's tensor out in its own view: the operator's sizes from
            // the element count, the batch and the features.
            std::int64_t count = 1;
            for (std::int64_t d : ins[port]->get_values()) count *= d;
            const std::int64_t batch = get_attribute("runtime_batch", Value(std::int64_t{1})).as_int();
            const std::int64_t features = get_attribute("n_features").as_int();
            if (batch <= 0 || features <= 0 || count % (batch * features) != 0)
                throw AssertionError(fmt::format("ONNX export of {}: a sequence of {} elements for a batch of {} and {} "
                                                 "features",
                                                 what, count, batch, features));
            const std::int64_t steps = count / (batch * features);
            dims = first ? ShapeValues{batch, steps, features} : ShapeValues{steps, batch, features};
        } else if (channel_first && port < ins.size() && ins[port] &&
                   std::find(constant_ports.begin(), constant_ports.end(), static_cast<int>(port)) == constant_ports.end()) {
            // A run-time operand read from a graph input holds the model's order: the operator's
            // own sizes.
            const std::int64_t batch = get_attribute("runtime_batch", Value(std::int64_t{1})).as_int();
            const std::int64_t features = get_attribute("n_features").as_int();
            switch (pos) {
                case 1: dims = {dirs, g * units, features}; break;
                case 2: dims = {dirs, g * units, units}; break;
                case 3: dims = {dirs, 2 * g * units}; break;
                case 4: dims = {batch}; break;
                default: dims = first ? ShapeValues{batch, dirs, units} : ShapeValues{dirs, batch, units}; break;
            }
            bool from_input = false;
            for (const auto& [producer, order] : graph->get_predecessor_layers_with_ports(this))
                from_input = from_input || (order.second == static_cast<int>(port) && producer->is_input());
            if (!from_input)
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {} in a channel-first graph: input "
                                                      "{} computed by a layer",
                                                      what, pos));
        }
        if (dims.size() != rank)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: input {} of shape {}", what, pos,
                                                  port < ins.size() && ins[port] ? ins[port]->str() : "none"));
        if (pos == 0) x_dims = dims;
        inputs.resize(static_cast<std::size_t>(pos));
        if (std::find(constant_ports.begin(), constant_ports.end(), static_cast<int>(port)) != constant_ports.end()) {
            const ValueMapPtr& r = get_params()[record++];
            if (!r || !r->contains("values") || !r->at("values").is_array())
                throw AssertionError(fmt::format("ONNX export of {}: constant input {} has no values", what, pos));
            const bool as_given = channel_first && r->contains("model_values") && r->at("model_values").is_array();
            NdArray a = *r->at(as_given ? "model_values" : "values").as_array();
            if (as_given) {
                // Held with the batch of one the graph puts in front of the operator's axes.
                if (static_cast<std::size_t>(a.ndim()) == rank + 1 && a.dim(0) == 1)
                    a = a.reshape(NdShape(a.shape().begin() + 1, a.shape().end()));
                dims.assign(a.shape().begin(), a.shape().end());
            }
            if (dims.size() != rank)
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: constant input {} of shape ({})",
                                                      what, pos, fmt::join(dims, ", ")));
            std::int64_t count = 1;
            for (std::int64_t d : dims) count *= d;
            if (a.size() != count)
                throw AssertionError(fmt::format("ONNX export of {}: constant input {} holds {} values, {} expected", what,
                                                 pos, a.size(), count));
            const std::string name = fmt::format("{}_const_{}", base, pos);
            if (pos == 4) {
                std::vector<std::int64_t> lengths;
                for (std::int64_t i = 0; i < a.size(); ++i) lengths.push_back(static_cast<std::int64_t>(a.get(i)));
                out.initializers.push_back(onnx_int32_tensor(name, lengths, std::vector<std::int64_t>(dims.begin(), dims.end())));
            } else {
                // The record holds a three-axis constant channel first; the operator's order is
                // its own.
                if (a.ndim() == 3 && !as_given) a = a.transpose({1, 2, 0});
                a = a.astype(DType::Float32).reshape(NdShape(dims.begin(), dims.end()));
                if (first && pos == 5) a = a.transpose({1, 0, 2});
                out.initializers.push_back(onnx_float_tensor(name, a));
            }
            inputs.push_back(name);
            continue;
        }
        const std::string shaped = fmt::format("{}_in_{}", base, pos);
        out.initializers.push_back(onnx_int64_tensor(shaped + "_shape", dims));
        reshapes.push_back(onnx_node("Reshape", {tensors[computed++], shaped + "_shape"}, {shaped}, shaped + "_reshape"));
        if (first && (pos == 0 || pos == 5)) {
            reshapes.push_back(onnx_node("Transpose", {shaped}, {shaped + "_time_first"}, shaped + "_time_first"));
            add_onnx_attribute(reshapes.back(), "perm", std::vector<std::int64_t>{1, 0, 2});
            inputs.push_back(shaped + "_time_first");
        } else {
            inputs.push_back(shaped);
        }
    }
    (void)g;
    std::vector<std::string> out_names;
    std::vector<int> kept;
    if (!get_attribute("c_compliant", Value(false)).truthy()) kept = {0, 1};
    else {
        if (get_attribute("return_sequences").truthy()) kept.push_back(0);
        if (get_attribute("return_state").truthy()) kept.push_back(1);
    }
    const std::int64_t steps = first ? x_dims[1] : x_dims[0], batch = first ? x_dims[0] : x_dims[1];
    std::vector<onnx::NodeProto> to_batch_first;
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        out_names.resize(static_cast<std::size_t>(kept[k]));
        const std::string name = fmt::format("{}_out_{}", base, k);
        std::vector<std::int64_t> dims;
        if (kept[k] == 0)
            dims = first ? std::vector<std::int64_t>{batch, steps, dirs, units} : std::vector<std::int64_t>{steps, dirs, batch, units};
        else
            dims = first ? std::vector<std::int64_t>{batch, dirs, units} : std::vector<std::int64_t>{dirs, batch, units};
        write_recurrent_onnx_output(out, out_names, to_batch_first, name, kept[k] == 0, dims,
                                    k < outs.size() ? outs[k] : nullptr, channel_first, first);
    }
    onnx::NodeProto node = onnx_node(kind(), inputs, out_names, base);
    add_onnx_attribute(node, "hidden_size", units);
    add_onnx_attribute(node, "direction", get_attribute("direction").as_string());
    auto names_of = [](const Value& v) {
        std::vector<std::string> n;
        if (v.is_string()) n.push_back(v.as_string());
        else if (v.is_list())
            for (const Value& x : v.as_list()) n.push_back(x.as_string());
        return n;
    };
    std::vector<std::string> acts;
    const auto f = names_of(get_attribute("recurrent_nl", Value("sigmoid"))), act = names_of(get_attribute("activation_nl"));
    for (std::int64_t d = 0; d < dirs; ++d) {
        const auto at = [&](const std::vector<std::string>& v) { return v.at(std::min<std::size_t>(v.size() - 1, std::size_t(d))); };
        if (gates() == 3) acts.push_back(onnx_recurrent_activation(at(f), what));
        acts.push_back(onnx_recurrent_activation(at(act), what));
    }
    add_onnx_attribute(node, "activations", acts);
    // The model's alpha and beta, consumed in the order of the functions as before.
    for (const char* k : {"activation_alpha", "activation_beta"}) {
        const Value v = get_attribute(k, Value(ValueList{}));
        std::vector<float> values;
        if (v.is_list())
            for (const Value& x : v.as_list()) values.push_back(static_cast<float>(x.as_double()));
        if (!values.empty()) add_onnx_attribute(node, k, values);
    }
    if (gates() == 3 && get_attribute("linear_before_reset", Value(false)).truthy())
        add_onnx_attribute(node, "linear_before_reset", std::int64_t{1});
    const double clip = get_attribute("cell_clip", Value(3e38)).as_double();
    if (clip > 0.0 && clip < 3e38) add_onnx_attribute(node, "clip", static_cast<float>(clip));
    out.nodes = reshapes;
    out.nodes.push_back(node);
    out.nodes.insert(out.nodes.end(), to_batch_first.begin(), to_batch_first.end());
    return out;
}

}  // namespace corvane
