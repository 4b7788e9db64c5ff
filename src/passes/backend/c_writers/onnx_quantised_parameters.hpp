// Quantised weights and biases in an ONNX export: written as their integer codes and a
// DequantizeLinear, not as float initialisers of the real values.
#pragma once

#include <vector>

#include "irs/objects/layer/onnx_export.hpp"

namespace corvane {

// Each float initialiser of `records` that holds, bit for bit, the real values of the codes of
// one of `layer`'s quantised parameter formats (8-bit weights, 32-bit biases; one scale, or one a
// slice of an axis) becomes an int8 / uint8 / int32 initialiser "<name>_quantized" with its scale
// and zero point, and a DequantizeLinear giving `name`. What the codes cannot reproduce exactly
// stays a float initialiser. The graph computes the same real values either way; the integer
// form is four times smaller and lets ONNX Runtime run the integer kernels.
void write_quantised_parameters(const AILayer& layer, OnnxTensorNode& records);

// The values of a float initializer, raw or listed.
std::vector<float> onnx_tensor_floats(const onnx::TensorProto& t);

}  // namespace corvane
