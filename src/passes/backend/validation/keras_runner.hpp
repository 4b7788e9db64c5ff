// The Keras reference run of `validate`: the user's .h5 or .keras model computed by the float
// reference of tools/reference (keras_reference.py under /usr/bin/python3, a child process) on the
// validation inputs, its outputs stored as the run's reference (the host run of the model); with
// per-layer data asked for, every layer's output too.
#pragma once

#include <filesystem>
#include <vector>

#include "passes/ai_pass.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane {

class AIIntermediateRepresentation;
class AINetwork;
class Context;
class InputOutput;
class Logger;

// Whether `validate` runs the Keras reference (a Keras model; no merged, OOD, dry or no-exec run).
bool keras_reference_runs(const AIIntermediateRepresentation& ir, const Context& c);
// The reference's outputs on `inputs` (the generated code's layout, one array a model input,
// samples first), in the code's layout as the run's reference is stored. `inputs` become what
// the script was given (the model's layout where the code's differs).
std::vector<NdArray> keras_reference_outputs(const Context& c, const AINetwork* network, const InputOutput& store,
                                             std::vector<NdArray>& inputs, RunnerConfig cfg, Logger* logger);

class KerasRunner final : public AIPass {
public:
    KerasRunner() : AIPass(AIPassType::KERAS_RUNNER) {}

    // The reference script and its limits (tests give others).
    RunnerConfig runner_config;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;

private:
    std::vector<NdArray> layer_outputs(const std::filesystem::path& model, const std::vector<NdArray>& inputs,
                                       const RunnerConfig& cfg);
};

}  // namespace corvane
