#include "irs/objects/layers/kept_state/kept_state.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/recurrent/recurrent_onnx_export.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

AILayerDescription as_kept_state(AILayerDescription d) {
    d.layer_type = AILayerType::KEPT_STATE;
    return d;
}

// The run-time library's layer flags: an init and a destroy function, a state kept.
constexpr unsigned kHasInit = 0x1, kHasDestroy = 0x4, kIsStateful = 0x1000000;

}  // namespace

KeptState::KeptState(AILayerDescription description)
    : AILayer(as_kept_state(std::move(description)), {"role"},
              std::vector<std::string>{"n_states", "n_given", "state_shape", "state_of"}) {
    const std::string& role = get_attribute("role").as_string();
    if (role != "read" && role != "write")
        throw AssertionError(fmt::format("KeptState {}: role '{}' (read or write)", get_name(), role));
    if (role == "read" && (!is_attribute("n_states") || !is_attribute("state_shape")))
        throw AssertionError(fmt::format("KeptState {}: a read layer without its states' count or shape", get_name()));
    if (role == "write" && !is_attribute("state_of"))
        throw AssertionError(fmt::format("KeptState {}: a write layer that names no read layer", get_name()));
}

AILayer::ComputedShapes KeptState::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>&) {
    ComputedShapes out;
    out.input_shapes = input_shapes;
    if (!reads()) {
        if (input_shapes.empty() || !input_shapes.front())
            throw AssertionError(fmt::format("KeptState {} has no input shape", get_name()));
        out.output_shapes = {input_shapes.front()};
        return out;
    }
    const std::int64_t n = get_attribute("n_states").as_int();
    const std::int64_t given = get_attribute("n_given", Value(std::int64_t{0})).as_int();
    ShapeValues values;
    for (const Value& v : get_attribute("state_shape").as_list()) values.push_back(v.as_int());
    const auto shape = std::make_shared<AIShape>(values, AIShape::build_shape_map(true, true, values.size()));
    for (std::int64_t k = 0; k < n; ++k) {
        if (k < given) {
            const auto i = static_cast<std::size_t>(k + 1);
            if (i >= input_shapes.size() || !input_shapes[i] || input_shapes[i]->get_values() != values)
                throw InvalidModelError(fmt::format("KeptState {}: initial state {} of shape {}, the layer's states are {}",
                                                    get_name(), k,
                                                    i < input_shapes.size() && input_shapes[i] ? input_shapes[i]->str()
                                                                                               : std::string("unknown"),
                                                    shape->str()));
        }
        out.output_shapes.push_back(shape);
    }
    return out;
}

void KeptState::check_c_implementation(const OptimizationObjective*, Context*) {
    for (const auto& [key, f] : get_formats())
        if (!f || !f->is_float() || f->get_bit_size() != 32)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: the kept states of {}: {} of format {} (float32 "
                                                  "only)",
                                                  get_name(), key, f ? f->str() : std::string("none")));
    _keep_original_formats();
    _set_c_activation_shapes();
}

std::vector<std::string> KeptState::get_c_functions() const {
    CConf caps = CConf::object();
    if (reads()) {
        caps["init"] = "init_kept_state";
        caps["destroy"] = "destroy_kept_state";
    }
    return {"kept_state", reads() ? "forward_kept_state_read" : "forward_kept_state_write", "kept_state", caps.dump()};
}

std::pair<std::vector<std::string>, std::vector<CConf>> KeptState::render_layer_params(const CConf& l_caps) {
    if (!reads()) return {};
    auto cap = [&](const char* k) {
        return l_caps.contains(k) && l_caps[k].is_string() ? l_caps[k].get<std::string>() : std::string("NULL");
    };
    return {_render_scalar({"init", "destroy"},
                           {fmt::format("AI_LAYER_FUNC({})", cap("init")), fmt::format("AI_LAYER_FUNC({})", cap("destroy"))}),
            {}};
}

