// Model and C side of the GRU and simple RNN layers (see rnn_layers.hpp).
//
// Axis names of an ONNX layer's operands: none has a batch axis of its own (the kernel loops the
// samples), so that the batch rewrite puts a batch of one in front of each: X (steps, batch,
// features) and W, R, initial_h (directions, rows, columns) are (H, W, CH), B (H, CH), the
// sequence lengths (CH); Y (steps, directions, batch, units) is (H, BATCH, W, CH) with the
// directions and the batch folded into W, Y_h (H, W, CH).
#include "irs/objects/layers/rnn/rnn_layers.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/helpers/c_text.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

using M = AIShapeMap;

// Indexed by the operator's input position, not by the layer's port: an omitted optional input
// leaves a gap in the positions but not in the ports. Callers check the range 0 to 5 before they
// index it.
const char* const kOperandNames[] = {"X", "W", "R", "B", "sequence_lens", "initial_h"};

// A leading batch of one that the batch rewrite put in front of an operand of `rank` axes is
// dropped.
ShapeValues operand_sizes(const AIShape& s, std::size_t rank) {
    // Only a shape with exactly one axis too many, named BATCH and of size 1, is shortened: for
    // rank 3, (1, 2, 12, 5) becomes (2, 12, 5). Other shapes come back unchanged, and
    // compute_shapes refuses those of the wrong rank.
    ShapeValues v = s.get_values();
    if (v.size() == rank + 1 && s.get_shape_map().front() == M::BATCH && v.front() == 1) v.erase(v.begin());
    return v;
}

// An activation attribute may be one name or a list with one per direction; this gives the first,
// or an empty string if there is none. render_layer_params turns an empty recurrent name into
// NULL.
std::string first_name(const Value& v) {
    if (v.is_list()) return v.as_list().empty() ? std::string() : v.as_list().front().as_string();
    return v.is_string() ? v.as_string() : std::string();
}

}  // namespace

// Gives the lower and upper bound for the relus that render_layer_params replaces by the clip
// function, and nothing for other names, which keep their own function.
std::optional<std::pair<float, float>> SequenceRecurrentLayer::capped_relu_bounds(const std::string& activation) {
    if (activation == "relu6") return std::pair{0.0f, 6.0f};
    if (activation == "relu_n1_to_1") return std::pair{-1.0f, 1.0f};
    return std::nullopt;
}

const std::vector<std::string>& SequenceRecurrentLayer::mandatory_attribute_names() {
    static const std::vector<std::string> names = {"activation_nl", "go_backwards",     "n_features",   "num_units",
                                                   "return_sequences", "return_state", "stateful",     "use_bias"};
    return names;
}

const std::vector<std::string>& SequenceRecurrentLayer::optional_attribute_names() {
    static const std::vector<std::string> names = {
        "recurrent_nl",      "reverse_seq",  "direction",      "linear_before_reset", "reset_after",
        "cell_clip",         "onnx_inputs",  "onnx_layout",    "runtime_batch",       "c_compliant",
        "num_outputs",       "activation_alpha", "activation_beta", "keras_output_ports", "held_weights",
        "outputs_mode",      "operand_sizes", "time_major", "hybrid", "asymmetric_quantize_inputs", "step_mask", "initial_state_inputs",
        "zero_masked_output", "state_stack"};
    return names;
}

// Only "bidirectional" gives 2. A reverse layer has one direction, and so has a Keras layer, which
// has no direction attribute.
std::int64_t SequenceRecurrentLayer::directions() const {
    const Value dir = get_attribute("direction", Value());
    return dir.is_string() && dir.as_string() == "bidirectional" ? 2 : 1;
}

// Maps each input port to its operator position. With {0, 1, 2, 5} there is no B and no
// sequence_lens, and port 3 is initial_h. Without the attribute the layer has a single input, X.
std::vector<int> SequenceRecurrentLayer::onnx_positions() const {
    std::vector<int> out;
    const Value held = get_attribute("onnx_inputs", Value());
    if (held.is_list())
        for (const Value& v : held.as_list()) out.push_back(static_cast<int>(v.as_int()));
    if (out.empty()) out.push_back(0);
    return out;
}

int SequenceRecurrentLayer::_get_output_tensors_number() const {
    return static_cast<int>(get_attribute("num_outputs", Value(std::int64_t{1})).as_int());
}

// The names follow the order in which hold_weights adds the arrays to params. An ONNX layer has
// none, its weights being inputs.
std::vector<std::string> SequenceRecurrentLayer::_get_param_names() const {
    if (!held_weights()) return {};
    return {"W", "R", "B"};
}

