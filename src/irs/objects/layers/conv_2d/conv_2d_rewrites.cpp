// The convolution's rewrites by pass kind (the entries of its class record) and the small
// members they share: the buffer-overlay permissions and the softmax rule of the merges.
#include <string>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/binary_sign_merge.hpp"
#include "irs/objects/layers/eltwise/eltwise_rewrites.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/batchless_join.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// A layer whose nonlinearity is anything but the string softmax passes at once, since this rule
// has nothing to say about it. A softmax must pass three more tests: a float output of this
// convolution, a beta of 1 and the channel axis.
bool Conv2D::_merge_softmax(const AILayer& to_layer) const {
    const Value& nl = to_layer.get_attribute("nonlinearity");
    const bool softmax = nl.is_string() && nl.as_string() == "softmax";
    if (!softmax) return true;
    // Only a softmax gets this far, and out_0 must have its format set by then.
    if (!get_format("out_0")->is_float()) return false;
    // The convolution's fused softmax computes exp(x - max): another beta stays a layer of its own.
    const Value beta = to_layer.get_attribute("beta", Value(1.0));
    // The beta may be held as an array of one element or as a plain number, so both forms are
    // brought to a double. A layer that states none counts as 1.0 and passes.
    if ((beta.is_array() ? beta.as_array()->item() : beta.as_double()) != 1.0) return false;
    const Value& axis = to_layer.get_attribute("axis");
    // A softmax along another axis, H for example, answers false and is not merged.
    return axis == axis_value(AIShapeMap::CH);
}

// The three methods here raise one shared flag and never lower it, so one granted permission is
// enough and their order does not matter.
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

// The cast to a reference throws std::bad_cast for a layer of another class, so the entries that
// use it belong in the record of Conv2D or a class derived from it.
Conv2D& conv(AILayer& l) { return dynamic_cast<Conv2D&>(l); }

// The permissions only set a flag: the graph is never changed, so the apply answers false.
bool check_conv2d_overlay(AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return conv(l)._is_conv2d();
}
bool apply_conv2d_overlay(AILayer& l, AIGraph*, AILayerFactory*, AILayer*) {
    // The method tests its condition again, so an apply run without its check leaves the flag as
    // it was.
    conv(l)._optimize_allow_conv2d_overlay();
    return false;
}
bool check_depthwise_overlay(AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    // A layer without the attribute reads as not depthwise.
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

// Two rows of the table share this check. They differ in the apply, which hands false or true as
// the last argument of _optimize_merge_nl_pool.
bool check_merge_nl_pool(AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return conv(l)._can_be_optimized_merge_nl_pool();
}
bool apply_merge_nl_pool(AILayer& l, AIGraph* g, AILayerFactory*, AILayer* wrapper) {
    return conv(l)._optimize_merge_nl_pool(g, wrapper, false);
}
bool apply_merge_nl_pool_always(AILayer& l, AIGraph* g, AILayerFactory*, AILayer* wrapper) {
    return conv(l)._optimize_merge_nl_pool(g, wrapper, true);
}


// An input whose samples a reduction left on CH, whose leading data axis is the model's batch, or
// whose spatial axes a reduction left as D and W, is relabelled first: the pass then visits the new
// reshape, and the convolution on its next visit.
bool check_add_batch_one(AILayer& l, const AIGraph* g, AILayer* w, Context* c, const OptimizationObjective* o) {
    // The list may be empty or its first entry null. The relabelling tests are then skipped and
    // the general check alone decides.
    const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
    if (!ins.empty() && ins[0] &&
        (samples_on_channels(*ins[0]) || leading_axis_is_batch(*ins[0]) || spatial_as_depth_and_width(*ins[0]) ||
         tflite_plane_labelled_otherwise(l, *ins[0]) ||
         (g != nullptr && g->get_channel_first() && channels_reduced_away(*ins[0]))))
        return true;
    // The row of this kind in the convolution's own table has its own check, so the general one is
    // looked up in the record of AILayer. Without this step a convolution that needs no
    // relabelling would never get the general rewrite.
    const LayerRewrite* base = AILayer::class_record.find_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
    return base != nullptr && base->check(l, g, w, c, o);
}
bool apply_add_batch_one(AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
    // The chain stops at the first step that answers true, so one call makes at most one
    // successful change. The general batch step runs only after every relabelling has declined.
    return eltwise_rewrites::relabel_samples_on_channels(l, g, f) || eltwise_rewrites::relabel_leading_axis_as_batch(l, g, f) ||
           eltwise_rewrites::relabel_depth_as_height(l, g, f) || eltwise_rewrites::relabel_channels_reduced_away(l, g, f) ||
           relabel_plane(l, g, f) || l._optimize_add_batch_one();
}

bool check_channel_first(AILayer& l, const AIGraph*, AILayer*, Context* context, const OptimizationObjective*) {
    return conv(l)._can_be_enabled_channel_first_implementation(context);
}
// Only a flag is set: the graph does not change.
bool apply_channel_first(AILayer& l, AIGraph*, AILayerFactory*, AILayer*) {
    conv(l)._optimize_allow_channel_first_implementation();
    return false;
}
// The pad moves out only for kernels of our library that cannot pad.
bool check_pad_before_conv2d(AILayer& l, const AIGraph* g, AILayer*, Context* context, const OptimizationObjective* o) {
    // A check is handed a const graph while the method takes a mutable one. The cast only bridges
    // the two signatures, so the method has to leave the graph unchanged.
    return conv(l)._can_be_optimized_pad_before_conv2d(const_cast<AIGraph*>(g), context, o) &&
           !conv(l)._run_time_kernel_pads();
}
bool check_pad_before_dw(AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
    return conv(l)._can_be_optimized_pad_before_dw(const_cast<AIGraph*>(g)) && !conv(l)._run_time_kernel_pads();
}
// Both padding rows use this apply. Their checks differ: one asks about a plain convolution with
// the context and objective, the other about dw with the graph alone.
bool apply_pad_before(AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) { return conv(l)._optimize_pad_before(g, f); }
bool check_merge_zero_pad(AILayer& l, const AIGraph* g, AILayer* wrapper, Context*, const OptimizationObjective*) {
    return conv(l)._can_be_optimized_merge_zero_pad(g, wrapper);
}
bool apply_merge_zero_pad(AILayer& l, AIGraph* g, AILayerFactory*, AILayer* wrapper) {
    return conv(l)._optimize_merge_zero_pad(g, wrapper);
}
bool check_rebuild_dilated(AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
    return conv(l)._can_be_optimized_rebuild_dilated_conv(g);
}
bool apply_rebuild_dilated(AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
    return conv(l)._optimize_rebuild_dilated_conv(g, f);
}


bool check_split_tensors(AILayer& l, const AIGraph*, AILayer* wrapper, Context*, const OptimizationObjective*) {
    return conv(l)._can_be_optimized_split_tensors(wrapper);
}
bool apply_split_tensors(AILayer& l, AIGraph* g, AILayerFactory* f, AILayer* wrapper) {
    // The method takes the wrapper before the factory, the reverse of the order in the entry's own
    // signature.
    return conv(l)._optimize_split_tensors(g, wrapper, f);
}
bool check_zero_channel_prune(AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
    return conv(l)._can_be_optimized_zero_channel_prune(g);
}
bool apply_zero_channel_prune(AILayer& l, AIGraph* g, AILayerFactory*, AILayer*) {
    return conv(l)._optimize_zero_channel_prune(g);
}

}  // namespace conv_2d_rewrites

