// torch exports a quantised average pool that counts its padding as a Pad of zeros before an
// AveragePool without pads (a Pad of no sizes at all when the pool has none). Folded into the
// pool, a QDQ pool meets its dequantisation and quantisation as in a clean QDQ model and runs on
// the codes, as ONNX Runtime computes it; left as a layer, the pad and the pool ran in float
// between conversions, a step off ONNX Runtime on some outputs.
#pragma once

namespace corvane {

class OnnxModel;

// A Pad of the default domain in constant mode whose sizes and value are constants (no value, or
// zero) and whose output is no graph output: of no size on any axis, its readers read its input;
// otherwise, padding only the spatial axes and read only by one AveragePool (its data) of no pads,
// no auto_pad and ceil_mode 0, the pool takes the sizes as its pads with count_include_pad 1 and
// reads the Pad's input. The same values either way. Types rescanned when a node changed.
void fold_pads_into_average_pools(OnnxModel& model);

// A Pad of the default domain whose constant pads hold a negative size (torch's F.pad with
// negative values: a crop) becomes a Slice that cuts those elements, then (when some size is
// positive) the Pad of the positive sizes alone, in the node's mode, reading the cut tensor.
// InvalidModelError naming the file and node for a crop of a whole axis. Types rescanned when a
// node changed.
void crop_negative_pads(OnnxModel& model);

}  // namespace corvane
