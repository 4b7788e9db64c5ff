// The multi-pool allocator: construction, choices, allocation and release, scoring and
// ranking, final records with pool merge, and the readers of saved schedules/allocations.
#include <gtest/gtest.h>

#include "irs/allocation/heap_overlay.hpp"
#include "core/exceptions.hpp"

using namespace corvane;
using json = nlohmann::ordered_json;

namespace {

// A buffer request with byte alignment and no memory property unless the test sets them, so by
// default offsets in the tests need no rounding.
BufferAllocation buf(const std::string& name, std::int64_t size, std::int64_t alignment = 1,
                     std::optional<MemBufferProperty> prop = std::nullopt) {
    return BufferAllocation(name, size, alignment, prop);
}

// Builds a pool from the four options the tests vary and leaves the others at their defaults. A
// max_size of 0 makes the allocator drop the pool when it is constructed or forked, while -1 keeps
// it. `order` decides the numbering of the final records.
HeapOverlayPool pool(const std::string& name, std::int64_t max_size = -1,
                     std::optional<MemPoolProperty> prop = std::nullopt, std::int64_t order = 0) {
    PoolOptions o;
    o.name = name;
    o.max_size = max_size;
    o.prop = prop;
    o.order = order;
    return HeapOverlayPool({}, o);
}

const MemPoolProperty kSlow(MemThroughputLevel::LOW, MemLatencyLevel::HIGH);
// A buffer that asks for fast memory: a perfect match in the default pool, none in kSlow.
const MemBufferProperty kFast(MemThroughputLevel::HIGH, MemLatencyLevel::LOW);

// Returns the text of the exception that `f` throws. If nothing is thrown, the marker string comes
// back and the caller's comparison fails, so no separate check for a missing throw is needed. Only
// exceptions derived from Exception are caught; others reach the test runner.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.message();
    }
    return "<no error>";
}

// Two pools: 0 the default fast one, 1 a slow one; `perfect` bytes placed in pool 0 and
// `imperfect` bytes (asking for fast memory) in pool 1.
HeapOverlay two_pools(HeapOverlayProfile profile, std::int64_t perfect, std::int64_t imperfect) {
    HeapOverlay h({}, std::vector<HeapOverlayPool>{pool("fast"), pool("slow", -1, kSlow)},
                  profile);
    // A zero size places nothing, so the pool stays empty and has no slot of size 0. The braces
    // hold pool index, offset, overlay flag and the choice number that allocate appends to
    // solution_id.
    if (perfect > 0) h.allocate(buf("p", perfect), {0, 0, false, 0});
    if (imperfect > 0) h.allocate(buf("i", imperfect, 1, kFast), {1, 0, false, 0});
    return h;
}

}  // namespace

// Checks construction with no pools given, with an empty list, and with lists whose zero-size
// pools are dropped. The profile and the number of log lines depend on how many pools remain after
// dropping, not on how many were passed.
TEST(HeapOverlay, ConstructionPoolsAndProfile) {
    std::vector<std::string> log;
    const AllocLogger logger = [&](const std::string& l) { log.push_back(l); };
    HeapOverlay h(logger);
    ASSERT_EQ(h.get_pools().size(), 1u);
    EXPECT_EQ(h.get_pools()[0].name(), DEFAULT_MEM_POOL_NAME);
    EXPECT_TRUE(h.get_pools()[0].overlay());
    EXPECT_EQ(h.get_pools()[0].max_size, 2147483647);
    EXPECT_EQ(h.profile(), HeapOverlayProfile::SIZE);
    // A single pool always ends with the SIZE profile, and the switch is logged. The log is
    // compared whole, so a further line at construction would fail here.
    EXPECT_EQ(log, std::vector<std::string>{"---[HeapOverlay] forcing profile to SIZE with single heap"});
    EXPECT_EQ(h.size(), 0);
    EXPECT_EQ(h.name(), "heap_overlay");
    EXPECT_EQ(h.depth(), 0);
    EXPECT_FALSE(h.solution_id.has_value());
    EXPECT_EQ(h.used_overlays(), 0);
    EXPECT_EQ(h.num_used_slots(), 0);
    EXPECT_TRUE(h.matches().empty());

    EXPECT_FALSE(HeapOverlay({}, std::nullopt, std::nullopt, false).get_pools()[0].overlay());
    // An empty list is refused outright, unlike a list that becomes empty because its pools have
    // size 0, which the last row of the table below accepts.
    EXPECT_EQ(message_of([] { HeapOverlay({}, std::vector<HeapOverlayPool>{}); }),
              "pools are not a list: type(list)");

    struct Case {
        std::vector<std::int64_t> max_sizes;
        std::size_t kept;
        HeapOverlayProfile profile;
        std::size_t lines;
    };
    // Row by row: of {0, -1, -1} two pools remain, so BALANCED is kept and nothing is logged; of
    // {0, -1} one remains, so SIZE is forced with one line; of {0, 0} none remains, which is not
    // the single-pool case, so BALANCED stays.
    for (const auto& c : std::vector<Case>{{{0, -1, -1}, 2, HeapOverlayProfile::BALANCED, 0},
                                           {{0, -1}, 1, HeapOverlayProfile::SIZE, 1},
                                           {{0, 0}, 0, HeapOverlayProfile::BALANCED, 0}}) {
        // The logger is shared by the rows, so lines of the previous row must go before this one's
        // are counted.
        log.clear();
        std::vector<HeapOverlayPool> pools;
        for (std::size_t i = 0; i < c.max_sizes.size(); ++i)
            pools.push_back(pool("p" + std::to_string(i), c.max_sizes[i]));
        HeapOverlay m(logger, pools, HeapOverlayProfile::BALANCED);
        EXPECT_EQ(m.get_pools().size(), c.kept);
        EXPECT_EQ(m.profile(), c.profile);
        EXPECT_EQ(log.size(), c.lines);
        if (c.kept == 0) {
            EXPECT_EQ(m.size(), 0);
            // An allocator without pools can still be asked for its size, but forking it is an
            // assertion error.
            EXPECT_THROW(m.fork(), AssertionError);
        } else {
            // p0 has size 0 in each row, so the first pool kept is p1: dropping preserves the
            // order of the others and shifts their indexes down.
            EXPECT_EQ(m.get_pools()[0].name(), "p1");
        }
    }
}

