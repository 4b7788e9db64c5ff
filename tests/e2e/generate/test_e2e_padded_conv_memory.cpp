// The int8 shared models with SAME-padded convolutions (deep regular ones and 3x3 depthwise ones):
// with the default objective no explicit Pad copy is planned beside a convolution's input, and
// "activations (rw)" is at most INDEX.md's live-activation lower bound. The outputs themselves
// are compared with the reference data by the proof and generate tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

std::string slurp(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// INDEX.md's "live-activation lower bound (bytes)" of one model file, or -1.
long long index_bound(const std::string& file) {
    std::ifstream in(kModels / "INDEX.md");
    std::vector<std::string> header;
    auto cells = [](const std::string& line) {
        std::vector<std::string> out;
        std::stringstream ss(line.substr(1));
        for (std::string c; std::getline(ss, c, '|');) {
            c.erase(0, c.find_first_not_of(' '));
            c.erase(c.find_last_not_of(' ') + 1);
            out.push_back(c);
        }
        return out;
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| file |", 0) == 0) header = cells(line);
        if (header.empty() || line.rfind("| " + file + " |", 0) != 0) continue;
        const auto row = cells(line);
        const auto at = std::find(header.begin(), header.end(), "live-activation lower bound (bytes)");
        if (at == header.end()) return -1;
        const std::string v = row.at(std::size_t(at - header.begin()));
        return v.empty() ? -1 : std::stoll(v);
    }
    return -1;
}

long long report_bytes(const std::string& report, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\n" + key + " *: +([0-9,]+)"))) return -1;
    std::string digits = m[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stoll(digits);
}

class PaddedConvMemory : public ::testing::TestWithParam<std::string> {};

TEST_P(PaddedConvMemory, NoPadCopyAndActivationsWithinTheLiveBound) {
    const fs::path model = kModels / "tflite" / GetParam();
    if (!fs::exists(model)) GTEST_SKIP() << "shared model absent: " << model;
    const long long bound = index_bound("tflite/" + GetParam());
    ASSERT_GT(bound, 0) << "no INDEX.md bound for " << GetParam();
    TempDir work;
    const auto r = run_program(CORVANE_PROGRAM, {"analyze", "-m", model.string(), "--target", "pelmoh7"}, work.path().string());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path out = work.path() / "corvane_output";
    const std::string report = slurp(out / "network_analyze_report.txt");
    EXPECT_EQ(report.find("_pad_before"), std::string::npos) << report;
    EXPECT_EQ(slurp(out / "network_c_info.json").find("_pad_before"), std::string::npos);
    const long long activations = report_bytes(report, "activations \\(rw\\)");
    ASSERT_GT(activations, 0) << report;
    EXPECT_LE(activations, bound);
    std::cout << "memory " << fs::path(GetParam()).stem().string() << ": activations (rw) " << activations
              << ", INDEX lower bound " << bound << "\n";
}

INSTANTIATE_TEST_SUITE_P(SharedModels, PaddedConvMemory,
                         ::testing::Values("tinymaix/cifar10_q.tflite", "tinymaix/vww96_q.tflite",
                                           "tinymaix/mnist_resnet_q.tflite"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             return fs::path(i.param).stem().string();
                         });

}  // namespace
