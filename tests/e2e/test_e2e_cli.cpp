// The built program on command lines: help, version, usage, parser rejections (status 2),
// option-check refusals (status 255 with the tool description and the error text on standard
// output), the krx hand-off and the failure of a command run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <iterator>
#include <fstream>
#include <regex>

#include "e2e/run_program.hpp"
#include "unit/cli_test_tree.hpp"

namespace corvane {
namespace unity_test_e2e_cli {
namespace {

using testing_support::run_program;
using testing_support::RunResult;
using testing_support::TempTree;
using Args = std::vector<std::string>;

const std::string kDesc = "Corvane Core v3.0.0-20426 123672867";

// `command` on the fixture's net.tflite for the pelmof4 target, then `more`.
Args on_f4(const std::string& command, const Args& more) {
    Args args = {command, "-m", "net.tflite", "--target", "pelmof4"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class CliProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"net.tflite", "net.onnx", "net.h5", "net.bin", "factors.bin", "val.json", "in.csv"})
            work.write(f, "x");
        work.write("align3.json", R"({"pools": [{"name": "sram", "size": 65536, "alignment": 3}]})");
        work.write("align2p32.json", R"({"pools": [{"name": "sram", "alignment": 4294967296}]})");
        work.write("folder/pools.json", R"({"pools": [{"name": "sram"}]})");
        work.write("rtlib/include/ai_platform.h", "");
        work.write("rtlib/src/notes.txt", "");
    }
    RunResult run(const Args& args, std::map<std::string, std::string> env = {}) const {
        env.emplace("COLUMNS", "80");
        return run_program(CORVANE_PROGRAM, args, work.root().string(), env);
    }
    TempTree work;
};

TEST_F(CliProgram, VersionHelpAndUsage) {
    const RunResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out,
              kDesc + "\n   yorth runtime 1.2.0\n   krx core 2.0.0\n   brisca runtime 2.1.0\n"
                      "   pelmo MCU runtime 10.0.0\n   pelmozar MPU runtime 6.0.0\n");
    const RunResult onnx = run({"export-onnx", "--version", "--export-onnx"});
    EXPECT_EQ(onnx.status, 0);
    EXPECT_NE(onnx.out.find("   pelmozar MPU runtime 6.0.0\n   ONNX_EXPORTER 3.3.1\n"), std::string::npos);
    const RunResult family = run({"--version", "--target", "pelmof4"});
    EXPECT_EQ(family.out, kDesc + " (pelmo MCU runtime 10.0.0)\n");

    const RunResult alone = run({});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out.rfind("usage: corvane --model FILE --target TARGET", 0), 0u);
    EXPECT_NE(alone.out.find("analyze|generate|validate|export-onnx|supported-ops\n"), std::string::npos);
    EXPECT_EQ(alone.err, "");

    const RunResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    std::size_t at = 0;
    for (const char* piece :
         {"usage: corvane", "\n\n" "Corvane Core v3.0.0-20426 123672867\n   yorth runtime 1.2.0", "\n\ncommand:\n",
          "must be the first argument (default: analyze)", "\n                        export-onnx\n",
          "\n                        supported-ops\n", "\n\ncommon options:\n  --model FILE, -m FILE\n",
          "  --target TARGET       target/device selector - available targets are\n"
          "                        yorth1\n                        krx\n",
          "pelmoh7 [--txu]\n", "pelmoki [--qv-kwarn]\n", "  --compression none|lossless|low|medium|high, -c none|lossless|low|medium|high\n",
          "\n\nspecific generate options:\n  --binary", "\n\nspecific validate options:\n",
          "  --mode host|target|host-io-only|target-io-only\n", "\n\nspecific supported-ops options:\n",
          "\n\nadditional options:\n", "  -h, --help            show this help message and exit (use --target to get target specific help)\n",
          "\n\nexamples:\n  corvane analyze  --target <target> -m mymodel.h5\n",
          "  corvane supported-ops [--type tflite|keras|onnx]\n"}) {
        const auto found = help.out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece;
        at = found;
    }
    EXPECT_EQ(help.out.find("--compiler"), std::string::npos);
    EXPECT_EQ(run({"generate", "--help"}).out, help.out);
    const RunResult tools = run({"--tools-version"});
    EXPECT_EQ(tools.status, 0);
    EXPECT_EQ(tools.out.rfind("corvane - " + kDesc + "\n", 0), 0u);
    EXPECT_EQ(help.out.find("--conf"), std::string::npos);

    const RunResult mpu = run({"generate", "--help", "--target", "pelmozar1"});
    EXPECT_EQ(mpu.status, 0);
    EXPECT_NE(mpu.out.find("\n\n" + kDesc + " (pelmozar MPU runtime 6.0.0)\n\ncommand:\n  generate|validate     must be the first argument (default: generate)\n"),
              std::string::npos);
    EXPECT_EQ(mpu.out.find("--compression"), std::string::npos);
    EXPECT_NE(mpu.out.find("  --entropy ENTROPY     requested entropy"), std::string::npos);
    EXPECT_NE(mpu.out.find("examples:\n  corvane analyze mode is not currently supported\n"), std::string::npos);
}

