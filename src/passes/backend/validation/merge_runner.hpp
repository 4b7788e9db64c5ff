// The reference run of a merged network for `validate`: every model of the merge run in its own
// reference engine (TFLite: the exact engine or a runner of tools/reference; ONNX: ONNX Runtime
// through the node runner), one after another so that each model runs after the models that feed
// it, the data handed between models converted into the consumer's input format; the outputs that
// the merge lists become the run's reference outputs (with the out-of-distribution detector: the
// main output and one decision per sample).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "passes/ai_pass.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane {

struct MergeInfo;
class Context;

namespace merge_run {

// Per network input (entry of `merge_inputs`, in order), the positions of the models it feeds:
// a record gives one, a list of records one per record. ValParamError for an entry that is
// neither, or a record without a whole non-negative "Input_model".
std::vector<std::vector<std::size_t>> network_input_groups(const nlohmann::ordered_json& merge_inputs);

// The order in which the models run: from the models whose every input is a network input, wave
// after wave through the connections, every model after all the models that feed it. `inputs`
// holds each model's input count. ValParamError naming `description` when no model takes all its
// inputs from the network, when connections form a cycle, when a model is reached by nothing,
// or for a record that names no model or input of the merge.
std::vector<std::size_t> run_order(const nlohmann::ordered_json& merge_inputs,
                                   const nlohmann::ordered_json& merge_connections,
                                   const std::vector<std::size_t>& inputs, const std::string& description);

// The detector's reduction of the merge's final outputs: the first, and one flag per sample
// (shape (samples, 1), bool) telling whether the largest first value of the others is above
// `threshold` (equal is not above). ValDataError when there is no detector output, or one that
// has no first value for each sample.
std::vector<NdArray> reduce_detector_outputs(const std::vector<NdArray>& outputs, double threshold);

// Data a producer gives (in its own element type and quantisation) converted into the consumer's
// input: dequantised, quantised, or requantised in integers as TFLite's QUANTIZE does; otherwise
// cast to the consumer's type. A (scale 0) pair means not quantised.
NdArray convert_between_models(const NdArray& data, const RunnerTensorInfo& producer, const RunnerTensorInfo& consumer);

// Whether a validate run asks for each layer's comparison ("validate.details"
// PER_LAYER_WITH_DATA, any case, and no "validate.io_only").
bool wants_layers(const Context& c);

// What kind of model a merge entry is: "tflite", "onnx", "keras" (a file by its suffix, a model
// held in memory by its class name: "Model" a TFLite model, "ModelProto" an ONNX ModelProto or
// loaded model, "Functional"/"Sequential" a Keras model read from its file); ValueError naming a
// held object its class name does not describe, ValParamError naming any other class or kind of
// file.
std::string model_kind(const MergeInfo& merge, std::size_t index);

// A model file (.tflite or .onnx) run by its reference engine on samples-first inputs, one array
// per model input (float data quantised into an integer input): one array per output, samples
// first. NotImplementedError for a Keras model, ValParamError for another kind of file. An ONNX
// model goes to `session` when given (several predictions in one runner process), else to a
// runner process of this call's own; a TFLite model run by a runner engine the same way to
// `tflite` when it runs that engine.
std::vector<NdArray> predict(const std::filesystem::path& model, const std::vector<NdArray>& inputs, const Context& c,
                             const RunnerConfig& cfg, OnnxRunnerSession* session = nullptr,
                             TfliteRunnerSession* tflite = nullptr);

// predict, with every quantised integer output turned into its real values as the validation
// metrics do: (float32(code) - zero point) * scale in float32. A classifier's scores whatever
// the element type its model writes them in.
std::vector<NdArray> predict_real(const std::filesystem::path& model, const std::vector<NdArray>& inputs,
                                  const Context& c, const RunnerConfig& cfg, OnnxRunnerSession* session = nullptr,
                                  TfliteRunnerSession* tflite = nullptr);

// One output's real values: `data` dequantised by `info`'s (scale, zero point) in float32 when it
// holds integer codes of a quantised tensor, else `data` itself.
NdArray real_values(const NdArray& data, const RunnerTensorInfo& info);

}  // namespace merge_run

class MergeRunner final : public AIPass {
public:
    MergeRunner() : AIPass(AIPassType::DAVEDEM) {}

    // The runner programs and their limits (tests give others).
    RunnerConfig runner_config;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
