// C side of the LSTM: the kernel choice, the C formats and shapes, the parameter record and its
// flags, scratch and state buffers, the weights list with its fixed slots, the grouping of the
// gate matrices for the float kernel (TFLite) and their splitting for the integer one (ONNX).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

// Bits that _render_layer ORs into the layer's "c_layer_flags" tag. A stateful layer has an init
// and a destroy function, so it gets 0x1 | 0x4 | 0x1000000 = 0x1000005; a stateless one gets 0x0.
constexpr unsigned kHasInit = 0x1, kHasDestroy = 0x4, kIsStateful = 0x1000000;

// A C float literal that reads back the same double: "10.0", "3e+38".
std::string c_float_text(double v) {
    // fmt writes the shortest text that reads back the same, so 10.0 comes out as "10" and needs
    // ".0" to be a floating literal in C. The 'n' in the search set keeps "nan" and "inf" from
    // getting a suffix.
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

void debug(const AILayer& layer, const std::string& text) {
    if (Logger* l = layer.get_logger()) l->debug(text);
}

bool flag_set(const AILayer& layer, const char* name) { return layer.get_attribute(name, Value(false)).truthy(); }

// The exponent p of a scale 2^p, none for another scale.
std::optional<int> cell_scale_log2(double scale) {
    // Written as a negated comparison so that NaN is turned away together with zero and negative
    // scales.
    if (!(scale > 0.0)) return std::nullopt;
    int e = 0;
    // frexp splits the scale into a mantissa in [0.5, 1) and an exponent, and the mantissa is
    // exactly 0.5 just for powers of two. For 0.00048828125 it gives 0.5 and e = -10, so the
    // result is -11; for 0.75 the mantissa is 0.75 and there is no result.
    if (std::frexp(scale, &e) != 0.5) return std::nullopt;
    return e - 1;
}

bool given(const Value& v) {
    if (v.is_none()) return false;
    return v.truthy();
}

}  // namespace

// Returns an empty text when the formats suit an integer kernel, otherwise the reason they don't.
// check_c_implementation uses it both as the switch between the kernels and as the text of its
// errors and warning, so it must not throw for a mere mismatch.
std::string Lstm::int8_refusal() const {
    const AIFormatPtr& in = get_format("in_0");
    // 8-bit activations, or 16-bit ones with 8-bit weights (the 16x8 kernel).
    const int bits = in->is_quantized_integer(16) ? 16 : 8;
    // The input sets the width that the output must share. A float input takes the 8-bit branch,
    // fails here, and so leads to the float kernel.
    if (!in->is_quantized_integer(bits)) return fmt::format("input format {}", in->str());
    const AIFormatPtr& out = get_format("out_0");
    if (!out->is_quantized_integer(bits)) return fmt::format("output format {}", out->str());
    std::string why;
    for (const auto& name : get_param_names()) {
        // Peephole formats are not judged here; check_c_implementation refuses an integer layer
        // with peephole inputs by itself.
        if (name == "peepholes") continue;
        const AIFormatPtr& f = get_format(name);
        // This inner width is the parameter's own and hides the activations' one: the bias must be
        // 32-bit and the other parameters 8-bit, whether the activations have 8 or 16 bits.
        const int bits = name == "bias" ? 32 : 8;
        // The first mismatch is the one reported; later ones don't overwrite it.
        if (!f->is_quantized_integer(bits) && why.empty())
            why = fmt::format("parameter {} format {} (a quantised {}-bit integer is needed)", name, f->str(), bits);
    }
    return why;
}

