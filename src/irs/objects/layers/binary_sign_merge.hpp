// The rewrite that folds a normalisation and the sign conversions behind a binary convolution or
// dense layer into it, giving it a 1-bit output (the source gives the rule).
#pragma once

#include "irs/objects/layer/ai_layer.hpp"

namespace corvane::binary_sign_merge {

bool check_conv(AILayer& l, const AIGraph* g, AILayer* wrapper, Context* context, const OptimizationObjective* objective);
bool apply_conv(AILayer& l, AIGraph* g, AILayerFactory* factory, AILayer* wrapper);
bool check_dense(AILayer& l, const AIGraph* g, AILayer* wrapper, Context* context, const OptimizationObjective* objective);
bool apply_dense(AILayer& l, AIGraph* g, AILayerFactory* factory, AILayer* wrapper);

}  // namespace corvane::binary_sign_merge
