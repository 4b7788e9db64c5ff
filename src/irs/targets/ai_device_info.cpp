/*
 * Resolves a target name to a series with its accelerators and answers questions about that device
 * from its JSON record, with fallbacks for some missing entries. The constructor parses the name
 * with from_string, checks the key against what the installation offers, and only then stores
 * family, series, record and core, which the getters read later. An empty target gives the generic
 * device, with an empty record and no series.
 */
#include "irs/targets/ai_device_info.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace {
}  // namespace

std::string to_string(TargetSeries series) { return ascii_lower(ai_enum_name(series)); }
std::string to_string(Accelerator accelerator) { return ascii_lower(ai_enum_name(accelerator)); }

SeriesKey::SeriesKey(TargetSeries s, std::vector<Accelerator> accs) : series(s), accelerators(std::move(accs)) {
    // Sorting has to come before std::unique, which drops only neighbouring duplicates. The same
    // accelerators in any order then give the same list, which the constructor's search for the
    // key relies on.
    std::sort(accelerators.begin(), accelerators.end());
    accelerators.erase(std::unique(accelerators.begin(), accelerators.end()), accelerators.end());
}

bool SeriesKey::has(Accelerator a) const {
    return std::find(accelerators.begin(), accelerators.end(), a) != accelerators.end();
}

std::string SeriesKey::str() const {
    std::string s = to_string(series);
    for (Accelerator a : accelerators) s += "+" + to_string(a);
    return s;
}

std::string accelerators_str(const std::vector<Accelerator>& accelerators) {
    std::string s = "[";
    for (std::size_t i = 0; i < accelerators.size(); ++i) s += (i ? ", " : "") + to_string(accelerators[i]);
    return s + "]";
}

std::optional<TargetSeries> AIDeviceInfo::series_from_name(std::string_view name) {
    // Both sides are compared in lower case, so the case of the given name does not matter.
    const std::string n = ascii_lower(name);
    for (TargetSeries s : ai_enum_members<TargetSeries>())
        if (to_string(s) == n) return s;
    return std::nullopt;
}

TargetFamily AIDeviceInfo::family_of(TargetSeries series) {
    switch (series) {
        case TargetSeries::PELMOZAR1:
        case TargetSeries::PELMOZAR2: return TargetFamily::PELMO_MPU;
        case TargetSeries::BRISCA4:
        case TargetSeries::BRISCA6: return TargetFamily::BRISCA;
        case TargetSeries::YORTH1: return TargetFamily::YORTH;
        case TargetSeries::KRX: return TargetFamily::KRX;
        // Any series without a case above falls into this family, so a new series of another
        // family needs its own case.
        default: return TargetFamily::PELMO_MCU;
    }
}

std::string AIDeviceInfo::get_target_family_dir(TargetFamily family) {
    switch (family) {
        case TargetFamily::QVAI: return "";
        case TargetFamily::PELMO_MCU: return "pelmo";
        case TargetFamily::PELMO_MPU: return "pelmozar";
        case TargetFamily::BRISCA: return "brisca";
        case TargetFamily::YORTH: return "yorth";
        case TargetFamily::KRX: return "krx";
    }
    // Reached only by a value without a case above. QVAI has one, and its empty text is a valid
    // result, not an error.
    throw AssertionError(fmt::format("Directory for target family {} not set", static_cast<int>(family)));
}

std::string AIDeviceInfo::get_lib_dir() const {
    // A text in the record takes precedence over the directory chosen by core. The key is tested
    // before it is read, as operator[] is not meant for looking up a missing key.
    if (device_->contains("lib_dir") && (*device_)["lib_dir"].is_string()) return (*device_)["lib_dir"].get<std::string>();
    switch (core_) {
        case Core::M0PLUS: return "lib/cortex_m0plus";
        case Core::M4: return "lib/cortex_m4";
        case Core::M7: return "lib/cortex_m7";
        case Core::M33: return "lib/cortex_m33";
        case Core::M55: return "lib/cortex_m55";
        case Core::M85: return "lib/cortex_m85";
        case Core::A7: return "lib/cortex_a7";
        case Core::A35: return "lib/cortex_a35";
        case Core::A53: return "lib/cortex_a53";
        case Core::ISPU: return "lib/ispu";
        case Core::NONE: break;
    }
    return "lib/host";
}

