// The text report of a model whose file name is not ASCII: the name in UTF-8 bytes, and the run
// summary's rows as wide in characters as the rows without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// Characters of UTF-8 text: every byte but the continuation bytes (10xxxxxx).
std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(ReportText, ANonAsciiModelNameIsWrittenInUtf8AndKeepsTheColumns) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir work;
    const std::string name = "mod\xC3\xA8le_\xC3\xBC";  // "modèle_ü"
    const fs::path copy = work.path() / (name + ".tflite");
    fs::copy_file(model, copy);
    const auto run = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"generate", "-m", copy.string(), "--target", "pelmoh7", "-o", (work.path() / "out").string()},
        work.path().string());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string report = corvane::testing_support::slurp(work.path() / "out" / "network_generate_report.txt");
    EXPECT_NE(report.find("Model name - " + name + ".tflite\n"), std::string::npos) << report.substr(0, 800);
    // The summary block between its two rules: one width for every row, the two naming the file too.
    const std::size_t head = report.find("Exec/report summary (generate)\n");
    ASSERT_NE(head, std::string::npos);
    std::istringstream lines(report.substr(head));
    std::string line;
    std::getline(lines, line);  // title
    std::getline(lines, line);  // rule
    std::set<std::size_t> widths;
    int naming = 0;
    while (std::getline(lines, line) && line.rfind("----", 0) != 0) {
        widths.insert(characters(line));
        naming += line.find(name + ".tflite") != std::string::npos;
    }
    EXPECT_EQ(naming, 2) << "model file and model_name rows";
    EXPECT_EQ(widths.size(), 1u) << "rows of different widths: " << ::testing::PrintToString(widths);
}

}  // namespace
