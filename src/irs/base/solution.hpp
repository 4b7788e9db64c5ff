// The allocation solution of a run and the network description dictionary (`c_conf`) that the
// rendering passes fill and the C writers read.
#pragma once

#include <nlohmann/json.hpp>

namespace corvane {

class Solution {
public:
    using json = nlohmann::ordered_json;

    // One dictionary for the whole run.
    json& get_c_config() { return c_config_; }
    const json& get_c_config() const { return c_config_; }

    // Records the two results of one activation allocation attempt. An earlier state is kept
    // unless `force_update` is set or none was recorded yet.
    void update_allocation_state(json allocation, json states, bool force_update = false);
    const json& get_allocation_state() const { return allocation_state_; }
    const json& get_states_allocation_state() const { return states_allocation_state_; }
    bool has_allocation_state() const { return has_allocation_state_; }

    void set_complexity_per_layer(json complexity) { complexity_per_layer_ = std::move(complexity); }
    const json& get_complexity_per_layer() const { return complexity_per_layer_; }

private:
    json c_config_ = json::object();
    json allocation_state_;
    json states_allocation_state_;
    bool has_allocation_state_ = false;
    json complexity_per_layer_ = json::object();
};

}  // namespace corvane
