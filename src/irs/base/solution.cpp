#include "irs/base/solution.hpp"

namespace corvane {

void Solution::update_allocation_state(json allocation, json states, bool force_update) {
    if (has_allocation_state_ && !force_update) return;
    allocation_state_ = std::move(allocation);
    states_allocation_state_ = std::move(states);
    has_allocation_state_ = true;
}

}  // namespace corvane
