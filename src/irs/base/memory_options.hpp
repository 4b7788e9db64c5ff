// The run options of the memory planner ("memory.allocator*", "memory.allocate_activations",
// "memory.allocate_states"), typed, with the words a user may give, their defaults and what
// "default" means kept here only. The allocator passes read them once, when they initialise,
// and then only this record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class Context;
using OptionValue = nlohmann::ordered_json;

// The planner that places the activation buffers.
enum class MemoryPlanner : std::uint8_t { HEAP_OVERLAY };

struct MemoryOptions {
    // "memory.allocator": the words the command line accepts, and the default one.
    static const std::vector<std::string>& allocator_words();
    static constexpr std::string_view kDefaultAllocator = "default";
    // The planner a "memory.allocator" value selects: "default" is the heap-overlay planner, the
    // best placement this tool has; a value outside allocator_words() selects none (no
    // activation placement runs).
    static std::optional<MemoryPlanner> planner_of(const OptionValue& allocator);

    static constexpr bool kDefaultOverlay = true;
    static constexpr std::string_view kDefaultProfile = "default";

    std::optional<MemoryPlanner> planner = MemoryPlanner::HEAP_OVERLAY;  // "memory.allocator"
    bool overlay = kDefaultOverlay;                                     // "memory.allocator_overlay"
    // "memory.allocator_profile" and "memory.allocator_effort" as given (none when absent or no
    // text): the placement owns their names.
    std::optional<std::string> profile;
    std::optional<std::string> effort;
    // "memory.allocate_activations" and "memory.allocate_states", as the placement start takes them.
    OptionValue allocate_activations = false;
    OptionValue allocate_states = false;

    // The options of a run, read from its context.
    static MemoryOptions from(const Context& context);
};

}  // namespace corvane