// Counts the work of one step and multiplies it by steps, batch and directions. For a GRU of 16
// units on X (10, 1, 8): 3 * 16 * (8 + 16) + 6 * 16 = 1248 per step, 12480 in all. n_features must
// be known by then.
std::optional<ValueMap> SequenceRecurrentLayer::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    const std::int64_t units = get_attribute("num_units").as_int();
    const Value features = get_attribute("n_features");
    ai_assert(!features.is_none(), fmt::format("{} {}: the number of features is not known yet", kind(), get_name()));
    ai_assert(!in_shapes.empty() && in_shapes[0], fmt::format("{} {}: no input shape", kind(), get_name()));
    std::int64_t count = 1;
    for (std::int64_t v : in_shapes[0]->get_values()) count *= v;
    // The product of all sizes of X divided by the features is steps times batch, whichever of the
    // two comes first.
    const std::int64_t steps_by_batch = count / std::max<std::int64_t>(1, features.as_int());
    // Per step: the products with the input and the state, and a few operations per unit.
    const std::int64_t per_step = gates_ * units * (features.as_int() + units) + (gates_ == 3 ? 6 : 1) * units;
    return _to_complexity(per_step * steps_by_batch * directions());
}

// Absorbs no input; it only uses the chance to fill in n_features from the last size of X while
// that is still unknown.
void SequenceRecurrentLayer::absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>&) {
    if (!input_shapes.empty() && input_shapes[0] && get_attribute("n_features", Value()).is_none() &&
        input_shapes[0]->size() > 0)
        set_attribute("n_features", Value(input_shapes[0]->get_values().back()));
}