// Settles which kernel runs by fixing the C-side formats: get_c_functions, render_scratch and
// resize_weights later read "c_out_0" rather than decide again. The cases are tried in order:
// weights given at run time, a step mask, the integer kernels, then the float kernel. In each, the
// formats are set before the activation shapes and the weight shapes.
void Lstm::check_c_implementation(const OptimizationObjective*, Context* context) {
    if (has_runtime_weights()) {
        // The run-time-weights kernel is float: its operands must be float tensors, but for the
        // sequence lengths (int32).
        const std::vector<int> positions = runtime_input_positions();
        std::string lengths_key;
        for (std::size_t port = 0; port < positions.size(); ++port)
            if (positions[port] == 4) lengths_key = fmt::format("in_{}", port);
        for (const auto& [key, f] : get_formats()) {
            // The trailing underscore matters: parameter keys such as "input_input_weights" start
            // with "in" but not with "in_", and C-side keys start with "c_", so both are passed
            // over.
            if (key.rfind("in_", 0) != 0 && key.rfind("out_", 0) != 0) continue;
            if (key == lengths_key) {
                if (!f || f->get_numpy_format() != "int32")
                    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: LSTM {}: sequence lengths of format {} "
                                                          "(only int32)",
                                                          get_name(), f ? f->str() : "none"));
                continue;
            }
            if (f && !f->is_float())
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: LSTM {}: weights given at run time with the "
                                                      "{} format {} (only float)",
                                                      get_name(), key, f->str()));
        }
        set_all_float();
        // Comes after set_all_float so that the int32 format is the one left on the C side for the
        // lengths.
        if (!lengths_key.empty()) set_format("c_" + lengths_key, get_format(lengths_key));
        _set_c_activation_shapes();
        // This kernel takes its weights from its inputs, so no C weight shapes are kept;
        // update_tensor_chain likewise leaves the weights list alone.
        get_weight_shapes(Implementation::C).clear();
        take_placeholder_c_layouts();
        return;
    }
    if (get_attribute("step_mask", Value(false)).truthy()) {
        // A Keras layer that skips masked steps (the float kernel only): the mask, its last
        // input, is read as it is.
        const std::string key = fmt::format("in_{}", get_shapes(Direction::INPUT).size() - 1);
        const AIFormatPtr m = get_format(key);
        if (!get_format("in_0")->is_float() || !m ||
            (m->get_numpy_format() != "int32" && m->get_numpy_format() != "float32"))
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: LSTM {}: a step mask over an input of format {} "
                                                  "(only float), the mask of format {} (only int32 or float32)",
                                                  get_name(), get_format("in_0")->str(), m ? m->str() : "none"));
        set_all_float();
        // Set after set_all_float for the same reason as the sequence lengths above: the mask
        // keeps its own int32 or float32 format.
        set_format("c_" + key, m);
        _set_c_activation_shapes();
        set_c_weight_shapes();
        return;
    }
    const bool int8_input = get_format("in_0")->is_quantized_integer(8);
    const bool wide = get_format("in_0")->is_quantized_integer(16);
    // One text drives three outcomes: for a 16-bit input a reason is an error, an empty text
    // selects an integer kernel, and for other inputs a reason leads on to the float kernel.
    const std::string refusal = int8_refusal();
    if (wide && !refusal.empty())
        // No float fallback: it would read the 16-bit codes and the gate matrices' own scales wrongly.
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: 16x8 LSTM {}: {}", get_name(), refusal));
    // From here on the formats fit, so an unsupported option throws instead of falling through to
    // the float kernel. Nothing is written to the layer until the last check in this block has
    // passed.
    if (refusal.empty()) {
        // What the integer kernel computes exactly as the framework does, and nothing else.
        const Value peep = get_attribute("peephole_inputs", Value());
        if (peep.is_list())
            for (const Value& p : peep.as_list())
                if (p.truthy())
                    throw NotImplementedError(fmt::format("int8 LSTM {} with peephole weights", get_name()));
        for (const char* k : {"activation_nl", "out_nl"}) {
            // An activation that is not a string is refused too, as it can't be shown to be tanh.
            const Value a = get_attribute(k);
            if (!a.is_string() || a.as_string() != "tanh")
                throw NotImplementedError(fmt::format("int8 LSTM {} with activation {} (only tanh)", get_name(), a.str()));
        }
        if (get_attribute("go_backwards").truthy() || get_attribute("reverse_seq", Value(false)).truthy())
            throw NotImplementedError(fmt::format("int8 LSTM {} running backwards", get_name()));
        if (wide && get_attribute("stateful").truthy())
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: 16x8 LSTM {} keeping its state between runs", get_name()));
        if (flag_set(*this, "use_initial_h") || flag_set(*this, "use_initial_c") ||
            get_attribute("initial_state_inputs", Value(false)).truthy())
            throw NotImplementedError(fmt::format("int8 LSTM {} with initial states", get_name()));
        // An ONNX layer's grouped weights are cut into the gate matrices when they are resized.
        const Context* run = context ? context : _context();
        // Grouped weights pass here just when resize_weights will later cut them up with
        // split_grouped_weights, which it does for ONNX networks. The caller's context wins over
        // the layer's own; with neither, no split is expected and grouped weights are refused.
        const bool split_later = run && run->net_type == "onnx" && !get_attribute("direction", Value()).is_none();
        // Ten is the 8 gate matrices, the bias and the peepholes.
        if ((get_attribute("group_weights").truthy() && !split_later) || get_param_names().size() > 10)
            throw NotImplementedError(fmt::format("int8 LSTM {} with other parameters than 8 gate matrices, bias and "
                                                  "peepholes", get_name()));
        const Value cell = get_attribute("cell_state_format", Value());
        // The format is a list of three whose first two entries are the type name and the scale.
        // The last term tests whether an exponent exists, not its value, so a scale of 1.0
        // (exponent 0) is accepted.
        const bool cell_ok = cell.is_list() && cell.as_list().size() == 3 && cell.as_list()[0].is_string() &&
                             cell.as_list()[0].as_string() == "int16" && cell_scale_log2(cell.as_list()[1].as_double());
        if (!cell_ok)
            throw NotImplementedError(fmt::format(
                "int8 LSTM {}: the cell state format is not known as int16 at a power-of-two scale", get_name()));
        if (get_format("out_0")->get_format_type() != AIFormatType::SIGNED)
            throw NotImplementedError(fmt::format("int8 LSTM {} with an unsigned output", get_name()));
        // The C side takes over the quantised formats, which is what makes get_c_functions pick
        // one of the integer kernels from "c_out_0".
        _keep_original_formats();
        _set_c_activation_shapes();
        set_c_weight_shapes();
        return;
    }
    // The float kernel reads real values: constants held as integer codes would need each gate's
    // own scale (one a matrix, one a gate's bias), which no step turns them into.
    if (int8_input) {
        const std::vector<std::string> names = get_param_names();
        for (std::size_t i = 0; i < names.size(); ++i) {
            const NdArrayPtr& held = get_params().at(i)->at("values").as_array();
            // Values already held as Float32 can go to the float kernel even under a quantised
            // format, and a parameter with no array is passed over. What stops the layer is
            // integer data whose format says it is quantised.
            if (held && held->dtype() != DType::Float32 && !get_format(names[i])->is_float())
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: int8 LSTM {} on the float kernel, which reads no integer codes (its {} holds {} "
                    "codes); the integer kernel refuses its {}",
                    get_name(), names[i], dtype_name(held->dtype()), refusal));
        }
    }
    // An int8 model that runs in float gives other numbers than the integer reference: say so.
    if (int8_input)
        if (Logger* log = get_logger())
            log->warning(fmt::format("LSTM {} falls back to the float kernel: {}", get_name(), refusal));
    // Makes "c_out_0" float, so the forward function becomes forward_lstm, the scratch is counted
    // in floats, and no integer cell scale is rendered.
    set_all_float();
    _set_c_activation_shapes();
    set_c_weight_shapes();
}

