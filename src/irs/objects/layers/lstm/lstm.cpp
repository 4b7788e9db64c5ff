#include "irs/objects/layers/lstm/lstm.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_lstm(AILayerDescription d) {
    d.layer_type = AILayerType::LSTM;
    return d;
}

bool flag(const AILayer& layer, const char* name) { return layer.get_attribute(name, Value(false)).truthy(); }

}  // namespace

std::int64_t Lstm::sequence_count(const AIShape& in) {
    // A batch above one made a D axis right behind the batch of one counts with it.
    const ShapeMap& m = in.get_shape_map();
    std::int64_t n = in.get_value(AIShapeMap::BATCH, 1);
    if (m.size() == 4 && m[0] == AIShapeMap::BATCH && m[1] == AIShapeMap::D) n *= in.get_values()[1];
    return n;
}

namespace {

// The model's (steps, batch, features) of a time-major input: a leading batch of one that the
// batch-of-one rewrite put in front (the steps then behind it) dropped.
ShapeValues time_major_sizes(const AIShape& in) {
    const ShapeValues& v = in.get_values();
    if (v.size() == 4 && in.get_shape_map().front() == AIShapeMap::BATCH && v.front() == 1)
        return ShapeValues(v.begin() + 1, v.end());
    return v;
}

}  // namespace

bool Lstm::time_major() const { return get_attribute("time_major", Value(false)).truthy(); }

std::int64_t Lstm::sequences_of(const AIShape& in) const {
    if (!time_major()) return sequence_count(in);
    const ShapeValues v = time_major_sizes(in);
    return v.size() == 3 ? v[1] : 1;
}

const std::vector<std::string>& Lstm::mandatory_attribute_names() {
    static const std::vector<std::string> names = {
        "activation_nl", "go_backwards", "n_features", "num_units", "out_nl",   "recurrent_nl", "return_sequences",
        "return_state",  "return_cell",  "stateful",   "use_bias",  "cell_clip", "group_weights"};
    return names;
}

// The last four carry what the integer kernel needs and the weights do not: the formats of the
// state inputs and the scale of each gate's bias.
const std::vector<std::string>& Lstm::optional_attribute_names() {
    static const std::vector<std::string> names = {
        "reverse_seq",   "outputs_mode",   "num_outputs",      "activation_param",  "recurrent_param",
        "out_param",     "use_initial_c",  "use_initial_h",    "use_peepholes",     "lstm_index",
        "direction",     "activation_alpha", "activation_beta", "hidden_state_format", "cell_state_format",
        "gate_bias_scales", "peephole_inputs", "c_compliant", "onnx_inputs", "keras_output_ports",
        "runtime_weights", "runtime_batch", "onnx_layout", "runtime_activations", "operand_sizes", "time_major",
        "step_mask", "zero_masked_output", "initial_state_inputs", "state_stack"};
    return names;
}

const std::vector<std::string>& Lstm::gate_weight_names() {
    static const std::vector<std::string> names = {
        "input_input_weights",     "input_forget_weights",     "input_cell_weights",     "input_output_weights",
        "recurrent_input_weights", "recurrent_forget_weights", "recurrent_cell_weights", "recurrent_output_weights"};
    return names;
}

Lstm::Lstm(AILayerDescription description)
    : AILayer(as_lstm(std::move(description)), mandatory_attribute_names(), optional_attribute_names()) {
    cell_factor_ = 4;
}

int Lstm::_get_output_tensors_number() const {
    return static_cast<int>(get_attribute("num_outputs", Value(1)).as_int());
}

std::vector<std::string> Lstm::_get_param_names() const {
    std::vector<std::string> names;
    // Weights given at run time are inputs, not parameters.
    if (has_runtime_weights()) return names;
    if (get_attribute("group_weights").truthy())
        names = {"kernel", "recurrent"};
    else
        names = gate_weight_names();
    const bool a = get_attribute("activation_param", Value()).truthy();
    const bool r = get_attribute("recurrent_param", Value()).truthy();
    const bool o = get_attribute("out_param", Value()).truthy();
    if (a) names.emplace_back("activation_params");
    if (r) names.emplace_back("recurrent_params");
    if (o) names.emplace_back("out_params");
    if (get_attribute("use_bias").truthy()) names.emplace_back("bias");
    if (flag(*this, "use_initial_h")) names.emplace_back("initial_h");
    if (flag(*this, "use_initial_c")) names.emplace_back("initial_c");
    if (flag(*this, "use_peepholes")) names.emplace_back("peepholes");
    return names;
}

