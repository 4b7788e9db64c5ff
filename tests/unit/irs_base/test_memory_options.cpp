#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "irs/base/context.hpp"
#include "irs/base/memory_options.hpp"
#include "irs/base/option_defaults.hpp"

namespace corvane {
namespace {

// A run that sets nothing gets the planner, the overlay and the profile the defaults name, and
// the default word is one the command line accepts.
TEST(MemoryOptions, DefaultsOfARunAreTheDocumentedOnes) {
    const auto& words = MemoryOptions::allocator_words();
    EXPECT_NE(std::find(words.begin(), words.end(), std::string(MemoryOptions::kDefaultAllocator)), words.end());
    EXPECT_EQ(default_options_flat()["memory.allocator"], "default");
    const MemoryOptions o = MemoryOptions::from(Context());
    EXPECT_EQ(o.planner, MemoryPlanner::HEAP_OVERLAY);
    EXPECT_TRUE(o.overlay);
    EXPECT_EQ(o.profile, "default");
    EXPECT_EQ(o.effort, std::nullopt);
    EXPECT_EQ(o.allocate_activations, false);
    EXPECT_EQ(o.allocate_states, false);
}

// Each option as a user sets it; an allocator word outside the accepted ones selects no planner.
TEST(MemoryOptions, ReadsEachOptionOfTheContext) {
    for (const auto& [word, planner] : std::vector<std::pair<OptionValue, std::optional<MemoryPlanner>>>{
             {"default", MemoryPlanner::HEAP_OVERLAY},
             {"heap_overlay", MemoryPlanner::HEAP_OVERLAY},
             {"greedy", std::nullopt},
             {nullptr, std::nullopt},
             {1, std::nullopt}}) {
        SCOPED_TRACE(word.dump());
        Context c;
        c.set_option("memory.allocator", word);
        EXPECT_EQ(MemoryOptions::from(c).planner, planner);
    }
    Context c;
    c.set_option("memory.allocator_overlay", 0);
    c.set_option("memory.allocator_profile", "SPEED");
    c.set_option("memory.allocator_effort", "minimum");
    c.set_option("memory.allocate_activations", true);
    c.set_option("memory.allocate_states", true);
    const MemoryOptions o = MemoryOptions::from(c);
    EXPECT_FALSE(o.overlay);
    EXPECT_EQ(o.profile, "SPEED");
    EXPECT_EQ(o.effort, "minimum");
    EXPECT_EQ(o.allocate_activations, true);
    EXPECT_EQ(o.allocate_states, true);
}

}  // namespace
}  // namespace corvane
