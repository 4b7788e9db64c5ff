// The ONNX window generators (HannWindow, HammingWindow, BlackmanWindow) and MelWeightMatrix
// compute a tensor from scalars alone: with constant scalars the import replaces each by a
// Constant node holding its values, so no layer computes them. Their scalars set the output's
// shape, so a scalar given as a graph input (or computed from one) is refused by name.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

class OnnxModel;

// The generalised cosine window of `size` points: a0 - a1 cos(x) + a2 cos(2x), x = 2 pi k / N,
// N = size when periodic, size - 1 otherwise (a window of one point is 1).
std::vector<double> onnx_cosine_window(std::int64_t size, bool periodic, double a0, double a1, double a2);

// The [dft_length / 2 + 1, num_mel_bins] matrix of triangular filters, row-major, as the
// operator's definition computes it (bins at floor((dft_length + 1) f / sample_rate) of the
// mel-spaced frequencies, each triangle peaking at 1).
std::vector<double> onnx_mel_weight_matrix(std::int64_t num_mel_bins, std::int64_t dft_length,
                                           std::int64_t sample_rate, double lower_edge_hertz,
                                           double upper_edge_hertz);

// Rewrites every such node of the default domain whose inputs are constants (initialisers no
// graph input replaces, Constant nodes) into a Constant node (types rescanned when one changed).
// NotImplementedError naming the file, the node and the input for a scalar that is a graph input
// or computed at run time, and for an output type other than float32, float16 or double;
// InvalidModelError for values the operators' definitions reject (a size below 1, fewer than one
// mel bin, edges not increasing from 0, a filter past the spectrum's last bin). A DFT or STFT
// stays for its layer, but a dft_length, axis, frame_step or frame_length that is not a
// constant is refused the same way (NotImplementedError naming the input).
void fold_signal_constants(OnnxModel& model);

}  // namespace corvane
