// One memory pool: construction, placement and release, free slots, alignment, placement
// choices (free slots, overlays down and up, growth), constraints, ranking keys, final record.
#include <gtest/gtest.h>

#include "irs/allocation/heap_overlay_pool.hpp"
#include "core/exceptions.hpp"

namespace corvane {
void PrintTo(const RawChoice& c, std::ostream* os) {
    *os << "(" << c.offset << ", " << (c.overlay ? "true" : "false") << ")";
}
void PrintTo(const PlacementChoice& c, std::ostream* os) {
    *os << "(" << c.offset << ", " << (c.overlay ? "true" : "false") << ", " << c.number << ")";
}
}  // namespace corvane

namespace unity_test_heap_overlay_pool {

using namespace corvane;

namespace {

BufferAllocation pool_buf(const std::string& name, std::int64_t size, std::int64_t alignment = 1,
                     std::vector<OverlayInfo> overlays = {}) {
    return BufferAllocation(name, size, alignment, std::nullopt, {}, std::move(overlays));
}

PoolOptions with_max(std::int64_t max_size) {
    PoolOptions o;
    o.max_size = max_size;
    return o;
}

std::vector<std::pair<std::int64_t, std::int64_t>> bounds(const std::vector<MatchInterval>& v) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& i : v) out.emplace_back(i.bottom, i.top);
    return out;
}

using Raw = std::vector<RawChoice>;

}  // namespace

namespace {
using Bounds = std::vector<std::pair<std::int64_t, std::int64_t>>;

}  // namespace

TEST(HeapOverlayPool, DefaultsAndOptions) {
    HeapOverlayPool pool;
    EXPECT_EQ(pool.name(), DEFAULT_MEM_POOL_NAME);
    EXPECT_EQ(pool.max_size, 2147483647);
    EXPECT_EQ(pool.alignment(), 1);
    EXPECT_TRUE(pool.overlay());
    EXPECT_EQ(pool.base_address(), "NULL");
    EXPECT_EQ(pool.order, 0);
    EXPECT_EQ(pool.size(), 0);
    EXPECT_TRUE(pool.matches().empty());
    EXPECT_EQ(pool.str(), std::string(DEFAULT_MEM_POOL_NAME) + " - Age: 0 {}");
    EXPECT_EQ(pool.get_pools(), std::vector<HeapOverlayPool*>{&pool});

    EXPECT_EQ(HeapOverlayPool({}, with_max(-1)).max_size, 2147483647);
    EXPECT_EQ(HeapOverlayPool({}, with_max(-77)).max_size, 2147483647);
    HeapOverlayPool zero({}, with_max(0));
    EXPECT_EQ(zero.max_size, 0);
    EXPECT_FALSE(zero.is_buffer_mappable(pool_buf("a", 4)));
    // A caller's condition sees the (verdict, match value) pair.
    const auto match_value = [](const MemPoolProperty::Match& m) { return m.second; };
    EXPECT_EQ(pool.is_buffer_mappable(pool_buf("a", 4), false, match_value), 2.0);
    EXPECT_EQ(zero.is_buffer_mappable(pool_buf("a", 4), false, match_value), 0.0);

    PoolOptions addr;
    addr.base_address = std::int64_t{4096};
    EXPECT_EQ(HeapOverlayPool({}, addr).base_address(), "0x1000");
    addr.base_address = std::string("&pool_mem");
    EXPECT_EQ(HeapOverlayPool({}, addr).base_address(), "&pool_mem");

    PoolOptions bad;
    bad.order = -1;
    try {
        HeapOverlayPool p({}, bad);
        FAIL() << "a negative order must be refused";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Invalid arguments provided: {'order': -1}");
    }
    PoolOptions odd;
    odd.alignment = 12;
    EXPECT_THROW(HeapOverlayPool({}, odd), AssertionError);
}

