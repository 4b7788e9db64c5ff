// A TFLite join (a pack, a concatenation) of an unpack's samples, which hold no batch, beside
// tensors that hold the batch at the same positions: TFLite reads the inputs by position. And a
// TFLite plane whose two positions an unpack of five axes left under other labels.
#pragma once

#include <cstdint>
#include <optional>

#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class AILayerFactory;
class Context;
enum class OptimizationObjective : std::uint16_t;

// Inputs of one rank, some without a batch (an unpack along the batch gives (H, W, CH) where the
// rank names (BATCH, H, CH)) and the rest all of one map that leads with the batch, their sizes
// alike at every position but at most one (a concatenation's axis): channels last, the positions
// hold the same bytes under either labels, and the join reads every input under the batch
// holders' labels, which this gives. Nullopt when the inputs are not of this form, or, with
// `past_first`, when every input without the batch carries the holders' labels behind its first
// axis (the concatenation relabels that first axis alone, Concat's batch_above_one_relabelled).
std::optional<ShapeMap> batch_holder_labels(const ShapeList& inputs, bool past_first = false);

// Whether the concatenation `layer` of `inputs` reads inputs without a batch under the batch holders'
// labels: a TFLite graph's, or a channel-last ONNX graph's where a holder computed at run time (not
// a constant, `constant` by input) has a batch above one (a reshape's samples beside a tensor read
// without a batch, whose first axis holds them as data): ONNX lines the inputs up by position too.
// A constant takes the data's labels itself.
bool concat_reads_batchless_by_position(const AILayer& layer, const AIGraph* graph, const ShapeList& inputs,
                                        const std::vector<bool>& constant);

// The inputs of an ONNX join (`layer`'s model rank, channel-last graph) where some are held with
// axes of one in front of the model's (an element-wise node lined a vector up under a batch of
// one, and an Unsqueeze kept it) beside one computed at run time that holds a batch above one:
// those front axes hold no byte, so such inputs are given without them, and then hold no batch
// (the rows of a [4, 1] as (H: 4, CH: 1) beside a transpose's (BATCH: 4, CH: 1)), which the join
// lines up by position as any input read without a batch. Nullopt when the inputs are not so.
std::optional<ShapeList> join_inputs_at_model_rank(const AILayer& layer, const AIGraph* graph, const ShapeList& inputs,
                                                   const std::vector<bool>& constant);

// Each input of `layer` that the layer's input shapes give without a batch takes `batch_holder_labels`
// through a reshape that moves no byte, put in front of the layer (the batch of one is then added
// alike to every input). TFLite graphs only, and a concatenation (`past_first`) that
// concat_reads_batchless_by_position names; whether anything changed.
bool relabel_batchless_inputs(AILayer& layer, AIGraph* given, AILayerFactory* factory, bool past_first);

// The batch-of-one rewrite of such a join: asked as any layer is; the inputs without a batch are
// relabelled first (the pass then visits the new reshapes), then the layer's own rewrite runs
// (a pack's inputs, a concatenation's with `past_first`).
bool join_wants_batch_one(AILayer& layer, const AIGraph* graph, AILayer* wrapper, Context* context,
                          const OptimizationObjective* objective);
bool pack_add_batch_one(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer* wrapper);
bool concat_add_batch_one(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer* wrapper);

// Whether a TFLite tensor of four axes, channels last behind a batch, holds its two middle
// positions under other labels than H and W (an unpack of a five-axis tensor along H leaves
// (BATCH, D, W, CH)): a 2-D window layer of the model reads them by position, as H and W.
bool plane_labelled_otherwise(const AIShape& shape);
// The same for the input `shape` of `layer`, a TFLite graph's (another format's labels are its own).
bool tflite_plane_labelled_otherwise(const AILayer& layer, const AIShape& shape);
// Such a shape as that layer reads it: (BATCH, H, W, CH), the same bytes.
AIShape plane_on_height_and_width(const AIShape& shape);
// A reshape that moves no byte in front of input 0 of `layer` (a TFLite graph's) where its input
// shape is `plane_labelled_otherwise`, relabelling it so; whether anything changed.
bool relabel_plane(AILayer& layer, AIGraph* given, AILayerFactory* factory);
// The batch-of-one rewrite of a data-movement layer that reads such a plane by position (space to
// depth, depth to space, space to batch): the plane is relabelled first (the pass then visits the
// new reshape), then the base's rewrite runs. `reads_plane` tells whether the layer's input is one.
bool plane_reader_wants_batch_one(bool reads_plane, AILayer& layer, const AIGraph* graph, AILayer* wrapper,
                                  Context* context, const OptimizationObjective* objective);
bool plane_reader_add_batch_one(bool reads_plane, AILayer& layer, AIGraph* graph, AILayerFactory* factory,
                                AILayer* wrapper);

}  // namespace corvane
