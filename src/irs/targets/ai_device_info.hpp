// Description of the target device of a run: family, series, accelerators, core and the
// device record of the installation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ai_enum.hpp"
#include "irs/base/box.hpp"

namespace corvane {

class InstallationInfo;

#define CORVANE_TARGET_FAMILY_MEMBERS(X) X(QVAI) X(YORTH) X(KRX) X(BRISCA) X(PELMO_MCU) X(PELMO_MPU)
CORVANE_AI_ENUM(TargetFamily, CORVANE_TARGET_FAMILY_MEMBERS);

// Series; the text form is the lower-case name ("pelmoki"), the name users write.
#define CORVANE_TARGET_SERIES_MEMBERS(X)                                                    \
    X(PELMOF4) X(PELMOH7) X(PELMOL5) X(PELMOU5) X(PELMOKI) X(PELMOZAR1) X(PELMOZAR2)       \
    X(BRISCA4) X(BRISCA6) X(YORTH1) X(KRX)
CORVANE_AI_ENUM_OWN_TEXT(TargetSeries, CORVANE_TARGET_SERIES_MEMBERS);
std::string to_string(TargetSeries series);

// Accelerators; text forms "txu", "kwarn", "verisilicon".
#define CORVANE_ACCELERATOR_MEMBERS(X) X(TXU) X(KWARN) X(VERISILICON)
CORVANE_AI_ENUM_OWN_TEXT(Accelerator, CORVANE_ACCELERATOR_MEMBERS);
std::string to_string(Accelerator accelerator);

#define CORVANE_CORE_MEMBERS(X) X(NONE) X(M0PLUS) X(M4) X(M7) X(M33) X(M55) X(M85) X(A7) X(A35) X(A53) X(ISPU)
CORVANE_AI_ENUM(Core, CORVANE_CORE_MEMBERS);

// A series with the accelerators it is used with (possibly none). The accelerators are kept
// sorted and unique, so equal sets compare equal.
struct SeriesKey {
    TargetSeries series = TargetSeries::KRX;
    std::vector<Accelerator> accelerators;

    SeriesKey() = default;
    SeriesKey(TargetSeries s, std::vector<Accelerator> accs);
    bool has(Accelerator a) const;
    bool operator==(const SeriesKey&) const = default;
    // "pelmoki" or "pelmoki+kwarn".
    std::string str() const;
};

// Text of a set of accelerators: "[]", "[kwarn]", "[kwarn, txu]".
std::string accelerators_str(const std::vector<Accelerator>& accelerators);

class AIDeviceInfo {
public:
    using TARGET_FAMILY = TargetFamily;
    using TARGET_SERIES = TargetSeries;
    using ACCELERATOR = Accelerator;
    using CORE = Core;

    // An empty target is the generic device (family QVAI). Otherwise the target names an
    // installed series (or an alias of one), optionally followed by "npu" and/or "txu" for the
    // accelerators. CliDeviceInfoError for a target that the installation does not provide.
    AIDeviceInfo(std::string_view target, const InstallationInfo& installation);
    // Defined where the JSON library is complete (the device record is held in a Box).
    AIDeviceInfo(const AIDeviceInfo&);
    AIDeviceInfo(AIDeviceInfo&&);
    AIDeviceInfo& operator=(const AIDeviceInfo&);
    AIDeviceInfo& operator=(AIDeviceInfo&&);
    ~AIDeviceInfo();

    // Series key of a series name: aliases resolved, accelerator suffixes "npu" (kwarn), "txu"
    // and "vsi" (verisilicon) split off. CliDeviceInfoError for an unknown name.
    static SeriesKey from_string(std::string_view name, const InstallationInfo& installation);
    static std::optional<TargetSeries> series_from_name(std::string_view name);
    static TargetFamily family_of(TargetSeries series);
    // Folder of a family under "targets" ("" for QVAI). AssertionError for an unknown value.
    static std::string get_target_family_dir(TargetFamily family);

    TargetFamily get_target_family() const { return family_; }
    // Name under which the tool knows the device: the series name, "generic" for QVAI.
    std::string get_target() const;
    const std::optional<SeriesKey>& get_target_series() const { return series_; }
    Core get_target_core() const { return core_; }
    int get_data_alignment() const;
    std::string get_endianness() const { return "little"; }
    bool use_txu() const { return series_ && series_->has(Accelerator::TXU); }
    bool use_kwarn() const { return series_ && series_->has(Accelerator::KWARN); }
    // Size of the TXU block memory in 32-bit words: the "txu_memory" figure of the series' device
    // record, 0 on a device without the unit. ValueError when a TXU device has no valid figure.
    long long get_txu_memory() const;
    // Folder of the device's run-time library below the library root, "/" separators: the device
    // record's "lib_dir" when given, else "lib/<core folder>" ("lib/cortex_m4"; "lib/host" for a
    // device without a core).
    std::string get_lib_dir() const;
    bool has_mve() const { return core_ == Core::M55 || core_ == Core::M85; }
    // The device record of the installation (build options merged with the device entry).
    const nlohmann::ordered_json& get_device() const { return *device_; }

private:
    TargetFamily family_ = TargetFamily::QVAI;
    std::optional<SeriesKey> series_;
    Core core_ = Core::NONE;
    Box<nlohmann::ordered_json> device_;  // an object from construction on
};

}  // namespace corvane
