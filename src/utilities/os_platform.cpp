/*
 * Maps the host's system and machine names to an OSPlatform and that value to a folder name, and
 * looks programs up on the search path. get_platform reads uname and leaves the decision to
 * platform_from_names, which works on plain strings alone.
 */
#include "utilities/os_platform.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include "core/exceptions.hpp"
#include "utilities/build_tools.hpp"

namespace corvane {

std::string get_dir(OSPlatform platform) {
    switch (platform) {
        case OSPlatform::WINDOWS: return "windows";
        case OSPlatform::MAC: return "mac";
        case OSPlatform::MACARM: return "macarm";
        case OSPlatform::XNIX: return "linux";
    }
    throw ValueError("Platform unknown");
}

OSPlatform platform_from_names(std::string_view system_name, std::string_view machine_name) {
    std::string system(system_name);
    std::transform(system.begin(), system.end(), system.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has_any = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view w) { return system.find(w) != std::string::npos; });
    };
    if (has_any({"windows"})) return OSPlatform::WINDOWS;
    // macOS is split by the machine name, compared with its case kept: "Darwin" with "arm64"
    // contains "arm" and gives MACARM, while a machine name with neither word throws.
    if (has_any({"mac", "darwin"})) {
        if (machine_name.find("x86_64") != std::string_view::npos) return OSPlatform::MAC;
        if (machine_name.find("arm") != std::string_view::npos) return OSPlatform::MACARM;
        throw ValueError("Platform unknown");
    }
    if (has_any({"nix", "nux", "aix"})) return OSPlatform::XNIX;
    throw ValueError("Platform unknown");
}

OSPlatform get_platform() {
    struct utsname names {};
    if (::uname(&names) != 0) throw ValueError("Platform unknown");
    return platform_from_names(names.sysname, names.machine);
}

std::filesystem::path which(std::string_view pgm) {
    // An empty result falls through to the bare name, so a miss raises no error here.
    if (auto found = gu::which(pgm)) return *found;
    return std::filesystem::path(std::string(pgm));
}

}  // namespace corvane
