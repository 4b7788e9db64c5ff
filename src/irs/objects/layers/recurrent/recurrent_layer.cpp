/*
 * Holds the part of the recurrent layers that turns a model node into what the kernels need:
 * activation names and their parameters, output shapes, weights and output ports. Weights that
 * arrive as constant inputs are absorbed in two steps: plan_absorption checks and rearranges them
 * without changing the layer, then commit_absorption writes them into its params, weight shapes,
 * formats and use_ attributes. compute_shapes runs the same plan as a check, so a node whose
 * weights were not absorbed fails by name before it gets shapes. The remaining functions renumber
 * outputs in the graph, name the axis that carries the samples and link cells that share a state
 * stack through their state tensors.
 */
#include "irs/objects/layers/recurrent/recurrent_layer.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <cmath>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/samples_axis.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// Activation name to the array function that computes it, with the text NULL for the two that
// leave values unchanged. leakyrelu and thresholdedrelu have no entry: get_activation_params
// renames both to relu_generic, so it has to run before a lookup here. The two default_ keys are
// fallbacks, not activations; render_layer_params asks for default_activation when the layer names
// none.
RecurrentLayer::ActivationTable RecurrentLayer::default_activation_table() {
    return {{"elu", "nl_func_elu_array_f32"},
                       {"relu", "nl_func_relu_array_f32"},
                       {"relu_generic", "nl_func_relu_generic_array_f32"},
                       {"sigmoid", "nl_func_sigmoid_array_f32"},
                       {"tanh", "nl_func_tanh_array_f32"},
                       {"hard_sigmoid", "nl_func_hard_sigmoid_array_f32"},
                       {"affine", "nl_func_affine_array_f32"},
                       {"scaledtanh", "nl_func_scaled_tanh_array_f32"},
                       {"sign", "nl_func_sign_array_f32"},
                       {"softplus", "nl_func_soft_plus_array_f32"},
                       {"softsign", "nl_func_soft_sign_array_f32"},
                       {"identity", "NULL"},
                       {"linear", "NULL"},
                       {"default_activation", "nl_func_tanh_array_f32"},
                       {"default_recurrent", "nl_func_hard_sigmoid_array_f32"}};
}

