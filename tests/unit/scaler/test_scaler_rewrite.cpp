// The Scaler rewrite on a graph built here: x -> sc -> consumer (sc also a graph output) becomes
// x -> sc_sum(+ negated offsets) -> sc_mul(* scales) -> consumer, and the two new layers compute
// numpy's (x - offset) * scale. A Scaler the rewrite refuses leaves the graph exactly as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "irs/objects/layers/scaler/scaler.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace {

using testing_support::message_of;

AIShapePtr batch_ch(std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{1, c}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH});
}

// Each number becomes a Value of its own, so the attribute is a list of Values in the order given.
Value list(const std::vector<double>& v) {
    std::vector<Value> out;
    for (double x : v) out.emplace_back(x);
    return Value(out);
}

// `offset`/`scale` empty: the attribute is absent (the operator's defaults 0 and 1).
AILayerPtr scaler(const std::vector<double>& offset, const std::vector<double>& scale, AIFormatPtr in_format) {
    AILayerDescription d;
    // The rewrite builds its names on this one (sc_sum, sc_mul, sc_offset, sc_scale), and the
    // tests look the new layers up by them.
    d.name = "sc";
    d.layer_type = AILayerType::SCALER;
    // An arbitrary id that the four layers made by the rewrite must carry on.
    d.original_id = 5;
    d.attributes = std::make_shared<ValueMap>();
    // An empty vector stores no key at all, so the "no offset" case meets a missing attribute and
    // not an empty list.
    if (!offset.empty()) d.attributes->insert_or_assign("offset", list(offset));
    if (!scale.empty()) d.attributes->insert_or_assign("scale", list(scale));
    // The output stays float32 whatever the input is, so a case with another input format differs
    // from the others in that alone.
    d.formats.insert_or_assign("in_0", in_format);
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return AILayerFactory::standard().create_layer(std::move(d));
}

// Owns the graph and shared handles to its three layers. The handle to the Scaler outlives its
// removal from the graph, which lets a test ask afterwards whether the graph still contains it.
struct ScalerGraph {
    AIGraph graph{true};
    std::shared_ptr<testing_support::StandInLayer> x = testing_support::stand_in("x", AILayerType::INPUT);
    std::shared_ptr<testing_support::StandInLayer> consumer = testing_support::stand_in("consumer");
    AILayerPtr layer;

    ScalerGraph(const std::vector<double>& offset, const std::vector<double>& scale, std::int64_t c,
                AIFormatPtr in_format = AIFormat::get_default_float32())
        : layer(scaler(offset, scale, std::move(in_format))) {
        // Input and output are both (1, c); the features counted against the offsets are this c.
        layer->set_shapes({batch_ch(c)}, Direction::INPUT);
        layer->set_shapes({batch_ch(c)}, Direction::OUTPUT);
        graph.add_layer(x);
        graph.add_layer(layer, {{x, 0}});
        graph.add_layer(consumer, {{layer, 0}});
        // The Scaler is an output as well as the consumer's source, so a rewrite has two
        // references to move: an edge and an output entry.
        graph.set_output_layers(std::vector<LayerOutput>{{layer, 0}, {consumer, 0}});
    }
    bool rewrite() { return layer->optimize(&graph, RewriteKind::OPT_SCALER, &AILayerFactory::standard(), nullptr); }
    // Writes a line per layer in the graph's order, then a line per output. "sc_mul <- sc_sum:0>0
    // sc_scale:0>1" says that output 0 of sc_scale feeds input 1 of sc_mul. Comparing the whole
    // list therefore also fixes the order of layers and outputs.
    std::vector<std::string> wiring() const {
        std::vector<std::string> out;
        for (const AILayerPtr& l : graph.get_layers()) {
            std::string line = l->get_name() + " <-";
            for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(l))
                line += fmt::format(" {}:{}>{}", p->get_name(), order.first, order.second);
            out.push_back(line);
        }
        for (const auto& [l, port] : graph.get_output_layers()) out.push_back(fmt::format("out {}:{}", l->get_name(), port));
        return out;
    }
    // Gives null for an unknown name, so callers assert on the result before using it.
    AILayerPtr find(const std::string& name) const {
        for (const AILayerPtr& l : graph.get_layers())
            if (l->get_name() == name) return l;
        return nullptr;
    }
};

