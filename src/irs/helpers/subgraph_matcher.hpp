// Finding every occurrence of a pattern of connected layers in a graph.
//
// A pattern is a list of `MatchNode`s in topological order (every node after the nodes that
// list it among their successors). A match binds every label to one layer; matches list their
// labels in node order. The search is depth first: node 0 is tried on the caller's candidates,
// node k on the unbound successors of the layers bound so far, then on the successors of node
// k-1's layer, then (with a positive ancestor distance) on unbound predecessors of those.
//
// Graph rewrites replace what they match, so a match never binds one layer to two labels, and
// the search works on its own copy of the pattern: the caller's nodes are never changed. The
// number of candidate checks is bounded so that a pathological pattern fails with a clear
// error instead of running without end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai_enum.hpp"
#include "irs/objects/ai_layer_type.hpp"
#include "core/value.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class Logger;
using AILayerPtr = std::shared_ptr<AILayer>;

// Receives each debug message, already formatted ("-->"/"<--" open and close a level).
using MatchLog = std::function<void(const std::string&)>;
// A match: label to layer, in binding order.
using SubgraphMatch = OrderedMap<std::string, AILayerPtr>;

#define CORVANE_MATCH_NODE_OBJECTS_MEMBERS(X) X(CONDITION) X(LABEL) X(LAYER_TYPE) X(PREDECESSORS) X(SUCCESSORS)
CORVANE_AI_ENUM(MatchNodeObjects, CORVANE_MATCH_NODE_OBJECTS_MEMBERS)

class MatchNode {
public:
    using Objects = MatchNodeObjects;
    using Condition = std::function<bool(const AILayer&)>;

    // No layer type accepts every type; no condition means no further test.
    MatchNode(std::string label, std::optional<AILayerType> layer_type,
              std::vector<std::string> successors = {}, std::vector<std::string> predecessors = {},
              Condition condition = {});

    const std::string& label() const { return label_; }
    const std::optional<AILayerType>& layer_type() const { return layer_type_; }
    const std::vector<std::string>& successors() const { return successors_; }
    const std::vector<std::string>& predecessors() const { return predecessors_; }
    const Condition& condition() const { return condition_; }

    // "Add5 - Predecessors: ['Neg4'] - Successors: ['Less6']"
    std::string str() const;

private:
    friend std::vector<MatchNode> complete_predecessors(const std::vector<MatchNode>& nodes);
    std::string label_;
    std::optional<AILayerType> layer_type_;
    std::vector<std::string> successors_;
    std::vector<std::string> predecessors_;
    Condition condition_;
};

// Upper bound on candidate checks of one search.
inline constexpr std::size_t kDefaultMatchBudget = 1'000'000;

// A copy of the pattern with each node's predecessor list completed from the successor lists
// (given predecessors stay in front, no label twice). AssertionError "Duplicated label {}";
// KeyError for a successor label that no node carries.
std::vector<MatchNode> complete_predecessors(const std::vector<MatchNode>& nodes);

// Every match of `nodes` in `graph`. `candidates` none: all layers of the graph in order.
// RuntimeError when more than `budget` candidate checks would be needed.
std::vector<SubgraphMatch> match_subgraph(const MatchLog& logger, const AIGraph& graph,
                                          const std::vector<MatchNode>& nodes,
                                          const std::optional<std::vector<AILayerPtr>>& candidates = std::nullopt,
                                          int max_ancestor_distance = 0,
                                          std::size_t budget = kDefaultMatchBudget);
// The same, logging to a named logger at debug level.
std::vector<SubgraphMatch> match_subgraph(Logger* logger, const AIGraph& graph,
                                          const std::vector<MatchNode>& nodes,
                                          const std::optional<std::vector<AILayerPtr>>& candidates = std::nullopt,
                                          int max_ancestor_distance = 0,
                                          std::size_t budget = kDefaultMatchBudget);

// The steps of the search, for callers that resume a partial match. `nodes` must carry
// complete predecessor lists; `budget` is decreased by each candidate check.
std::vector<SubgraphMatch> _match_subgraph(const MatchLog& logger, const AIGraph& graph,
                                           const std::vector<MatchNode>& nodes,
                                           const std::vector<AILayerPtr>& candidates,
                                           const SubgraphMatch& starting_matches, int max_ancestor_distance,
                                           std::size_t& budget);
std::vector<AILayerPtr> _match_node(const MatchLog& logger, const AIGraph& graph, const SubgraphMatch& matches,
                                    const MatchNode& node, const std::vector<AILayerPtr>& candidates,
                                    std::size_t& budget);

}  // namespace corvane
