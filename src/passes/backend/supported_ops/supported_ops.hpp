// The pass of the supported-ops command: which operators of the chosen model formats the tool
// accepts, as a list on the log and, with "doc_gen.report", as a markdown document.
#pragma once

#include "irs/objects/dl_framework.hpp"
#include "passes/ai_pass.hpp"

namespace corvane {

struct LayerClassInfo;

class SupportedOps final : public AIPass {
public:
    SupportedOps() : AIPass(AIPassType::NULISAD) {}

    // Whether the tool imports models of the format at all (its importer pass is built).
    static bool importer_built(DLFramework framework);
    // Whether the class converts the format's operators it claims: for Keras, only a class with
    // a Keras import (a pending class stays, listed as not supported).
    static bool imports(const LayerClassInfo& cls, DLFramework framework);

protected:
    // CliArgumentError "Unsupported DL framework : <type>" for a net type no format answers.
    AIPassOutcome _exec() override;
};

}  // namespace corvane
