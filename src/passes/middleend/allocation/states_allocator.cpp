#include "passes/middleend/allocation/states_allocator.hpp"

#include <set>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "core/logging.hpp"

namespace corvane {

bool StatesAllocator::_has_to_be_executed() { return _network != nullptr && _network->get_graph() != nullptr; }

AIPassOutcome StatesAllocator::_exec() {
    const AIGraphPtr graph = _network->get_graph();
    Schedule allocations;
    std::set<std::string> seen;
    auto take = [&](const std::vector<AITensorPtr>& tensors) {
        for (const auto& t : tensors) {
            if (t->get_type() != AITensor::TYPES::STATES) continue;
            for (const auto& a : t->get_arrays()) {
                if (!seen.insert(a->get_name()).second) continue;
                const std::int64_t n = a->get_attribute("allocated_elements").is_none()
                                           ? a->get_attribute("elements").as_int()
                                           : a->get_attribute("allocated_elements").as_int();
                const std::int64_t own = a->has_attribute("alignment") ? a->get_attribute("alignment").as_int() : 1;
                const std::int64_t target = _context->has_device_info() ? _context->get_device_info().get_data_alignment() : 4;
                allocations.emplace_back(BufferAllocation(a->get_name(), a->get_byte_size(n), own > 1 ? own : target),
                                         true);
            }
        }
    };
    for (const auto& layer : graph->get_layers()) {
        take(graph->get_predecessor_tensors(layer.get()));
        take(graph->get_successor_tensors(layer.get()));
    }
    if (allocations.empty()) return AIPassOutcome::UNCHANGED;
    Schedule schedule = allocations;
    for (const auto& [b, alloc] : allocations) schedule.emplace_back(b, false);

    HeapOverlayAllocator front(&_memory, false, _alloc_logger());
    const AllocationStart start = _allocation_init(front, _memory.allocate_states);
    auto [placement, success] = front.allocation_try(start, schedule);
    _solution->update_states_allocation_state(placement, schedule);
    if (!success) front.handle_allocation_failure(start, schedule);
    _logger->debug(fmt::format("States: {} array(s) placed", allocations.size()));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