// Forks carry the parent's state forward with depth one higher and then change on their own. The
// second half covers the two modes of add_pools.
TEST(HeapOverlay, ForkClearAndAddPools) {
    std::vector<std::string> log;
    HeapOverlay h([&](const std::string& l) { log.push_back(l); });
    h.solution_id = "s";
    HeapOverlay f1 = h.fork();
    HeapOverlay f2 = f1.fork();
    EXPECT_EQ(f1.depth(), 1);
    EXPECT_EQ(f2.depth(), 2);
    EXPECT_EQ(log.size(), 3u);  // the single-pool line again for every fork
    EXPECT_EQ(f2.solution_id, std::optional<std::string>("s"));
    // The last figure of the choice, 3, is appended to the identifier inherited from `h`, giving
    // "s:3". The checks on `h` below show that neither its identifier, its size nor its age moves
    // with the fork's.
    f2.allocate(buf("a", 8), {0, 0, false, 3});
    EXPECT_EQ(f2.solution_id, std::optional<std::string>("s:3"));
    EXPECT_EQ(h.solution_id, std::optional<std::string>("s"));
    EXPECT_EQ(h.size(), 0);
    EXPECT_EQ(h.stats().age, 0);
    // Clearing also resets the depth, so a cleared fork counts as a root again, not as the second
    // generation it was.
    f2.clear();
    EXPECT_EQ(f2.depth(), 0);
    EXPECT_EQ(f2.size(), 0);

    HeapOverlay m({}, std::vector<HeapOverlayPool>{pool("B"), pool("C")});
    // With the flag true the new pools go behind the existing ones, so indexes already handed out
    // in choices stay valid. Without it, as in the next call, the list is replaced.
    m.add_pools({pool("D")}, true);
    ASSERT_EQ(m.get_pools().size(), 3u);
    EXPECT_EQ(m.get_pools()[2].name(), "D");
    m.add_pools({pool("Z", 0), pool("E")});
    EXPECT_EQ(m.get_pools().size(), 2u);  // replaced, the empty pool kept
    EXPECT_EQ(m.fork().get_pools().size(), 1u);  // the fork drops it
    EXPECT_EQ(m.fork().get_pools()[0].name(), "E");
}

// The choices of a buffer come grouped by pool, and the order of the pools depends on the profile,
// their sizes and how well they match the buffer.
TEST(HeapOverlay, ChoicesFollowPoolRanking) {
    // Equal keys: every choice of pool 0 before those of pool 1.
    HeapOverlay eq({}, std::vector<HeapOverlayPool>{pool("a"), pool("b")});
    const auto c = eq.get_choices(buf("x", 16));
    // front() and back() are undefined on an empty vector, so the test has to stop here if nothing
    // is offered.
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.front().pool_id, 0);
    EXPECT_EQ(c.back().pool_id, 1);
    // Under SIZE the smaller pool ranks first.
    eq.allocate(buf("big", 64), {0, 0, false, 0});
    // Pool 0 now holds 64 bytes and pool 1 none, so pool 1 leads although its index is higher.
    EXPECT_EQ(eq.get_choices(buf("y", 16)).front().pool_id, 1);
    // A pool that does not admit the buffer offers nothing.
    HeapOverlay closed({}, std::vector<HeapOverlayPool>{
                               pool("ro", -1, MemPoolProperty(MemThroughputLevel::HIGH,
                                                              MemLatencyLevel::LOW, false)),
                               pool("rw")});
    for (const auto& ch : closed.get_choices(buf("z", 8))) EXPECT_EQ(ch.pool_id, 1);
    // Under SPEED the better-matching pool ranks first although it is larger.
    HeapOverlay speed({}, std::vector<HeapOverlayPool>{pool("slow", -1, kSlow), pool("fast")},
                      HeapOverlayProfile::SPEED);
    // Puts 64 bytes into the fast pool so that size and match disagree: by size the empty slow
    // pool would lead, by match the fast one does.
    speed.allocate(buf("f", 64), {1, 0, false, 0});
    EXPECT_EQ(speed.get_choices(buf("w", 8, 1, kFast)).front().pool_id, 1);
}

