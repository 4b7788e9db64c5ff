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

OnnxTensorNode KeptState::get_onnx_tensor_node(AIGraph*, std::vector<std::string>&, std::int64_t,
                                               const std::vector<AILayerPtr>&, bool, bool) {
    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: the states a stateful layer unrolled "
                                          "over its steps keeps from run to run",
                                          get_name()));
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