// Derives the C weight shapes from the framework's, for the parameters the layer has now. It must
// run again whenever the parameters change, as split_grouped_weights does. The new map is built
// aside, so a missing shape raises an error before the old map is touched.
void Lstm::set_c_weight_shapes() {
    WeightShapes c_shapes;
    const WeightShapes& dl = get_weight_shapes(Implementation::DL);
    for (const auto& name : get_param_names()) {
        const AIShapePtr& s = dl.at(name);
        ai_assert(s != nullptr, fmt::format("LSTM {}: parameter {} has no weight shape", get_name(), name));
        const ShapeMap& m = s->get_shape_map();
        // A two-axis shape of BATCH and CH is really a vector, so it loses its batch axis. It is
        // tested before the general two-axis case, which asks for a CH_IN that this shape lacks.
        if (m.size() == 2 && m == ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH}) {
            c_shapes.insert_or_assign(name, std::make_shared<AIShape>(ShapeValues{s->get_value(AIShapeMap::CH)},
                                                                      ShapeMap{AIShapeMap::CH}));
        } else if (m.size() == 2) {
            // The values are fetched by axis name, so the result is output channels first whatever
            // order the framework has: a gate matrix with CH_IN = 16 and CH = 32 becomes (32, 16).
            c_shapes.insert_or_assign(
                name, std::make_shared<AIShape>(s->get_values({AIShapeMap::CH, AIShapeMap::CH_IN}),
                                                ShapeMap{AIShapeMap::CH, AIShapeMap::CH_IN}));
        } else {
            c_shapes.insert_or_assign(name, s);
        }
    }
    // Replacing the whole map also drops shapes of parameters that no longer exist, such as
    // "kernel" after a split.
    get_weight_shapes(Implementation::C) = std::move(c_shapes);
}

// Returns four texts, the second being the forward function and the last the capabilities as JSON,
// which _render_layer parses back. It relies on the C formats, so check_c_implementation has to
// have run.
std::vector<std::string> Lstm::get_c_functions() const {
    const AIFormatPtr& out = get_format("c_out_0");
    std::string forward;
    // Tested before the format, because a layer with run-time weights also has a float output and
    // would otherwise get forward_lstm.
    if (has_runtime_weights())
        forward = "forward_lstm_onnx";
    else if (out->get_format_type() == AIFormatType::FLOAT)
        forward = "forward_lstm";
    else if (out->is_quantized_integer(8))
        forward = "forward_lstm_is8os8ws8";
    else if (out->is_quantized_integer(16))
        forward = "forward_lstm_is16os16ws8";
    else
        throw AssertionError(fmt::format("Unsupported operands type: {}", ai_enum_name(out->get_format_type())));
    const bool stateful = get_attribute("stateful").truthy();
    const double clip = get_attribute("cell_clip").as_double();
    CConf caps = CConf::object();
    // Copies the table from activation names to C function names; render_layer_params looks the
    // layer's activations up in it, next to the special entries added below.
    for (const auto& [k, v] : _nl_func_rnn_map()) caps[k] = v;
    caps["default_out"] = "nl_func_tanh_array_f32";
    caps["cell_clip"] = clip;
    caps["state"] = "NULL";
    // A stateless layer gets no such entries, and that absence is what turns into cleared flags in
    // _render_layer and NULL functions in render_layer_params.
    if (stateful) {
        caps["init"] = "init_lstm";
        caps["destroy"] = "destroy_lstm";
    }
    return {"lstm", forward, "lstm", caps.dump()};
}

