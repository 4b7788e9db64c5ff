/*
 * Checks the routines that insert, keep or drop the T label in a shape map, and the one that drops
 * the T entry from a whole AIShape. A table pairs each input map with the results expected from
 * three routines, and one loop runs all three on every row. The expected maps depend on the rank,
 * on whether BATCH is present and on where CH stands, not on which spatial labels came in. The
 * other tests cover the empty map and whether a new shape or the given one is returned.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/exceptions.hpp"
#include "utilities/shape_maps.hpp"

namespace corvane {
namespace {

using M = AIShapeMap;

// with_time keeps the rank of in by giving T one spatial slot, so {H, W, CH} becomes {T, H, CH}.
// With no spatial axis to give up, the map grows instead, as {CH} does to {T, CH}.
struct Row {
    ShapeMap in, added, with_time, without_time;
};

TEST(ShapeMaps, TimeAxisRoutinesRebuildFromLengthBatchAndChannelPosition) {
    const std::vector<Row> rows = {
        {{M::CH}, {M::T, M::CH}, {M::T, M::CH}, {M::CH}},
        {{M::H, M::CH}, {M::T, M::H, M::CH}, {M::T, M::CH}, {M::H, M::CH}},
        {{M::H, M::W, M::CH}, {M::T, M::H, M::W, M::CH}, {M::T, M::H, M::CH}, {M::H, M::W, M::CH}},
        {{M::H, M::W, M::D, M::CH}, {M::T, M::H, M::W, M::D, M::CH}, {M::T, M::H, M::W, M::CH},
         {M::H, M::W, M::D, M::CH}},
        // An existing T is not recognised: it counts as a spatial axis.
        {{M::T, M::H, M::CH}, {M::T, M::H, M::W, M::CH}, {M::T, M::H, M::CH}, {M::H, M::W, M::CH}},
        // Five spatial axes exceed H..E: relabelled without time, one axis is lost.
        {{M::T, M::H, M::W, M::D, M::E, M::CH}, {M::T, M::H, M::W, M::D, M::E, M::CH},
         {M::T, M::H, M::W, M::D, M::E, M::CH}, {M::H, M::W, M::D, M::E, M::CH}},
        {{M::BATCH, M::CH}, {M::BATCH, M::T, M::CH}, {M::BATCH, M::T, M::CH}, {M::BATCH, M::CH}},
        {{M::BATCH, M::H, M::CH}, {M::BATCH, M::T, M::H, M::CH}, {M::BATCH, M::T, M::CH},
         {M::BATCH, M::H, M::CH}},
        {{M::BATCH, M::H, M::W, M::CH}, {M::BATCH, M::T, M::H, M::W, M::CH}, {M::BATCH, M::T, M::H, M::CH},
         {M::BATCH, M::H, M::W, M::CH}},
        {{M::BATCH, M::T, M::H, M::CH}, {M::BATCH, M::T, M::H, M::W, M::CH}, {M::BATCH, M::T, M::H, M::CH},
         {M::BATCH, M::H, M::W, M::CH}},
        {{M::BATCH, M::T, M::H, M::W, M::CH}, {M::BATCH, M::T, M::H, M::W, M::D, M::CH},
         {M::BATCH, M::T, M::H, M::W, M::CH}, {M::BATCH, M::H, M::W, M::D, M::CH}},
        // BATCH anywhere comes first.
        {{M::H, M::BATCH, M::CH}, {M::BATCH, M::T, M::H, M::CH}, {M::BATCH, M::T, M::CH},
         {M::BATCH, M::H, M::CH}},
        // Channel-first: CH right after BATCH (or first), before T.
        {{M::CH, M::H}, {M::CH, M::T, M::H}, {M::CH, M::T}, {M::CH, M::H}},
        {{M::BATCH, M::CH, M::H, M::W}, {M::BATCH, M::CH, M::T, M::H, M::W}, {M::BATCH, M::CH, M::T, M::H},
         {M::BATCH, M::CH, M::H, M::W}},
        // Spatial axes are relabelled by position.
        {{M::W, M::H, M::CH}, {M::T, M::H, M::W, M::CH}, {M::T, M::H, M::CH}, {M::H, M::W, M::CH}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.in));
        // Compared again after the three calls, to show that none of them edits its argument.
        const ShapeMap before = r.in;
        EXPECT_EQ(add_time_dim_shape_map(r.in), r.added);
        EXPECT_EQ(remap_shape_map_with_time_dim(r.in), r.with_time);
        EXPECT_EQ(remap_shape_map_without_time_dim(r.in), r.without_time);
        EXPECT_EQ(r.in, before);
    }
}

TEST(ShapeMaps, EmptyMapIsAnIndexError) {
    EXPECT_THROW(add_time_dim_shape_map({}), IndexError);
    EXPECT_THROW(_update_shape_map({}, true, true), IndexError);
}

TEST(ShapeMaps, RemoveTimeDimKeepsTheOtherSizesOrReturnsTheSameShape) {
    // T sits at index 1, so size 5 must go together with its label while the other sizes keep
    // their order.
    auto with_t = std::make_shared<AIShape>(ShapeValues{2, 5, 7, 3}, ShapeMap{M::BATCH, M::T, M::H, M::CH});
    auto without = remove_time_dim_from_shape(with_t);
    ASSERT_NE(without, with_t);
    EXPECT_EQ(without->get_values(), (ShapeValues{2, 7, 3}));
    EXPECT_EQ(without->get_shape_map(), (ShapeMap{M::BATCH, M::H, M::CH}));
    EXPECT_EQ(with_t->size(), 4u);

    // Without T the same pointer comes back, not a copy, so a change made through the result would
    // also show in the argument.
    auto no_t = std::make_shared<AIShape>(ShapeValues{1, 4, 3}, ShapeMap{M::BATCH, M::H, M::CH});
    EXPECT_EQ(remove_time_dim_from_shape(no_t), no_t);
}

}  // namespace
}  // namespace corvane
