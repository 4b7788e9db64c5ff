// The container of one run: context, networks, allocation solution, report, validation data
// and custom-layer information. Passes reach each other's results only through it.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "irs/base/box.hpp"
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
struct MergeInfo;
struct OodInfo;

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

class AIIntermediateRepresentation {
public:
    // The context exists at once and already answers get_installation_info, debug, developer_mode and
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
    CustomLayersInformation* get_custom_layers_info() { return custom_layers_info_.get(); }

    // Replacing a store is refused once one is set: callers keep pointers to it. The input/output
    // record is filled in place while it is still empty.
    void set_input_output(Owned<InputOutput> value);
    void set_network(Owned<AINetwork> value);
    void set_report(Owned<Report> value);
    void set_custom_layers_info(Owned<CustomLayersInformation> value);

    // Both are declared in merge_info.hpp.
    MergeInfo& get_merge_info_instance() { return *merge_info_; }
    const MergeInfo& get_merge_info_instance() const { return *merge_info_; }
    OodInfo& get_ood_info_instance() { return *ood_info_; }
    // Which layers each optimisation kind is registered for, and the run's objective.
    OptimizationsConfiguration& get_optimizations_configuration() { return optimizations_configuration_; }

    void set_onnx_exporter_info(nlohmann::ordered_json info);
    const nlohmann::ordered_json& get_onnx_exporter_info() const { return *onnx_exporter_info_; }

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
    Owned<CustomLayersInformation> custom_layers_info_;
    Box<MergeInfo> merge_info_;
    Box<OodInfo> ood_info_;
    OptimizationsConfiguration optimizations_configuration_{&context_};
    Box<nlohmann::ordered_json> onnx_exporter_info_;
};

}  // namespace corvane
