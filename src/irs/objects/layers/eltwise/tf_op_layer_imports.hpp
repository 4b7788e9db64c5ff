// The Keras TensorFlow-operator layer hooks of the element-wise and activation classes.
#pragma once

#include <vector>

#include "irs/objects/layer/keras_tf_op_layer.hpp"

namespace corvane {

class CustomLayersInformation;
class Logger;

// Registers "Add", "AddV2", "FloorDiv", "FloorMod", "Minimum", "Maximum", "Pow" for Eltwise.
void eltwise_add_keras_tensorflow_op_layer(CustomLayersInformation* info);
// Two tensor inputs: one element-wise record. One tensor input: a constant placeholder
// ("<name, '/' as '_'>_input_<position>", key 0 of the constants first) in the operand slot its
// position names, then the element-wise record. AssertionError "Unexpected tflite operator {}"
// for another type (before the inputs are looked at); ValueError "Error in layer configuration"
// for no or more than two inputs, or one input without a constant for operand 0 or 1.
std::vector<KerasTfOpRecord> eltwise_import_keras_tensorflow_op_layer(Logger* logger, const KerasTfOpLayer& raw_layer,
                                                                      const std::vector<KerasTfOpInput>& inputs);

// Registers the twenty activation types ("Abs" ... "Tanh") for NonLinearity.
void nonlinearity_add_keras_tensorflow_op_layer(CustomLayersInformation* info);
// One activation record whose kind is the type in lower case; "Neg" (never registered) gives
// "neg". AssertionError "Unexpected tflite operator {}" for another type.
std::vector<KerasTfOpRecord> nonlinearity_import_keras_tensorflow_op_layer(Logger* logger, const KerasTfOpLayer& raw_layer,
                                                                           const std::vector<KerasTfOpInput>& inputs);

}  // namespace corvane