CConf Lstm::_render_layer(AIGraph* graph, AILayer& layer, const CConf* layer_node) {
    const CConf caps = CConf::parse(get_c_functions().at(3));
    auto set = [&](const char* k) {
        // A capability counts as set when it is a non-empty string, so a missing key gives no
        // flag.
        return caps.contains(k) && caps[k].is_string() && !caps[k].get<std::string>().empty();
    };
    unsigned flags = 0;
    if (set("init")) flags |= kHasInit;
    if (set("destroy")) flags |= kHasDestroy;
    if (get_attribute("stateful").truthy()) flags |= kIsStateful;
    const std::string hex = fmt::format("0x{:x}", flags);
    debug(*this, fmt::format("  ## lstm layer flags are: {}", hex));
    CConf conf = AILayer::_render_layer(graph, layer, layer_node);
    // The base class builds the record first; the flags then replace whatever it put under this
    // tag.
    conf["tags"]["c_layer_flags"] = hex;
    return conf;
}

// Extends the recurrent base class's fields with those of the LSTM record. The capabilities must
// hold the output activation and "cell_clip", or a KeyError is thrown. After the common fields,
// layers with run-time weights and the others get different sets.
std::pair<std::vector<std::string>, std::vector<CConf>> Lstm::render_layer_params(const CConf& l_caps) {
    // An attribute that is not a string counts as the default activation.
    auto text = [](const Value& v, const char* fallback) { return v.is_string() ? v.as_string() : std::string(fallback); };
    const std::string recurrent =
        _get_rnn_caps(l_caps, text(get_attribute("recurrent_nl", Value("default_activation")), "default_activation"));
    const std::string out_name = text(get_attribute("out_nl", Value("default_activation")), "default_activation");
    if (!l_caps.contains(out_name)) throw KeyError(fmt::format("'{}'", out_name));
    const std::string out_nl = l_caps.at(out_name).get<std::string>();
    if (!l_caps.contains("cell_clip")) throw KeyError("'cell_clip'");
    const CConf& clip = l_caps.at("cell_clip");
    // A numeric clip is written as a C floating literal, so 10 becomes "10.0"; another kind of
    // value is passed on as its JSON text.
    const std::string clip_text = clip.is_number() ? c_float_text(clip.get<double>()) : clip.dump();
    auto cap = [&](const char* k) {
        return l_caps.contains(k) && l_caps[k].is_string() ? l_caps[k].get<std::string>() : std::string("NULL");
    };
    auto [strings, arrays] = RecurrentLayer::render_layer_params(l_caps);
    const std::string return_state = get_attribute("return_cell", Value(false)).truthy() ? "true" : "false";
    for (auto& s : _render_scalar({"return_state", "out_nl", "recurrent_nl", "cell_clip"},
                                  {return_state, out_nl, recurrent, clip_text}))
        strings.push_back(std::move(s));
    // The integer kernel's cell scale (0 for the float kernel, which has none).
    int cell_log2 = 0;
    const Value cell = get_attribute("cell_state_format", Value());
    const AIFormatPtr& c_out = get_format("c_out_0");
    // A cell state at scale 2^-11 is rendered as -11. Since 0 is also the exponent of scale 1.0,
    // the field means something just for the integer kernels.
    if ((c_out->is_quantized_integer(8) || c_out->is_quantized_integer(16)) && cell.is_list() && cell.as_list().size() == 3)
        cell_log2 = cell_scale_log2(cell.as_list()[1].as_double()).value_or(0);
    for (auto& s : _render_scalar({"cell_scale_log2"}, {std::to_string(cell_log2)})) strings.push_back(std::move(s));
    // The state handle does not carry the state tensor: get_c_functions puts "NULL" there even for
    // a stateful layer, and the tensor travels in the scratch list that update_tensor_chain
    // extends.
    for (auto& s : _render_scalar({"state", "init", "destroy"},
                                  {fmt::format("AI_HANDLE_PTR({})", cap("state")),
                                   fmt::format("AI_LAYER_FUNC({})", cap("init")),
                                   fmt::format("AI_LAYER_FUNC({})", cap("destroy"))}))
        strings.push_back(std::move(s));
    if (has_runtime_weights()) {
        const Value dir = get_attribute("direction");
        const int dirs = dir.is_string() && dir.as_string() == "bidirectional" ? 2 : 1;
        for (auto& s : _render_scalar({"n_directions", "n_batch", "input_mask", "output_mask", "batch_first"},
                                      {std::to_string(dirs), std::to_string(get_attribute("runtime_batch").as_int()),
                                       fmt::format("0x{:x}u", runtime_input_mask()),
                                       fmt::format("0x{:x}u", runtime_output_mask()),
                                       batch_axis() == 0 ? "true" : "false"}))
            strings.push_back(std::move(s));
        // The second direction's functions and each direction's parameters (the first's
        // functions are the fields above).
        const std::vector<std::array<RuntimeActivation, 3>> acts = runtime_activations();
        std::vector<std::string> reverse, params, counts;
        // The last entry holds the second direction's activations. When there is one entry, it is
        // also the first, and its functions are simply repeated.
        for (std::size_t k = 0; k < 3; ++k) reverse.push_back(_get_rnn_caps(l_caps, acts.back()[k].name));
        for (const auto& dir : acts) {
            std::vector<std::string> p, n;
            for (const RuntimeActivation& a : dir) {
                std::vector<std::string> v;
                if (a.params)
                    for (float x : *a.params) v.push_back(c_float_text(static_cast<double>(x)));
                // Each activation has a row of three numbers, so a longer list can't be rendered.
                if (v.size() > 3)
                    throw AssertionError(fmt::format("LSTM {}: {} parameters of the activation {}", get_name(), v.size(),
                                                     a.name));
                // The count is taken before the padding, since afterwards it would be 3 in each
                // case. It lets a reader of the record tell a given 0.0 from filler: the single
                // parameter 0.5 gives the row {0.5, 0.0, 0.0} and the count 1.
                n.push_back(std::to_string(v.size()));
                while (v.size() < 3) v.emplace_back("0.0");
                p.push_back(fmt::format("{{{}}}", fmt::join(v, ", ")));
            }
            // One brace level for each direction around its three activation rows; the outer
            // braces are added when the field is rendered.
            params.push_back(fmt::format("{{{}}}", fmt::join(p, ", ")));
            counts.push_back(fmt::format("{{{}}}", fmt::join(n, ", ")));
        }
        for (auto& s : _render_scalar({"nl_reverse", "nl_params", "nl_param_count"},
                                      {fmt::format("{{{}}}", fmt::join(reverse, ", ")),
                                       fmt::format("{{{}}}", fmt::join(params, ", ")),
                                       fmt::format("{{{}}}", fmt::join(counts, ", "))}))
            strings.push_back(std::move(s));
    } else {
        // The sequences one run computes (the record's zero default is one).
        const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
        // With no known input shape, one sequence is assumed. This and the fields below are
        // written just when they differ from the record's zero default, so a plain layer's record
        // stays short.
        const std::int64_t sequences = !ins.empty() && ins[0] ? sequences_of(*ins[0]) : 1;
        if (sequences > 1)
            for (auto& s : _render_scalar({"n_batch"}, {std::to_string(sequences)})) strings.push_back(std::move(s));
        if (time_major())
            for (auto& s : _render_scalar({"time_major"}, {"true"})) strings.push_back(std::move(s));
        if (get_attribute("step_mask", Value(false)).truthy())
            for (auto& s : _render_scalar({"step_mask"}, {"true"})) strings.push_back(std::move(s));
        if (get_attribute("zero_masked_output", Value(false)).truthy())
            for (auto& s : _render_scalar({"zero_masked_output"}, {"true"})) strings.push_back(std::move(s));
        if (get_attribute("initial_state_inputs", Value(false)).truthy())
            for (auto& s : _render_scalar({"initial_state_inputs"}, {"true"})) strings.push_back(std::move(s));
        // Role 0 means the layer takes no part in stacked states; another role is written as an
        // unsigned literal, such as "1u".
        if (const std::int64_t role = stacked_state_role(*this))
            for (auto& s : _render_scalar({"state_stack"}, {fmt::format("{}u", role)})) strings.push_back(std::move(s));
    }
    return {strings, arrays};
}

