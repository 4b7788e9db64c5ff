// Host programs over the run-time library for the layer tests: a shell command's output, and a
// test's main.c compiled with the library's sources.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace corvane::testing_support {

// Runs `cmd` under the shell, its errors into its output: that output, or "failed (<status>): "
// and the output when it fails.
inline std::string run_shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    return rc == 0 ? out : "failed (" + std::to_string(rc) + "): " + out;
}

// Compiles `main_c` with every C source of the run-time library (C99, warnings as errors) into
// `exe`: run_shell's answer, which starts with "failed" when the build fails.
inline std::string build_with_runtime(const std::filesystem::path& main_c, const std::filesystem::path& exe) {
    const std::filesystem::path rt = std::filesystem::path(CORVANE_SOURCE_DIR) / "runtime";
    std::string cmd = "/usr/bin/cc -std=c99 -Wall -Werror -I'" + (rt / "include").string() + "' '" + main_c.string() + "'";
    for (const auto& e : std::filesystem::directory_iterator(rt / "src"))
        if (e.path().extension() == ".c") cmd += " '" + e.path().string() + "'";
    cmd += " -lm -o '" + exe.string() + "'";
    return run_shell(cmd);
}

}  // namespace corvane::testing_support
