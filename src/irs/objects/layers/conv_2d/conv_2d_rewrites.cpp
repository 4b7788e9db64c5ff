// The convolution's rewrites by pass kind (the entries of its class record) and the small
// members they share: the buffer-overlay permissions and the softmax rule of the merges.
#include <string>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "passes/ai_pass_type.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"

namespace corvane {

bool Conv2D::_merge_softmax(const AILayer& to_layer) const {
    const Value& nl = to_layer.get_attribute("nonlinearity");
    const bool softmax = nl.is_string() && nl.as_string() == "softmax";
    if (!softmax) return true;
    if (!get_format("out_0")->is_float()) return false;
    const Value& axis = to_layer.get_attribute("axis");
    return axis == axis_value(AIShapeMap::CH);
}

void Conv2D::_optimize_allow_conv2d_overlay() {
    if (_is_conv2d()) _allow_use_overlay = true;
}
void Conv2D::_optimize_allow_depthwise_overlay() {
    if (get_attribute("is_depthwise", Value(false)).truthy()) _allow_use_overlay = true;
}
void Conv2D::_optimize_allow_pointwise_overlay() {
    if (is_pointwise()) _allow_use_overlay = true;
}

namespace conv_2d_rewrites {

Conv2D& conv(AILayer& l) { return dynamic_cast<Conv2D&>(l); }

// The permissions only set a flag: the graph is never changed, so the apply answers false.
bool check_conv2d_overlay(AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return conv(l)._is_conv2d();
}
bool apply_conv2d_overlay(AILayer& l, AIGraph*, AILayerFactory*, AILayer*) {
    conv(l)._optimize_allow_conv2d_overlay();
    return false;
}
bool check_depthwise_overlay(AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return l.get_attribute("is_depthwise", Value(false)).truthy();
}
bool apply_depthwise_overlay(AILayer& l, AIGraph*, AILayerFactory*, AILayer*) {
    conv(l)._optimize_allow_depthwise_overlay();
    return false;
}
bool check_pointwise_overlay(AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return conv(l).is_pointwise();
}
bool apply_pointwise_overlay(AILayer& l, AIGraph*, AILayerFactory*, AILayer*) {
    conv(l)._optimize_allow_pointwise_overlay();
    return false;
}

bool check_merge_nl_pool(AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return conv(l)._can_be_optimized_merge_nl_pool();
}
bool apply_merge_nl_pool(AILayer& l, AIGraph* g, AILayerFactory*, AILayer* wrapper) {
    return conv(l)._optimize_merge_nl_pool(g, wrapper, false);
}
bool apply_merge_nl_pool_always(AILayer& l, AIGraph* g, AILayerFactory*, AILayer* wrapper) {
    return conv(l)._optimize_merge_nl_pool(g, wrapper, true);
}

}  // namespace conv_2d_rewrites

const std::vector<LayerRewrite>& Conv2D::_rewrites() {
    using namespace conv_2d_rewrites;
    static const std::vector<LayerRewrite> table{
        pending_rewrite(AIPassType::OPT_ALLOW_CHANNEL_FIRST_IMPLEMENTATION),
        {AIPassType::OPT_ALLOW_CONV2D_OVERLAY, &check_conv2d_overlay, &apply_conv2d_overlay},
        {AIPassType::OPT_ALLOW_DEPTHWISE_OVERLAY, &check_depthwise_overlay, &apply_depthwise_overlay},
        {AIPassType::OPT_ALLOW_POINTWISE_OVERLAY, &check_pointwise_overlay, &apply_pointwise_overlay},
        {AIPassType::OPT_MERGE_NL_POOL, &check_merge_nl_pool, &apply_merge_nl_pool},
        {AIPassType::RERELIK, &check_merge_nl_pool, &apply_merge_nl_pool_always},
        pending_rewrite(AIPassType::VIPISUN),
        pending_rewrite(AIPassType::OPT_PAD_BEFORE_CONV2D),
        pending_rewrite(AIPassType::BORULEN),
        pending_rewrite(AIPassType::OPT_REBUILD_DILATED_CONV),
        pending_rewrite(AIPassType::OPT_SPLIT_TENSORS),
        pending_rewrite(AIPassType::OPT_ZERO_CHANNEL_PRUNE),
    };
    return table;
}

}  // namespace corvane
