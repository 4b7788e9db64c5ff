// The Einsum equation rules (which forms are a batched matrix product, the refusals by name),
// the shapes from the equation, and the rewrite on a built graph: the layers it makes, and a
// graph left exactly as it was when the rewrite refuses after planning.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/einsum/einsum.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace {

using testing_support::message_of;

TEST(EinsumEquation, AcceptedFormsAndTheirPermutations) {
    struct Case {
        std::string equation, stack;
        char rows, columns, sum;
        bool shared_matrix = false;
    };
    const std::vector<Case> cases = {
        {"bhqd,bhkd->bhqk", "bh", 'q', 'k', 'd'},
        {"bhqk,bhkd->bhqd", "bh", 'q', 'd', 'k'},
        {"bihd,bhjd->bihj", "bh", 'i', 'j', 'd'},  // the stack in the output's order
        {" abcd , abed -> abce ", "ab", 'c', 'e', 'd'},
        {"bqd,bkd->bqk", "b", 'q', 'k', 'd'},  // three letters: one stack letter
        {"bij, bjk -> bik", "b", 'i', 'k', 'j'},
        // A second operand of two letters: one matrix for the stack (a dense kernel); the first
        // operand's own letters but the last are the stack.
        {"abc,cd->abd", "a", 'b', 'd', 'c', true},
        {"acb,cd->abd", "a", 'b', 'd', 'c', true},
        {"abc,dc->adb", "a", 'b', 'd', 'c', true},
        {"abcd,de->abce", "ab", 'c', 'e', 'd', true},
        {"abcd,ed->aebc", "ab", 'c', 'e', 'd', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.equation);
        const EinsumEquation q = EinsumEquation::parse(c.equation, "e");
        EXPECT_EQ(q.stack, c.stack);
        EXPECT_EQ(q.rows, c.rows);
        EXPECT_EQ(q.columns, c.columns);
        EXPECT_EQ(q.sum, c.sum);
        EXPECT_EQ(q.shared_matrix, c.shared_matrix);
    }
    // A term laid out in another order of its letters.
    EXPECT_EQ(EinsumEquation::permutation("bhqd", "bhqd"), (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(EinsumEquation::permutation("bhkd", "bhdk"), (std::vector<std::int64_t>{0, 1, 3, 2}));
    EXPECT_EQ(EinsumEquation::permutation("bhqk", "bkhq"), (std::vector<std::int64_t>{0, 3, 1, 2}));
}

TEST(EinsumEquation, OtherFormsAreRefusedNamingTheEquation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc,abd,abe->abe", "does not have two operands and one output"},
        {"...qd,...kd->...qk", "has an ellipsis"},
        {"bhqd,bhkd", "has no output term (\"->\")"},
        {"bhqq,bhkq->bhqk", "repeats the letter 'q' in the term 'bhqq'"},
        {"abcde,abcfe->abcdf", "has terms of 5, 5 and 5 letters"},
        {"abc,abcd->abd", "has terms of 3, 4 and 3 letters"},
        {"ij,jk->ik", "has terms of 2, 2 and 2 letters"},
        {"abcd,de->abc", "has terms of 4, 2 and 3 letters"},
        {"ab,bc->ac", "has terms of 2, 2 and 2 letters"},
        {"bhqd,bhkd->bhqz", "has the output letter 'z' in no operand"},
        {"bhqd,bhke->bhqk", "sums the letter 'd' of one operand only"},
        // Two free letters in one operand and none in the other: an outer product, no matmul.
        {"bhqd,bhqd->bhqd", "is no batched matrix product"},
        {"bh1d,bhkd->bhqk", "has the character '1'"},
    };
    for (const auto& [equation, why] : cases) {
        SCOPED_TRACE(equation);
        const std::string said = message_of<NotImplementedError>([&] { EinsumEquation::parse(equation, "ein"); });
        EXPECT_EQ(said.rfind("Einsum ein: equation '" + equation + "' " + why, 0), 0u) << said;
    }
    // A term led by another letter than the output moves the model's batch axis: the form is
    // read and marked (the batch-of-one rewrite decides whether that batch can move).
    for (const char* moved : {"bhqd,hbkd->bhqk", "bhqd,bhkd->hbqk", "ibnd,jbnd->ijbn"}) {
        SCOPED_TRACE(moved);
        EXPECT_TRUE(EinsumEquation::parse(moved, "ein").batch_letter_moved);
    }
    EXPECT_FALSE(EinsumEquation::parse("bhqd,bhkd->bhqk", "ein").batch_letter_moved);
}

// An ellipsis becomes capital letters the equation leaves free, as many as the operand's rank
// exceeds its letters; an implicit output is the ellipsis then the letters seen once, ASCII order.
TEST(EinsumEquation, EllipsesAndImplicitOutputsAreWrittenOut) {
    using Ranks = std::vector<std::optional<std::size_t>>;
    const std::vector<std::tuple<std::string, Ranks, std::string>> cases = {
        {"...qd,...kd->...qk", {4, 4}, "ABqd,ABkd->ABqk"},
        {"...ij,...jk", {3, 3}, "Aij,Ajk->Aik"},
        {"A...b,A...c->A...bc", {3, 3}, "ABb,ABc->ABbc"},  // 'A' is the model's: the ellipsis takes 'B'
        {"...ii ->...i", {4}, "ABii->ABi"},
        {"bij,bjk", {}, "bij,bjk->ik"},  // b and j seen twice: summed
        {"cb,ba", {}, "cb,ba->ac"},
        {" i , i ", {}, "i,i->"},
        {"...ij->...ji", {2}, "ij->ji"},  // an ellipsis of no axis
        {"bhqd,bhkd->bhqk", {}, "bhqd,bhkd->bhqk"},
    };
    for (const auto& [equation, ranks, written] : cases) {
        SCOPED_TRACE(equation);
        EXPECT_EQ(EinsumEquation::explicit_form(equation, "ein", ranks), written);
    }
    const std::vector<std::tuple<std::string, Ranks, std::string>> refused = {
        {"...qd,...kd->...qk", {4, 3}, "has ellipses of 2 and 1 axes (an ellipsis that broadcasts is not supported)"},
        {"...qd,...kd->...qk", {std::nullopt, 4}, "has an ellipsis over operand 1, whose rank is not known"},
        {"b...->b", {3}, "has an ellipsis in its operands but none in its output (a sum over the ellipsis axes is not "
                         "supported)"},
    };
    for (const auto& [equation, ranks, why] : refused) {
        SCOPED_TRACE(equation);
        const std::string said =
            message_of<NotImplementedError>([&] { EinsumEquation::explicit_form(equation, "ein", ranks); });
        EXPECT_EQ(said, "Einsum ein: equation '" + equation + "' " + why);
    }
    const std::vector<std::tuple<std::string, Ranks, std::string>> invalid = {
        {"ab->...a", {2}, "has an ellipsis in its output only"},
        {"...a...->a", {3}, "has two ellipses in the term '...a...'"},
        {"abc...->a", {2}, "names 3 axes in the term 'abc...' of an operand of rank 2"},
    };
    for (const auto& [equation, ranks, why] : invalid) {
        SCOPED_TRACE(equation);
        const std::string said =
            message_of<InvalidModelError>([&] { EinsumEquation::explicit_form(equation, "ein", ranks); });
        EXPECT_EQ(said, "Einsum ein: equation '" + equation + "' " + why);
    }
}

AIShapePtr bchw(std::int64_t b, std::int64_t c, std::int64_t h, std::int64_t w) {
    return std::make_shared<AIShape>(ShapeValues{b, c, h, w},
                                     ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W});
}