// Checks the inputs and derives the output shapes, in one branch for layers that hold their
// weights and one for ONNX layers. It also writes to the layer: n_features if unknown, and
// runtime_batch, from which the C parameters and the size of the kept state are made later.
AILayer::ComputedShapes SequenceRecurrentLayer::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                               const std::optional<ValueArrays>&) {
    const std::string name = get_name();
    if (input_shapes.empty() || !input_shapes[0]) throw IndexError(fmt::format("{} {}: no input shape", kind(), name));
    const AIGraph* graph = _graph();
    const bool channel_first = graph && graph->get_channel_first();
    if (channel_first && held_weights())
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {}: a Keras or TFLite layer (its weights held in "
                                              "the layer) in a channel-first graph, which only a merge with a "
                                              "channel-first ONNX model can make",
                                              kind(), name));
    const std::int64_t units = get_attribute("num_units").as_int();
    const bool seqs = get_attribute("return_sequences").truthy();
    const bool state = get_attribute("return_state").truthy();
    ComputedShapes out;
    if (held_weights()) {
        // Keras and TFLite: (batch, steps, features) in, (batch, steps, units) and (batch, units) out;
        // TFLite's time_major: (steps, batch, features) in, (steps, batch, units) out.
        const AIShape& in = *input_shapes[0];
        // A model batch above one (or a time-major sequence's steps) made a data axis behind a
        // batch of one: the same bytes, the model's three sizes.
        const bool behind_one = in.size() == 4 && in.get_shape_map().front() == M::BATCH && in.get_values().front() == 1;
        // From here v is the model's three sizes in either case: (1, 7, 4, 16) gives (7, 4, 16).
        const ShapeValues v = behind_one ? ShapeValues(in.get_values().begin() + 1, in.get_values().end()) : in.get_values();
        const bool steps_first = time_major();
        // The first axis must be named BATCH only in a plain batch-first input. In a time-major
        // one it is the steps, and behind a batch of one the model's batch has another name.
        if (v.size() != 3 || (!steps_first && !behind_one && in.get_shape_map().front() != M::BATCH))
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {}: an input of shape {} ({} expected)", kind(),
                                                  name, in.str(),
                                                  steps_first ? "steps, batch, features" : "batch, steps, features"));
        if (get_attribute("n_features", Value()).is_none()) set_attribute("n_features", Value(v[2]));
        if (v[2] != get_attribute("n_features").as_int())
            throw InvalidModelError(fmt::format("{} {}: an input of {} features where the weights take {}", kind(), name,
                                                v[2], get_attribute("n_features").as_int()));
        // In a time-major input the batch is the second of the three sizes.
        set_attribute("runtime_batch", Value(steps_first ? v[1] : v[0]));
        // The leading one and the axis names of the input are kept, so that the output lines up
        // with it: a time-major (1, 7, 4, 16) with 32 units gives (1, 7, 4, 32).
        if (seqs && behind_one)
            out.output_shapes.push_back(std::make_shared<AIShape>(ShapeValues{1, v[0], v[1], units}, in.get_shape_map()));
        else if (seqs)
            out.output_shapes.push_back(std::make_shared<AIShape>(
                ShapeValues{v[0], v[1], units}, steps_first ? in.get_shape_map() : ShapeMap{M::BATCH, M::H, M::CH}));
        // The last state: (batch, units), the batch the second axis of a time-major sequence.
        const std::size_t batch_at = steps_first ? 1 : 0;
        // Without the sequence the last state is the only output; with it, it follows as a second
        // one if return_state is set. Behind a batch of one, the batch axis keeps the name it has
        // in the input: the time-major (1, 7, 4, 16) with 32 units gives (1, 4, 32).
        if ((!seqs || state) && behind_one)
            out.output_shapes.push_back(std::make_shared<AIShape>(
                ShapeValues{1, v[batch_at], units}, ShapeMap{M::BATCH, in.get_shape_map()[1 + batch_at], M::CH}));
        else if (!seqs || state)
            out.output_shapes.push_back(std::make_shared<AIShape>(ShapeValues{v[batch_at], units}, ShapeMap{M::BATCH, M::CH}));
        return out;
    }
    const std::vector<int> positions = onnx_positions();
    // In a channel-first graph: the model's sizes (the operands' bytes are put in that order).
    const ShapeList given = channel_first ? model_order_operands(input_shapes) : input_shapes;
    // The positions and the ports are matched by index below, so their counts must agree.
    if (positions.size() != input_shapes.size())
        throw AssertionError(fmt::format("{} {}: {} input(s) where the node names {}", kind(), name, input_shapes.size(),
                                         positions.size()));
    const std::int64_t dirs = directions();
    // Index of the batch in X; the steps are then at 1 - batch_at. The same index decides the axis
    // order of initial_h and of both outputs.
    const std::size_t batch_at = batch_first() ? 0 : 1;
    std::int64_t steps = 0, batch = 0, features = 0;
    ShapeList inputs(input_shapes.size());
    // First pass: checks each operand's rank, drops a leading batch of one and reads steps, batch
    // and features from X. The other operands are compared only in the second pass, once these
    // sizes are known.
    for (std::size_t port = 0; port < input_shapes.size(); ++port) {
        const int pos = positions[port];
        const std::string what = fmt::format("input {} ({})", pos, pos >= 0 && pos < 6 ? kOperandNames[pos] : "?");
        if (pos < 0 || pos > 5 || !input_shapes[port])
            throw InvalidModelError(fmt::format("{} {}: {} is not an input of the operator", kind(), name, what));
        // sequence_lens has one axis, B has two, and X, W, R and initial_h have three.
        const std::size_t rank = pos == 4 ? 1 : pos == 3 ? 2 : 3;
        const ShapeValues v = operand_sizes(*given[port], rank);
        if (v.size() != rank)
            throw InvalidModelError(fmt::format("{} {}: {} of shape {}, not of rank {}", kind(), name, what,
                                                given[port]->str(), rank));
        if (pos == 0) {
            steps = v[1 - batch_at];
            batch = v[batch_at];
            features = v[2];
        }
        inputs[port] = std::make_shared<AIShape>(v, rank == 1   ? ShapeMap{M::CH}
                                                    : rank == 2 ? ShapeMap{M::H, M::CH}
                                                                : ShapeMap{M::H, M::W, M::CH});
    }
    // Second pass: the sizes each operand must have. A bidirectional GRU with 4 units and 3
    // features needs W (2, 12, 3), R (2, 12, 4) and B (2, 24), and without batch_first an
    // initial_h of (2, batch, 4).
    for (std::size_t port = 0; port < input_shapes.size(); ++port) {
        const int pos = positions[port];
        const ShapeValues& v = inputs[port]->get_values();
        ShapeValues want;
        switch (pos) {
            case 1: want = {dirs, gates_ * units, features}; break;
            case 2: want = {dirs, gates_ * units, units}; break;
            case 3: want = {dirs, 2 * gates_ * units}; break;
            case 4: want = {batch}; break;
            case 5: want = batch_at == 0 ? ShapeValues{batch, dirs, units} : ShapeValues{dirs, batch, units}; break;
            default: continue;
        }
        if (v != want)
            throw InvalidModelError(fmt::format("{} {}: input {} ({}) of shape {} where {} direction(s), {} units, a batch "
                                                "of {} and {} features make ({})",
                                                kind(), name, pos, kOperandNames[pos], inputs[port]->str(), dirs, units,
                                                batch, features, fmt::join(want, ", ")));
    }
    // What the kernel computes with its own activation functions, nothing it would get wrong.
    (void)onnx_activations();
    if (get_attribute("n_features", Value()).is_none()) set_attribute("n_features", Value(features));
    // render_state and the n_batch field read this later, with 1 as their fallback.
    set_attribute("runtime_batch", Value(batch));
    AIShapePtr y;
    // With one direction, Y keeps the operator's four axes and the direction axis of size 1 takes
    // the name BATCH: (steps, 1, batch, units), or (batch, steps, 1, units) when the batch comes
    // first.
    if (dirs == 2)
        y = two_direction_sequence_shape(batch_at == 0 ? ShapeValues{batch, steps, 2, units}
                                                       : ShapeValues{steps, 2, batch, units});
    else if (batch_at == 0)
        y = std::make_shared<AIShape>(ShapeValues{batch, steps * dirs, 1, units}, ShapeMap{M::H, M::W, M::BATCH, M::CH});
    else
        y = std::make_shared<AIShape>(ShapeValues{steps, 1, dirs * batch, units}, ShapeMap{M::H, M::BATCH, M::W, M::CH});
    auto last = [&] {
        return std::make_shared<AIShape>(batch_at == 0 ? ShapeValues{batch, dirs, units} : ShapeValues{dirs, batch, units},
                                         ShapeMap{M::H, M::W, M::CH});
    };
    // Until renumber_outputs has run, both shapes are given whether or not the outputs are used,
    // in line with num_outputs of 2. Afterwards only the kept ones are, in the same order.
    if (!get_attribute("c_compliant", Value(false)).truthy()) {
        out.output_shapes = {y, last()};  // by the operator's positions until the renumbering
    } else {
        if (seqs) out.output_shapes.push_back(y);
        if (state) out.output_shapes.push_back(last());
    }
    // Returned so that the operands are known by their operator shapes, without a batch of one in
    // front.
    out.input_shapes = std::move(inputs);
    return out;
}

