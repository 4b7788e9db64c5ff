#include "passes/layer_rewrites.hpp"

#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "passes/ai_pass_type.hpp"

namespace corvane {

bool class_declares(const LayerClassInfo& cls, AIPassType kind) {
    const auto rewrite = rewrite_kind_of(kind);
    return rewrite && cls.declares(*rewrite);
}

bool layer_can_be_optimized(AILayer& layer, AIGraph* graph, AIPassType kind, AILayer* wrapper, Context* context,
                            const OptimizationObjective* objective) {
    const auto rewrite = rewrite_kind_of(kind);
    return rewrite && layer.can_be_optimized(graph, *rewrite, wrapper, context, objective);
}

bool layer_optimize(AILayer& layer, AIGraph* graph, AIPassType kind, AILayerFactory* factory, AILayer* wrapper) {
    const auto rewrite = rewrite_kind_of(kind);
    return rewrite && layer.optimize(graph, *rewrite, factory, wrapper);
}

}  // namespace corvane
