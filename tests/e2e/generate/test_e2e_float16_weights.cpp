// TFLite models with float16 weights, as the converter writes them for float16 quantisation: each
// float constant stored as float16 and read by a DEQUANTIZE that gives float32, the rest of the
// graph float32. The import once refused them as invalid models; the weights are widened to float32
// and the DEQUANTIZE folds away. Checked against numpy (float64 on the widened weights) through the
// generated C, and against TFLite's interpreter, directly and as validate's reference. A float16
// tensor anywhere else is refused as not implemented, naming it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/model_bytes.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::python_imports;
using corvane::testing_support::run_program;

namespace {

using e2e_bytes::floats_of_hex;

// numpy makes the weights (float16, printed as the bytes of each buffer, one line each), then the
// expected output for x in float64 on the widened weights (hex of float32), then x (hex).
// CONV_2D 3x3 2->4 VALID + RELU, DEPTHWISE_CONV_2D 3x3 VALID, RESHAPE to [1, 16], FULLY_CONNECTED
// 16->3. The weights span float16's range: subnormals, values that round, large ones.
const char* kNumpy = R"(
import numpy as np
r = np.random.RandomState(7)
def h(shape, scale):
    return (r.standard_normal(shape) * scale).astype(np.float16)
w1 = h((4, 3, 3, 2), 0.4); w1.flat[5] = np.float16(3e-6); w1.flat[11] = np.float16(-6.1e-5)
b1 = h((4,), 0.2)
w2 = h((1, 3, 3, 4), 0.3); w2.flat[0] = np.float16(1000.7)
b2 = h((4,), 0.1)
w3 = h((3, 16), 0.25); w3.flat[7] = np.float16(-2.0 ** -20)
b3 = h((3,), 0.5)
for a in (w1, b1, w2, b2, w3, b3):
    print(','.join(str(b) for b in a.tobytes()))
x = (r.standard_normal((1, 6, 6, 2))).astype(np.float32)
f = lambda a: a.astype(np.float64)
X = f(x)[0]
c = np.zeros((4, 4, 4))
for i in range(4):
    for j in range(4):
        for o in range(4):
            c[i, j, o] = (X[i:i + 3, j:j + 3, :] * f(w1)[o]).sum() + f(b1)[o]
c = np.maximum(c, 0)
d = np.zeros((2, 2, 4))
for i in range(2):
    for j in range(2):
        d[i, j, :] = (c[i:i + 3, j:j + 3, :] * f(w2)[0]).sum(axis=(0, 1)) + f(b2)
y = d.reshape(1, 16) @ f(w3).T + f(b3)
print(y.astype(np.float32).tobytes().hex())
print(x.tobytes().hex())
)";

// The model the converter writes: DEQUANTIZE operators first, each from a float16 constant to the
// float32 weight tensor the float operator reads.
std::string float16_model(const std::vector<std::string>& buffers) {
    std::string json = R"({"version": 3, "operator_codes": [
        {"deprecated_builtin_code": 6, "builtin_code": "DEQUANTIZE", "version": 3},
        {"deprecated_builtin_code": 3, "builtin_code": "CONV_2D"},
        {"deprecated_builtin_code": 4, "builtin_code": "DEPTHWISE_CONV_2D"},
        {"deprecated_builtin_code": 22, "builtin_code": "RESHAPE"},
        {"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
      "buffers": [{})";
    for (const std::string& b : buffers) json += R"(, {"data": [)" + b + "]}";
    json += R"(, {"data": [1, 0, 0, 0, 16, 0, 0, 0]}],
      "subgraphs": [{"tensors": [
        {"name": "x", "type": "FLOAT32", "shape": [1, 6, 6, 2]},
        {"name": "w1_f16", "type": "FLOAT16", "shape": [4, 3, 3, 2], "buffer": 1},
        {"name": "b1_f16", "type": "FLOAT16", "shape": [4], "buffer": 2},
        {"name": "w2_f16", "type": "FLOAT16", "shape": [1, 3, 3, 4], "buffer": 3},
        {"name": "b2_f16", "type": "FLOAT16", "shape": [4], "buffer": 4},
        {"name": "w3_f16", "type": "FLOAT16", "shape": [3, 16], "buffer": 5},
        {"name": "b3_f16", "type": "FLOAT16", "shape": [3], "buffer": 6},
        {"name": "w1", "type": "FLOAT32", "shape": [4, 3, 3, 2]},
        {"name": "b1", "type": "FLOAT32", "shape": [4]},
        {"name": "w2", "type": "FLOAT32", "shape": [1, 3, 3, 4]},
        {"name": "b2", "type": "FLOAT32", "shape": [4]},
        {"name": "w3", "type": "FLOAT32", "shape": [3, 16]},
        {"name": "b3", "type": "FLOAT32", "shape": [3]},
        {"name": "conv", "type": "FLOAT32", "shape": [1, 4, 4, 4]},
        {"name": "dw", "type": "FLOAT32", "shape": [1, 2, 2, 4]},
        {"name": "shape", "type": "INT32", "shape": [2], "buffer": 7},
        {"name": "flat", "type": "FLOAT32", "shape": [1, 16]},
        {"name": "y", "type": "FLOAT32", "shape": [1, 3]}],
       "inputs": [0], "outputs": [17],
       "operators": [
        {"opcode_index": 0, "inputs": [1], "outputs": [7]},
        {"opcode_index": 0, "inputs": [2], "outputs": [8]},
        {"opcode_index": 0, "inputs": [3], "outputs": [9]},
        {"opcode_index": 0, "inputs": [4], "outputs": [10]},
        {"opcode_index": 0, "inputs": [5], "outputs": [11]},
        {"opcode_index": 0, "inputs": [6], "outputs": [12]},
        {"opcode_index": 1, "inputs": [0, 7, 8], "outputs": [13], "builtin_options_type": "Conv2DOptions",
         "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "fused_activation_function": "RELU"}},
        {"opcode_index": 2, "inputs": [13, 9, 10], "outputs": [14], "builtin_options_type": "DepthwiseConv2DOptions",
         "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "depth_multiplier": 1}},
        {"opcode_index": 3, "inputs": [14, 15], "outputs": [16], "builtin_options_type": "ReshapeOptions",
         "builtin_options": {"new_shape": [1, 16]}},
        {"opcode_index": 4, "inputs": [16, 11, 12], "outputs": [17],
         "builtin_options_type": "FullyConnectedOptions", "builtin_options": {}}]}]})";
    return json;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, double tolerance,
                  const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tolerance * (1 + std::fabs(want[i])))
            << what << ", element " << i;
}

}  // namespace