// Resolves the functions and parameters of each direction, and refuses names outside the list
// below. compute_shapes and renumber_outputs call it for these refusals alone; render_layer_params
// uses the result.
std::vector<SequenceRecurrentLayer::DirectionActivations> SequenceRecurrentLayer::onnx_activations() const {
    const std::string name = get_name();
    const auto dirs = static_cast<std::size_t>(directions());
    const std::vector<const char*> roles =
        gates_ == 3 ? std::vector<const char*>{"recurrent_nl", "activation_nl"} : std::vector<const char*>{"activation_nl"};
    std::vector<std::string> names;
    // The names are laid out direction by direction, gates before candidate: a bidirectional GRU
    // gives {f0, g0, f1, g1}. Parameters are handed out in this order, so changing it would give
    // functions each other's alpha and beta.
    for (std::size_t d = 0; d < dirs; ++d)
        for (const char* k : roles) {
            const Value a = get_attribute(k);
            // A single string serves all directions; a list must have exactly one name for each.
            if (a.is_string()) names.push_back(a.as_string());
            else if (a.is_list() && a.as_list().size() == dirs && a.as_list()[d].is_string())
                names.push_back(a.as_list()[d].as_string());
            else
                throw InvalidModelError(fmt::format("{} {}: attribute {} = {} is not {} activation name(s)", kind(), name,
                                                    k, a.repr(), dirs));
        }
    static const std::vector<std::string> known = {"sigmoid",      "tanh", "relu",      "softsign",        "softplus",
                                                   "hard_sigmoid", "elu",  "leakyrelu", "thresholdedrelu", "affine",
                                                   "scaledtanh"};
    for (const std::string& n : names)
        if (std::find(known.begin(), known.end(), n) == known.end())
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {}: the activation {} (only {})", kind(), name, n,
                                                  fmt::join(known, ", ")));
    std::vector<ActivationParams> params = node_activation_params(names, fmt::format("{} {}", kind(), name));
    std::vector<DirectionActivations> out(dirs);
    const std::size_t per = roles.size();
    for (std::size_t d = 0; d < dirs; ++d) {
        // The candidate is the last function of its direction: for the second direction of a GRU 1
        // * 2 + 2 - 1 = 3, with its gates' function at 2. For a simple RNN the index is d itself.
        const std::size_t candidate = d * per + per - 1;
        out[d].activation = names[candidate];
        out[d].activation_params = params[candidate];
        if (gates_ == 3) {
            out[d].recurrent = names[d * per];
            out[d].recurrent_params = params[d * per];
        }
    }
    return out;
}

