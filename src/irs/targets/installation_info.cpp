#include "irs/targets/installation_info.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string group_str(const std::vector<std::vector<Accelerator>>& group) {
    std::string s = "[";
    for (std::size_t i = 0; i < group.size(); ++i) s += (i ? ", " : "") + accelerators_str(group[i]);
    return s + "]";
}
}  // namespace

InstallationInfo::InstallationInfo(std::optional<fs::path> targets_dir)
    : targets_dir_(targets_dir ? *targets_dir : fs::path(gu::look_for_path("targets"))) {
    static const std::pair<const char*, TargetFamily> probes[] = {
        {"yorth", TargetFamily::YORTH},   {"krx", TargetFamily::KRX},
        {"brisca", TargetFamily::BRISCA}, {"pelmo", TargetFamily::PELMO_MCU},
        {"pelmozar", TargetFamily::PELMO_MPU}};
    for (const auto& [folder, family] : probes) {
        const fs::path dir = targets_dir_ / folder;
        if (!present(dir / "conf_cli.json") || present(dir / "ignore")) continue;
        families_.push_back(family);
        if (family == TargetFamily::KRX) {
            SeriesKey key(TargetSeries::KRX, {});
            if (std::find(series_.begin(), series_.end(), key) == series_.end()) series_.push_back(key);
            devices_.emplace_back(key, json::object());
            continue;
        }
        const fs::path build_options = dir / "resources" / "build_options.json";
        if (!present(build_options)) continue;
        for (const SeriesKey& key : read_series(build_options))
            if (std::find(series_.begin(), series_.end(), key) == series_.end()) series_.push_back(key);
    }
    const fs::path npu = targets_dir_ / "pelmo" / "resources" / "NPU";
    kwarn_ = present(npu) && !present(npu / "ignore");
}

std::vector<SeriesKey> InstallationInfo::read_series(const fs::path& json_file) {
    std::vector<SeriesKey> keys;
    const json options = gu::load_json(json_file);
    if (options.contains("alias") && options["alias"].is_object())
        for (auto it = options["alias"].begin(); it != options["alias"].end(); ++it)
            if (it.value().is_string()) alias_[it.key()] = it.value().get<std::string>();

    // Sorted, so that device records do not depend on the order of the folder listing.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::absolute(json_file).parent_path())) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] != '.' && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    for (const fs::path& file : files) {
        const json content = gu::load_json(file);
        if (!content.is_object() || !content.contains("devices")) continue;
        const json& devices = content["devices"];
        if (!devices.is_array())
            throw ValueError(fmt::format("\"devices\" of '{}' is not a list", file.string()));
        for (const json& device : devices) {
            if (!device.is_object())
                throw ValueError(fmt::format("a device entry of '{}' is not an object", file.string()));
            if (!device.contains("series")) continue;
            for (const json& name : device["series"]) {
                if (!name.is_string())
                    throw ValueError(fmt::format("a series name of '{}' is not a text", file.string()));
                SeriesKey key = AIDeviceInfo::from_string(name.get<std::string>(), *this);
                keys.push_back(key);
                json record = gu::recursive_update(options, device);
                auto it = std::find_if(devices_.begin(), devices_.end(),
                                       [&](const auto& d) { return d.first == key; });
                if (it != devices_.end())
                    it->second = std::move(record);
                else
                    devices_.emplace_back(key, std::move(record));
            }
        }
    }
    return keys;
}

std::vector<std::string> InstallationInfo::get_available_target_series_string() const {
    std::vector<std::pair<TargetSeries, std::vector<std::vector<Accelerator>>>> groups;
    for (const SeriesKey& key : series_) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key.series; });
        if (it == groups.end()) {
            groups.emplace_back(key.series, std::vector<std::vector<Accelerator>>{});
            it = groups.end() - 1;
        }
        if (key.has(Accelerator::VERISILICON)) continue;
        // The same set listed twice is one way of using the series.
        if (std::find(it->second.begin(), it->second.end(), key.accelerators) == it->second.end())
            it->second.push_back(key.accelerators);
    }
    std::vector<std::string> lines;
    for (auto& [series, group] : groups) {
        std::string text = to_string(series);
        if (group.empty()) {
            // Used only with an accelerator that has no switch: the name alone selects it.
        } else if (group.size() == 1) {
            const auto& set = group[0];
            if (set.size() == 1)
                text += " " + to_string(set[0]);
            else if (set.size() > 1)
                throw AssertionError(fmt::format("Printing of {} is not supported", group_str(group)));
        } else if (group.size() == 2) {
            if (!group[0].empty() && !group[1].empty())
                throw AssertionError(fmt::format("Printing of {} is not supported", group_str(group)));
            std::vector<std::vector<Accelerator>> rest;
            for (const auto& set : group)
                if (!set.empty()) rest.push_back(set);
            if (rest.size() != 1 || rest[0].size() != 1)
                throw AssertionError(fmt::format("Printing of {} is not supported", group_str(rest)));
            const Accelerator acc = rest[0][0];
            if (acc == Accelerator::TXU)
                text += " [--txu]";
            else if (acc == Accelerator::KWARN)
                text += " [--qv-kwarn]";
            else
                throw AssertionError(fmt::format("Printing of {} is not supported", to_string(acc)));
        } else {
            throw AssertionError(fmt::format("Printing of {} is not supported", group_str(group)));
        }
        lines.push_back(text);
    }
    return lines;
}

std::optional<std::string> InstallationInfo::get_alias(const std::string& target) const {
    auto it = alias_.find(target);
    if (it == alias_.end()) return std::nullopt;
    return it->second;
}

const json& InstallationInfo::get_device(const SeriesKey& key) const {
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.first == key; });
    if (it == devices_.end()) throw KeyError(key.str());
    return it->second;
}

json InstallationInfo::get_family_configuration(TargetFamily family) const {
    const std::string dir = AIDeviceInfo::get_target_family_dir(family);
    const fs::path file = dir.empty() ? targets_dir_ / "conf_cli.json" : targets_dir_ / dir / "conf_cli.json";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return json::object();
    return gu::load_json(file);
}

bool InstallationInfo::is_family_installed(TargetFamily family) const {
    return std::find(families_.begin(), families_.end(), family) != families_.end();
}

}  // namespace corvane
