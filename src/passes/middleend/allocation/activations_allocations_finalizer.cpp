/*
 * Carries the stored placement over to the graph's arrays and to the C configuration. The solution
 * supplies the pool records, and each slot is matched by name to an array collected from the
 * graph's successor tensors. Attributes are written during that walk, while the configuration is
 * touched only once all records are through. A placement must therefore already be in the
 * solution, and its slot names must still be those of the graph.
 */
#include "passes/middleend/allocation/activations_allocations_finalizer.hpp"

#include <map>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "core/logging.hpp"
#include "irs/helpers/weight_bytes.hpp"

namespace corvane {

bool ActivationsAllocationsFinalizer::_has_to_be_executed() {
    return _solution != nullptr && _solution->has_allocation_state() && _network != nullptr &&
           _network->get_graph() != nullptr;
}

AIPassOutcome ActivationsAllocationsFinalizer::_exec() {
    const auto [placement, schedule] = _solution->get_allocation_state();
    const std::vector<PoolRecord> records = placement->get_allocations();

    // Every activation array of the graph, by name (an array is reached from each tensor once).
    std::map<std::string, AIArrayPtr> arrays;
    // The gate has already ruled out a null network or graph, so neither is tested again here.
    const AIGraphPtr graph = _network->get_graph();
    for (const auto& layer : graph->get_layers())
        for (const auto& t : graph->get_successor_tensors(layer.get()))
            if (t->get_type() == AITensor::TYPES::ACTIVATIONS || t->get_type() == AITensor::TYPES::SCRATCH)
                for (const auto& a : t->get_arrays()) arrays[a->get_name()] = a;

    nlohmann::ordered_json buffers = nlohmann::ordered_json::array();
    std::int64_t total = 0;
    for (const PoolRecord& r : records) {
        nlohmann::ordered_json offsets = nlohmann::ordered_json::array();
        for (const Slot& s : r.slots) {
            auto it = arrays.find(s.name);
            // A missing name means the placement and the graph no longer describe the same arrays.
            // Arrays handled before the throw keep their new attributes, but the configuration is
            // still untouched.
            if (it == arrays.end())
                throw AssertionError(fmt::format("placed buffer {} is no activation array of the graph", s.name));
            // The offset counts within its pool, so it locates the array only together with
            // "pool_id".
            it->second->set_attribute("offset", s.bottom);
            it->second->set_attribute("pool_id", r.pool_id);
            // The size is the slot's extent: bottom 64 and top 192 record 128 at offset 64.
            offsets.push_back(weight_bytes::emit_pool_offset(s.name, 0, s.bottom, s.top - s.bottom));
        }
        buffers.push_back(weight_bytes::emit_pool_buffer(r.name, r.pool_id, r.max_size, r.max_size, offsets, r.alignment,
                                           nullptr, std::nullopt, r.prop.str()));
        total += r.max_size;
    }
    // Updated in place: entries other passes keep in the part stay.
    nlohmann::ordered_json& part = _solution->get_c_config()[std::string(labels::ACTIVATIONS)];
    // A key that operator[] has just created holds null, so it becomes an object before members
    // are set.
    if (!part.is_object()) part = nlohmann::ordered_json::object();
    part["size"] = total;
    // Each pool is recorded at its planned size, which is also the least it can take.
    part["min_size"] = total;
    part["buffers"] = std::move(buffers);
    _logger->debug(fmt::format("Activations: {} byte in {} pool(s)", total, records.size()));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
