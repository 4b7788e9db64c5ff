// Chooses the inspector workspace, the folder in which the generated model is built into a host
// library, empties its "generated" folder and records it in the run's context: the user's
// "<workspace>/inspector_<name>/<variant>", or, in developer mode or without a workspace folder, a
// folder of the run's own that reads the installation's workspace (see make_private_workspace).
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class InspectorWorkspaceConfigurator final : public AIPass {
public:
    InspectorWorkspaceConfigurator() : AIPass(AIPassType::POHUDAL) {}
    static constexpr const char* kDescription = "Configure inspector workspace";

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