// Looks up one activation in the caller's table and throws when it is absent, so an unsupported
// name never reaches the rendered code. An entry that is not a string comes back as its JSON text.
std::string RecurrentLayer::_get_rnn_caps(const CConf& l_caps, const std::string& nonlinearity) {
    if (!l_caps.is_object() || !l_caps.contains(nonlinearity))
        throw AssertionError(fmt::format("{} not in {}", nonlinearity, l_caps.dump()));
    const CConf& v = l_caps.at(nonlinearity);
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// A missing attribute, or one that is not a list, gives an empty vector; get_activation_params
// then falls back to each activation's defaults.
std::vector<double> RecurrentLayer::attribute_doubles(const char* key) const {
    std::vector<double> out;
    const Value v = get_attribute(key, Value(ValueList{}));
    if (v.is_list())
        for (const Value& x : v.as_list()) out.push_back(x.as_double());
    return out;
}

// Reads the node's alpha and beta lists and resolves them with affine and scaledtanh allowed.
// `names` is rewritten in place, so the caller must go on with the changed names. An
// InvalidModelError is raised again with `who` in front, since the inner call does not know the
// layer.
std::vector<ActivationParams> RecurrentLayer::node_activation_params(std::vector<std::string>& names,
                                                                     const std::string& who) const {
    try {
        return get_activation_params(names, attribute_doubles("activation_alpha"), attribute_doubles("activation_beta"),
                                     true);
    } catch (const InvalidModelError& e) {
        throw InvalidModelError(fmt::format("{}: {}", who, e.message()));
    }
}

// Returns one entry per activation, in order: the parameters to pass, or nullopt where the
// activation takes none. The alpha and beta lists are not indexed by activation; each holds values
// only for the activations that take one, and they are consumed from left to right.
std::vector<ActivationParams> RecurrentLayer::get_activation_params(std::vector<std::string>& activations,
                                                                    const std::vector<double>& activation_alpha,
                                                                    const std::vector<double>& activation_beta,
                                                                    bool scaled) {
    // name -> (takes alpha, takes beta, default alpha, default beta); NAN: no default.
    struct Use {
        bool alpha, beta;
        double default_alpha, default_beta;
    };
    // NaN marks "no value", which is why the tests below use isnan: a comparison with NaN is false
    // even against itself.
    const double none = std::nan("");
    const std::vector<std::pair<std::string, Use>> table = {
        {"affine", {true, true, none, none}},      {"identity", {false, false, none, none}},
        {"relu", {false, false, none, none}},      {"leakyrelu", {true, false, 0.01, 0.0}},
        {"linear", {false, false, none, none}},    {"thresholdedrelu", {true, false, 1.0, 0.0}},
        {"tanh", {false, false, none, none}},      {"scaledtanh", {true, true, none, none}},
        {"sigmoid", {false, false, none, none}},   {"hard_sigmoid", {true, true, 0.2, 0.5}},
        {"elu", {true, false, 1.0, 0.0}},          {"softsign", {false, false, none, none}},
        {"softplus", {false, false, none, none}},
    };
    // The pointer leads into the local table, so it is valid only within this call; null means an
    // unknown name.
    auto find = [&](const std::string& name) -> const Use* {
        for (const auto& [n, u] : table)
            if (n == name) return &u;
        return nullptr;
    };
    // Without `scaled`, affine and scaledtanh are refused even when their alpha and beta are
    // given.
    if (!scaled && std::find(activations.begin(), activations.end(), "affine") != activations.end())
        throw NotImplementedError("Affine activation not supported");
    if (!scaled && std::find(activations.begin(), activations.end(), "scaledtanh") != activations.end())
        throw NotImplementedError("ScaledTanh activation not supported");
    // Every name is checked before the caller's list is touched.
    for (const auto& a : activations)
        if (!find(a)) throw NotImplementedError(fmt::format("recurrent activation '{}' is not supported", a));

    // Separate cursors, because an activation may take an alpha and no beta. With sigmoid,
    // leakyrelu, elu and alphas {0.3}, sigmoid takes nothing, leakyrelu takes 0.3, and elu finds
    // the list used up and keeps its default 1.0.
    std::size_t idx_alpha = 0, idx_beta = 0;
    std::vector<ActivationParams> out;
    for (auto& activation : activations) {
        const Use& u = *find(activation);
        double alpha = u.default_alpha, beta = u.default_beta;
        if (u.alpha && idx_alpha < activation_alpha.size()) alpha = activation_alpha[idx_alpha++];
        if (u.beta && idx_beta < activation_beta.size()) beta = activation_beta[idx_beta++];
        // The operator gives these two no defaults.
        if ((activation == "affine" || activation == "scaledtanh") && (std::isnan(alpha) || std::isnan(beta)))
            throw InvalidModelError(fmt::format("the activation {} without its alpha and beta (activation_alpha, "
                                                "activation_beta hold too few values)",
                                                activation));
        // An activation without parameters still adds an entry, so that the result stays parallel
        // to `activations`.
        if (std::isnan(alpha)) {
            out.emplace_back(std::nullopt);
        } else if (activation == "leakyrelu") {
            // Both variants share relu_generic and differ in where alpha goes: leakyrelu with 0.01
            // gives {0, 0.01, -1}, thresholdedrelu with 1.0 gives {1, 0, -1}. The name changes
            // through the loop's reference, hence in the caller's list.
            activation = "relu_generic";
            out.emplace_back(std::vector<float>{0.0f, static_cast<float>(alpha), -1.0f});
        } else if (activation == "thresholdedrelu") {
            activation = "relu_generic";
            out.emplace_back(std::vector<float>{static_cast<float>(alpha), 0.0f, -1.0f});
        } else {
            out.emplace_back(std::vector<float>{static_cast<float>(alpha), static_cast<float>(std::isnan(beta) ? 0.0 : beta)});
        }
    }
    return out;
}

// Gives the rendered strings in a fixed order: units, activation, go_backwards, reverse_seq. The
// second member of the pair stays empty here. The activation must be a key of l_caps, or
// _get_rnn_caps throws.
std::pair<std::vector<std::string>, std::vector<CConf>> RecurrentLayer::render_layer_params(const CConf& l_caps) {
    const Value nl = get_attribute("activation_nl", Value("default_activation"));
    const std::string activation = _get_rnn_caps(l_caps, nl.is_string() ? nl.as_string() : "default_activation");
    std::vector<std::string> strings =
        _render_scalar({"n_units", "activation_nl"}, {std::to_string(get_attribute("num_units").as_int()), activation});
    const std::string go_back = get_attribute("go_backwards").truthy() ? "true" : "false";
    const std::string reverse = get_attribute("reverse_seq", Value(false)).truthy() ? "true" : "false";
    for (auto& s : _render_scalar({"go_backwards", "reverse_seq"}, {go_back, reverse})) strings.push_back(std::move(s));
    return {strings, {}};
}

// Works out which of the outputs 0, 1 and 2 are in use, then renumbers the used ones without gaps.
// The entries must come in ascending output index, because the renumbering goes by their place in
// the list.
RearrangedOutputs RecurrentLayer::rearrange_outputs(RecurrentOutputTensors& output_tensors) {
    if (output_tensors.empty()) throw IndexError("rearrange_outputs: no output tensor");
    std::set<int> present;
    for (const auto& [name, ref] : output_tensors) present.insert(ref.second);
    RearrangedOutputs r;
    for (int index = 0; index < 3; ++index) {
        if (!present.count(index)) continue;
        // One bit per output: outputs 1 and 2 alone give 2 + 4 = 6, outputs 0 and 2 give 1 + 4 =
        // 5.
        r.outputs_mode |= 1 << index;
        ++r.num_outputs;
        if (index == 2) r.return_state = true;
    }
    const bool y = present.count(0) != 0, h = present.count(1) != 0, c = present.count(2) != 0;
    // `rank` is the entry's place in the list, `pos` its new output index; a rank past the end is
    // ignored.
    auto set_pos = [&](std::size_t rank, int pos) {
        if (rank >= output_tensors.size()) return;
        auto it = output_tensors.begin() + static_cast<std::ptrdiff_t>(rank);
        it->second.second = pos;
    };
    // Without output 0 the first entry moves to 0, and a second one to 1: indices {1, 2} become
    // {0, 1}.
    if (!y) {
        set_pos(0, 0);
        if (h && c) set_pos(1, 1);
    } else if (!h && c) {
        // Outputs 0 and 2 without 1: the second entry closes the gap and goes from 2 to 1. In the
        // cases not handled here the indices already run from 0 without a gap.
        set_pos(1, 1);
    }
    r.return_sequences = y;
    return r;
}

// Output shapes come in the order sequence, last hidden, last cell, each present only if its bit
// is in the mode. Input 0 must have a batch axis of size 1. As a side effect n_features is filled
// in when it is still unset and the input is channel last.
AILayer::ComputedShapes RecurrentLayer::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                       const std::optional<ValueArrays>& values) {
    if (input_shapes.empty() || !input_shapes[0]) throw IndexError(fmt::format("{}: no input shape", get_name()));
    // Goes first, so that a weight that is not constant is reported by its name and not through a
    // later shape error.
    refuse_unabsorbed_onnx_weights(input_shapes, values);
    const AIShape& in = *input_shapes[0];
    const ShapeMap& map = in.get_shape_map();
    const bool channel_last = !map.empty() && map.back() == AIShapeMap::CH;
    if (channel_last && get_attribute("n_features", Value()).is_none())
        set_attribute("n_features", Value(in.get_value(AIShapeMap::CH)));
    if (!in.has_axis(AIShapeMap::BATCH) || in.get_value(AIShapeMap::BATCH) > 1)
        throw NotImplementedError(fmt::format("Recurrent layer {}: input {} needs a batch axis of size 1", get_name(),
                                              in.str()));
    // return_sequences can only choose between the sequence and the last hidden state;
    // outputs_mode, when present, replaces that choice and can ask for several outputs.
    int mode = get_attribute("return_sequences").truthy() ? RETURN_SEQUENCES : LAST_HIDDEN;
    if (is_attribute("outputs_mode")) mode = static_cast<int>(get_attribute("outputs_mode").as_int());
    const std::int64_t units = get_attribute("num_units").as_int();
    const std::int64_t batch = in.get_value(AIShapeMap::BATCH);
    ComputedShapes out;
    if (mode & RETURN_SEQUENCES) {
        // The time steps lie on H in a channel-last input and on CH otherwise, and the units take
        // the other axis. Ten steps of 8 features with 16 units give H 10, CH 16.
        ShapeValues v = {channel_last ? in.get_value(AIShapeMap::H) : in.get_value(AIShapeMap::CH), units};
        ShapeMap m = channel_last ? ShapeMap{AIShapeMap::H, AIShapeMap::CH} : ShapeMap{AIShapeMap::CH, AIShapeMap::H};
        // The batch keeps the input's convention: in front if it was in front, else second, after
        // the steps. An input {H 10, BATCH 1, CH 8} with 16 units gives {10, 1, 16}.
        if (map.front() != AIShapeMap::BATCH) {
            v.insert(v.begin() + 1, batch);
            m.insert(m.begin() + 1, AIShapeMap::BATCH);
        } else {
            v.insert(v.begin(), batch);
            m.insert(m.begin(), AIShapeMap::BATCH);
        }
        out.output_shapes.push_back(std::make_shared<AIShape>(v, m));
    }
    // The last states have no time axis, so their shape is batch by units whatever the input's
    // axis order.
    for (int bit : {LAST_HIDDEN, LAST_CELL})
        if (mode & bit)
            out.output_shapes.push_back(
                std::make_shared<AIShape>(ShapeValues{batch, units}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH}));
    return out;
}

