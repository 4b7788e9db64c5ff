// The data types a user requests for the network inputs or outputs ("generate.inputs_type",
// "generate.outputs_type"), shared by the input and output forcers.
#pragma once

#include <string>
#include <vector>

#include "irs/base/context.hpp"

namespace corvane {

// The requested names, one per input or output: a list, or the comma-separated text the command
// line takes. TypeError naming `key` for any other value.
std::vector<std::string> requested_io_types(const OptionValue& value, const std::string& key);

// CliArgumentError naming `option` (the command-line flag) unless there is one name, or one per
// input or output (`count` of them, each a `what`).
void check_requested_io_count(const std::vector<std::string>& names, std::size_t count, const std::string& option,
                              const std::string& what);

// The name for position `idx`: the list's entry, the only entry of a one-name list, else "null".
std::string requested_io_type(const std::vector<std::string>& names, std::size_t idx);

}  // namespace corvane
