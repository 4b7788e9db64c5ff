// Writes the deployment-info JSON of the generated model into the output folder, right after the
// network's C files: the report loads it later and the report pass writes it again, patched.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class CInfoGenerator final : public AIPass {
public:
    CInfoGenerator() : AIPass(AIPassType::HEGETOS) {}

protected:
    // The file is written even when an earlier step recorded an error; the outcome then is
    // FAILURE, otherwise UNCHANGED (the network is not touched).
    AIPassOutcome _exec() override;
};

}  // namespace corvane
