// The allocator front: placement search, failure, checker, allocation info and state.
#include <algorithm>
#include <filesystem>
#include <thread>
#include <tuple>
#include <gtest/gtest.h>

#include "irs/allocation/heap_overlay_allocator.hpp"
#include "core/exceptions.hpp"

namespace unity_test_heap_overlay_allocator {

using namespace corvane;

namespace {

BufferAllocation buf(const std::string& name, std::int64_t size, std::int64_t alignment = 1,
                     std::vector<OverlayInfo> overlays = {}) {
    return BufferAllocation(name, size, alignment, std::nullopt, {}, std::move(overlays));
}

// Allocation and release steps from a compact list: "+a" allocates, "-a" releases.
Schedule make_schedule(const std::vector<BufferAllocation>& bufs,
                       const std::vector<std::string>& steps) {
    Schedule s;
    for (const auto& st : steps) {
        const std::string name = st.substr(1);
        for (const auto& b : bufs)
            if (b.name == name) s.emplace_back(b, st[0] == '+');
    }
    return s;
}

std::int64_t peak_of(const HeapOverlay& h) {
    std::int64_t p = 0;
    for (const auto& r : h.get_allocations()) p += r.max_size;
    return p;
}

struct Outcome {
    std::shared_ptr<HeapOverlay> placement;
    std::int64_t peak;
};

Outcome run(HeapOverlayAllocator& front, const Schedule& s,
            std::optional<std::vector<HeapOverlayPool>> pools = std::nullopt) {
    const auto start = pools ? front.allocation_init(true, *pools) : front.allocation_init(true);
    auto [placement, ok] = front.allocation_try(start, s);
    if (!ok) front.handle_allocation_failure(start, s);
    const auto fault = check_placement(s, placement->get_allocations());
    EXPECT_FALSE(fault.has_value()) << *fault;
    return {placement, peak_of(*placement)};
}

}  // namespace

TEST(HeapOverlayAllocator, EveryEffortPlacesAChainAtItsBound) {
    const std::vector<BufferAllocation> bufs = {buf("a", 100), buf("b", 100), buf("c", 100)};
    const auto s = make_schedule(bufs, {"+a", "+b", "-a", "+c", "-b", "-c"});
    EXPECT_EQ(schedule_lower_bound(s), 200);
    for (Effort e : {Effort::AUTO, Effort::MINIMUM, Effort::LOW, Effort::MEDIUM, Effort::HIGH,
                     Effort::FULLSEARCH})
        for (bool offline : {true, false}) {
            HeapOverlayAllocator front(nullptr, false);
            front.effort = e;
            front.use_offline = offline;
            EXPECT_EQ(run(front, s).peak, 200) << to_string(e) << " offline " << offline;
        }
    // Buffers never released stay live to the end; an empty schedule needs nothing.
    HeapOverlayAllocator front(nullptr, true);
    const auto kept = run(front, make_schedule(bufs, {"+a", "+b", "-a", "+c"}));
    EXPECT_EQ(kept.peak, 200);
    // The records are returned by value: keep them alive while their slots are walked.
    const auto records = kept.placement->get_allocations();
    ASSERT_FALSE(records.empty());
    bool found_c = false;
    for (const auto& slot : records[0].slots)
        if (slot.name == "c") {
            found_c = true;
            EXPECT_EQ(slot.epochs, std::make_optional(std::make_pair<std::int64_t, std::int64_t>(3, 3)));
        }
    EXPECT_TRUE(found_c);
    EXPECT_EQ(run(front, Schedule{}).peak, 0);
}

TEST(HeapOverlayAllocator, OverlaysGoBelowTheLiveBound) {
    // b may lie over a (in place), c over b: one 100-byte buffer is enough.
    const std::vector<BufferAllocation> bufs = {
        buf("a", 100), buf("b", 100, 1, {OverlayInfo("a", 0)}),
        buf("c", 100, 1, {OverlayInfo("b", 0)})};
    const auto s = make_schedule(bufs, {"+a", "+b", "-a", "+c", "-b", "-c"});
    HeapOverlayAllocator front(nullptr, true);
    const auto out = run(front, s);
    EXPECT_EQ(out.peak, 100);
    EXPECT_EQ(out.placement->used_overlays(), 2);
    // With overlays switched off the pool refuses them and the bound holds.
    HeapOverlayAllocator plain(nullptr, false);
    EXPECT_EQ(run(plain, s).peak, 200);
}

TEST(HeapOverlayAllocator, BeatsFirstFitOnAFragmentingSchedule) {
    // First fit in run order strands a 64-byte hole: the big buffer then grows the pool.
    const std::vector<BufferAllocation> bufs = {buf("s1", 32), buf("s2", 32), buf("keep", 32),
                                                buf("big", 96)};
    const auto s = make_schedule(bufs, {"+s1", "+keep", "+s2", "-s1", "-s2", "+big", "-big", "-keep"});
    EXPECT_EQ(schedule_lower_bound(s), 128);
    HeapOverlayAllocator front(nullptr, true);
    EXPECT_EQ(run(front, s).peak, 128);
    HeapOverlayAllocator online(nullptr, true);
    online.use_offline = false;
    EXPECT_EQ(run(online, s).peak, 128);  // the beam finds it too (growth below the pool)
}

TEST(HeapOverlayAllocator, AlignmentConstraintsAndDeterminism) {
    std::vector<BufferAllocation> bufs = {buf("a", 10, 16), buf("b", 30, 32), buf("c", 7, 8)};
    // c refuses offset 0.
    bufs[2].constraints.emplace_back(
        [](const Slot& s, const BufferConstraint::Args&, const HeapOverlayPool&) {
            return s.bottom != 0;
        });
    const auto s = make_schedule(bufs, {"+a", "+b", "-a", "+c", "-b", "-c"});
    HeapOverlayAllocator front(nullptr, true);
    const auto first = run(front, s);
    const auto second = run(front, s);
    const auto r1 = first.placement->get_allocations();
    const auto r2 = second.placement->get_allocations();
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r1[0].slots, r2[0].slots);
    for (const auto& slot : r1[0].slots) {
        if (slot.name == "c") {
            EXPECT_NE(slot.bottom, 0);
        }
        EXPECT_TRUE(slot.epochs.has_value()) << slot.name;
    }
}

