// Checks that the memory placement of the run fits the target device: the pools the tool
// places itself (activations and states pools without an address of their own) within the
// device's RAM, and the weights within its flash ("ram_size" and "rom_size" of the device
// record, in bytes). Pools at an address the user gave lie in memories the user described,
// whose sizes the allocation already held them to. The generic device has no memories to
// check and is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "passes/ai_pass.hpp"

namespace corvane {

class MemoryDeviceChecker : public AIPass {
public:
    MemoryDeviceChecker() : AIPass(AIPassType::MEMORY_DEVICE_CHECKER) {}

    // One placed pool as the check sees it.
    struct PoolUse {
        std::string kind;  // "activations" or "states"
        std::string name;
        std::int64_t size = 0;
    };

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    bool _has_to_be_executed() override;
    // UNCHANGED when the placement fits; UnfeasibleAllocation naming the pools and sizes otherwise.
    AIPassOutcome _exec() override;

private:
    std::vector<PoolUse> _ram_pools() const;
    // The weights' bytes (none when they are not rendered yet).
    std::optional<std::int64_t> _weights_size() const;
};

}  // namespace corvane
