#include "irs/base/solution.hpp"

#include "irs/objects/c_conf_layout.hpp"

namespace corvane {

Solution::Solution() : c_config_(c_conf::initial()) {}

void Solution::update_allocation_state(std::shared_ptr<HeapOverlay> placement, Schedule schedule,
                                       bool force_update) {
    if (has_allocation_state() && !force_update) return;
    allocation_state_.update_allocation_state(std::move(placement), std::move(schedule), force_update);
}

void Solution::set_schedule(Schedule schedule) {
    auto [placement, old] = allocation_state_.get_allocation_state();
    (void)old;
    allocation_state_.update_allocation_state(std::move(placement), std::move(schedule),
                                              allocation_state_.forced());
}

Solution::json Solution::allocation_state_to_json() const {
    const auto [placement, schedule] = allocation_state_.get_allocation_state();
    json out = json::object();
    json pools = json::array();
    if (placement)
        for (const PoolRecord& r : placement->get_allocations()) pools.push_back(r.to_json());
    out["pools"] = std::move(pools);
    json entries = json::array();
    for (const auto& [buffer, allocate] : schedule) entries.push_back(json::array({buffer.to_list(), allocate}));
    out["schedule"] = std::move(entries);
    return out;
}

}  // namespace corvane