// One buffer, sized by the kernel that "c_out_0" stands for. For 64 units that is 3 * 64 = 192
// bytes for the 8-bit kernel, 2 * 64 = 128 int16 values for the 16x8 one, 128 floats for the float
// kernel and 7 * 64 = 448 floats with run-time weights. The size does not grow with the number of
// sequences.
std::vector<ScratchEntry> Lstm::render_scratch(AIGraph*, Context*, AILayer*) {
    const AIFormatPtr& out = get_format("c_out_0");
    const std::int64_t units = get_attribute("num_units").as_int();
    // The integer kernel's bytes a unit: the int16 cell state and the int8 hidden state; the
    // float kernel's floats: the hidden and the cell state (each kernel computes one unit's gates
    // at a time and refuses less). The run-time-weights kernel keeps its gates too: 7 floats.
    if (out->is_quantized_integer(8))
        return {{std::make_shared<AIShape>(ShapeValues{3 * units}, ShapeMap{AIShapeMap::CH}),
                 std::make_shared<AIFormat>(AIFormat::build_from_numpy("int8"))}};
    // The 16x8 kernel's: the int16 cell and hidden states.
    if (out->is_quantized_integer(16))
        return {{std::make_shared<AIShape>(ShapeValues{2 * units}, ShapeMap{AIShapeMap::CH}),
                 std::make_shared<AIFormat>(AIFormat::build_from_numpy("int16"))}};
    if (out->is_float())
        return {{std::make_shared<AIShape>(ShapeValues{(has_runtime_weights() ? 7 : 2) * units},
                                           ShapeMap{AIShapeMap::CH}),
                 AIFormat::get_default_float32()}};
    throw AssertionError(fmt::format("Unexpected output type: {}", out->str()));
}

// The state lives in its own buffer, apart from the scratch, and a stateless layer has none.
// update_tensor_chain expects a stateful layer to have one and refers to the first.
std::vector<ScratchEntry> Lstm::render_state(AIGraph*, Context*, AILayer*) {
    if (!get_attribute("stateful").truthy()) return {};
    const std::int64_t units = get_attribute("num_units").as_int();
    // One state (h and c) for each sequence of the batch, which goes on from its own.
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const std::int64_t sequences = !ins.empty() && ins[0] ? sequences_of(*ins[0]) : 1;
    // The first of stacked cells keeps their choice of states after its own.
    const std::int64_t choice = stacked_state_role(*this) == 1 ? 1 : 0;
    // With 32 units, 4 sequences and the first role in a stack, this is 2 * 32 * 4 + 1 = 257
    // floats, the last being the choice of states.
    return {{std::make_shared<AIShape>(ShapeValues{2 * units * sequences + choice}, ShapeMap{AIShapeMap::CH}),
             AIFormat::get_default_float32()}};
}

