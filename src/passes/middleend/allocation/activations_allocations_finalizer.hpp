// Hands the activation placement on: each placed array gets its "offset" and "pool_id", and
// the network description gets c_conf["activations"] = {"size": the pools' total size,
// "buffers": one pool buffer record per pool, its "buffer_offsets" one entry per array}.
#pragma once

#include "passes/middleend/allocation/allocator.hpp"

namespace corvane {

class ActivationsAllocationsFinalizer : public Allocator {
public:
    ActivationsAllocationsFinalizer() : Allocator(AIPassType::ACTIVATIONS_ALLOCATIONS_FINALIZER) {}

protected:
    AIPassOutcome _exec() override;
    // Runs when the solution holds a placement.
    bool _has_to_be_executed() override;
};

}  // namespace corvane
