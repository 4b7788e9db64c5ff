// Host programs over the run-time library for the layer tests: a shell command's output, and a
// test's main.c compiled with the library's sources.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "unit/support/object_build.hpp"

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
// `exe`: run_shell's answer, which starts with "failed" when the build fails. One object a source,
// the library's by paths relative to its folder, through the compiler cache when there is one: the
// library is then compiled once for every test and both suites, not once a call.
inline std::string build_with_runtime(const std::filesystem::path& main_c, const std::filesystem::path& exe) {
    const std::filesystem::path rt = std::filesystem::path(CORVANE_SOURCE_DIR) / "runtime";
    ObjectBuild b;
    b.compiler = "/usr/bin/cc";
    b.flags = "-std=c99 -Wall -Werror -Iinclude";
    b.sources.push_back(std::filesystem::absolute(main_c).string());
    std::vector<std::string> library;
    for (const auto& e : std::filesystem::directory_iterator(rt / "src"))
        if (e.path().extension() == ".c") library.push_back("src/" + e.path().filename().string());
    std::sort(library.begin(), library.end());
    b.sources.insert(b.sources.end(), library.begin(), library.end());
    b.link = "-lm";
    const std::filesystem::path out = std::filesystem::absolute(exe);
    b.objects = out.string() + "_objects";
    b.program = out.string();
    return run_shell("cd '" + rt.string() + "' && " + object_build_command(b));
}

}  // namespace corvane::testing_support
