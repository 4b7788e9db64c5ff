// Runs the generated C model on the validation inputs: built with the run-time library into a
// small program of its own (the inputs as C data, the outputs printed in hex), run as a child
// process on this machine (mode "host", cc) or on the emulated Cortex-M4 board mps2-an386
// (mode "target", arm-none-eabi-gcc and qemu). The outputs go to the store as the C model's.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "passes/backend/validation/io_data.hpp"

namespace corvane {

class CAiRunner final : public IOData {
public:
    CAiRunner() : IOData(AIPassType::C_AI_RUNNER) {}

    enum class Where { HOST, QEMU };

    // The program's C text: `net` the network name, `inputs` one array per input holding all
    // batches, `batches` their count.
    static std::string harness_source(const std::string& net, const std::vector<NdArray>& inputs,
                                      std::int64_t batches);
    // The bytes printed between BEGIN-RESULTS and END-RESULTS; ValueError when the markers are
    // missing or a line is no hex.
    static std::vector<std::uint8_t> parse_results(const std::string& text);

    // Compiler and emulator commands (tests give others); a child still running after
    // `timeout` is killed and reported.
    std::string host_cc = "cc";
    std::string target_cc = "arm-none-eabi-gcc";
    std::chrono::milliseconds timeout = std::chrono::minutes(10);

protected:
    void _initialize(AIIntermediateRepresentation& ir) override { IOData::_initialize(ir); }
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;

private:
    Where where() const;
};

}  // namespace corvane