// Follows the figures through allocation and release, then checks the refusals and that a refused
// call changes nothing.
TEST(HeapOverlay, AllocateReleaseStatisticsAndErrors) {
    HeapOverlay h({});
    const auto a = buf("a", 100, 8), b = buf("b", 50, 4);
    // `a` takes bytes 0 to 100. `b` goes to 104, with the overlay flag set, which is what
    // used_overlays counts. Releasing `a` afterwards makes this the third operation, hence age 3.
    h.allocate(a, {0, 0, false, 0}).allocate(b, {0, 104, true, 1}).release(a);
    EXPECT_EQ(h.stats().size_allocated, 50);
    // The peak of bytes in use at once, 100 + 50. It does not fall when `a` is released, and the 4
    // bytes between the two buffers are not counted. The largest alignment seen, 8, likewise
    // outlives the buffer that brought it.
    EXPECT_EQ(h.stats().min_size, 150);
    EXPECT_EQ(h.age(), 3);
    EXPECT_EQ(h.stats().max_alignment, 8);
    EXPECT_EQ(h.used_overlays(), 1);
    h.release(b);
    // The overlay count is a running total, so releasing the overlaid buffer does not lower it.
    EXPECT_EQ(h.used_overlays(), 1);

    // The first call in the lambda succeeds and the second fails on the name alone, since offset 8
    // is clear of the 4 bytes at 0. Buffer `c` therefore stays allocated in `h` afterwards.
    EXPECT_EQ(message_of([&] { h.allocate(buf("c", 4), {0, 0, false, 0}); h.allocate(buf("c", 4), {0, 8, false, 0}); }),
              "buffer c has been already allocated.");
    EXPECT_EQ(message_of([&] { h.release(buf("never", 4)); }),
              "buffer never not present or removed 0 times");
    HeapOverlay two({}, std::vector<HeapOverlayPool>{pool("p"), pool("q")});
    // With two pools the valid indexes are 0 and 1, so these are the first values outside the
    // range on either side. The message prints the whole choice as a tuple.
    for (std::int64_t id : {2, -1})
        EXPECT_EQ(message_of([&] { two.allocate(buf("x", 4), {id, 0, false, 0}); }),
                  fmt::format("Invalid offset of type PoolChoice provided: ({}, 0, False, 0)", id));
    // A refused placement leaves no trace, the solution identifier included.
    two.solution_id = "";
    two.allocate(buf("y", 4), {0, 0, false, 2});
    const auto again = buf("y2", 4);
    // Placing and releasing the buffer directly in the pool uses up its name there without the
    // allocator's statistics knowing. The later allocation at the free offset 8 is then refused
    // because of the name, and the allocator must not have counted its bytes or extended its
    // identifier by then.
    two.get_pools()[1].allocate(again, {0, 0});
    two.get_pools()[1].release(again);
    EXPECT_THROW(two.allocate(again, {1, 8, false, 5}), AssertionError);
    EXPECT_EQ(two.solution_id, std::optional<std::string>(":2"));
    EXPECT_EQ(two.stats().size_allocated, 4);

    // A choice of the parent placed on a fork changes the fork only.
    HeapOverlay parent({});
    const auto choice = parent.get_choices(buf("k", 32)).front();
    HeapOverlay child = parent.fork();
    child.allocate(buf("k", 32), choice);
    EXPECT_EQ(child.size(), 32);
    EXPECT_EQ(parent.size(), 0);
}

TEST(HeapOverlay, ScoreAndComparison) {
    EXPECT_DOUBLE_EQ(HeapOverlay({}).get_score(), 1.0);
    EXPECT_DOUBLE_EQ(two_pools(HeapOverlayProfile::SIZE, 0, 0).get_score(), 2.0);
    HeapOverlay h = two_pools(HeapOverlayProfile::SIZE, 8, 8);
    h.allocate(buf("p2", 8), {0, 8, false, 0});
    h.allocate(buf("p3", 8), {0, 16, false, 0});
    // 2 - 3/4 = 1.25. The share counts buffers, not bytes: 60 perfect and 40 imperfect bytes in
    // two buffers score 1.5, as the ranking test shows, not 1.4.
    EXPECT_DOUBLE_EQ(h.get_score(), 1.25);  // three perfect of four
    // A released buffer keeps its match; a fork counts on from its parent's; clear forgets all.
    h.release(buf("p3", 8));
    EXPECT_DOUBLE_EQ(h.get_score(), 1.25);
    HeapOverlay child = h.fork();
    child.allocate(buf("i2", 8, 1, kFast), {1, 8, false, 0});
    // 2 - 3/5 = 1.4: the four matches recorded in the parent, the released p3 among them, plus the
    // new imperfect one.
    EXPECT_DOUBLE_EQ(child.get_score(), 1.4);  // three perfect of five
    EXPECT_DOUBLE_EQ(h.get_score(), 1.25);
    h.clear();
    EXPECT_DOUBLE_EQ(h.get_score(), 2.0);
    h.allocate(buf("p", 8), {0, 0, false, 0});
    EXPECT_DOUBLE_EQ(h.get_score(), 1.0);

    struct Case {
        const char* what;
        HeapOverlayProfile profile;
        std::int64_t self_perfect, self_imperfect, other_perfect, other_imperfect;
        bool expected;
    };
    // Weighted means size times score. For 50 perfect and 50 imperfect bytes that is 100 * 1.5 =
    // 150; for 40 and 40 it is 80 * 1.5 = 120. BALANCED weighs when the sizes are close (100
    // against 95) and goes by size when they are far apart (100 against 80). In the SPEED row the
    // larger allocator wins because its match is better.
    const std::vector<Case> cases = {
        {"SIZE equal", HeapOverlayProfile::SIZE, 50, 0, 50, 0, false},
        {"SIZE smaller", HeapOverlayProfile::SIZE, 40, 0, 50, 0, true},
        {"BALANCED close: weighted 150 vs 95", HeapOverlayProfile::BALANCED, 50, 50, 95, 0, false},
        {"BALANCED far: sizes 100 vs 80", HeapOverlayProfile::BALANCED, 100, 0, 80, 0, false},
        {"BALANCED far: sizes 80 vs 100", HeapOverlayProfile::BALANCED, 80, 0, 50, 50, true},
        {"SPEED weighted 100 vs 120", HeapOverlayProfile::SPEED, 100, 0, 40, 40, true},
        {"AUTO weighted 100 vs 120", HeapOverlayProfile::AUTO, 100, 0, 40, 40, true},
    };
    for (const auto& c : cases) {
        const HeapOverlay self = two_pools(c.profile, c.self_perfect, c.self_imperfect);
        const HeapOverlay other = two_pools(c.profile, c.other_perfect, c.other_imperfect);
        // An equal allocator is not better, so a search keeping the best so far holds on to the
        // first of two equals. Against no rival at all, the answer is yes for each row.
        EXPECT_EQ(self.better_than(&other), c.expected) << c.what;
        EXPECT_TRUE(self.better_than(nullptr)) << c.what;
    }
}

