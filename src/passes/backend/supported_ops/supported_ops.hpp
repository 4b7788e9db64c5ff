// The pass of the supported-ops command: which operators of the chosen model formats the tool
// accepts, as a list on the log and, with "doc_gen.report", as a markdown document.
#pragma once

#include <string>

#include "irs/objects/dl_framework.hpp"
#include "passes/ai_pass.hpp"

namespace corvane {

struct LayerClassInfo;

class SupportedOps final : public AIPass {
public:
    SupportedOps() : AIPass(AIPassType::NULISAD) {}

    // Whether the tool imports models of the format at all (its importer pass is built).
    static bool importer_built(DLFramework framework);
    // Whether the operator `name` of `framework`, which the factory gives to `cls`, is imported by
    // this build: a Keras class needs the class's Keras hook, and not one of the kinds the hook
    // still refuses.
    static bool imports(DLFramework framework, const std::string& name, const LayerClassInfo& cls);

protected:
    // CliArgumentError "Unsupported DL framework : <type>" for a net type no format answers.
    AIPassOutcome _exec() override;
};

}  // namespace corvane