// Brings the weights list to the fixed layout the kernel indexes, with "NULL" in the slots that
// have no tensor. After the k matrices come, in order, the activation, recurrent and output
// parameters, the bias, the initial h and c, and the peepholes: k + 7 slots, so 9 with grouped
// weights and 15 with separate gates.
void Lstm::update_tensor_chain(CConf& layer_conf) {
    // The run-time-weights kernel reads its operands from its inputs: no weights list.
    if (has_runtime_weights()) return;
    CConf& chain = layer_conf.at("tensor_chain");
    CConf& weights = chain.at("weights");
    const std::size_t k = get_attribute("group_weights").truthy() ? 2 : 8;
    // Everything is read and checked first, so a refusal leaves the chain as it was.
    const bool a = given(get_attribute("activation_param")), r = given(get_attribute("recurrent_param")),
               o = given(get_attribute("out_param"));
    // The bias slot k + 3 is the one that never gets a "NULL" below, so a list without a bias
    // would shift the slots after it.
    if (!given(get_attribute("use_bias", Value(false)))) throw AssertionError("Bias must be added by add missing parameters");
    const bool p = given(get_attribute("use_peepholes", Value(false)));
    const bool h = given(get_attribute("use_initial_h", Value(false))), c = given(get_attribute("use_initial_c", Value(false)));
    const bool stateful = get_attribute("stateful").truthy();
    // A chain already in the kernel's layout (every slot filled) is left as it is: the rewrite
    // runs once per chain.
    if (weights.size() >= k + 7) return;
    std::string state_ref;
    if (stateful) {
        ai_assert(_graph() != nullptr, fmt::format("stateful LSTM {} is in no graph", get_name()));
        const auto states = get_states_tensors(*_graph());
        if (states.empty())
            throw AssertionError(fmt::format("internal error: stateful LSTM {} has no state tensor", get_name()));
        state_ref = "&" + states.front()->get_name();
    }
    // Appends when the index is at or past the end, which lands in the right slot because the
    // calls below go in rising order.
    auto insert = [&](std::size_t at) {
        if (at >= weights.size())
            weights.push_back("NULL");
        else
            weights.insert(weights.begin() + static_cast<std::ptrdiff_t>(at), "NULL");
    };
    // The order must stay ascending: each index is right only once the slots before it are filled.
    // With k = 2 and [kernel, recurrent, bias], the first three calls move the bias from index 2
    // to index 5, and the last three append, giving 9 entries.
    if (!a) insert(k);
    if (!r) insert(k + 1);
    if (!o) insert(k + 2);
    if (!h) insert(k + 4);
    if (!c) insert(k + 5);
    if (!p) insert(k + 6);
    if (stateful) {
        debug(*this, "LSTM stateful, append state tensor in scratch tensor list");
        // The order in the scratch list counts: the kernel's own scratch, then this layer's state,
        // then the states of the cells stacked with it.
        chain.at("scratch").push_back(state_ref);
        for (const std::string& peer : stacked_state_refs(*this, *_graph())) chain.at("scratch").push_back(peer);
    }
}