TEST(HeapOverlayPool, AllocateReleaseAndStatistics) {
    HeapOverlayPool pool;
    const auto a = pool_buf("a", 64);
    pool.allocate(a, {128, 0});
    EXPECT_EQ(pool.top(), 192);
    EXPECT_EQ(pool.bottom(), 0);
    EXPECT_EQ(bounds(pool.free_slots()), (Bounds{{0, 128}}));
    EXPECT_TRUE(pool.has_buffer(a));
    EXPECT_THROW(pool.has_buffer(pool_buf("a", 65)), AssertionError);  // same name, other size

    pool.release(a);
    EXPECT_FALSE(pool.has_buffer(a));
    EXPECT_EQ(pool.top(), 192);
    EXPECT_EQ(bounds(pool.free_slots()), (Bounds{{0, 192}}));
    EXPECT_EQ(pool.matches().size(), 1u);  // released records stay
    EXPECT_NE(pool.str().find("a: "), std::string::npos);
    EXPECT_EQ(pool.stats().size_allocated, 0);
    EXPECT_EQ(pool.stats().min_size, 64);
    EXPECT_EQ(pool.stats().age, 2);
    try {
        pool.allocate(a, {0, 0});
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "a already in ['a']");
    }
    EXPECT_THROW(pool.release(a), KeyError);

    PoolOptions aligned;
    aligned.alignment = 8;
    HeapOverlayPool p8({}, aligned);
    p8.allocate(pool_buf("b4", 8, 4), {0, 0});
    EXPECT_EQ(p8.stats().max_alignment, 8);
    p8.allocate(pool_buf("b16", 16, 16), {16, 0});
    EXPECT_EQ(p8.stats().max_alignment, 16);
    EXPECT_THROW(p8.allocate(pool_buf("mis", 8, 16), {8, 0}), AssertionError);  // unaligned offset

    PoolOptions closed;
    closed.prop = MemPoolProperty(MemThroughputLevel::HIGH, MemLatencyLevel::LOW, false);
    HeapOverlayPool ro({}, closed);
    try {
        ro.allocate(pool_buf("x", 4), {0, 0});
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), std::string("x not allocatable on pool ") + DEFAULT_MEM_POOL_NAME);
    }
    EXPECT_EQ(ro.size(), 0);
}

TEST(HeapOverlayPool, FreeSlotsBetweenLiveIntervals) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, std::int64_t>> live;     // placed and kept
        std::vector<std::pair<std::int64_t, std::int64_t>> released; // placed then released
        Bounds expected;
    };
    const std::vector<Case> cases = {
        {"touching", {{0, 64}, {64, 128}}, {}, {}},
        {"hole between", {{0, 64}, {96, 160}}, {}, {{64, 96}}},
        {"partly overlapping", {{100, 200}, {150, 250}}, {}, {{0, 100}}},
        // A live buffer nested inside another must not open a hole inside the outer one.
        {"nested", {{0, 200}, {50, 100}}, {{200, 300}}, {{200, 300}}},
        {"nested twice", {{0, 300}, {10, 50}, {60, 90}}, {{300, 400}}, {{300, 400}}},
        {"below zero", {{-64, 0}}, {{0, 256}}, {{0, 256}}},
    };
    for (const auto& c : cases) {
        HeapOverlayPool pool;
        int k = 0;
        for (const auto& [lo, hi] : c.released) {
            const auto b = pool_buf("r" + std::to_string(k++), hi - lo);
            pool.allocate(b, {lo, 0});
            pool.release(b);
        }
        for (const auto& [lo, hi] : c.live) pool.allocate(pool_buf("l" + std::to_string(k++), hi - lo), {lo, 0});
        EXPECT_EQ(bounds(pool.free_slots()), c.expected) << c.what;
    }
    HeapOverlayPool pool;
    pool.allocate(pool_buf("a", 64), {-64, 0});
    pool.allocate(pool_buf("b", 256), {0, 0});
    EXPECT_EQ(pool.size(), 320);
    EXPECT_TRUE(pool.free_slots().empty());
    EXPECT_DOUBLE_EQ(pool.fragmentation(), 0.0);

    // Equal bottoms keep their placement order.
    HeapOverlayPool eq;
    eq.allocate(pool_buf("first", 8), {0, 0});
    eq.allocate(pool_buf("second", 4), {0, 0});
    const auto live = eq.allocated_slots();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].first, "first");
    EXPECT_EQ(live[1].first, "second");

    HeapOverlayPool frag;
    frag.allocate(pool_buf("x", 16), {16, 0});
    frag.allocate(pool_buf("y", 16), {80, 0});
    EXPECT_EQ(bounds(frag.free_slots()), (Bounds{{0, 16}, {32, 80}}));
    EXPECT_DOUBLE_EQ(frag.fragmentation(), 0.25);
}

