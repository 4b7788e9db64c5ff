// The network description pass: fills c_conf with the tensor, array, format, I/O and layer
// records of the final graph (layout in c_conf_layout.hpp), for the C writers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "passes/middleend/rendering/renderer.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class AITensor;
using AITensorPtr = std::shared_ptr<AITensor>;

// --- stateless pieces of the pass ---

// The I/O record of one network input (`is_input`) or output; appends the I/O flags to
// `c_array`["c_flags"] and sets its "fmt_data" and "user_allocated".
nlohmann::ordered_json _render_io_tensor(const nlohmann::ordered_json& c_tensor, nlohmann::ordered_json& c_array,
                                         const Context& context, const AIShape& dl_shape, bool is_input);
// {"name", "input", "output", "weights", "scratch"}.
nlohmann::ordered_json _tensor_chain_init(const nlohmann::ordered_json& name, nlohmann::ordered_json inputs,
                                          nlohmann::ordered_json outputs, nlohmann::ordered_json weights,
                                          nlohmann::ordered_json scratchs);
// Pointer texts of the names ("NULL" for a null entry).
nlohmann::ordered_json _and(const std::vector<std::optional<std::string>>& values);
nlohmann::ordered_json _and(const std::vector<std::string>& values);
// Links the emitted records of each sequence by "next" (the last to itself, wrapped records to
// themselves) and returns all records in one list. AssertionError for an empty first sequence
// and for a sequence that has records but none to chain (naming the sequence).
nlohmann::ordered_json _join_layer_sequences(nlohmann::ordered_json& layer_lists);
// The C functions of a layer narrowed to the forward function of `operation`, or none. `forward`
// is a function name or a map from operation to name; `extra` the last item's operation map.
struct LayerCFunctions {
    std::string type;
    nlohmann::ordered_json forward;  // text or map
    std::string postfix;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    bool operator==(const LayerCFunctions&) const = default;
};
std::optional<LayerCFunctions> _get_custom_forward(const LayerCFunctions& layer_map, const std::string& operation);
// The same C shape: equal, or at most three axes each and equal CH, H, W, T sizes (missing = 1).
bool _same_c_shape(const AIShape& shape1, const AIShape& shape2);
// The shape without its time axis (T, else H). AssertionError with the shape's text otherwise.
AIShape _update_shape(const AIShape& shape);
// Every tensor of the graph, each once, in the order the layer walk meets them (a layer's inputs
// by port, then its outputs).
std::vector<AITensorPtr> graph_tensors(const AIGraph& graph);
// Their arrays, each once, in the same order.
std::vector<std::shared_ptr<AIArray>> graph_arrays(const AIGraph& graph);

class NetNodesRenderer : public Renderer {
public:
    using json = nlohmann::ordered_json;
    struct WrappedTensors {
        std::vector<std::pair<AITensorPtr, AITensorPtr>> in_tensors, out_tensors;
    };

    NetNodesRenderer() : Renderer(AIPassType::KISAGIK) {}

    void _c_conf_update(json& conf);
    AIPassOutcome _c_conf_finalize(json& conf);
    json _dispatch_tensors(const AIGraph& graph, const AILayer& layer, const AILayer* wrapper = nullptr);
    std::pair<std::vector<json>, std::vector<json>> _render_tensor_node(const AITensorPtr& tensor, const AIGraph& graph,
                                                                        const AITensorPtr& tensor_wrapper = nullptr);
    AITensorPtr _update_tensor(const AITensorPtr& tensor, const std::string& new_name, bool is_in_tensor = true);

    // State shared by the steps of one run (exposed for tests).
    AIGraph* _graph = nullptr;
    std::map<std::pair<const AILayer*, std::string>, std::string> _tensor_renaming;
    std::map<std::string, WrappedTensors> _wrapped_layers_tensors;
    std::int64_t _tensor_id = 0;
    std::optional<int> _data_alignment;
    std::vector<std::string> _c_arrays_names;

protected:
    AIPassOutcome _exec() override;

    // Whether a layout transpose was placed at input / output `index` (the run's input/output
    // data records these flags; none is placed while that record is not built).
    virtual bool transpose_input(std::size_t index) const;
    virtual bool transpose_output(std::size_t index) const;
    // The run's internal C interface (the context's, unless a test narrows it).
    virtual ApiType internal_apis() const;

private:
    AIShape model_shape(const AITensor& tensor, bool is_input, std::size_t head_index) const;
    json channel_shapes(const json& buffers, bool inputs) const;
};

}  // namespace corvane
