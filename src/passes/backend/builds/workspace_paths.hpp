// What the workspace passes share: the installation's run-time folder, the simulator test and
// the workspace variant a simulator tool chain selects.
#pragma once

#include <filesystem>
#include <string>

#include "irs/base/context.hpp"

namespace corvane {
class AIIntermediateRepresentation;
class Logger;
}  // namespace corvane

namespace corvane::workspace {

// The feature table's answer for `pass`; a skip says on the debug log what would ask for it.
bool pass_gate(const char* pass, const AIIntermediateRepresentation& ir, const Context& context, Logger* logger);

// The installation's run-time library folder (targets/common/Vornix).
std::filesystem::path runtime_folder();
// "<runtime folder>/tools/inspector".
std::filesystem::path inspector_folder();

// Whether "validate.mode" names `member` (any case); false without a text value.
bool validate_mode_is(const Context& context, ValidationTargetType member);
// A simulator validation for a target of the yorth family.
bool yorth_simulator(const Context& context);
// The workspace folder name: "workspace", or for a yorth simulator run the folder of its tool
// chain. CliRuntimeError "Unknown compiler <name>" for any other tool chain, before anything is
// touched.
std::string workspace_name(const Context& context);

}  // namespace corvane::workspace
