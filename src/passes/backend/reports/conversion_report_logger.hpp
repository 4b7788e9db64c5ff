// Debug summary of the conversion on the log: operations, ROM, RAM and compression factors from
// the network description. Reads only; runs at debug level 2 and above.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class ConversionReportLogger final : public AIPass {
public:
    ConversionReportLogger() : AIPass(AIPassType::DELEZAM) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
