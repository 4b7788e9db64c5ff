// What the ONNX exports of the recurrent layers in the operator's layout (LSTM, GRU, RNN) write
// alike: the operator's name of an activation and each output after the node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"

namespace corvane {

// The ONNX operator's name of the activation `name` (sigmoid -> Sigmoid, ...); an activation it
// has no name for is NotImplementedError naming `what` (the layer) and the activation.
std::string onnx_recurrent_activation(const std::string& name, const std::string& what);

// One output `name` of a recurrent node: its operator's sizes `dims` (the sequence when
// `sequence`, else a last state), `held` the layer's output shape (null when there is none).
// Appends the name the node writes to `node_outputs`, what follows the node to `after` (a
// Transpose back to batch first when `batch_first`; a Reshape to the held sizes where those have
// one more axis, or, in a channel-first graph, to the channel-last view then a Transpose to the
// export's), initialisers and the graph output to `out`.
void write_recurrent_onnx_output(OnnxTensorNode& out, std::vector<std::string>& node_outputs,
                                 std::vector<onnx::NodeProto>& after, const std::string& name, bool sequence,
                                 std::vector<std::int64_t> dims, const AIShapePtr& held, bool channel_first,
                                 bool batch_first);

}  // namespace corvane

namespace corvane {

// A Keras recurrent layer's inputs besides its sequence, as the export writes them into the node.
struct RecurrentOnnxExtras {
    // The given initial states (h, then c for an LSTM), each any shape of batch x units values;
    // empty for zeros.
    std::vector<std::string> initial_states;
    // The per-step mask, batch x steps values (batch first, nonzero where a step is kept), or empty.
    std::string step_mask;
    bool zero_masked_output = false;
};

// Writes the initial states of `extras` into the node's initial_h (and initial_c) inputs,
// reshaped to the operator's (1, batch, units). `states` is 1 (GRU, RNN) or 2 (LSTM).
void add_recurrent_initial_states(OnnxTensorNode& out, onnx::NodeProto& node, const std::string& base,
                                  const RecurrentOnnxExtras& extras, int states, std::int64_t batch, std::int64_t units);

// Replaces the one-direction recurrent `node` (X time first, its outputs Y, Y_h[, Y_c] as the
// operator gives them) by a Scan over the steps whose body runs the node for one step from the
// carried states and keeps them where the step is masked, as Keras does: the step's output is the
// new state where kept, else the last kept step's output (zeros before any; always zeros with
// zero_masked_output), Y_h the last output, Y_c the last cell state. A backward node scans from the
// last step and gives Y in the order the steps ran (not reversed after, unlike the node's).
void write_masked_recurrent_scan(OnnxTensorNode& out, onnx::NodeProto node, const std::string& base,
                                 const RecurrentOnnxExtras& extras, int states, std::int64_t batch, std::int64_t steps,
                                 std::int64_t features, std::int64_t units, bool backwards);

}  // namespace corvane

namespace corvane {

// In a channel-first graph a Keras layer's sequence arrives in the export's view of its axes (the
// channel ahead of the steps): a Transpose back to its channel-last axes, (batch, steps, features),
// is appended to `out` and `tensor` renamed to it. The shape the node then reads (`held` itself
// where nothing moved).
AIShape recurrent_input_channel_last(OnnxTensorNode& out, std::string& tensor, const AIShape& held,
                                     const std::string& base, bool channel_first);

// The other way for the outputs: each output of `out` whose held shape the export views with the
// channel moved is transposed from the channel-last axes the node gives into that view.
void recurrent_outputs_to_export_view(OnnxTensorNode& out, const ShapeList& held, bool channel_first);

}  // namespace corvane

namespace corvane {

class AILayer;

// Whether any value of `tensors` is nonzero, as the boolean scalar "<prefix>any" it returns: the
// largest magnitude over all of them above 0 (the nodes of tensor k named "<prefix><labels[k]>_...").
std::string add_any_nonzero(OnnxTensorNode& out, const std::string& prefix, const std::vector<std::string>& tensors,
                            const std::vector<std::string>& labels);

// A stateful layer's kept states (h, then c for an LSTM) as graph inputs `<layer>_state_h`
// (`_state_c`) of (batch, units) each, the run's start: they become `extras`' initial states. With
// initial states given as well (a Keras 2 model), the run starts from the kept ones when any kept
// value is nonzero, else from the given ones, as tf.keras decides it at each call; `peers`, the
// kept-state inputs of the other cells of its stack (stacked_state_inputs), count with its own.
void add_recurrent_state_inputs(OnnxTensorNode& out, RecurrentOnnxExtras& extras, const std::string& layer,
                                const std::string& base, int states, std::int64_t batch, std::int64_t units,
                                const std::vector<std::string>& peers = {});

// The kept-state inputs of the other cells of the stack `cell` is in (see stacked_state_refs), in
// cell order; none outside such a stack.
std::vector<std::string> stacked_state_inputs(const AILayer& cell, const AIGraph* graph);

// The run's final states `finals` (h, then c; any shape of batch x units values) as graph outputs
// `<layer>_state_h_out` (`_state_c_out`) of (batch, units), for the caller to feed into the next run.
void add_recurrent_state_outputs(OnnxTensorNode& out, const std::vector<std::string>& finals, const std::string& layer,
                                 const std::string& base, std::int64_t batch, std::int64_t units);

}  // namespace corvane
