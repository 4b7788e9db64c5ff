// One model network of the IR: the input model's descriptor, the network's graphs and the
// layer, tensor and array collections that all its graphs share.
//
// The network owns its graphs and collections; graphs reach it back through
// `AIGraph::get_network`. The layer collection mirrors the layers of the graphs; tensors join
// the tensor collection when the network creates them (`create_tensor`) or when it finds them
// on its graphs' edges (`sync_collections`, run by every whole-network view).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ai_enum.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_object.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "core/value.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class Context;
using AIGraphPtr = std::shared_ptr<AIGraph>;
using AILayerPtr = std::shared_ptr<AILayer>;

#define CORVANE_AI_NETWORK_OBJECTS_MEMBERS(X) X(GRAPHS) X(MODEL) X(ARRAYS) X(LAYERS) X(TENSORS)
// Store keys of a network.
CORVANE_AI_ENUM(AINetworkObjects, CORVANE_AI_NETWORK_OBJECTS_MEMBERS);

using GraphKey = std::int64_t;
using LayerCollection = AICollection<AILayer>;
using TensorCollection = AICollection<AITensor>;

// The graphs of a network under the keys the network gave them, in insertion order.
class GraphCollection {
public:
    struct Entry {
        GraphKey key;
        std::string name;
        AIGraphPtr graph;
    };
    explicit GraphCollection(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    GraphKey insert_item(std::string graph_name, AIGraphPtr graph);
    // Null when the key is not held.
    AIGraphPtr get_item(GraphKey key) const;
    const Entry* find(GraphKey key) const;
    // The removed graph, null when the key is not held.
    AIGraphPtr pop(GraphKey key);
    const std::vector<Entry>& get_items() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::string name_;
    std::vector<Entry> entries_;
    GraphKey next_key_ = 0;
};

// Parameter map of a network: layer key -> parameter list, or array key -> "params" value.
using NetworkParams = OrderedMap<AIObjectId, Value>;

// C information of one graph, given the counter map {"edge_id", "graph_id", "lambda_id"};
// `inputs_outputs_only` asks for the inputs/outputs form the ONNX exporter uses.
using GraphCInfoBuilder = std::function<nlohmann::ordered_json(
    const AIGraph& graph, nlohmann::ordered_json& counters, bool inputs_outputs_only)>;

class AINetwork : public AIObject {
public:
    using Objects = AINetworkObjects;

    explicit AINetwork(std::string name);
    ~AINetwork() override;
    AINetwork(const AINetwork&) = delete;
    AINetwork& operator=(const AINetwork&) = delete;

    // --- model descriptor ---
    ValueMap& _model() { return *model_; }
    const ValueMap& _model() const { return *model_; }
    const ValueMapPtr& model_handle() const { return model_; }
    // The descriptor's "name" (KeyError "name" when absent).
    std::string _name() const;
    std::string get_name() const { return _name(); }
    // The descriptor's "signature" (KeyError "signature" when absent).
    std::string get_hash() const;
    // The network holds `model` itself from now on.
    void set_model(ValueMapPtr model);
    void set_model(ValueMap model) { set_model(std::make_shared<ValueMap>(std::move(model))); }

    // --- collections ---
    GraphCollection& _collection_graphs() { return graphs_; }
    const GraphCollection& _collection_graphs() const { return graphs_; }
    const std::shared_ptr<LayerCollection>& _collection_layers() const { return layers_; }
    const std::shared_ptr<TensorCollection>& _collection_tensors() const { return tensors_; }
    const ArrayCollectionPtr& _collection_arrays() const { return arrays_; }

    // --- graphs ---
    // A new graph of this network, registered under a fresh key; with `set_as_default` it
    // becomes the default graph.
    AIGraphPtr add_graph(Context* context, const std::string& graph_name, bool set_as_default = false);
    // The graph under `key` (no key: the default graph); null when there is none.
    AIGraphPtr get_graph(std::optional<GraphKey> key = std::nullopt) const;
    // Removes the graph; the default mark goes with it. Null when the key is not held.
    AIGraphPtr pop_graph(GraphKey key);
    std::vector<AIGraphPtr> get_graphs() const;
    const std::optional<GraphKey>& get_default_graph_key() const { return graph_default_; }

    // --- shared collections ---
    // A tensor on the network's arrays, registered in the tensor collection.
    AITensorPtr create_tensor(const std::string& name, TensorShapesPtr shapes, AITensor::TYPES tensor_type);
    AITensorPtr create_tensor(const std::string& name, TensorShapes shapes, AITensor::TYPES tensor_type) {
        return create_tensor(name, std::make_shared<TensorShapes>(std::move(shapes)), tensor_type);
    }
    // A tensor built elsewhere on the network's arrays.
    void register_tensor(const AITensorPtr& tensor);
    // Makes the layer collection the layers of the graphs, in graph order (a layer removed
    // from its graph leaves it), and adds every tensor on the graphs' edges and outputs to the
    // tensor collection.
    void sync_collections();

    // Gives `logger` to the network, then to every graph's objects: layers, tensors, arrays.
    void set_logger(Logger* logger = nullptr) override;

    // --- export ---
    // {"name", "md5", "params", "arrays", "tensors", "layers", "graphs"}.
    nlohmann::ordered_json to_ir();
    nlohmann::ordered_json to_ir(const nlohmann::ordered_json& builder);
    // Layers with parameters by layer key; when none has any, arrays' "params" by array key.
    NetworkParams get_params();
    // {"environment": {"_json_tool_desc": {"input_model": descriptor without "signature"}},
    //  "graphs": [C information of the default graph]}.
    nlohmann::ordered_json get_dict_c_info(bool onnx_exporter, const GraphCInfoBuilder& graph_c_info) const;
    // Without a builder for the graph's part: NotImplementedError.
    nlohmann::ordered_json get_dict_c_info(bool onnx_exporter) const;

private:
    ValueMapPtr model_;
    GraphCollection graphs_;
    ArrayCollectionPtr arrays_;
    std::shared_ptr<LayerCollection> layers_;
    std::shared_ptr<TensorCollection> tensors_;
    std::optional<GraphKey> graph_default_;
};

using AINetworkPtr = std::shared_ptr<AINetwork>;

// Export record of a graph: {"name", "layers": [names in order], "edges": [{"source",
// "target", "order"}], "outputs": [[name, port], ...]}.
nlohmann::ordered_json graph_to_ir(const std::string& graph_name, const AIGraph& graph);

}  // namespace corvane
