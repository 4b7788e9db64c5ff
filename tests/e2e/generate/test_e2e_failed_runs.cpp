// A command that is refused or fails leaves the output and workspace folders as it found them:
// nothing it made is left (not even an empty folder), and the user's files there are kept. Each
// case runs in a folder of its own, with the default output and workspace folders under it
// (corvane_output, corvane_ws) or named ones holding a file of the user's. A run asked for no
// workspace makes none.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// Every entry below `root` (folders end with '/') with the text of each file.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::stringstream text;
        if (e.is_regular_file()) text << std::ifstream(e.path(), std::ios::binary).rdbuf();
        out[fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : "")] = text.str();
    }
    return out;
}

std::string last_line(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

}  // namespace

TEST(FailedRuns, LeaveTheOutputAndWorkspaceFoldersAsTheyWere) {
    const fs::path models = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix";
    const fs::path model = models / "mnist_valid_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir scratch;
    const fs::path truncated = scratch.path() / "truncated.tflite";
    {
        const std::string whole = corvane::testing_support::slurp(model);
        std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 3);
    }
    const fs::path atan2 = scratch.path() / "atan2.tflite";
    corvane::testing_support::write_bytes(atan2, corvane::testing_support::tflite_from_json(R"({"version": 3,
      "operator_codes": [{"deprecated_builtin_code": 127, "builtin_code": "ATAN2"}], "buffers": [{}],
      "subgraphs": [{"tensors": [{"name": "y", "shape": [1, 4]}, {"name": "x", "shape": [1, 4]}, {"name": "a", "shape": [1, 4]}],
                     "inputs": [0, 1], "outputs": [2],
                     "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})"));
    // 28x28x2 samples for a 28x28x1 input: refused once the validation data are set, after the
    // workspace folder was laid out.
    const fs::path wrong_inputs = scratch.path() / "two_channels.npy";
    ASSERT_EQ(corvane::testing_support::sh("/usr/bin/python3 -c \"import numpy as np; np.save('" +
                                           wrong_inputs.string() + "', np.zeros((2, 28, 28, 2), np.float32))\"")
                  .status,
              0);

    const fs::path formats = scratch.path() / "formats.json";
    std::ofstream(formats) << R"({"ftr0_input": {"format": {"class": "Integer", "type": "S8", "params": [[0.5], [0]]}}})";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool user_folders;  // -o out -w ws, each holding a file of the user's
        std::string line;   // the last line of standard output
        std::vector<std::string> mine = {};  // more files of the user's
    };
    const std::string simulator = "E204(ValParamError): validate --mode simulator: the in-sensor unit's simulator is not "
                                  "available here";
    const std::vector<Case> cases{
        {"simulator", {"validate", "-m", model.string(), "--mode", "simulator"}, false, simulator},
        {"simulator, user folders", {"validate", "-m", model.string(), "--mode", "simulator"}, true, simulator},
        {"simulator io only", {"validate", "-m", model.string(), "--mode", "simulator-io-only"}, false, simulator},
        {"board of another core", {"validate", "-m", model.string(), "--mode", "target"}, true,
         "E204(ValParamError): validate --mode target: the emulated board is a Cortex-M4, the target device pelmoh7 "
         "has another core"},
        {"inputs of another shape", {"validate", "-m", model.string(), "--valinput", wrong_inputs.string()}, true,
         "E204(ValParamError): incompatible data shape: (2, 28, 28, 2), expected (-1, 28, 28, 1)"},
        {"truncated model", {"generate", "-m", truncated.string()}, true,
         "E010(InvalidModelError): " + truncated.string() + " does not contain a valid tflite model"},
        // No ONNX operator computes ATAN2: the export stops at the layer, before anything is written.
        {"ONNX export of a layer without a writer", {"export-onnx", "-m", atan2.string()}, true,
         "NOT IMPLEMENTED: " + atan2.string() + ": ONNX export of Eltwise eltwise_0 (atan2): not implemented onnx layer: "
         "eltwise_0"},
        // A folder of the user's where the report goes: the run fails at its very end, after it
        // built and ran the model in the workspace.
        {"report in the way", {"validate", "-m", model.string()}, true,
         "LOAD ERROR: cannot write " + (scratch.path() / "case7/out/network_validate_report.txt").string() +
             ": Is a directory",
         {"out/network_validate_report.txt/notes.txt"}},
        // The same at the end of a generation, after the sizing build in the workspace.
        {"generate report in the way", {"generate", "-m", model.string()}, true,
         "LOAD ERROR: cannot write " + (scratch.path() / "case8/out/network_generate_report.txt").string() +
             ": Is a directory",
         {"out/network_generate_report.txt/notes.txt"}},
        // The user's formats file is not applied yet: the run stops rather than ignore it.
        {"formats file", {"generate", "-m", model.string(), "-q", formats.string()}, true,
         "NOT IMPLEMENTED: a formats file (generate.quantization_conf)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = scratch.path() / ("case" + std::to_string(n++));
        fs::create_directories(work);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--target", "pelmoh7"});
        if (c.user_folders) {
            for (const char* d : {"out", "ws"}) {
                fs::create_directories(work / d);
                std::ofstream(work / d / "mine.txt") << "the user's";
            }
            args.insert(args.end(), {"-o", "out", "-w", "ws"});
        }
        for (const std::string& f : c.mine) {
            fs::create_directories((work / f).parent_path());
            std::ofstream(work / f) << "the user's";
        }
        const auto before = tree(work);
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
        EXPECT_EQ(run.status, 255) << run.out << run.err;
        EXPECT_EQ(last_line(run.out), c.line) << run.out;
        const auto after = tree(work);
        std::string left;
        for (const auto& [name, text] : after) left += "\n  " + name;
        EXPECT_TRUE(after == before) << "the folder holds:" << left;
    }
}

// Runs started together in one folder share its output and workspace folders: each waits for the
// one before it instead of building over its files, and every one passes.
TEST(WorkspaceFolder, RunsStartedTogetherInOneFolderTakeTurns) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir work;
    std::vector<std::future<corvane::testing_support::RunResult>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            return corvane::testing_support::run_program(
                CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmoh7"}, work.path().string());
        }));
    int waited = 0;
    for (auto& r : runs) {
        const auto run = r.get();
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("Validation passed"), std::string::npos) << run.out;
        if (run.out.find("Waiting for another corvane run that uses the folder ") != std::string::npos) ++waited;
    }
    EXPECT_GE(waited, 1);
}

