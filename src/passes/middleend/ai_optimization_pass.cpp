#include "passes/middleend/ai_optimization_pass.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "core/logging.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/ai_network.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "passes/layer_rewrites.hpp"

namespace corvane {

namespace {

// One layer of the network's default graph, asked through the layer protocol.
class GraphLayer final : public OptimizableLayer {
public:
    GraphLayer(AILayerPtr layer, AIGraph& graph) : layer_(std::move(layer)), graph_(graph) {}
    bool declares(AIPassType kind) const override { return class_declares(layer_->class_info(), kind); }
    bool can_be_optimized(AIPassType kind, const Context& context) override {
        return layer_can_be_optimized(*layer_, &graph_, kind, nullptr, const_cast<Context*>(&context), nullptr);
    }
    bool optimize(AIPassType kind) override {
        return layer_optimize(*layer_, &graph_, kind, &AILayerFactory::standard(), nullptr);
    }
    std::shared_ptr<AILayer> layer() const override { return layer_; }

private:
    AILayerPtr layer_;
    AIGraph& graph_;
};

// The kinds whose accepted layers may later be weighed against their memory cost.
bool records_accepted_layers(AIPassType kind) {
    return kind == AIPassType::OPT_ALLOW_CONV2D_OVERLAY || kind == AIPassType::OPT_ALLOW_DEPTHWISE_OVERLAY ||
           kind == AIPassType::OPT_ALLOW_POINTWISE_OVERLAY;
}

}  // namespace

bool AIOptimizationPass::_has_to_be_executed() {
    if (_network == nullptr) return false;
    // A rewrite that serves a feature runs only when the user asks for it.
    if (_ai_intermediate_representation != nullptr && _context != nullptr &&
        !feature_pass_runs(class_name_, *_ai_intermediate_representation, *_context)) {
        if (_logger != nullptr)
            _logger->debug(fmt::format("{}: skipped, not asked for: {}", class_name_,
                                       feature_trigger(*feature_of_pass(class_name_)).text));
        return false;
    }
    if (!settings_.suitable_objectives) return true;
    const OptimizationObjective objective = _ai_intermediate_representation->get_optimizations_configuration().get_objective();
    const auto& suitable = *settings_.suitable_objectives;
    return std::find(suitable.begin(), suitable.end(), objective) != suitable.end();
}

bool AIOptimizationPass::_check_optimization_count(std::size_t pending) const {
    return !max_optimizations_ || checked_in_.size() + pending < *max_optimizations_;
}

void AIOptimizationPass::_checkin_optimization(const std::string& description) {
    checked_in_.push_back(description);
    if (_logger != nullptr) _logger->debug(description);
}

AIPassOutcome AIOptimizationPass::_exec() {
    if (_network == nullptr) return AIPassOutcome::UNCHANGED;
    AIGraphPtr graph;
    if (layers_of_ == nullptr) {
        graph = _network->get_graph();
        if (!graph) return AIPassOutcome::UNCHANGED;
    }
    // The layers in graph order; a rewrite may add or remove layers, so the list is taken anew
    // after every change.
    // The graph's layers are wrapped in one block per scan, not one allocation per layer: a
    // scan restarts after every change, so a long graph is wrapped many times.
    std::vector<GraphLayer> owned;
    auto current_layers = [&]() {
        if (layers_of_ != nullptr) return layers_of_(*_network);
        owned.clear();
        const auto graph_layers = graph->get_layers();
        owned.reserve(graph_layers.size());
        std::vector<OptimizableLayer*> layers;
        layers.reserve(graph_layers.size());
        for (const auto& layer : graph_layers) {
            owned.emplace_back(layer, *graph);
            layers.push_back(&owned.back());
        }
        return layers;
    };
    bool changed = false;
    int rewrites = 0;
    for (bool again = true; again;) {
        again = false;
        for (OptimizableLayer* layer : current_layers()) {
            if (!layer->declares(_type)) continue;
            if (!layer->can_be_optimized(_type, *_context)) continue;
            if (records_accepted_layers(_type) && layer->layer() && _ai_intermediate_representation != nullptr)
                _ai_intermediate_representation->get_optimizations_configuration().register_optimization(
                    _type, layer->layer(), EnabledOptimization::TRUE);
            if (layer->optimize(_type)) {
                changed = true;
                again = true;
                if (++rewrites > kMaxRewrites)
                    throw RuntimeError(fmt::format("{}: the rewrite of {} does not settle after {} changes",
                                                   class_name_, _type, kMaxRewrites));
                break;
            }
        }
    }
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