SeriesKey AIDeviceInfo::from_string(std::string_view name, const InstallationInfo& installation) {
    std::string n = ascii_lower(name);
    // An alias may stand for a full name with suffixes, so it is replaced before they are cut off.
    // The second lookup after the loop catches an alias for the bare series name.
    if (auto alias = installation.get_alias(n)) n = ascii_lower(*alias);
    std::vector<Accelerator> accs;
    // Suffixes may come in any order ("npu" then "txu" is what the pre-parse appends).
    for (bool changed = true; changed;) {
        changed = false;
        // A name that already is a series stops the loop, so a series whose own name ends like a
        // suffix is not cut.
        if (series_from_name(n)) break;
        for (auto [suffix, acc] : {std::pair{"npu", Accelerator::KWARN}, std::pair{"txu", Accelerator::TXU},
                                   std::pair{"vsi", Accelerator::VERISILICON}}) {
            // Every suffix is three letters long, and something must remain in front of it.
            // "pelmozar2nputxu" loses "txu" in the first pass and "npu" in the second, leaving
            // "pelmozar2"; SeriesKey puts the collected accelerators in order.
            if (n.ends_with(suffix) && n.size() > 3) {
                n.resize(n.size() - 3);
                accs.push_back(acc);
                changed = true;
                break;
            }
        }
    }
    if (auto alias = installation.get_alias(n)) n = ascii_lower(*alias);
    auto series = series_from_name(n);
    if (!series) throw CliDeviceInfoError(fmt::format("unknown target series \"{}\"", std::string(name)));
    return SeriesKey(*series, std::move(accs));
}

AIDeviceInfo::AIDeviceInfo(std::string_view target, const InstallationInfo& installation)
    : device_(nlohmann::ordered_json::object()) {
    if (target.empty()) return;  // the generic device
    SeriesKey key = from_string(target, installation);
    const auto& available = installation.get_available_target_series();
    // A name that parses is not enough: this exact combination of series and accelerators must be
    // offered, and the device record is fetched only after that.
    if (std::find(available.begin(), available.end(), key) == available.end())
        throw CliDeviceInfoError(fmt::format(
            "target \"{}\" is not available in this installation (see --help for the available targets)",
            std::string(target)));
    family_ = family_of(key.series);
    series_ = key;
    *device_ = installation.get_device(key);
    if (device_->contains("core") && (*device_)["core"].is_string()) {
        const std::string core = (*device_)["core"].get<std::string>();
        std::string upper;
        for (char c : core) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Core names are matched in upper case. An unknown one raises no error and leaves core_ at
        // its initial value.
        if (auto c = ai_enum_from_name<Core>(upper)) core_ = *c;
    }
}

AIDeviceInfo::AIDeviceInfo(const AIDeviceInfo&) = default;
AIDeviceInfo::AIDeviceInfo(AIDeviceInfo&&) = default;
AIDeviceInfo& AIDeviceInfo::operator=(const AIDeviceInfo&) = default;
AIDeviceInfo& AIDeviceInfo::operator=(AIDeviceInfo&&) = default;
AIDeviceInfo::~AIDeviceInfo() = default;

std::string AIDeviceInfo::get_target() const {
    return series_ ? to_string(series_->series) : std::string("generic");
}

int AIDeviceInfo::get_data_alignment() const {
    // A missing entry, or one that is not an integer, gives the default of 4.
    if (device_->contains("data_alignment") && (*device_)["data_alignment"].is_number_integer())
        return (*device_)["data_alignment"].get<int>();
    return 4;
}

long long AIDeviceInfo::get_txu_memory() const {
    if (!use_txu()) return 0;
    const auto it = device_->find("txu_memory");
    // There is no default here: once the target uses a TXU, a missing, non-integer or negative
    // size is an error, while a size of 0 is accepted.
    if (it == device_->end() || !it->is_number_integer() || it->get<long long>() < 0)
        throw ValueError(fmt::format("target \"{}\": the device record gives no TXU memory size "
                                     "(\"txu_memory\", a non-negative number of words)",
                                     series_->str()));
    return it->get<long long>();
}

}  // namespace corvane
