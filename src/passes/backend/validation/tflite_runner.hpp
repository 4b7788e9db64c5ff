// The TFLite reference run of `validate`: the user's model run on the validation inputs by an
// engine that is not ours (the Arm NN runner of tools/reference, a child process), its outputs
// brought to the generated model's layout and stored as the run's reference.
#pragma once

#include <string>
#include <vector>

#include "passes/ai_pass.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane {

class TfliteModel;

class TFLiteRunner final : public AIPass {
public:
    TFLiteRunner() : AIPass(AIPassType::ZUMOPIL) {}

    // Why the reference engine cannot be trusted with this model (an operator it lacks or
    // computes differently); empty when it can run it.
    static std::string declined_reason(const TfliteModel& model);

    // One input's samples in the engine's layout, shape (-1, s[1:]) and element type: channel
    // axis moved when the generated model's flag and the model's flag differ; float32 data for a
    // quantised integer input quantised with its pair (ValParamError for a scale of 0).
    NdArray _tf_prepare_input(const NdArray& inp, const RunnerTensorInfo& details, std::size_t index,
                              const std::vector<bool>& transpose_inputs) const;

    // The runner program and its limits (tests give a fake one).
    RunnerConfig runner_config;

protected:
    void _initialize(AIIntermediateRepresentation& ir) override { AIPass::_initialize(ir); }
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
