// The TFLite Micro runner as the generate tests read it (framework_run): an output of any size
// comes through whole, and a runner that aborts is a failure naming it and its status.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace framework_run_test {

namespace fs = std::filesystem;
using namespace generate_jobs;

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

std::string one_operator(const std::string& op, int code, const std::string& type, const std::vector<int>& shape,
                         const std::string& x_quant, const std::string& y_quant, const std::string& options) {
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": )" + std::to_string(code) +
           R"(, "builtin_code": ")" + op + R"("}], "buffers": [{}], "subgraphs": [{"tensors": [
           {"name": "x", "type": ")" + type + R"(", "shape": )" + json_list(shape) + x_quant + R"(},
           {"name": "y", "type": ")" + type + R"(", "shape": )" + json_list(shape) + y_quant + R"(}],
           "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1])" + options +
           "}]}]}";
}

// Float RELU outputs of 4 to 10400 bytes (past the 2048 where the runner's buffered hex and its
// unbuffered arena figure used to interleave), each against numpy's max(x, 0).
TEST(FrameworkRun, AnOutputOfAnySizeComesThroughWhole) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    corvane::testing_support::TempDir work;
    const std::vector<int> sizes = {1, 511, 512, 513, 1024, 1500, 2600};
    std::string script = "import numpy as np\nrng = np.random.default_rng(7)\n";
    for (int n : sizes) {
        const std::string in = (work.path() / ("x" + std::to_string(n) + ".bin")).string();
        script += "x = rng.uniform(-2, 2, " + std::to_string(n) + ").astype(np.float32)\nx.tofile('" + in +
                  "')\nprint(np.maximum(x, np.float32(0)).tobytes().hex())\n";
    }
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work.path(), script, want));
    ASSERT_EQ(want.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string n = std::to_string(sizes[i]);
        SCOPED_TRACE(n + " floats");
        const fs::path model = work.path() / ("relu" + n + ".tflite");
        corvane::testing_support::write_bytes(
            model, corvane::testing_support::tflite_from_json(one_operator("RELU", 19, "FLOAT32", {1, sizes[i]}, "", "", "")));
        const FrameworkRun fw = framework_run(kRunner, model, work.path() / ("x" + n + ".bin"));
        ASSERT_EQ(fw.status, 0) << fw.out.substr(0, 400);
        ASSERT_EQ(fw.lines.size(), 1u);
        EXPECT_EQ(fw.line.size(), want[i].size());
        EXPECT_TRUE(fw.line == want[i]) << "the runner's line differs from numpy's";
    }
}

// The framework's int8-output softmax aborts on a row whose sum of exponentials passes 512 (a
// tiny beta x scale over 600 elements): that is a failure naming the runner and status 134, not a
// model the framework declines to run (which callers may skip).
TEST(FrameworkRun, ARunnerThatAbortsIsAFailureNamingItsStatus) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    corvane::testing_support::TempDir work;
    const fs::path model = work.path() / "abort.tflite";
    corvane::testing_support::write_bytes(
        model, corvane::testing_support::tflite_from_json(one_operator(
                   "SOFTMAX", 25, "INT8", {1, 600}, R"(, "quantization": {"scale": [5.9604644775390625e-08], "zero_point": [0]})",
                   R"(, "quantization": {"scale": [0.00390625], "zero_point": [-128]})",
                   R"(, "builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0})")));
    std::vector<std::uint8_t> x(600);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::uint8_t(i * 37 % 256);
    corvane::testing_support::write_bytes(work.path() / "x.bin", x);
    FrameworkRun fw;
    EXPECT_NONFATAL_FAILURE(fw = framework_run(kRunner, model, work.path() / "x.bin"),
                            "tflm_ref_runner on abort.tflite: ended by signal 6 (status 134)");
    EXPECT_EQ(fw.status, 134);
    EXPECT_TRUE(fw.lines.empty());
}

}  // namespace framework_run_test
