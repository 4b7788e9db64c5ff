// Which options the parser defines for a chosen target family and an installation, and what
// the help shows.
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cli_args.hpp"
#include "cli/cli_config.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"
#include "unit/cli_test_tree.hpp"

namespace corvane {
namespace {

using testing_support::TempTree;
using Names = std::vector<std::string>;

// An installation with the given family folders ("npu" adds the NPU marker).
void install(const TempTree& tree, const Names& families) {
    // Written whatever the list holds, since it sits in targets/ itself and not in a family
    // folder.
    tree.write("targets/conf_cli.json", R"({"general": {"verbosity": 3}})");
    // Only these four families get a device list. "krx" has no entry, so its folder holds a
    // conf_cli.json but no build_options.json.
    const std::vector<std::pair<std::string, std::string>> series{
        {"pelmo", R"(["pelmof4", "pelmoki", "pelmokinpu", "pelmoh7", "pelmoh7txu"])"}, {"pelmozar", R"(["pelmozar1"])"},
        {"brisca", R"(["brisca4"])"}, {"yorth", R"(["yorth1"])"}};
    for (const auto& f : families) {
        // "npu" is no family: it leaves one marker file below pelmo's resources and skips the
        // rest. Installed alone it therefore creates targets/pelmo without a conf_cli.json, which
        // is what the last case of the table relies on.
        if (f == "npu") {
            tree.write("targets/pelmo/resources/NPU/x.txt", "");
            continue;
        }
        tree.write("targets/" + f + "/conf_cli.json", R"({"general": {"target_string_version": "v"}})");
        for (const auto& [name, list] : series)
            if (name == f)
                tree.write("targets/" + f + "/resources/build_options.json", R"({"devices": [{"series": )" + list + "}]}");
    }
}

TEST(BuildParser, OptionsFollowTheFamilyFlags) {
    struct Case {
        const char* what;
        Names installed;
        std::string target;
        Names present;
        Names absent;
    };
    const Names mcu_only{"--optimization", "--memory-pool", "--txu", "--binary", "--relocatable", "--lib"};
    // The two lists of a case are samples: an option in neither is simply not checked. The NPU
    // case is to be read against the one before it, with the same device and one more marker,
    // where "--qv-kwarn" moves from absent to present.
    const std::vector<Case> cases{
        {"generic with everything installed", {"pelmo", "pelmozar", "brisca", "yorth", "krx", "npu"}, "",
         {"--model", "--type", "--compression", "--split-weights", "--c-api", "--compiler", "--txu", "--qv-kwarn",
          "--quantize", "--binary", "--entropy", "--batch-size", "--desc", "--full", "--io-only", "--yorth-conf",
          "--with-report", "--no-report", "--tools-version", "--conf", "--profile", "-vi"},
         {}},
        {"microcontroller without NPU support", {"pelmo"}, "pelmof4",
         {"--compression", "--memory-pool", "--txu", "--binary", "--c-api", "--full"},
         {"--qv-kwarn", "--entropy", "--yorth-conf"}},
        {"microcontroller with NPU support, device without NPU", {"pelmo", "npu"}, "pelmof4", {"--qv-kwarn"}, {}},
        {"automotive", {"brisca"}, "brisca4", {"--optimization", "--prefetch-compressed-weights", "--full", "--batch-size"},
         {"--memory-pool", "--txu", "--binary", "--yorth-conf", "--qv-kwarn"}},
        {"in-sensor unit", {"yorth"}, "yorth1", {"--io-only", "--yorth-conf", "--zoq", "--c-api"},
         {"--full", "--compression"}},
        {"microprocessor", {"pelmozar"}, "pelmozar1", {"--entropy", "--c-api", "--split-weights"},
         {"--compression", "--binary"}},
        {"in-sensor chosen, only pelmo installed", {"pelmo", "yorth"}, "yorth1", {"--type", "--split-weights"},
         {"--compression"}},
        {"sensor core", {"krx", "pelmo"}, "krx", {"--target", "--workspace", "--output", "--mode", "--verbosity"},
         {"--model", "--type", "--c-api", "--no-report", "--tools-version", "--batch-size"}},
        {"generic with only NPU support", {"npu"}, "",
         {"--model", "--type", "--qv-kwarn", "--quantize", "--full", "--io-only", "--seed", "--no-report"},
         {"--optimization", "--custom", "--txu", "--batch-size", "--desc", "--with-report"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each case keeps the families of one case from showing up in the next.
        TempTree tree;
        install(tree, c.installed);
        const InstallationInfo info(tree.root() / "targets");
        const AIDeviceInfo dev(c.target, info);
        // The root is process-wide and must be the parent of the targets folder read above. It
        // points into a tree that belongs to this iteration, hence the reset to the source folder
        // after the loop.
        gu::set_installation_root(tree.root());
        const auto defaults = get_cli_default_conf(dev, info);
        // With nullptr for the primary arguments the parser is only built. Passing a list with
        // nothing but the program name ends in SystemExit, as the next test shows.
        const ArgumentParser parser = build_parser(defaults, dev, info, nullptr);
        for (const auto& o : c.present) EXPECT_TRUE(parser.has_option(o)) << o;
        for (const auto& o : c.absent) EXPECT_FALSE(parser.has_option(o)) << o;
    }
    gu::set_installation_root(CORVANE_SOURCE_DIR);
}

TEST(BuildParser, CommandWordsDefaultsAndHelpOfAFamily) {
    gu::set_installation_root(CORVANE_SOURCE_DIR);
    const InstallationInfo info;
    const AIDeviceInfo mpu("pelmozar1", info);
    ArgumentParser parser = build_parser(get_cli_default_conf(mpu, info), mpu, info, nullptr);
    std::ostringstream out, err;
    // The parser gets pointers, so both streams have to outlive its use below.
    parser.set_streams(&out, &err);
    // The command word is matched without regard to case: "Analyze" is stored as "analyze". The
    // checks that follow, down to the workspace, are on options not given here, so they pin the
    // defaults.
    const Namespace ns = parser.parse_args({"Analyze", "-m", CORVANE_SOURCE_DIR "/README.md", "--target", "pelmozar1"});
    EXPECT_EQ(ns["cmd_func"], "analyze");
    EXPECT_EQ(ns["name"], "network");
    EXPECT_EQ(ns["verbosity"], 1);
    EXPECT_EQ(ns["mode"], "host");
    EXPECT_EQ(ns["seed"], 42);
    EXPECT_EQ(ns["c_api"], "");
    EXPECT_EQ(ns["profile"], "default");
    // Null and missing differ: "conf" and "allocate_inputs" are defined for this family but have
    // no value, whereas "compression" is not defined for it and so has no key at all.
    EXPECT_TRUE(ns["conf"].is_null());
    EXPECT_TRUE(ns["allocate_inputs"].is_null());
    // The default folder comes back normalised, so the expected value has to go through the same
    // function.
    EXPECT_EQ(ns["workspace"], gu::normalize_path("corvane_ws"));
    EXPECT_FALSE(ns.contains("compression"));
    // Apart from the word, these lines match the accepted one above, so the word itself must be
    // what this family refuses.
    for (const char* word : {"supported-ops", "export-onnx"})
        EXPECT_THROW(parser.parse_args({word, "-m", CORVANE_SOURCE_DIR "/README.md", "--target", "pelmozar1"}), SystemExit);
    const std::string help = parser.format_help();
    EXPECT_NE(help.find("command:\n  generate|validate     must be the first argument (default: generate)\n"
                        "                        validate\n"),
              std::string::npos);
    // The option stays defined for this family, as the "microprocessor" case above also expects;
    // only its help text changes.
    EXPECT_NE(help.find("  --c-api qv-ai|legacy  This argument has no impact when using MPU targets\n"), std::string::npos);

    // No argument at all: the usage of the full parser, then the end of the process.
    const PrimaryArgs alone{"", true, true, {"corvane"}};
    // An empty target stands for the generic device, as in the first table.
    const AIDeviceInfo generic("", info);
    ::testing::internal::CaptureStdout();
    // A try block instead of EXPECT_THROW, because the exit code is checked too. The exit comes
    // out of build_parser itself, before there is a parser whose streams could be set, so the text
    // has to be caught from stdout.
    try {
        build_parser(get_cli_default_conf(generic, info), generic, info, &alone);
        FAIL() << "expected SystemExit";
    } catch (const SystemExit& e) {
        EXPECT_EQ(e.code(), 0);
    }
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("usage: ", 0), 0u);
}

}  // namespace
}  // namespace corvane
