// If nodes whose condition is known at conversion, replaced by the branch they take. Exporters
// write such Ifs where the model branches on a size (torch's LocalResponseNorm on its input's
// rank, a scripted `if x.shape[0] == 1:`); the generated code's sizes are fixed, so once the
// shape arithmetic and constant masks are folded the condition is a constant and one branch is
// the node.
#pragma once

namespace corvane {

class OnnxModel;

// Folds the shape arithmetic (of integer constants too: fold_integer_constants), the float numbers
// of constants a control reads (fold_control_constants) and constant masks,
// then puts in place of each If of the default
// domain whose condition is a constant (a Constant node or an initialiser that is no graph input)
// the nodes of the branch it takes: the branch's tensors and initialisers keep their names where no
// other tensor of the model has them (else they get fresh ones), its reads of the outer graph stay
// bound, its outputs become the If's. Rounds repeat while one is inlined (a nested If, an If whose
// condition the inlined nodes make known). An If whose condition stays unknown is kept, for the
// walk to refuse by name. NotImplementedError for a taken branch with a sparse initialiser;
// InvalidModelError for an If without the branch or whose branch's outputs do not match its own.
//
// A Loop of the default domain whose trip count is such a constant and whose condition stays true
// (not given or a true constant, and the body gives back its condition input or a true constant)
// is unrolled so too, up to kOnnxMaxUnrolledNodes nodes: each step's copy of the body reads the
// step's number, the values the step before carried, and the outer graph; the last step's carried
// values become the Loop's outputs, and each scan output stacks the steps' values along a new first
// axis (Unsqueeze, Concat). A Loop whose condition is computed at run time (in the body, or the
// one it starts with) and that has no scan outputs is unrolled over its trip count, or over the
// steps a counter its condition bounds allows (torch writes the largest int64 as the trip count):
// every step is computed, a running AND of the conditions says which ran, and a Where keeps the
// carried values of the last step that ran (exact). Another Loop is kept, for the walk to refuse
// by name.
//
// A Scan whose scan inputs' number of steps is known (below opset 9, with sequence lengths not
// given or constants equal to it) is unrolled so too: each step's body reads the states the step
// before gave and its slice of each scan input (Gather, or Squeeze of an axis of one) along the
// input's axis, from the end in reverse; each scan output stacks the steps' values along its axis
// (the first step last in reverse); below opset 9 the body runs per sample of the batch axis.
//
// An If whose condition stays unknown once nothing else is inlined has both branches put in and
// each output made a Where of the condition between them (ONNX operators have no side effects).
// NotImplementedError naming the node when its branches' outputs are not known, or differ, in
// shape or element type, or have fewer axes than the condition.
void inline_known_branches(OnnxModel& model);

// The most body nodes a Loop's unrolling makes.
inline constexpr int kOnnxMaxUnrolledNodes = 4096;

}  // namespace corvane
