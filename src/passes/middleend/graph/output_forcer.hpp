// Add conversions at the end of the network: every network output for which
// "generate.outputs_type" names a data type is delivered in that type (float32: dequantised;
// uint8 with zero points +128; int8 with zero points -128) by a conversion that takes the place
// of the output. Without that option there is nothing to do and the pass is skipped.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class OutputForcer : public AIPass {
public:
    OutputForcer() : AIPass(AIPassType::OUTPUT_FORCER) {}

protected:
    // SUCCESS when an output received a conversion. CliArgumentError naming the option and the
    // output when it cannot be delivered in the requested type: a float output asked for an
    // integer type, an output of the requested signedness that is no 8-bit quantised integer.
    AIPassOutcome _exec() override;
    // Runs when "generate.outputs_type" holds a value.
    bool _has_to_be_executed() override;
};

}  // namespace corvane
