// Weighs single-layer optimisations against the activation memory they cost, once the
// activations are placed, and applies those that fit in the memory of the placement in force:
//  - switching a convolution's buffer overlay off (its output then needs room of its own but
//    the kernel runs without aliasing), for layers an overlay pass accepted;
//  - an explicit pad layer before a convolution (a padded copy of its input).
// Each candidate is first placed alone against the initial schedule; those that need no more
// memory are ranked by the inference time they gain (the layer's MACC count) and applied in
// turn while the whole set still fits. The final activation memory is never above the initial.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "irs/allocation/heap_overlay_allocator.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "passes/middleend/ai_optimization_pass.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class AILayerFactory;

// One candidate: (pass kind, value, layer).
struct OptimizationCandidate {
    AIPassType optimization;
    EnabledOptimization value;
    std::shared_ptr<AILayer> layer;

    bool operator==(const OptimizationCandidate& other) const {
        return optimization == other.optimization && value == other.value && layer == other.layer;
    }
    // "<kind>-<value>-<layer name>".
    std::string str() const;
};

class OptTime : public AIOptimizationPass {
public:
    OptTime();

    // The schedule as it would be with the candidate applied, or none when the candidate
    // cannot be modelled for its layer (pad before a layer without a sole-consumer input, or
    // whose unpadded window does not fit the padded input). The given schedule is untouched;
    // AssertionError "Schedule has not been modified" when the candidate would change nothing.
    std::optional<Schedule> _update_schedule(const Schedule& schedule, const OptimizationCandidate& optimization) const;
    // The same without the refusal of an unchanged schedule (the run weighs that case itself).
    std::optional<Schedule> _modelled_schedule(const Schedule& schedule, const OptimizationCandidate& optimization) const;

    // A schedule buffer that candidates are modelled into one after another, so that its entries'
    // storage is reused rather than copied afresh each time. While `base` is set, `entries` equals
    // the schedule `*base` except at the positions in `changed` (which the last candidate set).
    struct ScheduleCopy {
        Schedule entries;
        const Schedule* base = nullptr;
        std::vector<std::size_t> changed;
    };
    enum class Modelled { NOT_MODELLED, UNCHANGED, CHANGED };
    // `_modelled_schedule` into `out.entries`: what was written, and whether it differs from
    // `schedule`. With `out.base == &schedule`, `schedule` must not have changed since `out` was
    // last written from it; only the positions the last candidate changed are then restored.
    // Without a schedule (NOT_MODELLED) `out.entries` holds nothing of use.
    Modelled _model_into(const Schedule& schedule, const OptimizationCandidate& optimization, ScheduleCopy& out) const;
    // A fresh placement of `schedule`: (its size in bytes, the placement), or (none, null) when
    // no valid placement exists.
    std::pair<std::optional<std::int64_t>, std::shared_ptr<HeapOverlay>> _compute_optimization_effect(
        const Schedule& schedule, const OptimizationCandidate& optimization);
    // The layer's multiply-accumulate count (0 when the layer has none).
    std::int64_t _compute_inference_gain(const OptimizationCandidate& optimization) const;

    // The factory handed to the layer rewrites (the standard one unless set).
    void set_layer_factory(AILayerFactory* factory) { _layer_factory = factory; }

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    // Not on the in-sensor family, not when the base declines, and not for a graph of more
    // than 100 layers when the allocator profile is "speed"; also not without a placement.
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

    MemoryOptions _memory;  // read once, at initialisation
    std::unique_ptr<HeapOverlayAllocator> _heap_overlay_allocator;
    std::shared_ptr<AIGraph> _graph;
    std::optional<std::vector<PoolOptions>> _pools;
    AILayerFactory* _layer_factory = nullptr;
};

}  // namespace corvane