// --no-workspace: the run builds and runs the model in a folder of its own, gone when it ends;
// no workspace folder is made where it runs, and the outputs are those of an ordinary run.
TEST(WorkspaceFolder, NoWorkspaceLeavesNone) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir work;
    for (const bool none : {false, true}) {
        SCOPED_TRACE(none ? "--no-workspace" : "default workspace");
        const fs::path dir = work.path() / (none ? "none" : "default");
        fs::create_directories(dir);
        std::vector<std::string> args{"validate", "-m", model.string(), "--target", "pelmoh7"};
        if (none) args.push_back("--no-workspace");
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args, dir.string());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("Validation passed"), std::string::npos) << run.out;
        EXPECT_TRUE(fs::exists(dir / "corvane_output" / "network_validate_report.txt"));
        EXPECT_EQ(fs::exists(dir / "corvane_ws"), !none);
        // The folder the run worked in, as its log names it.
        const std::string said = "Copying the AI runtime files to the user workspace: ";
        const std::size_t at = run.out.find(said);
        ASSERT_NE(at, std::string::npos) << run.out;
        const std::string used = run.out.substr(at + said.size(), run.out.find('\n', at) - at - said.size());
        EXPECT_EQ(fs::exists(used), !none) << used;
        // The report names the folder the run used, and says when it is gone.
        std::ifstream report_file(dir / "corvane_output" / "network_validate_report.txt");
        const std::string report((std::istreambuf_iterator<char>(report_file)), std::istreambuf_iterator<char>());
        const std::size_t row = report.find("\nworkspace dir ");
        ASSERT_NE(row, std::string::npos) << report;
        const std::string line = report.substr(row + 1, report.find('\n', row + 1) - row - 1);
        const std::size_t from = line.find_first_not_of(' ', line.find(':') + 1);
        const std::string named = line.substr(from, line.find(' ', from) - from);
        EXPECT_EQ(used.rfind(named, 0), 0u) << used << " is not inside " << line;
        EXPECT_EQ(line.find("(--no-workspace: a temporary folder, removed at the end)") != std::string::npos, none)
            << line;
    }
}