// The table is a local static, built on the first call and kept until the program ends, so the
// reference handed out stays valid.
const std::vector<LayerRewrite>& Conv2D::_rewrites() {
    using namespace conv_2d_rewrites;
    // Each row holds a kind, its check and its apply. A new rewrite needs all three, with the
    // check and apply written to the shared signatures. The last row borrows both functions from
    // binary_sign_merge.
    static const std::vector<LayerRewrite> table{
        {RewriteKind::OPT_ADD_BATCH_ONE, &check_add_batch_one, &apply_add_batch_one},
        {RewriteKind::OPT_ALLOW_CHANNEL_FIRST_IMPLEMENTATION, &check_channel_first, &apply_channel_first},
        {RewriteKind::OPT_ALLOW_CONV2D_OVERLAY, &check_conv2d_overlay, &apply_conv2d_overlay},
        {RewriteKind::OPT_ALLOW_DEPTHWISE_OVERLAY, &check_depthwise_overlay, &apply_depthwise_overlay},
        {RewriteKind::OPT_ALLOW_POINTWISE_OVERLAY, &check_pointwise_overlay, &apply_pointwise_overlay},
        {RewriteKind::OPT_MERGE_NL_POOL, &check_merge_nl_pool, &apply_merge_nl_pool},
        {RewriteKind::RERELIK, &check_merge_nl_pool, &apply_merge_nl_pool_always},
        {RewriteKind::VIPISUN, &check_merge_zero_pad, &apply_merge_zero_pad},
        {RewriteKind::OPT_PAD_BEFORE_CONV2D, &check_pad_before_conv2d, &apply_pad_before},
        {RewriteKind::BORULEN, &check_pad_before_dw, &apply_pad_before},
        {RewriteKind::OPT_REBUILD_DILATED_CONV, &check_rebuild_dilated, &apply_rebuild_dilated},
        {RewriteKind::OPT_SPLIT_TENSORS, &check_split_tensors, &apply_split_tensors},
        {RewriteKind::OPT_ZERO_CHANNEL_PRUNE, &check_zero_channel_prune, &apply_zero_channel_prune},
        {RewriteKind::OPT_MERGE_SCALE_BIAS, &binary_sign_merge::check_conv, &binary_sign_merge::apply_conv},
    };
    return table;
}

}  // namespace corvane
