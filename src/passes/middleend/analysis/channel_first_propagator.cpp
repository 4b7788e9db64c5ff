#include "passes/middleend/analysis/channel_first_propagator.hpp"

#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

AIShapePtr port(const ShapeList& list, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)] : nullptr;
}

// A shape of one channel axis only is both: it reads the same either way.
bool only_first(const AIShapePtr& s) { return s && s->is_channel_first() && !s->is_channel_last(); }
bool not_first(const AIShapePtr& s) { return s && !s->is_channel_first(); }

struct Demand {
    AILayerPtr producer;
    int out;
    AILayerPtr consumer;
    int in;
};

std::vector<Demand> demands_of(AIGraph& graph) {
    std::vector<Demand> found;
    for (const AILayerPtr& consumer : graph.get_layers())
        for (const LayerWithPorts& p : graph.get_predecessor_layers_with_ports(consumer.get())) {
            const auto [out, in] = p.second;
            if (only_first(port(consumer->get_all_shapes().input_c, in)) &&
                not_first(port(p.first->get_all_shapes().output_c, out)))
                found.push_back(Demand{p.first, out, consumer, in});
        }
    return found;
}

// The switch takes channel-last shapes only; a shape of neither order has no channel-first form.
void check_switchable(AILayer& layer, const ShapeList& list, const char* side, const std::string& asker) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] && !list[i]->is_channel_last())
            throw AssertionError(fmt::format(
                "{} reads {} channel first, but the C {} shape {} of {} is not channel last: {}", asker,
                layer.get_name(), side, i, layer.get_name(), list[i]->str()));
}

}  // namespace

std::vector<std::string> ChannelFirstPropagator::channel_first_demands(AIGraph& graph) {
    std::vector<std::string> edges;
    for (const Demand& d : demands_of(graph))
        edges.push_back(fmt::format("{}:{} -> {}:{}", d.producer->get_name(), d.out, d.consumer->get_name(), d.in));
    return edges;
}

std::vector<std::string> ChannelFirstPropagator::propagate(AIGraph& graph) {
    // Plan: per producer, whether it switches its outputs only or both sides.
    struct Step {
        AILayerPtr layer;
        bool both;
        std::string asker;
    };
    std::vector<Step> plan;
    std::unordered_map<const AILayer*, std::size_t> planned;
    std::deque<std::pair<AILayerPtr, std::string>> work;
    for (const Demand& d : demands_of(graph)) work.emplace_back(d.producer, d.consumer->get_name());
    while (!work.empty()) {
        auto [layer, asker] = std::move(work.front());
        work.pop_front();
        if (planned.contains(layer.get())) continue;
        LayerShapes& shapes = layer->get_all_shapes();
        bool both = false;
        if (layer->can_switch_channel_position(true, Direction::OUTPUT)) {
            check_switchable(*layer, shapes.output_c, "output", asker);
        } else if (layer->can_switch_channel_position(true)) {
            check_switchable(*layer, shapes.input_c, "input", asker);
            check_switchable(*layer, shapes.output_c, "output", asker);
            both = true;
            for (const LayerWithPorts& p : graph.get_predecessor_layers_with_ports(layer.get()))
                if (not_first(port(p.first->get_all_shapes().output_c, p.second.first)))
                    work.emplace_back(p.first, layer->get_name());
        } else {
            throw AssertionError(fmt::format("{} reads {} channel first, but {} cannot write its output channel first",
                                             asker, layer->get_name(), layer->get_name()));
        }
        planned.emplace(layer.get(), plan.size());
        plan.push_back(Step{layer, both, std::move(asker)});
    }
    // Every reader of a switched output must read it channel first once the plan is applied.
    for (const Step& s : plan)
        for (const LayerWithPorts& c : graph.get_successor_layers_with_ports(s.layer.get())) {
            const auto it = planned.find(c.first.get());
            const bool reads_first = (it != planned.end() && plan[it->second].both) ||
                                     only_first(port(c.first->get_all_shapes().input_c, c.second.second));
            if (!reads_first)
                throw AssertionError(fmt::format(
                    "{} reads {} channel first, but {} also feeds {} (input {}), which reads it channel last",
                    s.asker, s.layer->get_name(), s.layer->get_name(), c.first->get_name(), c.second.second));
        }
    std::vector<std::string> switched;
    for (const Step& s : plan) {
        s.layer->switch_channel_c_activation_shapes(s.both ? std::nullopt : std::optional<Direction>(Direction::OUTPUT));
        switched.push_back(s.layer->get_name());
    }
    return switched;
}

bool ChannelFirstPropagator::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    if (channel_first_demands(*_graph).empty())
        return _skip("no layer reads a channel-first input that its producer writes channel last");
    return true;
}

AIPassOutcome ChannelFirstPropagator::_exec() {
    for (const std::string& edge : channel_first_demands(*_graph)) _logger->debug("Channel first on " + edge);
    const std::vector<std::string> switched = propagate(*_graph);
    for (const std::string& name : switched) _logger->debug("Switched " + name + " to channel first");
    return switched.empty() ? AIPassOutcome::UNCHANGED : AIPassOutcome::SUCCESS;
}

}  // namespace corvane