TEST(HeapOverlayPool, AlignOffsetTowardTheLimit) {
    std::vector<std::string> log;
    HeapOverlayPool pool([&](const std::string& l) { log.push_back(l); });
    struct Case {
        std::int64_t offset, alignment, limit;
        std::optional<std::int64_t> expected;
    };
    for (const auto& c : std::vector<Case>{{100, 8, 0, 96},
                                           {100, 8, 200, 104},
                                           {100, 8, 102, std::nullopt},
                                           {100, 8, 100, std::nullopt},  // equal limit: upwards
                                           {96, 8, 200, 96},
                                           {96, 8, 96, 96}})
        EXPECT_EQ(pool._align_offset(c.offset, c.alignment, c.limit, "m"), c.expected)
            << c.offset << " " << c.limit;
    log.clear();
    pool._align_offset(100, 8, 102, "free slot bottom x");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "[align_offset] free slot bottom x 100 -> None limit: 102 alignment: 8");
    log.clear();
    pool._align_offset(96, 8, 200, "m");
    EXPECT_TRUE(log.empty());

    EXPECT_TRUE(pool._is_allocable(pool.max_size));
    EXPECT_FALSE(pool._is_allocable(pool.max_size + 1));
}

TEST(HeapOverlayPool, ChoicesOfAnEmptyPoolFollowMaxSize) {
    struct Case {
        std::int64_t max_size;
        Raw expected;
    };
    for (const auto& c : std::vector<Case>{{104, {{0, false}, {-104, false}}},
                                           {1000, {{0, false}, {-104, false}}},
                                           {100, {{0, false}}},
                                           {99, {}}}) {
        HeapOverlayPool pool({}, with_max(c.max_size));
        EXPECT_EQ(pool._get_choices(pool_buf("b", 100, 8)), c.expected) << c.max_size;
    }
    HeapOverlayPool pool;
    EXPECT_EQ(pool._get_simple_heap_choices(pool_buf("b", 100, 8)), std::vector<std::int64_t>{0});
}

TEST(HeapOverlayPool, FreeSlotAndGrowthChoices) {
    // Free slot [4, 20): a 12-byte buffer aligned to 8 fits only at 8 (bottom and top coincide).
    HeapOverlayPool pool;
    pool.allocate(pool_buf("lo", 4, 4), {0, 0});
    pool.allocate(pool_buf("hi", 12, 4), {20, 0});
    EXPECT_EQ(pool._get_choices(pool_buf("n", 12, 8)),
              (Raw{{8, false}, {32, false}, {-16, false}}));
    // A slot as large as the buffer offers its bottom only.
    EXPECT_EQ(pool._get_choices(pool_buf("n", 16, 4)), (Raw{{4, false}, {32, false}, {-16, false}}));
    // A larger slot offers bottom and top.
    EXPECT_EQ(pool._get_choices(pool_buf("n", 4, 4)),
              (Raw{{4, false}, {16, false}, {32, false}, {-4, false}}));

    // Growth restarts at the highest live top once the topmost buffer is released.
    HeapOverlayPool g;
    const auto top = pool_buf("top", 32);
    g.allocate(pool_buf("base", 32), {0, 0});
    g.allocate(top, {32, 0});
    g.release(top);
    // The growth offset repeats the free slot's bottom; only get_choices drops the repeat.
    EXPECT_EQ(g._get_choices(pool_buf("n", 16)),
              (Raw{{32, false}, {48, false}, {32, false}, {-16, false}}));
    EXPECT_EQ(g.get_choices(pool_buf("n", 16)),
              (std::vector<PlacementChoice>{{32, false, 0}, {48, false, 1}, {-16, false, 2}}));
}

