// Runs started at once in one folder (make -j, a CI matrix) share the default workspace: each must
// still size its own build and give the files and figures of a run on its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/build_tools.hpp"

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