TEST(HeapOverlayAllocator, SeveralPoolsAndMaxSize) {
    PoolOptions small;
    small.name = "tcm";
    small.max_size = 64;
    PoolOptions large;
    large.name = "ram";
    const std::vector<HeapOverlayPool> pools = {HeapOverlayPool({}, small),
                                                HeapOverlayPool({}, large)};
    const std::vector<BufferAllocation> bufs = {buf("a", 48), buf("b", 48), buf("c", 16)};
    const auto s = make_schedule(bufs, {"+a", "+b", "+c", "-a", "-b", "-c"});
    HeapOverlayAllocator front(nullptr, true);
    const auto out = run(front, s, pools);
    std::int64_t placed = 0;
    for (const auto& r : out.placement->get_allocations()) {
        EXPECT_LE(r.max_size, r.name == "tcm" ? 64 : 2147483647);
        placed += static_cast<std::int64_t>(r.slots.size());
    }
    EXPECT_EQ(placed, 3);
    EXPECT_GE(front.last_report().offline_size, 0);  // each pool repacked after the beam

    // The fragmenting schedule in a two-pool system: the repacked pools never lose.
    const std::vector<BufferAllocation> frag = {buf("s1", 32), buf("s2", 32), buf("keep", 32),
                                                buf("big", 96), buf("t", 40)};
    const auto fs = make_schedule(frag, {"+t", "+s1", "+keep", "+s2", "-s1", "-s2", "+big",
                                         "-big", "-keep", "-t"});
    for (Effort e : {Effort::MINIMUM, Effort::AUTO}) {
        HeapOverlayAllocator both(nullptr, true), beam(nullptr, true);
        both.effort = beam.effort = e;
        beam.use_offline = false;
        EXPECT_LE(run(both, fs, pools).peak, run(beam, fs, pools).peak) << to_string(e);
    }
}

TEST(HeapOverlayAllocator, FailureIsAnUnfeasibleAllocationError) {
    PoolOptions tiny;
    tiny.max_size = 64;
    const auto s = make_schedule({buf("big", 100)}, {"+big", "-big"});
    HeapOverlayAllocator front(nullptr, true);
    const auto start = front.allocation_init(true, {HeapOverlayPool({}, tiny)});
    auto [placement, ok] = front.allocation_try(start, s);
    EXPECT_FALSE(ok);
    try {
        front.handle_allocation_failure(start, s);
        FAIL() << "the failure handler must raise";
    } catch (const UnfeasibleAllocation& e) {
        EXPECT_EQ(e.code(), 700);
        EXPECT_EQ(e.str(), "E700(UnfeasibleAllocation): no memory pool has room for buffer big "
                           "(100 bytes, alignment 1)");
    }

    // Malformed schedules are refused with the buffer named.
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::string message;
    };
    const std::vector<BufferAllocation> bufs = {buf("x", 8)};
    for (const auto& c : std::vector<Case>{
             {"twice", {"+x", "+x"}, "buffer x is allocated twice in the schedule (steps 0 and 1)"},
             {"early", {"-x"}, "buffer x is released at step 0 before it is allocated"},
             {"released twice", {"+x", "-x", "-x"}, "buffer x is released twice in the schedule"}}) {
        try {
            const auto st = front.allocation_init(true);
            front.allocation_try(st, make_schedule(bufs, c.steps));
            FAIL() << c.what;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), c.message) << c.what;
        }
    }
}

