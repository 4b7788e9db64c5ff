// ONNX operators without a layer of their own that other operators express (most are defined as
// functions of them), rewritten before the walk into those operators (each a node with a layer):
// - NegativeLogLikelihoodLoss: the target unsqueezed to (N, 1, d...), the input's element of that
//   class gathered along axis 1 (GatherElements) and negated, times the class weight (Gather) when
//   given; an ignore_index masks both to zero (the target read as class 0 there, so the gathers
//   stay in range). "none" keeps (N, d...), "sum" sums every element, "mean" divides the sum by
//   the summed weights (1 an element without weights, 0 where ignored), or takes the plain mean
//   when neither weights nor ignore_index are given;
// - SoftmaxCrossEntropyLoss: LogSoftmax along axis 1 (its second output, when used), then that
//   loss of the log-probabilities (two-axis scores only before opset 13, where LogSoftmax
//   flattens the axes from 1 on);
// - Celu: alpha * Elu(x / alpha) (Elu of alpha 1), or Elu alone for alpha 1;
// - Shrink: Where(x < -lambd, x + bias, Where(x > lambd, x - bias, 0));
// - MeanVarianceNormalization: (x - mean) / (sqrt(mean(x^2) - mean^2) + 1e-9) over its axes;
// - BatchNormalization of training_mode 1 (float, known shape): (x - mean) / sqrt(var + epsilon)
//   * scale + B by the batch's mean and biased variance over every axis but 1 (ReduceMean), and
//   its running mean and var outputs, when read, the given ones * momentum + the batch's *
//   (1 - momentum);
// - IsNaN: Not(Equal(x, x)); IsInf: Equal(Abs(x), inf), or x equal to the one infinity asked for.
//   A test of a float32 tensor Cast to double (torch's nan_to_num) reads the float32 values, and
//   the Cast goes when nothing else reads it.
// The operators' axes are attributes before opset 13 (18 for ReduceMean): the nodes made follow
// the model's opset. A node whose element types are not known, or of a form not listed (integer
// Shrink or Celu), is left as it is: the walk refuses it by name.
#pragma once

namespace corvane {

class OnnxModel;

// Rewrites those nodes of the default domain in place (types rescanned when one changed).
// InvalidModelError naming the file and node for a reduction other than none, mean or sum.
// With `training_layers` (the developer mode's on-device learning layers) SoftmaxCrossEntropyLoss
// is left to its own layer, which checks its labels and exports as one node.
void spell_out_function_operators(OnnxModel& model, bool training_layers = false);

}  // namespace corvane