// An empty -w names no workspace folder: the sizing build, the host library and a relocatable
// image are made in folders of the run's own under the temporary folder, all gone when the run
// ends, nothing is made where it runs but the output folder, --dll copies the library there, and
// the report says no folder was kept. (The empty name used to become the current folder, and a
// build given it stopped with "cannot make absolute path".)
TEST(WorkspaceFolder, AnEmptyWorkspaceBuildsInFoldersOfTheRunsOwn) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tflite-micro/hello_world_int8.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir work;
    const fs::path tmp = work.path() / "tmp";
    const fs::path here = work.path() / "here";
    fs::create_directories(tmp);
    fs::create_directories(here);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"--dll", {"--dll"}}, {"validate", {}}, {"--relocatable", {"--relocatable"}}};
    for (const auto& [what, extra] : cases) {
        SCOPED_TRACE(what);
        std::vector<std::string> args{what == "validate" ? "validate" : "generate", "-m", model.string(),
                                      "--target", "pelmof4", "-w", "", "-o", "out"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args, here.string(),
                                                               {{"TMPDIR", tmp.string()}});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator(here)) made.push_back(e.path().filename().string());
        EXPECT_EQ(made, std::vector<std::string>{"out"});
        EXPECT_TRUE(fs::is_empty(tmp)) << "left behind: " << fs::directory_iterator(tmp)->path();
        EXPECT_EQ(fs::exists(here / "out" / "libnetwork.so"), what == "--dll");
        if (what == "--relocatable") {
            EXPECT_TRUE(fs::exists(here / "out" / "network_img_rel.bin"));
        }
        const std::string report = tree(here / "out").at(std::string("network_") +
                                                         (what == "validate" ? "validate" : "generate") + "_report.txt");
        EXPECT_NE(report.find("(none: folders of the run's own, removed at the end)"), std::string::npos) << report;
        fs::remove_all(here / "out");
    }
}

// Workspace and output folders whose names hold commas (as "run,1" or a date written with them): the
// validation program links with its export list and the relocatable image writes its map there, each
// passed to the linker whole ("-Wl," splits at commas: the linker read a script "…/run").
TEST(WorkspaceFolder, PathsWithCommasBuildAndRun) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir work;
    const auto run = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmoh7", "-w", "ws,run,1", "-o", "out,1"},
        work.path().string());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Validation passed"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(work.path() / "out,1" / "network_validate_report.txt"));
}

// A run whose standard output cannot be written (a full disk) failed, though every step passed:
// it ends with the write error and leaves its folders as it found them, new or the user's.
TEST(FailedRuns, AFailedWriteOfStandardOutputTakesTheFoldersBack) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    corvane::testing_support::TempDir scratch;
    for (const bool user_folders : {false, true}) {
        SCOPED_TRACE(user_folders ? "user folders" : "default folders");
        const fs::path work = scratch.path() / (user_folders ? "user" : "default");
        fs::create_directories(work);
        std::string cmd = "exec '" CORVANE_PROGRAM "' generate --target pelmoh7 -m '" + model.string() + "'";
        if (user_folders) {
            for (const char* d : {"out", "ws"}) {
                fs::create_directories(work / d);
                std::ofstream(work / d / "mine.txt") << "the user's";
            }
            cmd += " -o out -w ws";
        }
        const auto before = tree(work);
        const auto run = corvane::testing_support::run_program("/bin/sh", {"-c", cmd + " >/dev/full"}, work.string());
        EXPECT_EQ(run.status, 255) << run.err;
        EXPECT_EQ(run.err.rfind("Error: cannot write to standard output", 0), 0u) << run.err;
        const auto after = tree(work);
        std::string left;
        for (const auto& [name, text] : after) left += "\n  " + name;
        EXPECT_TRUE(after == before) << "the folder holds:" << left;
    }
}
