// The command-line driver: set-up of a run from the command line, the command table, the
// command run with its mapping of failures to the run's error state, and the tool's main.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_args.hpp"
#include "irs/base/context.hpp"

namespace corvane {

class AIIntermediateRepresentation;

using CommandFunction = int (*)(AIIntermediateRepresentation& ai_intermediate_representation);
using CommandTable = std::vector<std::pair<Command, CommandFunction>>;

int cmd_analyze(AIIntermediateRepresentation& ai_intermediate_representation);
int cmd_generate(AIIntermediateRepresentation& ai_intermediate_representation);
int cmd_validate(AIIntermediateRepresentation& ai_intermediate_representation);
int cmd_nulisad(AIIntermediateRepresentation& ai_intermediate_representation);
int cmd_export_onnx(AIIntermediateRepresentation& ai_intermediate_representation);

// ANALYZE, GENERATE, VALIDATE, NULISAD, EXPORT_ONNX, in this order.
const CommandTable& CMD_FCT_ENTRIES();

// Runs the command of "general.command" under a timer and records the duration.
// CliArgumentError `Unsupported command "{}"` when the table has no such command.
int cmd_launch(AIIntermediateRepresentation& ai_intermediate_representation, const CommandTable& cmd_fct_entries);

// The message and error value that a failure of a command records (the mapping by kind:
// family text, "LOAD ERROR: ", "NOT IMPLEMENTED: ", "INTERRUPT: ...", "TOOL ERROR: ",
// "INTERNAL ERROR: ").
std::pair<std::string, std::optional<int>> describe_failure(std::exception_ptr failure);

// Runs the command and turns every failure into the context's error state; returns the
// command's status or 1. With "env._DEBUG" set, a recorded failure is raised again.
int launch_cli(AIIntermediateRepresentation& ai_intermediate_representation, const CommandTable& cmd_fct_entries);

// Parses and checks the command line and initialises the container. `u_test_args`, when given
// and not empty, must begin with "UT_CLI" (CliArgumentError otherwise) and replaces the vector
// of the first pass.
void setup_cli(AIIntermediateRepresentation& ai_intermediate_representation, const PrimaryArgs& primary_args,
               const std::optional<std::vector<std::string>>& u_test_args = std::nullopt);

// The tool's entry point; returns the process exit status.
int tool_main(const std::vector<std::string>& argv);

// The sensor-core tool, which takes krx command lines over. Not part of this program.
void run_krx_tool();

}  // namespace corvane