TEST(HeapOverlayPool, OverlayChoicesDownAndUp) {
    const auto down = [](std::int64_t margin) { return OverlayInfo("in", margin, OverlayInfo::DOWN); };
    const auto up = [](std::int64_t margin) { return OverlayInfo("in", margin, OverlayInfo::UP); };
    {
        // Used [0,32) and the overlaid [64,128), gap [32,64).
        HeapOverlayPool pool;
        pool.allocate(pool_buf("other", 32), {0, 0});
        pool.allocate(pool_buf("in", 64), {64, 0});
        const auto frees = pool.free_slots();
        EXPECT_EQ(pool._get_overlay_offset_down(pool_buf("o", 80, 4), down(16), frees),
                  std::optional<std::int64_t>(48));
        EXPECT_EQ(pool._get_overlay_offset_down(pool_buf("o", 80, 4), down(40), frees), std::nullopt);
        // Margin 0 and a buffer no larger than the overlaid one: the overlaid bottom.
        EXPECT_EQ(pool._get_overlay_offset_down(pool_buf("o", 64, 4), down(0), frees),
                  std::optional<std::int64_t>(64));
        // An overlay naming a buffer the pool never held gives nothing.
        EXPECT_EQ(pool._get_overlay_offset_down(pool_buf("o", 8), OverlayInfo("ghost", 0), frees),
                  std::nullopt);
    }
    struct Case {
        std::int64_t max_size;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{79, false}, {80, true}, {1000, true}}) {
        // The overlaid slot [0,64) sits at the pool bottom: down grows below, up grows above.
        HeapOverlayPool pool({}, with_max(c.max_size));
        pool.allocate(pool_buf("in", 64), {0, 0});
        const auto frees = pool.free_slots();
        EXPECT_EQ(pool._get_overlay_offset_down(pool_buf("o", 64, 4), down(16), frees).has_value(),
                  c.accepted);
        EXPECT_EQ(pool._get_overlay_offset_up(pool_buf("o", 64, 4), up(16), frees).has_value(),
                  c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*pool._get_overlay_offset_down(pool_buf("o", 64, 4), down(16), frees), -16);
            EXPECT_EQ(*pool._get_overlay_offset_up(pool_buf("o", 64, 4), up(16), frees), 16);
        }
    }
    {
        // Both directions: the downward candidate first; all flagged as overlays.
        HeapOverlayPool pool;
        pool.allocate(pool_buf("in", 64), {0, 0});
        const auto o = pool_buf("o", 64, 4, {OverlayInfo("in", 16, OverlayInfo::DOWN | OverlayInfo::UP)});
        EXPECT_EQ(pool._get_choices(o),
                  (Raw{{-16, true}, {16, true}, {64, false}, {-64, false}}));
        // A pool without overlays offers none, unless the buffer forces its overlay.
        PoolOptions no;
        no.overlay = false;
        HeapOverlayPool plain({}, no);
        plain.allocate(pool_buf("in", 64), {0, 0});
        EXPECT_EQ(plain._get_choices(o), (Raw{{64, false}, {-64, false}}));
        const auto forced = pool_buf("f", 64, 4, {OverlayInfo("in", 0, OverlayInfo::DOWN, true)});
        EXPECT_EQ(plain._get_choices(forced), (Raw{{0, true}}));
        // A forced buffer gets nothing but overlays, even with room to spare.
        const auto forced_ghost = pool_buf("g", 8, 1, {OverlayInfo("ghost", 0, OverlayInfo::DOWN, true)});
        EXPECT_TRUE(pool._get_choices(forced_ghost).empty());
    }
}

