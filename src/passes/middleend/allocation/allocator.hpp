// Base of the allocation passes: the pools of the target (one default pool, or those of the
// "target.memory_pool" file) and a logger for the allocator front.
//
// The memory pool file is JSON: {"pools": [{"name": "sram", "size": 65536, "alignment": 4}, ...]}.
// "name" is required and unique; "size" (bytes, absent or negative: unbounded) and "alignment"
// (bytes, default 1) are optional. Pools are tried in the order of the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/allocation/heap_overlay_allocator.hpp"
#include "passes/ai_pass.hpp"

namespace corvane {

class Allocator : public AIPass {
protected:
    explicit Allocator(AIPassType this_type) : AIPass(this_type) {}

    // Base caching, the run's memory options, then the pools of "target.memory_pool" when the
    // option names a file.
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;

    // A front allocation over the target's pools (the default pool when there is no file).
    AllocationStart _allocation_init(const HeapOverlayAllocator& front,
                                     const OptionValue& allocate_activations) const;
    // Forwards the front's messages to the pass logger as debug lines.
    AllocLogger _alloc_logger() const;

    MemoryOptions _memory;  // read once, at initialisation
    std::optional<std::vector<PoolOptions>> _pools;
    std::optional<std::string> _pools_args;  // the pool file's path
};

// Reads a memory pool file (format above); ValueError naming the file and the fault.
std::vector<PoolOptions> read_memory_pool_file(const std::string& path);

// The pools of the "target.memory_pool" file, none when the option names no file.
std::optional<std::vector<PoolOptions>> target_memory_pools(const Context& context);

// A front allocation over `pools` (the front's default pool when none), each pool overlaying
// as the memory options say.
AllocationStart allocation_init_for_target(const HeapOverlayAllocator& front, const MemoryOptions& memory,
                                           const OptionValue& allocate_activations,
                                           const std::optional<std::vector<PoolOptions>>& pools,
                                           const AllocLogger& logger);

}  // namespace corvane