// Keys are compared from the left, so the position of a figure is its weight. Two buffers of 60
// and 40 bytes give size 100, score 2 - 1/2 = 1.5 and weighted size 150. At HIGH effort SIZE leads
// with 100, BALANCED with 1.5 and SPEED with 150.
TEST(HeapOverlay, RankingKeys) {
    const HeapOverlay fresh = two_pools(HeapOverlayProfile::SIZE, 0, 0);
    EXPECT_EQ(fresh.get_rankings(Effort::MEDIUM), (std::vector<double>{0.0, 2.0, 0}));
    const HeapOverlay s = two_pools(HeapOverlayProfile::SIZE, 60, 40);     // score 1.5
    const HeapOverlay b = two_pools(HeapOverlayProfile::BALANCED, 60, 40);
    const HeapOverlay p = two_pools(HeapOverlayProfile::SPEED, 60, 40);
    // At MINIMUM effort the profile plays no part: the three allocators give one and the same key.
    EXPECT_EQ(s.get_rankings(Effort::MINIMUM), (std::vector<double>{-2, 100, 0, 2}));
    EXPECT_EQ(b.get_rankings(Effort::MINIMUM), s.get_rankings(Effort::MINIMUM));
    EXPECT_EQ(p.get_rankings(Effort::MINIMUM), s.get_rankings(Effort::MINIMUM));
    EXPECT_EQ(s.get_rankings(Effort::LOW), (std::vector<double>{-2, 100, 1.5}));
    EXPECT_EQ(s.get_rankings(Effort::HIGH), (std::vector<double>{100, 1.5, -2}));
    EXPECT_EQ(b.get_rankings(Effort::LOW), (std::vector<double>{1.5, -2, 100}));
    EXPECT_EQ(b.get_rankings(Effort::MEDIUM), (std::vector<double>{1.5, 100, 50, -2}));
    EXPECT_EQ(p.get_rankings(Effort::MEDIUM), (std::vector<double>{150, 1.5, 50, -2}));
    // These three efforts share a key. Against MEDIUM only the third figure differs: 50 becomes
    // 100 for SPEED and 150 for BALANCED.
    for (Effort e : {Effort::AUTO, Effort::HIGH, Effort::FULLSEARCH}) {
        EXPECT_EQ(p.get_rankings(e), (std::vector<double>{150, 1.5, 100, -2}));
        EXPECT_EQ(b.get_rankings(e), (std::vector<double>{1.5, 100, 150, -2}));
    }
}

namespace {
// Builds a record as the merge step receives it. `free_size` is given separately from `max_size`,
// because it is the room left for other pools' slots, which the merge tests set independently of
// the bytes used.
PoolRecord record(const std::string& name, std::int64_t max_size, std::int64_t alignment,
                  std::int64_t free_size, const MemPoolProperty& prop,
                  std::vector<Slot> slots, std::int64_t order = 0) {
    PoolRecord r;
    r.name = name;
    r.max_size = max_size;
    // The record starts with both sizes equal; a merge raises min_size along with max_size,
    // padding included.
    r.min_size = max_size;
    r.alignment = alignment;
    r.free_size = free_size;
    r.prop = prop;
    r.slots = std::move(slots);
    r.order = order;
    return r;
}
// Two levels for the merge rules: slots may move into a pool of an equal or higher score, never
// into a lower one.
const MemPoolProperty kScore1(MemThroughputLevel::LOW, MemLatencyLevel::MEDIUM);
const MemPoolProperty kScore2(MemThroughputLevel::MEDIUM, MemLatencyLevel::MEDIUM);
}  // namespace

