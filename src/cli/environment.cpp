/*
 * Strips the process environment down to a list of kept names, then rebuilds PATH and a set of
 * fixed variables around the installation folder. The order in configure_environment matters: the
 * tool folders on the user's PATH, HOME and AI_LOGDIR are read first, because none of these names
 * holds a kept fragment and the removal deletes them. find_executable serves two searches, one
 * over the user's PATH for the tool chains and one over the system's default path for gcc and
 * make. The changes are process-wide, so programs started afterwards inherit them.
 */
#include "cli/environment.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cli/cli_args.hpp"
#include "utilities/general_utilities.hpp"
#include "core/logging.hpp"
#include "utilities/text.hpp"

extern char** environ;

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Matched anywhere in the lower-cased name, not as whole names: "os" also keeps HOSTNAME, while
// PATH goes because "pathext" is longer than it. A short fragment added here can keep many
// unrelated variables.
const char* const kKeptFragments[] = {
    "program", "pathext", "appdata", "win", "system", "processor", "user", "temp", "os",
    "display", "uid", "security", "logname", "lang", "allow_analytics", "forced_user_token",
    "disable_stats", "stats_type", "generate_for_production", "zuk_board", "zuk_mcu",
    "http_proxy", "https_proxy", "stat_service_endpoint", "iscustomer", "tf_",
    // Reproducible outputs: the time stamp every report and the deployment info carry.
    "source_date_epoch"};

// The folders of the tools that are found join the new PATH in this order.
const char* const kToolTable[] = {"arm-none-eabi-gcc", "pemsa-gcc", "dulvo-gcc", "yorth_gen", "rm", "mkdir"};

bool kept(const std::string& name) {
    const std::string n = ascii_lower(name);
    return std::any_of(std::begin(kKeptFragments), std::end(kKeptFragments),
                       [&](const char* f) { return n.find(f) != std::string::npos; });
}

// Returns a copy, since a later setenv or unsetenv may invalidate the pointer from getenv. An
// unset variable gives nullopt, an empty one an empty string.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string platform_identifier() {
    struct utsname u {};
    if (uname(&u) == 0) return ascii_lower(u.sysname);
    return "linux";
}

std::string default_command_path() {
    // The first call only asks for the size, which counts the terminating null; the resize below
    // drops that byte again.
    const std::size_t n = confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string buf(n, '\0');
    confstr(_CS_PATH, buf.data(), n);
    buf.resize(n - 1);
    return buf;
}

void log_error(const std::string& message) { get_logger("qv.ai").error(message); }

}  // namespace

std::optional<std::string> find_executable(std::string_view name, const std::optional<std::string>& path_value) {
    const std::string path = path_value ? *path_value : default_command_path();
    std::size_t start = 0;
    // The bound is inclusive so that a trailing colon yields a last, empty entry, tried as the
    // current folder: "/a:" gives "/a", then "", and ends with start at 4.
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        if (colon == std::string::npos) colon = path.size();
        const std::string dir = path.substr(start, colon - start);
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / std::string(name);
        std::error_code ec;
        // Folders can carry the execute bit too, so the file type is tested as well.
        if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
            return (fs::path(dir) / std::string(name)).string();
        start = colon + 1;
    }
    return std::nullopt;
}

void _chmod(const std::string& filename) {
    std::error_code ec;
    if (!fs::exists(filename, ec)) return;
    ::chmod(filename.c_str(), 0755);  // a refused change is not reported
}

void configure_environment(const std::vector<std::string>& argv) {
    std::vector<std::string> removal;
    // Names are only collected here, because unsetenv would change the array while it is being
    // walked.
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!kept(name)) removal.push_back(name);
    }
    const std::optional<std::string> user_path = env("PATH");
    std::vector<std::optional<std::string>> tools;
    for (const char* tool : kToolTable) tools.push_back(find_executable(tool, user_path));
    std::string home = env("HOME").value_or("");
    if (home.empty()) home = fs::current_path().string();
    const std::optional<std::string> log_dir = env("AI_LOGDIR");

    for (const auto& name : removal) ::unsetenv(name.c_str());

    if (argv.empty()) {
        log_error("Can't finish to configure environment (argv <= 0). Aborting.");
        return;
    }
    const std::string I = gu::executable_dir().string();
    const std::string id = platform_identifier();
    const bool mac = id.find("mac") != std::string::npos || id.find("darwin") != std::string::npos;
    const bool posix = mac || id.find("nix") != std::string::npos || id.find("nux") != std::string::npos ||
                       id.find("aix") != std::string::npos;
    const std::string S = is_windows_platform() ? ";" : ":";
    if (posix || !is_windows_platform()) {
        // Searched on the system's default path, not the user's. A missing tool is only logged and
        // the set-up goes on.
        if (!find_executable("gcc", std::nullopt)) log_error("'gcc' not found in the PATH, network validation will fail");
        if (!find_executable("make", std::nullopt) && !find_executable("mingw64-make", std::nullopt) &&
            !find_executable("mingw32-make", std::nullopt))
            log_error("'make' not found in the PATH, network validation will fail");
        const std::string path = I + S + "/bin" + S + "/usr/bin:/usr/sbin:/sbin" + S + I + "/node/bin";
        ::setenv("PATH", path.c_str(), 1);
        if (mac) ::setenv("DYLD_FALLBACK_LIBRARY_PATH", I.c_str(), 1);
    }
    // The Windows branch (mingw folders on PATH, a fresh APPDATA/LOCALAPPDATA folder) has no
    // counterpart here: is_windows_platform() is false on this platform.
    for (const auto& tool : tools) {
        // Appended at the end, so the installation and system folders win when the same program
        // exists in several places. Tools that were not found add nothing.
        if (!tool) continue;
        const std::string current = env("PATH").value_or("");
        const std::string updated = current + S + fs::path(*tool).parent_path().string();
        ::setenv("PATH", updated.c_str(), 1);
    }
    ::setenv("FP_NO_HOST_CHECK", "NO", 1);
    ::setenv("CAFFE_ROOT", I.c_str(), 1);
    ::setenv("PYTHONPATH", I.c_str(), 1);
    ::setenv("JOBLIB_MULTIPROCESSING", "0", 1);
    ::setenv("AI_LOGDIR", log_dir.value_or(home).c_str(), 1);
    ::setenv("THEANORC", (fs::path(I) / ".theanorc").c_str(), 1);
    ::setenv("CPATH", (fs::path(I) / "include").c_str(), 1);
    // The node executable of the installation, never a file of the user's working folder.
    _chmod((fs::path(I) / "node" / "bin" / "node").string());
}

}  // namespace corvane
