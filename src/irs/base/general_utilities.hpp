// General helpers the driver and the passes share: installation paths, JSON files, timing.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::gu {

// Folder of the running executable (from /proc/self/exe).
std::filesystem::path executable_dir();

// Root of the installation: the folder holding "targets". Found once per process: the
// variable CORVANE_INSTALL_ROOT when set, else the executable's folder when it holds
// "targets" (build tree), else "../share/corvane" beside it (installed tree), else the
// executable's folder.
const std::filesystem::path& installation_root();
// For tests: use `root` as the installation root from now on.
void set_installation_root(const std::filesystem::path& root);

// Path of an item given relative to the installation root.
std::string look_for_path(std::string_view relative);

// Parsed content of a JSON file. FileNotFoundError when it is missing, OSError when it cannot
// be read, ValueError naming the file and the parser's reason when it is not valid JSON.
nlohmann::ordered_json load_json(const std::filesystem::path& path);

// Merges `overlay` into `base` recursively (overlay wins) and returns the result.
nlohmann::ordered_json recursive_update(nlohmann::ordered_json base,
                                        const nlohmann::ordered_json& overlay);

// "~" expanded, made absolute against the working folder, lexically normalised, without a
// trailing separator.
std::string normalize_path(std::string_view path);

// Whether the tool runs from its development scripts; the environment set-up is skipped then.
// False for the installed program; tests switch it on to keep their own environment.
bool is_executed_from_script();
void set_executed_from_script(bool value);

// Measures the time of a scope; `time` holds the seconds once `stop` ran or the timer died.
class Timer {
public:
    Timer() : start_(std::chrono::steady_clock::now()) {}
    void stop() {
        time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    double time = 0.0;

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace corvane::gu
