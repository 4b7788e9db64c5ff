// ONNX nodes over a fixed batch above one whose layer cannot span the samples, rewritten before the
// walk into nodes whose layers compute the same values over the batch held as a data axis:
// - a LayerNormalization that normalises over the batch axis too (axis 0 of an input whose first
//   axis holds more than one) runs over the input reshaped to one row [1, N], its constant Scale
//   and B broadcast to the normalised shape and flattened the same way, and the row reshaped back
//   (the Mean and InvStdDev outputs reshaped to their [1, ...] shapes);
// - a Concat along axis 0 of three-axis inputs of different first axes (a batch of two beside a
//   batch of one) runs on the inputs given a second axis of one, [N, 1, A, B], reshaped back;
// - a Gather along axis 0 by a constant matrix of indices runs by the flattened indices, its
//   output reshaped to the node's (the samples picked in the same order);
// - a Transpose that moves the first axis of an input holding more than one there and an axis of
//   one elsewhere (a sequence-first [T, 1, C] turned batch first) runs on the input reshaped with
//   its axes of more than one behind a leading one, permuted with that one kept first, and
//   reshaped to the node's output: the same bytes, no batch moved;
// - a MatMul of a sequence-first [T, 1, K] by a constant [K, M] runs on the rows [T, K], its
//   product reshaped to [T, 1, M].
#pragma once

namespace corvane {

class OnnxModel;

// Rewrites those nodes of the default domain in place (types rescanned when one changed); a node
// whose shapes are not all known, or whose Scale or B is not an initialiser, is left as it is (its
// layer's refusal stands).
void spell_out_batch_spanning_nodes(OnnxModel& model);

}  // namespace corvane