std::vector<ScratchEntry> KeptState::render_state(AIGraph*, Context*, AILayer*) {
    if (!reads()) return {};
    std::int64_t elements = 1;
    for (const Value& v : get_attribute("state_shape").as_list()) elements *= std::max<std::int64_t>(v.as_int(), 1);
    std::vector<ScratchEntry> out;
    for (std::int64_t k = 0; k < get_attribute("n_states").as_int(); ++k)
        out.push_back({std::make_shared<AIShape>(ShapeValues{elements}, ShapeMap{AIShapeMap::CH}),
                       AIFormat::get_default_float32()});
    return out;
}

CConf KeptState::_render_layer(AIGraph* graph, AILayer& layer, const CConf* layer_node) {
    CConf conf = AILayer::_render_layer(graph, layer, layer_node);
    if (reads()) conf["tags"]["c_layer_flags"] = fmt::format("0x{:x}", kHasInit | kHasDestroy | kIsStateful);
    return conf;
}

void KeptState::update_tensor_chain(CConf& layer_conf) {
    AIGraph* graph = _graph();
    ai_assert(graph != nullptr, fmt::format("KeptState {} is in no graph", get_name()));
    const AILayer* owner = this;
    if (!reads()) {
        const std::string& name = get_attribute("state_of").as_string();
        const auto found = graph->get_layers([&](const AILayer& l) { return l.get_name() == name; });
        if (found.size() != 1)
            throw AssertionError(fmt::format("internal error: KeptState {} writes the states of '{}', which the graph "
                                             "holds {} times",
                                             get_name(), name, found.size()));
        owner = found.front().get();
    }
    const auto states = owner->get_states_tensors(*graph);
    const auto n = static_cast<std::size_t>(owner->get_attribute("n_states", Value(std::int64_t{0})).as_int());
    if (states.empty() || states.size() != n)
        throw AssertionError(fmt::format("internal error: KeptState {} has no state tensors", owner->get_name()));
    CConf& scratch = layer_conf.at("tensor_chain").at("scratch");
    for (const auto& s : states) {
        const std::string ref = "&" + s->get_name();
        if (std::find(scratch.begin(), scratch.end(), CConf(ref)) == scratch.end()) scratch.push_back(ref);
    }
}

namespace {

// The name the kept states go by in an export: the unrolled layer's (the read layer's name
// without the importer's "_kept_states"), so that they read as a stateful LSTM's do.
std::string kept_state_stem(const std::string& read_layer) {
    static const std::string tail = "_kept_states";
    return read_layer.size() > tail.size() && read_layer.ends_with(tail)
               ? read_layer.substr(0, read_layer.size() - tail.size())
               : read_layer;
}

// State k of `n` as a graph input: "<stem>_state_h", "<stem>_state_c" for the two of a ConvLSTM
// (h, then c), "<stem>_state_<k>" otherwise.
std::string kept_state_input(const std::string& stem, std::int64_t k, std::int64_t n) {
    if (n == 2) return fmt::format("{}_state_{}", stem, k == 0 ? "h" : "c");
    return fmt::format("{}_state_{}", stem, k);
}

// The graph's kept states are laid out as the model holds them, channel last (a state the model
// returns can seed them); a channel-first export holds `held` with the channel moved ahead. The
// channel-last sizes and the Transpose's perm from them to `held` (empty where nothing moved).
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> kept_state_layout(const AIShape& held,
                                                                                bool channel_last) {
    if (channel_last) return {held.get_values(), {}};
    const AIShape named = held.to_onnx_channel_last();
    return {named.get_values(), exported_axis_order(named, held)};
}

}  // namespace

