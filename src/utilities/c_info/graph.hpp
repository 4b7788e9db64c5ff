// One graph of the deployment info, its queries, and the environment record of a run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utilities/c_info/epoch_node.hpp"

namespace corvane::c_info {

class Graph : public KeyedRecord {
public:
    Graph() = default;
    static Graph parse_dict(Json& d);
    static Graph parse_dict(const Json& d);
    Json to_json() const;
    static std::string get_exec_time_kw();
    static const KeyTable& json_lut();

    const Json& raw_input_buffer_ids() const { return _inputs; }
    const Json& raw_output_buffer_ids() const { return _outputs; }
    // Links the graph's, its nodes' and (unless lazy) its edges' buffer ids: all or nothing.
    void resolve_buffers(const std::vector<Buffer>& lob, bool lazy = true);

    std::map<EpochType, int> get_epoch_summary() const;
    std::map<std::string, int> get_epoch_sw_details() const;
    std::map<std::string, int> get_epoch_mixed_sw_details() const;
    std::vector<const EpochNode*> get_executed_epoch_list() const;
    long long get_macc() const;
    const EpochNode* get_node_by_id(const Json& id_node) const;
    const EpochNode* get_node_by_mid(const Json& m_id_node) const;
    const EpochNode* get_node_by_name(const Json& name_node) const;
    EpochNode* get_node_by_id(const Json& id_node);
    EpochNode* get_node_by_mid(const Json& m_id_node);
    EpochNode* get_node_by_name(const Json& name_node);

    void set_field(std::string_view field, Json value) override;
    Json get_field(std::string_view field) const override;

    Json name;
    Json graph_id;
    Json _inputs = Json::array();
    Json _outputs = Json::array();
    std::vector<const Buffer*> inputs;
    std::vector<const Buffer*> outputs;
    std::vector<EpochNode> nodes;
    std::vector<GraphEdge> edges;
    std::optional<ExecTime> execution_time;
    std::vector<OriginalIO> original_inputs;
    std::vector<OriginalIO> original_outputs;
    JsonRef json_data;

private:
    template <typename JsonT>
    static Graph parse_any(JsonT& d, JsonRef data);

    Json raw_nodes_, raw_edges_, raw_original_inputs_, raw_original_outputs_, raw_exec_time_;
};

class Environment : public KeyedRecord {
public:
    Environment() = default;
    static Environment parse_dict(Json& d);
    static Environment parse_dict(const Json& d);
    Json to_json() const;
    static std::string get_device_kw();
    static const KeyTable& json_lut();

    const Json& get_generated_model_name() const;
    const Json& get_generated_time() const;
    const Json& get_network_signature() const;
    const Tool* get_tool(const std::string& tool_name) const;
    // The input model of this tool chain's own entry, else of the accelerator compiler's;
    // ValueError "No valid tool information found to extract model info" without either.
    const std::optional<InputModel>& get_model() const;
    std::pair<std::string, std::string> compiler_version() const;

    void set_field(std::string_view field, Json value) override;
    Json get_field(std::string_view field) const override;

    std::vector<Tool> tools;
    std::optional<ModelDesc> generated_model;
    Json network_signature;
    Json device;
    Json test_name;
    JsonRef json_data;

private:
    Json raw_tools_ = Json::array();
    Json raw_generated_model_;
};

// The names under which this tool chain and the accelerator compiler list themselves.
inline constexpr const char* kToolName = "Corvane.Core";
inline constexpr const char* kAcceleratorCompilerName = "OZMIRN Compiler";

}  // namespace corvane::c_info
