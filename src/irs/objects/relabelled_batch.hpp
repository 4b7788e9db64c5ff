// A model's fixed batch above one in a network that computes one sample a run: the batch-of-one
// rewrite makes it a data axis right behind a batch of one (AIShape::add_batch_one), and only
// the layers whose kernels compute that axis take it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/ai_shape.hpp"

namespace corvane {

class AILayer;

// The label a batch above one takes: the first of H, D, E, T that the shape lacks and that lies
// outside all its axes in the code's innermost-first layout (the bytes keep their order); none
// when there is no such axis.
std::optional<AIShapeMap> old_batch_axis(const AIShape& shape);
// Whether `a` is one of the labels old_batch_axis gives (H, D, E, T): H where the model's
// sample has no height (a channel-first (N, C, W) left by a reduction over H).
bool may_label_batch(AIShapeMap a);
// Whether `a` is a label the tensors count into n where it lies outside the other axes: D, E or T
// (a model batch above one, or the outer axes of six). An H never is: the kernels read it as a
// row of the one sample, even where it holds the samples.
bool n_label(AIShapeMap a);
// Whether axis 1 of the model-view `axes` is such a label right behind the batch of one: D, E or
// T, or H in front of the channels and another axis (a real height never precedes the channels
// in the model's view; that H holds the samples of an (N, C, W) left by a reduction over H).
bool relabelled_batch_behind(const ShapeMap& axes);

// Whether axis `a` of `shape` lies in its tensor record's n: a D, E or T axis with only the batch
// and other such axes outside it (the generated tensors count those into n, which the kernels
// loop); a layer whose kernel loops n takes such an axis whole.
bool folded_into_n(const AIShape& shape, AIShapeMap a);

// The channel position of a tensor whose model batch above one became a data axis behind a batch
// of one, the channels after it: 2 for (BATCH, D, CH, H, W), the model's (N, C, H, W). The model's
// channel-first order keeps the channels behind the samples, not behind the batch of one. None for
// any other shape (the channels first or last, or behind an axis that is no such batch).
std::optional<std::size_t> channel_behind_samples(const AIShape& shape);

// Whether a channel-first `shape` of three axes or more holds no batch and leads with CH: a
// reduction without keepdims dropped the model's batch, leaving its samples on CH and its channels
// on the axis behind, where a layer reading the channels from CH would take the wrong axis.
bool samples_on_channels(const AIShape& shape);
// Such a shape as its reader takes it: the same sizes, labelled as an ONNX graph input of its rank
// (BATCH, CH, then H; H, W; or D, H, W): (CH 3, D 2, H 4, W 4) becomes (BATCH 3, CH 2, H 4, W 4).
AIShape samples_put_on_batch(const AIShape& shape);

// Whether `shape` is a (BATCH, CH, W) of a batch above one without H (a reduction over the H of
// an (N, C, H, W)): the batch of one would put its samples on H, where a reader of every axis but
// the channels takes them for rows of one sample.
bool samples_beside_width_only(const AIShape& shape);
// Such a shape with W named H: (BATCH 2, CH 5, W 6) becomes (BATCH 2, CH 5, H 6); the batch of one
// then puts the samples on D, outside the rows.
AIShape width_put_on_height(const AIShape& shape);

// Whether a channel-first `shape` holds its two spatial axes as D and W (or D and H), behind the
// channels: a reduction without keepdims dropped H (or W) of a five-axis tensor (N, C, D, H, W). The
// code holds that D outside W (or H) as it would an H outside a W (the same bytes), which a 2-D
// window layer slides over.
bool spatial_as_depth_and_width(const AIShape& shape);
// Such a shape as that reader takes it: (BATCH 1, CH 4, D 2, W 6) becomes (BATCH 1, CH 4, H 2, W 6),
// (BATCH 1, CH 4, D 2, H 6) too.
AIShape depth_put_on_height(const AIShape& shape);

// Whether `shape` is a channel-first (BATCH, D, H, CH) or (BATCH, D, H, W): a reduction without
// keepdims dropped the channels of a five-axis tensor (N, C, D, H, W), naming its innermost axis
// CH for the code (or keeping the model's names in an export). A reader of the model's
// (N, C, H, W) takes its axis 1, that D, as the channels.
bool channels_reduced_away(const AIShape& shape);
// Such a shape as that reader takes it, the model's positions: (BATCH 1, D 3, H 4, CH 5) becomes
// (BATCH 1, CH 3, H 4, W 5).
AIShape channels_put_behind_batch(const AIShape& shape);

// Whether a channel-last `shape` of four axes holds no batch and leads with a data axis (D, E or T)
// before H, W and CH: the samples of an unpacked batch packed along another axis name their output
// so. A 2-D window layer of the model reads that leading axis as its batch, by position.
bool leading_axis_is_batch(const AIShape& shape);
// Such a shape as that reader takes it: (D 1, H 2, W 2, CH 3) becomes (BATCH 1, H 2, W 2, CH 3).
AIShape leading_axis_put_on_batch(const AIShape& shape);

// Where each of (batch, samples, channels, height, width) is in `shape`: exactly these five axes,
// its batch of one, the samples of a model batch above one held as D, E or T. None for any other
// shape. A 2-D window layer runs on such data with the samples put back on the batch.
std::optional<std::vector<std::int64_t>> samples_behind_batch(const AIShape& shape);

// The permutation that moves axis `from` of `rank` axes to position `to`, the others keeping their
// order.
std::vector<std::int64_t> axis_moved(std::size_t rank, std::size_t from, std::size_t to);

// A layer's axis given as a position of the model's shape (negative: from the end), on its first
// input once the batch of one has been added: a batch above one made a data axis puts one axis in
// front of the model's, so a position from the start moves by one; else it stays.
std::int64_t position_after_batch_one(std::int64_t p, const AIShape& before, const AIShape& after);

// The label of the axis at position `p` (negative: from the end) of `in`, the first input of
// `layer`; InvalidModelError naming `kind` and the layer when `in` has no such position.
AIShapeMap axis_at_position(const AILayer& layer, const std::string& kind, std::int64_t p, const AIShape& in);

// After the batch-of-one rewrite of `layer`, whose axis is the attribute "orig_axis", a position
// of its first input (`old_inputs`: the inputs before the rewrite): moves that position past an
// added axis and sets "ir_axis" to the label now there, which it returns; nullopt when nothing
// moved. InvalidModelError naming `kind` when the position falls outside the new shape.
std::optional<AIShapeMap> move_orig_axis_past_batch_one(AILayer& layer,
                                                        const std::vector<std::shared_ptr<AIShape>>& old_inputs,
                                                        const std::string& kind);

// The axis a kernel of (n, h, w, ch) tensors reads for axis `a` of `shape`: the batch for an outer
// axis alone in n (folded_into_n), else `a`; NotImplementedError naming `layer` when that axis
// shares n with another of more than one element.
AIShapeMap kernel_axis_for(const AIShape& shape, AIShapeMap a, const std::string& layer);

// The check of a layer whose kernel reads its input as (n, h, w, ch) tensors and loops n:
// NotImplementedError "<who>: the <axis> axis of its input <shape> has no place in the kernel's
// (n, h, w, ch) tensors" for an axis other than the batch, H, W and CH that holds more than one
// element and lies outside the tensors' n (folded_into_n).
void refuse_axes_outside_nhwc(const AIShape& input, const std::string& who);

// Whether `layer`'s kernels compute a model batch made the data axis `label`: an input (its
// buffer holds the whole tensor), Gemm, Dense, Pack and Unpack with it along h or w (inside their
// kernels' (n, h, w, ch) tensors, which have no place for D, E or T), SpaceToBatch and
// BatchToSpace with any label (their record carries the batch); element-wise layers, activations,
// convolutions and pools, and the data movement, reduction and normalisation layers whose kernels
// loop n (ai_layer.cpp lists them).
// `input`: the position at which the layer reads the tensor; a layer of one data input reads its
// sizes, indices or axes at the others, where a batch is no batch.
bool takes_relabelled_batch(const AILayer& layer, AIShapeMap label, int input = 0);

// Whether `layer`'s first input or output holds several samples in its tensors' n (a D, E or T
// axis above one): the lite kernels of windowed layers compute one sample, so such a layer keeps
// the legacy kernel, which loops n, on the lite interface as well.
bool holds_samples_in_n(const AILayer& layer);

}  // namespace corvane
