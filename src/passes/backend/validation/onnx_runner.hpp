// The ONNX reference run of `validate`: the user's model run on the validation inputs by ONNX
// Runtime (the node runner of tools/reference, a child process), its outputs brought to the
// generated model's layout and stored as the run's reference (the host run of the model).
#pragma once

#include "passes/ai_pass.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane {

class OnnxRunner final : public AIPass {
public:
    OnnxRunner() : AIPass(AIPassType::ONNX_RUNNER) {}

    // The runner program and its limits (tests give others).
    RunnerConfig runner_config;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
