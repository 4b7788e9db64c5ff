// Places the state arrays (kept from one inference to the next) in a placement of their own:
// all live together, so no overlay is offered. Stored as the solution's states allocation
// state; a placement that does not fit ends the run with UnfeasibleAllocation.
#pragma once

#include "passes/middleend/allocation/allocator.hpp"

namespace corvane {

class StatesAllocator : public Allocator {
public:
    StatesAllocator() : Allocator(AIPassType::STATES_ALLOCATOR) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