TEST(Float16Weights, ConvDepthwiseDenseWithFloat16WeightsComputeWithTheWidenedWeights) {
    using corvane::testing_support::slurp;
    using generate_jobs::quoted;
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0)
        GTEST_SKIP() << "no C compiler";
    if (!python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    const auto ref = run_program("/usr/bin/python3", {"-c", kNumpy});
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::vector<std::string> lines = lines_of(ref.out);
    ASSERT_EQ(lines.size(), 8u) << ref.out;
    const std::vector<float> expected = floats_of_hex(lines[6]);
    const std::vector<float> x = floats_of_hex(lines[7]);
    ASSERT_EQ(expected.size(), 3u);

    const corvane::testing_support::TempDir work;
    const fs::path model = work.path() / "float16.tflite";
    corvane::testing_support::write_bytes(model,
                                          corvane::testing_support::tflite_from_json(
                                              float16_model({lines.begin(), lines.begin() + 6})));
    std::ofstream(work.path() / "x.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), std::streamsize(4 * x.size()));

    // The generated C, built as the tests build it, on x.
    {
        const fs::path dir = work.path() / "gen", out = dir / "out";
        fs::create_directories(dir);
        const std::string script =
            quoted(CORVANE_PROGRAM) + " generate -m " + quoted(model) + " --target pelmoh7 -o " +
            quoted(out) + " --workspace " + quoted(dir / "ws") + " > " + quoted(dir / "log") +
            " 2>&1 &&\n" + generate_jobs::build_host_command(out) + " >> " + quoted(dir / "log") +
            " 2>&1 &&\n" + quoted(out / "host") + " " + quoted(work.path() / "x.bin") + " > " +
            quoted(dir / "hex") + " 2>> " + quoted(dir / "log") + "\n";
        (void)run_program("/bin/sh", {"-c", script});
        std::string hex;
        std::ifstream hex_file(dir / "hex");
        std::getline(hex_file, hex);
        const std::vector<float> got = floats_of_hex(hex);
        ASSERT_EQ(got.size(), 3u) << slurp(dir / "log");
        expect_close(got, expected, 1e-5, "generated C against numpy");
    }

    // TFLite's interpreter reads the same file as numpy does (the model says what the test means).
    const fs::path runner = fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite reference runner";
    {
        const fs::path dir = work.path() / "tflite";
        fs::create_directories(dir);
        const auto run = run_program(
            "/bin/sh", {"-c", "node " + quoted(runner) + " run " + quoted(model) + " --input " +
                                  quoted(work.path() / "x.bin") + " --output-dir " + quoted(dir)});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const std::string bytes = slurp(dir / "output_0.bin");
        ASSERT_EQ(bytes.size(), 12u);
        std::vector<float> got(3);
        std::memcpy(got.data(), bytes.data(), 12);
        expect_close(got, expected, 1e-5, "TFLite interpreter against numpy");
    }

    // validate on the host as a user runs it: a float model, TFLite's interpreter the reference.
    fs::create_directories(work.path() / "v");
    const auto run = generate_jobs::validate_on_host(model, work.path() / "v");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("TFLite reference: TFLite interpreter (WebAssembly"), std::string::npos)
        << run.out;
    const std::string passed = "Validation passed: x-cross l2r=";
    const auto at = run.out.find(passed);
    ASSERT_NE(at, std::string::npos) << run.out;
    const double l2r = std::stod(run.out.substr(at + passed.size()));
    std::printf("[ figures ] float16 weights, generated C against TFLite's interpreter: l2r=%.3g\n",
                l2r);
    EXPECT_LT(l2r, 1e-5) << run.out;
}