// Bit p is set when operand p comes in at run time. Positions {0, 1, 2, 5} give 0x27; a Keras
// layer with an initial state and a step mask gives 0x61.
std::uint32_t SequenceRecurrentLayer::input_mask() const {
    // A Keras layer's initial state (operand 5) and per-step mask (operand 6) follow its sequence.
    if (held_weights()) return 1u | (initial_state_inputs() ? 0x20u : 0u) | (step_mask() ? 0x40u : 0u);
    std::uint32_t mask = 0;
    for (int p : onnx_positions()) mask |= 1u << p;
    return mask;
}

// Bits 1 to 3, that is W, R and B, for a layer that holds them. For an ONNX layer the same
// operands appear in input_mask instead.
std::uint32_t SequenceRecurrentLayer::weight_mask() const { return held_weights() ? 0xEu : 0u; }

// Bit 0 is the sequence, bit 1 the last state. A Keras layer with neither flag set gives 2, one
// with both gives 3.
std::uint32_t SequenceRecurrentLayer::output_mask() const {
    const bool seqs = get_attribute("return_sequences").truthy();
    std::uint32_t mask = seqs ? 1u : 0u;
    // A Keras layer without the sequence gives the last state as its output.
    if (get_attribute("return_state").truthy() || (held_weights() && !seqs)) mask |= 2u;
    return mask;
}

// Accepts float32 with three exceptions, namely the step mask, the sequence lengths and a hybrid
// layer's W and R, and then sets the C formats and shapes from the model's.
void SequenceRecurrentLayer::check_c_implementation(const OptimizationObjective*, Context*) {
    const std::vector<int> positions = onnx_positions();
    std::string lengths_key;
    if (!held_weights())
        for (std::size_t port = 0; port < positions.size(); ++port)
            if (positions[port] == 4) lengths_key = fmt::format("in_{}", port);
    // The step mask is the last input: port 2 behind an initial state, else port 1.
    const std::string mask_key = step_mask() ? (initial_state_inputs() ? "in_2" : "in_1") : "";
    for (const auto& [key, f] : get_formats()) {
        if (key == mask_key) {
            if (!f || (f->get_numpy_format() != "int32" && f->get_numpy_format() != "float32"))
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {}: a step mask of format {} (only int32 or "
                                                      "float32)",
                                                      kind(), get_name(), f ? f->str() : "none"));
            continue;
        }
        if (key == lengths_key) {
            if (!f || f->get_numpy_format() != "int32")
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {}: sequence lengths of format {} (only int32)",
                                                      kind(), get_name(), f ? f->str() : "none"));
            continue;
        }
        // A hybrid TFLite layer's int8 weights (checked at import): the kernel reads their codes.
        if (hybrid() && (key == "W" || key == "R") && f && f->get_numpy_format() == "int8") continue;
        if (f && !f->is_float())
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {}: the {} format {} (only float32)", kind(),
                                                  get_name(), key, f->str()));
    }
    // The order matters: the exceptions get their own C formats back after the float ones are set.
    // Before this call they would be overwritten.
    set_all_float();
    if (hybrid())
        for (const char* k : {"W", "R"}) set_format(std::string("c_") + k, get_format(k));
    if (!lengths_key.empty()) set_format("c_" + lengths_key, get_format(lengths_key));
    if (!mask_key.empty()) set_format("c_" + mask_key, get_format(mask_key));
    _set_c_activation_shapes();
    WeightShapes c_shapes;
    // The weights have the same shapes in C as in the model, so the kernel gets the operator's row
    // order unchanged. Only the names in _get_param_names order are carried over.
    for (const auto& n : get_param_names()) c_shapes.insert_or_assign(n, get_weight_shapes(Implementation::DL).at(n));
    get_weight_shapes(Implementation::C) = std::move(c_shapes);
    take_placeholder_c_layouts();
}

// Names the layer type, the forward function and a table from activation names to C functions, as
// JSON text. render_layer_params gets such a table as l_caps and looks the functions up there.
std::vector<std::string> SequenceRecurrentLayer::get_c_functions() const {
    CConf caps = CConf::object();
    for (const auto& [k, v] : _nl_func_rnn_map()) caps[k] = v;
    // TFLite's capped relus (relu6, relu_n1_to_1) as a clip between two bounds, and its sign bit.
    caps["clip"] = "nl_func_clip_array_f32";
    caps["sign_bit"] = "nl_func_sign_bit_array_f32";
    // Only a stateful layer needs these two. The GRU and the simple RNN share them.
    if (stateful()) {
        caps["init"] = "init_gru";
        caps["destroy"] = "destroy_gru";
    }
    const std::string type = gates_ == 3 ? "gru" : "rnn";
    return {type, "forward_" + type, type, caps.dump()};
}