// A source can go behind the destination's slots or in front of them, and the smaller alignment
// gap decides. The table then checks when a merge is allowed at all.
TEST(HeapOverlay, MergeQueueAtEndAndAtBegin) {
    std::vector<std::string> log;
    HeapOverlay h([&](const std::string& l) { log.push_back(l); });
    {
        PoolRecord cand = record("c", 100, 8, 0, kScore1,
                                 {Slot("s1", 0, 40, 0, std::nullopt), Slot("s2", 40, 100, 0, std::nullopt)});
        PoolRecord dst = record("d", 36, 16, 200, kScore2, {Slot("d1", 0, 36, 0, std::nullopt)});
        std::vector<PoolRecord*> to = {&dst};
        log.clear();
        // Behind the destination, 36 is rounded up to 40 for alignment 8, a gap of 4. In front,
        // the destination would move from 100 to 112 for its alignment of 16, a gap of 12. So it
        // goes behind: 36 + 4 + 100 = 140 bytes, and free room falls from 200 by 104 to 96.
        EXPECT_EQ(h._try_merge(cand, to), std::make_pair(true, std::int64_t{4}));
        EXPECT_EQ(dst.max_size, 140);
        EXPECT_EQ(dst.free_size, 96);
        EXPECT_EQ(dst.alignment, 16);
        EXPECT_EQ(dst.min_size, 36 + 100 + 4);
        ASSERT_EQ(dst.slots.size(), 3u);
        EXPECT_EQ(dst.slots[1].bottom, 40);
        EXPECT_EQ(dst.slots[1].top, 80);
        EXPECT_EQ(dst.slots[2].bottom, 80);
        EXPECT_EQ(dst.slots[2].top, 140);
        EXPECT_EQ(log, std::vector<std::string>{"---[try_merge] Append slots adding related offset 40 (queue at end)"});
    }
    {
        PoolRecord cand = record("c", 64, 16, 0, kScore1, {Slot("s", 0, 64, 0, std::nullopt)});
        PoolRecord dst = record("d", 20, 32, 100, kScore1, {Slot("d1", 0, 20, 0, std::nullopt)});
        std::vector<PoolRecord*> to = {&dst};
        log.clear();
        // Here the front wins: behind, 20 would be rounded up to 32 for a gap of 12, while in
        // front the destination moves to 64, already a multiple of 32. Its existing slot shifts by
        // 64, free room falls from 100 to 36, and the stricter alignment of 32 is kept.
        EXPECT_EQ(h._try_merge(cand, to), std::make_pair(true, std::int64_t{0}));
        EXPECT_EQ(dst.max_size, 84);
        EXPECT_EQ(dst.free_size, 36);
        EXPECT_EQ(dst.alignment, 32);
        ASSERT_EQ(dst.slots.size(), 2u);
        EXPECT_EQ(dst.slots[0].name, "s");
        EXPECT_EQ(dst.slots[0].bottom, 0);
        EXPECT_EQ(dst.slots[1].bottom, 64);
        EXPECT_EQ(dst.slots[1].top, 84);
        EXPECT_EQ(log, std::vector<std::string>{"---[try_merge] Append slots adding related offset 64 (queue at begin)"});
    }
    struct Case {
        const char* what;
        PoolRecord src, dst;
        bool permissive;
        int direction;
        std::int64_t offset, pad;
    };
    // The expected triple is direction, offset and padding, with direction 0 for no merge and 1
    // for behind. A source of 48 bytes fits free room of exactly 48 but not 47. The permissive
    // flag allows a higher destination score; without it the scores must be equal.
    const std::vector<Case> cases = {
        {"equal gaps go behind", record("s", 16, 16, 0, kScore1, {}), record("d", 16, 16, 64, kScore1, {}), true, 1, 16, 0},
        {"empty destination", record("s", 48, 8, 0, kScore1, {}), record("d", 0, 1, 48, kScore1, {}), true, 1, 0, 0},
        {"one byte short", record("s", 48, 8, 0, kScore1, {}), record("d", 0, 1, 47, kScore1, {}), true, 0, 0, 0},
        {"lower destination score", record("s", 8, 1, 0, kScore2, {}), record("d", 8, 1, 64, kScore1, {}), true, 0, 0, 0},
        {"strict needs equal scores", record("s", 8, 1, 0, kScore1, {}), record("d", 8, 1, 64, kScore2, {}), false, 0, 0, 0},
        {"empty source", record("s", 0, 1, 0, kScore1, {}), record("d", 8, 1, 64, kScore1, {}), true, 0, 0, 0},
        {"destination takes no buffers", record("s", 8, 1, 0, kScore1, {}),
         record("d", 0, 1, 64, MemPoolProperty(MemThroughputLevel::HIGH, MemLatencyLevel::LOW, false), {}),
         true, 0, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeapOverlay::_is_mergeable(c.src, c.dst, c.permissive),
                  std::make_tuple(c.direction, c.offset, c.pad))
            << c.what;
}

// get_allocations reports a merged and renumbered view of the pools, so its pool ids need not
// match the indexes used when allocating.
TEST(HeapOverlay, FinalAllocationsMergeAndRenumber) {
    std::vector<std::string> log;
    const AllocLogger logger = [&](const std::string& l) { log.push_back(l); };
    // Pool "small" (low score) fits into the free room of "big" (higher score).
    HeapOverlayPool small = pool("small", 256, kScore1, 1);
    HeapOverlayPool big = pool("big", 1024, kScore2, 3);
    HeapOverlayPool idle = pool("idle", 64, kScore1, 0);
    HeapOverlay h(logger, std::vector<HeapOverlayPool>{small, big, idle});
    h.allocate(buf("a", 100), {0, 0, false, 0});
    h.allocate(buf("b", 40), {1, 0, false, 0});
    // Drops the lines written during construction and allocation, so the search below sees only
    // those of get_allocations.
    log.clear();
    const auto res = h.get_allocations();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].name, "big");
    EXPECT_EQ(res[0].pool_id, 0);
    // Buffer `a` lands behind the 40 bytes of `b`, so the record covers 40 + 100 bytes. Its
    // max_size is the bytes used, not the 1024 the pool was given.
    EXPECT_EQ(res[0].max_size, 140);
    ASSERT_EQ(res[0].slots.size(), 2u);
    EXPECT_EQ(res[0].slots[1].name, "a");
    EXPECT_EQ(res[0].slots[1].bottom, 40);
    EXPECT_EQ(h.get_pools()[0].slot_of("a")->bottom, 0);  // the pools are untouched
    bool unused_line = false;
    // rfind with position 0 tests for a prefix. `small` is listed as unused beside `idle` because
    // the merge has emptied it, although it held a buffer.
    for (const auto& l : log)
        if (l.rfind("---There are unused pools[2] = ['idle', 'small']", 0) == 0) unused_line = true;
    EXPECT_TRUE(unused_line);

    // Records are numbered in ascending order once nothing merges.
    HeapOverlay apart({}, std::vector<HeapOverlayPool>{pool("x", 64, kScore2, 5), pool("y", 64, kScore2, 2)});
    // Each pool keeps 4 of its 64 bytes free, too few for the other's 60, which rules out a merge
    // although the scores are equal. `y` then comes first through its lower order, 2 against 5.
    apart.allocate(buf("p", 60), {0, 0, false, 0});
    apart.allocate(buf("q", 60), {1, 0, false, 0});
    const auto two = apart.get_allocations();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].name, "y");
    EXPECT_EQ(two[0].pool_id, 0);
    EXPECT_EQ(two[1].name, "x");
    EXPECT_EQ(two[1].pool_id, 1);

    EXPECT_TRUE(HeapOverlay({}).get_allocations().empty());

    // The bytes alone, made without naming the slots, are the records' bytes: merged pools once,
    // the padding a merge adds for the alignment of the pool merged into counted.
    HeapOverlay with_pad({}, std::vector<HeapOverlayPool>{pool("small", 256, kScore1, 1), pool("big", 1024, kScore2, 3)});
    with_pad.allocate(buf("a", 100, 8), {0, 0, false, 0});
    with_pad.allocate(buf("b", 36, 16), {1, 0, false, 0});
    const auto merged = with_pad.get_allocations();
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].max_size, 140);
    // Compares the two computations on a plain merge, on pools that stay apart and on a merge with
    // padding. For the last one the total is 36 + 4 + 100 = 140.
    for (const HeapOverlay* o : {&h, &apart, &with_pad}) {
        std::int64_t bytes = 0;
        for (const auto& r : o->get_allocations()) bytes += r.max_size;
        EXPECT_EQ(o->allocated_size(), bytes);
    }
    EXPECT_EQ(HeapOverlay({}).allocated_size(), 0);

    // The same name in two pools is refused, always.
    HeapOverlay dup({}, std::vector<HeapOverlayPool>{pool("u", 64, kScore2), pool("v", 64, kScore2)});
    dup.allocate(buf("n", 60), {0, 0, false, 0});
    // Placed straight in the second pool, past the allocator, so that the duplicate reaches
    // get_allocations, which has to detect it itself across the pools.
    dup.get_pools()[1].allocate(buf("n", 60), {0, 0});
    EXPECT_EQ(message_of([&] { dup.get_allocations(); }),
              "Duplicates names has been found in allocations slots ['n', 'n']");

    // With merge off, only empty records are removed.
    auto [res2, removed, padded] = h._get_activations(
        {record("e", 0, 1, 10, kScore1, {}), record("f", 8, 1, 100, kScore1, {Slot("z", 0, 8, 0, std::nullopt)})}, false);
    EXPECT_EQ(res2.size(), 1u);
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_EQ(padded, 0);
}