const std::string kShapeForms =
    " (one shape per input, sizes of at least 1: (1,224,224,3) or [(1,10),(1,5)], or sizes by input or axis name: "
    "{'input_1': (1,10), 'N': 1})";

TEST_F(CliProgram, ParserRejectionsEndWithStatusTwo) {
    struct Case {
        Args args;
        std::string error;  // last line of standard error, after "corvane: error: "
    };
    const std::string missing = (work.root() / "nofile.tflite").string();
    const std::vector<Case> cases{
        {{"analyze", "-m", "nofile.tflite", "--target", "pelmof4"},
         "argument --model/-m: \"" + missing + "\" not existing regular file"},
        {{"generate", "--target", "pelmof4"}, "the following arguments are required: --model/-m"},
        {{"foo", "-m", "net.tflite", "--target", "pelmof4"},
         "argument analyze|generate|validate|export-onnx|supported-ops: invalid choice: 'foo' (choose "
         "from 'analyze', 'generate', 'validate', 'export-onnx', 'supported-ops')"},
        // A mistyped command is named before the options that a command would need.
        {{"genrate"}, "argument analyze|generate|validate|export-onnx|supported-ops: invalid choice: "
                      "'genrate' (choose from 'analyze', 'generate', 'validate', 'export-onnx', 'supported-ops')"},
        {{"genrate", "net.tflite"}, "argument analyze|generate|validate|export-onnx|supported-ops: "
                                    "invalid choice: 'genrate' (choose from 'analyze', 'generate', 'validate', "
                                    "'export-onnx', 'supported-ops')"},
        // Values that no later step would check.
        {on_f4("generate", {"--input-memory-alignment", "6"}),
         "argument --input-memory-alignment: invalid alignment: 6 (a power of two is required)"},
        {on_f4("generate", {"--input-memory-alignment", "0"}),
         "argument --input-memory-alignment: invalid alignment: 0 (a power of two is required)"},
        {on_f4("generate", {"--output-memory-alignment=-8"}),
         "argument --output-memory-alignment: invalid alignment: -8 (a power of two is required)"},
        {on_f4("validate", {"--seed", "4294967296"}),
         "argument --seed: invalid seed: 4294967296 (outside [0, 2^32 - 1])"},
        {on_f4("validate", {"--seed=-1"}),
         "argument --seed: invalid seed: -1 (outside [0, 2^32 - 1])"},
        {on_f4("validate", {"-b", "0"}),
         "argument --batch-size/-b: invalid batch size: 0 (a whole number from 1 to 100000 is required)"},
        {on_f4("validate", {"--range", "0", "1", "2"}),
         "argument --range: expected MIN MAX, got 3 values"},
        {on_f4("validate", {"--range", "1", "-1"}),
         "argument --range: the minimum 1.0 is greater than the maximum -1.0"},
        // One bound alone is no range; a batch of random samples is held at once.
        {on_f4("validate", {"--range", "1"}),
         "argument --range: expected MIN MAX, got 1 value"},
        {on_f4("validate", {"--batch-size", "99999999999"}),
         "argument --batch-size/-b: invalid batch size: 99999999999 (a whole number from 1 to 100000 "
         "is required)"},
        {on_f4("generate", {"--fix-parametric-shapes", "-1"}),
         "argument --fix-parametric-shapes: invalid shapes: '-1'" + kShapeForms},
        {on_f4("generate", {"--fix-parametric-shapes", "[(1,0)]"}),
         "argument --fix-parametric-shapes: invalid shapes: '[(1,0)]'" + kShapeForms},
        // A size of 0, a key that names nothing, a name left for an axis, no shape at all.
        {on_f4("generate", {"--fix-parametric-shapes", "{'N': 0}"}),
         "argument --fix-parametric-shapes: invalid shapes: \"{'N': 0}\"" + kShapeForms},
        {on_f4("generate", {"--fix-parametric-shapes", "{1: 2}"}),
         "argument --fix-parametric-shapes: invalid shapes: '{1: 2}'" + kShapeForms},
        {on_f4("generate", {"--fix-parametric-shapes", "(1,'N')"}),
         "argument --fix-parametric-shapes: invalid shapes: \"(1,'N')\"" + kShapeForms},
        {on_f4("generate", {"--fix-parametric-shapes", "[]"}),
         "argument --fix-parametric-shapes: invalid shapes: '[]'" + kShapeForms},
        {on_f4("validate", {"--range", "nan", "1"}),
         "argument --range: nan is not a finite number"},
        {on_f4("generate", {"-O", "bogus"}),
         "argument --optimization/-O: invalid choice: 'bogus' (choose from 'time', 'ram', 'balanced')"},
        {on_f4("generate", {"--binary", "--address", "abc"}),
         "argument --address: invalid address value: 'abc'"},
        {on_f4("generate", {"--binary", "--address", "0x8000", "--copy-weights-at",
          "0x100000000"}),
         "argument --copy-weights-at/--copy-weight-at: invalid address: '0x100000000' (above 0xffffffff)"},
        {{"generate", "-m", "net.tflite", "--target", ""},
         "argument --target: expected a target name, not an empty text"},
        {{"generate", "-m", "net.tflite", "--target="},
         "argument --target: expected a target name, not an empty text"},
        {on_f4("generate", {"-o", "net.bin"}),
         "argument --output/-o: \"" + (work.root() / "net.bin").string() +
             "\" is an existing file, not a folder"},
        {on_f4("generate", {"--allocate-inputs", "--no-inputs-allocation"}),
         "argument --no-inputs-allocation: not allowed with argument --allocate-inputs"},
        {on_f4("generate", {"--no-outputs-allocation", "--allocate-outputs"}),
         "argument --no-outputs-allocation: not allowed with argument --allocate-outputs"},
        // Control bytes of a user's value are written out, never sent to the terminal.
        {{"analyze", "-m", "a\x1b[2Jb\r.tflite", "--target", "pelmof4"},
         "argument --model/-m: \"" + (work.root() / "a").string() +
             "\\x1b[2Jb\\r.tflite\" not existing regular file"},
        {on_f4("generate", {"--x\x07\xc2\x9b"}),
         "unrecognized arguments: --x\\x07\\x9b"},
        {on_f4("generate", {"--works", "x"}),
         "unrecognized arguments: --works x"},
        {on_f4("generate", {"-v", "4"}),
         "argument --verbosity/-v/--verbose: invalid choice: 4 (choose from 0, 1, 2, 3)"},
        {on_f4("validate", {"--mode", "board"}),
         "argument --mode: invalid choice: 'board' (choose from 'host', 'target', 'simulator', "
         "'host-io-only', 'target-io-only', 'simulator-io-only')"},
        {on_f4("generate", {"--input-data-type", "int16"}),
         "argument --input-data-type: int16 is not a valid choice."},
        {on_f4("generate", {"--c-api", "QV-AI"}),
         "argument --c-api: invalid choice: 'QV-AI' (choose from 'qv-ai', 'legacy')"},
        {{"generate", "-m", "net.tflite", "--target", "pelmoh7", "--txu", "x"},
         "argument --txu: invalid int value: 'x'"},
        {on_f4("validate", {"--range"}),
         "argument --range: expected at least one argument"},
        {on_f4("generate", {"--nosuch.key", "1"}),
         "unrecognized arguments: --nosuch.key 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("usage: corvane ", 0), 0u);
        const auto last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_EQ(last, "corvane: error: " + c.error + "\n");
    }
}

TEST_F(CliProgram, OptionCheckRefusalsEndWithTheErrorText) {
    struct Case {
        Args args;
        std::string message;
    };
    const std::vector<Case> cases{
        {on_f4("generate", {"--memory.allocator"}),
         "E102(CliArgumentError): --memory.allocator requires a value"},
        {{"generate", "-m", "net.tflite", "--target", "nosuch"}, "E102(CliDeviceInfoError): unknown target series \"nosuch\""},
        {on_f4("generate", {"--split-weights", "-r"}),
         "E102(CliArgumentError): --relocatable/--address/--copy-weights-at are not allowed with --split-weights"},
        {on_f4("generate", {"-n", "my-net"}),
         "E102(CliArgumentError): invalid C model name (-n/--name [a-zA-Z0-9_])"},
        // The run-time library's: its ai_ symbols (ai_network, the type) and its headers' names.
        {on_f4("generate", {"-n", "AI"}),
         "E102(CliArgumentError): invalid C model name 'AI' (-n/--name: the run-time library's own symbols or "
         "headers take that name)"},
        {on_f4("generate", {"-n", "ai_network"}),
         "E102(CliArgumentError): invalid C model name 'ai_network' (-n/--name: the run-time library's own symbols "
         "or headers take that name)"},
        {{"export-onnx", "-m", "net.onnx", "--target", "pelmof4", "-c", "factors.bin"},
         "E102(CliArgumentError): Calling ONNX exporter with compression factor file not supported"},
        {on_f4("generate", {"-c", "2"}),
         "E102(CliArgumentError): invalid compression parameter (-c/--compression none|lossless|low|medium|high)"},
        {{"supported-ops", "-r"},
         "E102(CliArgumentError): --relocatable/-r option is only supported for the 'pelmoxx' target/series"},
        {{"analyze", "-m", "net.tflite", "--target", "pelmof4", "-r"},
         "E102(CliArgumentError): --relocatable/-r option is only supported by the 'generate' command"},
        {on_f4("generate", {"--ihex", "-r"}),
         "E102(CliArgumentError): --address is requested with --relocatable/--ihex"},
        {on_f4("generate", {"--address", "0x8000"}),
         "E102(CliArgumentError): --binary/--relocatable is requested with --address"},
        {on_f4("generate", {"-r", "split", "--address", "0x8000"}),
         "E102(CliArgumentError): --relocatable and --binary options are not supported with --address"},
        {on_f4("generate", {"--copy-weights-at", "0x9000"}),
         "E102(CliArgumentError): --address is requested with --copy-weights-at"},
        {on_f4("validate", {"--desc", "serial:COM3"}),
         "E102(CliArgumentError): --desc for validation on host can be only app or library"},
        {{"validate", "-m", "net.tflite", "--target", "pelmoki", "--qv-kwarn", "--mode", "simulator"},
         "E102(CliArgumentError): 'host' mode is not supported for QV Kwarn NPU"},
        {{"validate", "-m", "net.tflite", "--target", "pelmoki"},
         "E102(CliArgumentError): 'host' mode is not supported for device based on Arm Cortex M55 core"},
        {{"validate", "-m", "net.tflite", "--target", "pelmozar1", "--val-json", "val.json", "--mode", "target"},
         "E102(CliArgumentError): val-json argument is not compatible with MPU platforms"},
        {on_f4("validate", {"--val-json", "val.json"}),
         "E102(CliArgumentError): '--val-json' option is not supported with validation on \"host\""},
        {{"generate", "-m", "net.tflite", "--target", "pelmokinpu", "--dll"},
         "E102(CliArgumentError): Shared library for HOST is not supported for QV Kwarn NPU"},
        {{"generate", "-m", "net.tflite", "--target", "pelmoki", "--dll"},
         "E102(CliArgumentError): Shared library for HOST is not supported for Arm Cortex M55 core"},
        // An option of other targets' families: named with the target that does not take it.
        {{"generate", "-m", "net.tflite", "--target", "yorth1", "-O", "time"},
         "E102(CliArgumentError): --optimization/-O option is not supported by the 'yorth1' target"},
        {{"validate", "-m", "net.tflite", "--target", "yorth1", "--memory-pool=pool.json"},
         "E102(CliArgumentError): --memory-pool/--memory_pool option is not supported by the 'yorth1' target"},
        {{"generate", "-m", "net.tflite", "--target", "pelmozar1", "-c", "low"},
         "E102(CliArgumentError): --compression/-c option is not supported by the 'pelmozar1' target"},
        // A short option with its value joined is the same option.
        {{"generate", "-m", "net.tflite", "--target", "yorth1", "-Otime"},
         "E102(CliArgumentError): --optimization/-O option is not supported by the 'yorth1' target"},
        // The options that complete the target's name: refused for the target the user typed.
        {{"generate", "-m", "net.tflite", "--target", "yorth1", "--txu", "2"},
         "E102(CliArgumentError): --txu option is not supported by the 'yorth1' target"},
        {on_f4("generate", {"--qv-kwarn"}),
         "E102(CliArgumentError): --qv-kwarn option is not supported by the 'pelmof4' target"},
        {{"generate", "-m", "net.tflite", "--txu", "2"},
         "E102(CliArgumentError): --txu option needs --target (the targets that take it: pelmoh7)"},
        {{"generate", "-m", "net.tflite", "--target", "nosuch", "--txu", "2"},
         "E102(CliDeviceInfoError): unknown target series \"nosuch\""},
        // Only a relocatable model is built from the run-time sources --lib names.
        {on_f4("generate", {"--lib", "/nonexistent"}),
         "E102(CliArgumentError): --lib/-l is only used with --relocatable/-r (the run-time library sources that a "
         "relocatable model is built from)"},
        {on_f4("generate", {"-r", "--lib", "/nonexistent"}),
         "E102(CliArgumentError): --lib/-l: \"/nonexistent\" is not an existing folder"},
        {on_f4("generate", {"-r", "-l", "rtlib"}),
         "E102(CliArgumentError): --lib/-l: \"rtlib\" holds no run-time library sources (src/*.c and include/ "
         "below it)"},
        {on_f4("validate", {"--no-check"}),
         "NOT IMPLEMENTED: --no-check: the checks of this program cannot be turned off; leave the option out"},
        // The profile's words are the supported-operators report's.
        {on_f4("generate", {"--profile", "no-all"}),
         "E102(CliArgumentError): --profile is only used by supported-ops --with-report (its words shape the report)"},
        {{"supported-ops", "-t", "tflite", "--with-report", "--profile", "default, no-all"},
         "E102(CliArgumentError): --profile: unknown word ' no-all' (the words are default and no-all, separated by "
         "commas)"},
        {{"supported-ops", "--with-report"},
         "E102(CliArgumentError): supported-ops --with-report requires -t for specifying deep learning framework"},
        {{"generate", "-m", "net.tflite", "--target", "a\x1b]0;x\x07" "b"},
         "E102(CliDeviceInfoError): unknown target series \"a\\x1b]0;x\\x07b\""},
        // Run options given directly: a value the option cannot take, a number no double holds.
        {on_f4("generate", {"--memory.allocator", "bogus"}),
         "E102(CliArgumentError): --memory.allocator: invalid choice: 'bogus' (choose from 'default', 'heap_overlay')"},
        {on_f4("generate", {"--memory.allocator=heap"}),
         "E102(CliArgumentError): --memory.allocator: invalid choice: 'heap' (choose from 'default', 'heap_overlay')"},
        // Switches take true or false; the sizing cache true, false or a folder that reads as one.
        {on_f4("generate", {"--optimize.split_tensors", "2"}),
         "E102(CliArgumentError): --optimize.split_tensors: invalid value '2' (choose from true, false)"},
        {on_f4("generate", {"--optimize.zero_channel_prune=yes"}),
         "E102(CliArgumentError): --optimize.zero_channel_prune: invalid value 'yes' (choose from true, false)"},
        {on_f4("generate", {"--generate.sizing_cache", "maybe"}),
         "E102(CliArgumentError): --generate.sizing_cache: invalid value 'maybe' (true, false, or a folder: an "
         "existing one, or a path with a '/')"},
        // A memory pool file is read before any work: its faults name the file and the rule.
        {on_f4("generate", {"--target.memory_pool", "align3.json"}),
         "E102(CliArgumentError): memory pool file align3.json: alignment 3 of pool \"sram\" is not a power of two "
         "from 1 to 2^31 (bytes)"},
        {on_f4("generate", {"--target.memory_pool", "align2p32.json"}),
         "E102(CliArgumentError): memory pool file align2p32.json: alignment 4294967296 of pool \"sram\" is not a "
         "power of two from 1 to 2^31 (bytes)"},
        {on_f4("generate", {"--target.memory_pool", "folder"}),
         "E102(CliArgumentError): memory pool file folder: is a folder, not a JSON file"},
        // A well-formed value of an option that no importer of this program reads.
        {on_f4("generate", {"--fix-parametric-shapes", "(1,224,224,3)"}),
         "NOT IMPLEMENTED: --fix-parametric-shapes: fixing parametric input dimensions is for ONNX and Keras models "
         "(the input shapes of a TFLite model are fixed)"},
        {on_f4("generate", {"--general.verbosity", "1e999"}),
         "E102(CliArgumentError): --general.verbosity: the number '1e999' is out of range"},
        {on_f4("generate", {"--optimize.x=-1e400"}),
         "E102(CliArgumentError): --optimize.x: the number '-1e400' is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kDesc + "\n" + c.message + "\n");
    }
}

// The help names the interface that a generate without --c-api writes: the same files as
// "--c-api qv-ai", and network_lite.c, which "--c-api legacy" leaves out.
TEST_F(CliProgram, TheCApiDefaultIsTheOneTheHelpNames) {
    const RunResult help = run({"--help", "--target", "pelmof4"});
    EXPECT_NE(help.out.find("  --c-api qv-ai|legacy  (experimental) select the embedded c-api of the generated model\n"
                            "                        (default: qv-ai)\n"),
              std::string::npos)
        << help.out;
    const std::string model =
        (std::filesystem::path(CORVANE_SHARED_MODELS) / "tflite" / "tflite-micro" / "hello_world_int8.tflite").string();
    auto files = [&](const std::string& out, const Args& more) {
        Args args{"generate", "-m", model, "--target", "pelmof4", "--no-workspace", "-o", out};
        args.insert(args.end(), more.begin(), more.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::map<std::string, std::string> contents;
        for (const char* name : {"network.c", "network.h", "network_lite.c", "network_data.c"}) {
            std::ifstream in(work.root() / out / name, std::ios::binary);
            if (in) contents[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return contents;
    };
    const auto by_default = files("default", {});
    EXPECT_EQ(by_default.size(), 4u);
    EXPECT_EQ(by_default, files("qv_ai", {"--c-api", "qv-ai"}));
    const auto legacy = files("legacy", {"--c-api", "legacy"});
    EXPECT_EQ(legacy.count("network_lite.c"), 0u);
    EXPECT_EQ(legacy.count("network.c"), 1u);
}

TEST_F(CliProgram, JoinedValuesBehaveAsTwoWords) {
    // Each command line is run as written and with every "--name=value" split in two: status,
    // output and error must be the same, and the expected text shows which target was taken.
    struct Case {
        Args joined;
        std::string expected;  // a fragment of standard output or error
    };
    const std::vector<Case> cases{
        {{"--help", "--target=pelmozar1"}, "command:\n  generate|validate     must be the first argument (default: generate)\n"},
        {{"--version", "--target=pelmof4"}, kDesc + " (pelmo MCU runtime 10.0.0)\n"},
        {{"generate", "-m", "net.tflite", "--target=pelmozar1", "-c", "low"},
         "--compression/-c option is not supported by the 'pelmozar1' target"},
        {{"generate", "-m", "net.tflite", "--target=pelmokinpu", "--dll"},
         "Shared library for HOST is not supported for QV Kwarn NPU"},
        {{"validate", "-m", "net.tflite", "--target=pelmoki", "--qv-kwarn=fast", "--mode=host"},
         "'host' mode is not supported for QV Kwarn NPU"},
        {{"generate", "-m", "net.tflite", "--target=pelmoh7", "--txu=x"}, "argument --txu: invalid int value: 'x'"},
        {{"generate", "-m", "net.tflite", "--target=nosuch"}, "unknown target series \"nosuch\""},
        {{"generate", "-m", "net.tflite", "--target", "pelmof4", "--memory.allocator=bogus"},
         "--memory.allocator: invalid choice: 'bogus'"},
        {{"validate", "-m", "net.tflite", "--target=pelmof4", "--batches=0"},
         "argument --batch-size/-b: invalid batch size: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.joined));
        Args split;
        for (const auto& a : c.joined) {
            const auto eq = a.find('=');
            if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
                split.push_back(a.substr(0, eq));
                split.push_back(a.substr(eq + 1));
            } else {
                split.push_back(a);
            }
        }
        const RunResult j = run(c.joined);
        const RunResult w = run(split);
        EXPECT_EQ(j.status, w.status);
        EXPECT_EQ(j.out, w.out);
        EXPECT_EQ(j.err, w.err);
        EXPECT_NE((j.out + j.err).find(c.expected), std::string::npos) << j.out << j.err;
    }
}

TEST_F(CliProgram, SensorCoreHandOff) {
    TempTree install;
    install.write("targets/conf_cli.json", R"({"general": {}})");
    install.write("targets/pelmo/conf_cli.json", R"({"general": {"target_string_version": "p"}})");
    const RunResult absent = run({"generate", "--target", "krx", "-m", "net.tflite"},
                                 {{"CORVANE_INSTALL_ROOT", install.root().string()}});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "KRX component is not installed\n");

    // Installed, but the sensor-core tool is not part of this program: the run fails loudly.
    const RunResult present = run({"generate", "--target", "krx", "-m", "net.tflite"});
    EXPECT_EQ(present.status, 1);
    EXPECT_EQ(present.out.rfind("NOT IMPLEMENTED: ", 0), 0u);

    EXPECT_EQ(present.out, "NOT IMPLEMENTED: the sensor-core tool for krx targets is not part of this program\n");
    EXPECT_EQ(present.err, "");

    // The first pass lower-cases the target, "=" form or not, so upper case is handed over too,
    // before any parse: a command line the parser would refuse does not matter.
    for (const Args& args : {Args{"generate", "--target", "KRX", "-m", "net.tflite"},
                             Args{"generate", "--target=Krx", "--nosuch-option"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, present.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliProgram, InstalledLayoutFindsItsTargetsFolder) {
    // bin/corvane with share/corvane/targets beside bin, as an installation lays it out.
    TempTree prefix;
    prefix.mkdir("bin");
    std::filesystem::copy_file(CORVANE_PROGRAM, prefix.root() / "bin/corvane");
    prefix.write("share/corvane/targets/conf_cli.json", R"({"general": {}})");
    prefix.write("share/corvane/targets/brisca/conf_cli.json", R"x({"general": {"target_string_version": "(b 9)"}})x");
    const RunResult r = run_program((prefix.root() / "bin/corvane").string(), {"--version"}, work.root().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kDesc + "\n   b 9\n");
}

TEST_F(CliProgram, FailedCommandEndsWithItsErrorLine) {
    const RunResult r = run({"analyze", "-m", "net.tflite", "--target", "pelmof4"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(kDesc + "\n", 0), 0u);
    static const std::regex last_line(R"(\n\n(NOT IMPLEMENTED: |LOAD ERROR: |TOOL ERROR: |INTERNAL ERROR: |E\d{3}\()[^\n]*\n$)");
    EXPECT_TRUE(std::regex_search(r.out, last_line)) << r.out;
    EXPECT_EQ(r.out.find("elapsed time"), std::string::npos);

    // In debug mode the failure is raised again and ends the program with its text.
    const RunResult debug = run({"analyze", "-m", "net.tflite", "--target", "pelmof4"}, {{"_DEBUG", "1"}});
    EXPECT_EQ(debug.status, 255);
    EXPECT_NE(debug.err.find("Error ("), std::string::npos);

}

TEST_F(CliProgram, OnlyTheResourceTrackerCommandLineEndsAtOnce) {
    // The command lines the module run time starts its resource-tracker helper with.
    for (const Args& args : {Args{"-c", "from multiprocessing.resource_tracker import main;main(7)"},
                             Args{"-B", "-s", "-c", "from multiprocessing.resource_tracker import main;main(12)"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
    }
    // The module name inside a user value is an ordinary argument: the run goes on and fails.
    work.write("multiprocessing.resource_tracker.tflite", "x");
    const std::vector<std::pair<Args, std::string>> ordinary{
        {{"-c", "from multiprocessing.resource_tracker import main"},
         "corvane: error: the following arguments are required: --model/-m, --target"},
        {{"-c", "from multiprocessing.resource_tracker import main;main(7)", "-m", "x"},
         "corvane: error: argument --model/-m: \"" + (work.root() / "x").string() + "\" not existing regular file"},
        {{"x", "-c", "from multiprocessing.resource_tracker import main;main(7)"},
         "corvane: error: argument analyze|generate|validate|export-onnx|supported-ops: invalid choice: 'x' (choose "
         "from 'analyze', 'generate', 'validate', 'export-onnx', 'supported-ops')"}};
    for (const auto& [args, error] : ordinary) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), error + "\n");
    }
    const RunResult model = run({"analyze", "-m", "multiprocessing.resource_tracker.tflite", "--target", "pelmof4"});
    EXPECT_EQ(model.status, 255);
    // The run goes on to its ordinary end: the importer refuses the file, which is no model.
    EXPECT_EQ(model.out.substr(model.out.rfind('\n', model.out.size() - 2) + 1),
              "E010(InvalidModelError): " + (work.root() / "multiprocessing.resource_tracker.tflite").string() +
                  " does not contain a valid tflite model\n");
}

TEST_F(CliProgram, AFailedWriteOfHelpOrVersionIsAFailure) {
    for (const Args& args : {Args{"--help"}, Args{"--version"}, Args{"--help", "--target", "pelmof4"}, Args{}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::string cmd = "'" CORVANE_PROGRAM "'";
        for (const auto& a : args) cmd += " " + a;
        // Standard error to the pipe, standard output to the full device.
        FILE* pipe = ::popen((cmd + " 2>&1 >/dev/full").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string err;
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) err.append(buf, n);
        const int st = ::pclose(pipe);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 255);
        EXPECT_EQ(err.rfind("Error: cannot write to standard output", 0), 0u) << err;
        EXPECT_EQ(WEXITSTATUS(std::system((cmd + " >/dev/null 2>&1").c_str())), 0);
    }
}

}  // namespace
}  // namespace unity_test_e2e_cli
}  // namespace corvane
