#include "irs/objects/layers/lite_graph/lite_graph_layer.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

AILayerDescription as_lite_graph(AILayerDescription d) {
    d.layer_type = AILayerType::LITE_GRAPH;
    return d;
}

// The wrapper comes from the code generator's grouping of layers, never from a model file.
[[noreturn]] void refuse_import(const char* format) {
    throw AssertionError(
        fmt::format("LiteGraphLayer is not imported from {} models: only the code generator makes it", format));
}

std::string map_pointer(const CConf& conf, std::string_view part) {
    const std::string key(part);
    if (!conf.contains(key) || !conf.at(key).is_object() || !conf.at(key).contains("map"))
        throw KeyError(fmt::format("'map' missing in the {} part of the network description", key));
    const CConf& m = conf.at(key).at("map");
    if (m.is_string() && !m.get<std::string>().empty()) return fmt::format("AI_CAST(ai_handle*, {})", m.get<std::string>());
    return "NULL";
}

}  // namespace

LiteGraphLayer::LiteGraphLayer(AILayerDescription description)
    : AILayer(as_lite_graph(std::move(description)), std::vector<std::string>{}, std::vector<std::string>{}) {}

AIGraph& LiteGraphLayer::subgraph() const {
    if (!lite_subgraph_) throw AssertionError(fmt::format("LiteGraphLayer {} has no sub-graph", get_name()));
    return *lite_subgraph_;
}

std::string LiteGraphLayer::lite_graph_name() const {
    const auto tag = get_lite_graph_tag();
    if (!tag) throw AssertionError(fmt::format("LiteGraphLayer {} has no lite-graph tag", get_name()));
    return fmt::format("{}_{}", LITE_PFX, *tag);
}

int LiteGraphLayer::_get_output_tensors_number() const {
    const AIGraph& g = subgraph();
    int n = 0;
    for (const auto& layer : g.get_layers())
        if (g.get_successor_layers(layer.get()).empty()) ++n;
    return n;
}

std::optional<ValueMap> LiteGraphLayer::_get_complexity(const ShapeList&, const ShapeList&) {
    std::int64_t total = 0;
    for (const auto& layer : subgraph().get_layers()) {
        const ShapeList& in = layer->get_shapes(Direction::INPUT, Implementation::C);
        const ShapeList& out = layer->get_shapes(Direction::OUTPUT, Implementation::C);
        const std::optional<ValueMap> c = layer->get_complexity(in, out);
        if (!c || !c->contains(std::string(labels::N_MACC))) continue;
        const std::int64_t macc = c->at(std::string(labels::N_MACC)).as_int();
        if (macc == 0) continue;
        ir_debug(get_logger(), fmt::format("For sublayer {} adding {}", layer->get_name(), macc));
        total += macc;
    }
    return _to_complexity(total);
}

AILayer::ComputedShapes LiteGraphLayer::compute_shapes(AIGraph*, const ShapeList&, const std::optional<ValueArrays>&) {
    throw AssertionError(fmt::format("LiteGraphLayer {}: shapes are computed before layers are grouped", get_name()));
}

bool LiteGraphLayer::_optimize_add_batch_one() {
    throw AssertionError(
        fmt::format("LiteGraphLayer {}: the batch-one rewrite runs before layers are grouped", get_name()));
}

void LiteGraphLayer::check_c_implementation(const OptimizationObjective*, Context*) {
    throw AssertionError(fmt::format("C Implementations should be already set for layer {}", get_name()));
}