TEST(HeapOverlay, FinalizeStampsEpochsInEveryPool) {
    HeapOverlay h({}, std::vector<HeapOverlayPool>{pool("p"), pool("q")});
    const auto a = buf("a", 8), b = buf("b", 8);
    h.allocate(a, {0, 0, false, 0});
    h.allocate(b, {1, 0, false, 0});
    h.release(a);
    // Epochs are positions in this schedule: `a` is allocated at 0 and released at 2, giving (0,
    // 2). `b` has no release entry, so its range ends where it starts, at (1, 1).
    h.finalize({{a, true}, {b, true}, {a, false}});
    for (const auto& r : h.get_allocations())
        for (const auto& s : r.slots)
            EXPECT_EQ(s.epochs, s.name == "a" ? std::make_optional(std::make_pair<std::int64_t, std::int64_t>(0, 2))
                                              : std::make_optional(std::make_pair<std::int64_t, std::int64_t>(1, 1)));
}

// An entry is a flag, a name, a size and an optional alignment. The reader does not throw on these
// malformed inputs but returns an empty schedule, so callers cannot tell them from a schedule
// without entries.
TEST(AllocationDicts, ScheduleFromDict) {
    EXPECT_TRUE(schedule_from_dict(json::parse(R"({"schedule": []})")).empty());
    // One bad entry discards the whole schedule: the first entry is well formed, yet the 3 behind
    // it leaves nothing.
    EXPECT_TRUE(schedule_from_dict(json::parse(R"({"schedule": [[1, "a", 8], 3]})")).empty());
    EXPECT_TRUE(schedule_from_dict(json::parse(R"({"other": 1})")).empty());
    EXPECT_TRUE(schedule_from_dict(json::parse(R"([1, 2])")).empty());
    // The flag is read by truthiness, so the text "yes" and the number 1 both mean allocation and
    // 0 means release.
    const auto s = schedule_from_dict(
        json::parse(R"({"schedule": [[1, "a", 8, 4], ["yes", "b", 16], [0, "a", 8, 4]]})"));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].first.name, "a");
    EXPECT_EQ(s[0].first.alignment, 4);
    EXPECT_TRUE(s[0].second);
    EXPECT_TRUE(s[1].second);
    EXPECT_FALSE(s[2].second);
}

