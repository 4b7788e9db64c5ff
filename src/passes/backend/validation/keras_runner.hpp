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
