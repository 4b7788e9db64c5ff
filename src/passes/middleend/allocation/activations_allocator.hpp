// Places the activation schedule that the solution holds, stores the placement as the
// solution's allocation state, and tells each layer whose output may overlay another array
// whether the placement really overlays it. A schedule that cannot be placed ends the run
// with UnfeasibleAllocation (after the state is stored, for the reports).
#pragma once

#include <memory>

#include "passes/middleend/allocation/allocator.hpp"

namespace corvane {

// Whether two placed buffers share memory: same pool and intersecting [bottom, top).
bool slots_overlap(std::int64_t pool_a, std::int64_t bottom_a, std::int64_t top_a, std::int64_t pool_b,
                   std::int64_t bottom_b, std::int64_t top_b);

class ActivationsAllocator : public Allocator {
public:
    ActivationsAllocator() : Allocator(AIPassType::VUVULAD) {}

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;
    // Runs when the memory options select the heap-overlay planner.
    bool _has_to_be_executed() override;

    std::unique_ptr<HeapOverlayAllocator> _heap_overlay_allocator;
};

}  // namespace corvane
