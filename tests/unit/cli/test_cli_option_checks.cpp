// What the option checks complete or normalise in the parsed options (the refusals are covered
// end to end).
#include <gtest/gtest.h>

#include "cli/cli_args.hpp"
#include "cli/cli_config.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"
#include "unit/cli_test_tree.hpp"

namespace corvane {
namespace {

using testing_support::TempTree;
using Args = std::vector<std::string>;
using json = nlohmann::ordered_json;

// Runs command lines through the real parsing and checking steps and compares the values that come
// out, then does the same for the configuration built from them and for the loading of device
// records. The fixture moves the process into a throw-away folder with a few small files, so a
// relative name such as net.tflite resolves there. checked() chains the steps: a first pass finds
// the target, the target gives the device, the device gives the defaults, and these give the full
// parser whose result the checks then edit. The working directory and the script flag belong to
// the whole process, so TearDown puts them back.
class OptionChecks : public ::testing::Test {
protected:
    void SetUp() override {
        gu::set_installation_root(CORVANE_SOURCE_DIR);
        gu::set_executed_from_script(true);
        // Must be read before the move on the next line, or TearDown would return to the temporary
        // folder itself.
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(work.root());
        // The content is one letter, neither a model nor valid JSON: the cases may rely on a
        // file's name and presence, not on what it holds.
        for (const char* f : {"net.tflite", "net.onnx", "conf.json", "zoq.bin"}) work.write(f, "x");
    }
    void TearDown() override {
        // Leaves the folder before `work` is destroyed, which happens after TearDown; otherwise
        // the process would sit in a deleted directory when the next test asks for its current
        // path.
        std::filesystem::current_path(saved_);
        gu::set_executed_from_script(false);
    }
    // Parses `args` (command word first) for the target the first pass finds, then checks.
    Namespace checked(Args args, const json& debug = nullptr) {
        // `args` is a copy, so the caller's row stays as written and can still be printed in a
        // trace.
        args.insert(args.begin(), "corvane");
        const PrimaryArgs primary = primary_raw_parser(args);
        InstallationInfo info;
        AIDeviceInfo device(primary.target, info);
        const json defaults = get_cli_default_conf(device, info);
        ArgumentParser parser = build_parser(defaults, device, info, &primary);
        // Parses the argv that the first pass returned, not `args`, and skips its first element,
        // the program name.
        Namespace ns = parser.parse_args({primary.argv.begin() + 1, primary.argv.end()});
        // Edits `ns` in place, so what the caller gets is the state after the checks, not the
        // parser's raw result.
        check_and_update_arguments(ns, device, info, primary.argv, debug);
        return ns;
    }
    // gtest builds a new fixture object per test, so a file one test adds (such as "4" below) is
    // not there for another.
    TempTree work;
    std::filesystem::path saved_;
};

TEST_F(OptionChecks, CompletedValues) {
    const std::string conf = (work.root() / "conf.json").string();
    struct Case {
        Args args;
        json expected;  // field -> value after the checks
    };
    // A row names just the fields it is about. For -c, the numbers 1, 4 and 8 become lossless, low
    // and high, LOW is lower-cased, and the name of an existing file is kept. Options also act on
    // each other: with -r split,no-secure, binary turns true and c_api falls back to legacy
    // although qv-ai was asked for, while without -r qv-ai stays. For yorth1, desc is built from
    // the full path of the --yorth-conf file if given, else of the --zoq file.
    const std::vector<Case> cases{
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-c", "4"},
         {{"compression", "low"}, {"type", "tflite"}, {"name", "network"}, {"target", "pelmof4"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-c", "1"}, {{"compression", "lossless"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-c", "8"}, {{"compression", "high"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-c", "LOW"}, {{"compression", "low"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-c", "conf.json"}, {{"compression", "conf.json"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-c", "4x"}, {}},  // refused below
        {{"generate", "-m", "net.tflite", "--target", "pelmozar1", "-n", "Net_01"},
         {{"name", "net_01"}, {"target", "pelmozar1"}}},
        {{"generate", "-m", "net.tflite", "--target", "PELMO-H7", "-O", "RAM"},
         {{"optimization", "ram"}, {"target", "pelmoh7"}}},
        {{"generate", "-m", "net.tflite", "-m", "net.onnx", "--target", "pelmof4"}, {{"type", "multiple"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-t", "ONNX"}, {{"type", "onnx"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-r"},
         {{"relocatable", "default"}, {"binary", false}, {"c_api", "legacy"}, {"address", nullptr},
          {"copy_weights_at", nullptr}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-r", "split,no-secure", "--c-api", "qv-ai"},
         {{"binary", true}, {"c_api", "legacy"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "--c-api", "qv-ai"}, {{"c_api", "qv-ai"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "--binary", "--address", "0x8000",
          "--copy-weight-at", "0x9000"},
         {{"address", "0x8000"}, {"copy_weights_at", "0x9000"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmoki", "--address", "0x8000", "--qv-kwarn"},
         {{"address", "0x8000"}}},
        {{"generate", "-m", "net.tflite", "--target", "brisca4", "--split-weights"}, {{"split_weights", true}}},
        {{"validate", "-m", "net.tflite", "--target", "pelmof4"}, {{"desc", "library"}, {"mode", "host"}}},
        {{"validate", "-m", "net.tflite", "--target", "pelmof4", "-d", "app"}, {{"desc", "app"}}},
        {{"validate", "-m", "net.tflite", "--target", "pelmof4", "--mode", "TARGET", "-d", "serial:COM3"},
         {{"desc", "serial:COM3"}, {"mode", "target"}}},
        {{"validate", "-m", "net.tflite", "--target", "yorth1", "--mode", "target", "--yorth-conf", "conf.json",
          "--zoq", "zoq.bin"},
         {{"desc", "default:115200:" + conf}}},
        {{"validate", "-m", "net.tflite", "--target", "yorth1", "--mode", "target-io-only", "--zoq", "zoq.bin"},
         {{"desc", "default:115200:" + (work.root() / "zoq.bin").string()}}},
        {{"validate", "-m", "net.tflite", "--target", "pelmoki", "--qv-kwarn", "--mode", "target-io-only"},
         {{"mode", "target-io-only"}, {"target", "pelmoki"}}},
        {{"supported-ops", "--with-report", "-t", "tflite"}, {{"type", "tflite"}, {"target", "generic"}}},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "-v", "0"}, {{"verbosity", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // `{}` makes a null json, for which empty() is true: such a row expects a refusal, and
        // precisely the compression one below.
        if (c.expected.empty()) {
            try {
                checked(c.args);
                ADD_FAILURE() << "expected a CliArgumentError";
            } catch (const CliArgumentError& e) {
                EXPECT_EQ(e.str(), "E102(CliArgumentError): invalid compression parameter "
                                   "(-c/--compression none|lossless|low|medium|high)");
            }
            continue;
        }
        const Namespace ns = checked(c.args);
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            // Checked before the lookup so that a missing field is reported by name; being an
            // ASSERT, it also ends the test and leaves the later rows unrun.
            ASSERT_TRUE(ns.contains(it.key())) << it.key();
            EXPECT_EQ(ns[it.key()], it.value()) << it.key();
        }
    }
}

TEST_F(OptionChecks, FileNamedLikeAShortcutStaysAFileAndDebugForcesVerbosity) {
    // With this file in the working directory "-c 4" is read as a path and stays "4"; without it
    // the same option becomes "low", as in CompletedValues.
    work.write("4", "x");
    // The last argument is the debug value: 1 raises verbosity to 2 even against an explicit -v 0,
    // while a null one, as in CompletedValues, leaves the 0 alone.
    const Namespace ns = checked({"generate", "-m", "net.tflite", "--target", "pelmof4", "-c", "4", "-v", "0"}, 1);
    EXPECT_EQ(ns["compression"], "4");
    EXPECT_EQ(ns["verbosity"], 2);
    // A debug value of 0 does not force anything: with no -v the verbosity is 1.
    EXPECT_EQ(checked({"generate", "-m", "net.tflite", "--target", "pelmof4"}, 0)["verbosity"], 1);
}

TEST_F(OptionChecks, RunConfigurationCarriesTheOptions) {
    // Spells out the steps of checked(), since the defaults and the device are needed again for
    // the configuration. "--range -1 1" also shows that a negative number is taken as a value, not
    // as an option.
    Args args{"corvane", "validate", "-m", "net.tflite", "--target", "pelmof4", "--mode", "target-io-only",
              "--range", "-1", "1", "-b", "5", "--no-report", "--quiet", "--no-inputs-allocation"};
    const PrimaryArgs primary = primary_raw_parser(args);
    InstallationInfo info;
    AIDeviceInfo device(primary.target, info);
    const json defaults = get_cli_default_conf(device, info);
    EXPECT_EQ(defaults["general"]["target_string_version"], "(pelmo MCU runtime 10.0.0)");
    ArgumentParser parser = build_parser(defaults, device, info, &primary);
    Namespace ns = parser.parse_args({primary.argv.begin() + 1, primary.argv.end()});
    check_and_update_arguments(ns, device, info, primary.argv);
    Context ctx;
    // The extra arguments use dotted configuration keys, in both the "--key value" and the
    // "--key=value" form. A value that reads as JSON is stored as such, so "[1, 2]" becomes an
    // array, while heap_overlay stays a string.
    const json conf = build_zutorek_config(ns, ctx, {"--generate.input_shapes", "[1, 2]", "--memory.allocator=heap_overlay"},
                                           defaults, device, info);
    EXPECT_EQ(conf["general.command"], "VALIDATE");
    // The single mode target-io-only is split over two keys: the mode TARGET and the io_only flag.
    EXPECT_EQ(conf["validate.mode"], "TARGET");
    EXPECT_EQ(conf["validate.io_only"], true);
    EXPECT_EQ(conf["validate.range_min"], -1.0);
    EXPECT_EQ(conf["validate.range_max"], 1.0);
    EXPECT_EQ(conf["validate.random_batch_size"], 5);
    EXPECT_EQ(conf["general.report"], false);
    EXPECT_EQ(conf["general.progress_bar"], false);
    EXPECT_EQ(conf["memory.allocate_inputs"], false);
    EXPECT_EQ(conf["memory.allocate_outputs"], true);
    EXPECT_EQ(conf["generate.input_shapes"], json({1, 2}));
    EXPECT_EQ(conf["memory.allocator"], "heap_overlay");
    // No option names a workspace, so it lands under the current directory, which the fixture has
    // set to the tree's root.
    EXPECT_EQ(conf["general.workspace_dir"], (work.root() / "corvane_ws").string());
}

TEST(LoadDevices, CompletesEveryDeviceWithTheDefaultRecord) {
    TempTree tree;
    const auto file = tree.write("d.json", R"({"devices": {"b": {"ram_size": 8, "own": 1, "name": "x"}, "a": {}}, "z": 1})");
    const json devices = _load_devices(file);
    // Comparing the dump also fixes the key order. The default record's fields come first in their
    // own order, overridden in place (ram_size 8 for b), and a device's extra field such as "own"
    // follows. Keys beside "devices", here "z", are dropped.
    EXPECT_EQ(devices.dump(),
              R"({"b":{"name":"x","num_cores":1,"max_freq":null,"ram_size":8,"rom_size":null,"data_alignment":4,"own":1},)"
              R"("a":{"name":"generic","num_cores":1,"max_freq":null,"ram_size":null,"rom_size":null,"data_alignment":4}})");
    EXPECT_TRUE(_load_devices(tree.write("e.json", R"({"devices": {}})")).empty());
    const std::string bad_file = (tree.root() / "bad.json").string();
    // Each message is compared as a prefix, because for the broken JSON the parser's own text
    // follows the colon.
    for (const auto& [bad, message] : std::vector<std::pair<std::string, std::string>>{
             {R"({"x": 1})", "'" + bad_file + "' holds no \"devices\" object"},
             {R"({"devices": []})", "'" + bad_file + "' holds no \"devices\" object"},
             {R"({"devices": {"a": null}})", "device \"a\" of '" + bad_file + "' is not an object"},
             {"{", "invalid JSON in '" + bad_file + "': "}}) {
        SCOPED_TRACE(bad);
        try {
            // Every row overwrites the same bad.json, which is why the expected messages can be
            // built from one path.
            _load_devices(tree.write("bad.json", bad));
            ADD_FAILURE() << "expected a ValueError";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message().substr(0, message.size()), message);
        }
    }
    EXPECT_THROW(_load_devices(tree.root() / "missing.json"), FileNotFoundError);
}

}  // namespace
}  // namespace corvane
