// The exit status of `corvane validate`: a run whose outputs differ from the original model's by
// more than the expected error fails, with the line that says so; within it, the run passes. A
// model the reference engine cannot read is validated against the imported graph run in float,
// and says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;

TEST(ValidateStatus, AnErrorAboveTheExpectedOneFailsTheCommand) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_f.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    const fs::path work = fs::temp_directory_path() / ("corvane_valstatus_" + std::to_string(::getpid()));
    fs::remove_all(work);
    // The strongest codebook compression makes this small model's outputs differ by about 0.13
    // (L2 relative): above the default expected error of 0.01, within 0.5. A failure says that
    // the lossy compression adds to the error, and how to check; not where the compression kept
    // every weight (hello_world's dense layers are too small for a table of 256 values).
    const fs::path hello = fs::path(CORVANE_SHARED_MODELS) / "tflite/tflite-micro/hello_world_float.tflite";
    struct Case {
        fs::path model;
        const char* level;
        const char* expected;
        int status;
        const char* line;
        bool hint;
    };
    for (const Case& c : {Case{model, "high", nullptr, 1, "E: validation error above the expected one: x-cross output #1: l2r=", true},
                          Case{model, "high", "0.5", 0, "Validation passed: x-cross l2r=", false},
                          Case{hello, "low", "1e-9", 1, "E: validation error above the expected one: x-cross output #1: l2r=", false}}) {
        SCOPED_TRACE(c.model.filename().string() + " " + c.level + " " + (c.expected ? c.expected : "default"));
        const fs::path out = work / (c.model.stem().string() + c.level + (c.expected ? c.expected : "default"));
        std::vector<std::string> args = {"validate", "-m", c.model.string(), "--target", "pelmoh7", "-c", c.level,
                                         "-o", (out / "o").string(), "-w", (out / "w").string()};
        if (c.expected) args.push_back(std::string("--validate.expected_error=") + c.expected);
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
        const std::string hint = std::string("the weights were compressed with loss (--compression ") + c.level + ": ";
        const auto at = run.out.find(hint);
        EXPECT_EQ(at != std::string::npos, c.hint) << run.out;
        EXPECT_EQ(run.out.find("compressed with loss") != std::string::npos, c.hint) << run.out;
        if (at != std::string::npos) {
            EXPECT_GT(at, run.out.find(c.line)) << run.out;
            EXPECT_NE(run.out.find("--validate.expected_error", at), std::string::npos) << run.out;
        }
    }
    fs::remove_all(work);
}

// FLOOR (x) + x: the generated network computes it; this machine's Arm NN parser has no FLOOR.
TEST(ValidateStatus, AModelTheReferenceCannotReadIsValidatedAgainstTheFloatRun) {
    corvane::testing_support::TempDir work;
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 8, "builtin_code": "FLOOR"},
          {"deprecated_builtin_code": 0, "builtin_code": "ADD"}],
        "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 4]}, {"name": "f", "shape": [1, 4]},
          {"name": "y", "shape": [1, 4]}], "inputs": [0], "outputs": [2],
          "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]},
                        {"opcode_index": 1, "inputs": [1, 0], "outputs": [2], "builtin_options_type": "AddOptions",
                         "builtin_options": {}}]}]})";
    const fs::path model = work.path() / "floor.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    const auto run = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmoh7", "--validate.reference=armnn"},
        work.path().string());
    if (run.out.find("TFLite reference run declined") == std::string::npos) GTEST_SKIP() << "this Arm NN reads FLOOR";
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("TFLite reference run declined: the reference engine cannot read the model (reference runner "
                           "armnn_tflite_runner cannot read '" + model.string() + "': "),
              std::string::npos)
        << run.out;
    // The imported graph run in float stands in for the engine.
    EXPECT_NE(run.out.find("Validation passed: x-cross (IR float reference) l2r="), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("TOOL ERROR"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x08'), std::string::npos) << "a raw byte of the engine's message reached the report";
}

// A QUANTIZE that keeps scale and zero point is taken out, and the network is left with no layer:
// its output is its input. The output is still measured; the per-layer part has nothing to pair.
TEST(ValidateStatus, ANetworkLeftWithNoLayerIsValidated) {
    corvane::testing_support::TempDir work;
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 114, "builtin_code": "QUANTIZE"}],
        "buffers": [{}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT8", "shape": [1, 6], "quantization": {"scale": [0.0235], "zero_point": [-3]}},
          {"name": "y", "type": "INT8", "shape": [1, 6], "quantization": {"scale": [0.0235], "zero_point": [-3]}}],
          "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})";
    const fs::path model = work.path() / "requantise_identity.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    const auto run = generate_jobs::validate_on_host(model, work.path());
    const std::string& said = run.out;
    EXPECT_EQ(run.status, 0) << said;
    EXPECT_EQ(said.find("TOOL ERROR"), std::string::npos) << said;
    EXPECT_NE(said.find("Output #1 is computed by no layer: its error is not given to a layer"), std::string::npos)
        << said;
    EXPECT_NE(said.find("Validation passed: x-cross max_lsb=0 "), std::string::npos) << said;
}
