// The target families, series, devices and aliases that this installation provides, read once
// from the installation's "targets" folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/targets/ai_device_info.hpp"

namespace corvane {

class InstallationInfo {
public:
    // Scans `targets_dir`, by default the "targets" folder of the installation root.
    // Errors while reading or parsing a file propagate; no object results.
    explicit InstallationInfo(std::optional<std::filesystem::path> targets_dir = std::nullopt);

    // QVAI first, then every installed family in probe order (yorth, krx, brisca, pelmo,
    // pelmozar).
    const std::vector<TargetFamily>& get_available_target_families() const { return families_; }
    // Every distinct series key in discovery order.
    const std::vector<SeriesKey>& get_available_target_series() const { return series_; }
    // One help line per series: "name", "name acc", "name [--txu]", "name [--qv-kwarn]".
    // AssertionError "Printing of {} is not supported" for combinations it cannot show.
    std::vector<std::string> get_available_target_series_string() const;
    bool is_kwarn_available() const { return kwarn_; }
    std::optional<std::string> get_alias(const std::string& target) const;
    // KeyError naming the key when it was not stored.
    const nlohmann::ordered_json& get_device(const SeriesKey& key) const;
    // The family's option defaults from its "conf_cli.json" ({} when there is no such file),
    // read on each call, whether or not the family is installed.
    nlohmann::ordered_json get_family_configuration(TargetFamily family) const;
    bool is_family_installed(TargetFamily family) const;
    const std::filesystem::path& targets_dir() const { return targets_dir_; }

private:
    std::vector<SeriesKey> read_series(const std::filesystem::path& json_file);

    std::filesystem::path targets_dir_;
    std::vector<TargetFamily> families_{TargetFamily::QVAI};
    std::vector<SeriesKey> series_;
    bool kwarn_ = false;
    std::vector<std::pair<SeriesKey, nlohmann::ordered_json>> devices_;
    std::map<std::string, std::string> alias_;
};

}  // namespace corvane