TEST(HeapOverlayPool, OverlayNeverReachesIntoAnotherLiveBuffer) {
    {
        // Overlaid [0,64) with a live neighbour [64,128): 96 bytes from 0 would hit it.
        HeapOverlayPool pool;
        pool.allocate(pool_buf("in", 64), {0, 0});
        pool.allocate(pool_buf("next", 64), {64, 0});
        const auto o = pool_buf("o", 96, 1, {OverlayInfo("in", 0)});
        EXPECT_EQ(pool._get_overlay_offset_down(o, o.overlays[0], pool.free_slots()),
                  std::nullopt);
        // Going up from the bottom of the overlaid buffer would hit it too.
        const auto u = pool_buf("u", 96, 1, {OverlayInfo("in", 0, OverlayInfo::UP)});
        EXPECT_EQ(pool._get_overlay_offset_up(u, u.overlays[0], pool.free_slots()),
                  std::nullopt);
        // Permission on the neighbour as well makes the overlap legal.
        const auto both = pool_buf("b", 96, 1, {OverlayInfo("in", 0), OverlayInfo("next", 0)});
        EXPECT_EQ(pool._get_overlay_offset_down(both, both.overlays[0], pool.free_slots()),
                  std::optional<std::int64_t>(0));
    }
    {
        // The overlaid buffer is released and a newer buffer holds its bytes now.
        HeapOverlayPool pool;
        const auto in = pool_buf("in", 64);
        pool.allocate(in, {0, 0});
        pool.release(in);
        pool.allocate(pool_buf("newer", 64), {0, 0});
        const auto o = pool_buf("o", 64, 1, {OverlayInfo("in", 0)});
        EXPECT_EQ(pool._get_overlay_offset_down(o, o.overlays[0], pool.free_slots()),
                  std::nullopt);
        // Released and free: the overlay over the old slot is fine.
        HeapOverlayPool free_pool;
        free_pool.allocate(in, {0, 0});
        free_pool.release(in);
        EXPECT_EQ(free_pool._get_overlay_offset_down(o, o.overlays[0], free_pool.free_slots()),
                  std::optional<std::int64_t>(0));
    }
    {
        // An overlay that would push the pool past its limit is refused.
        HeapOverlayPool pool({}, with_max(64));
        pool.allocate(pool_buf("in", 64), {0, 0});
        const auto big = pool_buf("o", 128, 1, {OverlayInfo("in", 0, OverlayInfo::UP)});
        EXPECT_EQ(pool._get_overlay_offset_up(big, big.overlays[0], pool.free_slots()),
                  std::nullopt);
    }
}

TEST(HeapOverlayPool, ConstraintFilterAndNumbering) {
    HeapOverlayPool pool;
    std::vector<Slot> seen;
    int second_calls = 0;
    BufferConstraint below_zero(
        [&](const Slot& s, const BufferConstraint::Args& args, const HeapOverlayPool& p) {
            seen.push_back(s);
            EXPECT_EQ(&p, &pool);
            EXPECT_EQ(args, BufferConstraint::Args::array({7}));
            return s.bottom < 0;
        },
        BufferConstraint::Args::array({7}));
    BufferConstraint counted([&](const Slot&, const BufferConstraint::Args&,
                                 const HeapOverlayPool&) {
        ++second_calls;
        return true;
    });
    BufferAllocation b("c", 32, 1, std::nullopt, {below_zero, counted});
    const auto choices = pool.get_choices(b);
    EXPECT_EQ(choices, (std::vector<PlacementChoice>{{-32, false, 0}}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], Slot("c", 0, 32, 0, std::nullopt));
    EXPECT_EQ(seen[1], Slot("c", -32, 0, 0, std::nullopt));
    EXPECT_EQ(second_calls, 1);  // the rejected choice never reaches the second constraint

    // The same offset with and without overlay are two choices; duplicates are dropped.
    HeapOverlayPool p2;
    p2.allocate(pool_buf("in", 64), {0, 0});
    const auto o = pool_buf("o", 64, 1, {OverlayInfo("in", 0, OverlayInfo::DOWN | OverlayInfo::UP)});
    EXPECT_EQ(p2._get_choices(o), (Raw{{0, true}, {0, true}, {64, false}, {-64, false}}));
    EXPECT_EQ(p2.get_choices(o),
              (std::vector<PlacementChoice>{{0, true, 0}, {64, false, 1}, {-64, false, 2}}));
}

