// SpaceToBatch and BatchToSpace shapes: the fold of a padded input into the batch, its unfold
// with crops (the pair a converter writes around a dilated convolution), and the refusals that
// name the layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/bases/padding_layer.hpp"
#include "irs/objects/layers/space_batch/space_batch.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace {

using V = std::vector<std::int64_t>;

template <class T>
std::shared_ptr<T> fold(const std::string& name, V blocks, std::vector<V> pairs) {
    AILayerDescription d;
    d.name = name;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap b, p;
    const char* axes[] = {"H", "W"};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        b.insert_or_assign(axes[i], Value(blocks[i]));
        p.insert_or_assign(axes[i], Value::list({Value(pairs[i][0]), Value(pairs[i][1])}));
    }
    d.attributes->insert_or_assign("block_shape", Value(std::move(b)));
    d.attributes->insert_or_assign(std::is_same_v<T, SpaceToBatch> ? "pad" : "crops", Value(std::move(p)));
    return make_layer<T>(std::move(d));
}

ShapeValues out_of(AILayer& l, V in) {
    const auto r = l.compute_shapes(nullptr, {std::make_shared<AIShape>(AIShape(in, true))}, std::nullopt);
    return r.output_shapes.at(0)->get_values();
}

TEST(SpaceBatch, FoldAndUnfoldGiveTheConvertersShapes) {
    // 9x9 padded (2, 3) is 14, folded by 2 into 7 in a batch of 4; a VALID 3x3 makes 5; unfolded
    // 10, cropped (0, 1) to 9.
    auto s2b = fold<SpaceToBatch>("s2b", {2, 2}, {{2, 3}, {2, 3}});
    EXPECT_TRUE(s2b->is_space_to_batch());
    EXPECT_EQ(out_of(*s2b, {1, 9, 9, 3}), (ShapeValues{4, 7, 7, 3}));
    auto b2s = fold<BatchToSpace>("b2s", {2, 2}, {{0, 1}, {0, 1}});
    EXPECT_TRUE(b2s->is_batch_to_space());
    EXPECT_EQ(out_of(*b2s, {4, 5, 5, 8}), (ShapeValues{1, 9, 9, 8}));
    // Unequal blocks and a fold along one axis.
    EXPECT_EQ(out_of(*fold<SpaceToBatch>("a", {2, 3}, {{0, 0}, {1, 2}}), {1, 4, 6, 1}), (ShapeValues{6, 2, 3, 1}));
    EXPECT_EQ(out_of(*fold<BatchToSpace>("b", {4}, {{1, 2}}), {8, 3, 5, 2}), (ShapeValues{2, 9, 5, 2}));
    // A model's batch made a data axis D of one sample: the blocks join it there.
    using M = AIShapeMap;
    auto held = [](AILayer& l, AIShape in) {
        const auto r = l.compute_shapes(nullptr, {std::make_shared<AIShape>(std::move(in))}, std::nullopt);
        return *r.output_shapes.at(0);
    };
    EXPECT_EQ(held(*s2b, AIShape({1, 2, 9, 9, 3}, {M::BATCH, M::D, M::H, M::W, M::CH})),
              AIShape({1, 8, 7, 7, 3}, {M::BATCH, M::D, M::H, M::W, M::CH}));
    EXPECT_EQ(held(*b2s, AIShape({1, 8, 5, 5, 8}, {M::BATCH, M::D, M::H, M::W, M::CH})),
              AIShape({1, 2, 9, 9, 8}, {M::BATCH, M::D, M::H, M::W, M::CH}));
    // one spatial axis: (batch, h, ch) with its batch relabelled D
    EXPECT_EQ(held(*fold<SpaceToBatch>("c", {2}, {{0, 1}}), AIShape({1, 2, 5, 3}, {M::BATCH, M::D, M::H, M::CH})),
              AIShape({1, 4, 3, 3}, {M::BATCH, M::D, M::H, M::CH}));
}

TEST(SpaceBatch, ShapesThatDoNotFoldAreModelErrorsNamingTheLayer) {
    struct Case {
        const char* what;
        std::shared_ptr<AILayer> layer;
        V in;
        const char* text;
    };
    const std::vector<Case> cases{
        {"padded size no multiple of the block", fold<SpaceToBatch>("s", {2, 2}, {{0, 0}, {0, 0}}), {1, 9, 8, 3},
         "s: padded size 9 on axis H is no multiple of the block 2"},
        {"batch no multiple of the blocks", fold<BatchToSpace>("b", {2, 2}, {{0, 0}, {0, 0}}), {2, 4, 4, 3},
         "is no multiple of the 4 blocks"},
        {"crops take the whole axis", fold<BatchToSpace>("c", {2}, {{3, 3}}), {2, 3, 4, 1},
         "c: crops (3, 3) leave nothing of axis H"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            out_of(*c.layer, c.in);
            ADD_FAILURE() << "no error";
        } catch (const InvalidModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    try {
        (void)fold<SpaceToBatch>("neg", {2}, {{-1, 0}});
        ADD_FAILURE() << "no error";
    } catch (const InvalidModelError& e) {
        EXPECT_NE(std::string(e.what()).find("neg: negative pad (-1, 0) on axis H"), std::string::npos) << e.what();
    }
}

TEST(SpaceBatch, OneLeftInTheGraphRunsTheBlockKernels) {
    EXPECT_EQ(fold<SpaceToBatch>("s", {2, 2}, {{0, 0}, {0, 0}})->get_c_functions().at(1), "forward_space_to_batch");
    EXPECT_EQ(fold<BatchToSpace>("b", {2, 2}, {{0, 0}, {0, 0}})->get_c_functions().at(1), "forward_batch_to_space");
}

}  // namespace
}  // namespace corvane