TEST(HeapOverlayAllocator, CheckerFindsEveryKindOfFault) {
    const std::vector<BufferAllocation> bufs = {buf("a", 16, 8), buf("b", 16, 8, {OverlayInfo("a", 0)}),
                                                buf("c", 16, 8)};
    const auto s = make_schedule(bufs, {"+a", "+b", "+c", "-a", "-b", "-c"});
    const auto rec = [](std::vector<Slot> slots) {
        PoolRecord r;
        r.max_size = 64;
        r.slots = std::move(slots);
        return std::vector<PoolRecord>{r};
    };
    const auto slot = [](const char* n, std::int64_t lo, std::int64_t hi) {
        return Slot(n, lo, hi, 0, std::nullopt);
    };
    struct Case {
        const char* what;
        std::vector<PoolRecord> records;
        std::optional<std::string> fault;
    };
    const std::vector<Case> cases = {
        {"valid, b over a", rec({slot("a", 0, 16), slot("b", 0, 16), slot("c", 16, 32)}), std::nullopt},
        {"c over a", rec({slot("a", 0, 16), slot("b", 16, 32), slot("c", 8, 24)}),
         "buffers a [0, 16) and c [8, 24) are live together and overlap in pool 0"},
        {"missing", rec({slot("a", 0, 16), slot("b", 16, 32)}), "buffer c has no slot"},
        {"size", rec({slot("a", 0, 16), slot("b", 16, 32), slot("c", 32, 40)}),
         "buffer c of 16 bytes has a slot of 8 bytes"},
        {"alignment", rec({slot("a", 0, 16), slot("b", 16, 32), slot("c", 36, 52)}),
         "buffer c at 36 breaks its alignment 8"},
        {"outside", rec({slot("a", 0, 16), slot("b", 16, 32), slot("c", 56, 72)}),
         "buffer c [56, 72) lies outside pool 0 of 64 bytes"},
        {"twice", rec({slot("a", 0, 16), slot("a", 16, 32)}), "buffer a is placed twice"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_placement(s, c.records), c.fault) << c.what;
    // Buffers whose lives do not meet may share bytes.
    const auto seq = make_schedule(bufs, {"+a", "-a", "+c", "-c"});
    EXPECT_EQ(check_placement(seq, rec({slot("a", 0, 16), slot("c", 0, 16)})), std::nullopt);
}

TEST(HeapOverlayAllocator, OptionsInfoStateAndDrawing) {
    Context ctx;
    ctx.set_option("memory.allocator_effort", "minimum");
    ctx.set_option("memory.allocator_profile", "SPEED");
    const MemoryOptions options = MemoryOptions::from(ctx);
    HeapOverlayAllocator front(&options, true);
    EXPECT_EQ(front.effort, Effort::MINIMUM);
    EXPECT_EQ(front.profile, HeapOverlayProfile::SPEED);
    const auto start = front.allocation_init(true);
    EXPECT_EQ(start.effort, Effort::MINIMUM);
    Context wrong;
    wrong.set_option("memory.allocator_effort", "fast");
    const MemoryOptions wrong_options = MemoryOptions::from(wrong);
    EXPECT_THROW(HeapOverlayAllocator(&wrong_options, true), ValueError);
    Context other;
    other.set_option("memory.allocator_profile", "default");
    const MemoryOptions other_options = MemoryOptions::from(other);
    EXPECT_FALSE(HeapOverlayAllocator(&other_options, true).profile.has_value());

    const auto s = make_schedule({buf("a", 40), buf("b", 24)}, {"+a", "+b", "-a", "-b"});
    auto [placement, ok] = front.allocation_try(start, s);
    ASSERT_TRUE(ok);
    const auto [records, total, peak] = get_allocations_info(&ctx, *placement);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["max_size"], 64);
    EXPECT_EQ(records[0]["slots"].size(), 2u);
    EXPECT_EQ(total, 64);
    EXPECT_EQ(peak, 64);

    AllocationState state;
    state.update_allocation_state(placement, s);
    const auto [p2, s2] = state.get_allocation_state();
    EXPECT_EQ(p2, placement);
    EXPECT_EQ(s2, s);
    EXPECT_FALSE(state.forced());
    state.update_allocation_state(placement, s, true);
    EXPECT_TRUE(state.forced());

    // The drawing is built (its image is checked in test_render_pegopirs.cpp).
    const auto png = std::filesystem::temp_directory_path() / "corvane_state_drawing.png";
    render_pegopirs("heap_overlay", png.string(), false, false, *placement, {});
    EXPECT_TRUE(std::filesystem::exists(png));
    std::filesystem::remove(png);
}

TEST(HeapOverlayAllocator, OfflinePackingUsesOverlaysToo) {
    const std::vector<BufferAllocation> bufs = {
        buf("a", 100), buf("b", 100, 1, {OverlayInfo("a", 0)}),
        buf("c", 100, 1, {OverlayInfo("b", 0, OverlayInfo::DOWN, true)})};
    const auto s = make_schedule(bufs, {"+a", "+b", "-a", "+c", "-b", "-c"});
    for (bool online : {true, false}) {
        HeapOverlayAllocator front(nullptr, true);
        front.use_online = online;
        front.use_offline = !online;
        const auto out = run(front, s);
        EXPECT_EQ(out.peak, 100) << online;
        EXPECT_EQ(out.placement->used_overlays(), 2) << online;
    }
    // A forced overlay whose partner cannot be reached makes both searches fail.
    const std::vector<BufferAllocation> lone = {
        buf("x", 8, 1, {OverlayInfo("ghost", 0, OverlayInfo::DOWN, true)})};
    HeapOverlayAllocator front(nullptr, true);
    const auto st = front.allocation_init(true);
    EXPECT_FALSE(front.allocation_try(st, make_schedule(lone, {"+x", "-x"})).second);
    EXPECT_THROW(front.handle_allocation_failure(st, make_schedule(lone, {"+x", "-x"})),
                 UnfeasibleAllocation);
}

