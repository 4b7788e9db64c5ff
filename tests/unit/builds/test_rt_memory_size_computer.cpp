// The runtime memory sizing on a real model: generated C from a shared TFLite model, the dummy
// application and the Cortex-M library linked with the cross tool chain, figures from the map.
#include "passes/backend/builds/rt_memory_size_computer.hpp"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/report/report.hpp"
#include "passes/backend/c_writers/network_c_writers.hpp"
#include "unit/c_writers/c_conf_from_tflite.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/build_tools.hpp"
#include "utilities/subprocess.hpp"
#include "utilities/table_writer.hpp"

namespace corvane {
namespace unity_test_rt_memory_size_computer {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::CWriterRun;

// The folder is fixed at compile time by a macro. A model that is missing below it makes prepare()
// return a reason, which the tests turn into a skip.
const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

// PATH for the life of the object.
struct ScopedPath {
    // An unset PATH is saved as an empty string, since a std::string must not be built from the
    // null pointer getenv then returns.
    std::string old;
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards. The last argument of setenv makes it replace a PATH that already exists.
    explicit ScopedPath(const std::string& value) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", value.c_str(), 1);
    }
    // Runs on every way out of the scope, an early return from an ASSERT included, so later tests
    // in the same process find the compiler again.
    ~ScopedPath() { ::setenv("PATH", old.c_str(), 1); }
};

// Cells of the first row of `text` whose label is `label` (blank separated).
std::vector<std::string> row_cells(const std::string& text, const std::string& label) {
    // The label is the first blank-separated word of a line and the cells are the words after it.
    // The line "io 0 0 0 350" gives {"0", "0", "0", "350"} for "io". A label of two words spills
    // over: a row starting "RT total**" is found as "RT", with "total**" as its first cell.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        // Whole words are compared, so "weights" does not match a "weights/binary" row; the binary
        // weights test relies on that to show that the plain row is gone.
        if (first != label) continue;
        std::vector<std::string> cells;
        for (std::string w; words >> w;) cells.push_back(w);
        return cells;
    }
    // No such row gives an empty vector. Tests compare with it to prove a row absent, and check
    // the size before they index the cells.
    return {};
}

// Undoes the comma grouping of the tables: "5,120" becomes 5120. A cell that does not start with a
// number makes std::stoll throw, which fails the test.
long long num(const std::string& cell) {
    std::string digits;
    for (char c : cell)
        if (c != ',') digits += c;
    return std::stoll(digits);
}

// A model made ready for the sizing pass. prepare() has to come first and return an empty text;
// options may then be changed before run_pass(), which reads them through the shared ir.
struct SizingRun : CWriterRun {
    std::shared_ptr<InstallationInfo> installation = std::make_shared<InstallationInfo>();
    json conf;
    // Sums of the planned pool sizes in bytes, the figures the tables are checked against.
    // prepare() adds to them, so it is meant to run once per object.
    std::int64_t activations = 0, weights = 0;