TEST(HeapOverlayPool, RankingKeys) {
    HeapOverlayPool fresh;
    EXPECT_EQ(fresh.get_rankings(Effort::LOW), (std::vector<double>{0, 0}));
    EXPECT_EQ(fresh.get_rankings(Effort::MEDIUM), (std::vector<double>{0.0, 0}));
    EXPECT_EQ(fresh.get_rankings(Effort::HIGH), (std::vector<double>{0, 0}));

    HeapOverlayPool pool;  // size 1000 after three steps
    const auto a = pool_buf("a", 1000);
    pool.allocate(a, {0, 0}).release(a).allocate(pool_buf("b", 10), {0, 0});
    ASSERT_EQ(pool.size(), 1000);
    ASSERT_EQ(pool.age(), 3);
    EXPECT_EQ(pool.get_rankings(Effort::MEDIUM), (std::vector<double>{250.0, -3}));
    EXPECT_EQ(pool.get_rankings(Effort::LOW), (std::vector<double>{-3, 1000}));
    EXPECT_EQ(pool.get_rankings(Effort::MINIMUM), (std::vector<double>{1000, -3}));
    EXPECT_EQ(pool.get_rankings(Effort::FULLSEARCH), (std::vector<double>{1000, -3}));
    EXPECT_EQ(pool.get_rankings(static_cast<Effort>(3)), pool.get_rankings(Effort::LOW));

    const auto c = pool_buf("c", 4);  // asks for nothing: perfect match 2
    EXPECT_EQ(pool.get_rankings_from_buffer(c, HeapOverlayProfile::SIZE),
              (std::vector<double>{1000, -2, -3}));
    EXPECT_EQ(pool.get_rankings_from_buffer(c, HeapOverlayProfile::BALANCED),
              (std::vector<double>{1000, -2, -3}));
    EXPECT_EQ(pool.get_rankings_from_buffer(c, HeapOverlayProfile::SPEED),
              (std::vector<double>{-2, 1000, -3}));
    EXPECT_EQ(pool.get_rankings_from_buffer(c, std::nullopt),
              (std::vector<double>{-2, 1000, -3}));
}

