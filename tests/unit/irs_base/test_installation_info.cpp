// Discovery of the installed target families, series, devices and aliases.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "unit/cli_test_tree.hpp"

namespace corvane {
namespace {

using testing_support::TempTree;
using Families = std::vector<TargetFamily>;
using Lines = std::vector<std::string>;

// Wraps the entries, already separated by commas, as the text of a device file. They are pasted in
// unchecked, which lets the tests of broken files pass something like "3".
std::string devices(const std::string& entries) { return "{\"devices\": [" + entries + "]}"; }

// A family is installed when its folder has a conf_cli.json and no ignore file. QVAI needs neither
// and comes first, even for an empty folder.
TEST(InstallationInfo, FamiliesFollowMarkersAndProbeOrder) {
    struct Case {
        const char* what;
        // Paths relative to the targets folder, each with the content to write.
        std::vector<std::pair<std::string, std::string>> files;
        Families families;
        bool kwarn;
    };
    // The second case writes the folders in another order than the one expected, so the result
    // can't simply echo the order of creation. In the ignored brisca folder the build options are
    // deliberately unreadable: the scan would fail if it opened them. The NPU marker is looked up
    // apart from the family, so it counts under an ignored pelmo and is cancelled only by an
    // ignore file in its own folder.
    const std::vector<Case> cases{
        {"empty targets folder", {}, {TargetFamily::QVAI}, false},
        {"every family, probe order",
         {{"pelmozar/conf_cli.json", "{}"}, {"pelmo/conf_cli.json", "{}"}, {"brisca/conf_cli.json", "{}"},
          {"krx/conf_cli.json", "{}"}, {"yorth/conf_cli.json", "{}"}},
         {TargetFamily::QVAI, TargetFamily::YORTH, TargetFamily::KRX, TargetFamily::BRISCA, TargetFamily::PELMO_MCU,
          TargetFamily::PELMO_MPU},
         false},
        {"ignore marker hides a family and its files",
         {{"brisca/conf_cli.json", "{}"}, {"brisca/ignore", ""}, {"brisca/resources/build_options.json", "not json"}},
         {TargetFamily::QVAI},
         false},
        {"folder without conf_cli.json is not installed", {{"yorth/resources/build_options.json", "{}"}},
         {TargetFamily::QVAI}, false},
        {"NPU marker counts even when pelmo is ignored",
         {{"pelmo/conf_cli.json", "{}"}, {"pelmo/ignore", ""}, {"pelmo/resources/NPU/x.json", "{}"}},
         {TargetFamily::QVAI},
         true},
        {"NPU marker with its own ignore", {{"pelmo/resources/NPU/ignore", ""}}, {TargetFamily::QVAI}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, so no marker of an earlier case is left over.
        TempTree tree;
        for (const auto& [path, content] : c.files) tree.write(path, content);
        InstallationInfo info(tree.root());
        EXPECT_EQ(info.get_available_target_families(), c.families);
        EXPECT_EQ(info.is_kwarn_available(), c.kwarn);
    }
}

// Brackets mark an accelerator as optional, which takes two listed series: pelmoh7 with pelmoh7txu
// gives "pelmoh7 [--txu]", while pelmoh7txu alone gives "pelmoh7 txu". The two may stand in
// different entries, and the line keeps the place where the series was first seen.
TEST(InstallationInfo, SeriesTextLines) {
    struct Case {
        const char* what;
        std::string device_file;
        Lines lines;
    };
    const std::vector<Case> cases{
        {"plain series", devices(R"({"series": ["pelmof4"]})"), {"pelmof4"}},
        {"with or without the signal unit", devices(R"({"series": ["pelmoh7", "pelmoh7txu"]})"), {"pelmoh7 [--txu]"}},
        {"accelerator always used", devices(R"({"series": ["pelmoh7txu"]})"), {"pelmoh7 txu"}},
        {"with or without the NPU", devices(R"({"series": ["pelmoki"]}, {"series": ["pelmokinpu"]})"),
         {"pelmoki [--qv-kwarn]"}},
        {"verisilicon sets are not shown", devices(R"({"series": ["pelmozar2", "pelmozar2vsi"]})"), {"pelmozar2"}},
        {"only verisilicon: the name alone", devices(R"({"series": ["pelmozar2vsi"]})"), {"pelmozar2"}},
        {"a series listed twice is one line", devices(R"({"series": ["pelmof4"]}, {"series": ["pelmof4"]})"), {"pelmof4"}},
        {"groups in order of first appearance", devices(R"({"series": ["pelmol5", "pelmof4", "pelmol5txu"]})"),
         {"pelmol5 [--txu]", "pelmof4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        // The marker and the build options make pelmo an installed family; without the marker its
        // device file would not count.
        tree.write("pelmo/conf_cli.json");
        tree.write("pelmo/resources/build_options.json");
        tree.write("pelmo/resources/devices.json", c.device_file);
        InstallationInfo info(tree.root());
        EXPECT_EQ(info.get_available_target_series_string(), c.lines);
    }
}

// Both accelerators together are accepted by the scan, which is why the object is built outside
// the try block. Only turning the series into text fails.
TEST(InstallationInfo, UnprintableAcceleratorSetsFail) {
    TempTree tree;
    tree.write("pelmo/conf_cli.json");
    tree.write("pelmo/resources/build_options.json");
    tree.write("pelmo/resources/devices.json", devices(R"({"series": ["pelmokinputxu"]})"));
    InstallationInfo info(tree.root());
    try {
        info.get_available_target_series_string();
        FAIL() << "expected AssertionError";
    } catch (const AssertionError& e) {
        // The set prints in its own order, txu before kwarn, although the series name has npu
        // first.
        EXPECT_EQ(e.message(), "Printing of [[txu, kwarn]] is not supported");
    }
}

// A record is the build options overlaid with the device entry, and the last file read wins. Build
// options may list devices of their own, here pelmol5.
TEST(InstallationInfo, DeviceRecordsMergeBuildOptionsInSortedFileOrder) {
    TempTree tree;
    tree.write("pelmo/conf_cli.json");
    tree.write("pelmo/resources/build_options.json",
               R"({"alias": {"my-board": "pelmof4"}, "cflags": {"opt": "-O2", "arch": "m4"}, "data_alignment": 4,
                   "devices": [{"series": ["pelmol5"], "core": "M33"}]})");
    // Several files list the same series; the one read last, in sorted name order, gives the
    // record. Written in name order, they are listed by the folder in another order (tmpfs
    // lists newest first, ext4 by hash): the precondition below makes sure of that.
    std::vector<std::string> names;
    // Twelve files, numbered 0 to 11. The two-digit names make the sorted order equal the numeric
    // one: d10 follows d09, where an unpadded d10 would sort before d2.
    for (int k = 0; k < 12; ++k) {
        names.push_back(fmt::format("d{:02}_devices.json", k));
        tree.write("pelmo/resources/" + names.back(),
                   devices(fmt::format(R"({{"series": ["pelmof4"], "core": "M4", "file": {}, "cflags": {{"opt": "-O{}"}}}})",
                                       k, k)));
    }
    // Not valid JSON, so the scan would throw if it read hidden files.
    tree.write("pelmo/resources/.hidden.json", "not json");
    // krx has no device file at all and still contributes a series, with an empty record.
    tree.write("krx/conf_cli.json");
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(tree.root() / "pelmo/resources"))
        if (entry.path().filename().string().rfind("d", 0) == 0) listed.push_back(entry.path().filename().string());
    // An ASSERT and not an EXPECT: if the folder happened to list the files sorted, the checks
    // below would pass without proving anything about sorting.
    ASSERT_NE(listed, names) << "the folder lists the files sorted: this fixture cannot show the order";
    InstallationInfo info(tree.root());

    const auto& series = info.get_available_target_series();
    // pelmof4 is listed in twelve files but is one series, so with krx and pelmol5 there are
    // three. krx leads because its family is probed before pelmo.
    ASSERT_EQ(series.size(), 3u);
    EXPECT_EQ(series[0], SeriesKey(TargetSeries::KRX, {}));
    // Series in the order of first appearance: build_options.json sorts before d00_...
    EXPECT_EQ(series[1], SeriesKey(TargetSeries::PELMOL5, {}));
    EXPECT_EQ(series[2], SeriesKey(TargetSeries::PELMOF4, {}));
    const auto& f4 = info.get_device(series[2]);
    // The record of d11, the last file in sorted order.
    EXPECT_EQ(f4["file"], 11);
    EXPECT_EQ(f4["core"], "M4");
    // Nested objects are merged key by key: "opt" goes from "-O2" to "-O11", while "arch", which
    // no device entry sets, keeps the value of the build options.
    EXPECT_EQ(f4["cflags"]["opt"], "-O11");
    EXPECT_EQ(f4["cflags"]["arch"], "m4");
    EXPECT_EQ(f4["data_alignment"], 4);
    EXPECT_EQ(info.get_device(series[1])["core"], "M33");
    EXPECT_TRUE(info.get_device(series[0]).empty());
    EXPECT_EQ(info.get_alias("my-board"), std::optional<std::string>("pelmof4"));
    EXPECT_EQ(info.get_alias("nothing"), std::nullopt);
    // A series that isn't installed throws, unlike krx above, which is known and merely empty.
    EXPECT_THROW(info.get_device(SeriesKey(TargetSeries::PELMOKI, {})), KeyError);
}

// The ignore marker hides a family from the list of families but not its configuration. The file
// at the root of the targets folder belongs to QVAI.
TEST(InstallationInfo, FamilyConfigurationIsReadEvenWhenIgnored) {
    TempTree tree;
    tree.write("conf_cli.json", R"({"general": {"verbosity": 2}})");
    tree.write("brisca/conf_cli.json", R"({"general": {"target_string_version": "b"}})");
    tree.write("brisca/ignore", "");
    // The path exists but can't be read as a file; it must give an empty configuration, just like
    // the missing one of PELMO_MPU.
    tree.mkdir("yorth/conf_cli.json");  // a folder, not a file
    InstallationInfo info(tree.root());
    EXPECT_EQ(info.get_family_configuration(TargetFamily::QVAI)["general"]["verbosity"], 2);
    EXPECT_EQ(info.get_family_configuration(TargetFamily::BRISCA)["general"]["target_string_version"], "b");
    EXPECT_TRUE(info.get_family_configuration(TargetFamily::YORTH).empty());
    EXPECT_TRUE(info.get_family_configuration(TargetFamily::PELMO_MPU).empty());
}

TEST(InstallationInfo, BrokenFilesFailTheScan) {
    struct Case {
        const char* what;
        std::string content;
        // Name of the exception class as kind() returns it.
        std::string kind;
        std::string message;  // "{}" stands for the device file's path
    };
    const std::vector<Case> cases{
        {"invalid JSON", "{", "ValueError", "invalid JSON in '{}': "},
        {"unknown series name", devices(R"({"series": ["nosuchseries"]})"), "CliDeviceInfoError",
         "E102(CliDeviceInfoError): unknown target series \"nosuchseries\""},
        {"device entry not an object", devices("3"), "ValueError", "a device entry of '{}' is not an object"},
        {"devices not a list", R"({"devices": {}})", "ValueError", "\"devices\" of '{}' is not a list"},
        {"series name not a text", devices(R"({"series": [4]})"), "ValueError", "a series name of '{}' is not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.write("pelmo/conf_cli.json");
        tree.write("pelmo/resources/build_options.json");
        // The path returned by write is kept, because the messages quote it in full.
        const std::string file = tree.write("pelmo/resources/devices.json", c.content).string();
        std::string expected = c.message;
        // Puts the path in place of the two characters "{}". The message for the unknown series
        // has no such mark and is used as it stands.
        if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, file);
        try {
            // The files are read while the object is built, so the constructor is the call that
            // must throw.
            InstallationInfo info(tree.root());
            ADD_FAILURE() << "expected a failure";
        } catch (const Exception& e) {
            // The handler takes the common base class, so the kind has to be compared to tell a
            // ValueError from a device error.
            EXPECT_EQ(e.kind(), c.kind);
            // Only the start is compared: after "invalid JSON in '...': " comes the parser's own
            // wording, which the test leaves open.
            EXPECT_EQ(e.str().substr(0, expected.size()), expected);
        }
    }
}

// Runs on the real targets folder, so adding, removing or renaming a series there means updating
// this list. Its order follows the probe order of the families, then first appearance within each.
TEST(InstallationInfo, RepositoryTargetsFolderIsComplete) {
    InstallationInfo info(std::filesystem::path(CORVANE_SOURCE_DIR) / "targets");
    EXPECT_EQ(info.get_available_target_families(),
              (Families{TargetFamily::QVAI, TargetFamily::YORTH, TargetFamily::KRX, TargetFamily::BRISCA,
                        TargetFamily::PELMO_MCU, TargetFamily::PELMO_MPU}));
    EXPECT_TRUE(info.is_kwarn_available());
    EXPECT_EQ(info.get_available_target_series_string(),
              (Lines{"yorth1", "krx", "brisca4", "brisca6", "pelmof4", "pelmoh7 [--txu]", "pelmol5", "pelmou5",
                     "pelmoki [--qv-kwarn]", "pelmozar1", "pelmozar2"}));
}

}  // namespace
}  // namespace corvane
