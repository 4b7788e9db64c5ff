// Runs a reference script under /usr/bin/python3 for the run-time library tests.
#pragma once

#include <optional>
#include <string>

#include "unit/support/python_script.hpp"

namespace rtref {

// Runs `script` with `input` on its standard input: what it prints (output and errors), "python
// failed: " and that when it fails, nullopt without /usr/bin/python3 or when the script exits with
// 3 (its way of saying that what it needs, numpy say, is not installed).
inline std::optional<std::string> run_python(const std::string& tag, const std::string& script, const std::string& input) {
    const auto run = corvane::testing_support::python_script(tag, script, input);
    if (!run || run->exited_with(3)) return std::nullopt;
    if (run->status != 0) return "python failed: " + run->out;
    return run->out;
}

}  // namespace rtref
