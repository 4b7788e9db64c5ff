// Option defaults of the command line and the run configuration built from the parsed options.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/argument_parser.hpp"

namespace corvane {

class AIDeviceInfo;
class Context;
class InstallationInfo;

// Nested defaults ({"general": {...}, "memory": {...}, ...}): the built-in defaults, overlaid
// by the generic family's "conf_cli.json" and then by the device family's one. Its dotted
// paths are the hidden options of the command line.
nlohmann::ordered_json get_cli_default_conf(const AIDeviceInfo& dev_info, const InstallationInfo& installation);

// Flat run configuration (dotted key -> value) from the parsed options and the hidden options
// ("--memory.allocator", "heap", ...). Hidden values are read as JSON when they parse as such
// (numbers, true, false, null, lists), else kept as text.
nlohmann::ordered_json build_zutorek_config(const Namespace& args, Context& context,
                                            const std::vector<std::string>& unparsed,
                                            const nlohmann::ordered_json& def_options, const AIDeviceInfo& dev_info,
                                            const InstallationInfo& installation);

// Device records of a device description file, each completed with the default record
// (name "generic", num_cores 1, max_freq/ram_size/rom_size null, data_alignment 4).
nlohmann::ordered_json _load_devices(const std::filesystem::path& filename);

}  // namespace corvane