    // Empty text when the model's C was written, else why the test cannot go on.
    std::string prepare(const fs::path& model_file, const std::string& target = "pelmof4") {
        // The reason is returned as text because GTEST_SKIP contains a plain return and so works
        // only in a function returning void. The test itself has to do the skipping.
        if (!fs::exists(model_file)) return "no shared model " + model_file.string();
        const tflmin::Model model = tflmin::Model::load(model_file.string());
        cconf_fixture::FromTflite from(model, "net");
        if (const std::string why = from.build(); !why.empty()) return why;
        conf = from.conf();
        // The I/O records carry their byte sizes, as the code generator's do (int8 tensors).
        auto bytes_of = [&](int k) {
            // Starting from 1 gives a tensor with an empty shape one element. A shape of {1, 28,
            // 28, 1} gives 784, which is also its size in bytes only because an int8 element takes
            // one byte.
            std::int64_t n = 1;
            for (auto d : model.tensors[static_cast<size_t>(k)].shape) n *= d;
            return n;
        };
        // Record i is taken to describe model.inputs[i], and likewise for the outputs below. The
        // sizes must be in place before conf is copied into the solution and handed to the
        // writers.
        for (size_t i = 0; i < model.inputs.size(); ++i) conf["c_net_in"][i]["array_byte_size"] = bytes_of(model.inputs[i]);
        for (size_t i = 0; i < model.outputs.size(); ++i) conf["c_net_out"][i]["array_byte_size"] = bytes_of(model.outputs[i]);
        context().set_device_info(std::make_shared<AIDeviceInfo>(target, *installation));
        // ANALYZE is a command the pass accepts without any further option, so run_pass() gets
        // beyond its own check.
        context().set_option("general.command", "ANALYZE");
        // This is a copy: a test that later edits the solution's configuration leaves conf, and
        // the expected figures taken from it, as they were.
        solution().get_c_config() = conf;
        // The pass takes the sources to build from the report's list of generated files.
        // AFailedLinkIsAFailureEvenWithAMap uses the same call to slip one more source into the
        // link.
        for (const auto& f : NetworkCWriter::write(conf, out, out)) report().append_generated_file(f);
        for (const auto& f : WeightsCWriter::write(conf, out, out)) report().append_generated_file(f);
        for (const auto& b : conf["activations"]["buffers"]) activations += b["pool_size"].get<std::int64_t>();
        for (const auto& b : conf["weights"]["buffers"]) weights += b["pool_size"].get<std::int64_t>();
        return "";
    }
    AIPassOutcome run_pass() {
        RtMemorySizeComputer pass;
        pass.initialize(ir);
        // An ASSERT cannot be used in a function that returns a value, so a pass that declines is
        // reported by throwing. Otherwise a test could go on with a sizing that should never have
        // started.
        if (!pass.has_to_be_executed()) throw AssertionError("the sizing pass did not want to run");
        return pass.exec();
    }
};

TEST(RtMemorySize, BufferSizesInOrder) {
    EXPECT_EQ(_get_buffer_sizes(json::array()), std::vector<std::int64_t>{});
    // The two equal sizes must both survive, in order: dropping duplicates would lose 1024 bytes
    // from any sum made of the list.
    EXPECT_EQ(_get_buffer_sizes(json::parse(R"([{"pool_size": 1024}, {"pool_size": 1024}, {"pool_size": 512}])")),
              (std::vector<std::int64_t>{1024, 1024, 512}));
    // One entry without the key fails the whole call, even after a good one, and the message is
    // just the key in quotes.
    EXPECT_EQ(testing_support::message_of<KeyError>(
                  [] { _get_buffer_sizes(json::parse(R"([{"pool_size": 1}, {"size": 2}])")); }),
              "'pool_size'");
    EXPECT_EQ(thousands(0), "0");
    // 999 and 1000 stand on either side of the first comma, and 1234567 needs two of them.
    EXPECT_EQ(thousands(999), "999");
    EXPECT_EQ(thousands(1000), "1,000");
    EXPECT_EQ(thousands(1234567), "1,234,567");
}

TEST(RtMemorySize, RunsForMicrocontrollerAnalyzeAndGenerateOnly) {
    // A null relocatable means that the option is left unset. For GENERATE, false and 0 both let
    // the pass run, while true and the text "default" stop it. VALIDATE does not run it, nor does
    // an empty target, even with ANALYZE.
    struct Case {
        const char* target;
        const char* command;
        json relocatable;
        bool runs;
    } cases[] = {{"pelmof4", "ANALYZE", json(), true},     {"pelmof4", "GENERATE", false, true},
                 {"pelmof4", "GENERATE", 0, true},         {"pelmof4", "GENERATE", true, false},
                 {"pelmof4", "GENERATE", "default", false}, {"pelmof4", "VALIDATE", json(), false},
                 {"", "ANALYZE", json(), false}};
    for (const auto& c : cases) {
        CWriterRun run;
        auto installation = std::make_shared<InstallationInfo>();
        run.context().set_device_info(std::make_shared<AIDeviceInfo>(c.target, *installation));
        run.context().set_option("general.command", c.command);
        // The null must not be stored as a value, or the cases meant to show an absent option
        // would test a present one.
        if (!c.relocatable.is_null()) run.context().set_option("generate.relocatable", c.relocatable);
        RtMemorySizeComputer pass;
        pass.initialize(run.ir);
        EXPECT_EQ(pass.has_to_be_executed(), c.runs) << c.target << " " << c.command << " " << c.relocatable.dump();
    }
}

