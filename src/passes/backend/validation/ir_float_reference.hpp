// The IR float reference of `validate`: where no interpreter can run the user's model (a TFLite
// model the reference engine declines or cannot read), the imported graph itself, before any
// rewrite into C kernels, is run in float32 on the validation inputs. Its outputs are a float
// reference: quantised models are compared through their real values, and the checks take the
// L2 relative error, never an integer step count.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utilities/nd_array.hpp"

namespace corvane {

class AIGraph;
class AIIntermediateRepresentation;
class Context;

// The name the log, the report and the metrics give this reference.
inline constexpr const char* kIrFloatReferenceLabel = "IR float reference";

// A run container of its own holding `model_file` as the TFLite importer reads it, with its
// shapes and constants computed (the run's options, nothing rewritten). Errors of the import
// pass unchanged.
std::unique_ptr<AIIntermediateRepresentation> import_tflite_for_float_reference(const Context& run,
                                                                               const std::string& model_file);

// The float run of `graph` (changed: its data formats become float32, the real values being
// what flows): `inputs` holds one array per graph input in the order of the graph's input
// layers, samples along the first axis, as real values or as codes of the input's quantised
// format. Each output of a layer whose output format is quantised per tensor is kept within
// the real values of that format's code range (nothing is rounded). Gives one float32 array per
// graph output, one row per sample, values in the graph's
// own (model-view) layout. FloatRunDeclined, before any layer runs, naming the first layer
// class without a float run; ValParamError for inputs that do not match the graph's.
std::vector<NdArray> ir_float_run(AIGraph& graph, const std::vector<NdArray>& inputs);

}  // namespace corvane
