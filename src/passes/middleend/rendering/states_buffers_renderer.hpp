// The state-buffer pools of stateful layers into c_conf[STATES], with the offset of every state
// array inside its pool.
#pragma once

#include <vector>

#include "irs/allocation/heap_overlay_pool.hpp"
#include "passes/ai_pass.hpp"

namespace corvane {

class StatesBuffersRenderer : public AIPass {
public:
    StatesBuffersRenderer() : AIPass(AIPassType::VORASUD) {}

protected:
    // Runs for the (public, internal) C interfaces (ZUTOREK, LITE) and (LEGACY, LEGACY); otherwise
    // writes the empty states description {"size": 0, "min_size": 0}.
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
    // The pool records of the states placement the solution holds (none without a placement).
    virtual std::vector<PoolRecord> states_allocations() const;
};

}  // namespace corvane
