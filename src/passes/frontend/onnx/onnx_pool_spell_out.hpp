// A pool over three spatial axes whose window is one element wide on the last two (torch's
// LocalResponseNorm export: an AveragePool of kernel (size, 1, 1) over the channels put in a depth
// axis) is a pool over the first of them alone: the import runs it as a two-axis pool of the depth
// and the other two axes taken as one, between Reshapes.
#pragma once

namespace corvane {

class OnnxModel;

// Rewrites each AveragePool or MaxPool (no Indices output read) of the default domain over a 5-D
// tensor of known sizes and output sizes, no auto_pad, whose kernel, strides, pads and dilations
// on the last two spatial axes are 1, 1, 0 and 1: a Reshape to (N, C, D, H * W), the pool with
// kernel (k, 1) and the node's depth settings, a Reshape to the node's output sizes. Types
// rescanned when a node changed. Other pools are left to the pool layer.
void spell_out_depth_only_pools(OnnxModel& model);

}  // namespace corvane
