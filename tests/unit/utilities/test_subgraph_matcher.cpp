#include <gtest/gtest.h>

#include "unit/support/stand_in_layer.hpp"

#include <map>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/helpers/subgraph_matcher.hpp"

namespace corvane {
namespace {

using LT = AILayerType;

// The shared stand-in: a named identity (an input when of type INPUT).
using NodeLayer = testing_support::StandInLayer;

class MatcherTest : public ::testing::Test {
protected:
    // Adds a layer fed by `inputs` (output port 0 each, in input-port order).
    AILayerPtr add(const std::string& name, LT type, const std::vector<std::string>& inputs = {}) {
        auto l = make_layer<NodeLayer>(name, type);
        std::vector<LayerOutput> in;
        for (const auto& i : inputs) in.push_back({layers.at(i), 0});
        g.add_layer(l, in);
        layers[name] = l;
        return l;
    }
    std::vector<SubgraphMatch> match(const std::vector<MatchNode>& nodes, int distance = 0,
                                     std::optional<std::vector<AILayerPtr>> candidates = std::nullopt) {
        logs.clear();
        return match_subgraph([this](const std::string& m) { logs.push_back(m); }, g, nodes, candidates, distance);
    }
    // Each match as "label=layer ..." in binding order.
    static std::vector<std::string> texts(const std::vector<SubgraphMatch>& ms) {
        std::vector<std::string> out;
        for (const auto& m : ms) {
            std::string t;
            for (const auto& [label, layer] : m) t += (t.empty() ? "" : " ") + label + "=" + layer->get_name();
            out.push_back(t);
        }
        return out;
    }
    int count_log(const std::string& text) const { return static_cast<int>(std::count(logs.begin(), logs.end(), text)); }