AILayerPtr einsum(const std::string& equation) {
    AILayerDescription d;
    d.name = "ein";
    d.layer_type = AILayerType::EINSUM;
    d.original_id = 3;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("equation", Value(equation));
    for (const char* k : {"in_0", "in_1", "out_0"}) d.formats.insert_or_assign(k, AIFormat::get_default_float32());
    return AILayerFactory::standard().create_layer(std::move(d));
}

TEST(EinsumShapes, SizesFollowTheLettersAndDisagreeingSizesAreRefused) {
    const AILayerPtr e = einsum("bhqd,bhkd->bkhq");
    const auto shapes = e->compute_shapes(nullptr, {bchw(1, 4, 10, 6), bchw(1, 4, 12, 6)}, std::nullopt);
    ASSERT_EQ(shapes.output_shapes.size(), 1u);
    EXPECT_EQ(shapes.output_shapes[0]->get_values(), (ShapeValues{1, 12, 4, 10}));
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { e->compute_shapes(nullptr, {bchw(1, 4, 10, 6), bchw(1, 4, 12, 5)}, std::nullopt); }),
              "Einsum ein: the letter 'd' of equation 'bhqd,bhkd->bkhq' is 6 in one operand and 5 in the other");
    // A stack letter of one in one operand (one key for every head) is broadcast; of other sizes,
    // and a summed letter of one, refused.
    const auto heads = e->compute_shapes(nullptr, {bchw(1, 4, 10, 6), bchw(1, 1, 12, 6)}, std::nullopt);
    EXPECT_EQ(heads.output_shapes[0]->get_values(), (ShapeValues{1, 12, 4, 10}));
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { e->compute_shapes(nullptr, {bchw(1, 4, 10, 6), bchw(1, 2, 12, 6)}, std::nullopt); }),
              "Einsum ein: the letter 'h' of equation 'bhqd,bhkd->bkhq' is 4 in one operand and 2 in the other");
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { e->compute_shapes(nullptr, {bchw(1, 4, 10, 6), bchw(1, 4, 12, 1)}, std::nullopt); }),
              "Einsum ein: the letter 'd' of equation 'bhqd,bhkd->bkhq' is 6 in one operand and 1 in the other");
}