// A seeded life of a pool (buffers placed at their choices, some over a live one, some released):
// at every step the holes equal a byte map's, and choices asked through a scratch kept from
// step to step (and used by a second pool in between) equal those asked afresh.
TEST(HeapOverlayPool, ReusedScratchChoicesAndHolesAlongALongLife) {
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
    const auto next = [&](std::uint64_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<std::int64_t>(seed % n);
    };
    HeapOverlayPool pool, other;
    other.allocate(pool_buf("x", 24), {0, 0});
    ChoiceScratch scratch;
    std::vector<PlacementChoice> reused;
    std::vector<std::string> live;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        // The holes against a map of the bytes the live buffers cover.
        std::vector<bool> used(static_cast<std::size_t>(pool.top() - pool.bottom()), false);
        pool.for_each_live([&](const std::string&, const MatchInterval& iv) {
            for (auto b = iv.bottom; b < iv.top; ++b) used[static_cast<std::size_t>(b - pool.bottom())] = true;
        });
        Bounds holes;
        for (std::int64_t b = pool.bottom(); b < pool.top(); ++b) {
            if (used[static_cast<std::size_t>(b - pool.bottom())]) continue;
            if (!holes.empty() && holes.back().second == b) holes.back().second = b + 1;
            else holes.emplace_back(b, b + 1);
        }
        ASSERT_EQ(bounds(pool.free_slots()), holes);

        if (!live.empty() && next(3) == 0) {
            const auto k = static_cast<std::size_t>(next(static_cast<std::int64_t>(live.size())));
            pool.release(pool_buf(live[k], pool.slot_of(live[k])->size()));
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            continue;
        }
        std::vector<OverlayInfo> overlays;
        if (!live.empty() && next(2) == 0)
            overlays.emplace_back(live[static_cast<std::size_t>(next(static_cast<std::int64_t>(live.size())))], next(3) * 4,
                                  next(2) == 0 ? OverlayInfo::DOWN : OverlayInfo::UP);
        const auto b = pool_buf("b" + std::to_string(step), 4 + next(60), std::int64_t{1} << next(4), overlays);
        const auto fresh = pool.get_choices(b);
        pool.get_choices(b, reused, scratch);
        ASSERT_EQ(reused, fresh);
        other.get_choices(b, reused, scratch);
        ASSERT_EQ(reused, other.get_choices(b));
        ASSERT_FALSE(fresh.empty());
        const auto& c = fresh[static_cast<std::size_t>(next(static_cast<std::int64_t>(fresh.size())))];
        pool.allocate(b, {c.offset, c.number});
        live.push_back(b.name);
    }
}

TEST(HeapOverlayPool, ForkSharesRecordsButNotPlacements) {
    HeapOverlayPool parent;
    parent.allocate(pool_buf("a", 16), {0, 0});
    HeapOverlayPool child = parent.fork();
    EXPECT_EQ(child.depth(), 1);
    child.allocate(pool_buf("b", 16), {16, 0});
    EXPECT_EQ(parent.size(), 16);
    EXPECT_EQ(parent.used_names().size(), 1u);
    EXPECT_EQ(parent.stats().age, 1);
    EXPECT_EQ(child.size(), 32);
    // Epochs written through the parent show in the fork: they share the record.
    parent.finalize({{pool_buf("a", 16), true}});
    EXPECT_EQ(child.slot_of("a")->epochs,
              std::make_optional(std::make_pair<std::int64_t, std::int64_t>(0, 0)));
    child.clear();
    EXPECT_EQ(child.depth(), 0);
    EXPECT_EQ(child.size(), 0);
    EXPECT_TRUE(parent.better_than(nullptr));
    EXPECT_TRUE(child.better_than(&parent));
    EXPECT_FALSE(parent.better_than(&parent));
}

TEST(HeapOverlayPool, ForksOfALongPoolKeepTheirOwnPlacements) {
    // Forks share their tables until they write: a fork's placements, across many buffers and
    // whatever their order, must show neither in its parent nor in a sibling.
    HeapOverlayPool parent;
    for (int i = 0; i < 150; ++i) parent.allocate(pool_buf("p" + std::to_string(i), 8), {8 * i, 0});
    HeapOverlayPool left = parent.fork();
    HeapOverlayPool right = parent.fork();
    for (int i = 0; i < 150; ++i) left.allocate(pool_buf("x" + std::to_string(i), 4), {1200 + 4 * i, 0});
    for (int i = 149; i >= 0; --i) right.allocate(pool_buf("x" + std::to_string(i), 4), {2000 + 8 * i, 0});
    right.allocate(pool_buf("only_right", 4), {4000, 0});
    for (int i = 0; i < 150; ++i) {
        const std::string x = "x" + std::to_string(i);
        EXPECT_EQ(parent.slot_of(x), nullptr) << x;
        ASSERT_NE(left.slot_of(x), nullptr) << x;
        ASSERT_NE(right.slot_of(x), nullptr) << x;
        EXPECT_EQ(left.slot_of(x)->bottom, 1200 + 4 * i) << x;
        EXPECT_EQ(right.slot_of(x)->bottom, 2000 + 8 * i) << x;
        EXPECT_EQ(left.slot_of("p" + std::to_string(i))->bottom, 8 * i);
    }
    EXPECT_EQ(left.slot_of("only_right"), nullptr);
    const auto names = [](const HeapOverlayPool& p) {
        std::vector<std::string> out;
        for (const auto& r : p.get_allocations())
            for (const auto& sl : r.slots) out.push_back(sl.name);
        return out;
    };
    EXPECT_EQ(names(parent).size(), 150u);
    EXPECT_EQ(names(left).size(), 300u);
    ASSERT_EQ(names(right).size(), 301u);
    // Each keeps its own placement order.
    EXPECT_EQ(names(left)[150], "x0");
    EXPECT_EQ(names(right)[150], "x149");
    EXPECT_EQ(names(right).back(), "only_right");
}

