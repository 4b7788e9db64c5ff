// The allocation solution of a run and the network description dictionary (`c_conf`) that the
// rendering passes fill and the C writers read.
#pragma once

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "irs/allocation/heap_overlay_allocator.hpp"

namespace corvane {

class Solution {
public:
    using json = nlohmann::ordered_json;

    // `c_conf` starts with every part in its initial form (c_conf_layout.hpp).
    Solution();

    // One dictionary for the whole run.
    json& get_c_config() { return c_config_; }
    const json& get_c_config() const { return c_config_; }

    // The activation placement in force and its schedule. The schedule builder stores the
    // schedule alone (no placement yet); a placement once stored is kept unless `force_update`
    // says the new one was chosen over it.
    std::pair<std::shared_ptr<HeapOverlay>, Schedule> get_allocation_state() const {
        return allocation_state_.get_allocation_state();
    }
    void update_allocation_state(std::shared_ptr<HeapOverlay> placement, Schedule schedule,
                                 bool force_update = false);
    void set_schedule(Schedule schedule);
    bool has_allocation_state() const { return allocation_state_.get_allocation_state().first != nullptr; }

    // The placement of the state arrays, kept apart from the activations.
    std::pair<std::shared_ptr<HeapOverlay>, Schedule> get_states_allocation_state() const {
        return states_allocation_state_.get_allocation_state();
    }
    void update_states_allocation_state(std::shared_ptr<HeapOverlay> placement, Schedule schedule) {
        states_allocation_state_.update_allocation_state(std::move(placement), std::move(schedule), true);
    }

    // Pool records of the activation placement and the schedule in list form (debug output).
    json allocation_state_to_json() const;

    // The weight pools as laid out for the C data: one record per pool ({"name", "pool_id",
    // "pool_size", "buffer_data" (binary), "buffer_offsets"}), written by the weight-pool pass.
    void set_weights(json weights) {
        weights_ = std::move(weights);
        weights_in_description_ = false;
    }
    // The pools are the description's own WEIGHTS "buffers" list from now on, not a copy of it: a
    // large model's bytes are held once. Read where they lie at each call (an empty list while the
    // description has none).
    void share_weights_with_description() {
        weights_ = json::array();
        weights_in_description_ = true;
    }
    const json& get_weights() const;
    // The weight writers add the names of the files they write ("buffer_file_bin").
    json& get_weights();

    void set_complexity_per_layer(json complexity) { complexity_per_layer_ = std::move(complexity); }
    const json& get_complexity_per_layer() const { return complexity_per_layer_; }

private:
    json c_config_ = json::object();
    AllocationState allocation_state_;
    AllocationState states_allocation_state_;
    json complexity_per_layer_ = json::object();
    json weights_ = json::array();
    bool weights_in_description_ = false;
};

}  // namespace corvane