// a, b -> ein -> consumer, the Einsum's shapes as the shape computation left them.
struct EinsumGraph {
    AIGraph graph{true};
    std::shared_ptr<testing_support::StandInLayer> a = testing_support::stand_in("a");
    std::shared_ptr<testing_support::StandInLayer> b = testing_support::stand_in("b");
    std::shared_ptr<testing_support::StandInLayer> consumer = testing_support::stand_in("consumer");
    AILayerPtr layer;

    EinsumGraph(const std::string& equation, AIShapePtr sa, AIShapePtr sb) : layer(einsum(equation)) {
        layer->set_shapes({sa, sb}, Direction::INPUT);
        layer->set_shapes(layer->compute_shapes(nullptr, {sa, sb}, std::nullopt).output_shapes, Direction::OUTPUT);
        graph.add_layer(a);
        graph.add_layer(b);
        graph.add_layer(layer, {{a, 0}, {b, 0}});
        graph.add_layer(consumer, {{layer, 0}});
        graph.set_output_layers(std::vector<LayerOutput>{{consumer, 0}, {layer, 0}});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& l : graph.get_layers()) out.push_back(l->get_name());
        return out;
    }
    bool rewrite() { return layer->optimize(&graph, RewriteKind::RADORIX, &AILayerFactory::standard(), nullptr); }
};

TEST(EinsumRewrite, TransposesAroundOneProductTakeTheEinsumsPlace) {
    EinsumGraph g("bhqd,bhkd->bkhq", bchw(1, 4, 10, 6), bchw(1, 4, 12, 6));
    ASSERT_TRUE(g.layer->can_be_optimized(&g.graph, RewriteKind::RADORIX, nullptr, nullptr, nullptr));
    ASSERT_TRUE(g.rewrite());
    EXPECT_FALSE(g.graph.contains(g.layer.get()));
    // The first operand is already (stack, rows, sum): no transpose for it.
    EXPECT_EQ(g.names(), (std::vector<std::string>{"a", "b", "ein", "consumer", "ein_transpose_r1", "ein_gemm"}));
    const auto last = g.graph.get_predecessor_layers(g.consumer.get());
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]->get_name(), "ein");
    EXPECT_EQ(last[0]->get_type_enum(), AILayerType::TRANSPOSE);
    EXPECT_EQ(last[0]->get_attribute("dl_remapping"), Value(std::vector<std::int64_t>{0, 3, 1, 2}));
    // Both graph-output entries name the new last layer.
    for (const auto& [l, port] : g.graph.get_output_layers()) EXPECT_TRUE(g.graph.contains(l.get())) << l->get_name();
    const auto product = g.graph.get_predecessor_layers(last[0].get());
    ASSERT_EQ(product.size(), 1u);
    EXPECT_EQ(product[0]->get_name(), "ein_gemm");
    const auto operands = g.graph.get_predecessor_layers(product[0].get());
    ASSERT_EQ(operands.size(), 2u);
    EXPECT_EQ(operands[0]->get_name(), "a");
    EXPECT_EQ(operands[1]->get_name(), "ein_transpose_r1");
    EXPECT_EQ(operands[1]->get_attribute("dl_remapping"), Value(std::vector<std::int64_t>{0, 1, 3, 2}));
    EXPECT_EQ(product[0]->get_shapes(Direction::OUTPUT)[0]->get_values(), (ShapeValues{1, 4, 10, 12}));
}

TEST(EinsumRewrite, ARefusalAfterPlanningLeavesTheGraphAsItWas) {
    EinsumGraph g("bhqd,bhkd->bkhq", bchw(1, 4, 10, 6), bchw(1, 4, 12, 6));
    // An output shape the product cannot give: found once every layer is planned.
    g.layer->set_shapes({bchw(1, 12, 4, 11)}, Direction::OUTPUT);
    const auto before = g.names();
    const std::string said = message_of<AssertionError>([&] { g.rewrite(); });
    EXPECT_NE(said.find("Einsum ein: the computed shape"), std::string::npos) << said;
    EXPECT_EQ(g.names(), before);
    EXPECT_TRUE(g.graph.contains(g.layer.get()));
    const auto preds = g.graph.get_predecessor_layers(g.layer.get());
    ASSERT_EQ(preds.size(), 2u);
    EXPECT_EQ(preds[0]->get_name(), "a");
    EXPECT_EQ(preds[1]->get_name(), "b");
    EXPECT_EQ(g.graph.get_successor_layers(g.layer.get()), std::vector<AILayerPtr>{g.consumer});
    EXPECT_EQ(g.graph.get_output_layers().size(), 2u);
}

}  // namespace
}  // namespace corvane
