// The one route by which a run changes its deployment-info document after it was built: a
// deep copy of the document, edited on request (validation result and metrics, memory
// footprint, execution measurements, validation device, removal of the C representation) and
// handed back for writing.
#pragma once

#include <optional>
#include <string>

#include "utilities/c_info/key_table.hpp"

namespace corvane::c_info {

class CInfoPatcher {
public:
    // `data` is copied. The validation part is this run's entry of the list under
    // `validation_kw` (its last entry). KeyError when the environment or the graphs are
    // missing, IndexError when there is no graph.
    CInfoPatcher(const Json& data, std::string validation_kw, std::string ozmirn_valid_data_kw,
                 std::string memory_footprint_kw, const std::string& environment_kw, std::string graph_kw,
                 std::string buffers_kw, std::string memory_pools_kw);

    Json& get_patched_data() { return data_; }
    const Json& get_patched_data() const { return data_; }

    // The validation part becomes a new record for the error, keeping its metrics.
    void add_validation_data(const Json& error, const Json& error_desc);
    // Appends one metrics record; KeyError without a validation part or metrics list.
    void add_validation_metrics(const Json& named_values);
    void add_memory_footprint(const Json& named_values);
    void add_validation_device(const Json& device_descriptor);
    void remove_c_representation();
    void wipe_validation_data();

    // model_layer_id none: the whole graph; "-": the node named `node_name` (none: an
    // accelerator validation record); else the node covering that model layer.
    void add_execution_info(const std::optional<std::string>& model_layer_id, const Json& node_name,
                            const Json& exec_layer_name, const Json& cycles, const Json& init_time,
                            const Json& install_time, const Json& duration_ms, const Json& counters);
    void wipe_execution_info();

    double graph_exec_time_ms = 0.0;

    std::string validation_key, ozmirn_valid_data_key, memory_footprint_key, memory_pools_key, buffers_key,
        graphs_key;

private:
    Json& graph();
    Json& environment();
    Json* validation_part();

    Json data_;
    std::string environment_key_;
    // The graph and environment records once their part was removed: writes no longer reach
    // the data.
    std::optional<Json> detached_graph_;
};

}  // namespace corvane::c_info