    AIGraph g;
    std::map<std::string, AILayerPtr> layers;
    std::vector<std::string> logs;
};

TEST_F(MatcherTest, NodeTextAndEmptyPattern) {
    EXPECT_EQ(MatchNode("Add5", LT::ELTWISE, {"Less6"}, {"Neg4"}).str(),
              "Add5 - Predecessors: ['Neg4'] - Successors: ['Less6']");
    EXPECT_EQ(MatchNode("X", std::nullopt).str(), "X - Predecessors: [] - Successors: []");
    add("a", LT::GEMM);
    const auto ms = match({});
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_TRUE(ms[0].empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(MatcherTest, FanOutBindsEachLayerToOneLabel) {
    add("a", LT::GEMM);
    add("b", LT::ELTWISE, {"a"});
    add("c", LT::ELTWISE, {"a"});
    const std::vector<MatchNode> pattern = {MatchNode("A", LT::GEMM, {"B", "C"}), MatchNode("B", LT::ELTWISE),
                                            MatchNode("C", LT::ELTWISE)};
    // (a, b, b) and (a, c, c) would bind one layer twice: a rewrite could not replace them.
    EXPECT_EQ(texts(match(pattern)), (std::vector<std::string>{"A=a B=b C=c", "A=a B=c C=b"}));
    EXPECT_EQ(logs.back(), "<--Found 2 matches");
    // The caller's pattern is left as given, so a second call answers alike.
    EXPECT_TRUE(pattern[1].predecessors().empty());
    EXPECT_EQ(texts(match(pattern)).size(), 2u);
}

TEST_F(MatcherTest, AncestorDistanceReachesOtherProducersOfABoundLayersSuccessor) {
    add("a", LT::GEMM);
    add("b", LT::POOL);
    add("c", LT::ELTWISE, {"a", "b"});
    const std::vector<MatchNode> pattern = {MatchNode("A", LT::GEMM, {"C"}), MatchNode("B", LT::POOL, {"C"}),
                                            MatchNode("C", LT::ELTWISE)};
    EXPECT_TRUE(match(pattern, 0).empty());
    EXPECT_EQ(logs.back(), "<--Found 0 matches");
    EXPECT_EQ(texts(match(pattern, 1)), (std::vector<std::string>{"A=a B=b C=c"}));
    // After A=a, after B=b and after C=c (the frontier starts from the successors of a and b).
    EXPECT_EQ(count_log("-->Analyzing ancestors ['c']"), 3);

    // Listed out of topological order: C's predecessors are unbound when C is tried.
    const std::vector<MatchNode> unordered = {MatchNode("C", LT::ELTWISE), MatchNode("A", LT::GEMM, {"C"}),
                                              MatchNode("B", LT::POOL, {"C"})};
    EXPECT_TRUE(match(unordered, 1).empty());
    EXPECT_EQ(count_log("Predecessor A not mapped"), 1);
}

TEST_F(MatcherTest, PredecessorTestIsContainmentOnly) {
    add("x", LT::GEMM);
    add("y", LT::GEMM);
    add("z", LT::GEMM);
    // Fed in the order (z, y, x): the pattern only asks for x and one more producer among the
    // inputs; the expansion offers sum's producers in input order, so z comes before y.
    add("sum", LT::ELTWISE, {"z", "y", "x"});
    const std::vector<MatchNode> pattern = {MatchNode("X", LT::GEMM, {"S"}, {}, [](const AILayer& l) {
                                                return l.get_name() == "x";
                                            }),
                                            MatchNode("Y", LT::GEMM, {"S"}), MatchNode("S", LT::ELTWISE)};
    EXPECT_EQ(texts(match(pattern, 1)), (std::vector<std::string>{"X=x Y=z S=sum", "X=x Y=y S=sum"}));
}

TEST_F(MatcherTest, CandidatesRestrictTheFirstNodeAndTestsRunInOrder) {
    add("a", LT::GEMM);
    add("b", LT::ELTWISE, {"a"});
    add("c", LT::GEMM, {"b"});
    // A node with no type, condition or predecessors binds every layer in graph order.
    EXPECT_EQ(texts(match({MatchNode("N", std::nullopt)})), (std::vector<std::string>{"N=a", "N=b", "N=c"}));
    EXPECT_EQ(texts(match({MatchNode("N", std::nullopt)}, 0, std::vector<AILayerPtr>{layers["c"], layers["a"]})),
              (std::vector<std::string>{"N=c", "N=a"}));

    std::vector<std::string> asked;
    const MatchNode gemm_named_c("G", LT::GEMM, {}, {}, [&](const AILayer& l) {
        asked.push_back(l.get_name());
        return l.get_name() == "c";
    });
    EXPECT_EQ(texts(match({gemm_named_c})), (std::vector<std::string>{"G=c"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "c"}));  // never called for b (type failed first)
    EXPECT_EQ(count_log("<--Not match because of type"), 1);
    EXPECT_EQ(count_log("<--Not match because of condition"), 1);

    // Later nodes draw on the neighbourhood of bound layers whatever the caller gave.
    EXPECT_EQ(texts(match({MatchNode("A", LT::GEMM, {"B"}), MatchNode("B", LT::ELTWISE)}, 0,
                          std::vector<AILayerPtr>{layers["a"]})),
              (std::vector<std::string>{"A=a B=b"}));
}

TEST_F(MatcherTest, MessagesOfOneSmallSearch) {
    add("a", LT::GEMM);
    add("b", LT::ELTWISE, {"a"});
    match({MatchNode("A", LT::GEMM, {"B"}), MatchNode("B", LT::ELTWISE)}, 0, std::vector<AILayerPtr>{layers["a"]});
    const std::vector<std::string> expected = {
        "-->Looking for graph starting from A",
        "-->Looking for layer matching A - Predecessors: [] - Successors: ['B']",
        "-->Checking candidate a",
        "<--Match",
        "<--",
        "-->Adding match A --> a",
        "-->Looking for graph starting from B",
        "-->Looking for layer matching B - Predecessors: ['A'] - Successors: []",
        "-->Checking candidate b",
        "<--Match",
        "<--",
        "-->Adding match B --> b",
        "<--",
        "<--Found 1 matches",
        "<--",
        "<--Found 1 matches",
    };
    EXPECT_EQ(logs, expected);
}

TEST_F(MatcherTest, PatternErrorsAndTheSearchBound) {
    add("a", LT::GEMM);
    try {
        match({MatchNode("A", LT::GEMM), MatchNode("A", LT::DENSE)});
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Duplicated label A");
    }
    EXPECT_THROW(match({MatchNode("A", LT::GEMM, {"Missing"})}), KeyError);

    // A fully connected graph of untyped nodes explodes combinatorially: the bound stops it.
    AIGraph dense;
    std::vector<AILayerPtr> all;
    for (int i = 0; i < 12; ++i) {
        auto l = make_layer<NodeLayer>("n" + std::to_string(i), LT::IDENTITY);
        std::vector<LayerOutput> in;
        for (const auto& p : all) in.push_back({p, 0});
        dense.add_layer(l, in);
        all.push_back(l);
    }
    std::vector<MatchNode> chain;
    for (int i = 0; i < 6; ++i)
        chain.emplace_back("N" + std::to_string(i), std::nullopt,
                           i < 5 ? std::vector<std::string>{"N" + std::to_string(i + 1)} : std::vector<std::string>{});
    EXPECT_THROW(match_subgraph(MatchLog{}, dense, chain, std::nullopt, 2, 500), RuntimeError);
    EXPECT_NO_THROW(match_subgraph(MatchLog{}, dense, chain, std::nullopt, 0));
}

}  // namespace
}  // namespace corvane
