// An interpreter of TFLite models whose integer kernels compute as the framework's reference
// kernels do (TFLite Micro's arithmetic: the same multipliers, the same roundings, the same
// order of clamps), so that `validate` can hold generated int8/int16 code to the framework's
// bytes. It is written apart from the run-time library and from the code generator on purpose:
// it shares no kernel and no requantisation helper with them, so it can catch their faults.
//
// It runs int8 and int16 (16x8) models; float32 tensors only through QUANTIZE and DEQUANTIZE
// and the operators that only move data. Anything else is named by `exact_engine_lacks`, and
// the caller takes another reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/tflite/tflite_model.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::tflite_exact {

// Empty when the engine runs every operator of subgraph 0; else why not, naming the first
// operator it lacks ("operator 3 (UNIDIRECTIONAL_SEQUENCE_LSTM): ...").
std::string exact_engine_lacks(const TfliteModel& model);

// Whether any tensor computed at run time is int8 or int16 (a quantised model, not a float one).
bool has_integer_activations(const TfliteModel& model);

// Runs the model. One array per model input, in input order, each holding one or more samples
// (the input's shape, or its first axis times the sample count); arrays of another element type
// are converted to the input's type. Returns, for each tensor index of `tensors` (the subgraph's
// outputs when empty), the samples stacked along the first axis.
// NotImplementedError for a model `exact_engine_lacks` names; ValueError for inputs that do not
// fit the model; InvalidModelError for an operator whose tensors contradict it.
std::vector<NdArray> exact_run(const TfliteModel& model, const std::vector<NdArray>& inputs,
                               const std::vector<int>& tensors = {});

// The name the engine gives itself in reports.
inline constexpr const char* kExactEngineLabel = "Corvane exact TFLite reference (integer reference kernels)";

}  // namespace corvane::tflite_exact
