// Host validation of models whose own transposes sit at an input or output: the reference data
// change layout only where the generated code really took the model's transpose out; a transpose
// the code kept computes as the model does, and the data go to the reference engine as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// The first L2 relative error of the run, or -1 when it printed none.
double output_error(const std::string& said) {
    std::smatch m;
    if (!std::regex_search(said, m, std::regex("L2 relative error of output #1: ([0-9.e+-]+)"))) return -1.0;
    return std::stod(m[1]);
}

}  // namespace

// glow's transpose.tflite: one TRANSPOSE (0, 2, 1) from the model input [1, 2, 3] to its output,
// marked at both ends by the import and kept by the code.
TEST(ValidateModelTransposes, AKeptTransposeAtInputAndOutputIsNotUndone) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/glow-ops/transpose.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared glow models";
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/armnn_tflite_runner")) GTEST_SKIP() << "no Arm NN runner";
    corvane::testing_support::TempDir work;
    const auto run = corvane::testing_support::run_program(
        CORVANE_PROGRAM,
        {"validate", "-m", model.string(), "--target", "pelmoh7", "--mode", "host", "-o", (work.path() / "o").string(),
         "-w", (work.path() / "w").string()},
        work.path().string());
    const std::string said = run.out + run.err;
    EXPECT_EQ(run.status, 0) << said;
    EXPECT_NE(said.find("TFLite reference: Arm NN"), std::string::npos) << said;
    EXPECT_NE(said.find("Validation passed: x-cross l2r="), std::string::npos) << said;
    // A permutation: the two sides agree exactly.
    const double e = output_error(said);
    EXPECT_GE(e, 0.0) << said;
    EXPECT_LT(e, 1e-7) << said;
}