// Checks each input and output shape before the base class does the rewrite. Null shapes are
// passed over; a shape without a batch axis is accepted.
bool RecurrentLayer::_optimize_add_batch_one() {
    for (Direction d : {Direction::INPUT, Direction::OUTPUT})
        for (const auto& s : get_shapes(d, Implementation::DL)) {
            if (!s) continue;
            ai_assert(!s->get_shape_map().empty(), fmt::format("{}: a shape without axes", get_name()));
            // An LSTM's shapes took (or refused) several sequences by name.
            ai_assert(is_lstm() || !s->has_axis(AIShapeMap::BATCH) || s->get_value(AIShapeMap::BATCH) <= 1,
                      fmt::format("Recurrent layer {} with batch larger than 1 is not supported", get_name()));
        }
    return _base_optimize_add_batch_one();
}

// Fixes n_features if it is still unset, then moves the constant weights into the layer. Of the
// optional inputs past the bias only position 5, the initial hidden state, is taken here.
void RecurrentLayer::absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    if (!input_shapes.empty() && input_shapes[0] && get_attribute("n_features", Value()).is_none()) {
        const AIShape& in = *input_shapes[0];
        const bool channel_last = !in.get_shape_map().empty() && in.get_shape_map().back() == AIShapeMap::CH;
        set_attribute("n_features", Value(in.get_value(channel_last ? AIShapeMap::CH : AIShapeMap::H)));
    }
    // With fewer than two values there is nothing beyond the data input to absorb.
    if (!input_values || input_values->size() < 2) return;
    // The plan makes all its checks first, so a refused input leaves the layer's params and weight
    // shapes as they were.
    const AbsorbedInputs absorbed = plan_absorption(input_shapes, *input_values, {5});
    commit_absorption(absorbed);
}

