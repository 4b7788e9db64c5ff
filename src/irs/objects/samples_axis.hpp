// Where a model's fixed batch above one went: the batch-of-one rewrite makes it a data axis right
// behind a batch of one, which the shape alone cannot tell from a depth of the model's own. The
// rewrite notes the label on each layer whose output held such a batch, and the layout
// transposes at the network's edges read it back (the samples stay outermost in both layouts).
#pragma once

#include <cstddef>
#include <optional>

#include "irs/objects/ai_shape.hpp"

namespace corvane {

class AIGraph;
class AILayer;

// The attribute, any layer's: per output port the label the batch took, none where it held none.
inline constexpr const char* kSamplesAxesAttribute = "samples_axes";

// The attribute of a network input read without a batch axis whose first axis, held as the
// height of (1, H, W, CH) or (1, H, CH), is the samples of the model's tensor of three or two
// axes: noted_samples reads it as a batch held as that height.
inline constexpr const char* kLeadingRowsAttribute = "leading_rows_samples";

// The axis of output `port` of `layer` (model view) that holds the model's batch above one: the
// label noted by the batch-of-one rewrite while the shape still has it right behind a batch of
// one, with more than one element; none otherwise.
std::optional<AIShapeMap> samples_axis(const AILayer& layer, int port);

// The label of the axis of output `port` of `layer` that holds the model's batch above one, read
// back through the graph: a noted layer's own note (none where it gave no batch above one), for
// a layer without a note (one a later rewrite made) the note of a layer it reads from through
// unnoted layers other than reshapes, with the same label of the same size right behind a batch
// of one. A [N, C] batch held as a height counts too.
std::optional<AIShapeMap> noted_samples(const AIGraph& graph, const AILayer& layer, int port);

// The same for a network input's or output's layout transpose in `graph`, the samples held as a
// depth (folded_into_n) or as the height of (1, H, W, CH), in a channel-last or a channel-first
// graph alike.
std::optional<AIShapeMap> edge_samples_axis(const AIGraph& graph, const AILayer& layer, int port);

// For a layer whose kernel loops a model batch above one itself, no batch rewrite noting it (an
// ONNX recurrent layer on the operator's own layout): the model-view axis of output `port`
// holding those samples, outermost in the model's tensor, or an empty inner value where that
// output does not hold them outermost. No answer (empty outer value) for the other layers: the
// batch rewrite's notes tell (recurrent_layer.cpp).
std::optional<std::optional<AIShapeMap>> kernel_samples_axis(const AILayer& layer, int port);

// `shape` (batch of one, samples axis, ...) with its channels moved right behind the samples:
// the model's channel-first order, (N, C, H, W) for a model's (N, H, W, C).
AIShape channels_behind_samples(const AIShape& shape);

// One held tensor as the model sees it, for the ONNX writers: where the model's batch above one
// sits in the shape the export holds, and the held axes in the model's own order. Each writer
// reads this one answer instead of reading the notes and the labels in its own way.
struct HeldSamplesView {
    // The samples' label and their index in the held shape: BATCH at 0 where the export holds
    // them as its batch, a data axis behind a batch of one otherwise; none where the tensor holds
    // no batch above one.
    std::optional<AIShapeMap> label;
    std::optional<std::size_t> at;
    // Held as the batch: the code's axis that held them, which the layer's constants still name.
    std::optional<AIShapeMap> code_label;
    // Read from the layer's own note (not found through the layers it reads from).
    bool own_note = false;
    // The label the layer's own note gives the port, whatever the held shape now has there.
    std::optional<AIShapeMap> noted;
    // The held shape in the model's axis order: channels last in a channel-last graph; in a
    // channel-first one right behind the batch, or behind samples held right behind a batch of one.
    AIShape model_order;

    bool on_batch() const { return at == std::optional<std::size_t>(0); }
    bool behind_batch_of_one() const { return at && *at >= 1; }
};

// The view of `held` (output `port` of `layer` as the export holds it) in `graph`.
HeldSamplesView held_samples_view(const AIGraph& graph, const AILayer& layer, int port, const AIShape& held);

}  // namespace corvane
