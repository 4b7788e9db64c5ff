#include "passes/middleend/ai_optimization_pass.hpp"

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"

namespace corvane {

AIPassOutcome AIOptimizationPass::_exec() {
    if (_network == nullptr) return AIPassOutcome::UNCHANGED;
    if (layers_of_ == nullptr)
        throw NotImplementedError(
            fmt::format("pass {} (layer rewrites need the network's layers)", class_name_));
    bool changed = false;
    int rewrites = 0;
    // A rewrite may add or remove layers: take a fresh list after every change.
    for (bool again = true; again;) {
        again = false;
        for (OptimizableLayer* layer : layers_of_(*_network)) {
            if (layer->can_be_optimized(_type, *_context) && layer->optimize(_type)) {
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
