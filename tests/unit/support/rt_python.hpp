// Runs a reference script under /usr/bin/python3 for the run-time library tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace rtref {

// Runs `script` with `input` on its standard input: what it prints (output and errors), "python
// failed: " and that when it fails, nullopt without /usr/bin/python3 or when the script exits with
// 3 (its way of saying that what it needs, numpy say, is not installed). `tag` and the process id
// name the temporary files, so that tests running side by side keep apart.
inline std::optional<std::string> run_python(const std::string& tag, const std::string& script, const std::string& input) {
    if (!std::filesystem::exists("/usr/bin/python3")) return std::nullopt;
    const auto dir = std::filesystem::temp_directory_path();
    const auto code = dir / (tag + "_" + std::to_string(::getpid()) + ".py");
    const auto data = dir / (tag + "_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(code) << script;
    std::ofstream(data) << input;
    FILE* p = popen(("/usr/bin/python3 '" + code.string() + "' < '" + data.string() + "' 2>&1").c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    std::filesystem::remove(code);
    std::filesystem::remove(data);
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 3) return std::nullopt;
    if (rc != 0) return "python failed: " + out;
    return out;
}

}  // namespace rtref
