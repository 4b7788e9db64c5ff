// A float ONNX Conv whose weights (or bias) are known only at run time (a graph input, or computed
// from one) is rewritten before the walk. With weights of one or two spatial axes it stays one node
// for the kernel that reads its weights from a tensor (computed weights, and those of one spatial
// axis, flattened to (1, count); one spatial axis runs as two, the second of size one; any group),
// unless two-axis weights come from a producer whose layout the kernel cannot tell: that one is
// spelt out in operators that take activations: the data input padded once, then per filter tap
// a strided Slice of it and of the weights, a MatMul and an Add into the running sum, the bias
// added last and the sum reshaped to the node's output; the memory planner keeps the weights live
// until their last tap ran. A float ConvTranspose with run-time weights (one or two spatial axes,
// any group, opset 11 and above) becomes such a kernel Conv of its zero-filled input with the
// weights' channels swapped and taps reversed.
#pragma once

#include <set>
#include <string>

namespace onnx {
class GraphProto;
}

namespace corvane {

class OnnxModel;

// Rewrites every such Conv of the default domain in place (types rescanned when one changed).
// NotImplementedError naming the file and node for a form not built: non-float tensors, a group
// other than 1 with a run-time bias alone or with spelt-out weights, other than one or two spatial
// axes, an unknown shape, a strided or multi-tap filter below opset 10; for ConvTranspose an opset
// below 11.
void spell_out_input_weight_convolutions(OnnxModel& model);

// Tensors computed from a graph input (not an initialiser): known only at run time.
std::set<std::string> onnx_run_time_tensors(const onnx::GraphProto& g);
// Every name the graph uses: initialisers, inputs, value records, nodes and their outputs.
std::set<std::string> onnx_graph_names(const onnx::GraphProto& g);

}  // namespace corvane
