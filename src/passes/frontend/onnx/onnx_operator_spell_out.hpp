// ONNX operators, or forms of them, without a layer of their own, rewritten before the walk into
// nodes that have one:
// - Size of a tensor whose shape is known: a Constant holding its element count (an int64 scalar),
//   as the generated code's shapes are fixed;
// - CastLike: a Cast to the element type of its second input, which it reads for nothing else;
// - Trilu (a triangle of the last two axes, zeros elsewhere): a Where that takes the input's
//   element where a boolean mask holds and a zero elsewhere. With k a constant (or omitted) the
//   mask is a constant; with k known only at run time it is the comparison of a constant matrix of
//   column-minus-row offsets with k. A Trilu of a constant folds with its Where.
// - QuantizeLinear and DequantizeLinear whose scale or zero point is known only at run time (a
//   graph input, or computed from one): their arithmetic in element-wise nodes, the scale (and zero
//   point) of a per-axis form reshaped to broadcast along its axis. Quantising divides by the
//   scale, rounds half to even, adds the zero point and saturates to the codes' range before the
//   Cast; dequantising casts codes and zero point to float (exact for codes of 16 bits and less),
//   subtracts and multiplies. The codes are plain integers: no format carries that scale;
// - DynamicQuantizeLinear of float data: its function body (the range of x widened to hold 0,
//   the zero point rounded half to even), whose QuantizeLinear then becomes the arithmetic above.
// - ConvInteger of 8-bit codes: a float Conv of the codes less their zero points (the weights'
//   one per output channel along their first axis), cast to int32. The sums are exact while each
//   output adds at most 2^24 / 255^2 products; a larger filter stops by name.
// - MatMulInteger of 8-bit codes: a float MatMul of A less its zero point (one, or one per row)
//   and B less its own (one, or one per column), cast to int32. Constant weights are centred
//   once and bound each column's sums by their own magnitudes; run-time ones by the codes'
//   range. A product whose sums could pass 2^24 (where float sums round) stops by name.
// A node whose shapes or element types are not known is left as it is: the class that lists it
// refuses it by name.
#pragma once

namespace corvane {

class OnnxModel;

// Rewrites those nodes of the default domain in place (types rescanned when one changed).
// NotImplementedError naming the file and node for a Trilu of an input that holds no element, a
// ConvInteger or MatMulInteger whose float sums could round.
void spell_out_operators_in_other_nodes(OnnxModel& model);

}  // namespace corvane

namespace corvane {

// Softmax, LogSoftmax and Hardmax before operator set 13 work on their input flattened into two
// parts at `axis`; where more than one axis of more than one element lies from `axis` on (axis 1 of
// [1, 3, 4, 5]: C*H*W together) and the input's sizes are known and it is not a constant, the node
// becomes a Reshape to [rows, rest], the operator along axis 1 and a Reshape back to the input's
// shape. Types rescanned when a node changed.
void spell_out_flattened_normalisations(OnnxModel& model);

}  // namespace corvane

namespace corvane {

// A Gather of a tensor the model computes, by constant indices, along its first axis where its
// layer could not gather on it: that axis holds one element, is a vector's only one or is picked
// by a matrix of indices. The data becomes [1, axis, inner], gathered along its middle axis by
// the indices read flat and reshaped to the node's output (one index of an axis of one: a Reshape
// alone). Types rescanned when a node changed.
void spell_out_gathers_of_outer_axes(OnnxModel& model);

// A Compress of a constant condition (an initialiser, a Constant node, or a mask the mask fold
// computes from constants alone: a comparison, Not, And, Or, a Cast to bool) and an input of known
// sizes: a Gather of the positions the condition holds true (those within the axis; a condition
// shorter than the axis drops the rest) along `axis`, or along the input read flat when no axis
// is given. A condition true nowhere (an empty output) is left to the walk, which refuses it by
// name. Types rescanned when a node changed.
void spell_out_constant_compresses(OnnxModel& model);

}  // namespace corvane

namespace corvane {

// A Gather of an int8 or uint8 table (an initialiser) whose output only a DequantizeLinear of one
// constant scale (and zero point) reads, not a graph output, becomes that table dequantised, the
// Gather of the real values and a QuantizeLinear on the same scale giving the codes the
// DequantizeLinear reads: the same values, in the form whose codes the import gathers. A table
// quantised per axis keeps its form. Types rescanned when a node changed.
void spell_out_gathers_of_quantised_codes(OnnxModel& model);

}  // namespace corvane

namespace corvane {

// A Gather between a DequantizeLinear and a QuantizeLinear (its output's one reader, not a graph
// output), each of one constant scale and zero point, the two differing: the Gather's output is
// quantised and dequantised on its input's own scale first (exact: each code comes back), so the
// gather moves the input's codes and a requantisation to the output's scale follows. Types
// rescanned when a node changed.
void spell_out_requantised_gathers(OnnxModel& model);

// A constant Pad between a DequantizeLinear and a QuantizeLinear (its output's one reader, not a
// graph output), each of one constant scale and zero point, the two differing, whose value has no
// code of the input's (a value the output's codes may hold): its input is quantised and
// dequantised on the output's scale first (exact: the QuantizeLinear behind rounds each of those
// values back to its code), so the pad writes the value's code on the output's scale. Types
// rescanned when a node changed.
void spell_out_requantised_pads(OnnxModel& model);

}  // namespace corvane

namespace corvane {

// torch's any and all of a bool tensor (all between two Nots): the flags Cast to int64 (or
// int32), their ReduceSum along constant axes (or all), compared Greater than a constant zero,
// the Cast and the ReduceSum each read by the next node alone. The count has no integer kernel;
// whether it is above zero is whether a flag holds: the flags cast to float32, their ReduceMax
// along the same axes (keepdims kept) and Greater than 0.0, the same booleans. Types rescanned
// when a node changed.
void spell_out_flag_counts(OnnxModel& model);

}  // namespace corvane
