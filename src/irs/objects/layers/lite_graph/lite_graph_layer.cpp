/*
 * Stands in for a group of layers and renders them as one generated C function. The list of
 * members comes from the attached sub-graph, while their tensors and readers are looked up in the
 * network graph, with wraps() joining the two by layer name. A sub-graph and a tag must be set
 * before rendering, or the accessors throw. _render_subgraph drives the work: it numbers tensors,
 * lets the wrapped lite layers add their records to the shared configuration, then adds the
 * wrapper's own record and the graph record. Imports and calls that belong to earlier stages
 * throw.
 */
#include "irs/objects/layers/lite_graph/lite_graph_layer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

// Overwrites the type before the base constructor sees the description, so one that carries
// another type still yields a LITE_GRAPH layer.
AILayerDescription as_lite_graph(AILayerDescription d) {
    d.layer_type = AILayerType::LITE_GRAPH;
    return d;
}

// The wrapper comes from the code generator's grouping of layers, never from a model file.
[[noreturn]] void refuse_import(const char* format) {
    // As this never returns, the import hooks in class_record can use it as their whole body
    // although their return types are not void.
    throw AssertionError(
        fmt::format("LiteGraphLayer is not imported from {} models: only the code generator makes it", format));
}

std::string map_pointer(const CConf& conf, std::string_view part) {
    const std::string key(part);
    // Tested left to right: at() is reached only for a key that exists, and the "map" lookup only
    // for an object. An absent part and a part without a map end in the same KeyError.
    if (!conf.contains(key) || !conf.at(key).is_object() || !conf.at(key).contains("map"))
        throw KeyError(fmt::format("'map' missing in the {} part of the network description", key));
    const CConf& m = conf.at(key).at("map");
    // A map named g_map gives "AI_CAST(ai_handle*, g_map)". An empty string or a non-string value
    // such as null falls through to NULL instead of raising an error.
    if (m.is_string() && !m.get<std::string>().empty()) return fmt::format("AI_CAST(ai_handle*, {})", m.get<std::string>());
    return "NULL";
}

}  // namespace

// AILayer is an indirect base initialised here directly, which C++ allows only for a virtual base,
// so a class derived from this one has to initialise it too. The two empty lists declare no
// mandatory and no optional attribute names.
LiteGraphLayer::LiteGraphLayer(AILayerDescription description)
    : AILayer(as_lite_graph(std::move(description)), std::vector<std::string>{}, std::vector<std::string>{}) {}

// Const, yet it hands out a mutable graph: the wrapper's own constness does not extend to the
// wrapped layers. Going through here rather than the pointer turns an unset sub-graph into an
// error that names the layer.
AIGraph& LiteGraphLayer::subgraph() const {
    if (!lite_subgraph_) throw AssertionError(fmt::format("LiteGraphLayer {} has no sub-graph", get_name()));
    return *lite_subgraph_;
}

std::string LiteGraphLayer::lite_graph_name() const {
    // Only presence is tested, so a tag of 0 is valid and gives lite_graph_0.
    const auto tag = get_lite_graph_tag();
    if (!tag) throw AssertionError(fmt::format("LiteGraphLayer {} has no lite-graph tag", get_name()));
    return fmt::format("{}_{}", LITE_PFX, *tag);
}

