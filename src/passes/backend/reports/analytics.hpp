// End-of-run usage record handed to the statistics component. Off unless a statistics endpoint
// is configured; never stops a run. The record carries size figures and a few options only: no
// model signature and nothing about the host beyond its platform word.
#pragma once

#include <nlohmann/json.hpp>

#include "passes/ai_pass.hpp"

namespace corvane {

class Analytics final : public AIPass {
public:
    Analytics() : AIPass(AIPassType::ANALYTICS) {}
    // The record of the last `_exec`.
    const nlohmann::ordered_json& record() const { return record_; }

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    nlohmann::ordered_json record_;
};

}  // namespace corvane