OnnxTensorNode KeptState::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                               const std::vector<AILayerPtr>&, bool, bool channel_last) {
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    const std::string base = fmt::format("KeptState_{}", index);
    OnnxTensorNode out;
    if (!reads()) {
        // The final states leave as graph outputs the caller feeds into the next run; the first
        // passes on as the layer's output.
        if (tensors.size() < 2 || outs.empty() || !outs.front())
            throw AssertionError(fmt::format("ONNX export of {}: the final states and an output shape expected",
                                             get_name()));
        const std::string& read_name = get_attribute("state_of").as_string();
        const auto found = graph ? graph->get_layers([&](const AILayer& l) { return l.get_name() == read_name; })
                                 : std::vector<AILayerPtr>{};
        if (found.size() != 1)
            throw AssertionError(fmt::format("ONNX export of {}: the read layer '{}' is not in the graph", get_name(),
                                             read_name));
        const ShapeList& kept = found.front()->get_shapes(Direction::OUTPUT, Implementation::DL);
        const auto n = static_cast<std::int64_t>(tensors.size());
        if (static_cast<std::int64_t>(kept.size()) != n)
            throw AssertionError(fmt::format("ONNX export of {}: {} final states for the {} of {}", get_name(), n,
                                             kept.size(), read_name));
        const std::string stem = kept_state_stem(read_name);
        for (std::int64_t k = 0; k < n; ++k) {
            const std::string name = kept_state_input(stem, k, n) + "_out";
            const auto [dims, perm] = kept_state_layout(*kept[static_cast<std::size_t>(k)], channel_last);
            out.nodes.push_back(onnx_node(perm.empty() ? "Identity" : "Transpose", {tensors[static_cast<std::size_t>(k)]},
                                          {name}, name));
            if (!perm.empty()) {
                // perm takes the channel-last axes to the held ones; its inverse brings them back.
                std::vector<std::int64_t> back(perm.size());
                for (std::size_t a = 0; a < perm.size(); ++a) back[static_cast<std::size_t>(perm[a])] = static_cast<std::int64_t>(a);
                add_onnx_attribute(out.nodes.back(), "perm", back);
            }
            out.state_outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, dims));
        }
        out.nodes.push_back(onnx_node("Identity", {tensors.front()}, {base + "_out_0"}, base));
        out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, outs.front()->get_values()));
        tensors = {tensors.front()};
        return out;
    }
    // The kept states come in as graph inputs (zeros before the first run); given initial states
    // are taken instead while every kept value is zero, as the run-time kernel decides.
    const std::int64_t n = get_attribute("n_states").as_int();
    const std::int64_t given = get_attribute("n_given", Value(std::int64_t{0})).as_int();
    if (static_cast<std::int64_t>(outs.size()) != n || (given > 0 && static_cast<std::int64_t>(tensors.size()) < 1 + given))
        throw AssertionError(fmt::format("ONNX export of {}: {} states of {} shapes, {} inputs", get_name(), n,
                                         outs.size(), tensors.size()));
    const std::string stem = kept_state_stem(get_name());
    std::vector<std::string> kept;
    for (std::int64_t k = 0; k < n; ++k) {
        const std::string name = kept_state_input(stem, k, n);
        const auto [dims, perm] = kept_state_layout(*outs[static_cast<std::size_t>(k)], channel_last);
        out.state_inputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, dims));
        kept.push_back(perm.empty() ? name : name + "_held");
        if (perm.empty()) continue;
        out.nodes.push_back(onnx_node("Transpose", {name}, {kept.back()}, kept.back()));
        add_onnx_attribute(out.nodes.back(), "perm", perm);
    }
    std::string any;
    if (given > 0) {
        std::vector<std::string> labels;
        for (std::int64_t k = 0; k < n; ++k) labels.push_back(std::to_string(k));
        any = add_any_nonzero(out, base + "_kept_", kept, labels);
    }
    for (std::int64_t k = 0; k < n; ++k) {
        const std::string name = fmt::format("{}_out_{}", base, k);
        const auto i = static_cast<std::size_t>(k);
        if (k < given)
            out.nodes.push_back(onnx_node("Where", {any, kept[i], tensors[i + 1]}, {name}, name));
        else
            out.nodes.push_back(onnx_node("Identity", {kept[i]}, {name}, name));
        out.outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, outs[i]->get_values()));
    }
    return out;
}

const LayerClassInfo KeptState::class_record{
    .name = "KeptState",
    .layer_type = AILayerType::KEPT_STATE,
    .construct = &construct_layer<KeptState>,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .bases = {&MultipleOutputLayer::class_record},
};

}  // namespace corvane
