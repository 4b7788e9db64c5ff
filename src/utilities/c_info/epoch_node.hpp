// One node of a deployment-info graph (one epoch of the model's execution) and its kinds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai_enum.hpp"
#include "utilities/c_info/records.hpp"

namespace corvane::c_info {

#define CORVANE_EPOCH_TYPE_MEMBERS(X)                                                        \
    X(UNDEFINED) X(HARDWARE) X(SOFTWARE) X(MIXED) X(NOT_EXECUTED) X(EPOCH_CTRL)              \
    X(HARDWARE_MEMOPS) X(SOFTWARE_LL_HW) X(SOFTWARE_LL_SW) X(SOFTWARE_VORNIX_INT)            \
    X(SOFTWARE_VORNIX_FLOAT)
CORVANE_AI_ENUM(EpochType, CORVANE_EPOCH_TYPE_MEMBERS)

// The JSON text of a kind ("NODE_HW" ...); the text form (`to_string`) is the member name.
std::string_view epoch_type_value(EpochType e);
// The first kind whose JSON text equals `s` exactly; UNDEFINED for anything else.
EpochType epoch_type_parse(const Json& s);
bool is_software(EpochType e);
bool is_hardware(EpochType e);
bool is_hybrid(EpochType e);
bool is_executed(EpochType e);

// Nested list of type descriptions: the node's own, then one list per sub-node.
struct TypeList {
    Json description;  // text or null
    std::vector<TypeList> children;
    bool operator==(const TypeList&) const = default;
};

class EpochNode : public KeyedRecord {
public:
    EpochNode() = default;

    // Reads the node and its whole sub-tree; KeyError "subgraph_nodes" when a node lacks it.
    static EpochNode parse_dict(Json& d);
    static EpochNode parse_dict(const Json& d);
    // The thirteen members in table order; ValueError for a node without kind or exec time.
    Json to_json() const;
    static std::string get_exec_time_kw();
    static const KeyTable& json_lut();

    const Json& raw_input_buffer_ids() const { return _inputs; }
    const Json& raw_output_buffer_ids() const { return _outputs; }
    const Json& raw_scratch_buffer_ids() const { return _scratchs; }
    std::optional<std::string> computed_name() const;
    int nb_epochs() const;
    // Links the buffer ids of this node and its sub-tree to `lob`: all or nothing.
    void resolve_buffers(const std::vector<Buffer>& lob);
    // The two halves of resolve_buffers, for owners that resolve several trees at once.
    struct BufferLinks {
        EpochNode* node;
        std::vector<const Buffer*> inputs, outputs, scratchs;
    };
    void plan_buffer_links(const std::vector<Buffer>& lob, std::vector<BufferLinks>& plan);
    void plan_buffer_links(const std::vector<Buffer>& lob, const BufferIdIndex& index, std::vector<BufferLinks>& plan);
    static void apply_buffer_links(std::vector<BufferLinks>& plan);

    std::optional<std::string> get_sw_layer() const;
    std::string get_layer_name() const;
    TypeList get_type() const;
    std::vector<std::optional<std::string>> get_sw_layers_from_mixed() const;
    const EpochNode* get_node_by_name(const Json& s) const;
    const EpochNode* get_node_by_id(const Json& nid) const;
    const EpochNode* get_node_by_mid(const Json& mid) const;
    EpochNode* get_node_by_name(const Json& s);
    EpochNode* get_node_by_id(const Json& nid);
    EpochNode* get_node_by_mid(const Json& mid);
    // "name - stripped description".
    std::string str() const;

    void set_field(std::string_view field, Json value) override;
    Json get_field(std::string_view field) const override;
    bool operator==(const EpochNode& other) const;

    Json name;
    Json node_id;
    Json _inputs = Json::array();
    Json _outputs = Json::array();
    Json _scratchs = Json::array();
    std::vector<const Buffer*> inputs;
    std::vector<const Buffer*> outputs;
    std::vector<const Buffer*> scratchs;
    std::vector<EpochNode> subgraph_nodes;
    Json macc = 0;
    std::optional<EpochType> mapping;
    Json original_nodes = Json::array();
    Json description;
    Json sw_functions;
    Json attributes = Json::object();
    std::optional<ExecTime> execution_time;
    JsonRef json_data;

private:
    template <typename JsonT>
    static EpochNode parse_tree(JsonT& d, JsonRef data);
    template <typename Self, typename Pred>
    static auto* find(Self& self, const Pred& pred);
    std::string stripped_description() const;

    Json raw_mapping_;
    Json raw_exec_time_;
};

}  // namespace corvane::c_info