// Brings the weights into the arrangement the chosen kernel reads before the base class handles
// them: separate gates are merged for TFLite float layers, grouped ones are split for ONNX integer
// layers. It depends on "c_out_0", so it comes after check_c_implementation. Both steps flip
// "group_weights", which keeps them from running twice.
void Lstm::resize_weights(Context* context) {
    const AIFormatPtr& out = get_format("out_0");
    const AIFormatPtr& c_out = get_format("c_out_0");
    const bool fallback = out->is_quantized_integer(16) && c_out->is_float();
    const bool tflite = context && context->net_type == "tflite";
    if (tflite && (fallback || out->is_float()) && !get_attribute("group_weights").truthy()) {
        const std::vector<std::string> names = get_param_names();
        const ParamList& params = get_params();
        auto position = [&](const std::string& n) {
            const auto it = std::find(names.begin(), names.end(), n);
            ai_assert(it != names.end(), fmt::format("LSTM {} has no parameter {}", get_name(), n));
            return static_cast<std::size_t>(it - names.begin());
        };
        const auto& gates = gate_weight_names();
        // Puts four gate matrices side by side along axis 1, in the order of gate_weight_names:
        // the input gates start at index 0, the recurrent ones at 4. Four matrices of shape (16,
        // 32) give one of (16, 128).
        auto joined = [&](std::size_t first) {
            std::vector<NdArray> parts;
            for (std::size_t g = first; g < first + 4; ++g) parts.push_back(*params.at(position(gates[g]))->at("values").as_array());
            return np::concatenate(parts, 1);
        };
        NdArray kernel = joined(0), recurrent = joined(4);
        ParamList next;
        auto rec = [](NdArray a) {
            auto r = std::make_shared<ValueMap>();
            r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
            return r;
        };
        // The two merged matrices go first and the other parameters follow in their old order,
        // matching the slots update_tensor_chain counts. The arrays are copied into the records
        // because their shapes are still needed below.
        next.push_back(rec(kernel));
        next.push_back(rec(recurrent));
        for (std::size_t i = 0; i < names.size(); ++i)
            if (std::find(gates.begin(), gates.end(), names[i]) == gates.end()) next.push_back(params.at(i));
        // These are copies of the pointers, not references into the map, so they outlive the
        // erasing of the gate entries below. The first gate of each group lends its format to the
        // whole merged matrix.
        const AIFormatPtr kernel_fmt = get_format("input_input_weights");
        const AIFormatPtr recurrent_fmt = get_format("recurrent_input_weights");
        AIFormatMap& formats = get_formats();
        formats.insert_or_assign("kernel", kernel_fmt);
        formats.insert_or_assign("c_kernel", AIFormat::get_default_float32());
        formats.insert_or_assign("recurrent", recurrent_fmt);
        formats.insert_or_assign("c_recurrent", AIFormat::get_default_float32());
        for (const auto& g : gates) {
            formats.erase(g);
            formats.erase("c_" + g);
        }
        WeightShapes& dl = get_weight_shapes(Implementation::DL);
        WeightShapes& cs = get_weight_shapes(Implementation::C);
        auto shape_of = [](const NdArray& a) {
            return std::make_shared<AIShape>(a.shape(), ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH});
        };
        // The C shape swaps the axes: an array of (16, 128) is described as CH = 128 and CH_IN =
        // 16.
        auto c_shape_of = [](const NdArray& a) {
            return std::make_shared<AIShape>(ShapeValues{a.dim(1), a.dim(0)}, ShapeMap{AIShapeMap::CH, AIShapeMap::CH_IN});
        };
        dl.insert_or_assign("kernel", shape_of(kernel));
        cs.insert_or_assign("kernel", c_shape_of(kernel));
        dl.insert_or_assign("recurrent", shape_of(recurrent));
        cs.insert_or_assign("recurrent", c_shape_of(recurrent));
        for (const auto& g : gates) {
            dl.erase(g);
            cs.erase(g);
        }
        set_params(std::move(next));
        debug(*this,
              "Parameters: input_input_weights, input_forget_weights, input_cell_weights, input_output_weights have "
              "been merged into parameter: kernel");
        debug(*this,
              "Parameters: recurrent_input_weights, recurrent_forget_weights, recurrent_cell_weights, "
              "recurrent_output_weights have been merged into parameter: recurrent");
        // From now on update_tensor_chain counts 2 matrices instead of 8.
        set_attribute("group_weights", Value(true));
    }
    const bool onnx = context && context->net_type == "onnx";
    // Looks at the C output format, so an ONNX layer running on the float kernel keeps its grouped
    // matrices.
    if (onnx && c_out->is_quantized_integer(AIBitSizes::any()) && get_attribute("group_weights").truthy())
        split_grouped_weights();
    // Last, so that the base class sees the final parameters, formats and shapes.
    AILayer::resize_weights(context);
}

