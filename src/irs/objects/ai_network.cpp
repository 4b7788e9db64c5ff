#include "irs/objects/ai_network.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/ir_export.hpp"

namespace corvane {

// ---------------------------------------------------------------------------------------------
// Graph collection

GraphKey GraphCollection::insert_item(std::string graph_name, AIGraphPtr graph) {
    const GraphKey key = next_key_++;
    entries_.push_back(Entry{key, std::move(graph_name), std::move(graph)});
    return key;
}

const GraphCollection::Entry* GraphCollection::find(GraphKey key) const {
    for (const auto& e : entries_)
        if (e.key == key) return &e;
    return nullptr;
}

AIGraphPtr GraphCollection::get_item(GraphKey key) const {
    const Entry* e = find(key);
    return e ? e->graph : nullptr;
}

AIGraphPtr GraphCollection::pop(GraphKey key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->key == key) {
            AIGraphPtr g = std::move(it->graph);
            entries_.erase(it);
            return g;
        }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Network record

AINetwork::AINetwork(std::string name)
    : AIObject(AIObjectType::NETWORK),
      model_(std::make_shared<ValueMap>(ValueMap{{"name", Value(std::move(name))}})),
      graphs_("NetworkGraphs"),
      arrays_(std::make_shared<ArrayCollection>()),
      layers_(std::make_shared<LayerCollection>()),
      tensors_(std::make_shared<TensorCollection>()) {}

AINetwork::~AINetwork() {
    // Graphs point back at the network: cut the link before the network goes.
    for (const auto& e : graphs_)
        if (e.graph && e.graph->get_network() == this) e.graph->set_network(nullptr);
}

namespace {

std::string descriptor_text(const ValueMap& model, const char* key) {
    const Value& v = model.at(key);
    return v.is_string() ? v.as_string() : v.str();
}

}  // namespace

std::string AINetwork::_name() const { return descriptor_text(*model_, "name"); }

std::string AINetwork::get_hash() const { return descriptor_text(*model_, "signature"); }

void AINetwork::set_model(ValueMapPtr model) {
    model_ = model ? std::move(model) : std::make_shared<ValueMap>();
}

// ---------------------------------------------------------------------------------------------
// Graphs

AIGraphPtr AINetwork::add_graph(Context* context, const std::string& graph_name,
                                bool set_as_default) {
    // The graph carries the run's context so that every layer a pass adds to it joins the run.
    auto graph = std::make_shared<AIGraph>(context, std::string());
    graph->set_network(this);
    const GraphKey key = graphs_.insert_item(graph_name, graph);
    if (set_as_default) graph_default_ = key;
    return graph;
}

AIGraphPtr AINetwork::get_graph(std::optional<GraphKey> key) const {
    if (!key) key = graph_default_;
    if (!key) return nullptr;
    return graphs_.get_item(*key);
}

AIGraphPtr AINetwork::pop_graph(GraphKey key) {
    AIGraphPtr g = graphs_.pop(key);
    // A default mark on a graph that is gone would hand out nothing or the wrong graph.
    if (g && graph_default_ == key) graph_default_.reset();
    if (g && g->get_network() == this) g->set_network(nullptr);
    return g;
}

std::vector<AIGraphPtr> AINetwork::get_graphs() const {
    std::vector<AIGraphPtr> out;
    out.reserve(graphs_.size());
    for (const auto& e : graphs_) out.push_back(e.graph);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Shared collections

AITensorPtr AINetwork::create_tensor(const std::string& name, TensorShapesPtr shapes,
                                     AITensor::TYPES tensor_type) {
    auto t = std::make_shared<AITensor>(name, std::move(shapes), tensor_type, arrays_, get_logger());
    tensors_->add(t);
    return t;
}

void AINetwork::register_tensor(const AITensorPtr& tensor) {
    ai_assert(static_cast<bool>(tensor), "no tensor to register");
    ai_assert(tensor->_collection_arrays() == arrays_,
              fmt::format("tensor {} binds its arrays outside network {}", tensor->get_name(),
                          model_->contains("name") ? _name() : std::string("?")));
    tensors_->add(tensor);
}

void AINetwork::sync_collections() {
    layers_->clear();
    for (const auto& e : graphs_) {
        if (!e.graph) continue;
        for (const auto& layer : e.graph->get_layers()) {
            layers_->add(layer);
            for (const auto& t : e.graph->get_successor_tensors(layer))
                if (t) tensors_->add(t);
            for (const auto& t : e.graph->get_predecessor_tensors(layer))
                if (t) tensors_->add(t);
        }
    }
}

void AINetwork::set_logger(Logger* logger) {
    AIObject::set_logger(logger);
    sync_collections();
    for (const auto& [id, layer] : *layers_) layer->set_logger(logger);
    for (const auto& [id, tensor] : *tensors_) tensor->set_logger(logger);
    for (const auto& [id, array] : *arrays_) array->set_logger(logger);
}

// ---------------------------------------------------------------------------------------------
// Export

namespace {

std::string layer_name(const AILayer* layer) { return layer ? layer->get_name() : "None"; }

nlohmann::ordered_json params_to_ir(const NetworkParams& params) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, v] : params) out[std::to_string(key)] = value_to_ir(v);
    return out;
}

}  // namespace