TEST(ScalerRewrite, ASumAndAProductComputeNumpysScaledFeatures) {
    struct Case {
        const char* what;
        std::vector<double> offset, scale;
        std::vector<double> expected;  // numpy float32: (x - offset) * scale
    };
    const std::vector<double> x{1.5, -2.0, 0.75, 10.0};
    // In the second case the last feature gives (10 - 3) * 0.1, which is 0.699999988 in float32,
    // and the second gives (-2 + 2) * -1.5, a negative zero.
    const std::vector<Case> cases = {
        {"one value each", {0.5}, {2.0}, {2.0, -5.0, 0.5, 19.0}},
        {"a value per feature", {1, -2, 0.25, 3}, {0.5, -1.5, 4, 0.1}, {0.25, -0.0, 2.0, 0.699999988079071}},
        {"no offset", {}, {0.5, -1.5, 4, 0.1}, {0.75, 3.0, 3.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScalerGraph g(c.offset, c.scale, 4);
        ASSERT_TRUE(g.layer->can_be_optimized(&g.graph, RewriteKind::OPT_SCALER, nullptr, nullptr, nullptr));
        ASSERT_TRUE(g.rewrite());
        EXPECT_FALSE(g.graph.contains(g.layer.get()));
        // The product takes the Scaler's place for its consumer and its graph-output entry.
        EXPECT_EQ(g.wiring(), (std::vector<std::string>{"x <-", "sc_mul <- sc_sum:0>0 sc_scale:0>1", "consumer <- sc_mul:0>0",
                                                        "sc_offset <-", "sc_scale <-", "sc_sum <- x:0>0 sc_offset:0>1",
                                                        "out sc_mul:0", "out consumer:0"}));
        const AILayerPtr sum = g.find("sc_sum"), mul = g.find("sc_mul");
        const auto offset = std::dynamic_pointer_cast<Placeholder>(g.find("sc_offset"));
        const auto scale = std::dynamic_pointer_cast<Placeholder>(g.find("sc_scale"));
        // Covers both a name that was not found and a constant that is not a Placeholder, since
        // the cast gives null for either.
        ASSERT_TRUE(sum && mul && offset && scale);
        for (const AILayerPtr& l : {sum, mul, AILayerPtr(offset), AILayerPtr(scale)}) {
            EXPECT_EQ(l->get_original_id(), std::optional<std::int64_t>(5)) << l->get_name();
            EXPECT_TRUE(*l->get_format("out_0") == *AIFormat::get_default_float32()) << l->get_name();
        }
        EXPECT_EQ(sum->get_attribute("operation"), Value("sum"));
        EXPECT_EQ(mul->get_attribute("operation"), Value("mul"));
        // The constants have a value per feature even when the attribute had one value or was
        // absent: {0.5} still becomes shape (1, 4).
        EXPECT_EQ(offset->get_value().as_array()->shape(), (NdShape{1, 4}));
        EXPECT_EQ(scale->get_value().as_array()->shape(), (NdShape{1, 4}));

        // The element-wise sum, then the product, over the constants in float32 (the run-time
        // kernels' ai_sum and ai_mul).
        const std::vector<double> shift = offset->get_value().as_array()->to_doubles();
        const std::vector<double> factor = scale->get_value().as_array()->to_doubles();
        // The sizes are asserted before the loop indexes both constants by feature.
        ASSERT_EQ(shift.size(), x.size());
        ASSERT_EQ(factor.size(), x.size());
        std::vector<double> got;
        // The offset constant is already negated, so it is added: 1.5 + (-0.5) = 1, times 2 gives
        // 2. The casts round after each step, as float32 arithmetic does.
        for (std::size_t i = 0; i < x.size(); ++i)
            got.push_back(double(float(float(x[i]) + float(shift[i])) * float(factor[i])));
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << i;
    }
}

TEST(ScalerRewrite, ARefusedScalerLeavesTheGraphAsItWas) {
    struct Case {
        const char* what;
        std::vector<double> offset;
        AIFormatPtr in_format;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"three offsets for four features", {1, 2, 3}, AIFormat::get_default_float32(),
         "Scaler sc: 3 offset values for 4 features"},
        {"an int8 input", {1}, std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8), "(float32 inputs only)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The single scale is valid for any feature count, which leaves the offsets or the input
        // format as the reason for the refusal.
        ScalerGraph g(c.offset, {2.0}, 4, c.in_format);
        // Taken before the rewrite, so that a layer added or an edge moved ahead of the throw
        // would show.
        const auto before = g.wiring();
        std::string said;
        // The two refusals differ in type: a wrong number of offsets is an invalid model, an
        // integer input is a valid one that is not supported.
        if (c.in_format->is_float())
            said = message_of<InvalidModelError>([&] { g.rewrite(); });
        else
            said = message_of<NotImplementedError>([&] { g.rewrite(); });
        EXPECT_NE(said.find(c.error), std::string::npos) << said;
        EXPECT_EQ(g.wiring(), before);
        EXPECT_TRUE(g.graph.contains(g.layer.get()));
    }
    // A Scaler reading nothing is no rewrite's business.
    AIGraph alone{true};
    const AILayerPtr s = scaler({1}, {2}, AIFormat::get_default_float32());
    alone.add_layer(s);
    EXPECT_FALSE(s->can_be_optimized(&alone, RewriteKind::OPT_SCALER, nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace corvane
