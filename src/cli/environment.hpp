// Preparation of the process environment for the compilers and programs the run starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Removes every variable whose lower-cased name holds none of the kept fragments, rebuilds PATH
// from the installation folder, the system folders and the folders of the tool chains found on
// the user's PATH, and sets the fixed variables the started programs read. `argv` is the
// program's argument vector; without one only the removal is done.
void configure_environment(const std::vector<std::string>& argv);

// Full path of an executable found on `path_value` (colon-separated; the system's default
// command path when nullopt), or nullopt.
std::optional<std::string> find_executable(std::string_view name, const std::optional<std::string>& path_value);

// Sets the permission bits of `filename` to 0755 when it exists; failures are ignored.
void _chmod(const std::string& filename);

// Whether the Windows-only steps apply (registry check, mingw folders, APPDATA folder): never
// on this platform.
constexpr bool is_windows_platform() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

}  // namespace corvane
