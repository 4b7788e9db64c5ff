// The host platforms the tool tells apart (where a packaged installation keeps per-platform tools)
// and the program look-up on the executable search path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

enum class OSPlatform { WINDOWS = 1, MAC = 2, MACARM = 3, XNIX = 4 };

// Folder name of the platform in a tree of per-platform files: "windows", "mac", "macarm", "linux".
std::string get_dir(OSPlatform platform);

// The platform of a host given its system name (any case) and machine name (case kept): Windows
// first, then macOS (x86_64 or arm machines), then the Unix-like names. ValueError
// "Platform unknown" for anything else.
OSPlatform platform_from_names(std::string_view system_name, std::string_view machine_name);
// The running host's platform (from uname).
OSPlatform get_platform();

// Where `pgm` is found on PATH, else the bare name as a relative path (which normally does not
// exist, so a later existence test reports the program as missing).
std::filesystem::path which(std::string_view pgm);

}  // namespace corvane
