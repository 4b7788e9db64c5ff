// The conversion summary a `_DEBUG=2` run prints at its end: the multiply-accumulates per frame,
// the weights and the activations of the generated network, the report's own figures. Before,
// the run stopped there with "KeyError: the network description has no 'Macc'".
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/generate/model_reports.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;

TEST(DebugSummary, ADebugRunEndsWithTheReportsFigures) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    TempDir work;
    const auto run = run_program(CORVANE_PROGRAM, {"analyze", "-m", model.string(), "--target", "pelmoh7"},
                                 work.path().string(), {{"_DEBUG", "2"}});
    ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
    const std::string report = e2e_reports::slurp(work.path() / "corvane_output" / "network_analyze_report.txt");
    std::smatch m;
    // "model/c-model: macc=22,500/21,472 ...": the generated network's count is the second one.
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(model/c-model: macc=[0-9,]+/([0-9,]+))"))) << report;
    std::string c_macc = m[1].str();
    std::erase(c_macc, ',');
    const std::string all = run.out + run.err;
    EXPECT_NE(all.find("MACC / frame: " + c_macc + "\n"), std::string::npos);
    const long long activations = e2e_reports::report_bytes(report, "activations \\(rw\\)");
    EXPECT_TRUE(std::regex_search(all, m, std::regex(R"(RAM size: +([0-9,]+) B)")));
    std::string ram = m[1].str();
    std::erase(ram, ',');
    EXPECT_EQ(std::stoll(ram), activations);
}
