// Shape arithmetic of an ONNX graph folded before the walk. The generated code's sizes are fixed,
// so a Shape of a tensor whose sizes the model states (or shape inference finds) is a constant;
// the integer nodes that compute only from such constants (and from stored integer tensors) are
// folded with it: Slice, Gather, Concat, Squeeze, Unsqueeze, Reshape, Identity, Cast to an
// integer type, Size, Range, Add, Sub, Mul, Div (exact, or of non-negative operands), Max, Min,
// Mod, Neg, Abs and ConstantOfShape. A round of folds can make more sizes known (a Slice by folded
// bounds): rounds repeat while one folds.
// Each becomes a Constant node writing the same tensor, so a reshape target, a reduction's axes
// or a graph output computed that way is a value, as an exporter that folded them would write.
// Nothing that reads a graph input's values is folded: such a value stays known at run time only.
//
// Dropout in its inference form (no training_mode input) of operator set 12 on writes its mask
// too: that mask is all true, a Constant of the data's sizes when they are known. A Dropout whose
// stored training_mode is false, or whose stored ratio is 0, is that inference form.
// EyeLike reads only its input's shape: of a known 2-D shape it is a Constant too.
#pragma once

namespace corvane {

class OnnxModel;

// Rounds of folding (each infers the shapes and folds at least one node or ends the folding). A
// padded window partition takes two rounds per block, whose sizes the next block's pad reads:
// Swin's 18-block stage takes 52 rounds. A model that still folds after them is refused
// (NotImplementedError naming the file) rather than left with sizes no layer can read.
inline constexpr int kMaxShapeFoldRounds = 1024;

// Rewrites those nodes of the default domain in place (types rescanned when one changed). A node
// whose form is not folded (a value too large, an inexact division of a negative) is left as it is.
void fold_onnx_shape_arithmetic(OnnxModel& model, int max_rounds = kMaxShapeFoldRounds);

// The same folds, and Transpose, of integer nodes whose operands are all known, stored or Constant
// ones too (torch's Pad sizes, built from a ConstantOfShape of int64 zeros, a Concat, a Reshape, a
// Slice, a Transpose and a Cast): a tensor they size then has known sizes. Run where a size
// decides an If or a Loop, not on every model.
void fold_integer_constants(OnnxModel& model, int max_rounds = kMaxShapeFoldRounds);

// The numbers a Loop's trip count or first condition, or an If's condition, is computed from,
// where they are constants alone: float Add, Sub, Mul, Div, Max, Min, Neg, Abs, Ceil, Floor, Relu
// and Cast (and Identity) become Constants of their value, each in its own element type as ONNX
// Runtime computes it (the expansion of Range casts (limit - start) / delta, ceiled, to its trip
// count). Only the nodes such a control reads, directly or through others, are folded; a NaN, or a
// float cast to an integer it does not fit, is left as a node. Whether a node was folded.
bool fold_control_constants(OnnxModel& model);

// A boolean mask computed from constants alone (a comparison, Not, And, Or, a Cast to bool, a
// Where of float or bool values: torch's causal mask, a triangle of ones of the sequence's size
// compared with 1) becomes a Constant of its value, as an exporter that folded it would write, so
// that a Where reading it takes a constant condition. A graph output stays a node.
void fold_constant_masks(OnnxModel& model);

// A NonZero of a constant (a stored or Constant tensor: torch's `x[:, mask]` of a registered
// boolean buffer writes NonZero, Transpose, Squeeze and Gather) becomes a Constant of its int64
// indices, [rank, count]: the Gather behind then takes constant indices. A scalar, a tensor with
// no element not zero (an empty result) or one of more than 2^20 elements stays a node, which the
// walk refuses by name. An Expand of a constant to a known shape that a NonZero reads folds first
// (torch's masked_select of a constant mask expands it to the data's shape).
void fold_constant_nonzeros(OnnxModel& model);

// A Unique or a NonMaxSuppression whose inputs are all constants (stored or Constant tensors)
// becomes Constants of its outputs, as ONNX Runtime computes them: Unique's distinct values (or
// slices along its axis), sorted or in the order first seen, their first indices, the inverse
// indices and the counts; NonMaxSuppression's [count, 3] int64 (batch, class, box) of the boxes kept,
// class by class in falling score (equal scores by box index), in float32 as ONNX Runtime tests
// overlap. A NaN, an empty result, an iou_threshold outside [0, 1] or a form these do not read
// stays a node, which the walk refuses by name.
void fold_constant_value_sized(OnnxModel& model);

// A reduction (ReduceSum, Mean, Prod, Max, Min, L1, L2, SumSquare, LogSum, LogSumExp) of a
// float, int32 or int64 input (int8 and uint8 for Max and Min) of known sizes holding no element,
// whose output holds some (the empty axes reduced), becomes a Constant of ONNX Runtime's value for
// no element: 0, 1 for the product, -inf for the maximum and the logarithms, +inf for the minimum
// (the mean too is 0), an integer type's lowest and highest value for the infinities; the nodes
// that computed its input for it alone go with it. An output of no element stays (the walk
// refuses it by name).
void fold_empty_reductions(OnnxModel& model);

// An int64 constant holding INT64_MAX, -INT64_MAX or INT64_MIN (a stored tensor or a Constant node)
// read as a number, by a comparison, arithmetic or a Where, or itself a graph output:
// NotImplementedError naming the node and the value (the code holds it as int32's extreme, which
// compares and adds otherwise). Read as a bound (Max, Min, Clip, Slice) it stays.
void refuse_int64_extremes_read_as_numbers(const OnnxModel& model);

// A Concat input of known sizes holding no element (an axis of 0: a stored empty tensor, a Slice
// past the end) adds nothing: it is dropped where another input holds elements, and the nodes
// that computed it for that Concat alone go with it. A graph input stays (the walk refuses an
// empty one by name); a Concat of empties alone (no graph input among them) is refused naming it
// (NotImplementedError).
void drop_empty_concat_inputs(OnnxModel& model);

// Where a ScatterND is, the nodes of constant values alone (Constant nodes, stored index tensors)
// become Constants of their value: torch writes a slice assignment into a tensor of zeros
// (torchvision's shifted-window attention mask, `new_zeros` then slices set) as ScatterNDs of
// Shape, Range, Expand, Where and Slice nodes. Data movement, Range, comparison, Where, and
// Add, Sub, Mul of one type are folded; stored float tensors (weights) are left to the walk.
void fold_constant_tensors(OnnxModel& model);

}  // namespace corvane