std::optional<ValueMap> Lstm::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    const std::int64_t units = get_attribute("num_units").as_int();
    const Value features = get_attribute("n_features");
    ai_assert(!features.is_none(), fmt::format("LSTM {}: the number of features is not known yet", get_name()));
    const AIShape& in = *in_shapes.at(0);
    // The time axis: the axis after the batch (H in a batch-first input).
    const std::int64_t sequences = has_runtime_weights() ? 1 : sequences_of(in);
    const std::size_t t_pos = in.get_shape_map().front() != AIShapeMap::BATCH ? 0
                              : sequences > 1 && in.get_value(AIShapeMap::BATCH) == 1 ? 2
                                                                                      : 1;
    const std::int64_t steps = time_major() ? time_major_sizes(in).at(0) : in.get_values().at(t_pos);
    std::int64_t macc = ((units + features.as_int()) * 4 + 5) * steps * units * sequences;
    // The run-time-weights kernel runs every sample of the batch and both directions.
    if (has_runtime_weights()) {
        const Value dir = get_attribute("direction");
        macc *= get_attribute("runtime_batch", Value(std::int64_t{1})).as_int() *
                (dir.is_string() && dir.as_string() == "bidirectional" ? 2 : 1);
    }
    return _to_complexity(macc);
}

AILayer::ComputedShapes Lstm::compute_shapes(AIGraph*, const ShapeList& input_shapes, const std::optional<ValueArrays>& values) {
    if (input_shapes.empty() || !input_shapes[0]) throw IndexError(fmt::format("LSTM {}: no input shape", get_name()));
    if (detect_runtime_weights(input_shapes, values)) return compute_runtime_weight_shapes(input_shapes);
    refuse_unabsorbed_onnx_weights(input_shapes, values);
    ShapeList inputs = input_shapes;
    // An ONNX LSTM's input is (steps, batch, features) by position, whatever axes the importer
    // gave those sizes: read as such, a batch above one is never taken for the steps.
    const bool onnx_layout = !get_attribute("direction", Value()).is_none();
    if (onnx_layout && inputs[0]->size() == 3 && inputs[0]->get_shape_map().back() == AIShapeMap::CH) {
        const ShapeValues& v = inputs[0]->get_values();
        if (v[1] != 1)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: LSTM {}: a batch of {} (input of {} steps, batch {}, "
                                                  "{} features; only a batch of 1 is supported)",
                                                  get_name(), v[1], v[0], v[1], v[2]));
        inputs[0] = std::make_shared<AIShape>(v, ShapeMap{AIShapeMap::H, AIShapeMap::BATCH, AIShapeMap::CH});
    }
    const AIShape& in = *inputs[0];
    if (get_attribute("n_features").is_none()) set_attribute("n_features", Value(in.get_values().back()));
    const AIGraph* graph = _graph();
    const bool channel_last = !(graph && graph->get_channel_first());
    if (time_major()) return compute_time_major_shapes(in, channel_last);
    if (!in.has_axis(AIShapeMap::BATCH))
        throw NotImplementedError(fmt::format("LSTM {}: an input without batch axis ({})", get_name(), in.str()));
    // Several sequences in one run (a fixed batch above one, held as a D axis behind the batch of
    // one once that is added): the kernels run each from the initial state, one after another, or
    // a stateful layer's each from its own state.
    const std::int64_t sequences = sequence_count(in);
    const bool relabelled = in.get_value(AIShapeMap::BATCH) == 1 && sequences > 1;
    if (sequences > 1 && !(channel_last && get_attribute("direction", Value()).is_none() &&
                           in.get_shape_map().front() == AIShapeMap::BATCH))
        throw NotImplementedError(fmt::format("LSTM {}: a batch of {} (only a batch of 1 is supported)", get_name(),
                                              sequences));
    const std::int64_t batch = sequences;
    const Value dir = get_attribute("direction", Value(""));
    const std::string direction = dir.is_string() ? dir.as_string() : "";
    int dirs = 0;
    if (direction == "bidirectional")
        dirs = 2;
    else if (direction == "forward" || direction == "reverse")
        dirs = 1;
    else if (!direction.empty())
        throw AssertionError(fmt::format("Unexpected direction {}", direction));
    const std::size_t t_pos = in.get_shape_map().front() == AIShapeMap::BATCH ? (relabelled ? 2 : 1) : 0;
    const std::int64_t seq = in.get_values().at(t_pos);
    const std::int64_t hidden = get_attribute("num_units").as_int();
    using M = AIShapeMap;
    AIShapePtr y, yh, yc;
    if (channel_last && dirs == 0) {
        y = std::make_shared<AIShape>(ShapeValues{batch, seq, hidden}, ShapeMap{M::BATCH, M::H, M::CH});
        yh = std::make_shared<AIShape>(ShapeValues{batch, hidden}, ShapeMap{M::BATCH, M::CH});
        yc = std::make_shared<AIShape>(ShapeValues{batch, hidden}, ShapeMap{M::BATCH, M::CH});
    } else {
        // A channel-first graph without a direction still has one direction.
        const std::int64_t d = dirs == 0 ? 1 : dirs;
        if (channel_last) {
            y = std::make_shared<AIShape>(ShapeValues{seq, d, batch, hidden}, ShapeMap{M::H, M::W, M::BATCH, M::CH});
            yh = std::make_shared<AIShape>(ShapeValues{d, batch, hidden}, ShapeMap{M::H, M::BATCH, M::CH});
            yc = std::make_shared<AIShape>(ShapeValues{d, batch, hidden}, ShapeMap{M::H, M::BATCH, M::CH});
        } else {
            y = std::make_shared<AIShape>(ShapeValues{seq, d, batch, hidden}, ShapeMap{M::CH, M::H, M::BATCH, M::W});
            yh = std::make_shared<AIShape>(ShapeValues{d, batch, hidden}, ShapeMap{M::CH, M::BATCH, M::H});
            yc = std::make_shared<AIShape>(ShapeValues{d, batch, hidden}, ShapeMap{M::CH, M::BATCH, M::H});
        }
    }
    // The relabelled form of each output, as the batch-of-one rewrite makes it.
    if (relabelled)
        for (AIShapePtr* s : {&y, &yh, &yc}) *s = std::make_shared<AIShape>((*s)->add_batch_one(channel_last));
    const bool seqs = get_attribute("return_sequences").truthy();
    ComputedShapes out;
    if (seqs || dirs != 0) out.output_shapes.push_back(y);
    // A Keras layer that returns its states after the sequence gives the last hidden state too.
    if (!seqs || dirs != 0 || get_attribute("return_state").truthy()) out.output_shapes.push_back(yh);
    if (get_attribute("return_state").truthy() || dirs != 0) out.output_shapes.push_back(yc);
    if (inputs[0] != input_shapes[0]) out.input_shapes = inputs;
    return out;
}

