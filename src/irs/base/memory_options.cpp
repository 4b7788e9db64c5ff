#include "irs/base/memory_options.hpp"

#include <algorithm>

#include "irs/base/context.hpp"

namespace corvane {

const std::vector<std::string>& MemoryOptions::allocator_words() {
    static const std::vector<std::string> words{std::string(kDefaultAllocator), "heap_overlay"};
    return words;
}

std::optional<MemoryPlanner> MemoryOptions::planner_of(const OptionValue& allocator) {
    if (!allocator.is_string()) return std::nullopt;
    const auto& words = allocator_words();
    if (std::find(words.begin(), words.end(), allocator.get<std::string>()) == words.end()) return std::nullopt;
    return MemoryPlanner::HEAP_OVERLAY;
}

namespace {
std::optional<std::string> text_option(const Context& context, std::string_view key) {
    const OptionValue value = context.get_option(key, nullptr);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}
}  // namespace

MemoryOptions MemoryOptions::from(const Context& context) {
    MemoryOptions o;
    o.planner = planner_of(context.get_option("memory.allocator", nullptr));
    o.overlay = option_truthy(context.get_option("memory.allocator_overlay", kDefaultOverlay));
    o.profile = text_option(context, "memory.allocator_profile");
    o.effort = text_option(context, "memory.allocator_effort");
    o.allocate_activations = context.get_option("memory.allocate_activations", false);
    o.allocate_states = context.get_option("memory.allocate_states", false);
    return o;
}

}  // namespace corvane
