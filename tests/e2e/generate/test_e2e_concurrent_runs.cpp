// Runs started at once in one folder (make -j, a CI matrix) share the default workspace: each must
// still size its own build and give the files and figures of a run on its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/build_tools.hpp"

namespace unity_test_e2e_concurrent_runs {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;

namespace {

const fs::path kConcurrentModels = fs::path(CORVANE_SHARED_MODELS);

std::string slurp_output(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The generated C sources and headers below `root` (the run-time library copy included).
std::map<std::string, std::string> c_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".c" || ext == ".h"))
            out[fs::relative(e.path(), root).string()] = slurp_output(e.path());
    }
    return out;
}

// The report's sizing tables, from the first table title to the summary's end.
std::string memory_block(const std::string& report) {
    const auto from = report.find("Requested memory size by section");
    if (from == std::string::npos) return {};
    const auto to = report.find("\n\n", report.find("Summary - ", from));
    return report.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

}  // namespace

TEST(ConcurrentRuns, FourGenerateRunsInOneFolderEachSizeTheirOwnBuild) {
    const fs::path model = kConcurrentModels / "tflite/tinymaix/cifar10_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    if (!corvane::gu::which("arm-none-eabi-gcc")) GTEST_SKIP() << "no arm-none-eabi-gcc";
    TempDir dir;
    constexpr int kRuns = 4;
    // One shell starts the four runs together: same folder, so the same default workspace.
    std::string script;
    for (int k = 0; k < kRuns; ++k)
        script += "('" + std::string(CORVANE_PROGRAM) + "' generate -m '" + model.string() +
                  "' --target pelmoh7 -o out" + std::to_string(k) + " > log" + std::to_string(k) +
                  " 2>&1; echo $? > rc" + std::to_string(k) + ") &\n";
    script += "wait\n";
    // The runs' temporary folder, to see what they leave there (the program keeps TEMP alone).
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const auto r = run_program("/bin/sh", {"-c", script}, dir.path().string(),
                               {{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", tmp.string()}});
    ASSERT_EQ(r.status, 0) << r.err;

    std::map<std::string, std::string> first_files;
    std::string first_block;
    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        const fs::path out = dir.path() / ("out" + std::to_string(k));
        const std::string log = slurp_output(dir.path() / ("log" + std::to_string(k)));
        ASSERT_EQ(slurp_output(dir.path() / ("rc" + std::to_string(k))), "0\n") << log;
        const std::string report = slurp_output(out / "network_generate_report.txt");
        EXPECT_EQ(report.find("W: runtime memory sizing skipped"), std::string::npos) << report;
        const std::string block = memory_block(report);
        ASSERT_FALSE(block.empty()) << "no sizing tables\n" << report;
        const auto files = c_files(out);
        ASSERT_TRUE(files.count("network.c") && files.count("network_data_params.c"));
        if (k == 0) {
            first_files = files;
            first_block = block;
            continue;
        }
        EXPECT_EQ(block, first_block);
        ASSERT_EQ(files.size(), first_files.size());
        for (const auto& [name, bytes] : first_files)
            EXPECT_TRUE(files.at(name) == bytes) << name << " differs";
    }
    // One finished build is left where a single run leaves it, and no run's own folder stays
    // behind.
    const fs::path ws = dir.path() / "corvane_ws";
    EXPECT_TRUE(fs::exists(ws / "build_rt_network" / "network.map"));
    EXPECT_TRUE(fs::exists(ws / "build_rt_network" / "network.elf"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(ws)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"build_rt_network"});
    // Each run took turns on the shared workspace through a lock file, and removed it at its end.
    std::vector<std::string> locks;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().extension() == ".lock") locks.push_back(e.path().filename().string());
    EXPECT_TRUE(locks.empty()) << locks.size() << " lock files left, the first " << locks.front();
}

namespace {

// One entry of a folder's tree: its type, its inode and, for a file, its size and time stamp.
std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return state;
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0) state["."] = std::to_string(st.st_ino);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        state[fs::relative(it->path(), root).string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return state;
}

// The summary's row of the first output: "X-cross #1   <rmse> ... <tensor>".
std::string summary_row(const std::string& log) {
    const auto at = log.find(" X-cross #1 ");
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
}

}  // namespace

