// The checks and applies of the element-wise layer's rewrite table (see eltwise_rewrites.cpp).
#pragma once

#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

namespace eltwise_rewrites {

#define CORVANE_ELTWISE_REWRITE(check, apply) \
    LayerRewrite::CheckFunction check;         \
    LayerRewrite::ApplyFunction apply;

CORVANE_ELTWISE_REWRITE(can_add_implicit_reshape, add_implicit_reshape)
CORVANE_ELTWISE_REWRITE(can_split_elementwise, split_elementwise)
CORVANE_ELTWISE_REWRITE(can_eltwise_to_scale_bias, eltwise_to_scale_bias)
CORVANE_ELTWISE_REWRITE(can_merge_add_mul, merge_add_mul)
CORVANE_ELTWISE_REWRITE(can_split_mean, split_mean)
CORVANE_ELTWISE_REWRITE(can_split_squared_difference, split_squared_difference)
CORVANE_ELTWISE_REWRITE(can_split_floor_div, split_floor_div)
CORVANE_ELTWISE_REWRITE(can_split_floor_mod, split_floor_mod)
CORVANE_ELTWISE_REWRITE(can_build_hard_swish, build_hard_swish)
CORVANE_ELTWISE_REWRITE(can_transpose_eltwise, transpose_eltwise)
CORVANE_ELTWISE_REWRITE(can_reshape_eltwise, reshape_eltwise)
// More broadcast runs than the kernels' four (n, h, w, ch): a Tile in front of one operand fills
// one of its broadcast runs, so that run merges with its neighbours.
CORVANE_ELTWISE_REWRITE(can_tile_for_kernel_runs, tile_for_kernel_runs)

#undef CORVANE_ELTWISE_REWRITE

// An operand computed without a batch axis and as wide as the output, which has one (the model
// lines their axes up by position), or narrower with positions that are still the model's axes
// (eltwise_positions_are_model_axes) but other labels than the output's last: a reshape that moves
// no value relabels its producer's tensor onto the output's axes. Run ahead of the batch of one; true when it changed the graph.
bool relabel_batch(AILayer& layer, AIGraph* graph, AILayerFactory* factory);

// A reader of the channels (a convolution, an instance normalisation) whose first input a reduction
// left with the model's samples on CH and its channels behind (samples_on_channels): a reshape that
// moves no value relabels that tensor as the reader reads it (samples_put_on_batch). Run ahead of
// the batch of one; true when it changed the graph.
bool relabel_samples_on_channels(AILayer& layer, AIGraph* graph, AILayerFactory* factory);

// A 2-D window layer whose first input leads with a data axis where the model has its batch
// (leading_axis_is_batch): a reshape that moves no value relabels that axis as the batch
// (leading_axis_put_on_batch). Run ahead of the batch of one; true when it changed the graph.
bool relabel_leading_axis_as_batch(AILayer& layer, AIGraph* graph, AILayerFactory* factory);
// The same for an input holding its spatial axes as D and W (spatial_as_depth_and_width): D
// becomes H.
bool relabel_depth_as_height(AILayer& layer, AIGraph* graph, AILayerFactory* factory);
// The same for an input (BATCH, CH, W) of a batch above one without H (a reduction over H): W
// becomes H, so that the batch of one puts the samples on D, outside the rows.
bool relabel_width_as_height(AILayer& layer, AIGraph* graph, AILayerFactory* factory);
// The same for an input whose channels a reduction took away (channels_reduced_away): its axis 1
// becomes the channels, moved innermost by a transpose in the code.
bool relabel_channels_reduced_away(AILayer& layer, AIGraph* graph, AILayerFactory* factory);

}  // namespace eltwise_rewrites
}  // namespace corvane
