#include "irs/base/optimizations_configuration.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "passes/ai_pass_type.hpp"

namespace corvane {

OptimizationObjective objective_from_option(const std::string& text) {
    if (text == "time") return OptimizationObjective::INFERENCE_TIME;
    if (text == "ram") return OptimizationObjective::ACTIVATION_MEMORY;
    if (text == "balanced") return OptimizationObjective::TRADE_OFF;
    throw ValueError(fmt::format("optimize.objective: unknown objective '{}' (choose time, ram or balanced)", text));
}

void OptimizationsConfiguration::register_optimization(AIPassType kind, const std::shared_ptr<AILayer>& layer,
                                                       EnabledOptimization value) {
    if (!layer) throw AssertionError(fmt::format("registering {} for no layer", kind));
    if (!registered_.contains(kind)) registered_.insert_or_assign(kind, LayerStates{});
    registered_.at(kind).insert_or_assign(layer.get(), {layer, value});
}

std::optional<EnabledOptimization> OptimizationsConfiguration::get_optimization(AIPassType kind,
                                                                                const AILayer* layer) const {
    if (!registered_.contains(kind)) return std::nullopt;
    const LayerStates& states = registered_.at(kind);
    if (!states.contains(layer)) return std::nullopt;
    return states.at(layer).second;
}

EnabledOptimization OptimizationsConfiguration::check_optimization(AIPassType kind) const {
    return kinds_.contains(kind) ? kinds_.at(kind) : EnabledOptimization::AUTO;
}

OptimizationObjective OptimizationsConfiguration::get_objective() const {
    if (context_ == nullptr) return OptimizationObjective::TRADE_OFF;
    const OptionValue v = context_->get_option("optimize.objective", "balanced");
    if (!v.is_string()) throw ValueError(fmt::format("optimize.objective: expected a text, got {}", v.dump()));
    return objective_from_option(v.get<std::string>());
}

}  // namespace corvane
