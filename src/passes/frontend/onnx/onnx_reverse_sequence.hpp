// An ONNX ReverseSequence (each batch entry's first sequence_lens[b] elements along time_axis
// reversed, the rest kept) with constant lengths is rewritten before the walk into the Slice and
// Concat nodes it is made of: when every length is the same, one reversing Slice of the whole
// tensor (step -1) and a Slice of the kept tail; otherwise that pair per batch entry, joined
// along batch_axis. The copy is exact (data movement only), whatever the element type.
#pragma once

namespace corvane {

class OnnxModel;

// Rewrites every ReverseSequence of the default domain with constant lengths in place (types
// rescanned when one changed); one whose lengths come at run time stays for its layer class.
// NotImplementedError naming the file and node for an input of unknown shape; InvalidModelError
// for axes other than 0 and 1 (the operator's only forms), lengths of another count than the
// batch or outside [0, time steps].
void spell_out_reverse_sequences(OnnxModel& model);

}  // namespace corvane
