// Refreshes the inspector workspace from the installation's reference workspace: the run-time
// headers, the inspector and observer libraries, the static libraries and the make files.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class UserWorkspaceChecker final : public AIPass {
public:
    UserWorkspaceChecker() : AIPass(AIPassType::BITUVOS) {}
    static constexpr const char* kDescription = "Check if the user workspace is correctly configured";

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
