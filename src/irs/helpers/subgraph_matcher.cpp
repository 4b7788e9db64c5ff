#include "irs/helpers/subgraph_matcher.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/ir_debug.hpp"

namespace corvane {
namespace {

std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

void log(const MatchLog& logger, const std::string& message) {
    if (logger) logger(message);
}

// Layers in first-insertion order; adding a member again changes nothing.
class LayerSet {
public:
    void add(const AILayerPtr& layer) {
        if (seen_.insert(layer.get()).second) items_.push_back(layer);
    }
    bool contains(const AILayer* layer) const { return seen_.count(layer) != 0; }
    const std::vector<AILayerPtr>& items() const { return items_; }

private:
    std::vector<AILayerPtr> items_;
    std::unordered_set<const AILayer*> seen_;
};

bool is_bound(const SubgraphMatch& matches, const AILayer* layer) {
    return std::any_of(matches.begin(), matches.end(), [&](const auto& kv) { return kv.second.get() == layer; });
}

void spend(std::size_t& budget) {
    if (budget == 0)
        throw RuntimeError("Sub-graph match search stopped: the pattern needs more candidate checks than allowed");
    --budget;
}

}  // namespace

MatchNode::MatchNode(std::string label, std::optional<AILayerType> layer_type, std::vector<std::string> successors,
                     std::vector<std::string> predecessors, Condition condition)
    : label_(std::move(label)),
      layer_type_(layer_type),
      successors_(std::move(successors)),
      predecessors_(std::move(predecessors)),
      condition_(std::move(condition)) {}

std::string MatchNode::str() const {
    return label_ + " - Predecessors: " + list_text(predecessors_) + " - Successors: " + list_text(successors_);
}

std::vector<MatchNode> complete_predecessors(const std::vector<MatchNode>& nodes) {
    OrderedMap<std::string, std::size_t> by_label;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (by_label.contains(nodes[i].label())) throw AssertionError("Duplicated label " + nodes[i].label());
        by_label.insert_or_assign(nodes[i].label(), i);
    }
    std::vector<MatchNode> out = nodes;
    for (const MatchNode& n : nodes) {
        for (const std::string& s : n.successors()) {
            if (!by_label.contains(s)) throw KeyError(s);
            auto& preds = out[by_label.at(s)].predecessors_;
            if (std::find(preds.begin(), preds.end(), n.label()) == preds.end()) preds.push_back(n.label());
        }
    }
    return out;
}

std::vector<AILayerPtr> _match_node(const MatchLog& logger, const AIGraph& graph, const SubgraphMatch& matches,
                                    const MatchNode& node, const std::vector<AILayerPtr>& candidates,
                                    std::size_t& budget) {
    log(logger, "-->Looking for layer matching " + node.str());
    std::vector<AILayerPtr> result;
    for (const AILayerPtr& c : candidates) {
        spend(budget);
        log(logger, "-->Checking candidate " + c->get_name());
        // One layer, one label: a rewrite replaces the matched layers one for one.
        if (is_bound(matches, c.get())) {
            log(logger, "<--Not match because already matched");
            continue;
        }
        if (node.layer_type() && c->get_type_enum() != *node.layer_type()) {
            log(logger, "<--Not match because of type");
            continue;
        }
        if (node.condition() && !node.condition()(*c)) {
            log(logger, "<--Not match because of condition");
            continue;
        }
        const auto preds = graph.get_predecessor_layers(c.get());
        bool ok = true;
        for (const std::string& p : node.predecessors()) {
            if (!matches.contains(p)) {
                log(logger, "Predecessor " + p + " not mapped");
                ok = false;
                break;
            }
            const AILayerPtr& bound = matches.at(p);
            if (std::none_of(preds.begin(), preds.end(), [&](const AILayerPtr& l) { return l.get() == bound.get(); })) {
                log(logger, "Predecessor " + p + " mapped on " + bound->get_name() + " which is not a predecessor");
                ok = false;
                break;
            }
        }
        if (!ok) {
            log(logger, "<--Not match because of predecessors");
            continue;
        }
        result.push_back(c);
        log(logger, "<--Match");
    }
    log(logger, "<--");
    return result;
}

std::vector<SubgraphMatch> _match_subgraph(const MatchLog& logger, const AIGraph& graph,
                                           const std::vector<MatchNode>& nodes,
                                           const std::vector<AILayerPtr>& candidates,
                                           const SubgraphMatch& starting_matches, int max_ancestor_distance,
                                           std::size_t& budget) {
    if (nodes.empty()) return {starting_matches};
    const MatchNode& n = nodes.front();
    log(logger, "-->Looking for graph starting from " + n.label());
    const std::vector<MatchNode> remaining(nodes.begin() + 1, nodes.end());
    const auto matching_layers = _match_node(logger, graph, starting_matches, n, candidates, budget);

    LayerSet already_matched;
    for (const auto& kv : starting_matches) already_matched.add(kv.second);
    LayerSet new_candidates;
    for (const auto& kv : starting_matches)
        for (const auto& s : graph.get_successor_layers(kv.second.get()))
            if (!already_matched.contains(s.get())) new_candidates.add(s);

    std::vector<SubgraphMatch> result;
    for (const AILayerPtr& l : matching_layers) {
        log(logger, "-->Adding match " + n.label() + " --> " + l->get_name());
        SubgraphMatch current = starting_matches;
        current.insert_or_assign(n.label(), l);
        LayerSet temp = new_candidates;
        for (const auto& s : graph.get_successor_layers(l.get())) temp.add(s);
        std::vector<AILayerPtr> ancestors = temp.items();
        for (int step = 0; step < max_ancestor_distance; ++step) {
            std::vector<std::string> names;
            for (const auto& a : ancestors) names.push_back(a->get_name());
            log(logger, "-->Analyzing ancestors " + list_text(names));
            LayerSet new_ancestors;
            for (const auto& a : ancestors)
                for (const auto& p : graph.get_predecessor_layers(a.get()))
                    if (!is_bound(current, p.get())) {
                        temp.add(p);
                        new_ancestors.add(p);
                    }
            ancestors = new_ancestors.items();
            log(logger, "<--");
        }
        auto sub = _match_subgraph(logger, graph, remaining, temp.items(), current, max_ancestor_distance, budget);
        for (auto& m : sub) result.push_back(std::move(m));
        log(logger, "<--");
    }
    log(logger, fmt::format("<--Found {} matches", result.size()));
    return result;
}

std::vector<SubgraphMatch> match_subgraph(const MatchLog& logger, const AIGraph& graph,
                                          const std::vector<MatchNode>& nodes,
                                          const std::optional<std::vector<AILayerPtr>>& candidates,
                                          int max_ancestor_distance, std::size_t budget) {
    const std::vector<MatchNode> pattern = complete_predecessors(nodes);
    const std::vector<AILayerPtr> first = candidates ? *candidates : graph.get_layers();
    return _match_subgraph(logger, graph, pattern, first, SubgraphMatch{}, max_ancestor_distance, budget);
}

std::vector<SubgraphMatch> match_subgraph(Logger* logger, const AIGraph& graph, const std::vector<MatchNode>& nodes,
                                          const std::optional<std::vector<AILayerPtr>>& candidates,
                                          int max_ancestor_distance, std::size_t budget) {
    MatchLog sink;
    if (logger) sink = [logger](const std::string& m) { ir_debug(logger, m); };
    return match_subgraph(sink, graph, nodes, candidates, max_ancestor_distance, budget);
}

}  // namespace corvane