// A check only: the plan's result is dropped and its exceptions are what counts. It does nothing
// for a layer without onnx_inputs, with the data input alone, or with params already set. Missing
// values are passed as nulls, which the plan reports as not constant.
void RecurrentLayer::refuse_unabsorbed_onnx_weights(const ShapeList& input_shapes,
                                                    const std::optional<ValueArrays>& values) const {
    if (!is_attribute("onnx_inputs") || input_shapes.size() < 2 || !get_params().empty()) return;
    // Names the first input that is not constant, as an absorption would.
    (void)plan_absorption(input_shapes, values ? *values : ValueArrays(input_shapes.size(), nullptr), {5, 6, 7});
}

// Maps each layer port to its ONNX position, then checks and reorders the constant operands. W, R
// and B are taken whenever present; positions above 3 only if listed in `positions`. The layer is
// not changed, so it can serve as a check as well as the first half of an absorption.
RecurrentLayer::AbsorbedInputs RecurrentLayer::plan_absorption(const ShapeList& input_shapes, const ValueArrays& values,
                                                               const std::set<int>& positions) const {
    // Layer port -> ONNX input position: the import records which inputs the node names.
    std::vector<int> onnx_of;
    // Needed because an omitted optional input shifts the ports: with onnx_inputs {0, 1, 2, 5},
    // port 3 is the initial hidden state and not the bias.
    const Value held = get_attribute("onnx_inputs", Value());
    if (held.is_list())
        for (const Value& v : held.as_list()) onnx_of.push_back(static_cast<int>(v.as_int()));
    // Ports beyond the record count on from its last position; with no record at all, port and
    // position are the same.
    for (std::size_t k = onnx_of.size(); k < std::max(input_shapes.size(), values.size()); ++k)
        onnx_of.push_back(onnx_of.empty() ? static_cast<int>(k) : onnx_of.back() + 1);
    std::map<int, AILayerPtr> producer_of;  // by layer port
    if (AIGraph* graph = _graph())
        for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(this)) producer_of[order.second] = p;
    static const char* kNames[] = {"X", "W", "R", "B", "sequence_lens", "initial_h", "initial_c", "P"};
    AbsorbedInputs out;
    for (std::size_t port = 0; port < onnx_of.size(); ++port) {
        const int pos = onnx_of[port];
        // A null shape, or one without axes, counts as an input the node leaves out.
        const bool present = port < input_shapes.size() && input_shapes[port] && input_shapes[port]->size() > 0;
        if (pos == 0 || !present) continue;
        const std::string what = fmt::format("input {} ({})", pos, pos < 8 ? kNames[pos] : "?");
        // Refused even when constant, and whatever `positions` holds.
        if (pos == 4)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: recurrent layer {}: {}: sequence lengths are not "
                                                  "supported",
                                                  get_name(), what));
        // An optional operand the caller did not ask for is skipped without an error.
        if (pos > 3 && !positions.count(pos)) continue;
        const NdArrayPtr v = port < values.size() ? values[port] : nullptr;
        if (!v)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: recurrent layer {}: {} is not constant (or its value "
                                                  "could not be computed)",
                                                  get_name(), what));
        // The operator fixes every operand's rank: another is a malformed model, not a case to build.
        const int rank = pos == 3 || pos == 7 ? 2 : 3;
        // Has to come before the switch, whose transposes and dim(1) rely on this rank.
        if (v->ndim() != rank)
            throw InvalidModelError(fmt::format("Recurrent layer {}: {} of rank {}, where the operator takes rank {}",
                                                get_name(), what, v->ndim(), rank));
        AbsorbedInput a;
        a.position = pos;
        using M = AIShapeMap;
        // CH_IN carries the directions in each case. W and R swap their last two axes so that the
        // units end up innermost on CH: a W of {1, 16, 8}, 16 units by 8 features, becomes {1, 8,
        // 16}.
        switch (pos) {
            case 1: a.key = "kernel"; a.values = v->transpose({0, 2, 1}); a.map = {M::CH_IN, M::H, M::CH}; break;
            case 2: a.key = "recurrent"; a.values = v->transpose({0, 2, 1}); a.map = {M::CH_IN, M::H, M::CH}; break;
            case 3: a.key = "bias"; a.values = *v; a.map = {M::CH_IN, M::CH}; break;
            case 5: a.key = "initial_h"; a.values = *v; a.map = {M::CH_IN, M::BATCH, M::CH}; break;
            case 6: a.key = "initial_c"; a.values = *v; a.map = {M::CH_IN, M::BATCH, M::CH}; break;
            case 7: {
                // ONNX P holds the input, output and forget peepholes; the layer input, forget, output.
                const std::int64_t u = v->dim(1) / 3;
                // The integer division drops a remainder: 7 values give u = 2, and 3 x 2 is not 7,
                // so the tensor is refused.
                if (v->dim(1) != 3 * u)
                    throw InvalidModelError(fmt::format("Recurrent layer {}: {} of {} values per direction, not 3 x units",
                                                        get_name(), what, v->dim(1)));
                // Takes whole blocks in the order 0, 2, 1. For two units the indices are {0, 1, 4,
                // 5, 2, 3}, which moves the forget block ahead of the output block.
                std::vector<std::int64_t> order;
                for (std::int64_t block : {0, 2, 1})
                    for (std::int64_t i = 0; i < u; ++i) order.push_back(block * u + i);
                a.key = "peepholes";
                a.values = v->take(order, 1);
                a.map = {M::CH_IN, M::CH};
                break;
            }
            default: continue;
        }
        const AILayerPtr producer = producer_of.count(static_cast<int>(port)) ? producer_of.at(static_cast<int>(port)) : nullptr;
        // The weight takes over the format of the layer that feeds it: a placeholder's output
        // format, any other producer's input format. Without a graph, or without such a format, it
        // is float32.
        const std::string key = producer && producer->is_placeholder() ? "out_0" : "in_0";
        a.format = producer && producer->has_format(key) && producer->get_format(key) ? producer->get_format(key)
                                                                                    : AIFormat::get_default_float32();
        out.inputs.push_back(std::move(a));
    }
    // A W or R that is present but not constant has thrown above, so this catches one that was
    // left out or has no shape.
    for (int needed : {1, 2}) {
        const bool found = std::any_of(out.inputs.begin(), out.inputs.end(), [&](const AbsorbedInput& a) { return a.position == needed; });
        if (!found)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: recurrent layer {}: input {} ({}) is not constant",
                                                  get_name(), needed, kNames[needed]));
    }
    // Ports may name the positions in any order; sorting fixes the order of the params as kernel,
    // recurrent, bias, then the optional ones.
    std::sort(out.inputs.begin(), out.inputs.end(), [](const AbsorbedInput& x, const AbsorbedInput& y) { return x.position < y.position; });
    return out;
}

