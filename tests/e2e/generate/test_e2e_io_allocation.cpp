// Inputs and outputs the application provides (--no-inputs-allocation, --no-outputs-allocation):
// the network places them in no activation pool and reads and writes the caller's buffers, and
// validate gives the same outputs as with the default allocation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;

TEST(IoAllocation, ApplicationBuffersGiveTheSameOutputs) {
    const fs::path models = fs::path(CORVANE_SHARED_MODELS);
    if (!fs::exists(models / "tflite/tinymaix/mnist_valid_q.tflite")) GTEST_SKIP() << "no shared models";
    const fs::path work = fs::temp_directory_path() / ("corvane_ioalloc_" + std::to_string(::getpid()));
    fs::remove_all(work);
    // mnist_valid_q's input (784 B) is larger than its activations (724 B): bound into the pool,
    // the network failed to initialise; cifar10_q's input overlapped live buffers (max_lsb 253).
    struct Case {
        const char* model;
        const char* input;
        std::vector<std::string> options;
    };
    int k = 0;
    for (const Case& c :
         {Case{"tflite/tinymaix/mnist_valid_q.tflite", "ftr0_input_output", {"--no-inputs-allocation"}},
          Case{"tflite/tinymaix/cifar10_q.tflite", "ftr0_input_output",
               {"--no-inputs-allocation", "--no-outputs-allocation", "-b", "2"}},
          Case{"tflite/tinymaix/mnist_valid_f.tflite", "ftr0_input_output", {"--no-outputs-allocation"}},
          Case{"keras/tinymaix/mnist_fc.h5", "flatten_input_output", {"--no-inputs-allocation"}}}) {
        SCOPED_TRACE(c.model);
        const fs::path out = work / std::to_string(k++);
        std::vector<std::string> args = {"validate", "-m", (models / c.model).string(),
                                         "--target", "pelmoh7", "-o", (out / "o").string(), "-w", (out / "w").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("Validation passed"), std::string::npos) << run.out;
        const std::string network = corvane::testing_support::slurp(out / "o" / "network.c");
        const auto bindings = network.find("network_activations[] = {");
        ASSERT_NE(bindings, std::string::npos);
        const std::string list = network.substr(bindings, network.find("};", bindings) - bindings);
        const bool inputs_given = c.options.front() == "--no-inputs-allocation";
        // An input the application gives is bound to no pool; an allocated one is.
        EXPECT_EQ(list.find(std::string("&") + c.input + ",") == std::string::npos, inputs_given) << list;
    }
    fs::remove_all(work);
}

// The validation program has buffers of its own for the first eight outputs only; past them, an
// output the network allocates still runs (a model with nine outputs validates).
TEST(IoAllocation, AModelWithMoreOutputsThanTheProgramsBuffersValidates) {
    std::string tensors = R"({"name": "x", "shape": [1, 4]})", operators, outputs;
    for (int i = 0; i < 9; ++i) {
        tensors += R"(, {"name": "y)" + std::to_string(i) + R"(", "shape": [1, 4]})";
        operators += std::string(i ? ", " : "") + R"({"opcode_index": 0, "inputs": [0], "outputs": [)" +
                     std::to_string(i + 1) + "]}";
        outputs += std::string(i ? ", " : "") + std::to_string(i + 1);
    }
    const std::string json =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 19, "builtin_code": "RELU"}], "buffers": [{}],
        "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": [0], "outputs": [)" + outputs +
        R"(], "operators": [)" + operators + "]}]}";
    const fs::path work = fs::temp_directory_path() / ("corvane_nine_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    corvane::testing_support::write_bytes(work / "nine.tflite", corvane::testing_support::tflite_from_json(json));
    const auto run = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"validate", "-m", (work / "nine.tflite").string(), "--target", "pelmoh7", "-o",
                          (work / "o").string(), "-w", (work / "w").string()});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Validation passed"), std::string::npos) << run.out;
    fs::remove_all(work);
}
