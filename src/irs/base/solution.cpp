/*
 * Holds the network description, the weight pools and two allocation states, and decides which
 * stored copy a reader gets. Weights come from this object's own list or, once shared, from inside
 * the description, looked up anew at each call. Updates to the activation placement pass a guard
 * that keeps the placement already held unless the caller forces a change.
 */
#include "irs/base/solution.hpp"

#include "irs/objects/c_conf_layout.hpp"
#include "irs/objects/labels.hpp"

namespace corvane {

Solution::Solution() : c_config_(c_conf::initial()) {}

namespace {

// The WEIGHTS part's "buffers" list, or null when the description has none.
template <typename Json>
Json* description_weights(Json& conf) {
    if (!conf.is_object()) return nullptr;
    const auto w = conf.find(std::string(labels::WEIGHTS));
    if (w == conf.end() || !w->is_object()) return nullptr;
    const auto b = w->find("buffers");
    return b != w->end() && b->is_array() ? &*b : nullptr;
}

}  // namespace

const Solution::json& Solution::get_weights() const {
    if (weights_in_description_)
        if (const json* b = description_weights(c_config_)) return *b;
    return weights_;
}

Solution::json& Solution::get_weights() {
    if (weights_in_description_)
        if (json* b = description_weights(c_config_)) return *b;
    return weights_;
}

void Solution::update_allocation_state(std::shared_ptr<HeapOverlay> placement, Schedule schedule,
                                       bool force_update) {
    // While a placement is held, an unforced call is ignored whole: the schedule passed with it is
    // dropped too.
    if (has_allocation_state() && !force_update) return;
    allocation_state_.update_allocation_state(std::move(placement), std::move(schedule), force_update);
}

void Solution::set_schedule(Schedule schedule) {
    auto [placement, old] = allocation_state_.get_allocation_state();
    (void)old;
    // The current placement and its forced flag are passed back in, so that only the schedule
    // changes.
    allocation_state_.update_allocation_state(std::move(placement), std::move(schedule),
                                              allocation_state_.forced());
}

Solution::json Solution::allocation_state_to_json() const {
    const auto [placement, schedule] = allocation_state_.get_allocation_state();
    json out = json::object();
    json pools = json::array();
    // Without a placement "pools" is still written, as an empty list.
    if (placement)
        for (const PoolRecord& r : placement->get_allocations()) pools.push_back(r.to_json());
    out["pools"] = std::move(pools);
    json entries = json::array();
    for (const auto& [buffer, allocate] : schedule) entries.push_back(json::array({buffer.to_list(), allocate}));
    out["schedule"] = std::move(entries);
    return out;
}

}  // namespace corvane
