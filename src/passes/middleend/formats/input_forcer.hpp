// Add conversion at the beginning of the network: every network input for which
// "generate.inputs_type" names a data type takes, in the generated code, a format of that type
// (float32; uint8 with zero points +128; int8 with zero points -128); a conversion behind it that
// already produces that format goes, and every other edge where the new format differs from what
// the consumer reads gets a conversion.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class InputForcer : public AIPass {
public:
    InputForcer() : AIPass(AIPassType::ZIZEPAD) {}

protected:
    // Initialize the internal data structure of the pass.
    // SUCCESS when an input received a new format. CliArgumentError naming the option and the
    // input when the combination of original input format and required input format is not
    // supported (a float input asked for an integer type; an input of the requested signedness
    // that is no 8-bit quantised integer).
    AIPassOutcome _exec() override;
    // Runs when "generate.inputs_type" holds a value (an empty list included).
    bool _has_to_be_executed() override;
};

}  // namespace corvane