// Adds the recurrent layer's own fields to those the base class renders. The activations are
// settled first, then come the scalars written for every layer, then the optional groups: per
// direction, masked output, hybrid, and state.
std::pair<std::vector<std::string>, std::vector<CConf>> SequenceRecurrentLayer::render_layer_params(const CConf& l_caps) {
    // An ONNX layer: each direction's own functions and parameters; a held-weights layer (Keras,
    // TFLite): one name per role, the functions' own defaults, but for TFLite's capped relus.
    std::vector<DirectionActivations> acts;
    // The init and destroy fields come after the per-direction ones.
    bool per_direction = !held_weights() || stateful();
    // A held-weights layer has one direction, so acts gets a single entry.
    if (held_weights()) {
        DirectionActivations one;
        one.activation = first_name(get_attribute("activation_nl"));
        if (gates_ == 3) one.recurrent = first_name(get_attribute("recurrent_nl", Value("sigmoid")));
        // The clip function takes the bounds as its two parameters, and only the per-direction
        // fields can carry parameters.
        if (const auto bounds = capped_relu_bounds(one.activation)) {
            one.activation = "clip";
            one.activation_params = std::vector<float>{bounds->first, bounds->second};
            per_direction = true;
        }
        // A Keras 3 hard sigmoid's slope and offset (the layer's activation_alpha and
        // activation_beta, by the order of the functions that take them).
        if (const Value given = get_attribute("activation_alpha", Value()); given.is_list() && !given.as_list().empty()) {
            std::vector<std::string> names;
            if (gates_ == 3) names.push_back(one.recurrent);
            names.push_back(one.activation);
            const std::vector<ActivationParams> params = node_activation_params(names, fmt::format("{} {}", kind(), get_name()));
            if (gates_ == 3) one.recurrent_params = params.front();
            one.activation_params = params.back();
            per_direction = true;
        }
        acts.push_back(std::move(one));
    } else {
        acts = onnx_activations();
    }
    // The base renders the activation attribute by name: the first direction's C name, the
    // model's attribute put back after.
    const Value act = get_attribute("activation_nl");
    set_attribute("activation_nl", Value(acts.front().activation));
    auto rendered = RecurrentLayer::render_layer_params(l_caps);
    set_attribute("activation_nl", act);
    auto& [strings, arrays] = rendered;
    // A simple RNN has no recurrent function; its empty name becomes NULL.
    auto caps_of = [&](const std::string& n) { return n.empty() ? std::string("NULL") : _get_rnn_caps(l_caps, n); };
    const std::string recurrent = caps_of(acts.front().recurrent);
    const double clip = get_attribute("cell_clip", Value(3e38)).as_double();
    // A clip of zero or less, or of 3e38 and above, is written as 0. The text then needs a point
    // or an exponent before the f suffix, as 0f is no valid C literal: 0 becomes 0.0f.
    std::string clip_text = clip > 0.0 && clip < 3e38 ? fmt::format("{}", clip) : "0";
    if (clip_text.find_first_of(".eE") == std::string::npos) clip_text += ".0";
    clip_text += "f";
    const bool lbr = get_attribute("linear_before_reset", Value(false)).truthy();
    for (auto& s : _render_scalar(
             {"recurrent_nl", "linear_before_reset", "clip", "n_directions", "n_batch", "input_mask", "weight_mask",
              "output_mask", "batch_first"},
             {recurrent, lbr ? "true" : "false", clip_text, std::to_string(directions()),
              std::to_string(get_attribute("runtime_batch", Value(std::int64_t{1})).as_int()),
              fmt::format("0x{:x}u", input_mask()), fmt::format("0x{:x}u", weight_mask()),
              fmt::format("0x{:x}u", output_mask()),
              (held_weights() && !time_major()) || batch_first() ? "true" : "false"}))
        strings.push_back(std::move(s));
    // Written for ONNX layers, for stateful ones, and for held-weights layers whose activation has
    // parameters of its own.
    if (per_direction) {
        // The second direction's functions (the last direction's: the first's with one) and each
        // direction's parameters, (activation, recurrent) as the record orders them.
        std::vector<std::string> params, counts;
        for (const DirectionActivations& dir : acts) {
            std::vector<std::string> p, n;
            // Two entries per direction, even for a simple RNN, whose recurrent one has a count of
            // 0.
            for (const ActivationParams* a : {&dir.activation_params, &dir.recurrent_params}) {
                std::vector<std::string> v;
                if (*a)
                    for (float x : **a) v.push_back(c_text::c_float32_literal(static_cast<double>(x)));
                if (v.size() > 3)
                    throw AssertionError(fmt::format("{} {}: {} parameters of an activation", kind(), get_name(), v.size()));
                // The count is taken before the padding to three values, so relu6 gives a count of
                // 2 and a last value of 0.0f that does not count.
                n.push_back(std::to_string(v.size()));
                while (v.size() < 3) v.emplace_back("0.0f");
                p.push_back(fmt::format("{{{}}}", fmt::join(v, ", ")));
            }
            params.push_back(fmt::format("{{{}}}", fmt::join(p, ", ")));
            counts.push_back(fmt::format("{{{}}}", fmt::join(n, ", ")));
        }
        // acts.back() is the second direction of a bidirectional layer and the only entry
        // otherwise, where both sets of functions are the same.
        const std::string reverse =
            fmt::format("{{{}, {}}}", caps_of(acts.back().activation), caps_of(acts.back().recurrent));
        for (auto& s : _render_scalar({"nl_per_direction", "nl_reverse", "nl_params", "nl_param_count"},
                                      {"true", reverse, fmt::format("{{{}}}", fmt::join(params, ", ")),
                                       fmt::format("{{{}}}", fmt::join(counts, ", "))}))
            strings.push_back(std::move(s));
    }
    if (get_attribute("zero_masked_output", Value(false)).truthy())
        for (auto& s : _render_scalar({"zero_masked_output"}, {"true"})) strings.push_back(std::move(s));
    if (hybrid())
        for (auto& s : _render_scalar({"asymmetric_inputs"},
                                      {get_attribute("asymmetric_quantize_inputs", Value(false)).truthy() ? "true" : "false"}))
            strings.push_back(std::move(s));
    if (stateful()) {
        // A function the table does not name is written as NULL.
        auto cap = [&](const char* k) {
            return l_caps.contains(k) && l_caps[k].is_string() ? l_caps[k].get<std::string>() : std::string("NULL");
        };
        for (auto& s : _render_scalar({"init", "destroy"}, {fmt::format("AI_LAYER_FUNC({})", cap("init")),
                                                            fmt::format("AI_LAYER_FUNC({})", cap("destroy"))}))
            strings.push_back(std::move(s));
        // A role of 0 means the layer is in no stack of cells, and the field is left out.
        if (const std::int64_t role = stacked_state_role(*this))
            for (auto& s : _render_scalar({"state_stack"}, {fmt::format("{}u", role)})) strings.push_back(std::move(s));
    }
    return rendered;
}

