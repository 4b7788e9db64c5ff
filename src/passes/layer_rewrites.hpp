// The layer protocol's rewrite questions asked by pass kind. The layer classes declare their
// rewrites by `RewriteKind`; a pass kind outside the graph-rewriting kinds names no rewrite, so no
// class declares it and no layer takes it.
#pragma once

#include <cstdint>

namespace corvane {

class AIGraph;
class AILayer;
class AILayerFactory;
class Context;
struct LayerClassInfo;
enum class AIPassType : std::uint16_t;
enum class OptimizationObjective : std::uint16_t;

bool class_declares(const LayerClassInfo& cls, AIPassType kind);
bool layer_can_be_optimized(AILayer& layer, AIGraph* graph, AIPassType kind, AILayer* wrapper, Context* context,
                            const OptimizationObjective* objective);
bool layer_optimize(AILayer& layer, AIGraph* graph, AIPassType kind, AILayerFactory* factory, AILayer* wrapper);

}  // namespace corvane
