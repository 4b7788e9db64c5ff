// An activation of a constant tensor feeding the rest of the graph (c' = neg(c); y = x + c'):
// the activations the compiler folds are computed once at generation, the others (a softmax of a
// beta other than one) run on the constant; either way the generated C gives the
// reference interpreter's outputs. Before, such a model stopped with an internal error.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/generate/model_bytes.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_constant_activation {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::slurp;
using corvane::testing_support::TempDir;

namespace {

using e2e_bytes::float_bytes;

TEST(ConstantActivation, AnActivationOfAConstantIsFoldedAndTheNetworkAgreesWithTheReference) {
    struct Case {
        const char* op;
        int deprecated_code;
        std::vector<float> constant;
        bool folded;  // computed at generation; else the network computes it from the constant
        const char* options = "";  // the first operator's builtin options, where it has some
    };
    const std::vector<Case> cases = {
        {"NEG", 59, {0.5f, -1.0f, 2.0f, 0.0f}, true},
        {"EXP", 47, {0.0f, 1.0f, -2.0f, 0.25f}, true},
        {"LOGISTIC", 14, {1.0f, -4.0f, 0.25f, -2.0f}, true},
        // A softmax reads its whole axis, which the constant has: folded too, unless its beta is not
        // one (the kernel reads beta).
        {"SOFTMAX", 25, {1.0f, -4.0f, 0.25f, -2.0f}, true,
         R"(, "builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0})"},
        {"SOFTMAX", 25, {1.0f, -4.0f, 0.25f, -2.0f}, false,
         R"(, "builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 0.5})"},
    };
    TempDir work;
    for (const Case& c : cases) {
        const std::string label = std::string(c.op) + "_" + std::to_string(&c - cases.data());
        SCOPED_TRACE(label);
        const std::string json = std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": )") +
                                 std::to_string(c.deprecated_code) + R"(, "builtin_code": ")" + c.op + R"("},
              {"deprecated_builtin_code": 0, "builtin_code": "ADD"}],
            "buffers": [{}, {"data": [)" + float_bytes(c.constant) + R"(]}, {}, {}],
            "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 4], "buffer": 0}, {"name": "c", "shape": [1, 4], "buffer": 1},
                                       {"name": "n", "shape": [1, 4]}, {"name": "y", "shape": [1, 4]}],
              "inputs": [0], "outputs": [3],
              "operators": [{"opcode_index": 0, "inputs": [1], "outputs": [2])" + c.options + R"(},
                            {"opcode_index": 1, "inputs": [0, 2], "outputs": [3], "builtin_options_type": "AddOptions",
                             "builtin_options": {}}]}]})";
        const fs::path cwd = work.path() / label;
        fs::create_directories(cwd);
        const fs::path model = cwd / "model.tflite";
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
        const auto val = run_program(CORVANE_PROGRAM, {"validate", "--mode", "host", "-m", model.string(), "--target", "pelmoh7"},
                                     cwd.string());
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        EXPECT_NE(val.out.find("\nValidation passed: "), std::string::npos) << val.out;
        const std::string network = slurp(cwd / "corvane_output" / "network.c");
        EXPECT_NE(network.find("eltwise_1_layer"), std::string::npos) << network;
        EXPECT_EQ(network.find("nl_0_layer") == std::string::npos, c.folded) << network;
    }
}

}  // namespace

}  // namespace unity_test_e2e_constant_activation
