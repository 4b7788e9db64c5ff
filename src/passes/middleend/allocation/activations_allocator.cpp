/*
 * Turns the solution's schedule into a placement and feeds the outcome back to the layers. The
 * schedule is taken from the allocation state, tried on the heap-overlay allocator and stored
 * again with the new placement. Two name maps, one from array to address and one from array to
 * producing layer, then let each allocation entry's permitted overlays be compared with the
 * addresses really given. The base class supplies the memory options and pools, so its
 * initialisation has to come first.
 */
#include "passes/middleend/allocation/activations_allocator.hpp"

#include <map>
#include <tuple>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

bool slots_overlap(std::int64_t pool_a, std::int64_t bottom_a, std::int64_t top_a, std::int64_t pool_b,
                   std::int64_t bottom_b, std::int64_t top_b) {
    // Tops are exclusive, so touching ranges do not overlap: in one pool [0, 64) and [64, 128)
    // give false, [0, 64) and [32, 96) give true. Offsets in different pools are never comparable.
    return pool_a == pool_b && bottom_a < top_b && bottom_b < top_a;
}

void ActivationsAllocator::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    Allocator::_initialize(ai_intermediate_representation);
    // The allocator receives a pointer to _memory, so it is built only after the base call has
    // filled the options in.
    _heap_overlay_allocator = std::make_unique<HeapOverlayAllocator>(&_memory, _memory.overlay, _alloc_logger());
}

bool ActivationsAllocator::_has_to_be_executed() {
    // Under another planner the pass is skipped and the solution's allocation state stays as it
    // was.
    return _memory.planner == MemoryPlanner::HEAP_OVERLAY;
}

AIPassOutcome ActivationsAllocator::_exec() {
    const AIGraphPtr graph = _network != nullptr ? _network->get_graph() : nullptr;
    if (!graph) throw AssertionError("ActivationsAllocator: the network has no default graph");
    const OptimizationsConfiguration* optimizations_configuration =
        &_ai_intermediate_representation->get_optimizations_configuration();
    // Copied out as a value, because the state it comes from is replaced below while the schedule
    // is still being read.
    const Schedule schedule = _solution->get_allocation_state().second;
    const AllocationStart start = _allocation_init(*_heap_overlay_allocator, _memory.allocate_activations);
    auto [placement, success] = _heap_overlay_allocator->allocation_try(start, schedule);
    // Stored before the verdict, so that a failed run still reports what was tried.
    _solution->update_allocation_state(placement, schedule, true);
    // Everything after this line takes the placement as complete, with an address for each array
    // it looks up.
    if (!success) _heap_overlay_allocator->handle_allocation_failure(start, schedule);

    std::map<std::string, std::tuple<std::int64_t, std::int64_t, std::int64_t>> addresses;
    for (const PoolRecord& record : placement->get_allocations())
        for (const Slot& slot : record.slots) addresses[slot.name] = {record.pool_id, slot.bottom, slot.top};
    // A tensor reached over several edges is entered again with the same producer, so repeats do
    // no harm.
    std::map<std::string, AILayer*> array_to_layer;
    for (const auto& layer : graph->get_layers())
        for (const auto& tensor : graph->get_successor_tensors(layer.get()))
            for (const auto& array : tensor->get_arrays()) array_to_layer[array->get_name()] = layer.get();

    auto address_of = [&](const std::string& name) {
        auto it = addresses.find(name);
        if (it == addresses.end())
            throw AssertionError(fmt::format("array {} has no place in the activation placement", name));
        return it->second;
    };
    for (const auto& [buffer, allocate] : schedule) {
        // Release entries are skipped, so a buffer is judged at its allocation entry and not a
        // second time at its release.
        if (!allocate) continue;
        _logger->debug(fmt::format("-->Checking overlay of {}", buffer.name));
        if (!buffer.overlays.empty()) {
            auto producer = array_to_layer.find(buffer.name);
            // Only a buffer with overlays needs a producer, since the verdict is handed to that
            // layer.
            if (producer == array_to_layer.end())
                throw AssertionError(fmt::format("no layer of the graph produces array {}", buffer.name));
            const auto [pool, bottom, top] = address_of(buffer.name);
            for (const OverlayInfo& overlay : buffer.overlays) {
                const auto [other_pool, other_bottom, other_top] = address_of(overlay.depends_on());
                // An overlay in the schedule is a permission, and the addresses show whether it
                // was used. An output at [0, 96) and an input at [32, 128) of the same pool give
                // true, as 0 < 128 and 32 < 96.
                const bool used = slots_overlap(pool, bottom, top, other_pool, other_bottom, other_top);
                _logger->debug(fmt::format("---with {}: {}", overlay.depends_on(), used ? "Yes" : "No"));
                producer->second->set_use_overlay(used, optimizations_configuration);
            }
        }
        _logger->debug("<--");
    }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
