// The five command functions. Each asks the tool's pass factory for its command's pass list,
// builds the passes, runs them over the container and returns the context's return_status.
#include "cli/driver.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "passes/ai_pass_factory_qvm_ai.hpp"

namespace corvane {

namespace {
// Creates the factory on the run's context, asks it for the command's list, builds the passes
// and runs them; the loop's result is not used.
template <typename ListOf>
int run_pass_list(AIIntermediateRepresentation& ir, ListOf list_of) {
    AiPassFactoryQvmAI factory(ir.get_context());
    const PassList classes = (factory.*list_of)(ir);
    PassObjects passes = factory.build_passes(classes);
    factory.exec(passes, ir);
    return ir.get_context().return_status;
}
}  // namespace

int cmd_analyze(AIIntermediateRepresentation& ir) { return run_pass_list(ir, &AiPassFactoryQvmAI::get_analyze_passes); }
int cmd_generate(AIIntermediateRepresentation& ir) { return run_pass_list(ir, &AiPassFactoryQvmAI::get_generate_passes); }
int cmd_validate(AIIntermediateRepresentation& ir) { return run_pass_list(ir, &AiPassFactoryQvmAI::get_validate_passes); }
int cmd_nulisad(AIIntermediateRepresentation& ir) { return run_pass_list(ir, &AiPassFactoryQvmAI::get_nulisad_passes); }
int cmd_export_onnx(AIIntermediateRepresentation& ir) {
    return run_pass_list(ir, &AiPassFactoryQvmAI::get_export_onnx_passes);
}

}  // namespace corvane