// Writes a finished plan into the layer. The params follow the plan's order, while shapes and
// formats are stored under each operand's key.
void RecurrentLayer::commit_absorption(const AbsorbedInputs& absorbed) {
    // Rebuilt by name: a second absorption replaces the records of the first.
    ParamList params;
    WeightShapes& shapes = get_weight_shapes(Implementation::DL);
    // Cleared first, so that a repeated absorption without a bias or initial state does not keep
    // the flag of the one before.
    set_attribute("use_bias", Value(false));
    set_attribute("use_initial_h", Value(false));
    for (const AbsorbedInput& a : absorbed.inputs) {
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(a.values)));
        params.push_back(std::move(rec));
        // The sizes are read from the rearranged values, so they agree with the axis map the plan
        // chose.
        shapes.insert_or_assign(a.key, std::make_shared<AIShape>(ShapeValues(a.values.shape().begin(), a.values.shape().end()), a.map));
        set_format(a.key, a.format);
        // Kernel and recurrent weights are required and have no flag; any other key gets its own,
        // such as use_initial_h or use_peepholes.
        if (a.key == "bias") set_attribute("use_bias", Value(true));
        else if (a.key != "kernel" && a.key != "recurrent") set_attribute("use_" + a.key, Value(true));
    }
    set_params(std::move(params));
}

