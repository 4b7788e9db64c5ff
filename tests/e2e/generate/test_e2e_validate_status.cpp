// The exit status of `corvane validate`: a run whose outputs differ from the original model's by
// more than the expected error fails, with the line that says so; within it, the run passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/run_program.hpp"

namespace fs = std::filesystem;

TEST(ValidateStatus, AnErrorAboveTheExpectedOneFailsTheCommand) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_f.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    const fs::path work = fs::temp_directory_path() / ("corvane_valstatus_" + std::to_string(::getpid()));
    fs::remove_all(work);
    // The strongest codebook compression makes this small model's outputs differ by about 0.13
    // (L2 relative): above the default expected error of 0.01, within 0.5.
    struct Case {
        const char* expected;
        int status;
        const char* line;
    };
    for (const Case& c : {Case{nullptr, 1, "E: validation error above the expected one: x-cross output #1: l2r="},
                          Case{"0.5", 0, "Validation passed: x-cross l2r="}}) {
        SCOPED_TRACE(c.expected ? c.expected : "default");
        const fs::path out = work / (c.expected ? "loose" : "default");
        std::vector<std::string> args = {"validate", "-m", model.string(), "--target", "pelmoh7", "-c", "high",
                                         "-o", (out / "o").string(), "-w", (out / "w").string()};
        if (c.expected) args.push_back(std::string("--validate.expected_error=") + c.expected);
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    }
    fs::remove_all(work);
}
