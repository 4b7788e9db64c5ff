// The run's optimisation configuration: which layers each optimisation kind is registered for,
// in which state, and the objective the run optimises for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ai_enum.hpp"
#include "core/value.hpp"

namespace corvane {

class AILayer;
class Context;
enum class AIPassType : std::uint16_t;

#define CORVANE_ENABLED_OPTIMIZATION_MEMBERS(X) X(TRUE) X(FALSE) X(AUTO)
// The state of one optimisation for one layer.
CORVANE_AI_ENUM(EnabledOptimization, CORVANE_ENABLED_OPTIMIZATION_MEMBERS);

#define CORVANE_OPTIMIZATION_OBJECTIVE_MEMBERS(X) X(ACTIVATION_MEMORY) X(INFERENCE_TIME) X(TRADE_OFF)
// What the run optimises for.
CORVANE_AI_ENUM(OptimizationObjective, CORVANE_OPTIMIZATION_OBJECTIVE_MEMBERS);

// The objective an "optimize.objective" text names: "time", "ram", "balanced". ValueError
// naming the text and the choices for anything else.
OptimizationObjective objective_from_option(const std::string& text);

class OptimizationsConfiguration {
public:
    // Per layer (keyed by the layer itself, kept alive with it), in registration order.
    using LayerStates = OrderedMap<const AILayer*, std::pair<std::shared_ptr<AILayer>, EnabledOptimization>>;
    using Registered = OrderedMap<AIPassType, LayerStates>;

    // The objective is read from `context` ("optimize.objective", default "balanced").
    explicit OptimizationsConfiguration(const Context* context = nullptr) : context_(context) {}

    const Registered& get_registered_optimizations() const { return registered_; }
    // Records (or replaces) the state of `kind` for `layer`.
    void register_optimization(AIPassType kind, const std::shared_ptr<AILayer>& layer, EnabledOptimization value);
    // The state registered for (kind, layer), if any.
    std::optional<EnabledOptimization> get_optimization(AIPassType kind, const AILayer* layer) const;

    OptimizationObjective get_objective() const;

    // The run-wide state of an optimisation kind: what `set_optimization` gave it, else AUTO.
    EnabledOptimization check_optimization(AIPassType kind) const;
    void set_optimization(AIPassType kind, EnabledOptimization value) { kinds_.insert_or_assign(kind, value); }

private:
    const Context* context_;
    Registered registered_;
    OrderedMap<AIPassType, EnabledOptimization> kinds_;
};

}  // namespace corvane
