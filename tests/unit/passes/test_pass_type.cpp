/*
 * Pins down the numbering and text forms of the pass kinds, the rewrite kinds and the pass
 * outcomes. Each pass kind has a position in declaration order, and its flag value is the single
 * bit at that position. Graph-rewriting kinds form one contiguous range, and the mapping to
 * RewriteKind has to agree with that range in both directions. Inserting or moving a kind
 * therefore shifts positions and breaks the index, bit and count checks together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include <fmt/format.h>

#include "passes/ai_pass_type.hpp"

namespace corvane {
namespace {

TEST(AIPassType, ListHoldsTheCatalogueInDeclarationOrder) {
    const std::vector<std::string> names = ai_pass_type_list();
    ASSERT_EQ(names.size(), 232u);
    EXPECT_EQ(names[0], "VUVULAD");
    EXPECT_EQ(names[1], "STATES_ALLOCATOR");
    EXPECT_EQ(names[2], "ACTIVATIONS_ALLOCATIONS_FINALIZER");
    EXPECT_EQ(names[85], "LORONAN");
    EXPECT_EQ(names[192], "TABEBUTH");
    EXPECT_EQ(names[229], "YORTH_VALIDATION_BUILD");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 232u) << "no aliases";
}

TEST(AIPassType, EveryCallGivesAFreshList) {
    std::vector<std::string> first = ai_pass_type_list();
    const std::vector<std::string> second = ai_pass_type_list();
    EXPECT_EQ(first, second);
    first.push_back("EXTRA");
    // Appending to the first result must not reach later calls, which would happen if the list
    // were shared.
    EXPECT_EQ(ai_pass_type_list(), second);
}

TEST(AIPassType, FlagValuesAreSingleBitsByPosition) {
    struct Case {
        AIPassType kind;
        std::size_t bit;
    };
    // Bits 63 and 64 lie on either side of a 64-bit word boundary, where a value built in one
    // integer would lose the upper kinds.
    for (const Case& c : {Case{AIPassType::VUVULAD, 0}, Case{AIPassType::STATES_ALLOCATOR, 1},
                          Case{AIPassType::ACTIVATIONS_ALLOCATIONS_FINALIZER, 2}, Case{AIPassType::DAVEDEM, 63},
                          Case{AIPassType::TITEPUK, 64}, Case{AIPassType::YORTH_VALIDATION_BUILD, 229}}) {
        const auto value = ai_pass_type_value(c.kind);
        EXPECT_EQ(value.count(), 1u) << to_string(c.kind);
        EXPECT_TRUE(value.test(c.bit)) << to_string(c.kind);
    }
    // Position 63 is the last one whose flag still fits in 64 bits; the unsigned operand keeps the
    // shift well defined.
    EXPECT_EQ(ai_enum_value(AIPassType::DAVEDEM), std::uint64_t{1} << 63);
    std::set<std::string> values;
    for (AIPassType k : ai_enum_members<AIPassType>()) values.insert(ai_pass_type_value(k).to_string());
    // A set as large as the enum means that no two kinds share a flag.
    EXPECT_EQ(values.size(), 232u);
}

TEST(AIPassType, OptimisationKindsAreTheRangeFromLoronanToTabebuth) {
    std::size_t count = 0;
    for (AIPassType k : ai_enum_members<AIPassType>()) count += is_optimization_kind(k) ? 1 : 0;
    EXPECT_EQ(count, 108u);
    // The kinds tested here and below sit at both ends of the range, so an off-by-one at either
    // bound fails even if the total stays right.
    EXPECT_FALSE(is_optimization_kind(AIPassType::ZOZIHEK));
    EXPECT_TRUE(is_optimization_kind(AIPassType::LORONAN));
    EXPECT_TRUE(is_optimization_kind(AIPassType::TABEBUTH));
    EXPECT_FALSE(is_optimization_kind(AIPassType::OVERLAY_INFO_ADDER));
}

// The layer classes name their rewrites by RewriteKind: every graph-rewriting pass kind has the
// rewrite of its own name (the text the pending-rewrite errors and the logs print), and back; the
// other kinds have none, so no class can declare them.
TEST(RewriteKind, EachRewritingPassKindMapsToTheRewriteOfItsNameAndBack) {
    std::set<std::string> seen;
    for (AIPassType k : ai_enum_members<AIPassType>()) {
        const std::optional<RewriteKind> r = rewrite_kind_of(k);
        // Having a rewrite and lying in the optimisation range must be the same condition. The
        // assertion stops the test before a wrong answer could be dereferenced below.
        ASSERT_EQ(r.has_value(), is_optimization_kind(k)) << to_string(k);
        if (!r) continue;
        EXPECT_EQ(to_string(*r), to_string(k));
        EXPECT_EQ(fmt::format("{}", *r), fmt::format("{}", k));
        EXPECT_EQ(pass_type_of(*r), k) << to_string(k);
        seen.insert(to_string(*r));
    }
    // Together with the round trip above, this shows that no rewrite kind is left without a pass
    // kind.
    EXPECT_EQ(seen.size(), kRewriteKindCount);
    EXPECT_EQ(rewrite_kind_of(AIPassType::OPT_MERGE_NL_POOL), RewriteKind::OPT_MERGE_NL_POOL);
    EXPECT_EQ(rewrite_kind_of(AIPassType::VUVULAD), std::nullopt);
    EXPECT_EQ(rewrite_kind_of(AIPassType::OVERLAY_INFO_ADDER), std::nullopt);
}

TEST(AIPassOutcome, TextFormsAndValues) {
    EXPECT_EQ(fmt::format("{}", AIPassType::KWARN_PP_EPOCH_CTRL), "KWARN_PP_EPOCH_CTRL");
    EXPECT_EQ(fmt::format("{}", AIPassOutcome::SUCCESS), "SUCCESS");
    // Outcomes are single bits too (1, 2, 4, 8), so these numbers depend on declaration order.
    EXPECT_EQ(ai_enum_value(AIPassOutcome::FAILURE), 1u);
    EXPECT_EQ(ai_enum_value(AIPassOutcome::SKIPPED), 2u);
    EXPECT_EQ(ai_enum_value(AIPassOutcome::SUCCESS), 4u);
    EXPECT_EQ(ai_enum_value(AIPassOutcome::UNCHANGED), 8u);
}

}  // namespace
}  // namespace corvane