const LayerClassInfo RecurrentLayer::class_record{
    .name = "RecurrentLayer",
    .bases = {&AILayerLite::class_record, &ComputationLayer::class_record},
};

// Reduces the layer's outputs to those in `kept`, which lists old port numbers in their new order.
// With {0, 2}, port 2 becomes port 1 and port 1 disappears. All the checks come before the first
// edit, so a refusal leaves graph and layer unchanged.
void RecurrentLayer::keep_outputs(AIGraph& graph, const std::vector<int>& kept, const std::string& what) {
    const AILayerPtr self = graph.get_layer_ptr(this);
    // The new number is the port's place in `kept`; nullopt means the output is dropped.
    auto new_port = [&](int p) -> std::optional<int> {
        const auto it = std::find(kept.begin(), kept.end(), p);
        if (it == kept.end()) return std::nullopt;
        return static_cast<int>(it - kept.begin());
    };
    const ShapeList old_shapes = get_shapes(Direction::OUTPUT, Implementation::DL);
    ShapeList kept_shapes;
    AIFormatMap out_formats;
    for (std::size_t q = 0; q < kept.size(); ++q) {
        const auto o = static_cast<std::size_t>(kept[q]);
        if (o >= old_shapes.size() || !old_shapes[o])
            throw IndexError(fmt::format("{}: output {} is used but the layer has {} output(s)", what, o, old_shapes.size()));
        // Read under the old port number and stored under the new one; the layer's own formats are
        // still untouched at this point.
        const std::string key = fmt::format("out_{}", o);
        out_formats.insert_or_assign(fmt::format("out_{}", q), has_format(key) && get_format(key)
                                                                   ? get_format(key)
                                                                   : AIFormat::get_default_float32());
        kept_shapes.push_back(old_shapes[o]);
    }
    // An output that still has a reader must not be dropped, as its edge would have no port to
    // move to.
    for (const auto& [succ, order] : graph.get_successor_layers_with_ports(self))
        if (!new_port(order.first))
            throw ValueError(fmt::format("{}: output {} has a reader but is not among the outputs the model uses", what,
                                         order.first));
    for (const auto& o : graph.get_output_layers())
        if (o.first == self && !new_port(o.second))
            throw ValueError(fmt::format("{}: output {} is a graph output but not among the outputs the model uses",
                                         what, o.second));
    // Planned; now the edits: removals first, then the additions.
    std::vector<LayerWithPorts> moved;
    for (const auto& [succ, order] : graph.get_successor_layers_with_ports(self)) {
        // Always holds a value, since the loop above threw for any reader of a dropped port.
        const int q = *new_port(order.first);
        if (q == order.first) continue;
        graph.remove_edge_order(self, succ, order);
        moved.push_back({succ, {q, order.second}});
    }
    // Only now are the renumbered edges added, when no edge with an outdated port number is left
    // on a moved output.
    for (const auto& [succ, order] : moved) graph.add_edge(self, succ, order.first, order.second);
    std::vector<LayerOutput> network_outputs = graph.get_output_layers();
    // Graph outputs refer to the layer by port as well, so they need the same renumbering as the
    // edges.
    for (auto& o : network_outputs)
        if (o.first == self) o.second = *new_port(o.second);
    graph.set_output_layers(std::move(network_outputs));
    std::vector<std::string> old_keys;
    for (const auto& [k, f] : get_formats())
        if (k.rfind("out_", 0) == 0) old_keys.push_back(k);
    // All old output formats go before the new ones are set, or surplus keys would remain: with
    // `kept` {2}, out_1 and out_2 must vanish and only out_0 is left.
    for (const auto& k : old_keys) pop_format(k);
    for (const auto& [k, f] : out_formats) set_format(k, f);
    set_shapes(kept_shapes, Direction::OUTPUT, Implementation::DL);
}