std::vector<std::string> LiteGraphLayer::get_c_functions() const {
    const std::string pfx(LITE_PFX);
    return {pfx, "forward_" + lite_graph_name(), pfx, ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> LiteGraphLayer::render_layer_params(const CConf&) {
    Solution* solution = _solution();
    if (!solution) throw AssertionError(fmt::format("LiteGraphLayer {} has no solution to render into", get_name()));
    const CConf& conf = solution->get_c_config();
    return {{fmt::format(".activations_map = {}", map_pointer(conf, labels::ACTIVATIONS)),
             fmt::format(".weights_map = {}", map_pointer(conf, labels::WEIGHTS))},
            {}};
}

CConf LiteGraphLayer::_render_subgraph_io() const {
    AIGraph* g = _graph();
    if (!g) throw AssertionError(fmt::format("LiteGraphLayer {} stands in no graph", get_name()));
    const auto [ins, outs] = get_io_tensors(*g);
    CConf inputs = CConf::array(), outputs = CConf::array();
    for (std::size_t i = 0; i < ins.size(); ++i) inputs.push_back(i);
    for (std::size_t i = 0; i < outs.size(); ++i) outputs.push_back(i);
    CConf args = CConf::object();
    args["inputs"] = std::move(inputs);
    args["outputs"] = std::move(outputs);
    return args;
}

void LiteGraphLayer::_render_subgraph(CConf& conf) {
    AIGraph* net = _graph();
    if (!net) throw AssertionError(fmt::format("LiteGraphLayer {} stands in no graph", get_name()));
    const std::string name = lite_graph_name();
    AIGraph& sub = subgraph();
    const std::vector<AILayerPtr> lite =
        sub.get_layers([](const AILayer& l) { return l.get_selected_internal_apis() == ApiType::LITE; });
    const std::string graphs_key(labels::LITE_GRAPHS);
    if (!conf.contains(graphs_key) || !conf[graphs_key].contains("graphs") || !conf[graphs_key]["graphs"].is_array())
        throw KeyError(fmt::format("'graphs' missing in the {} part of the network description", graphs_key));

    // The network's fed inputs first, then what the wrapped layers produce that has no number.
    std::int64_t counter = 0;
    auto number = [&](AITensor& t) {
        ir_debug(get_logger(), fmt::format("Setting d_id of {} to {}", t.get_name(), counter));
        t.set_d_id(counter++);
    };
    for (const AITensorPtr& t : net->get_head_tensors()) {
        bool read = false;
        for (const auto& reader : net->get_layers()) {
            if (reader->is_placeholder()) continue;
            for (const AITensorPtr& in : net->get_predecessor_tensors(reader.get()))
                if (in == t) read = true;
        }
        if (read) number(*t);
    }
    for (const auto& layer : sub.get_layers()) {
        if (layer->is_placeholder() || layer->is_input()) continue;
        for (const AITensorPtr& t : sub.get_successor_tensors(layer.get()))
            if (!t->get_d_id()) number(*t);
    }

    CConf record = CConf::object();
    record["id"] = *get_lite_graph_tag();
    record["name"] = name;
    record["sections"] = CConf::array();
    record["args"] = _render_subgraph_io();
    for (const auto& layer : lite) {
        ir_debug(get_logger(), fmt::format("-->Rendering code for lite layer {}", layer->get_name()));
        if (auto* nested = dynamic_cast<LiteGraphLayer*>(layer.get()); nested && nested->get_lite_subgraph())
            nested->render_subgraph(conf);
        const CConf sections = layer->render_layer_lite(sub, conf, nullptr);
        for (const auto& s : sections) record["sections"].push_back(s);
        ir_debug(get_logger(), "<--");
    }
    if (record["sections"].empty()) throw AssertionError(fmt::format("Failed to render LiteGraphLayer {}", get_name()));
    ir_debug(get_logger(),
             fmt::format("---Render subgraph {}: {} code sections generated.", get_name(), record["sections"].size()));
    conf[graphs_key]["graphs"].push_back(std::move(record));
}

const LayerClassInfo LiteGraphLayer::class_record{
    .name = "LiteGraphLayer",
    .layer_type = AILayerType::LITE_GRAPH,
    .construct = &construct_layer<LiteGraphLayer>,
    .get_supported_layers = [](DLFramework) { return std::vector<std::string>{}; },
    .import_keras_layer = [](const KerasImportCall&) -> std::vector<AILayerDescription> { refuse_import("Keras"); },
    .import_onnx_layer = [](const OnnxImportCall&) -> std::vector<AILayerDescription> { refuse_import("ONNX"); },
    .import_tflite_layer = [](const TfliteImportCall&) -> std::vector<TfliteImportedLayer> { refuse_import("TFLite"); },
    .create_onnx_placeholder = [](Logger*, int, AILayerType, const AIShape*) -> std::pair<bool, std::optional<bool>> {
        refuse_import("ONNX");
    },
    .add_supported_keras_custom_objects = [](CustomLayersInformation*, const std::string&, bool, Context*, Logger*) {},
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_supported_tf_custom_layer = [] { return std::vector<std::string>{}; },
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = [](OperatorDescriptor&) {},
    .bases = {&MultipleOutputLayer::class_record},
};

}  // namespace corvane
