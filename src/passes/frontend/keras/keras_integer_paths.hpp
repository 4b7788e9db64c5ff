// Which Keras layers carry integer tensors in their own type (layers that only move elements),
// and which integer types a merge computes on in that type.
#pragma once

#include <string>

#include "passes/frontend/keras/keras_model_walk.hpp"

namespace corvane {

// A layer that only moves the elements of its one tensor: Flatten, Reshape, Permute, Dropout,
// Cropping1D/2D/3D, and a TFOpLambda slice (x[...]), reshape or transpose.
bool keras_integer_mover(const KerasLayerNode& node);

// A TFOpLambda of integer arithmetic on two tensors: add, subtract, multiply, maximum, minimum
// (tf.math.* and the + operator).
bool keras_integer_function(const KerasLayerNode& node);

// Whether a merge (Add, Subtract, Multiply, Maximum, Minimum, Concatenate) of integers of the
// Keras dtype `dtype` runs in that type: int8 ... int32 and uint8 ... uint32. int64 / uint64 are
// held in 32 bits, where a sum would wrap at another width than TensorFlow's; bool is not
// arithmetic.
bool keras_integer_arithmetic_dtype(const std::string& dtype);

}  // namespace corvane
