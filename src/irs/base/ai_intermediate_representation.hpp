// The container of one run: context, networks, allocation solution, report, validation data
// and custom-layer information. Passes reach each other's results only through it.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "irs/base/optimizations_configuration.hpp"

namespace corvane {

class AINetwork;
class InputOutput;
class Report;
class Solution;
class CustomLayersInformation;
class InstallationInfo;
class AIDeviceInfo;
class ToolVersion;
class AILayer;

// The model-layer ids a C layer comes from, as the deployment info lists them: the layer's own,
// then those of the layers merged into it, each once.
std::vector<std::string> c_info_original_nodes(AILayer& layer);

// Sole ownership of an object whose class may be incomplete where the owner is destroyed: the
// deleter is captured where the object is made (see make_owned).
template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

template <typename T, typename... Args>
Owned<T> make_owned(Args&&... args) {
    return Owned<T>(new T(std::forward<Args>(args)...), [](T* p) { delete p; });
}

template <typename T>
Owned<T> owned_null() {
    return Owned<T>(nullptr, [](T*) {});
}

// A model of a merge held in memory rather than in a file (a model cut from another, for
// instance): the class name its importer recognises ("Model" for TFLite, "Functional" or
// "Sequential" for Keras, "ModelProto" for ONNX), the model's own name (Keras), and the object
// (for TFLite a std::shared_ptr<const TfliteModel>).
struct MergeModelObject {
    std::string class_name;
    std::string name;
    std::any model;
};

// Description of the merging of several models ("generate.merge").
struct MergeInfo {
    std::vector<std::string> net_types;  // one model kind per model: "onnx", "tflite", ... ("" while none)
    // The models of the merge in order: model file paths (entry 0 also describes the main network).
    nlohmann::ordered_json merge_models = nlohmann::ordered_json::array();
    // The entries of merge_models held in memory, by index (their merge_models entry is null).
    std::map<std::size_t, MergeModelObject> merge_objects;
    // Per model, its imported network; unset until the first importer of the run, then one entry
    // per model, null while no importer has taken the model.
    std::optional<std::vector<std::shared_ptr<AINetwork>>> merge_nets;
    // Per model: whether its imported graph is channel-last; whether a Keras file is Keras 3.
    std::vector<std::optional<bool>> channel_last_models;
    std::vector<std::optional<bool>> is_keras_3;
    // The model the importers considered last.
    std::optional<std::size_t> importer_index;
    // Per model of the chain, in order, the validation data its run left (the merged-model
    // runner fills them); and the chain's final outputs, each a record {"Output_model": the
    // model's position, "Output_layer": the output's position among that model's outputs}.
    std::vector<std::shared_ptr<InputOutput>> merge_input_output_data;
    nlohmann::ordered_json merge_outputs = nlohmann::ordered_json::array();

    // A run merges models when the list holds any.
    bool empty() const { return merge_models.empty(); }
};

// Description of the out-of-distribution detector ("generate.ood").
struct OodInfo {
    double threshold = 0.0;
    nlohmann::ordered_json metrics_ood = nlohmann::ordered_json::object();
    nlohmann::ordered_json train_bcs_info = nlohmann::ordered_json::object();
    // Per model index: whether the model is a Keras 3 model; whether model 1 was cut from model 0.
    std::vector<std::optional<bool>> is_keras_3;
    bool cut_model = false;
};

class AIIntermediateRepresentation {
public:
    // The context exists at once and already answers get_borilas, debug, developer_mode and
    // the "env." options.
    explicit AIIntermediateRepresentation(std::shared_ptr<const InstallationInfo> installation);
    ~AIIntermediateRepresentation();
    AIIntermediateRepresentation(const AIIntermediateRepresentation&) = delete;
    AIIntermediateRepresentation& operator=(const AIIntermediateRepresentation&) = delete;

    // Called once by the command-line set-up. `conf` is the run configuration: an ordered map
    // from dotted option key to value.
    void initialize(std::shared_ptr<const ToolVersion> tool, const nlohmann::ordered_json& conf,
                    std::vector<std::string> argv, std::shared_ptr<AIDeviceInfo> device_info);
    bool is_initialized() const { return initialized_; }

    Context& get_context() { return context_; }
    const Context& get_context() const { return context_; }

    // The five stores a pass caches. Each is the same object for the whole run; the input/output
    // record and the solution exist from the start, the network, report and custom-layer
    // information are null until a pass provides them with the matching setter.
    InputOutput* get_input_output() { return input_output_.get(); }
    AINetwork* get_network() { return network_.get(); }
    Report* get_report() { return report_.get(); }
    Solution* get_solution() { return solution_.get(); }
    CustomLayersInformation* get_bohipuk() { return bohipuk_.get(); }

    // Replacing a store is refused once one is set: callers keep pointers to it. The input/output
    // record is filled in place while it is still empty.
    void set_input_output(Owned<InputOutput> value);
    void set_network(Owned<AINetwork> value);
    void set_report(Owned<Report> value);
    void set_bohipuk(Owned<CustomLayersInformation> value);

    MergeInfo& get_merge_info_instance() { return merge_info_; }
    const MergeInfo& get_merge_info_instance() const { return merge_info_; }
    OodInfo& get_ood_info_instance() { return ood_info_; }
    // Which layers each optimisation kind is registered for, and the run's objective.
    OptimizationsConfiguration& get_optimizations_configuration() { return optimizations_configuration_; }

    void set_onnx_exporter_info(nlohmann::ordered_json info) { onnx_exporter_info_ = std::move(info); }
    const nlohmann::ordered_json& get_onnx_exporter_info() const { return onnx_exporter_info_; }

    const std::vector<std::string>& get_argv() const { return argv_; }

    // The deployment-info document of the generated model: the solution's c_conf with, per C
    // layer, the model layer it comes from (macc, original node ids, type), the tool and the
    // imported model. ValueError when the network or its default graph is missing.
    nlohmann::ordered_json get_dict_c_info();

    // Debug dump of the container as text: which stores it holds and the run's options.
    std::string dump() const;

private:
    Context context_;
    bool initialized_ = false;
    std::vector<std::string> argv_;
    Owned<InputOutput> input_output_;
    Owned<AINetwork> network_;
    Owned<Report> report_;
    std::unique_ptr<Solution> solution_;
    Owned<CustomLayersInformation> bohipuk_;
    MergeInfo merge_info_;
    OodInfo ood_info_;
    OptimizationsConfiguration optimizations_configuration_{&context_};
    nlohmann::ordered_json onnx_exporter_info_;
};

}  // namespace corvane
