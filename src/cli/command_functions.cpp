// The five command functions. Each asks the tool's pass factory for its command's pass list,
// builds the passes, runs them over the container and returns the context's return_status.
#include "cli/driver.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/exceptions.hpp"

namespace corvane {

namespace {
// Until the tool's pass lists are wired in here, a command ends loudly.
int run_pass_list(AIIntermediateRepresentation&, const char* pass_list) {
    throw NotImplementedError(std::string("command pass list \"") + pass_list +
                              "\" of the tool's pass factory is not connected yet");
}
}  // namespace

int cmd_analyze(AIIntermediateRepresentation& ir) { return run_pass_list(ir, "get_analyze_passes"); }
int cmd_generate(AIIntermediateRepresentation& ir) { return run_pass_list(ir, "get_generate_passes"); }
int cmd_validate(AIIntermediateRepresentation& ir) { return run_pass_list(ir, "get_validate_passes"); }
int cmd_nulisad(AIIntermediateRepresentation& ir) { return run_pass_list(ir, "get_nulisad_passes"); }
int cmd_export_onnx(AIIntermediateRepresentation& ir) { return run_pass_list(ir, "get_export_onnx_passes"); }

}  // namespace corvane
