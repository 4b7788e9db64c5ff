// With option "generate.binary": every weight buffer of the generated model in a raw file of its
// own ("<name>_data.bin", or "<name>_data_0000.bin", ... for several), listed in the report.
#pragma once

#include "passes/backend/c_writers/c_writer.hpp"

namespace corvane {

class WeightsBinaryWriter final : public AIPass {
public:
    WeightsBinaryWriter() : AIPass(AIPassType::KUSETUR) {}
    static constexpr const char* kDescription = "Write weights in binary file";

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
