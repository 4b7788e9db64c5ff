// Which Keras layers carry integer tensors in their own type (layers that only move elements),
// and which integer types a merge computes on in that type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Keras 3's promotion of two integer dtypes (its type lattice): the narrowest type holding both
// (uint8 and int8 give int16, uint32 and int32 int64); none for uint64 with a signed type, which
// Keras promotes to a float.
std::optional<std::string> keras3_integer_promotion(const std::string& a, const std::string& b);

// The dtypes a Keras 3 merge of integer operands of `dtypes` (in call order) computes in, one per
// operation: each operand after the first is combined with the result so far in the promotion
// of the two (Keras' merges apply ops.add / ops.maximum ... pairwise, left to right). Empty
// where a promotion leaves the integers.
std::vector<std::string> keras3_merge_steps(const std::vector<std::string>& dtypes);

// A Python number a TFOpLambda combines with an integer tensor of `dtype`: TensorFlow converts
// it to that type. The reason it cannot (a fraction, a value out of the type's range), or none.
std::optional<std::string> keras_integer_constant_refusal(double value, const std::string& dtype);

// The integer types a merge of integer tensors (`integer_tensors` gives each one's Keras dtype)
// computes its operations in, one per operation (see keras3_merge_steps): its operands' one type,
// or, in Keras 3, the promotions of several (Keras 3's ops promote; TensorFlow's arithmetic takes
// operands of one type, so tf.keras 2 cannot build such a merge). An Average sums in them.
// Throws NotImplementedError, naming the reason, for the merges not built: integers of several
// types in a Keras 2 model, a promotion to 64 bits or to a float, a shared merge.
std::vector<std::string> keras_promoted_integer_merge(const KerasLayerNode& node, bool is_keras_3,
                                                      const std::map<std::string, std::string>& integer_tensors);

// The smallest and largest value of an integer tensor of the Keras dtype `dtype` as the generated
// code holds it: its type's range; int64 / uint64, held in 32 bits (the C API's widest integer
// inputs), int32's / uint32's.
using IntegerRange = std::pair<double, double>;
IntegerRange keras_held_integer_range(const std::string& dtype);

// The range of the result of `operation` ("add", "sub", "mul", "max", "min", "concat") applied
// pairwise, left to right, to operands of `ranges`, without wrapping. Exact while the bounds stay
// below 2^53 (a result beyond that fits no 32-bit type anyway).
IntegerRange keras_integer_result_range(const std::string& operation, const std::vector<IntegerRange>& ranges);

// The operation ("add" ...) of an integer merge class or TFOpLambda function; empty for another.
std::string keras_integer_operation(const KerasLayerNode& node);

}  // namespace corvane