int LiteGraphLayer::_get_output_tensors_number() const {
    const AIGraph& g = subgraph();
    int n = 0;
    // Successors are looked up in the sub-graph, so readers outside the group do not count. With a
    // feeding b and c, the result is 2; with a chain a, b, c it is 1.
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
        // A layer with no complexity, or with one that lacks the MACC entry, adds nothing and is
        // no error. Counts of 100, none, 0 and 250 give 350, with two debug lines.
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

// The order is a contract with _render_subgraph, which reads entries 0 to 2 by index as type stem,
// forward function and postfix. Tag 3 gives "lite_graph", "forward_lite_graph_3", "lite_graph" and
// an empty string.
std::vector<std::string> LiteGraphLayer::get_c_functions() const {
    const std::string pfx(LITE_PFX);
    return {pfx, "forward_" + lite_graph_name(), pfx, ""};
}

// The configuration comes from the solution, not from the argument. _render_subgraph builds the
// same two strings from the configuration passed to it, so a change to their form has to be made
// in both places.
std::pair<std::vector<std::string>, std::vector<CConf>> LiteGraphLayer::render_layer_params(const CConf&) {
    Solution* solution = _solution();
    if (!solution) throw AssertionError(fmt::format("LiteGraphLayer {} has no solution to render into", get_name()));
    const CConf& conf = solution->get_c_config();
    return {{fmt::format(".activations_map = {}", map_pointer(conf, labels::ACTIVATIONS)),
             fmt::format(".weights_map = {}", map_pointer(conf, labels::WEIGHTS))},
            {}};
}

// Compares names, not addresses, so a layer of the network graph matches its sub-graph entry even
// if they are different objects.
bool LiteGraphLayer::wraps(const AILayer& layer) const {
    for (const auto& l : subgraph().get_layers())
        if (l->get_name() == layer.get_name()) return true;
    return false;
}

std::pair<std::vector<AITensorPtr>, std::vector<AITensorPtr>> LiteGraphLayer::lite_io_tensors() const {
    AIGraph* host = _graph();
    if (!host) throw AssertionError(fmt::format("LiteGraphLayer {} stands in no graph", get_name()));
    // The wrapped layers stay in the network graph: the wrapper reads what they read from
    // outside the group and gives what leaves it (read by another layer or a network output).
    std::vector<AITensorPtr> ins, outs;
    // Keeps the first occurrence, so a tensor read by two wrapped layers takes one position and
    // the order follows the network's layers.
    auto add = [](std::vector<AITensorPtr>& list, const AITensorPtr& t) {
        if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
    };
    // Collected in a full pass of its own, so that telling an outside input from an inner tensor
    // does not depend on where the producer stands in the layer list.
    std::vector<AITensorPtr> produced;
    for (const auto& l : host->get_layers())
        if (wraps(*l))
            for (const auto& t : host->get_successor_tensors(l.get())) produced.push_back(t);
    const std::vector<AITensorPtr> net_outs = host->get_output_tensors();
    for (const auto& l : host->get_layers()) {
        if (!wraps(*l)) continue;
        // Limited to activations, so that the weights of wrapped layers do not show up as inputs
        // of the group. For x, a, b, c in a chain with a and b wrapped, the input is x and the
        // output is what b produces.
        for (const auto& t : host->get_predecessor_tensors(l.get(), std::vector<AITensor::TYPES>{AITensor::TYPES::ACTIVATIONS}))
            if (std::find(produced.begin(), produced.end(), t) == produced.end()) add(ins, t);
        for (const auto& t : host->get_successor_tensors(l.get())) {
            bool leaves = std::find(net_outs.begin(), net_outs.end(), t) != net_outs.end();
            for (const auto& reader : host->get_layers()) {
                // The wrapper itself is passed over as a reader: it stands in the same graph, and
                // its reading a tensor must not count as that tensor leaving the group.
                if (wraps(*reader) || reader.get() == this) continue;
                for (const auto& in : host->get_predecessor_tensors(reader.get()))
                    if (in == t) leaves = true;
            }
            if (leaves) add(outs, t);
        }
    }
    return {ins, outs};
}

CConf LiteGraphLayer::_render_subgraph_io() const {
    const auto [ins, outs] = lite_io_tensors();
    CConf inputs = CConf::array(), outputs = CConf::array();
    // These are positions in the lists of lite_io_tensors, not tensor ids: two inputs and one
    // output give [0, 1] and [0].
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
    // Taken early because it throws on a missing tag, before any tensor is numbered and before the
    // tag is dereferenced for the record's id.
    const std::string name = lite_graph_name();
    AIGraph& sub = subgraph();
    const std::vector<AILayerPtr> lite =
        sub.get_layers([](const AILayer& l) { return l.get_selected_internal_apis() == ApiType::LITE; });
    const std::string graphs_key(labels::LITE_GRAPHS), hyb(labels::HYBRID_LITE), layers_key(labels::LAYERS);
    if (!conf.contains(graphs_key) || !conf[graphs_key].contains("graphs") || !conf[graphs_key]["graphs"].is_array())
        throw KeyError(fmt::format("'graphs' missing in the {} part of the network description", graphs_key));

    // The network's fed inputs first, then what the wrapped layers produce that has no number.
    std::int64_t counter = 0;
    auto number = [&](AITensor& t) {
        ir_debug(get_logger(), fmt::format("Setting d_id of {} to {}", t.get_name(), counter));
        t.set_d_id(counter++);
    };
    // Head tensors are renumbered from 0 even if they already have an id, so another wrapper
    // rendered over the same network gives them the same numbers. One that no real layer reads is
    // skipped and uses up no number.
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
        // A tensor that already has an id keeps it. After two numbered head tensors, the first new
        // one here gets 2.
        for (const AITensorPtr& t : net->get_successor_tensors(layer.get()))
            if (!t->get_d_id()) number(*t);
    }

    CConf record = CConf::object();
    record["id"] = *get_lite_graph_tag();
    record["name"] = name;
    record["sections"] = CConf::array();
    record["args"] = _render_subgraph_io();
    // The wrapped layers keep their tensors and records in the network graph: each is rendered
    // there and its record marked as run by this lite graph, not by the network's chain.
    std::vector<std::string> members;
    for (const auto& layer : lite) {
        ir_debug(get_logger(), fmt::format("-->Rendering code for lite layer {}", layer->get_name()));
        // Must come before the layer's own rendering below: a nested wrapper adds records of its
        // own, and the step after that rendering takes the last record as this layer's.
        if (auto* nested = dynamic_cast<LiteGraphLayer*>(layer.get()); nested && nested->get_lite_subgraph())
            nested->render_subgraph(conf);
        const CConf sections = layer->render_layer_lite(*net, conf, nullptr);
        // Relies on render_layer_lite having just appended the layer's record at the end of this
        // list; otherwise the mark would land on another layer's record.
        CConf& rec = conf[hyb][layers_key].back();
        rec["lite_graph"] = name;
        members.push_back(rec["layer"].value("layer_name", layer->get_name() + "_layer"));
        for (const auto& s : sections) record["sections"].push_back(s);
        ir_debug(get_logger(), "<--");
    }
    // Also reached when lite layers were rendered but returned no sections. Tensor ids and records
    // written so far stay in place.
    if (record["sections"].empty()) throw AssertionError(fmt::format("Failed to render LiteGraphLayer {}", get_name()));
    ir_debug(get_logger(),
             fmt::format("---Render subgraph {}: {} code sections generated.", get_name(), record["sections"].size()));

    // The wrapper's own record, run in the chain where its first wrapped layer would be.
    const auto [ins, outs] = lite_io_tensors();
    auto refs = [](const std::vector<AITensorPtr>& ts) {
        CConf l = CConf::array();
        for (const auto& t : ts) l.push_back("&" + t->get_name());
        return l;
    };
    const std::vector<std::string> functions = get_c_functions();
    CConf tags = CConf::object();
    tags["c_layer_type"] = functions[0] + "_type";
    tags["c_layer_id"] = get_original_id() ? CConf(*get_original_id()) : CConf(nullptr);
    tags["c_layer_forward"] = functions[1];
    tags["c_layer_postfix"] = functions[2];
    tags["c_param_strings"] = CConf::array({fmt::format(".activations_map = {}", map_pointer(conf, labels::ACTIVATIONS)),
                                            fmt::format(".weights_map = {}", map_pointer(conf, labels::WEIGHTS))});
    tags["c_layer_flags"] = "0x0";
    CConf entry = CConf::object();
    entry["name"] = get_name();
    entry["layer_name"] = get_name() + "_layer";
    entry["tensor_chain"] = {{"input", refs(ins)}, {"output", refs(outs)}, {"weights", CConf::array()},
                             {"scratch", CConf::array()}};
    entry["c_code_emit"] = true;
    entry["tags"] = std::move(tags);
    CConf own = CConf::object();
    own["lite_function"] = functions[1];
    own["layer"] = std::move(entry);
    own["lite_graph_members"] = CConf::array();
    for (const auto& m : members) own["lite_graph_members"].push_back(m);
    CConf& records = conf[hyb][layers_key];
    // Before the record of the first layer after the wrapped ones (network order) that has one.
    std::size_t at = records.size() - members.size();
    bool after = false;
    for (const auto& l : net->get_layers()) {
        if (wraps(*l)) {
            after = true;
            continue;
        }
        // Layers ahead of the first wrapped one are ignored. A later one without a record is
        // passed over and the next is tried; if none has a record, the starting position stands.
        if (!after) continue;
        bool found = false;
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].contains("layer") && records[i]["layer"].value("name", std::string()) == l->get_name()) {
                at = std::min(at, i);
                found = true;
            }
        if (found) break;
    }
    records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), std::move(own));
    conf[graphs_key]["graphs"].push_back(std::move(record));
}

// Query hooks return empty results and registration hooks do nothing, so code that walks over
// layer classes can call them; the import hooks throw.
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
