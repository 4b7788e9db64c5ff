// An ONNX-layout LSTM with an operand that is not constant (W, R, the bias, a state or the
// peepholes given as a network input, or computed), with sequence lengths, with a clip (the
// operator's bounds the gates' inputs), or over a batch of more than one: the layer
// keeps every operand as an input, in the operator's own layout, and the C kernel
// forward_lstm_onnx reads them at run time, both directions and every sample of the batch in one
// call. No absorption, no gate re-layout, no direction split: only the outputs the model uses are
// kept (renumbered from 0).
//
// Axis names: no operand has a batch axis of its own here (the kernel loops the samples), so that
// the batch rewrite puts a batch of one in front of each: the sequence (steps, batch, features)
// and the weights and states (directions, rows, columns) are (H, W, CH), the biases and
// peepholes (H, CH); the sequence output (steps, directions, batch, units) is (H, BATCH, W, CH)
// with one direction, the last states (directions, batch, units) (H, W, CH).
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"

namespace corvane {

namespace {

using M = AIShapeMap;

const char* const kLstmInputNames[] = {"X", "W", "R", "B", "sequence_lens", "initial_h", "initial_c", "P"};

// The sizes of an operand in the model's order: a leading batch of one that the batch rewrite
// put in front of an operand of `rank` axes is dropped.
ShapeValues operand_sizes(const AIShape& s, std::size_t rank) {
    ShapeValues v = s.get_values();
    if (v.size() == rank + 1 && s.get_shape_map().front() == M::BATCH && v.front() == 1) v.erase(v.begin());
    return v;
}

}  // namespace

std::size_t Lstm::batch_axis() const {
    return get_attribute("onnx_layout", Value(std::int64_t{0})).as_int() == 1 ? 0 : 1;
}

bool Lstm::has_runtime_weights() const { return get_attribute("runtime_weights", Value(false)).truthy(); }

bool Lstm::detect_runtime_weights(const ShapeList& input_shapes, const std::optional<ValueArrays>& values) {
    if (has_runtime_weights()) return true;
    if (get_attribute("direction", Value()).is_none() || !is_attribute("onnx_inputs")) return false;
    if (input_shapes.size() < 3 || !get_params().empty()) return false;
    // Constant operands are absorbed as the one-sample kernels take them; an operand the model
    // computes (or a network input), or a batch above one, runs on this kernel, the constant
    // operands as inputs too.
    const std::vector<int> positions = runtime_input_positions();
    bool computed = false;
    for (std::size_t port = 1; port < input_shapes.size() && port < positions.size(); ++port)
        if (input_shapes[port] && (positions[port] == 4 || !(values && port < values->size() && (*values)[port])))
            computed = true;  // sequence lengths: only this kernel takes them
    const bool batched = input_shapes[0] && operand_sizes(*input_shapes[0], 3).size() == 3 &&
                         operand_sizes(*input_shapes[0], 3)[batch_axis()] > 1;
    // The operator's clip bounds the gates' inputs; the one-sample kernels clip the cell state.
    const double clip = get_attribute("cell_clip", Value(3e38)).as_double();
    const bool clipped = clip > 0.0 && clip < 3e38;
    const bool batch_first = get_attribute("onnx_layout", Value(std::int64_t{0})).as_int() == 1;
    if (!computed && !batched && !clipped && !batch_first) return false;
    set_attribute("runtime_weights", Value(true));
    return true;
}

std::vector<int> Lstm::runtime_input_positions() const {
    std::vector<int> out;
    const Value held = get_attribute("onnx_inputs", Value());
    if (held.is_list())
        for (const Value& v : held.as_list()) out.push_back(static_cast<int>(v.as_int()));
    return out;
}

AILayer::ComputedShapes Lstm::compute_runtime_weight_shapes(const ShapeList& input_shapes) {
    const std::string name = get_name();
    const std::vector<int> positions = runtime_input_positions();
    if (positions.size() != input_shapes.size())
        throw AssertionError(fmt::format("LSTM {}: {} input(s) where the node names {}", name, input_shapes.size(),
                                         positions.size()));
    const std::int64_t units = get_attribute("num_units").as_int();
    const Value dir = get_attribute("direction");
    const std::int64_t dirs = dir.is_string() && dir.as_string() == "bidirectional" ? 2 : 1;
    const AIGraph* graph = _graph();
    // In a channel-first graph: the model's sizes (the operands' bytes are put in that order).
    const ShapeList given = graph && graph->get_channel_first() ? model_order_operands(input_shapes) : input_shapes;
    // Rank and sizes of every operand, checked against X and the units before anything is set.
    std::int64_t steps = 0, batch = 0, features = 0;
    ShapeList inputs(input_shapes.size());
    for (std::size_t port = 0; port < input_shapes.size(); ++port) {
        const int pos = positions[port];
        const std::string what = fmt::format("input {} ({})", pos, pos >= 0 && pos < 8 ? kLstmInputNames[pos] : "?");
        if (pos < 0 || pos > 7 || !given[port])
            throw InvalidModelError(fmt::format("LSTM {}: {} is not an input of the operator", name, what));
        const std::size_t rank = pos == 4 ? 1 : pos == 3 || pos == 7 ? 2 : 3;
        const ShapeValues v = operand_sizes(*given[port], rank);
        if (v.size() != rank)
            throw InvalidModelError(fmt::format("LSTM {}: {} of shape {}, not of rank {}", name, what,
                                                given[port]->str(), rank));
        if (pos == 0) {
            steps = v[1 - batch_axis()];
            batch = v[batch_axis()];
            features = v[2];
        }
        inputs[port] = std::make_shared<AIShape>(v, rank == 1   ? ShapeMap{M::CH}
                                                    : rank == 2 ? ShapeMap{M::H, M::CH}
                                                                : ShapeMap{M::H, M::W, M::CH});
    }
    for (std::size_t port = 0; port < input_shapes.size(); ++port) {
        const int pos = positions[port];
        const ShapeValues& v = inputs[port]->get_values();
        ShapeValues want;
        switch (pos) {
            case 1: want = {dirs, 4 * units, features}; break;
            case 2: want = {dirs, 4 * units, units}; break;
            case 3: want = {dirs, 8 * units}; break;
            case 4: want = {batch}; break;
            case 5:
            case 6: want = batch_axis() == 0 ? ShapeValues{batch, dirs, units} : ShapeValues{dirs, batch, units}; break;
            case 7: want = {dirs, 3 * units}; break;
            default: continue;
        }
        if (v != want)
            throw InvalidModelError(fmt::format("LSTM {}: input {} ({}) of shape {} where {} direction(s), {} units, "
                                                "a batch of {} and {} features make ({})",
                                                name, pos, kLstmInputNames[pos], inputs[port]->str(), dirs, units, batch,
                                                features, fmt::join(want, ", ")));
    }
    // What the kernel computes with its own activation functions, nothing it would get wrong.
    (void)runtime_activations();
    const bool seqs = get_attribute("return_sequences").truthy();
    if (get_attribute("n_features", Value()).is_none()) set_attribute("n_features", Value(features));
    set_attribute("runtime_batch", Value(batch));
    // Batch first (layout 1): the sequence output is (batch, steps, directions, units), the last
    // states (batch, directions, units).
    const bool first = batch_axis() == 0;
    AIShapePtr y;
    if (dirs == 2)
        y = two_direction_sequence_shape(first ? ShapeValues{batch, steps, 2, units} : ShapeValues{steps, 2, batch, units});
    else if (first)
        y = std::make_shared<AIShape>(ShapeValues{batch, steps * dirs, 1, units}, ShapeMap{M::H, M::W, M::BATCH, M::CH});
    else
        y = std::make_shared<AIShape>(ShapeValues{steps, 1, dirs * batch, units}, ShapeMap{M::H, M::BATCH, M::W, M::CH});
    auto state = [&] {
        return std::make_shared<AIShape>(first ? ShapeValues{batch, dirs, units} : ShapeValues{dirs, batch, units},
                                         ShapeMap{M::H, M::W, M::CH});
    };
    ComputedShapes out;
    if (!get_attribute("c_compliant", Value(false)).truthy()) {
        // Before the outputs are renumbered: the operator's three, by position.
        out.output_shapes = {y, state(), state()};
    } else {
        if (seqs) out.output_shapes.push_back(y);
        if (get_attribute("return_state").truthy()) out.output_shapes.push_back(state());
        if (get_attribute("return_cell", Value(false)).truthy()) out.output_shapes.push_back(state());
    }
    out.input_shapes = std::move(inputs);
    return out;
}

bool Lstm::make_runtime_weights_c_compliant(AIGraph& graph, AILayerFactory& factory) {
    const std::string name = get_name();
    std::vector<int> kept;
    if (get_attribute("return_sequences").truthy()) kept.push_back(0);
    if (get_attribute("return_state").truthy()) kept.push_back(1);
    if (get_attribute("return_cell", Value(false)).truthy()) kept.push_back(2);
    const std::vector<std::array<RuntimeActivation, 3>> acts = runtime_activations();
    // Planned whole before its first edit, so that a refusal leaves the graph as it was.
    if (graph.get_channel_first()) put_operands_in_model_order(graph, factory);
    keep_outputs(graph, kept, "LSTM " + name);
    // The kernel's record names the first direction's functions as the other kernels' do, the
    // second's and every parameter beside them.
    ValueList held;
    for (const auto& dir : acts) {
        ValueList roles;
        for (const RuntimeActivation& a : dir) {
            ValueList p;
            if (a.params)
                for (float v : *a.params) p.emplace_back(static_cast<double>(v));
            roles.emplace_back(ValueList{Value(a.name), Value(std::move(p))});
        }
        held.emplace_back(std::move(roles));
    }
    set_attribute("runtime_activations", Value(std::move(held)));
    set_attribute("activation_nl", Value(acts.front()[0].name));
    set_attribute("recurrent_nl", Value(acts.front()[1].name));
    set_attribute("out_nl", Value(acts.front()[2].name));
    set_attribute("num_outputs", Value(static_cast<std::int64_t>(kept.size())));
    set_attribute("c_compliant", Value(true));
    return true;
}

std::vector<std::array<Lstm::RuntimeActivation, 3>> Lstm::runtime_activations() const {
    const std::string name = get_name();
    const Value dir = get_attribute("direction");
    const std::size_t dirs = dir.is_string() && dir.as_string() == "bidirectional" ? 2 : 1;
    // Once rewritten, the record holds them.
    const Value held = get_attribute("runtime_activations", Value());
    if (held.is_list()) {
        std::vector<std::array<RuntimeActivation, 3>> out;
        for (const Value& d : held.as_list()) {
            std::array<RuntimeActivation, 3> roles;
            for (std::size_t k = 0; k < 3; ++k) {
                const ValueList& a = d.as_list().at(k).as_list();
                roles[k].name = a.at(0).as_string();
                if (!a.at(1).as_list().empty()) {
                    std::vector<float> p;
                    for (const Value& v : a.at(1).as_list()) p.push_back(static_cast<float>(v.as_double()));
                    roles[k].params = std::move(p);
                }
            }
            out.push_back(std::move(roles));
        }
        return out;
    }
    // The operator's order: per direction f (recurrent), g (activation), h (out); the alpha and
    // beta values are taken in that order by the functions that have them.
    static const char* const kRoles[] = {"recurrent_nl", "activation_nl", "out_nl"};
    std::vector<std::string> names;
    for (std::size_t d = 0; d < dirs; ++d)
        for (const char* k : kRoles) {
            const Value a = get_attribute(k);
            std::string n;
            if (a.is_string()) n = a.as_string();
            else if (a.is_list() && a.as_list().size() == dirs && a.as_list()[d].is_string()) n = a.as_list()[d].as_string();
            else
                throw InvalidModelError(fmt::format("LSTM {}: attribute {} = {} is not {} activation name(s)", name, k,
                                                    a.repr(), dirs));
            names.push_back(n);
        }
    static const std::vector<std::string> known = {"sigmoid",      "tanh", "relu",      "softsign",        "softplus",
                                                   "hard_sigmoid", "elu",  "leakyrelu", "thresholdedrelu", "affine",
                                                   "scaledtanh"};
    for (const std::string& n : names)
        if (std::find(known.begin(), known.end(), n) == known.end())
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: LSTM {}: weights given at run time with the "
                                                  "activation {} (only {})",
                                                  name, n, fmt::join(known, ", ")));
    std::vector<ActivationParams> params = node_activation_params(names, "LSTM " + name);
    std::vector<std::array<RuntimeActivation, 3>> out(dirs);
    for (std::size_t d = 0; d < dirs; ++d) {
        // Held as activation, recurrent, out.
        const std::size_t base = 3 * d;
        out[d][0] = {names[base + 1], params[base + 1]};
        out[d][1] = {names[base], params[base]};
        out[d][2] = {names[base + 2], params[base + 2]};
    }
    return out;
}

std::uint32_t Lstm::runtime_input_mask() const {
    std::uint32_t mask = 0;
    for (int p : runtime_input_positions()) mask |= 1u << p;
    return mask;
}

std::uint32_t Lstm::runtime_output_mask() const {
    std::uint32_t mask = 0;
    if (get_attribute("return_sequences").truthy()) mask |= 1u;
    if (get_attribute("return_state").truthy()) mask |= 2u;
    if (get_attribute("return_cell", Value(false)).truthy()) mask |= 4u;
    return mask;
}

}  // namespace corvane
