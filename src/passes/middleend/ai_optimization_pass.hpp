// The declarative graph-rewriting pass: a pass class binds one pass kind to this template, and
// the run asks every layer of the network whether it can be rewritten for that kind and, where
// it can, rewrites it. The rewrites belong to the layer classes.
//
// The template reaches the layers through `OptimizableLayer`, the part of the layer protocol it
// needs: by default the layers of the network's default graph; `set_layers_of` puts another
// lister in place (tests use it to drive the loop with stand-in layers).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "passes/ai_pass.hpp"

namespace corvane {

class AILayer;
enum class OptimizationObjective : std::uint16_t;

// What the template asks of one layer, for one pass kind.
class OptimizableLayer {
public:
    virtual ~OptimizableLayer() = default;
    // Whether the layer's class declares a rewrite of `kind` at all (its class record lists
    // the kind); a layer that does not is never asked further.
    virtual bool declares(AIPassType kind) const = 0;
    // Whether the rewrite applies here; NotImplementedError when it is declared but not written.
    virtual bool can_be_optimized(AIPassType kind, const Context& context) = 0;
    // Applies the rewrite; whether the graph changed.
    virtual bool optimize(AIPassType kind) = 0;
    // The layer itself, where there is one (the optimisation configuration records it).
    virtual std::shared_ptr<AILayer> layer() const { return nullptr; }
};

// The settings a pass class declares next to its kind; unset ones are left to the template.
// `optional`: the run is correct without the pass (it only improves the result);
// `topological_sort`: the pass leaves the graph sorted after a change; `suitable_objectives`:
// the objectives ("optimize.objective") under which the pass runs at all (unset: every one).
struct AIOptimizationSettings {
    std::optional<bool> flag;
    std::optional<bool> optional;
    std::optional<bool> topological_sort;
    std::optional<std::vector<OptimizationObjective>> suitable_objectives;
};

class AIOptimizationPass : public AIPass {
public:
    // The layers of a network, in graph order, as the template visits them.
    using LayersOf = std::vector<OptimizableLayer*> (*)(AINetwork& network);
    static void set_layers_of(LayersOf layers_of) { layers_of_ = layers_of; }
    static LayersOf layers_of() { return layers_of_; }

    // Bound on rewrites of one run, against a rewrite that never stops reporting a change.
    static constexpr int kMaxRewrites = 100000;

    std::string_view class_name() const { return class_name_; }
    const AIOptimizationSettings& settings() const { return settings_; }
    bool optional() const { return settings_.optional.value_or(false); }
    bool topological_sort() const { return settings_.topological_sort.value_or(false); }
    const std::optional<std::vector<OptimizationObjective>>& suitable_objectives() const {
        return settings_.suitable_objectives;
    }

    // At most `limit` optimisations are applied by this pass object (none: no limit).
    void set_max_optimizations(std::optional<std::size_t> limit) { max_optimizations_ = limit; }
    // The descriptions of the optimisations applied so far, in order.
    const std::vector<std::string>& checked_in_optimizations() const { return checked_in_; }

protected:
    AIOptimizationPass(AIPassType this_type, std::string_view class_name, bool singleton = true,
                       AIOptimizationSettings settings = {})
        : AIPass(this_type), class_name_(class_name), singleton_(singleton), settings_(settings) {}

    bool _is_singleton() const override { return singleton_; }
    // Runs whenever there is a network to rewrite and the run's objective is a suitable one.
    bool _has_to_be_executed() override;
    // Rewrites layer after layer, visiting the layers again after each change, until a whole
    // visit changes nothing; only layers whose class declares the pass's kind are asked.
    // SUCCESS when the graph changed, else UNCHANGED.
    AIPassOutcome _exec() override;

    // Whether one more optimisation may be applied, `pending` accepted ones not yet checked in
    // counted as applied.
    bool _check_optimization_count(std::size_t pending = 0) const;
    // Records one applied optimisation.
    void _checkin_optimization(const std::string& description);

private:
    std::string_view class_name_;
    bool singleton_;
    AIOptimizationSettings settings_;
    static inline LayersOf layers_of_ = nullptr;
    std::optional<std::size_t> max_optimizations_;
    std::vector<std::string> checked_in_;
};

// Declares `class Name` as a declarative rewrite of kind `Kind`.
#define CORVANE_DECLARE_OPTIMIZATION_PASS(Name, Kind, Singleton)                  \
    class Name final : public AIOptimizationPass {                                \
    public:                                                                       \
        Name() : AIOptimizationPass(AIPassType::Kind, #Name, Singleton) {}        \
    };

}  // namespace corvane
