// The device description of a target text: series, accelerators, family, core and record.
#include <gtest/gtest.h>

#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace corvane {
namespace {

// Returns the whole file as text. A file that can't be opened gives an empty string rather than an
// error, so a caller has to check for the content it needs.
std::string gu_read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AIDeviceInfo, TargetTexts) {
    const InstallationInfo info(std::filesystem::path(CORVANE_SOURCE_DIR) / "targets");
    struct Case {
        const char* target;
        TargetFamily family;
        std::string name;
        Core core;
        bool kwarn, txu;
        int alignment;
    };
    // Case and hyphen don't matter: "PELMO-H7" gives pelmoh7. An accelerator suffix is cut from
    // the name and turned into a flag, so "pelmokinpu" gives pelmoki with kwarn set, while the vsi
    // suffix sets neither flag. The empty text is valid and means the generic target.
    const std::vector<Case> cases{
        {"", TargetFamily::QVAI, "generic", Core::NONE, false, false, 4},
        {"pelmof4", TargetFamily::PELMO_MCU, "pelmof4", Core::M4, false, false, 4},
        {"PELMO-H7", TargetFamily::PELMO_MCU, "pelmoh7", Core::M7, false, false, 4},
        {"pelmoh7txu", TargetFamily::PELMO_MCU, "pelmoh7", Core::M7, false, true, 4},
        {"pelmokinpu", TargetFamily::PELMO_MCU, "pelmoki", Core::M55, true, false, 16},
        {"pelmozar2vsi", TargetFamily::PELMO_MPU, "pelmozar2", Core::A35, false, false, 8},
        {"brisca6", TargetFamily::BRISCA, "brisca6", Core::M7, false, false, 4},
        {"yorth1", TargetFamily::YORTH, "yorth1", Core::ISPU, false, false, 4},
        {"krx", TargetFamily::KRX, "krx", Core::NONE, false, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const AIDeviceInfo dev(c.target, info);
        EXPECT_EQ(dev.get_target_family(), c.family);
        EXPECT_EQ(dev.get_target(), c.name);
        EXPECT_EQ(dev.get_target_core(), c.core);
        EXPECT_EQ(dev.use_kwarn(), c.kwarn);
        EXPECT_EQ(dev.use_txu(), c.txu);
        EXPECT_EQ(dev.get_data_alignment(), c.alignment);
        // No column of its own: the answer must follow from the core, so it is true just for the
        // pelmokinpu row.
        EXPECT_EQ(dev.has_mve(), c.core == Core::M55);
    }
    // In order: an unknown series, a known series with an accelerator it doesn't offer, a family
    // name without a series, and an accelerator without a series.
    for (const char* bad : {"nosuch", "pelmof4npu", "pelmo", "npu"}) EXPECT_THROW(AIDeviceInfo(bad, info), CliDeviceInfoError) << bad;
    EXPECT_EQ(AIDeviceInfo::get_target_family_dir(TargetFamily::PELMO_MPU), "pelmozar");
    EXPECT_EQ(AIDeviceInfo::get_target_family_dir(TargetFamily::QVAI), "");
    // The cast makes a value that no enumerator has, to reach the branch for an unknown family.
    EXPECT_THROW(AIDeviceInfo::get_target_family_dir(static_cast<TargetFamily>(99)), AssertionError);
    // Two suffixes in a row are both taken: npu becomes KWARN and txu becomes TXU in one set.
    EXPECT_EQ(AIDeviceInfo::from_string("pelmokinputxu", info), SeriesKey(TargetSeries::PELMOKI, {Accelerator::KWARN, Accelerator::TXU}));
}

// The TXU block memory is a per-series figure of the target data, 0 on a series without the unit;
// a TXU series whose record lacks the figure is refused rather than read as an empty memory.
TEST(AIDeviceInfo, TxuMemory) {
    const InstallationInfo info(std::filesystem::path(CORVANE_SOURCE_DIR) / "targets");
    EXPECT_EQ(AIDeviceInfo("pelmoh7txu", info).get_txu_memory(), 4096);
    for (const char* target : {"", "pelmoh7", "pelmof4", "pelmokinpu", "yorth1"})
        EXPECT_EQ(AIDeviceInfo(target, info).get_txu_memory(), 0) << target;

    testing_support::TempDir dir;
    const auto src = std::filesystem::path(CORVANE_SOURCE_DIR) / "targets";
    std::filesystem::copy(src / "conf_cli.json", dir.path() / "conf_cli.json");
    std::filesystem::copy(src / "pelmo", dir.path() / "pelmo", std::filesystem::copy_options::recursive);
    const auto devices = dir.path() / "pelmo" / "resources" / "pelmo_devices.json";
    std::string text = gu_read(devices);
    // The trailing comma and space belong to the text to cut, so that the record is still valid
    // JSON afterwards.
    const std::string figure = "\"txu_memory\": 4096, ";
    // Stops here if the target data is laid out differently; erase would otherwise be called with
    // npos and throw.
    ASSERT_NE(text.find(figure), std::string::npos);
    text.erase(text.find(figure), figure.size());
    // The stream is a temporary, closed at the end of this statement, so the new text is on disk
    // before the next line scans the folder.
    std::ofstream(devices) << text;
    const InstallationInfo stripped(dir.path());
    // Stands outside the try block: a record without the figure must still build a device, and
    // only asking for the memory size fails.
    const AIDeviceInfo dev("pelmoh7txu", stripped);
    try {
        dev.get_txu_memory();
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        // The message names the series and accelerator joined by a plus sign, not the text the
        // caller passed.
        EXPECT_STREQ(e.what(), "target \"pelmoh7+txu\": the device record gives no TXU memory size "
                               "(\"txu_memory\", a non-negative number of words)");
    }
}

}  // namespace
}  // namespace corvane