// Size of the state kept between runs: one float per direction, sample and unit. Batch 4 with 32
// units takes 128 floats, or 129 for the first cell of a stack. runtime_batch comes from
// compute_shapes, which therefore has to run first.
std::vector<ScratchEntry> SequenceRecurrentLayer::render_state(AIGraph*, Context*, AILayer*) {
    if (!stateful()) return {};
    // The first of stacked cells keeps their choice of states after its own.
    const std::int64_t n = directions() * get_attribute("runtime_batch", Value(std::int64_t{1})).as_int() *
                               get_attribute("num_units").as_int() +
                           (stacked_state_role(*this) == 1 ? 1 : 0);
    return {{std::make_shared<AIShape>(ShapeValues{n}, ShapeMap{M::CH}), AIFormat::get_default_float32()}};
}

CConf SequenceRecurrentLayer::_render_layer(AIGraph* graph, AILayer& layer, const CConf* layer_node) {
    // The run-time library's layer flags: an init and a destroy function, a state kept.
    constexpr unsigned kHasInit = 0x1, kHasDestroy = 0x4, kIsStateful = 0x1000000;
    CConf conf = AILayer::_render_layer(graph, layer, layer_node);
    // The three flags together give 0x1000005.
    if (stateful()) conf["tags"]["c_layer_flags"] = fmt::format("0x{:x}", kHasInit | kHasDestroy | kIsStateful);
    return conf;
}

// Adds the state tensor to the layer's scratch list, where the kernel finds it by its place behind
// the scratch buffer. A stateful layer without a graph or a state tensor is an internal error.
void SequenceRecurrentLayer::update_tensor_chain(CConf& layer_conf) {
    if (!stateful()) return;
    AIGraph* graph = _graph();
    ai_assert(graph != nullptr, fmt::format("stateful {} {} is in no graph", kind(), get_name()));
    const auto states = get_states_tensors(*graph);
    if (states.empty())
        throw AssertionError(fmt::format("internal error: stateful {} {} has no state tensor", kind(), get_name()));
    CConf& scratch = layer_conf.at("tensor_chain").at("scratch");
    // The early return below also covers the peers of a stack, which are added in the same call as
    // the layer's own state, so a second call changes nothing.
    const std::string ref = "&" + states.front()->get_name();
    // Once per chain: the state after the kernel's scratch (then a stack's, see stacked_state_refs).
    if (std::find(scratch.begin(), scratch.end(), CConf(ref)) != scratch.end()) return;
    scratch.push_back(ref);
    for (const std::string& peer : stacked_state_refs(*this, *graph)) scratch.push_back(peer);
}