AILayer::ComputedShapes Lstm::compute_time_major_shapes(const AIShape& in, bool channel_last) {
    using M = AIShapeMap;
    const ShapeValues v = time_major_sizes(in);
    const std::int64_t hidden = get_attribute("num_units").as_int();
    if (!channel_last || v.size() != 3 || in.get_shape_map().front() != M::BATCH)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: LSTM {}: a time-major input of shape {} (steps, batch, "
                                              "features expected)",
                                              get_name(), in.str()));
    // The rewrite's leading one is told from a model batch of one by the steps it moved behind
    // it; a single step over a batch above one leaves nothing to tell them apart by.
    const bool behind_one = in.size() == 4;
    if (v[0] == 1 && v[1] > 1)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: LSTM {}: a time-major sequence of one step over a "
                                              "batch of {}",
                                              get_name(), v[1]));
    if (v[2] != get_attribute("n_features").as_int())
        throw InvalidModelError(fmt::format("LSTM {}: an input of {} features where the weights take {}", get_name(), v[2],
                                            get_attribute("n_features").as_int()));
    // The shapes as the model gives them, then as the batch-of-one rewrite holds them.
    AIShapePtr y = std::make_shared<AIShape>(ShapeValues{v[0], v[1], hidden}, ShapeMap{M::BATCH, M::H, M::CH});
    AIShapePtr yh = std::make_shared<AIShape>(ShapeValues{v[1], hidden}, ShapeMap{M::BATCH, M::CH});
    AIShapePtr yc = std::make_shared<AIShape>(ShapeValues{v[1], hidden}, ShapeMap{M::BATCH, M::CH});
    if (behind_one)
        for (AIShapePtr* s : {&y, &yh, &yc}) *s = std::make_shared<AIShape>((*s)->add_batch_one(channel_last));
    const bool seqs = get_attribute("return_sequences").truthy();
    const bool state = get_attribute("return_state").truthy();
    ComputedShapes out;
    if (seqs) out.output_shapes.push_back(y);
    if (!seqs || state) out.output_shapes.push_back(yh);
    if (state) out.output_shapes.push_back(yc);
    return out;
}

bool Lstm::input_can_be_removed(const std::vector<int>& input_index) const {
    // The run-time-weights kernel reads its constant operands as inputs.
    if (input_index.empty() || has_runtime_weights()) return false;
    for (int i : input_index)
        if (i == 0) return false;
    return true;
}

// A zero bias where the model has none; peepholes stay absent (the kernels take the empty slot
// as zeros, so no zero bytes go into the weights).
bool Lstm::add_missing_parameters() {
    if (get_attribute("use_bias").truthy() || has_runtime_weights()) return false;
    const std::int64_t units = get_attribute("num_units").as_int();
    ParamList params = get_params();
    const std::vector<std::string> before = get_param_names();
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::zeros({4 * units}))));
    // The bias goes in front of initial_h, initial_c and peepholes.
    std::size_t at = 0;
    for (const auto& n : before)
        if (n != "initial_h" && n != "initial_c" && n != "peepholes") ++at;
    params.insert(params.begin() + static_cast<std::ptrdiff_t>(std::min(at, params.size())), rec);
    set_format("bias", AIFormat::get_default_float32());
    // Added once the C formats are chosen: the float kernel reads a float bias.
    if (has_format("c_out_0")) set_format("c_bias", AIFormat::get_default_float32());
    get_weight_shapes(Implementation::DL)
        .insert_or_assign("bias", std::make_shared<AIShape>(ShapeValues{4 * units}, ShapeMap{AIShapeMap::CH}));
    WeightShapes& c_shapes = get_weight_shapes(Implementation::C);
    if (!c_shapes.empty())
        c_shapes.insert_or_assign("bias", std::make_shared<AIShape>(ShapeValues{4 * units}, ShapeMap{AIShapeMap::CH}));
    set_attribute("use_bias", Value(true));
    set_params(std::move(params));
    return true;
}

}  // namespace corvane