// Validations started together from one installation (two terminals, ctest -j): in developer
// mode, or without a workspace folder, each builds the generated model in the installation's
// workspace, whose generated/ folder every run empties and links its library into. Each run must
// build in a folder of its own, pass, and report its own model; the installation's folder stays
// as it was. The starts are staggered so that one run empties the folder while another links.
TEST(ConcurrentRuns, ValidateRunsAtOnceEachBuildInAWorkspaceOfTheirOwn) {
    const fs::path tflite = kConcurrentModels / "tflite";
    const fs::path conv = tflite / "glow-ops" / "conv2d_relu.tflite";
    const fs::path dw = tflite / "tflite-micro" / "network_tester" / "network_model.tflite";
    if (!fs::exists(conv) || !fs::exists(dw)) GTEST_SKIP() << "no shared models";
    if (!corvane::gu::which("cc") && !corvane::gu::which("gcc")) GTEST_SKIP() << "no host C compiler";
    const fs::path shared_ws =
        fs::path(CORVANE_PROGRAM).parent_path() / "targets/common/Vornix/tools/inspector/workspace";
    if (!fs::exists(shared_ws / "lib" / "static" / "libruntime.a"))
        GTEST_SKIP() << "no installation workspace at " << shared_ws;
    const auto before = tree_state(shared_ws);
    TempDir dir;
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // The two models twice each; the tensor each summary names is its model's.
    const std::vector<std::pair<fs::path, std::string>> runs = {{conv, "'nl_0_nl', 10 x f32(1x4x3x2)"},
                                                                {dw, "'conv2d_0', 10 x int8(1x4x4x16)"},
                                                                {conv, "'nl_0_nl', 10 x f32(1x4x3x2)"},
                                                                {dw, "'conv2d_0', 10 x int8(1x4x4x16)"}};
    std::vector<std::string> first_rows(runs.size());
    for (const int delay_ms : {50, 100, 150, 200}) {
        SCOPED_TRACE("starts " + std::to_string(delay_ms) + " ms apart");
        std::string script;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const std::string n = std::to_string(k);
            // Developer mode writes its placement pictures into the workspace folder, which the
            // run makes itself.
            fs::remove_all(dir.path() / ("o" + n));
            fs::remove_all(dir.path() / ("w" + n));
            const int wait_ms = int(k) * delay_ms;
            script += "(sleep " + std::to_string(wait_ms / 1000) + "." + std::to_string(1000 + wait_ms % 1000).substr(1) +
                      "; '" + std::string(CORVANE_PROGRAM) +
                      "' validate -m '" + runs[k].first.string() + "' --target pelmoh7 --mode host -o o" + n +
                      " -w w" + n + " > log" + n + " 2>&1; echo $? > rc" + n + ") &\n";
        }
        script += "wait\n";
        const auto r = run_program("/bin/sh", {"-c", script}, dir.path().string(),
                                   {{"_DEVELOPER_MODE", "1"}, {"TMPDIR", tmp.string()}});
        ASSERT_EQ(r.status, 0) << r.err;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            SCOPED_TRACE("run " + std::to_string(k) + " of " + runs[k].first.filename().string());
            const std::string n = std::to_string(k);
            const std::string log = slurp_output(dir.path() / ("log" + n));
            ASSERT_EQ(slurp_output(dir.path() / ("rc" + n)), "0\n") << log;
            const std::string row = summary_row(log);
            EXPECT_NE(row.find(runs[k].second), std::string::npos) << row << "\n" << log;
            // The same model's figures in every round and in both of its runs.
            const std::string& want = first_rows[k % 2];
            if (want.empty())
                first_rows[k % 2] = row;
            else
                EXPECT_EQ(row, want);
        }
    }
    EXPECT_EQ(tree_state(shared_ws), before) << "a run wrote into " << shared_ws;
    // Each run's own workspace went with it.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " left in the temporary folder, the first " << left.front();
}

}  // namespace unity_test_e2e_concurrent_runs