TEST(HeapOverlayAllocator, RandomSchedulesAlwaysGiveValidPlacements) {
    // Random lives, sizes, alignments and overlays (down and up, with margins): whatever the
    // search mode and effort, the placement passes the checker and respects the live bound
    // where no overlay is allowed.
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        std::uint64_t r = seed * 0x9E3779B97F4A7C15ull;
        const auto next = [&](std::uint64_t n) {
            r ^= r << 13;
            r ^= r >> 7;
            r ^= r << 17;
            return r % n;
        };
        const bool with_overlays = seed % 3 != 0;
        std::vector<BufferAllocation> bufs;
        std::vector<std::string> steps;
        std::vector<std::string> live;
        for (int i = 0; i < 24; ++i) {
            const std::int64_t alignment = std::int64_t{1} << next(5);
            BufferAllocation b("t" + std::to_string(i), 1 + static_cast<std::int64_t>(next(300)), alignment);
            if (with_overlays && !live.empty() && next(2) == 0) {
                const unsigned mode = next(3) == 0 ? OverlayInfo::UP : OverlayInfo::DOWN;
                b.overlays.emplace_back(live[next(live.size())], static_cast<std::int64_t>(next(3) * 16), mode);
            }
            bufs.push_back(b);
            steps.push_back("+" + b.name);
            live.push_back(b.name);
            while (live.size() > 1 + next(5)) {
                const auto k = next(live.size());
                steps.push_back("-" + live[k]);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        for (const auto& n : live) steps.push_back("-" + n);
        const auto s = make_schedule(bufs, steps);
        const auto bound = schedule_lower_bound(s);
        for (Effort e : {Effort::MINIMUM, Effort::MEDIUM, Effort::AUTO})
            for (int mode = 0; mode < 3; ++mode) {
                HeapOverlayAllocator front(nullptr, true);
                front.effort = e;
                front.use_online = mode != 1;
                front.use_offline = mode != 2;
                const auto out = run(front, s);
                if (!with_overlays) {
                    EXPECT_GE(out.peak, bound) << seed;
                }
                EXPECT_GT(out.peak, 0) << seed;
            }
    }
}

TEST(HeapOverlayAllocator, ReusedPackingsGiveTheSamePlacements) {
    // The offline trials reuse the packing in force; packing every trial from scratch must give
    // the very same placement. Long schedules with lives that last to the end (many neighbours
    // each), alignments and overlays both ways.
    const auto slots_of = [](const HeapOverlay& h) {
        std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>> out;
        for (const auto& r : h.get_allocations())
            for (const auto& sl : r.slots) out.emplace_back(r.pool_id, sl.name, sl.bottom, sl.top);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (std::uint64_t seed = 1; seed <= 9; ++seed) {
        std::uint64_t r = seed * 0xD1B54A32D192ED03ull;
        const auto next = [&](std::uint64_t n) {
            r ^= r << 13;
            r ^= r >> 7;
            r ^= r << 17;
            return r % n;
        };
        const bool with_overlays = seed % 3 != 0;
        std::vector<BufferAllocation> bufs;
        std::vector<std::string> steps, live, kept;
        for (int i = 0; i < 160; ++i) {
            const std::int64_t alignment = std::int64_t{1} << next(4);
            const std::int64_t size = 1 + static_cast<std::int64_t>(next(400));
            BufferAllocation b("t" + std::to_string(i), size, alignment);
            if (with_overlays && !live.empty() && next(2) == 0) {
                const unsigned mode = next(4) == 0 ? OverlayInfo::UP : OverlayInfo::DOWN;
                b.overlays.emplace_back(live[next(live.size())], static_cast<std::int64_t>(next(3) * 8), mode);
            }
            bufs.push_back(b);
            steps.push_back("+" + b.name);
            (next(6) == 0 ? kept : live).push_back(b.name);
            while (live.size() > 1 + next(4)) {
                const auto k = next(live.size());
                steps.push_back("-" + live[k]);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        for (const auto& n : live) steps.push_back("-" + n);
        for (const auto& n : kept) steps.push_back("-" + n);
        const auto s = make_schedule(bufs, steps);
        for (Effort e : {Effort::AUTO, Effort::HIGH})
            for (bool online : {false, true}) {
                std::vector<decltype(slots_of(HeapOverlay({})))> got;
                std::vector<std::int64_t> offline_sizes;
                for (bool reuse : {true, false}) {
                    HeapOverlayAllocator front(nullptr, true);
                    front.effort = e;
                    front.use_online = online;
                    front.reuse_packings = reuse;
                    const auto out = run(front, s);
                    got.push_back(slots_of(*out.placement));
                    offline_sizes.push_back(front.last_report().offline_size);
                }
                EXPECT_EQ(got[0], got[1]) << "seed " << seed << " online " << online;
                EXPECT_EQ(offline_sizes[0], offline_sizes[1]) << "seed " << seed;
                EXPECT_GT(offline_sizes[0], 0) << "seed " << seed;
            }
    }
}

TEST(HeapOverlayAllocator, IndexedPackingsGiveTheSamePlacements) {
    // Where many buffers live together, the packing finds a buffer's busy neighbours among all
    // packed buffers by offset instead of in its list of neighbours: it must place every buffer
    // where the list does. Half the buffers live to the end (each meets dozens), the others
    // briefly (they meet few, and are packed between the long ones), or all to the end (each
    // meets every packed one: the fit reads the union of the packed ranges); empty buffers,
    // overlays at the partner's offset and inside it (margins), and alignments.
    const auto slots_of = [](const HeapOverlay& h) {
        std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>> out;
        for (const auto& r : h.get_allocations())
            for (const auto& sl : r.slots) out.emplace_back(r.pool_id, sl.name, sl.bottom, sl.top);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (std::uint64_t seed = 1; seed <= 14; ++seed) {
        const bool all_kept = seed > 8;
        std::uint64_t r = seed * 0xA24BAED4963EE407ull;
        const auto next = [&](std::uint64_t n) {
            r ^= r << 13;
            r ^= r >> 7;
            r ^= r << 17;
            return r % n;
        };
        const bool with_overlays = seed % 2 == 0;
        std::vector<BufferAllocation> bufs;
        std::vector<std::string> steps, brief, kept;
        for (int i = 0; i < 90; ++i) {
            const std::int64_t alignment = std::int64_t{1} << next(4);
            // Empty buffers with overlays too: one overlaid inside its partner shares no byte.
            const std::int64_t size = next(10) == 0 ? 0 : 1 + static_cast<std::int64_t>(next(300));
            BufferAllocation b("t" + std::to_string(i), size, alignment);
            const auto& partners = next(2) == 0 ? brief : kept;
            if (with_overlays && !partners.empty() && next(3) == 0) {
                const unsigned mode = next(3) == 0 ? OverlayInfo::UP : OverlayInfo::DOWN;
                b.overlays.emplace_back(partners[next(partners.size())], static_cast<std::int64_t>(next(3) * 8),
                                        mode);
            }
            bufs.push_back(b);
            steps.push_back("+" + b.name);
            (all_kept || next(2) == 0 ? kept : brief).push_back(b.name);
            while (brief.size() > next(4)) {
                const auto k = next(brief.size());
                steps.push_back("-" + brief[k]);
                brief.erase(brief.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        for (const auto& n : kept) steps.push_back("-" + n);
        const auto s = make_schedule(bufs, steps);
        ASSERT_GT(kept.size(), 33u) << "seed " << seed;  // enough to turn the index on
        for (Effort e : {Effort::MINIMUM, Effort::AUTO})
            for (bool reuse : {true, false}) {
                std::vector<decltype(slots_of(HeapOverlay({})))> got;
                std::vector<std::int64_t> offline_sizes;
                for (bool index : {true, false}) {
                    HeapOverlayAllocator front(nullptr, true);
                    front.effort = e;
                    front.use_online = false;
                    front.reuse_packings = reuse;
                    front.index_packings = index;
                    SCOPED_TRACE(::testing::Message() << "seed " << seed << " index " << index << " reuse " << reuse << " effort " << to_string(e));
                    const auto out = run(front, s);
                    got.push_back(slots_of(*out.placement));
                    offline_sizes.push_back(front.last_report().offline_size);
                }
                EXPECT_EQ(got[0], got[1]) << "seed " << seed << " effort " << to_string(e) << " reuse " << reuse;
                EXPECT_EQ(offline_sizes[0], offline_sizes[1]) << "seed " << seed;
            }
    }
}

TEST(HeapOverlayAllocator, ASearchStoppedWithinEnoughGivesTheFullSearchsAnswer) {
    // Asked whether the placement takes at most `enough` bytes, a search may stop early; its
    // answer must be the full search's on every side of the full size, and a search that did
    // not stop must give the full placement. Overlays both ways with margins put buffers below
    // the pool's start, so the record's shift by the largest alignment comes into play.
    const auto slots_of = [](const HeapOverlay& h) {
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
        for (const auto& r : h.get_allocations())
            for (const auto& sl : r.slots) out.emplace_back(sl.name, sl.bottom, sl.top);
        std::sort(out.begin(), out.end());
        return out;
    };
    int stopped = 0, asked = 0;
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        std::uint64_t r = seed * 0x9E3779B97F4A7C15ull + 7;
        const auto next = [&](std::uint64_t n) {
            r ^= r << 13;
            r ^= r >> 7;
            r ^= r << 17;
            return r % n;
        };
        // One seed in three: every buffer of one alignment (the record then adds nothing).
        const bool uniform = seed % 3 == 0;
        std::vector<BufferAllocation> bufs;
        std::vector<std::string> steps, live;
        for (int i = 0; i < 48; ++i) {
            const std::int64_t alignment = uniform ? 8 : std::int64_t{1} << next(4);
            BufferAllocation b("t" + std::to_string(i), 1 + static_cast<std::int64_t>(next(200)), alignment);
            if (!live.empty() && next(3) != 0) {
                const unsigned mode = next(3) == 0 ? OverlayInfo::UP : OverlayInfo::DOWN;
                b.overlays.emplace_back(live[next(live.size())], static_cast<std::int64_t>(next(4) * 12), mode);
            }
            bufs.push_back(b);
            steps.push_back("+" + b.name);
            live.push_back(b.name);
            while (live.size() > 1 + next(5)) {
                const auto k = next(live.size());
                steps.push_back("-" + live[k]);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        for (const auto& n : live) steps.push_back("-" + n);
        const auto s = make_schedule(bufs, steps);
        for (Effort e : {Effort::MEDIUM, Effort::AUTO}) {
            HeapOverlayAllocator full(nullptr, true);
            full.effort = e;
            const auto whole = run(full, s);
            EXPECT_FALSE(full.last_report().within_enough);
            for (std::int64_t d : {-9, -1, 0, 1, 7, 15, 300}) {
                const std::int64_t enough = whole.peak + d;
                HeapOverlayAllocator front(nullptr, true);
                front.effort = e;
                front.enough = enough;
                const auto out = run(front, s);
                ++asked;
                const auto why = ::testing::Message() << "seed " << seed << " effort " << to_string(e)
                                                      << " full " << whole.peak << " enough " << enough
                                                      << " got " << out.peak;
                EXPECT_EQ(out.peak <= enough, whole.peak <= enough) << why;
                if (front.last_report().within_enough) {
                    ++stopped;
                    EXPECT_LE(out.peak, enough) << why;
                } else {
                    EXPECT_EQ(slots_of(*out.placement), slots_of(*whole.placement)) << why;
                }
            }
        }
    }
    // The early stop is taken, and not always.
    EXPECT_GT(stopped, asked / 4);
    EXPECT_LT(stopped, asked);
}

// A random schedule of 60 buffers, most laid over the one before, and variants of it with the
// first step where each parts from it: itself; for steps from four points of the way on, the
// buffer's overlays dropped, a new buffer placed there, a constraint (`above_64`) added; the
// last step cut off.
struct Variants {
    Schedule base;
    std::vector<std::pair<Schedule, std::size_t>> variants;
};
Variants schedule_variants(std::uint64_t seed) {
    // Refuses offsets below 64: a constraint the base schedule's buffer does not have.
    const BufferConstraint above_64([](const Slot& sl, const BufferConstraint::Args&, const HeapOverlayPool&) {
        return sl.bottom >= 64;
    }, BufferConstraint::Args::array(), "above 64");
    std::uint64_t r = seed * 0x9E3779B97F4A7C15ull + 3;
    const auto next = [&](std::uint64_t n) {
        r ^= r << 13;
        r ^= r >> 7;
        r ^= r << 17;
        return r % n;
    };
    std::vector<BufferAllocation> bufs;
    std::vector<std::string> steps, live;
    for (int i = 0; i < 60; ++i) {
        BufferAllocation b("t" + std::to_string(i), 1 + static_cast<std::int64_t>(next(200)),
                           std::int64_t{1} << next(4));
        if (!live.empty() && next(3) != 0) {
            const unsigned mode = next(3) == 0 ? OverlayInfo::UP : OverlayInfo::DOWN;
            b.overlays.emplace_back(live.back(), static_cast<std::int64_t>(next(3) * 8), mode);
        }
        bufs.push_back(b);
        steps.push_back("+" + b.name);
        live.push_back(b.name);
        while (live.size() > 1 + next(4)) {
            const auto k = next(live.size());
            steps.push_back("-" + live[k]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    for (const auto& n : live) steps.push_back("-" + n);
    const Schedule base = make_schedule(bufs, steps);
    // The variants and the first step where each parts from the base.
    std::vector<std::pair<Schedule, std::size_t>> variants;
    variants.emplace_back(base, base.size());
    for (const double at : {0.0, 0.3, 0.7, 0.95}) {
        // The first allocation from `at` of the way on that has overlays: they are dropped.
        std::size_t k = static_cast<std::size_t>(at * static_cast<double>(base.size()));
        while (k < base.size() && (!base[k].second || base[k].first.overlays.empty())) ++k;
        if (k == base.size()) continue;
        Schedule dropped = base;
        for (auto& entry : dropped)
            if (entry.first.name == base[k].first.name) entry.first.overlays.clear();
        variants.emplace_back(std::move(dropped), k);
        // A new buffer allocated there and released two steps later.
        Schedule inserted = base;
        const BufferAllocation extra = buf("extra", 40, 8);
        inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(std::min(k + 2, inserted.size())),
                        ScheduleEntry{extra, false});
        inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(k), ScheduleEntry{extra, true});
        variants.emplace_back(std::move(inserted), k);
        // The same buffer with a constraint added (equal as a BufferAllocation).
        Schedule constrained = base;
        for (auto& entry : constrained)
            if (entry.first.name == base[k].first.name) entry.first.constraints.push_back(above_64);
        variants.emplace_back(std::move(constrained), k);
    }
    // The last step cut off.
    variants.emplace_back(Schedule(base.begin(), base.end() - 1), base.size() - 1);
    return {base, variants};
}

TEST(HeapOverlayAllocator, ResumedBeamSearchesGiveTheFreshSearchsPlacements) {
    // A search of a schedule that begins as the saved one resumes from the last state saved
    // before the two part; its placement must be the one a search from the start finds, for
    // changes early, late and at the first step, a changed constraint, on one pool and on two,
    // and for searches resumed on several threads from the same saved states.
    using Slots = std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>>;
    const auto slots_of = [](const HeapOverlay& h) {
        Slots out;
        for (const auto& r : h.get_allocations())
            for (const auto& sl : r.slots) out.emplace_back(r.pool_id, sl.name, sl.bottom, sl.top);
        std::sort(out.begin(), out.end());
        return out;
    };
    PoolOptions small;
    small.name = "tcm";
    small.max_size = 700;
    PoolOptions large;
    large.name = "ram";
    const std::vector<HeapOverlayPool> two = {HeapOverlayPool({}, small), HeapOverlayPool({}, large)};
    int resumed = 0, compared = 0, failed = 0;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        const auto [base, variants] = schedule_variants(seed);
        const bool several = seed % 2 == 0;
        for (bool offline : {false, true}) {
            HeapOverlayAllocator maker(nullptr, true);
            const AllocationStart made = several ? maker.allocation_init(true, two) : maker.allocation_init(true);
            const auto resume = std::make_shared<const BeamResume>(made, base, 4);
            const auto saved = resume->saved_steps();
            ASSERT_FALSE(saved.empty()) << seed;
            EXPECT_EQ(saved.front(), 4u);
            // The placement's slots, or why there is none (a constraint may leave no choice).
            const auto place = [&](const Schedule& s, bool resuming) -> std::pair<Slots, std::string> {
                HeapOverlayAllocator front(nullptr, true);
                front.use_offline = offline;
                if (resuming) front.resume = resume;
                try {
                    return {slots_of(*run(front, s, several ? std::optional(two) : std::nullopt).placement), ""};
                } catch (const UnfeasibleAllocation& e) {
                    return {{}, e.message()};
                }
            };
            std::vector<std::pair<Slots, std::string>> fresh;
            for (const auto& [s, parted] : variants) {
                fresh.push_back(place(s, false));
                failed += !fresh.back().second.empty();
                HeapOverlayAllocator front(nullptr, true);
                const AllocationStart start = several ? front.allocation_init(true, two) : front.allocation_init(true);
                const auto from = resume->resume(start, s);
                if (parted >= 4) {
                    ASSERT_TRUE(from.has_value()) << "seed " << seed << " parted " << parted;
                    EXPECT_LE(from->step, parted);
                    EXPECT_GT(from->step + 4, std::min(parted, saved.back() + 3));
                    ++resumed;
                } else {
                    EXPECT_FALSE(from.has_value()) << "seed " << seed << " parted " << parted;
                }
            }
            // Every variant placed on four threads at once, each resuming from the same states.
            std::vector<std::pair<Slots, std::string>> got(variants.size());
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < 4; ++t)
                threads.emplace_back([&, t] {
                    for (std::size_t v = t; v < variants.size(); v += 4) got[v] = place(variants[v].first, true);
                });
            for (auto& th : threads) th.join();
            for (std::size_t v = 0; v < variants.size(); ++v) {
                EXPECT_EQ(got[v], fresh[v]) << "seed " << seed << " variant " << v << " offline " << offline;
                ++compared;
            }
        }
    }
    EXPECT_GT(resumed, 60);
    EXPECT_GT(compared, 150);
    EXPECT_LT(failed, compared / 4);
}

TEST(HeapOverlayAllocator, AResumedSearchSureToEndWithinStopsThere) {
    // Asked only whether the placement takes at most `enough` bytes (and told its size alone is
    // read), a resumed search may stop once its beam offers every step to come what the saved
    // beam offered: its answer must be the one of a search from the start, on every side of
    // the size, and such a stop must happen.
    int unfinished = 0, asked = 0;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        const auto [base, variants] = schedule_variants(seed);
        for (Effort e : {Effort::MINIMUM, Effort::MEDIUM, Effort::AUTO}) {
            HeapOverlayAllocator maker(nullptr, true);
            maker.effort = e;
            const auto resume = std::make_shared<const BeamResume>(maker.allocation_init(true), base, 4);
            for (const auto& [s, parted] : variants) {
                // Beam alone, so that its answer decides (the offline packing often answers
                // first), and both searches.
                for (bool offline : {false, true}) {
                    HeapOverlayAllocator full(nullptr, true);
                    full.effort = e;
                    full.use_offline = offline;
                    const auto fs = full.allocation_init(true);
                    const auto [whole, found] = full.allocation_try(fs, s);
                    if (!found) continue;
                    const std::int64_t peak = peak_of(*whole);
                    for (std::int64_t d : {-1, 0, 9, 400}) {
                        const auto answer = [&](bool resuming) {
                            HeapOverlayAllocator front(nullptr, true);
                            front.effort = e;
                            front.enough = peak + d;
                            front.use_offline = offline;
                            if (resuming) {
                                front.resume = resume;
                                front.within_size_only = true;
                            }
                            const auto start = front.allocation_init(true);
                            auto [placement, ok] = front.allocation_try(start, s);
                            const std::int64_t bytes = ok ? peak_of(*placement) : -1;
                            unfinished += front.last_report().unfinished;
                            if (!front.last_report().unfinished && ok) {
                                const auto fault = check_placement(s, placement->get_allocations());
                                EXPECT_FALSE(fault.has_value()) << *fault;
                            }
                            return std::tuple{ok, ok && bytes <= peak + d, front.last_report().within_enough};
                        };
                        EXPECT_EQ(answer(true), answer(false))
                            << "seed " << seed << " effort " << to_string(e) << " parted " << parted
                            << " enough " << peak + d << " offline " << offline;
                        ++asked;
                    }
                }
            }
        }
    }
    EXPECT_GT(unfinished, 0);
    EXPECT_LT(unfinished, asked);
}

TEST(HeapOverlayAllocator, OnlyABeamThatOffersWhatTheSavedOneOfferedEndsWithin) {
    // A resumed beam is sure to end as the saved search did only from the steps both schedules
    // end with, where it offers what the saved beam offered, and within a bound that the saved
    // search's best placement meets.
    constexpr std::int64_t roomy = std::int64_t{1} << 40;
    int checked = 0;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        const auto [base, variants] = schedule_variants(seed);
        HeapOverlayAllocator maker(nullptr, true);
        const auto start = maker.allocation_init(true);
        const BeamResume resume(start, base, 4);
        for (const auto& [s, parted] : variants) {
            const auto from = resume.resume(start, s);
            if (!from) continue;
            const bool same_end = from->same_from <= from->step;
            // The schedule itself (or one cut short at its end, whose last saved state is past
            // its end's change only when the cut is right after it).
            if (parted == base.size()) {
                EXPECT_TRUE(same_end);
                EXPECT_TRUE(resume.ends_within(from->beam, from->step, *from, roomy)) << seed;
                EXPECT_FALSE(resume.ends_within(from->beam, from->step, *from, 0)) << seed;
            } else if (from->step < parted && !same_end) {
                // Changed after the resumed step: not yet on the common end.
                EXPECT_FALSE(resume.ends_within(from->beam, from->step, *from, roomy)) << seed << " " << parted;
            }
            ++checked;
        }
        // A beam changed in one member's place is not alike.
        auto changed = resume.resume(start, base);
        ASSERT_TRUE(changed.has_value());
        const auto& last = base.back();
        if (!last.second) {
            BufferAllocation b = buf("moved", 8, 1);
            changed->beam.front().allocate(b, PoolChoice{0, 1 << 20, false, 0});
            EXPECT_FALSE(resume.ends_within(changed->beam, changed->step, *changed, roomy)) << seed;
        }
    }
    EXPECT_GT(checked, 40);
}

// A resume made for other pools or another effort is not taken.
TEST(HeapOverlayAllocator, ABeamResumeForOtherPoolsIsNotTaken) {
    std::vector<BufferAllocation> bufs;
    std::vector<std::string> steps;
    for (int i = 0; i < 30; ++i) {
        bufs.push_back(buf("b" + std::to_string(i), 16 + i, 4));
        steps.push_back("+b" + std::to_string(i));
        if (i > 0) steps.push_back("-b" + std::to_string(i - 1));
    }
    steps.push_back("-b29");
    const Schedule s = make_schedule(bufs, steps);
    HeapOverlayAllocator maker(nullptr, true);
    const BeamResume resume(maker.allocation_init(true), s, 4);
    EXPECT_EQ(resume.resume(maker.allocation_init(true), s)->step, 56u);  // the last state saved
    PoolOptions capped;
    capped.max_size = 4096;
    EXPECT_FALSE(resume.resume(maker.allocation_init(true, {HeapOverlayPool({}, capped)}), s));
    AllocationStart high = maker.allocation_init(true);
    high.effort = Effort::HIGH;
    EXPECT_FALSE(resume.resume(high, s));
}

}  // namespace unity_test_heap_overlay_allocator