TEST(HeapOverlayPool, FinalRecordMovesSlotsAboveZero) {
    {
        std::vector<std::string> log;
        HeapOverlayPool empty([&](const std::string& l) { log.push_back(l); });
        EXPECT_TRUE(empty.get_allocations().empty());
        EXPECT_TRUE(log.empty());
        const auto recs = empty.get_allocations(std::nullopt, true);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_TRUE(recs[0].slots.empty());
        EXPECT_EQ(recs[0].max_size, 0);
        EXPECT_EQ(recs[0].free_size, 2147483647);
        EXPECT_EQ(recs[0].alignment, 1);
        EXPECT_EQ(log.size(), 2u);
    }
    {
        std::vector<std::string> log;
        PoolOptions o;
        o.order = 2;
        HeapOverlayPool pool([&](const std::string& l) { log.push_back(l); }, o);
        pool.allocate(pool_buf("a", 32, 4), {-12, 0});
        pool.allocate(pool_buf("b", 8, 8), {0, 0});
        const auto recs = pool.get_allocations(0);
        ASSERT_EQ(recs.size(), 1u);
        const auto& r = recs[0];
        EXPECT_EQ(r.pool_id, 0);  // explicit 0 wins over the order
        EXPECT_EQ(r.order, 2);
        EXPECT_EQ(r.slots[0], Slot("a", 4, 36, 2, std::nullopt));
        EXPECT_EQ(r.slots[1], Slot("b", 16, 24, 2, std::nullopt));
        EXPECT_EQ(r.max_size, 36);
        EXPECT_EQ(r.alignment, 8);
        EXPECT_EQ(r.free_size, 2147483647 - 36);
        EXPECT_EQ(log[0], "---bottom(-12) delta(12) offset(16) alignment(8)");
        EXPECT_EQ(log[1], "  ## interval_offsets: [-12, 0]");
        EXPECT_EQ(log[2], "  ## offsets: [4, 16]");
        EXPECT_EQ(log[3], "  ## alignments2: [4, 0]");
        EXPECT_EQ(pool.slot_of("a")->bottom, -12);  // the pool itself is unchanged
        EXPECT_EQ(pool.get_allocations()[0].pool_id, 2);
    }
    {
        // Epochs: allocated at 3 and released at 7; allocated at 5 and kept.
        HeapOverlayPool pool;
        const auto a = pool_buf("a", 8), b = pool_buf("b", 8), other = pool_buf("x", 8);
        pool.allocate(a, {0, 0});
        pool.allocate(b, {8, 0});
        const Schedule s = {{other, true}, {other, false}, {other, true}, {a, true},
                            {other, false}, {b, true},     {other, true}, {a, false}};
        pool.finalize(s);
        const auto r = pool.get_allocations()[0];
        EXPECT_EQ(r.slots[0].epochs, std::make_optional(std::make_pair<std::int64_t, std::int64_t>(3, 7)));
        EXPECT_EQ(r.slots[1].epochs, std::make_optional(std::make_pair<std::int64_t, std::int64_t>(5, 5)));
    }
}

}  // namespace unity_test_heap_overlay_pool
