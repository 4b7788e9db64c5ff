// The two passes that read layer formats from a JSON description and spread them. No option of
// the tool asks for that description yet, so both are skipped; run regardless, they fail naming
// themselves rather than pass for done.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class FormatsJsonImporter : public AIPass {
public:
    FormatsJsonImporter() : AIPass(AIPassType::FORMATS_JSON_IMPORTER) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override { return false; }
};

class FormatsJsonPropagator : public AIPass {
public:
    FormatsJsonPropagator() : AIPass(AIPassType::FORMATS_JSON_PROPAGATOR) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override { return false; }
};

}  // namespace corvane
