// Where a TFLite model's integer kernels compute otherwise than the real arithmetic an ONNX
// export writes. The 16x8 convolutions and fully connected layers requantise their 64-bit sums
// with a multiplier of 15 significant bits, up to one part in 2^16 off the real one: that moves
// results by up to half a code at the ends of the int16 range (one code off in some 5% of them),
// a step a later layer of a high gain multiplies; the export computes that multiplier.
#pragma once

#include "irs/objects/layer/onnx_export.hpp"

namespace corvane {

// Where `layer` is such a layer of a model other than an ONNX one and its records hold one Conv,
// ConvTranspose or Gemm node with its bias, that node's output goes through a Mul by the ratio of
// the framework's multiplier to the real one, per output channel (one value where the weights
// have one scale). Otherwise the records are left as they are.
void apply_kernel_multipliers(const AILayer& layer, OnnxTensorNode& records);

}  // namespace corvane