// The two levels of optional differ: an empty outer one means the layer gives no answer of its
// own, an empty inner one means it answers that the port has no such axis. A layer that is not
// recurrent gives the former.
std::optional<std::optional<AIShapeMap>> kernel_samples_axis(const AILayer& layer, int port) {
    const auto* recurrent = dynamic_cast<const RecurrentLayer*>(&layer);
    return recurrent ? recurrent->own_samples_axis(port) : std::nullopt;
}

// Answers only for a layer that has a direction, does not hold its weights and runs with a batch
// above one. Then an axis is named only for onnx_layout 1, where the batch comes first.
std::optional<std::optional<AIShapeMap>> RecurrentLayer::own_samples_axis(int port) const {
    // Only the kernels of the ONNX operator's layout, which take the batch as the model gives it;
    // an ONNX LSTM on the kernels of one sample has a batch of one.
    if (get_attribute("direction", Value()).is_none() || get_attribute("held_weights", Value(false)).truthy() ||
        get_attribute("runtime_batch", Value(std::int64_t{1})).as_int() <= 1)
        return std::nullopt;
    if (get_attribute("onnx_layout", Value(std::int64_t{0})).as_int() != 1) return std::optional<AIShapeMap>{};
    const ShapeList& shapes = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (port < 0 || static_cast<std::size_t>(port) >= shapes.size() || !shapes[static_cast<std::size_t>(port)])
        return std::optional<AIShapeMap>{};
    // The model's first axis: behind the batch of one the batch rewrite put in front, if any.
    const AIShape& s = *shapes[static_cast<std::size_t>(port)];
    // With {BATCH 1, H 4, CH 16} the leading batch of one is passed over and H is the answer; with
    // {BATCH 4, CH 16} it is BATCH itself.
    const std::size_t first = s.size() > 1 && s.get_shape_map()[0] == AIShapeMap::BATCH && s.get_values()[0] == 1 ? 1 : 0;
    // The channel axis is never named as the samples axis; the answer is then "none".
    if (first >= s.size() || s.get_shape_map()[first] == AIShapeMap::CH) return std::optional<AIShapeMap>{};
    return std::optional<AIShapeMap>{s.get_shape_map()[first]};
}