// Lookup prefers the key at the top level, then the nested object, then the default. With no
// nested name given, the nested object is not consulted.
TEST(AllocationDicts, NestedItemAndAllocationFromDict) {
    const auto both = json::parse(R"({"size": 4, "heap": {"size": 8}})");
    EXPECT_EQ(_get_dict_nested_item(both, "size", std::string("heap"), 0), 4);
    EXPECT_EQ(_get_dict_nested_item(json::parse(R"({"heap": {"size": 8}})"), "size", std::string("heap"), 0), 8);
    EXPECT_EQ(_get_dict_nested_item(json::parse(R"({})"), "size", std::string("heap"), 0), 0);
    EXPECT_EQ(_get_dict_nested_item(json::parse(R"({"heap": {"size": 8}})"), "size", std::nullopt, 0), 0);
    // A nested entry that is not an object is an error even though the key exists at the top
    // level, so the nested value is checked before the direct hit is returned.
    EXPECT_THROW(_get_dict_nested_item(json::parse(R"({"heap": 3, "size": 1})"), "size", std::string("heap")), TypeError);

    const auto [lists, size] = allocation_from_dict(json::parse(
        R"({"allocation": [[0, "a", 0, 8, 1], [1, "b", 0, 4, 1, 2, 5], [0, "c", 8, 16, 1]], "size": 24})"));
    // Entries are grouped by their leading pool number and keep their file order within it, so `a`
    // and `c` share list 0 although `b` stands between them. The two trailing figures are the
    // epochs and may be left out.
    ASSERT_EQ(lists.size(), 2u);
    ASSERT_EQ(lists[0].size(), 2u);
    EXPECT_EQ(lists[0][0].name, "a");
    EXPECT_EQ(lists[0][1].name, "c");
    EXPECT_FALSE(lists[0][0].epochs.has_value());
    EXPECT_EQ(lists[1][0].epochs, std::make_optional(std::make_pair<std::int64_t, std::int64_t>(2, 5)));
    EXPECT_EQ(size, 24);
    const auto [none, only_size] = allocation_from_dict(json::parse(R"({"size": 48})"));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(only_size, 48);
    const auto [nothing, zero] = allocation_from_dict(json::parse(R"([1])"));
    EXPECT_TRUE(nothing.empty());
    EXPECT_EQ(zero, 0);
    // Six fields give only half of the epoch pair, which is refused, whereas five or seven are
    // accepted.
    EXPECT_THROW(allocation_from_dict(json::parse(R"({"allocation": [[0, "a", 0, 8, 1, 2]]})")), AssertionError);
}

// The ranking key held in place orders and equals candidates as the key vector does, for every
// profile and effort, with ties on the leading figures and signed zeros.
TEST(HeapOverlay, RankKeysCompareAsTheirVectors) {
    // The rows share leading figures on purpose, so that the later ones have to decide. -0.0 and
    // 0.0 are equal as numbers but differ in their bits, so a key compared by its bits would part
    // from the vector.
    const std::vector<std::vector<double>> figures = {
        {64, 3, 1.0, 0, 2}, {64, 3, 1.0, 1, 2}, {64, 3, 1.5, 0, 2}, {64, 4, 1.0, 0, 3},
        {32, 3, 1.0, 0, 2}, {0, 0, 2.0, -0.0, 0}, {0, 0, 2.0, 0.0, 1}, {96, 7, 1.25, 3, 5},
    };
    for (auto profile : {HeapOverlayProfile::SIZE, HeapOverlayProfile::BALANCED, HeapOverlayProfile::SPEED})
        for (auto effort : {Effort::MINIMUM, Effort::LOW, Effort::MEDIUM, Effort::HIGH, Effort::AUTO})
            for (const auto& a : figures)
                for (const auto& b : figures) {
                    const auto va = HeapOverlay::rankings_of(profile, effort, a[0], a[1], a[2], a[3], a[4]);
                    const auto vb = HeapOverlay::rankings_of(profile, effort, b[0], b[1], b[2], b[3], b[4]);
                    const auto ka = HeapOverlay::rank_key(profile, effort, a[0], a[1], a[2], a[3], a[4]);
                    const auto kb = HeapOverlay::rank_key(profile, effort, b[0], b[1], b[2], b[3], b[4]);
                    // Each pair is visited in both orders and each row also meets itself, so both
                    // directions of the ordering and true equality are covered. The two operators
                    // are checked separately because they could disagree with one another.
                    ASSERT_EQ(ka < kb, va < vb) << to_string(profile) << " " << to_string(effort);
                    ASSERT_EQ(ka == kb, va == vb) << to_string(profile) << " " << to_string(effort);
                }
}

// A fork made by moving the parent is the fork made by copying it: same placements, figures,
// depth and choices, with one pool or two; and it goes on as the copy does.
TEST(HeapOverlay, AForkByMovingIsTheCopiedFork) {
    for (const bool two : {false, true}) {
        SCOPED_TRACE(two ? "two pools" : "one pool");
        std::optional<std::vector<HeapOverlayPool>> pools;
        // The 96-byte limit is below the 216 bytes the loop places in total, so the first pool
        // cannot hold them all side by side.
        if (two) pools = std::vector<HeapOverlayPool>{pool("fast", 96), pool("slow", -1, std::nullopt, 1)};
        HeapOverlay parent(AllocLogger{}, pools);
        parent.solution_id = "s";
        for (int i = 0; i < 6; ++i) {
            const auto b = buf("b" + std::to_string(i), 16 + 8 * i, 4);
            // Takes the last choice instead of the best one, which leads to a less regular layout.
            // Each odd step frees the buffer before it, so b1, b3 and b5 are live at the end and
            // the fork inherits released names as well as live slots.
            parent.allocate(b, parent.get_choices(b).back());
            if (i % 2 == 1) parent.release(buf("b" + std::to_string(i - 1), 16 + 8 * (i - 1), 4));
        }
        HeapOverlay copied = parent.fork();
        // fork_by_moving uses up the allocator it is called on, so it gets a temporary copy.
        // `parent` stays whole, and both forks start from the same state.
        HeapOverlay moved = HeapOverlay(parent).fork_by_moving();
        const auto same = [](const HeapOverlay& a, const HeapOverlay& b) {
            EXPECT_EQ(a.size(), b.size());
            EXPECT_EQ(a.depth(), b.depth());
            EXPECT_EQ(a.stats(), b.stats());
            EXPECT_EQ(a.solution_id, b.solution_id);
            // The loop below indexes both lists by one counter, so the counts must agree first. A
            // failed ASSERT leaves only this lambda; the test itself goes on.
            ASSERT_EQ(a.get_pools().size(), b.get_pools().size());
            for (std::size_t q = 0; q < a.get_pools().size(); ++q) {
                EXPECT_EQ(a.get_pools()[q].str(), b.get_pools()[q].str());
                EXPECT_EQ(a.get_pools()[q].depth(), b.get_pools()[q].depth());
                EXPECT_EQ(a.get_pools()[q].used_names(), b.get_pools()[q].used_names());
            }
            const auto next = buf("next", 40, 8);
            EXPECT_EQ(a.get_choices(next), b.get_choices(next));
        };
        same(copied, moved);
        // Placing one more buffer on each fork and comparing again brings out differences in
        // internal state that the first comparison could not show.
        const auto next = buf("next", 40, 8);
        copied.allocate(next, copied.get_choices(next).front());
        moved.allocate(next, moved.get_choices(next).front());
        same(copied, moved);
    }
}

