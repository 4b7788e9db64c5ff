// Builds the generated C model against the inspector workspace (its run-time headers and host
// library) into the host validation program "<workspace>/generated/<name>_validation" when the
// application main was generated, else into the shared library "generated/lib<name>.so" that
// exports the network API.
#pragma once

#include "passes/backend/builds/c_app_builder.hpp"

namespace corvane {

class CCodeCompiler final : public CAppBuilder {
public:
    CCodeCompiler() : CAppBuilder(AIPassType::C_CODE_COMPILER) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