// Working memory for one run: 7 floats per unit for a GRU, 2 for a simple RNN.
std::vector<ScratchEntry> SequenceRecurrentLayer::render_scratch(AIGraph*, Context*, AILayer*) {
    const std::int64_t units = get_attribute("num_units").as_int();
    std::int64_t floats = (gates_ == 3 ? 7 : 2) * units;
    // A hybrid layer's codes of the quantised input or state, four to a float.
    if (hybrid()) floats += (std::max(units, get_attribute("n_features").as_int()) + 3) / 4;
    return {{std::make_shared<AIShape>(ShapeValues{floats}, ShapeMap{M::CH}),
             AIFormat::get_default_float32()}};
}

// True once per ONNX layer: renumber_outputs sets c_compliant at its end. Held-weights layers are
// left out, as their outputs are numbered at import.
bool SequenceRecurrentLayer::can_make_c_compliant(AILayer& layer, const AIGraph*, AILayer*, Context*,
                                                  const OptimizationObjective*) {
    return !layer.get_attribute("held_weights", Value(false)).truthy() &&
           !layer.get_attribute("c_compliant", Value(false)).truthy();
}

bool SequenceRecurrentLayer::make_c_compliant(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    AIGraph* graph = given ? given : layer.get_graph();
    auto* self = dynamic_cast<SequenceRecurrentLayer*>(&layer);
    ai_assert(self != nullptr, fmt::format("{} is no GRU or RNN layer", layer.get_name()));
    ai_assert(graph != nullptr, fmt::format("{}: the C-compliance rewrite needs the graph", layer.get_name()));
    // The factory is used only to reorder the operands of a channel-first graph, so elsewhere it
    // may be null.
    ai_assert(factory != nullptr || !graph->get_channel_first(),
              fmt::format("{}: the C-compliance rewrite in a channel-first graph needs the factory", layer.get_name()));
    return self->renumber_outputs(*graph, factory);
}

// Drops the outputs nothing uses and numbers the rest from 0. If a node names both but only Y_h is
// read, kept is {1}: return_sequences becomes false, num_outputs 1, and compute_shapes then gives
// the last state as the first output.
bool SequenceRecurrentLayer::renumber_outputs(AIGraph& graph, AILayerFactory* factory) {
    const std::string name = get_name();
    const AILayerPtr self = graph.get_layer_ptr(this);
    // The outputs something reads or the network gives out; a named output nothing reads goes.
    std::set<int> used;
    for (const auto& [succ, order] : graph.get_successor_layers_with_ports(self)) used.insert(order.first);
    // A network output counts as used even if no layer reads it.
    for (const auto& o : graph.get_output_layers())
        if (o.first == self) used.insert(o.second);
    std::vector<int> kept;
    if (get_attribute("return_sequences").truthy() && used.count(0)) kept.push_back(0);
    if (get_attribute("return_state").truthy() && used.count(1)) kept.push_back(1);
    // With no output left the layer would have nothing to compute, so this stops before the graph
    // is touched.
    if (kept.empty())
        throw ValueError(fmt::format("{} {}: none of its outputs is used", kind(), name));
    (void)onnx_activations();  // refused before the first edit
    // Planned whole before its first edit, so that a refusal leaves the graph as it was.
    if (graph.get_channel_first()) put_operands_in_model_order(graph, *factory);
    // Runs after the checks above, as it changes the graph.
    keep_outputs(graph, kept, fmt::format("{} {}", kind(), name));
    // kept is one of {0}, {1} and {0, 1}, so its first entry tells whether the sequence stays and
    // its last whether the state does.
    set_attribute("return_sequences", Value(!kept.empty() && kept.front() == 0));
    set_attribute("return_state", Value(!kept.empty() && kept.back() == 1));
    set_attribute("num_outputs", Value(static_cast<std::int64_t>(kept.size())));
    // Set last: from here on compute_shapes gives the kept outputs only, which relies on the two
    // flags just written.
    set_attribute("c_compliant", Value(true));
    return true;
}

}  // namespace corvane