nlohmann::ordered_json graph_to_ir(const std::string& graph_name, const AIGraph& graph) {
    nlohmann::ordered_json out;
    out["name"] = graph_name;
    auto layers = nlohmann::ordered_json::array();
    auto edges = nlohmann::ordered_json::array();
    for (const auto& layer : graph.get_layers()) {
        layers.push_back(layer_name(layer.get()));
        for (const auto& [consumer, order] : graph.get_successor_layers_with_ports(layer.get())) {
            nlohmann::ordered_json e;
            e["source"] = layer_name(layer.get());
            e["target"] = layer_name(consumer.get());
            e["order"] = {order.first, order.second};
            edges.push_back(std::move(e));
        }
    }
    out["layers"] = std::move(layers);
    out["edges"] = std::move(edges);
    auto outputs = nlohmann::ordered_json::array();
    for (const auto& [layer, port] : graph.get_output_layers())
        outputs.push_back(nlohmann::ordered_json::array({layer_name(layer.get()), port}));
    out["outputs"] = std::move(outputs);
    return out;
}

nlohmann::ordered_json AINetwork::to_ir() { return to_ir(nlohmann::ordered_json()); }

nlohmann::ordered_json AINetwork::to_ir(const nlohmann::ordered_json& builder) {
    if (!builder.is_null() && !builder.is_object()) throw TypeError("export settings must be a map");
    bool params_in_ir = false;
    if (builder.is_object() && builder.contains("options")) {
        const auto& options = builder.at("options");
        if (!options.is_object()) throw TypeError("export options must be a map");
        if (options.contains("params_in_ir")) params_in_ir = option_truthy(options.at("params_in_ir"));
    }
    // The network name is checked where it is given (--name): no layer stem rule for it.
    std::string name = c_identifier_chars(get_name());
    if (name.empty()) name = "network";

    nlohmann::ordered_json out;
    out["name"] = name;
    out["md5"] = get_hash();
    sync_collections();
    out["params"] = params_in_ir ? params_to_ir(get_params()) : nlohmann::ordered_json(nullptr);

    nlohmann::ordered_json arrays_rec, tensors_rec, layers_rec;
    arrays_rec["arrays"] = nlohmann::ordered_json::array();
    for (const auto& [id, a] : *arrays_) arrays_rec["arrays"].push_back(a->to_ir(builder));
    tensors_rec["tensors"] = nlohmann::ordered_json::array();
    for (const auto& [id, t] : *tensors_) tensors_rec["tensors"].push_back(t->to_ir(builder));
    layers_rec["layers"] = nlohmann::ordered_json::array();
    for (const auto& [id, l] : *layers_) {
        nlohmann::ordered_json r;
        r["name"] = l->get_name();
        r["id"] = id;
        layers_rec["layers"].push_back(std::move(r));
    }
    merge_record(out, arrays_rec);
    merge_record(out, tensors_rec);
    merge_record(out, layers_rec);

    auto graphs = nlohmann::ordered_json::array();
    for (const auto& e : graphs_)
        if (e.graph) graphs.push_back(graph_to_ir(e.name, *e.graph));
    out["graphs"] = std::move(graphs);
    return out;
}

NetworkParams AINetwork::get_params() {
    sync_collections();
    NetworkParams out;
    for (const auto& [id, layer] : *layers_) {
        if (!layer->has_params()) continue;
        ValueList list;
        for (const auto& rec : layer->get_params()) list.push_back(rec ? Value(*rec) : Value());
        out.insert_or_assign(id, Value(std::move(list)));
    }
    if (!out.empty()) return out;
    for (const auto& [id, array] : *arrays_) {
        if (!array->has_attribute("params")) continue;
        const ArrayAttr& p = array->get_attribute("params");
        out.insert_or_assign(id, p.is_value() ? p.value() : Value(p.str()));
    }
    return out;
}

nlohmann::ordered_json AINetwork::get_dict_c_info(bool onnx_exporter,
                                                  const GraphCInfoBuilder& graph_c_info) const {
    const AIGraphPtr graph = get_graph();
    nlohmann::ordered_json counters;
    counters["edge_id"] = 0;
    counters["graph_id"] = 0;
    counters["lambda_id"] = 0;
    auto input_model = nlohmann::ordered_json::object();
    for (const auto& [key, v] : *model_)
        if (key != "signature") input_model[key] = value_to_ir(v);
    if (!graph)
        throw ValueError(fmt::format("Network {} has no default graph to describe",
                                     model_->contains("name") ? _name() : std::string("?")));
    if (!graph_c_info) throw NotImplementedError("C information of a graph");

    nlohmann::ordered_json tool_desc;
    tool_desc["input_model"] = std::move(input_model);
    nlohmann::ordered_json environment;
    environment["_json_tool_desc"] = std::move(tool_desc);
    nlohmann::ordered_json out;
    out["environment"] = std::move(environment);
    out["graphs"] = nlohmann::ordered_json::array({graph_c_info(*graph, counters, onnx_exporter)});
    return out;
}

nlohmann::ordered_json AINetwork::get_dict_c_info(bool onnx_exporter) const {
    return get_dict_c_info(onnx_exporter, GraphCInfoBuilder{});
}

}  // namespace corvane
