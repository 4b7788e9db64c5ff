// Runs a reference script under /usr/bin/python3 for the tests that compare with numpy.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testing_support {

struct ScriptRun {
    int status = 0;   // pclose's
    std::string out;  // what the script printed (and its errors, when kept)
    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream s(out);
        for (std::string line; std::getline(s, line);) all.push_back(line);
        return all;
    }
};

// Writes `script`, and `input` for its standard input when given, to temporary files that `tag`
// and the process id name (tests running side by side keep apart), runs python3 over them and
// removes them. nullopt without /usr/bin/python3 or when the pipe cannot be opened.
inline std::optional<ScriptRun> python_script(const std::string& tag, const std::string& script,
                                              const std::optional<std::string>& input = std::nullopt,
                                              bool keep_errors = true) {
    if (!std::filesystem::exists("/usr/bin/python3")) return std::nullopt;
    const auto dir = std::filesystem::temp_directory_path();
    const auto code = dir / (tag + "_" + std::to_string(::getpid()) + ".py");
    const auto data = dir / (tag + "_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(code) << script;
    std::string cmd = "/usr/bin/python3 '" + code.string() + "'";
    if (input) {
        std::ofstream(data) << *input;
        cmd += " < '" + data.string() + "'";
    }
    cmd += keep_errors ? " 2>&1" : " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        std::filesystem::remove(code);
        std::filesystem::remove(data);
        return std::nullopt;
    }
    ScriptRun run;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.out.append(buf, n);
    run.status = pclose(p);
    std::filesystem::remove(code);
    std::filesystem::remove(data);
    return run;
}

}  // namespace corvane::testing_support
