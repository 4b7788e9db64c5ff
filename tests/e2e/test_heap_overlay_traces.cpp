// The allocator on the recorded ALLOC/FREE traces of real models: every placement is valid,
// never above the trace's own figure, and at the live-bytes lower bound.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "irs/allocation/alloc_trace.hpp"
#include "irs/allocation/heap_overlay_allocator.hpp"

using namespace corvane;

namespace {

std::string trace_path() {
    return std::string(CORVANE_SHARED_MODELS) + "/planner/glow_allocator_traces.txt";
}

}  // namespace

TEST(HeapOverlayTraces, EveryModelAtTheLowerBoundAndValid) {
    if (!std::filesystem::exists(trace_path())) GTEST_SKIP() << "no trace file " << trace_path();
    const auto models = read_alloc_traces(trace_path());
    ASSERT_EQ(models.size(), 79u);
    HeapOverlayAllocator front(nullptr, true);
    int at_bound = 0;
    for (const auto& m : models) {
        const auto start = front.allocation_init(true);
        auto [placement, ok] = front.allocation_try(start, m.schedule);
        ASSERT_TRUE(ok) << m.name;
        const auto records = placement->get_allocations();
        const auto fault = check_placement(m.schedule, records);
        EXPECT_FALSE(fault.has_value()) << m.name << ": " << *fault;
        std::int64_t peak = 0;
        for (const auto& r : records) peak += r.max_size;
        ASSERT_TRUE(m.mem.has_value()) << m.name;
        EXPECT_LE(peak, *m.mem) << m.name;
        const auto bound = schedule_lower_bound(m.schedule);
        EXPECT_GE(peak, bound) << m.name;
        EXPECT_EQ(peak, bound) << m.name;
        if (peak == bound) ++at_bound;
    }
    RecordProperty("at_lower_bound", at_bound);
}

TEST(HeapOverlayTraces, BeamSearchAloneGivesValidPlacements) {
    if (!std::filesystem::exists(trace_path())) GTEST_SKIP() << "no trace file " << trace_path();
    const auto models = read_alloc_traces(trace_path());
    HeapOverlayAllocator front(nullptr, true);
    front.use_offline = false;
    front.effort = Effort::MINIMUM;
    for (const auto& m : models) {
        const auto start = front.allocation_init(true);
        auto [placement, ok] = front.allocation_try(start, m.schedule);
        ASSERT_TRUE(ok) << m.name;
        const auto fault = check_placement(m.schedule, placement->get_allocations());
        EXPECT_FALSE(fault.has_value()) << m.name << ": " << *fault;
        EXPECT_GE(placement->size(), schedule_lower_bound(m.schedule)) << m.name;
    }
}

TEST(HeapOverlayTraces, ReaderNamesFileLineAndReason) {
    const auto dir = std::filesystem::temp_directory_path() / "corvane_alloc_trace_test";
    std::filesystem::create_directories(dir);
    struct Case {
        const char* text;
        const char* message;
    };
    for (const auto& c : std::vector<Case>{
             {"ALLOC 1 8\n", ":1: ALLOC before the first MODEL"},
             {"MODEL m\nALIGN 3\n", ":2: ALIGN needs a power of two above 0"},
             {"MODEL m\nALLOC 1 8\nALLOC 1 8\n", ":3: buffer 1 allocated twice"},
             {"MODEL m\nFREE 2\n", ":2: buffer 2 freed but not allocated"},
             {"MODEL m\nALLOC 1 8\nMODEL n\n", "model m (line 1) leaves 1 buffer(s) allocated"},
             {"MODEL m\nGROW 1\n", ":2: unknown keyword GROW"}}) {
        const auto file = dir / "t.txt";
        {
            std::ofstream out(file);
            out << c.text;
        }
        try {
            read_alloc_traces(file.string());
            FAIL() << c.text;
        } catch (const ValueError& e) {
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
            EXPECT_EQ(e.message().rfind(file.string(), 0), 0u) << e.message();
        }
    }
    EXPECT_THROW(read_alloc_traces((dir / "absent.txt").string()), FileNotFoundError);
    std::filesystem::remove_all(dir);
}