TEST(RtMemorySize, RealLinkGivesTheTablesAndTheMapFigures) {
    if (!gu::which("arm-none-eabi-gcc")) GTEST_SKIP() << "no arm-none-eabi-gcc";
    SizingRun run;
    if (const auto why = run.prepare(kModels / "tflite/tinymaix/mnist_resnet_q.tflite"); !why.empty())
        GTEST_SKIP() << why;
    // A build folder left by an earlier run is emptied.
    const fs::path build_dir = run.out / "ws" / "build_rt_net";
    // The folder has to carry the name the pass gives its own, "build_rt_" and the network name,
    // or the stale file would survive without proving anything.
    fs::create_directories(build_dir);
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the pass starts.
    std::ofstream(build_dir / "stale.o") << "x";
    // Inputs and outputs outside the activations: the application provides them.
    run.context().set_option("memory.allocate_inputs", false);
    run.context().set_option("memory.allocate_outputs", false);
    // An ASSERT, since everything below reads the map and the tables that only a successful run
    // leaves behind.
    ASSERT_EQ(run.run_pass(), AIPassOutcome::SUCCESS) << run.console.text();
    EXPECT_TRUE(fs::exists(build_dir / "net.map"));
    EXPECT_TRUE(fs::exists(build_dir / "net.elf"));
    EXPECT_FALSE(fs::exists(build_dir / "stale.o"));
    const std::string text = run.report().generation_report();
    EXPECT_NE(text.find("Requested memory size by section - \"pelmof4\" target"), std::string::npos) << text;
    EXPECT_NE(text.find("Summary - \"pelmof4\" target"), std::string::npos) << text;

    // The buffers are the planned pool sizes.
    EXPECT_EQ(row_cells(text, "activations"), (std::vector<std::string>{"0", "0", "0", thousands(run.activations)}));
    const auto io = row_cells(text, "io");
    // The size is asserted first because io[3] on a missing row would read outside the vector.
    ASSERT_EQ(io.size(), 4u);
    long long io_expected = 0;
    for (const auto& r : run.conf["c_net_in"]) io_expected += r["array_byte_size"].get<long long>();
    for (const auto& r : run.conf["c_net_out"]) io_expected += r["array_byte_size"].get<long long>();
    EXPECT_EQ(num(io[3]), io_expected);
    // The weights module of the map holds the weight pool (as read-only data).
    const auto w = row_cells(text, "weights");
    ASSERT_EQ(w.size(), 4u) << text;
    // At least, not exactly: the weights modules may hold small tables beside the pool. The exact
    // figure is checked against the map reader at the end of the test.
    EXPECT_GE(num(w[1]), run.weights);

    // Every run-time row equals the map reader's own figures for that module, and the archive
    // members of the library are counted under its name.
    const fs::path map_reader = fs::path(CORVANE_BINARY_DIR) / "corvane-map";
    // The checks above have already run by now, and a failure among them still fails the test in
    // spite of this skip.
    if (!fs::exists(map_reader)) GTEST_SKIP() << "no corvane-map";
    // It reads the very map the pass has just used, so both sets of figures describe one link and
    // must agree exactly.
    ProcessResult map = run_process({map_reader.string(), (build_dir / "net.map").string()});
    // A weights module listed here as well as in the weights row would be counted twice in the
    // total.
    EXPECT_EQ(row_cells(text, "net_data_params.o"), std::vector<std::string>{}) << "the weights are no run-time row";
    for (const char* module : {"network_runtime.a", "net.o"}) {
        const auto mine = row_cells(text, module);
        const auto tool = row_cells(map.stdout_data, module);
        ASSERT_EQ(mine.size(), 4u) << module << "\n" << text;
        // The tool may print more columns than the four compared here, hence at least four, while
        // the pass's own row must have exactly four.
        ASSERT_GE(tool.size(), 4u) << module << "\n" << map.stdout_data;
        for (size_t k = 0; k < 4; ++k) EXPECT_EQ(num(mine[k]), num(tool[k])) << module << " column " << k;
    }
    // The default run-time flavour places its weights in <name>_data*: the weights row is the sum
    // of those modules as the map reader gives them.
    const auto params = row_cells(map.stdout_data, "net_data_params.o");
    const auto data = row_cells(map.stdout_data, "net_data.o");
    ASSERT_GE(params.size(), 4u);
    ASSERT_GE(data.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(num(w[k]), num(params[k]) + num(data[k])) << "weights column " << k;
}

// The faster sizing (parallel compiles, byte arrays from a string-literal copy) gives the plain
// sequential build's tables (every figure the footprint is made of), figure for figure, on two models.
TEST(RtMemorySize, TheFastSizingGivesThePlainSizingsFigures) {
    if (!gu::which("arm-none-eabi-gcc")) GTEST_SKIP() << "no arm-none-eabi-gcc";
    for (const char* model : {"tflite/tinymaix/mnist_resnet_q.tflite", "tflite/tinymaix/cifar10_q.tflite"}) {
        // Adds the model's name to every failure inside the loop, which otherwise would not tell
        // which of the two models differed.
        SCOPED_TRACE(model);
        // Index 0 holds the plain sizing's report and index 1 the fast one's.
        std::string text[2];
        for (int fast = 0; fast < 2; ++fast) {
            // A new object for each mode keeps the two reports apart and starts the pool sums from
            // zero.
            SizingRun run;
            // The skip returns from the whole test, not from this turn of the loop, so the first
            // missing model ends the comparison.
            if (const auto why = run.prepare(kModels / model); !why.empty()) GTEST_SKIP() << why;
            run.context().set_option("build.fast_sizing", fast == 1);
            ASSERT_EQ(run.run_pass(), AIPassOutcome::SUCCESS) << run.console.text();
            text[fast] = run.report().generation_report();
            // The fast run did compile the weights from the copy (else this compares nothing).
            EXPECT_EQ(fs::exists(run.out / "ws" / "build_rt_net" / "compact_src" / "net_data_params.c"), fast == 1);
        }
        // Two reports without any table would also be equal, so the table's presence is checked
        // before the comparison.
        EXPECT_NE(text[0].find("Requested memory size by section"), std::string::npos) << text[0];
        // The whole report text is compared, so anything that varies between runs, such as a
        // duration, must stay out of it.
        EXPECT_EQ(text[1], text[0]);
        // at() throws if the weights row is missing, where plain indexing would read outside an
        // empty vector.
        EXPECT_GT(num(row_cells(text[1], "weights").at(1)), 0);
    }
}

TEST(RtMemorySize, BinaryWeightsAreThePoolSizes) {
    if (!gu::which("arm-none-eabi-gcc")) GTEST_SKIP() << "no arm-none-eabi-gcc";
    SizingRun run;
    if (const auto why = run.prepare(kModels / "tflite/tinymaix/mnist_resnet_q.tflite"); !why.empty())
        GTEST_SKIP() << why;
    run.context().set_option("generate.binary", true);
    ASSERT_EQ(run.run_pass(), AIPassOutcome::SUCCESS) << run.console.text();
    const std::string text = run.report().generation_report();
    // With binary weights the row has another label, and its read-only figure is exactly the sum
    // of the planned pools, so equality is asked for here where the linked weights only allow a
    // lower bound.
    EXPECT_EQ(row_cells(text, "weights/binary"), (std::vector<std::string>{"0", thousands(run.weights), "0", "0"})) << text;
    EXPECT_EQ(row_cells(text, "weights"), std::vector<std::string>{});
}

TEST(RtMemorySize, WithoutTheCompilerTheRunGoesOnAndSaysSo) {
    SizingRun run;
    if (const auto why = run.prepare(kModels / "tflite/tinymaix/mnist_resnet_q.tflite"); !why.empty())
        GTEST_SKIP() << why;
    // A real but empty folder is used because an empty entry in PATH can stand for the current
    // directory.
    const fs::path empty = run.out / "empty_bin";
    fs::create_directories(empty);
    // The object needs a name: an unnamed one would be destroyed at once and put the old PATH back
    // before the pass runs.
    ScopedPath path(empty.string());
    run.context().set_option("general.verbosity", 2);
    run.debug_all();
    EXPECT_EQ(run.run_pass(), AIPassOutcome::FAILURE);
    // The level is static and so outlives this run; a level left open would indent the log of the
    // tests after it.
    EXPECT_EQ(LoggerFormatter::indentation_level, 0) << "the skip left the pass's log level open";
    const std::string text = run.report().generation_report();
    EXPECT_NE(text.find("W: runtime memory sizing skipped: compiler \"gcc:arm-none-eabi-gcc\" is not in the PATH"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Requested memory size"), std::string::npos);
    EXPECT_NE(run.console.text().find(" -> compiler \"gcc:arm-none-eabi-gcc\" is not in the PATH"), std::string::npos)
        << run.console.text();
    // The compiler is looked for before the build folder is made, so a skipped sizing leaves
    // nothing on disk.
    EXPECT_FALSE(fs::exists(run.out / "ws" / "build_rt_net"));
}

// The linker writes its map before it gives up on an undefined symbol: figures of a program that
// does not link are no sizing.
TEST(RtMemorySize, AFailedLinkIsAFailureEvenWithAMap) {
    if (!gu::which("arm-none-eabi-gcc")) GTEST_SKIP() << "no arm-none-eabi-gcc";
    SizingRun run;
    if (const auto why = run.prepare(kModels / "tflite/tinymaix/mnist_resnet_q.tflite"); !why.empty())
        GTEST_SKIP() << why;
    // The kept pointer refers to net_extra, and net_extra refers to the symbol defined nowhere.
    // Without that chain the linker would drop the unused function, and the link would succeed.
    const fs::path extra = run.out / "net_extra.c";
    // The sizing link collects unused sections: the pointer sits in the start-up's kept vectors.
    std::ofstream(extra) << "extern int corvane_missing_symbol;\nint net_extra(void) { return corvane_missing_symbol; }\n"
                            "int (*const keep_extra)(void) __attribute__((used, section(\".vectors\"))) = net_extra;\n";
    // Only a file on the report's list reaches the build; writing it into the output folder is not
    // enough.
    run.report().append_generated_file(extra.string());
    EXPECT_EQ(run.run_pass(), AIPassOutcome::FAILURE);
    // Shows that the link got as far as writing its map, so the missing tables below follow from
    // the linker's failure and not from a missing map.
    EXPECT_TRUE(fs::exists(run.out / "ws" / "build_rt_net" / "net.map"));
    const std::string text = run.report().generation_report();
    EXPECT_NE(text.find("W: runtime memory sizing skipped: the link failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Requested memory size"), std::string::npos) << text;
}

TEST(RtMemorySize, AFamilyWithoutToolChainIsSkippedWithAWarning) {
    SizingRun run;
    // With debug records formatted, the skip must close the log level the pass opened.
    run.debug_all();
    auto installation = std::make_shared<InstallationInfo>();
    run.context().set_device_info(std::make_shared<AIDeviceInfo>("brisca4", *installation));
    // A device without the key yields null, which is no object, and the test goes on. Once a
    // compiler is described for this target the case no longer exists, hence the skip.
    if (run.context().get_device_info().get_device().value("compiler", json()).is_object())
        GTEST_SKIP() << "brisca has a tool chain";
    run.context().set_option("general.command", "ANALYZE");
    // The network name alone is enough: the pass gives up over the tool chain before it needs
    // generated files or buffers, so prepare() is not called.
    run.solution().get_c_config() = {{"net_name", "net"}};
    EXPECT_EQ(run.run_pass(), AIPassOutcome::FAILURE);
    EXPECT_NE(run.report().generation_report().find("W: runtime memory sizing skipped: no tool chain is described for the target"),
              std::string::npos)
        << run.report().generation_report();
    EXPECT_EQ(LoggerFormatter::indentation_level, 0);
}

TEST(RtMemorySize, ANameThatIsNoCIdentifierRemovesNothing) {
    if (!gu::which("arm-none-eabi-gcc")) GTEST_SKIP() << "no arm-none-eabi-gcc";
    SizingRun run;
    if (const auto why = run.prepare(kModels / "tflite/tinymaix/mnist_resnet_q.tflite"); !why.empty())
        GTEST_SKIP() << why;
    fs::create_directories(run.out / "keep");
    // Changed only after prepare(), so the C files were written under a valid name and the pass
    // alone meets this one. The name becomes part of the path of a folder the pass empties, so
    // path separators in it could lead the removal elsewhere.
    run.solution().get_c_config()["net_name"] = "../../keep";
    // A bad name is thrown as an error, unlike a missing compiler or a failed link, which end in
    // FAILURE and a warning.
    EXPECT_THROW(run.run_pass(), ValueError);
    EXPECT_TRUE(fs::exists(run.out / "keep"));
}

// The totals stage on figures worked by hand.
TEST(RtMemorySize, TotalsTablesAndFootprint) {
    // Each block gets its own copy, so the fields changed in one cannot leak into the next.
    auto make = [] {
        SizingTotalsInput in;
        in.target = "pelmof4";
        // The order is text, rodata, data, bss. The tool chain's figures in the next line are
        // already part of these and are not added again.
        in.rt_total = {3000, 1000, 100, 900};  // run-time and tool chain
        in.rt_toolchain = {1000, 0, 20, 30};
        in.weights_map = {0, 2724, 0, 0};
        in.render_params = json::parse(R"({"name": "net", "inputs": [300, 40], "allocate_inputs": false,
            "outputs": [10], "allocate_outputs": false, "activations": [1024, 4096], "weights": [2724],
            "states": [64], "allocate_activations": true, "allocate_states": false})");
        in.toolchain_desc = "arm-none-eabi-gcc 12.2";
        return in;
    };
    {
        TableWriter t(1);
        t.set_header(std::vector<Cell>{"module", "text", "rodata", "data", "bss"});
        const auto out = finish_sizing_tables(t, make());
        EXPECT_EQ(row_cells(out.section_text, "RT"), (std::vector<std::string>{"total**", "3,000", "1,000", "100", "900"}));
        EXPECT_EQ(row_cells(out.section_text, "weights"), (std::vector<std::string>{"0", "2,724", "0", "0"}));
        EXPECT_EQ(row_cells(out.section_text, "activations"), (std::vector<std::string>{"0", "0", "0", "5,120"}));
        // With allocate_states false the 64 bytes get no row here, nor do they enter the total.
        EXPECT_EQ(row_cells(out.section_text, "states"), std::vector<std::string>{});
        // Inputs 300 + 40 and output 10 make 350, listed because neither is allocated within the
        // activations.
        EXPECT_EQ(row_cells(out.section_text, "io"), (std::vector<std::string>{"0", "0", "0", "350"}));
        // bss 900 + 5120 + 350
        EXPECT_EQ(row_cells(out.section_text, "TOTAL"), (std::vector<std::string>{"3,000", "3,724", "100", "6,370"}));
        // flash 4100 of 6824: 60.1%; RAM 1000 of 6470: 15.5%
        EXPECT_NE(out.summary_text.find("Summary - \"pelmof4\" target"), std::string::npos);
        // Initialised data counts twice, as it is stored in flash and copied to RAM: flash is 3000
        // + 1000 + 100 = 4100 and RAM is 100 + 900 = 1000.
        EXPECT_EQ(row_cells(out.summary_text, "RT"), (std::vector<std::string>{"total", "4,100", "60.1%", "1,000", "15.5%"}));
        // Flash is 3000 + 3724 + 100 = 6824 and RAM is 100 + 6370 = 6470.
        EXPECT_EQ(row_cells(out.summary_text, "TOTAL"), (std::vector<std::string>{"6,824", "6,470"}));
        // The tool chain's share follows the same rule: flash 1000 + 0 + 20 = 1020, RAM 20 + 30 =
        // 50. The io pair keeps inputs and outputs apart, as 340 and 10.
        const json expected = json::parse(R"({"series": "pelmof4", "target": "pelmof4", "kernel_flash": 4100,
            "kernel_ram": 1000, "weights": 2724, "activations": 5120, "io": [340, 10], "toolchain_flash": 1020,
            "toolchain_ram": 50, "toolchain": "arm-none-eabi-gcc 12.2"})");
        // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
        // inserted.
        EXPECT_EQ(out.memory_footprint.dump(), expected.dump());
    }
    {
        // Weights modules a table of 4 bytes above the pool: the footprint's parts still add up to the
        // flash total, the table counted with the network's code.
        SizingTotalsInput in = make();
        in.weights_map = {0, 2728, 0, 0};
        TableWriter t(1);
        t.set_header(std::vector<Cell>{"module", "text", "rodata", "data", "bss"});
        const auto out = finish_sizing_tables(t, in);
        EXPECT_EQ(row_cells(out.section_text, "weights"), (std::vector<std::string>{"0", "2,728", "0", "0"}));
        EXPECT_EQ(row_cells(out.summary_text, "TOTAL"), (std::vector<std::string>{"6,828", "6,470"}));
        EXPECT_EQ(out.memory_footprint["weights"], 2724);
        // 4100 plus the 4 bytes by which 2728 exceeds the pool of 2724. Then 4104 + 2724 gives the
        // 6828 of the summary.
        EXPECT_EQ(out.memory_footprint["kernel_flash"], 4104);
        EXPECT_EQ(row_cells(out.summary_text, "RT"), (std::vector<std::string>{"total", "4,104", "60.1%", "1,000", "15.5%"}));
    }
    {
        // Run-time-placed buffers, binary weights, the in-sensor family.
        SizingTotalsInput in = make();
        in.runtime_zutorek = true;
        in.binary = true;
        in.yorth = true;
        // A figure unlike the pool size, to show that the map's weights are ignored for binary
        // weights: the row below still says 2,724.
        in.weights_map = {0, 99, 0, 0};
        in.render_params["allocate_inputs"] = true;
        // A number instead of a boolean: any reading of this flag has to take 1 as true.
        in.render_params["allocate_outputs"] = 1;
        TableWriter t(1);
        t.set_header(std::vector<Cell>{"module", "text", "rodata", "data", "bss"});
        const auto out = finish_sizing_tables(t, in);
        EXPECT_EQ(row_cells(out.section_text, "weights/binary"), (std::vector<std::string>{"0", "2,724", "0", "0"}));
        EXPECT_EQ(row_cells(out.section_text, "activations"), (std::vector<std::string>{"0", "0", "0", "0"}));
        // allocate_states is still false here, yet the row appears, unlike in the first block,
        // because the buffers are placed at run time.
        EXPECT_EQ(row_cells(out.section_text, "states"), (std::vector<std::string>{"0", "0", "0", "64"}));
        EXPECT_EQ(row_cells(out.section_text, "io"), (std::vector<std::string>{"0", "0", "0", "0"}));
        EXPECT_EQ(out.memory_footprint["io"], json::array({0, 0}));
        // The footprint keeps the planned 1024 + 4096 although the activations row shows 0, so the
        // two must not be derived from each other.
        EXPECT_EQ(out.memory_footprint["activations"], 5120);
        EXPECT_NE(out.summary_text.find("Code RAM (ro)"), std::string::npos);
        // The run-time's own data (100) leaves its read-only figure, not the grand total's.
        EXPECT_EQ(out.memory_footprint["kernel_flash"], 4000);
        EXPECT_EQ(out.memory_footprint["toolchain_flash"], 1000);
    }
    {
        // Nothing but the target and empty lists is set, so the counters must start at zero, and
        // the name and the flags for activations and states may be absent without an error.
        SizingTotalsInput in;
        in.target = "t";
        in.render_params = json::parse(R"({"inputs": [], "allocate_inputs": true, "outputs": [],
            "allocate_outputs": true, "activations": [], "weights": [], "states": []})");
        TableWriter t(1);
        t.set_header(std::vector<Cell>{"module", "text", "rodata", "data", "bss"});
        const auto out = finish_sizing_tables(t, in);
        // Both totals are zero, so a share cannot be computed and "n/a" takes its place instead of
        // a division by zero.
        EXPECT_EQ(row_cells(out.summary_text, "RT"), (std::vector<std::string>{"total", "0", "n/a", "0", "n/a"}));
    }
}

}  // namespace
}  // namespace unity_test_rt_memory_size_computer
}  // namespace corvane
