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

#include "e2e/generate/model_reports.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;
using e2e_reports::report_bytes;
using e2e_reports::slurp;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

class PaddedConvMemory : public ::testing::TestWithParam<std::string> {};

TEST_P(PaddedConvMemory, NoPadCopyAndActivationsWithinTheLiveBound) {
    const fs::path model = kModels / "tflite" / GetParam();
    if (!fs::exists(model)) GTEST_SKIP() << "shared model absent: " << model;
    const auto row = e2e_reports::index_row(kModels / "INDEX.md", "tflite/" + GetParam());
    const auto cell = row.find("live-activation lower bound (bytes)");
    ASSERT_TRUE(cell != row.end() && !cell->second.empty()) << "no INDEX.md bound for " << GetParam();
    const long long bound = std::stoll(cell->second);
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
