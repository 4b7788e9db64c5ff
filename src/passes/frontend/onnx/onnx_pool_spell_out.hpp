// A pool over three spatial axes runs as two-axis pools between Reshapes: a window one element
// wide on the last two (torch's LocalResponseNorm export: an AveragePool of kernel (size, 1, 1)
// over the channels put in a depth axis) as a pool of the depth and the other two axes taken as
// one; a window on H and W as a pool of the (C * D) planes, followed by the depth's where its
// window has one too (the largest of the largest; the mean of means of equal counts, a window's
// count being the product of its axes'). A global pool runs over the three axes as one.
#pragma once

namespace corvane {

class OnnxModel;

// Rewrites each AveragePool, MaxPool (no Indices output read), GlobalAveragePool or GlobalMaxPool
// of the default domain over a 5-D tensor of known sizes: the two-axis pools above, SAME / VALID
// padding made explicit, ending in a Reshape to the output sizes ONNX defines (ceil mode dropping
// a last window that would start in the end padding). Types rescanned when a node changed. Other
// pools (an empty output, an unknown auto_pad) are left to the pool layer.
void spell_out_depth_only_pools(OnnxModel& model);

}  // namespace corvane