// Names looked up once (as a search does per step for its candidates) and used by forks, some
// of which learn names since, and by an allocator of other arenas: each operation leaves the
// pools as the same operation with the name looked up afresh, and refuses with the same text.
TEST(HeapOverlay, ANameLookedUpOnceAnswersAsOneLookedUpAfresh) {
    for (const bool two : {false, true}) {
        SCOPED_TRACE(two ? "two pools" : "one pool");
        // Makes new pools on each call, so the allocators built further down share no arena with
        // `root`.
        const auto make_pools = [&] {
            return two ? std::optional<std::vector<HeapOverlayPool>>(std::vector<HeapOverlayPool>{
                             pool("fast", 96), pool("slow", -1, std::nullopt, 1)})
                       : std::nullopt;
        };
        const auto a = buf("a", 16, 4), b = buf("b", 24, 4), x = buf("x", 8, 4);
        HeapOverlay root(AllocLogger{}, make_pools());
        root.allocate(a, root.get_choices(a).front());
        root.allocate(b, root.get_choices(b).back());
        // Both look-ups happen before any fork: `a` is already placed in `root`, while `x` is not
        // known there yet. That gives one result that found its name and one that did not.
        const HeapOverlay::PoolNames names_a = root.look_up_name("a"), names_x = root.look_up_name("x");
        const auto same = [](const HeapOverlay& h, const HeapOverlay& p) {
            ASSERT_EQ(h.get_pools().size(), p.get_pools().size());
            for (std::size_t q = 0; q < h.get_pools().size(); ++q) {
                EXPECT_EQ(h.get_pools()[q].str(), p.get_pools()[q].str());
                EXPECT_EQ(h.get_pools()[q].used_names(), p.get_pools()[q].used_names());
            }
            EXPECT_EQ(h.stats(), p.stats());
        };

        // x unknown when looked up; the first fork's placement teaches the arena its name.
        const PoolChoice at = root.get_choices(x).front();
        HeapOverlay first = root.fork(), first_plain = root.fork();
        first.allocate(x, at, names_x);
        first_plain.allocate(x, at);
        same(first, first_plain);
        HeapOverlay second = root.fork(), second_plain = root.fork();
        // `names_x` still says unknown, although the first fork has taught the name since. The
        // call must notice that and neither miss the name nor learn it a second time.
        second.allocate(x, at, names_x);
        second_plain.allocate(x, at);
        same(second, second_plain);
        EXPECT_EQ(message_of([&] { second.allocate(x, at, names_x); }), "buffer x has been already allocated.");
        first.release(x, names_x).release(a, names_a);
        first_plain.release(x).release(a);
        same(first, first_plain);
        EXPECT_EQ(message_of([&] { first.release(a, names_a); }), "buffer a not present or removed 0 times");

        // Many names learnt since the look-up.
        HeapOverlay third = root.fork(), third_plain = root.fork();
        // Six new names come in after the look-up, so a result that assumed `x` would get the next
        // free id would now point at another buffer.
        for (int i = 0; i < 6; ++i) {
            const auto y = buf("y" + std::to_string(i), 4, 4);
            third.allocate(y, third.get_choices(y).front());
            third_plain.allocate(y, third_plain.get_choices(y).front());
        }
        third.allocate(x, third.get_choices(x).front(), names_x).release(x, names_x).release(a, names_a);
        third_plain.allocate(x, third_plain.get_choices(x).front()).release(x).release(a);
        same(third, third_plain);

        // Other arenas, where the names were learnt in another order: the ids are not theirs.
        HeapOverlay other(AllocLogger{}, make_pools()), other_plain(AllocLogger{}, make_pools());
        // `b` is placed before `a` here, the reverse of `root`, so an id taken from `root` could
        // stand for the other buffer. The release must recognise a foreign look-up and go by the
        // name.
        for (HeapOverlay* h : {&other, &other_plain}) {
            h->allocate(b, h->get_choices(b).front());
            h->allocate(a, h->get_choices(a).back());
        }
        other.release(a, names_a);
        other_plain.release(a);
        same(other, other_plain);
        EXPECT_EQ(message_of([&] { other.release(a, names_a); }), "buffer a not present or removed 0 times");
    }
}
