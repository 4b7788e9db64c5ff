// Slot records, allocator enumerations, statistics and the memory-asset records.
#include <gtest/gtest.h>

#include "irs/allocation/memory_assets.hpp"
#include "irs/allocation/slot.hpp"
#include "core/exceptions.hpp"

using namespace corvane;
using json = nlohmann::ordered_json;

// Checks the allocator's small value types by building instances and comparing their text, list
// and arithmetic results with constants worked out by hand. Slots and buffers go through their
// JSON list form and back, which has to lose nothing. Malformed input must throw, with
// AssertionError for slots and for a zero alignment, and ValueError for buffer lists and unknown
// effort names. Each test creates the objects it changes, so the tests do not depend on their
// order.
TEST(Slot, TextAndListFormsWithAndWithoutEpochs) {
    Slot with("in_0", 0, 128, 1, std::make_pair(2, 5));
    EXPECT_EQ(with.str(), "(in_0, 0, 128) size: 128 match: 1 epochs: (2, 5)");
    EXPECT_EQ(with.to_list(), json::parse(R"(["in_0", 0, 128, 1, 2, 5])"));

    Slot without("in_0", 0, 128, 1, std::nullopt);
    EXPECT_EQ(without.str(), "(in_0, 0, 128) size: 128 match: 1 epochs: None");
    EXPECT_EQ(without.to_list(), json::parse(R"(["in_0", 0, 128, 1])"));

    // The match value is written as a whole number, cut toward zero.
    EXPECT_EQ(Slot("a", 0, 8, 2.7, std::nullopt).to_list()[3], 2);
}

// A list has four entries without epochs and six with them. Five is refused because the epochs
// come as a pair, and a JSON object is refused because it is not a list.
TEST(Slot, FromListRoundTripAndWrongLengths) {
    const Slot four = Slot::from_list(json::parse(R"(["in_0", 0, 128, 1])"));
    EXPECT_EQ(four, Slot("in_0", 0, 128, 1, std::nullopt));
    const Slot six = Slot::from_list(json::parse(R"(["in_0", 0, 128, 1, 2, 5])"));
    EXPECT_EQ(six.epochs, std::make_optional(std::make_pair<std::int64_t, std::int64_t>(2, 5)));
    EXPECT_EQ(Slot::from_list(six.to_list()), six);
    for (const char* bad : {R"(["a", 0, 1, 0, 2])", R"(["a"])", R"([])", R"({"a": 1})"})
        EXPECT_THROW(Slot::from_list(json::parse(bad)), AssertionError) << bad;
}

// A shift moves both ends by the same amount: 0 to 128 shifted by -16 becomes -16 to 112, still
// 128 long. A negative bottom is allowed, and the returned reference is the slot itself.
TEST(Slot, ShiftMovesInPlaceAndAsSlotKeepsMatch) {
    Slot s("x", 0, 128, 0, std::nullopt);
    Slot& same = s.shift(-16);
    EXPECT_EQ(&same, &s);
    EXPECT_EQ(s.bottom, -16);
    EXPECT_EQ(s.top, 112);
    EXPECT_EQ(s.size(), 128);

    const MatchInterval mi(4, 12, 3);
    EXPECT_EQ(Slot::as_slot("m", mi).match, 3);
    const Interval& as_base = mi;  // the kind is found through a base reference too
    EXPECT_EQ(Slot::as_slot("m", as_base).match, 3);
    // A plain interval carries no match value, so the slot gets 0.
    const Slot plain = Slot::as_slot("p", Interval(4, 12));
    EXPECT_EQ(plain.match, 0);
    EXPECT_EQ(plain.size(), 8);
}

// Pins the numeric values, so reordering or renumbering the enumerators fails here. The profile
// values are separate bits: 1, 2, 4 and 8.
TEST(AllocatorEnums, ValuesAndTextForms) {
    EXPECT_EQ(static_cast<int>(Effort::AUTO), 1);
    EXPECT_EQ(static_cast<int>(Effort::LOW), 3);
    EXPECT_EQ(static_cast<int>(Effort::FULLSEARCH), 6);
    EXPECT_EQ(static_cast<int>(HeapOverlayProfile::AUTO), 1);
    EXPECT_EQ(static_cast<int>(HeapOverlayProfile::BALANCED), 2);
    EXPECT_EQ(static_cast<int>(HeapOverlayProfile::SIZE), 4);
    EXPECT_EQ(static_cast<int>(HeapOverlayProfile::SPEED), 8);
    EXPECT_EQ(to_string(HeapOverlayProfile::SIZE), "SIZE");
    EXPECT_EQ(to_string(Effort::MEDIUM), "MEDIUM");
    // Names are parsed without regard to case, though the text form is upper case.
    EXPECT_EQ(profile_from_string("speed"), HeapOverlayProfile::SPEED);
    EXPECT_EQ(effort_from_string("High"), Effort::HIGH);
    EXPECT_THROW(effort_from_string("fast"), ValueError);
}