void Lstm::split_grouped_weights() {
    // The integer kernel reads eight gate matrices, each with its own scale: the grouped
    // "kernel" and "recurrent" (gates i, f, c, o side by side along axis 1) are cut into them.
    // Everything is worked out first; the layer changes only once nothing can fail.
    const std::vector<std::string> names = get_param_names();
    const ParamList& params = get_params();
    auto position = [&](const std::string& n) {
        const auto it = std::find(names.begin(), names.end(), n);
        if (it == names.end())
            throw ValueError(fmt::format("LSTM {}: no parameter {} to split into gate weights", get_name(), n));
        return static_cast<std::size_t>(it - names.begin());
    };
    const std::size_t kernel_at = position("kernel"), recurrent_at = position("recurrent");
    // The later loop over the other parameters starts at index 2, which is right only if the
    // grouped matrices hold the first two places.
    ai_assert(kernel_at == 0 && recurrent_at == 1 && params.size() == names.size(),
              fmt::format("LSTM {}: grouped weights not first among its parameters", get_name()));
    AIFormatMap& formats = get_formats();
    for (const char* k : {"kernel", "recurrent", "c_kernel", "c_recurrent"})
        if (!formats.contains(k)) throw KeyError(fmt::format("LSTM {} has no format {}", get_name(), k));
    // One format per gate: the kernel's for the input gates, the recurrent weights' own for the
    // recurrent gates (their float values were dequantised at that scale; the kernel's scale
    // could clip them).
    auto gate_format = [&](const char* key) {
        const AIFormatPtr& f = get_format(key);
        if (!f->is_quantized_integer(AIBitSizes::any()))
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: integer LSTM {}: its {} has the format {}, not a "
                                                  "quantised integer one",
                                                  get_name(), key, f->str()));
        // One scale must cover the whole grouped matrix, because it is handed unchanged to each of
        // its four gates. The format is returned by value, so it does not depend on the map
        // entries erased later.
        const std::vector<double> scale = f->get_scale({});
        const std::vector<AIZeroPoint> zero = f->get_zero({});
        if (scale.size() != 1 || zero.size() > 1)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: integer LSTM {}: its {} is quantised with {} scales "
                                                  "(per channel); the integer kernel takes one scale a gate",
                                                  get_name(), key, scale.size()));
        return AIFormat(f->get_format_type(), f->get_bit_size(), scale, zero, AIQuantizerType::UNIFORM);
    };
    const AIFormat kernel_gate = gate_format("kernel"), recurrent_gate = gate_format("recurrent");
    const std::int64_t units = get_attribute("num_units").as_int();
    auto parts_of = [&](std::size_t at, const char* what) {
        const NdArrayPtr& a = params.at(at)->at("values").as_array();
        ai_assert(a != nullptr, fmt::format("LSTM {}: its {} holds no array", get_name(), what));
        // Axis 1 must be exactly four gates wide. With 32 units and shape (16, 128), the slices
        // take columns 0-31, 32-63, 64-95 and 96-127, each of shape (16, 32).
        if (a->ndim() != 2 || a->dim(1) % 4 != 0 || a->dim(1) != 4 * units)
            throw ValueError(fmt::format("LSTM {}: its {} of shape {} does not split into 4 gates of {} units along "
                                         "axis 1",
                                         get_name(), what, a->shape(), units));
        std::vector<NdArray> parts;
        for (std::int64_t k = 0; k < 4; ++k) parts.push_back(a->slice(1, k * units, (k + 1) * units));
        return parts;
    };
    std::vector<NdArray> gates = parts_of(kernel_at, "kernel");
    // The recurrent parts follow the kernel's, so index g matches gate_names[g] and g < 4 picks
    // the kernel's format.
    for (NdArray& r : parts_of(recurrent_at, "recurrent weights")) gates.push_back(std::move(r));

    const auto& gate_names = gate_weight_names();
    std::vector<AIFormatPtr> gate_formats;
    ParamList next;
    WeightShapes dl_shapes;
    const WeightShapes& dl = get_weight_shapes(Implementation::DL);
    for (std::size_t g = 0; g < 8; ++g) {
        gate_formats.push_back(std::make_shared<AIFormat>(g < 4 ? kernel_gate : recurrent_gate));
        NdArray values = gates[g];
        // Integer arrays are taken as codes already at the gate's scale and kept; float ones are
        // quantised now. The shape below is read from gates[g], since values is moved away.
        if (values.dtype() == DType::Float32)
            values = quantization::q_quantize_weight(get_logger(), values, *gate_formats.back(), gate_names[g]);
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(values))));
        next.push_back(std::move(rec));
        dl_shapes.insert_or_assign(gate_names[g], std::make_shared<AIShape>(gates[g].shape(),
                                                                            ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH}));
    }
    // The other parameters stay the same records; float arrays among them are quantised with
    // the formats they have.
    std::vector<std::pair<std::size_t, NdArrayPtr>> quantised;
    for (std::size_t i = 2; i < names.size(); ++i) {
        const auto s = dl.find(names[i]);
        if (s == dl.end() || !s->second)
            throw KeyError(fmt::format("LSTM {}: parameter {} has no weight shape", get_name(), names[i]));
        dl_shapes.insert_or_assign(names[i], s->second);
        // The record is shared with the layer's present parameters, so writing the quantised array
        // into it here would change the layer while a later parameter could still throw. It is
        // kept aside with its place in the new list: the first of these parameters lands at index
        // 8.
        next.push_back(params[i]);
        const NdArrayPtr& a = params[i]->at("values").as_array();
        if (a && a->dtype() == DType::Float32)
            quantised.emplace_back(next.size() - 1, std::make_shared<NdArray>(
                                                        quantization::q_quantize_weight(get_logger(), *a, *get_format(names[i]), names[i])));
    }

    // The layer starts to change here. The grouped formats go first, then each gate gets its own.
    for (const char* k : {"kernel", "recurrent", "c_kernel", "c_recurrent"}) formats.erase(k);
    for (std::size_t g = 0; g < 8; ++g) {
        set_format(gate_names[g], gate_formats[g]);
        // The C side shares the gate's format, so the stored codes are used without a further
        // conversion.
        set_format("c_" + gate_names[g], gate_formats[g]);
    }
    set_attribute("group_weights", Value(false));
    // Replaces the values inside the shared records with the quantised arrays prepared above.
    for (const auto& [at, a] : quantised) next[at]->insert_or_assign("values", Value(a));
    set_params(std::move(next));
    get_weight_shapes(Implementation::DL) = std::move(dl_shapes);
    _set_c_activation_shapes();
    // Reads the parameter names and the framework shapes, so it must follow both set_params and
    // the new shape map.
    set_c_weight_shapes();
    debug(*this,
          "Parameter kernel has been split into: input_input_weights, input_forget_weights, input_cell_weights, "
          "input_output_weights; recurrent into: recurrent_input_weights, recurrent_forget_weights, "
          "recurrent_cell_weights, recurrent_output_weights");
}

}  // namespace corvane