// Float16 other than weights a DEQUANTIZE reads: refused as not implemented (the model is valid),
// naming the operator and the tensor. A malformed model stays an invalid one.
TEST(Float16Weights, OtherFloat16TensorsAreRefusedAsNotImplementedNamingTheTensor) {
    struct Row {
        const char* name;
        std::string json;
        std::string said;
    };
    const std::string tail = R"(, "version": 3, "buffers": [{}, {"data": [0, 60, 0, 64]}]})";
    const std::vector<Row> rows = {
        // A float16 graph input dequantised at run time: an activation, not a constant.
        {"float16_input",
         R"({"operator_codes": [{"deprecated_builtin_code": 6, "builtin_code": "DEQUANTIZE"}],
           "subgraphs": [{"tensors": [{"name": "x16", "type": "FLOAT16", "shape": [1, 2]},
                                      {"name": "y", "type": "FLOAT32", "shape": [1, 2]}],
             "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}])" +
             tail,
         "NOT IMPLEMENTED: Operator 0 (DEQUANTIZE): tensor 'x16' is float16; float16 is taken only "
         "as constant "
         "weights that a DEQUANTIZE widens to float32"},
        // A float16 constant an ADD reads directly.
        {"float16_operand",
         R"({"operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": "ADD"}],
           "subgraphs": [{"tensors": [{"name": "x", "type": "FLOAT32", "shape": [1, 2]},
                                      {"name": "c16", "type": "FLOAT16", "shape": [1, 2], "buffer": 1},
                                      {"name": "y", "type": "FLOAT32", "shape": [1, 2]}],
             "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
               "builtin_options_type": "AddOptions", "builtin_options": {}}]}])" +
             tail,
         "NOT IMPLEMENTED: Operator 0 (ADD): tensor 'c16' is float16; float16 is taken only as "
         "constant "
         "weights that a DEQUANTIZE widens to float32 (TFLite's and TFLite Micro's kernels compute no arithmetic in "
         "float16: byte moves such as RESHAPE pass it, and TFLite's DEQUANTIZE and CAST widen it)"},
        // Folded weights are still writes: a second writer of the same tensor is a malformed model.
        {"float16_written_twice",
         R"({"operator_codes": [{"deprecated_builtin_code": 6, "builtin_code": "DEQUANTIZE"},
                               {"deprecated_builtin_code": 0, "builtin_code": "ADD"}],
           "subgraphs": [{"tensors": [{"name": "x", "type": "FLOAT32", "shape": [1, 2]},
                                      {"name": "c16", "type": "FLOAT16", "shape": [1, 2], "buffer": 1},
                                      {"name": "c", "type": "FLOAT32", "shape": [1, 2]},
                                      {"name": "y", "type": "FLOAT32", "shape": [1, 2]}],
             "inputs": [0], "outputs": [3], "operators": [
               {"opcode_index": 0, "inputs": [1], "outputs": [2]},
               {"opcode_index": 0, "inputs": [1], "outputs": [2]},
               {"opcode_index": 1, "inputs": [0, 2], "outputs": [3], "builtin_options_type": "AddOptions",
                "builtin_options": {}}]}])" +
             tail,
         "E010(InvalidModelError): Operator 1 (DEQUANTIZE) writes 'c', which operator 0 already "
         "writes"},
    };
    const corvane::testing_support::TempDir work;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path model = work.path() / (std::string(row.name) + ".tflite");
        corvane::testing_support::write_bytes(model,
                                              corvane::testing_support::tflite_from_json(row.json));
        const auto run = run_program(CORVANE_PROGRAM,
                                     {"analyze", "-m", model.string(), "--target", "pelmoh7", "-w",
                                      (work.path() / row.name).string()},
                                     work.path().string());
        const std::string text = run.out + run.err;
        EXPECT_NE(run.status, 0) << text;
        // The refusal names the file after its family.
        const std::size_t family = row.said.find(": ") + 2;
        const std::string said = row.said.substr(0, family) + model.string() + ": " + row.said.substr(family);
        EXPECT_NE(text.find(said), std::string::npos) << text;
        if (row.said.starts_with("NOT IMPLEMENTED")) {
            EXPECT_EQ(text.find("InvalidModelError"), std::string::npos) << text;
        }
    }
}