TEST(AllocatorStats, TemplateAndFragmentationIndex) {
    AllocatorStats s = kDefaultStats;
    EXPECT_EQ(s.age, 0);
    EXPECT_EQ(s.max_alignment, 1);
    EXPECT_EQ(s.min_size, 0);
    EXPECT_EQ(s.size_allocated, 0);
    EXPECT_EQ(s.used_overlays, 0);
    // The statistics are a copy, so changing them must leave the shared template at its initial
    // values.
    s.age = 7;
    EXPECT_EQ(kDefaultStats.age, 0);

    struct Case {
        std::vector<std::int64_t> sizes;
        double expected;
    };
    // The results follow 1 minus the largest size over the total: for 16 and 48 that is 1 - 48/64
    // = 0.25, for four eights 1 - 8/32 = 0.75. An empty list gives 0 and must not divide by zero.
    for (const auto& c : std::vector<Case>{{{}, 0.0},
                                           {{64}, 0.0},
                                           {{16, 48}, 0.25},
                                           {{10, 10, 20}, 0.5},
                                           {{8, 8, 8, 8}, 0.75}})
        EXPECT_DOUBLE_EQ(_fragmentation_index(c.sizes), c.expected);
}

TEST(MemoryAssets, AlignmentHelpersUseFloorSemantics) {
    struct Case {
        std::int64_t value, alignment, floor, ceil, mod;
    };
    // Negative values show the difference from C++ division, which cuts toward zero: -3 with
    // alignment 8 goes down to -8 and up to 0, and the remainder is 5 because -8 + 5 = -3. The
    // built-in % would give -3.
    for (const auto& c : std::vector<Case>{{100, 8, 96, 104, 4},
                                           {96, 8, 96, 96, 0},
                                           {-3, 8, -8, 0, 5},
                                           {-16, 16, -16, -16, 0},
                                           {0, 64, 0, 0, 0},
                                           {7, 1, 7, 7, 0}}) {
        EXPECT_EQ(align_floor(c.value, c.alignment), c.floor) << c.value;
        EXPECT_EQ(align_ceil(c.value, c.alignment), c.ceil) << c.value;
        EXPECT_EQ(floor_mod(c.value, c.alignment), c.mod) << c.value;
    }
    EXPECT_THROW(align_ceil(5, 0), AssertionError);
}

TEST(MemoryAssets, IntervalsOverlayInfoAndBufferListForm) {
    // The upper end is exclusive: an interval may end at 64 and still be contained, while one that
    // starts at 64 does not overlap.
    const MatchInterval outer(0, 64, 0);
    EXPECT_TRUE(outer.contains(Interval(16, 64)));
    EXPECT_FALSE(outer.contains(Interval(-1, 10)));
    EXPECT_TRUE(outer.overlaps(Interval(63, 70)));
    EXPECT_FALSE(outer.overlaps(Interval(64, 70)));  // touching is no overlap

    const OverlayInfo down("in", 16);
    // Without further arguments an overlay is DOWN only and not forced.
    EXPECT_EQ(down.mode(), OverlayInfo::DOWN);
    EXPECT_FALSE(down.force());
    const OverlayInfo both("in", 0, OverlayInfo::DOWN | OverlayInfo::UP, true);
    // The mode is a bit mask, so a direction is tested with & and not by equality.
    EXPECT_TRUE(both.mode() & OverlayInfo::UP);
    EXPECT_EQ(both.to_ir(0), "OverlayInfo(depends_on=in, margin=0, mode=DOWN|UP, force=true)");

    BufferAllocation buf("out", 100, 8, std::nullopt, {}, {down, both});
    // One forced overlay in the list is enough; the first one here is not forced.
    EXPECT_TRUE(buf.force_overlay());
    const BufferAllocation back = BufferAllocation::from_list(buf.to_list());
    // Equality after the round trip shows that the list form also carries the overlays.
    EXPECT_EQ(back, buf);
    EXPECT_THROW(BufferAllocation::from_list(json::parse(R"(["x"])")), ValueError);
    EXPECT_THROW(BufferAllocation::from_list(json::parse(R"(["x", 4, 3])")), ValueError);
}

TEST(MemoryAssets, PoolPropertyMatchValues) {
    const MemPoolProperty fast;  // default: high throughput, low latency, takes activations
    // A buffer that asks for no particular property fits the default pool perfectly.
    EXPECT_EQ(fast.match(std::nullopt), MemPoolProperty::PERFECT_MATCH);
    EXPECT_EQ(fast.match(MemBufferProperty(MemThroughputLevel::HIGH, MemLatencyLevel::LOW)),
              MemPoolProperty::PERFECT_MATCH);
    const MemPoolProperty slow(MemThroughputLevel::LOW, MemLatencyLevel::HIGH);
    // match returns a pair: whether the pool accepts the buffer, and how well it fits. The slow
    // pool scores 0 for a default buffer.
    EXPECT_EQ(slow.match(MemBufferProperty()).second, 0.0);
    EXPECT_LT(slow.score(), fast.score());
    // The third argument closes the pool to activations. A request is then refused unless the
    // caller asks permissively.
    const MemPoolProperty closed(MemThroughputLevel::HIGH, MemLatencyLevel::LOW, false);
    EXPECT_FALSE(closed.match(std::nullopt).first);
    EXPECT_TRUE(closed.match(std::nullopt, true).first);  // permissive
}
