// The ONNX reference run of `validate`: the user's model run on the validation inputs by ONNX
// Runtime (the node runner of tools/reference, a child process), its outputs brought to the
// generated model's layout and stored as the run's reference (the host run of the model); with
// per-layer data asked for, every node's first output too, by the id its generated layers carry.
#pragma once

#include <filesystem>
#include <vector>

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

private:
    // Per node id (its position in the node list the import numbered), the node's first output
    // for every run, (runs, -1) in the generated code's element order; an empty array for a node
    // without a C layer of its own, without an output the runner gave, or whose layout in the
    // code its shapes do not tell. `original` is the user's file, `reference` the file run.
    std::vector<NdArray> layer_outputs(const std::filesystem::path& original, const std::filesystem::path& reference,
                                       const std::vector<NamedArrays>& runs, const std::filesystem::path& dir,
                                       const RunnerConfig& cfg);
};

}  // namespace corvane