// The sizes are paired with the axes by position, so the caller passes four of them, with the one
// for the channel last.
AIShapePtr RecurrentLayer::two_direction_sequence_shape(const ShapeValues& sizes) {
    using M = AIShapeMap;
    return std::make_shared<AIShape>(sizes, ShapeMap{M::D, M::H, M::W, M::CH});
}

// 0 for a cell outside a stack, 1 for the first cell named in state_stack, 2 for another one. With
// {a, b, c}, a has role 1 and b and c have role 2.
std::int64_t stacked_state_role(const AILayer& cell) {
    const Value cells = cell.get_attribute("state_stack", Value());
    if (!cells.is_list() || cells.as_list().empty()) return 0;
    return cells.as_list().front().as_string() == cell.get_name() ? 1 : 2;
}

// Builds address expressions for the state tensors of other cells in the stack. With {a, b, c},
// cell a gets those of b and c in that order, while b and c each get only that of a. The other
// cells must already have their state tensors.
std::vector<std::string> stacked_state_refs(const AILayer& cell, AIGraph& graph) {
    const std::int64_t role = stacked_state_role(cell);
    if (role == 0) return {};
    std::vector<std::string> refs;
    for (const Value& v : cell.get_attribute("state_stack").as_list()) {
        const std::string& name = v.as_string();
        if (name == cell.get_name()) continue;
        const auto found = graph.get_layers([&](const AILayer& l) { return l.get_name() == name; });
        // A name must match exactly one layer; none or several leave `states` empty and end in the
        // error below.
        const auto states = found.size() == 1 ? found.front()->get_states_tensors(graph) : std::vector<AITensorPtr>{};
        if (states.empty())
            throw AssertionError(fmt::format("internal error: {}: the stacked cell {} has no state tensor", cell.get_name(), name));
        refs.push_back("&" + states.front()->get_name());
        // For role 2 the first name in the list is another cell, the head of the stack, and its
        // state is the only one needed.
        if (role == 2) break;
    }
    return refs;
}

}  // namespace corvane
